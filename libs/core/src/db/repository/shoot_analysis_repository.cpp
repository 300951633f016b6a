/*
 * Loads the stored analysis of one session's assets into maps keyed by asset id. Each query joins
 * its analysis table to session_assets, so an asset without a stored row is absent from the map
 * rather than present with defaults. The statements come from the connection's cache and return to
 * it when the function ends, on error paths too. A row that cannot be read stops review_analysis
 * and scene_labels with an error, whereas burst_analysis leaves that row out.
 */
#include "corvane/core/db/repository/shoot_analysis_repository.hpp"

#include "corvane/core/db/sqlite.hpp"

namespace corvane::core::db {

namespace {
// The stored eye summary's value for an eye judged closed; 2 (uncertain) is not a closed eye.
constexpr int64_t kSomeEyeClosed = 1;
}  // namespace

Result<std::unordered_map<std::string, ReviewAnalysis>> ShootAnalysisRepository::review_analysis(
    Connection& conn, const std::string& session_id) {
    CV_ASSIGN(
        auto stmt,
        conn.prepare_cached("SELECT x.asset_id, x.status, x.sharpness_score, x.face_count, "
                            "x.has_closed_eyes, x.suggested_rotation, x.photo_text, "
                            "x.quality_score, x.picture_print FROM asset_ai_analysis x JOIN session_assets s "
                            "ON s.asset_id = x.asset_id WHERE s.session_id = ?"));
    stmt->bind(1, session_id);
    std::unordered_map<std::string, ReviewAnalysis> out;
    while (true) {
        CV_ASSIGN(const bool more, stmt->step());
        if (!more) return out;
        auto row = stmt->row();
        auto id = row.text(0);
        ReviewAnalysis a;
        a.status = row.text(1);
        // The opt_ reads turn NULL into an empty optional. The face count and the eye value are
        // read without that allowance, so a NULL in either makes the whole call fail at status().
        a.sharpness = row.opt_f32(2);
        a.face_count = static_cast<uint32_t>(row.i64(3));  // the low 32 bits
        a.closed_eyes = row.i64(4) == kSomeEyeClosed;
        a.suggested_rotation = row.opt_i64(5);
        a.photo_text = row.opt_text(6);
        a.quality = row.opt_f32(7);
        if (const auto print = row.opt_blob(8)) a.picture_print = model::print_from_bytes(*print);
        CV_TRY(row.status());
        out.emplace(std::move(id), std::move(a));
    }
}

Result<std::unordered_map<std::string, std::vector<std::string>>> ShootAnalysisRepository::scene_labels(
    Connection& conn, const std::string& session_id, float min_confidence) {
    CV_ASSIGN(auto stmt, conn.prepare_cached("SELECT l.asset_id, l.label FROM asset_scene_labels l "
                                             "JOIN session_assets s ON s.asset_id = l.asset_id "
                                             "WHERE s.session_id = ? AND l.confidence >= ? "
                                             "ORDER BY l.confidence DESC"));
    // Widening a float to double is exact, so the limit is the float's own value: 0.9f is compared
    // as about 0.89999998.
    stmt->bind(1, session_id).bind(2, static_cast<double>(min_confidence));
    std::unordered_map<std::string, std::vector<std::string>> out;
    while (true) {
        CV_ASSIGN(const bool more, stmt->step());
        if (!more) return out;
        auto row = stmt->row();
        auto id = row.text(0);
        auto label = row.text(1);
        CV_TRY(row.status());
        // Rows arrive by falling confidence across the session, so appending leaves each asset's
        // labels strongest first.
        out[std::move(id)].push_back(std::move(label));
    }
}

Result<std::unordered_map<std::string, BurstAnalysis>> ShootAnalysisRepository::burst_analysis(
    Connection& conn, const std::string& session_id) {
    CV_ASSIGN(auto stmt,
              conn.prepare_cached("SELECT x.asset_id, x.sharpness_score, x.has_closed_eyes, "
                                  "x.quality_score, x.face_count, x.picture_print FROM asset_ai_analysis x "
                                  "JOIN session_assets s ON s.asset_id = x.asset_id "
                                  "WHERE s.session_id = ?"));
    stmt->bind(1, session_id);
    std::unordered_map<std::string, BurstAnalysis> out;
    while (true) {
        CV_ASSIGN(const bool more, stmt->step());
        if (!more) return out;
        auto row = stmt->row();
        auto id = row.text(0);
        // A NULL eye value or face count, or a face count that does not fit in 32 unsigned bits,
        // marks the row as failed; later reads then return defaults.
        BurstAnalysis v{row.f32(1), row.f32(3), row.i64(2) == kSomeEyeClosed, row.u32(4), std::nullopt};
        if (const auto print = row.opt_blob(5)) v.picture_print = model::print_from_bytes(*print);
        // A failed row is skipped, so one incomplete analysis does not cost the caller the rest of
        // the session.
        if (row.status()) out.emplace(std::move(id), v);
    }
}

}  // namespace corvane::core::db
