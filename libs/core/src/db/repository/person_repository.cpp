/*
 * Manages the persons that face prints are grouped under: listing, naming, merging and deleting
 * them. A person's faces are the face_prints rows pointing at it, so merging rewrites those rows
 * before the emptied person is deleted. The cover face is worked out by one shared SQL expression,
 * used both to show a person and to fix the present choice in its row. Merging takes several
 * statements and opens no transaction, so a caller that needs it whole has to hold one.
 */
#include "corvane/core/db/repository/person_repository.hpp"

#include "corvane/core/db/repository/face_repository.hpp"
#include "corvane/core/db/sqlite.hpp"

namespace corvane::core::db {

namespace {

// The face a person is shown by: the one it was given, while it is still that person's, else its
// largest face (ties to the smaller id), whether or not its photo is missing.
constexpr std::string_view kCoverOfP =
    "COALESCE((SELECT c.id FROM face_prints c WHERE c.id = p.cover_face_id AND c.person_id = p.id), "
    "(SELECT c.id FROM face_prints c WHERE c.person_id = p.id ORDER BY c.size_px DESC, c.id ASC LIMIT 1))";

// Stores the cover that the expression yields now, so faces gained later cannot displace it while
// the chosen one stays with the person. A person without faces gets NULL. The condition is pasted
// in as SQL text, so it must be a fixed fragment that starts with a space and never a user's
// value.
Status pin_cover(Connection& conn, const std::string& person_id, std::string_view condition) {
    // The alias p is required, because the cover expression refers to the person by that name.
    CV_ASSIGN(auto pin, conn.prepare("UPDATE persons AS p SET cover_face_id = " + std::string(kCoverOfP) +
                                     " WHERE id = ?" + std::string(condition)));
    pin.bind(1, person_id);
    return pin.run();
}

}  // namespace

// The flag is true once a person has a label, a face marked manual, or an exclusion. Persons with
// none of these are returned too, with false.
Result<std::vector<StoredPerson>> PersonRepository::of_session(Connection& conn,
                                                               const std::string& session_id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT p.id, (p.label IS NOT NULL "
                                      "OR EXISTS (SELECT 1 FROM face_prints f WHERE f.person_id = p.id "
                                      "AND f.manual = 1) "
                                      "OR EXISTS (SELECT 1 FROM face_exclusions e WHERE e.person_id = p.id)) "
                                      "FROM persons p WHERE p.session_id = ? ORDER BY p.created_at, p.id"));
    stmt.bind(1, session_id);
    return collect_rows(stmt, [](Statement& s) -> Result<StoredPerson> {
        auto row = s.row();
        StoredPerson p{row.text(0), row.i64(1) != 0};
        CV_TRY(row.status());
        return p;
    });
}

Result<std::vector<faces::PersonSummary>> PersonRepository::list(Connection& conn,
                                                                 const std::string& session_id,
                                                                 uint32_t min_photos) {
    struct Listed {
        std::string id;
        std::optional<std::string> label;
        uint32_t photos = 0;
        std::optional<std::string> cover;
    };
    // Photos are counted, not faces: five faces spread over two photos give n = 2 and miss a
    // minimum of 3. The inner joins drop a person whose photos are all missing, even with a
    // minimum of 0. The cover ignores the missing status, so it may come from a photo that is not
    // counted.
    CV_ASSIGN(auto stmt, conn.prepare("SELECT p.id, p.label, COUNT(DISTINCT f.asset_id) AS n, " +
                                      std::string(kCoverOfP) +
                                      " FROM persons p JOIN face_prints f ON f.person_id = p.id "
                                      "JOIN assets a ON a.id = f.asset_id AND a.status != 'missing' "
                                      "WHERE p.session_id = ? GROUP BY p.id HAVING n >= ? "
                                      "ORDER BY n DESC, p.created_at, p.id"));
    stmt.bind(1, session_id).bind(2, min_photos);
    // The rows are gathered in full before the loop below runs a further query for each cover.
    CV_ASSIGN(auto rows, collect_rows(stmt, [](Statement& s) -> Result<Listed> {
                  auto row = s.row();
                  Listed r{row.text(0), row.opt_text(1), row.u32(2), row.opt_text(3)};
                  CV_TRY(row.status());
                  return r;
              }));
    std::vector<faces::PersonSummary> out;
    for (auto& r : rows) {
        if (!r.cover) continue;
        CV_ASSIGN(auto cover, FaceRepository::face_box(conn, *r.cover));
        // A cover whose box cannot be found drops the person from the list rather than failing the
        // whole call.
        if (!cover) continue;
        out.push_back({std::move(r.id), std::move(r.label), r.photos, std::move(*cover)});
    }
    return out;
}

