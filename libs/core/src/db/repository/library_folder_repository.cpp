/*
 * Keeps stored paths in step with a folder that moves, and finds the files recorded beneath a
 * folder. A move runs a fixed table of UPDATE statements over files, operation journal and
 * sessions, swapping the old prefix for the new one. Both lookups rely on the same byte range over
 * paths, so folders are expected without a trailing slash. No transaction is opened here, so a
 * move is all or nothing only when the caller holds one.
 */
#include "corvane/core/db/repository/library_folder_repository.hpp"

#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/model/words.hpp"

namespace corvane::core::db {

namespace {

// '0' is the byte after '/', so each range is exactly the paths that begin with "from/", and the
// path indexes answer it.
struct Rewrite {
    // Takes ?1 as the old path and ?2 as the new one; the journal statements also take ?3, the
    // operation to leave out.
    const char* sql;
    bool journal;  // the operation being worked on keeps its own rows
};
// With ?1 = '/a/b' and ?2 = '/c', '/a/b/x.jpg' keeps its text from character 5 on, '/x.jpg', and
// becomes '/c/x.jpg'. A path equal to '/a/b' keeps nothing and becomes '/c', while '/a/bc' sorts
// after '/a/b0' and is left alone. IS NOT, unlike !=, also holds for a NULL operation id.
constexpr Rewrite kRewrites[] = {
    {"UPDATE asset_files SET file_path = ?2 || substr(file_path, length(?1) + 1) "
     "WHERE file_path = ?1 OR (file_path >= ?1 || '/' AND file_path < ?1 || '0')",
     false},
    {"UPDATE file_operation_items SET source_path = ?2 || substr(source_path, length(?1) + 1) "
     "WHERE (source_path = ?1 OR (source_path >= ?1 || '/' AND source_path < ?1 || '0')) "
     "AND operation_id IS NOT ?3",
     true},
    {"UPDATE file_operation_items SET destination_path = ?2 || substr(destination_path, length(?1) + 1) "
     "WHERE (destination_path = ?1 OR (destination_path >= ?1 || '/' AND destination_path < ?1 || '0')) "
     "AND operation_id IS NOT ?3",
     true},
    {"UPDATE file_operations SET source_dir = ?2 || substr(source_dir, length(?1) + 1) "
     "WHERE (source_dir = ?1 OR (source_dir >= ?1 || '/' AND source_dir < ?1 || '0')) AND id IS NOT ?3",
     true},
    {"UPDATE file_operations SET destination_dir = ?2 || substr(destination_dir, length(?1) + 1) "
     "WHERE (destination_dir = ?1 OR (destination_dir >= ?1 || '/' AND destination_dir < ?1 || '0')) "
     "AND id IS NOT ?3",
     true},
    {"UPDATE sessions SET destination_dir = ?2 || substr(destination_dir, length(?1) + 1) "
     "WHERE destination_dir = ?1 OR (destination_dir >= ?1 || '/' AND destination_dir < ?1 || '0')",
     false},
};

}  // namespace

Status LibraryFolderRepository::repath(Connection& conn, const std::string& from, const std::string& to,
                                       const std::string& keep) {
    for (const auto& rewrite : kRewrites) {
        CV_ASSIGN(auto stmt, conn.prepare(rewrite.sql));
        stmt.bind(1, from).bind(2, to);
        if (rewrite.journal) stmt.bind(3, keep);
        CV_TRY(stmt.run());
    }
    return ok();
}

// Matches paths strictly below the folder, at any depth, and not a row whose path is the folder
// itself. The rows come in no promised order.
Result<std::vector<FileBelow>> LibraryFolderRepository::files_below(Connection& conn,
                                                                    const std::string& folder) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT file_path, asset_id, id, file_role FROM asset_files "
                                      "WHERE file_path >= ?1 || '/' AND file_path < ?1 || '0'"));
    stmt.bind(1, folder);
    return collect_rows(stmt, [](Statement& s) -> Result<FileBelow> {
        auto row = s.row();
        // The values follow the column order of the SELECT: path, asset id, file id. All three are
        // text, so a swap would still compile.
        FileBelow file{row.text(0), row.text(1), row.text(2),
                       model::from_word_or(row.text(3), model::FileRole::Raster)};
        CV_TRY(row.status());
        return file;
    });
}

}  // namespace corvane::core::db
