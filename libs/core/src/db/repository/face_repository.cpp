/*
 * Keeps the faces found in photos, the person each one belongs to, the record of which photos were
 * scanned, and the face and person pairs that were taken apart. A photo leaves the pending list
 * only when its scan is recorded under the current analyzer version, not when its faces are saved.
 * Grouping reads embeddings in bulk together with the exclusions, and persons are written back
 * onto the faces one by one or by moving a whole person. Methods that run several statements open
 * no transaction themselves, so a caller who needs them to succeed or fail together must hold one.
 */
#include "corvane/core/db/repository/face_repository.hpp"

#include <set>

#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/time.hpp"

namespace corvane::core::db {

namespace {

// The columns of a face box, in the order `read_face_box` reads them.
constexpr std::string_view kFaceBoxColumns = "id, asset_id, x, y, width, height, image_aspect, person_id";

// The values are matched by position alone, so the column list, the indexes here and the field
// order of FaceBox have to change together. A braced list is evaluated from left to right.
Result<faces::FaceBox> read_face_box(Statement& stmt) {
    auto row = stmt.row();
    faces::FaceBox face{row.text(0), row.text(1), row.f32(2), row.f32(3),
                        row.f32(4),  row.f32(5),  row.f32(6), row.opt_text(7)};
    CV_TRY(row.status());
    return face;
}

// Photos of the session with a still file that is not missing.
constexpr std::string_view kScannable =
    "SELECT a.id, a.created_at FROM assets a JOIN session_assets sa ON sa.asset_id = a.id "
    "WHERE sa.session_id = ?1 AND a.status != 'missing' "
    "AND EXISTS (SELECT 1 FROM asset_files af WHERE af.asset_id = a.id AND af.file_role != 'video')";

// An absent vector is stored as NULL rather than as an empty blob. grouping_prints and
// context_prints rely on that when they filter on embedding IS NOT NULL.
void bind_blob_or_null(Statement& stmt, int index, const std::optional<std::vector<float>>& values) {
    if (!values) {
        stmt.bind_null(index);
        return;
    }
    const auto bytes = faces::encode_embedding(*values);
    stmt.bind_blob(index, bytes.data(), bytes.size());
}

// The query's column order decides which id comes first: face_exclusions puts the face before the
// person, while person_exclusions gives two persons.
Result<std::vector<std::pair<std::string, std::string>>> collect_pairs(Statement& stmt) {
    return collect_rows(stmt, [](Statement& s) -> Result<std::pair<std::string, std::string>> {
        auto row = s.row();
        auto first = row.text(0);
        auto second = row.text(1);
        CV_TRY(row.status());
        return std::pair{std::move(first), std::move(second)};
    });
}

}  // namespace

// An unknown id is an empty optional, not an error.
Result<std::optional<faces::FaceBox>> FaceRepository::face_box(Connection& conn, const std::string& face_id) {
    CV_ASSIGN(auto stmt,
              conn.prepare("SELECT " + std::string(kFaceBoxColumns) + " FROM face_prints WHERE id = ?"));
    stmt.bind(1, face_id);
    CV_ASSIGN(const bool found, stmt.step());
    if (!found) return std::optional<faces::FaceBox>{};
    CV_ASSIGN(auto face, read_face_box(stmt));
    return std::optional<faces::FaceBox>(std::move(face));
}

// Faces come from left to right by their x; the id settles equal positions so that the order stays
// the same between calls.
Result<std::vector<faces::FaceBox>> FaceRepository::faces_of_asset(Connection& conn,
                                                                   const std::string& asset_id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT " + std::string(kFaceBoxColumns) +
                                      " FROM face_prints WHERE asset_id = ? ORDER BY x, id"));
    stmt.bind(1, asset_id);
    return collect_rows(stmt, read_face_box);
}

// The left join keeps faces that have no person. An inner join would drop them from the result.
Result<std::vector<StoredFace>> FaceRepository::stored_faces(Connection& conn, const std::string& asset_id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT f.id, f.x, f.y, f.width, f.height, f.manual, f.person_id, "
                                      "p.label FROM face_prints f LEFT JOIN persons p ON p.id = f.person_id "
                                      "WHERE f.asset_id = ?"));
    stmt.bind(1, asset_id);
    return collect_rows(stmt, [](Statement& s) -> Result<StoredFace> {
        auto row = s.row();
        StoredFace face;
        face.id = row.text(0);
        face.box = {row.f32(1), row.f32(2), row.f32(3), row.f32(4)};
        face.manual = row.i64(5);
        face.person_id = row.opt_text(6);
        // False both for a face without a person and for one whose person has no label yet;
        // person_id tells the two apart.
        face.labelled = !row.is_null(7);
        CV_TRY(row.status());
        return face;
    });
}

