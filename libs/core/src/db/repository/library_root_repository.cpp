/*
 * Stores the library's root folders and keeps a newly added root from overlapping roots beneath
 * it. Adding one inserts its row and then deletes the roots below it, two statements that are
 * atomic only inside a caller's transaction.
 */
#include "corvane/core/db/repository/library_root_repository.hpp"

#include "corvane/core/db/sqlite.hpp"

namespace corvane::core::db {

Result<std::vector<library::LibraryRoot>> LibraryRootRepository::list(Connection& conn) {
    CV_ASSIGN(auto stmt,
              conn.prepare("SELECT id, path, name, added_at FROM library_roots ORDER BY added_at, name"));
    return collect_rows(stmt, [](Statement& s) -> Result<library::LibraryRoot> {
        auto row = s.row();
        library::LibraryRoot root{row.text(0), row.text(1), row.text(2), row.i64(3)};
        CV_TRY(row.status());
        return root;
    });
}

Status LibraryRootRepository::insert_absorbing(Connection& conn, const library::LibraryRoot& root) {
    CV_ASSIGN(auto insert,
              conn.prepare("INSERT INTO library_roots (id, path, name, added_at) VALUES (?1, ?2, ?3, ?4)"));
    insert.bind(1, root.id).bind(2, root.path).bind(3, root.name).bind(4, root.added_at);
    CV_TRY(insert.run());
    // The prefix is compared byte for byte ('0' follows '/'), so /L/A never takes /L/a along.
    CV_ASSIGN(auto absorb, conn.prepare("DELETE FROM library_roots WHERE id != ?1 AND path >= ?2 || '/' "
                                        "AND path < ?2 || '0'"));
    // For "/" the prefix becomes empty, giving the range from '/' up to '0', which holds every
    // absolute path, "/" itself included. Only the id test then spares the row just inserted.
    absorb.bind(1, root.id).bind(2, root.path == "/" ? std::string() : root.path);
    return absorb.run();
}

// Returns false when no root has this id, which is not treated as an error.
Result<bool> LibraryRootRepository::remove(Connection& conn, const std::string& id) {
    CV_ASSIGN(auto stmt, conn.prepare("DELETE FROM library_roots WHERE id = ?1"));
    stmt.bind(1, id);
    CV_TRY(stmt.run());
    return conn.changes() != 0;
}

}  // namespace corvane::core::db