// Gives one entry per person found, so two persons of one session yield the same id twice and an
// unknown id yields nothing. The order is not tied to that of the arguments.
Result<std::vector<std::string>> PersonRepository::sessions_of(Connection& conn, const std::string& first_id,
                                                               const std::string& second_id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT session_id FROM persons WHERE id IN (?, ?)"));
    stmt.bind(1, first_id).bind(2, second_id);
    return collect_texts(stmt);
}

// A new person starts without a label or a set cover, so its largest face is shown until a cover
// is pinned.
Status PersonRepository::insert(Connection& conn, const std::string& id, const std::string& session_id,
                                int64_t created_at) {
    CV_ASSIGN(auto stmt, conn.prepare_cached("INSERT INTO persons (id, session_id, label, created_at) "
                                             "VALUES (?, ?, NULL, ?)"));
    stmt->bind(1, id).bind(2, session_id).bind(3, created_at);
    return stmt->run();
}

// Useful only before the person's faces change, since it fixes the cover as it stands at the call.
// Unnamed persons are left untouched, so their cover goes on following the largest face.
Status PersonRepository::keep_named_cover(Connection& conn, const std::string& person_id) {
    return pin_cover(conn, person_id, " AND label IS NOT NULL");
}

// The two ids must differ, because the last step deletes the other person. That person's label
// goes with its row, and the kept person's label stays as it was.
Status PersonRepository::absorb(Connection& conn, const std::string& keep_id, const std::string& other_id) {
    // Pinned first, so that a larger face of the other's does not become the kept person's cover.
    CV_TRY(pin_cover(conn, keep_id, ""));
    CV_ASSIGN(auto move,
              conn.prepare("UPDATE face_prints SET person_id = ?1, manual = 1 WHERE person_id = ?2"));
    move.bind(1, keep_id).bind(2, other_id);
    CV_TRY(move.run());
    // The moved faces are marked already; this marks the ones the kept person had before, so the
    // whole merged group counts as manual.
    CV_ASSIGN(auto fix, conn.prepare("UPDATE face_prints SET manual = 1 WHERE person_id = ?"));
    fix.bind(1, keep_id);
    CV_TRY(fix.run());
    return remove(conn, other_id);
}

// An empty optional clears the name, which makes the person eligible for remove_unnamed_empty
// again once it has no faces.
Status PersonRepository::set_label(Connection& conn, const std::string& person_id,
                                   const std::optional<std::string>& label) {
    CV_ASSIGN(auto stmt, conn.prepare("UPDATE persons SET label = ? WHERE id = ?"));
    stmt.bind(1, label).bind(2, person_id);
    return stmt.run();
}

Status PersonRepository::remove(Connection& conn, const std::string& person_id) {
    CV_ASSIGN(auto stmt, conn.prepare_cached("DELETE FROM persons WHERE id = ?"));
    stmt->bind(1, person_id);
    return stmt->run();
}

// Ignores the label, so a named person without faces is deleted as well. The test and the delete
// are one statement, and a person who still has a face stays with an ok result.
Status PersonRepository::remove_if_empty(Connection& conn, const std::string& person_id) {
    CV_ASSIGN(auto stmt, conn.prepare("DELETE FROM persons WHERE id = ?1 AND NOT EXISTS "
                                      "(SELECT 1 FROM face_prints WHERE person_id = ?1)"));
    stmt.bind(1, person_id);
    return stmt.run();
}

// Sweeps one session and spares named persons even when they have no faces left.
Status PersonRepository::remove_unnamed_empty(Connection& conn, const std::string& session_id) {
    CV_ASSIGN(auto stmt,
              conn.prepare("DELETE FROM persons WHERE session_id = ? AND label IS NULL AND NOT EXISTS "
                           "(SELECT 1 FROM face_prints f WHERE f.person_id = persons.id)"));
    stmt.bind(1, session_id);
    return stmt.run();
}

}  // namespace corvane::core::db