// Inserts a new face or refreshes the measurements of a stored one. On a conflict asset_id and
// manual are not updated, so the `manual` argument counts only for a new row, and saving a
// hand-edited face again does not clear its mark. The person is handled by the second statement,
// for new and stored faces alike.
Status FaceRepository::save_print(Connection& conn, const std::string& id, const std::string& asset_id,
                                  const faces::NewFacePrint& print,
                                  const std::optional<std::string>& person_id, int64_t manual) {
    CV_ASSIGN(auto insert,
              conn.prepare_cached(
                  "INSERT INTO face_prints (id, asset_id, x, y, width, height, size_px, image_aspect, "
                  "confidence, quality, embedding, context, person_id, manual, model_tag) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                  "x = excluded.x, y = excluded.y, width = excluded.width, height = excluded.height, "
                  "size_px = excluded.size_px, image_aspect = excluded.image_aspect, "
                  "confidence = excluded.confidence, quality = excluded.quality, "
                  "embedding = excluded.embedding, context = excluded.context, "
                  "model_tag = excluded.model_tag"));
    insert->bind(1, id).bind(2, asset_id).bind(3, static_cast<double>(print.x));
    insert->bind(4, static_cast<double>(print.y)).bind(5, static_cast<double>(print.width));
    insert->bind(6, static_cast<double>(print.height)).bind(7, static_cast<double>(print.size_px));
    insert->bind(8, static_cast<double>(print.image_aspect)).bind(9, static_cast<double>(print.confidence));
    // A missing quality is kept as NULL, so it stays distinct from a measured quality of 0.
    if (print.quality) {
        insert->bind(10, static_cast<double>(*print.quality));
    } else {
        insert->bind_null(10);
    }
    bind_blob_or_null(*insert, 11, print.embedding);
    bind_blob_or_null(*insert, 12, print.context);
    insert->bind(13, person_id).bind(14, manual);
    // A print without a tag is stored under the default tag, the same value the readers put in for
    // a NULL, so both kinds count as the same model.
    insert->bind(15, print.model_tag.value_or(std::string(faces::kDefaultModelTag)));
    CV_TRY(insert->run());
    // The insert leaves a stored face's person alone; the person is set apart so that an unchanged
    // one is not written.
    CV_ASSIGN(
        auto set_person,
        conn.prepare_cached("UPDATE face_prints SET person_id = ? WHERE id = ? AND person_id IS NOT ?"));
    // The person is bound twice, as the new value and for the comparison. IS NOT treats NULL as an
    // ordinary value: a stored NULL against p1 counts as different and is written, and p1 against
    // p1 is skipped. With != a comparison to NULL would never be true, so a face could neither
    // gain its first person nor lose its last. No row touched is a success.
    set_person->bind(1, person_id).bind(2, id).bind(3, person_id);
    return set_person->run();
}

// A face whose manual mark is not 0 stays, and the call still succeeds, so the result does not
// tell whether anything was deleted. Faces handled by take_from_person carry the mark and are
// kept.
Status FaceRepository::remove_unless_manual(Connection& conn, const std::string& face_id) {
    CV_ASSIGN(auto stmt, conn.prepare_cached("DELETE FROM face_prints WHERE id = ? AND manual = 0"));
    stmt->bind(1, face_id);
    return stmt->run();
}

// There is one record per photo, and a later scan overwrites all of it: a scan without a message
// clears the message of a failed one. The status plays no part in pending_scans, so a failed scan
// recorded here also takes the photo off that list.
Status FaceRepository::record_scan(Connection& conn, const std::string& asset_id, std::string_view status,
                                   int64_t face_count, const std::optional<std::string>& message) {
    CV_ASSIGN(
        auto stmt,
        conn.prepare("INSERT INTO face_scans (asset_id, analyzer_version, status, face_count, "
                     "error_message, scanned_at) VALUES (?, ?, ?, ?, ?, ?) "
                     "ON CONFLICT(asset_id) DO UPDATE SET analyzer_version = excluded.analyzer_version, "
                     "status = excluded.status, face_count = excluded.face_count, "
                     "error_message = excluded.error_message, scanned_at = excluded.scanned_at"));
    stmt.bind(1, asset_id).bind(2, faces::kFaceAnalyzerVersion).bind(3, status);
    stmt.bind(4, face_count).bind(5, message).bind(6, now_ms());
    return stmt.run();
}

