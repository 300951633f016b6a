#include "corvane/core/db/repository/file_repository.hpp"

#include <algorithm>

#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/sqlite.hpp"

namespace corvane::core::db {

Result<std::vector<std::pair<std::string, std::string>>> FileRepository::files_under(
    Connection& conn, const std::string& folder) {
    // An exact byte prefix ('0' follows '/') instead of LIKE, which would ignore letter case and
    // could not use the index on file_path.
    CV_ASSIGN(auto stmt, conn.prepare_cached("SELECT file_path, asset_id FROM asset_files "
                                             "WHERE file_path >= ?1 || '/' AND file_path < ?1 || '0'"));
    stmt->bind(1, folder == "/" ? std::string() : folder);
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
        CV_ASSIGN(const bool more, stmt->step());
        if (!more) return out;
        auto row = stmt->row();
        auto path = row.text(0);
        auto id = row.text(1);
        CV_TRY(row.status());
        out.emplace_back(std::move(path), std::move(id));
    }
}

Result<std::unordered_map<std::string, VideoFacts>> FileRepository::video_facts(
    Connection& conn, const std::vector<std::string>& ids) {
    std::unordered_map<std::string, VideoFacts> out;
    for (size_t start = 0; start < ids.size(); start += kIdChunk) {
        const size_t end = std::min(ids.size(), start + kIdChunk);
        CV_ASSIGN(auto stmt,
                  conn.prepare_cached("SELECT asset_id, duration_ms, frame_rate, codec FROM asset_video "
                                      "WHERE asset_id IN (" +
                                      placeholders(end - start) + ")"));
        for (size_t i = start; i < end; ++i)
            stmt->bind(static_cast<int>(i - start + 1), ids[i]);
        while (true) {
            CV_ASSIGN(const bool more, stmt->step());
            if (!more) break;
            auto row = stmt->row();
            auto id = row.text(0);
            VideoFacts v{row.opt_i64(1), row.opt_f64(2), row.opt_text(3)};
            CV_TRY(row.status());
            out[std::move(id)] = std::move(v);
        }
    }
    return out;
}

Status FileRepository::record_video(Connection& conn, const std::string& asset_id,
                                    const model::VideoInfo& facts, int64_t probed_at) {
    CV_ASSIGN(
        auto upsert,
        conn.prepare_cached("INSERT INTO asset_video (asset_id, probed_at, duration_ms, frame_rate, codec) "
                            "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(asset_id) DO UPDATE SET "
                            "probed_at = excluded.probed_at, duration_ms = excluded.duration_ms, "
                            "frame_rate = excluded.frame_rate, codec = excluded.codec"));
    upsert->bind(1, asset_id)
        .bind(2, probed_at)
        .bind(3, facts.duration_ms)
        .bind(4, facts.fps)
        .bind(5, facts.codec);
    CV_TRY(upsert->run());
    if (facts.width && facts.height) {
        CV_ASSIGN(auto size, conn.prepare_cached("UPDATE asset_files SET width = ?, height = ? "
                                                 "WHERE asset_id = ? AND file_role = 'video'"));
        size->bind(1, *facts.width).bind(2, *facts.height).bind(3, asset_id);
        CV_TRY(size->run());
    }
    if (facts.created_ms) {
        CV_ASSIGN(
            auto capture,
            conn.prepare_cached("INSERT INTO asset_metadata (asset_id, capture_date) VALUES (?1, ?2) "
                                "ON CONFLICT(asset_id) DO UPDATE SET capture_date = excluded.capture_date "
                                "WHERE asset_metadata.capture_date IS NULL"));
        capture->bind(1, asset_id).bind(2, *facts.created_ms);
        CV_TRY(capture->run());
        CV_ASSIGN(auto created, conn.prepare_cached("UPDATE assets SET created_at = ? WHERE id = ?"));
        created->bind(1, *facts.created_ms).bind(2, asset_id);
        CV_TRY(created->run());
    }
    return ok();
}

Result<std::vector<ShootPlace>> FileRepository::shoot_places(Connection& conn) {
    CV_ASSIGN(auto stmt,
              conn.prepare_cached("SELECT s.id, s.destination_dir, s.kind FROM sessions s ORDER BY "
                                  "EXISTS (SELECT 1 FROM session_assets m WHERE m.session_id = s.id) "
                                  "DESC, s.created_at DESC"));
    return collect_rows(*stmt, [](Statement& st) -> Result<ShootPlace> {
        auto row = st.row();
        ShootPlace s{row.text(0), row.text(1), row.text(2)};
        CV_TRY(row.status());
        return s;
    });
}

}  // namespace corvane::core::db
