// The people list and the photographer's corrections; corrections are recorded (manual faces,
// exclusions, labels) so that later grouping and context merges respect them.
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/faces.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::faces {

namespace {

// The face a person is shown by: the one it was given, while it is still that person's, else its
// largest face (ties to the smaller id), whether or not its photo is missing.
constexpr const char* kCoverOfP =
    "COALESCE((SELECT c.id FROM face_prints c WHERE c.id = p.cover_face_id AND c.person_id = p.id), "
    "(SELECT c.id FROM face_prints c WHERE c.person_id = p.id ORDER BY c.size_px DESC, c.id ASC LIMIT 1))";

}  // namespace

Status keep_named_cover(db::Connection& conn, const std::string& person_id) {
    CV_ASSIGN(auto pin, conn.prepare(std::string("UPDATE persons AS p SET cover_face_id = ") + kCoverOfP +
                                     " WHERE id = ? AND label IS NOT NULL"));
    pin.bind(1, person_id);
    return pin.run();
}

Result<std::vector<PersonSummary>> list_persons(db::Connection& conn, const std::string& session_id,
                                                uint32_t min_photos) {
    struct Row {
        std::string id;
        std::optional<std::string> label;
        uint32_t photos = 0;
        std::optional<std::string> cover;
    };
    CV_ASSIGN(auto stmt, conn.prepare(std::string("SELECT p.id, p.label, COUNT(DISTINCT f.asset_id) AS n, ") +
                                      kCoverOfP +
                                      " FROM persons p JOIN face_prints f ON f.person_id = p.id "
                                      "JOIN assets a ON a.id = f.asset_id AND a.status != 'missing' "
                                      "WHERE p.session_id = ? GROUP BY p.id HAVING n >= ? "
                                      "ORDER BY n DESC, p.created_at, p.id"));
    stmt.bind(1, session_id).bind(2, min_photos);
    CV_ASSIGN(auto rows, db::collect_rows(stmt, [](db::Statement& s) -> Result<Row> {
                  auto row = s.row();
                  Row r{row.text(0), row.opt_text(1), row.u32(2), row.opt_text(3)};
                  CV_TRY(row.status());
                  return r;
              }));
    std::vector<PersonSummary> out;
    for (auto& r : rows) {
        if (!r.cover) continue;
        CV_ASSIGN(auto cover, face_box(conn, *r.cover));
        if (!cover) continue;
        out.push_back({std::move(r.id), std::move(r.label), r.photos, std::move(*cover)});
    }
    return out;
}

Result<std::vector<std::string>> assets_with_persons(db::Connection& conn,
                                                     const std::vector<std::string>& ids) {
    if (ids.empty()) return std::vector<std::string>{};
    CV_ASSIGN(
        auto stmt,
        conn.prepare("SELECT asset_id FROM face_prints WHERE person_id IN (" + db::placeholders(ids.size()) +
                     ") GROUP BY asset_id HAVING COUNT(DISTINCT person_id) = ? ORDER BY asset_id"));
    int i = 1;
    for (const auto& id : ids)
        stmt.bind(i++, id);
    // The same id given twice still counts once.
    const std::set<std::string> distinct(ids.begin(), ids.end());
    stmt.bind(i, static_cast<int64_t>(distinct.size()));
    return db::collect_texts(stmt);
}

Result<std::vector<FaceBox>> faces_of_asset(db::Connection& conn, const std::string& asset_id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT id, asset_id, x, y, width, height, image_aspect, person_id "
                                      "FROM face_prints WHERE asset_id = ? ORDER BY x, id"));
    stmt.bind(1, asset_id);
    return db::collect_rows(stmt, [](db::Statement& s) -> Result<FaceBox> {
        auto row = s.row();
        FaceBox f{row.text(0), row.text(1), row.f32(2), row.f32(3),
                  row.f32(4),  row.f32(5),  row.f32(6), row.opt_text(7)};
        CV_TRY(row.status());
        return f;
    });
}

Status merge_persons(db::Connection& conn, const std::string& keep_id, const std::string& other_id) {
    if (keep_id == other_id) return {};
    return db::transaction(conn, [&]() -> Status {
        CV_ASSIGN(auto stmt, conn.prepare("SELECT session_id FROM persons WHERE id IN (?, ?)"));
        stmt.bind(1, keep_id).bind(2, other_id);
        CV_ASSIGN(auto sessions, db::collect_texts(stmt));
        if (sessions.size() != 2 || sessions[0] != sessions[1]) {
            return AppError::make(AppErrorCode::InvalidInput, "Both people must be in the same scope");
        }
        // The kept person goes on being shown by its own face, not by a larger one of the other's.
        CV_ASSIGN(auto pin, conn.prepare(std::string("UPDATE persons AS p SET cover_face_id = ") + kCoverOfP +
                                         " WHERE id = ?"));
        CV_ASSIGN(auto move,
                  conn.prepare("UPDATE face_prints SET person_id = ?1, manual = 1 WHERE person_id = ?2"));
        pin.bind(1, keep_id);
        CV_TRY(pin.run());
        move.bind(1, keep_id).bind(2, other_id);
        CV_TRY(move.run());
        CV_ASSIGN(auto fix, conn.prepare("UPDATE face_prints SET manual = 1 WHERE person_id = ?"));
        fix.bind(1, keep_id);
        CV_TRY(fix.run());
        CV_ASSIGN(auto del, conn.prepare("DELETE FROM persons WHERE id = ?"));
        del.bind(1, other_id);
        return del.run();
    });
}

Status rename_person(db::Connection& conn, const std::string& person_id,
                     const std::optional<std::string>& label) {
    std::optional<std::string> stored;
    if (label) {
        const auto trimmed = text::trim(*label);
        if (!trimmed.empty()) stored = std::string(trimmed);
    }
    CV_ASSIGN(auto stmt, conn.prepare("UPDATE persons SET label = ? WHERE id = ?"));
    stmt.bind(1, stored).bind(2, person_id);
    return stmt.run();
}

Status delete_if_empty(db::Connection& conn, const std::string& person_id) {
    CV_ASSIGN(auto stmt, conn.prepare("DELETE FROM persons WHERE id = ?1 AND NOT EXISTS "
                                      "(SELECT 1 FROM face_prints WHERE person_id = ?1)"));
    stmt.bind(1, person_id);
    return stmt.run();
}

Status remove_face_from_person(db::Connection& conn, const std::string& face_id) {
    return db::transaction(conn, [&]() -> Status {
        CV_ASSIGN(auto read, conn.prepare("SELECT person_id FROM face_prints WHERE id = ?"));
        read.bind(1, face_id);
        CV_ASSIGN(const bool found, read.step());
        if (!found) return {};
        auto row = read.row();
        auto person = row.opt_text(0);
        CV_TRY(row.status());
        if (!person) return {};
        CV_ASSIGN(auto exclude,
                  conn.prepare("INSERT OR IGNORE INTO face_exclusions (face_id, person_id) VALUES (?, ?)"));
        exclude.bind(1, face_id).bind(2, *person);
        CV_TRY(exclude.run());
        CV_ASSIGN(auto take,
                  conn.prepare("UPDATE face_prints SET person_id = NULL, manual = 1 WHERE id = ?"));
        take.bind(1, face_id);
        CV_TRY(take.run());
        return delete_if_empty(conn, *person);
    });
}

Status clear_session_faces(db::Connection& conn, const std::string& session_id) {
    return db::transaction(conn, [&]() -> Status {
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
    });
}

}  // namespace corvane::core::faces