// A photo is pending when it has no scan record of the current analyzer version. Changing
// kFaceAnalyzerVersion therefore makes every scannable photo pending again without touching a row.
Result<std::vector<std::string>> FaceRepository::pending_scans(Connection& conn,
                                                               const std::string& session_id) {
    CV_ASSIGN(auto stmt,
              conn.prepare("SELECT s.id FROM (" + std::string(kScannable) +
                           ") s WHERE NOT EXISTS (SELECT 1 FROM face_scans fs WHERE fs.asset_id = s.id "
                           "AND fs.analyzer_version = ?2) ORDER BY s.created_at, s.id"));
    // ?1 sits inside kScannable, which is why the text around it numbers its own parameter ?2.
    stmt.bind(1, session_id).bind(2, faces::kFaceAnalyzerVersion);
    return collect_texts(stmt);
}

// Counts over the same photos and the same version test as pending_scans, so photos minus scanned
// is the number still pending: 10 photos with 7 scanned leave 3. EXISTS gives 0 or 1, which SUM
// adds up; over no photos SUM is NULL, and COALESCE makes it 0.
Result<faces::FaceScanStatus> FaceRepository::scan_status(Connection& conn, const std::string& session_id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT COUNT(*), COALESCE(SUM(EXISTS (SELECT 1 FROM face_scans fs "
                                      "WHERE fs.asset_id = s.id AND fs.analyzer_version = ?2)), 0) FROM (" +
                                      std::string(kScannable) + ") s"));
    stmt.bind(1, session_id).bind(2, faces::kFaceAnalyzerVersion);
    CV_ASSIGN(const bool found, stmt.step());
    faces::FaceScanStatus status;
    if (found) {
        auto row = stmt.row();
        status.photos = row.u32(0);
        status.scanned = row.u32(1);
        CV_TRY(row.status());
    }
    return status;
}

// Finds photos that show all of the given persons, not just one of them. For p1 and p2, a photo
// with two faces of p1 counts one distinct person and is left out. An empty request returns
// nothing instead of every photo.
Result<std::vector<std::string>> FaceRepository::assets_with_persons(Connection& conn,
                                                                     const std::vector<std::string>& ids) {
    if (ids.empty()) return std::vector<std::string>{};
    CV_ASSIGN(
        auto stmt,
        conn.prepare("SELECT asset_id FROM face_prints WHERE person_id IN (" + placeholders(ids.size()) +
                     ") GROUP BY asset_id HAVING COUNT(DISTINCT person_id) = ? ORDER BY asset_id"));
    int i = 1;
    for (const auto& id : ids)
        stmt.bind(i++, id);
    // Repeated ids must count once: p1, p2, p1 asks for 2 distinct persons. Taking the size of
    // `ids` would ask for 3, which no photo could reach.
    const std::set<std::string> distinct(ids.begin(), ids.end());
    // After the loop `i` is one past the last id, the place of the HAVING parameter.
    stmt.bind(i, static_cast<int64_t>(distinct.size()));
    return collect_texts(stmt);
}

// Includes faces that already have a person and those marked by hand, with both facts passed on,
// so the caller decides what may be regrouped. Faces without an embedding are left out, as there
// is nothing to compare. The embedding is handed over as stored bytes, not decoded here.
Result<std::vector<GroupingPrint>> FaceRepository::grouping_prints(Connection& conn,
                                                                   const std::string& session_id) {
    CV_ASSIGN(auto stmt,
              conn.prepare("SELECT f.id, f.asset_id, f.size_px, f.embedding, f.person_id, f.manual, "
                           "f.model_tag FROM face_prints f JOIN assets a ON a.id = f.asset_id "
                           "WHERE f.embedding IS NOT NULL AND a.status != 'missing' AND f.asset_id IN "
                           "(SELECT asset_id FROM session_assets WHERE session_id = ?)"));
    stmt.bind(1, session_id);
    return collect_rows(stmt, [](Statement& s) -> Result<GroupingPrint> {
        auto row = s.row();
        GroupingPrint print;
        print.id = row.text(0);
        print.asset_id = row.text(1);
        print.size_px = row.f32(2);
        print.embedding = row.blob(3);
        print.person_id = row.opt_text(4);
        print.manual = row.i64(5);
        print.model_tag = row.opt_text(6).value_or(std::string(faces::kDefaultModelTag));
        CV_TRY(row.status());
        return print;
    });
}

// The scope is the session of the person, not of the photo as in grouping_prints, and the join
// leaves only faces that have a person. The context vector may be absent even where the embedding
// is present, hence the optional read.
Result<std::vector<ContextPrint>> FaceRepository::context_prints(Connection& conn,
                                                                 const std::string& session_id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT f.person_id, f.asset_id, a.created_at, f.embedding, f.context, "
                                      "f.model_tag FROM face_prints f JOIN assets a ON a.id = f.asset_id "
                                      "JOIN persons p ON p.id = f.person_id WHERE p.session_id = ? "
                                      "AND a.status != 'missing' AND f.embedding IS NOT NULL"));
    stmt.bind(1, session_id);
    return collect_rows(stmt, [](Statement& s) -> Result<ContextPrint> {
        auto row = s.row();
        ContextPrint print;
        print.person_id = row.text(0);
        print.asset_id = row.text(1);
        print.created_at = row.i64(2);
        print.embedding = row.blob(3);
        print.context = row.opt_blob(4);
        print.model_tag = row.opt_text(5).value_or(std::string(faces::kDefaultModelTag));
        CV_TRY(row.status());
        return print;
    });
}

// Replaces whatever person the face had and leaves the manual mark as it is. The exclusions are
// not consulted, and an unknown face changes nothing without an error.
Status FaceRepository::assign(Connection& conn, const std::string& face_id, const std::string& person_id) {
    CV_ASSIGN(auto stmt, conn.prepare_cached("UPDATE face_prints SET person_id = ? WHERE id = ?"));
    stmt->bind(1, person_id).bind(2, face_id);
    return stmt->run();
}

// Only the faces change hands; the row of the emptied person stays in place.
Status FaceRepository::move_faces(Connection& conn, const std::string& from_id, const std::string& to_id) {
    CV_ASSIGN(auto stmt, conn.prepare_cached("UPDATE face_prints SET person_id = ?1 WHERE person_id = ?2"));
    stmt->bind(1, to_id).bind(2, from_id);
    return stmt->run();
}

// An unknown face and a face without a person give the same empty result.
Result<std::optional<std::string>> FaceRepository::person_of(Connection& conn, const std::string& face_id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT person_id FROM face_prints WHERE id = ?"));
    stmt.bind(1, face_id);
    CV_ASSIGN(const bool found, stmt.step());
    if (!found) return std::optional<std::string>{};
    auto row = stmt.row();
    auto person = row.opt_text(0);
    CV_TRY(row.status());
    return person;
}

// Records that the face does not belong to this person, then detaches it and marks it as manual,
// so that remove_unless_manual keeps it. Taking the same face from the same person again is no
// error, because the repeated pair is ignored. The detaching clears whichever person the face has
// at that moment, without comparing it to person_id.
Status FaceRepository::take_from_person(Connection& conn, const std::string& face_id,
                                        const std::string& person_id) {
    CV_ASSIGN(auto exclude,
              conn.prepare("INSERT OR IGNORE INTO face_exclusions (face_id, person_id) VALUES (?, ?)"));
    exclude.bind(1, face_id).bind(2, person_id);
    CV_TRY(exclude.run());
    CV_ASSIGN(auto take, conn.prepare("UPDATE face_prints SET person_id = NULL, manual = 1 WHERE id = ?"));
    take.bind(1, face_id);
    return take.run();
}

// The session is that of the excluded person, not one looked up through the face's photo.
Result<std::vector<std::pair<std::string, std::string>>> FaceRepository::face_exclusions(
    Connection& conn, const std::string& session_id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT e.face_id, e.person_id FROM face_exclusions e "
                                      "JOIN persons p ON p.id = e.person_id WHERE p.session_id = ?"));
    stmt.bind(1, session_id);
    return collect_pairs(stmt);
}

// Derives pairs of persons from the face exclusions: if a face was taken from p1 and now belongs
// to p2, the pair is (p1, p2). An excluded face that has no person yet gives no pair.
Result<std::vector<std::pair<std::string, std::string>>> FaceRepository::person_exclusions(
    Connection& conn, const std::string& session_id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT e.person_id, f.person_id FROM face_exclusions e "
                                      "JOIN persons p ON p.id = e.person_id "
                                      "JOIN face_prints f ON f.id = e.face_id "
                                      "WHERE p.session_id = ? AND f.person_id IS NOT NULL"));
    stmt.bind(1, session_id);
    return collect_pairs(stmt);
}

// The photos themselves and their place in the session stay, and the first two deletes need
// session_assets still filled to find their rows. Faces go before the persons they point to. With
// the scan records gone the photos become pending again. The first failure ends the loop, and the
// deletes before it are not taken back here.
Status FaceRepository::clear_session(Connection& conn, const std::string& session_id) {
    for (const char* sql : {"DELETE FROM face_prints WHERE asset_id IN "
                            "(SELECT asset_id FROM session_assets WHERE session_id = ?)",
                            "DELETE FROM face_scans WHERE asset_id IN "
                            "(SELECT asset_id FROM session_assets WHERE session_id = ?)",
                            "DELETE FROM persons WHERE session_id = ?"}) {
        CV_ASSIGN(auto stmt, conn.prepare(sql));
        stmt.bind(1, session_id);
        CV_TRY(stmt.run());
    }
    return Status{};
}

}  // namespace corvane::core::db
