/*
 * Gathers what an automatic cull of a shoot works from, and stores and reads back what it decided.
 * load_photos runs one query each for photos, files, analysis and faces, takes the embeddings of
 * the model main_model picks, and joins it all in memory by asset id. On the way back, insert_run
 * stores the run and save_results its per-photo rows, while results reads only the run latest_run
 * selects, so marking a batch undone brings the run before it back into view. last_changes works
 * from the decision history instead of the cull tables. No method here opens a transaction, so a
 * caller that needs several writes to stand or fall together has to wrap them.
 */
#include "corvane/core/db/repository/auto_cull_repository.hpp"

#include <algorithm>
#include <unordered_map>

#include "corvane/core/db/repository/decision_history_repository.hpp"
#include "corvane/core/db/repository/embedding_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/log.hpp"

namespace corvane::core::db {

namespace {

constexpr std::string_view kTarget = "corvane_core::db::repository::auto_cull_repo";

using auto_cull::AnalysisState;
using auto_cull::Category;
using auto_cull::EyeState;
using model::ColorLabel;

// The clamp has to come before the narrowing cast: a stored 260 becomes 5 and -1 becomes 0,
// whereas casting first would give 4 and 255.
uint8_t clamp_rating(int64_t stored) {
    return static_cast<uint8_t>(std::clamp<int64_t>(stored, 0, 5));
}

// The last component of a stored path, as path handling names it; a path without one ("/", "a/..")
// counts as a whole.
std::string file_name_of(const std::string& path) {
    std::string_view view = path;
    // Trailing slashes go first so "/a/b.jpg/" still yields "b.jpg". The size check keeps one
    // character, which leaves "/" for the empty-name case below instead of an empty view.
    while (view.size() > 1 && view.back() == '/')
        view.remove_suffix(1);
    const auto slash = view.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? view : view.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return path;
    return std::string(name);
}

// Any other word, the empty one included, reads as Unknown, so an unfamiliar value costs one eye's
// state and does not fail the load.
EyeState eye_state_of(std::string_view word) {
    if (word == "open") return EyeState::Open;
    if (word == "closed") return EyeState::Closed;
    return EyeState::Unknown;
}

// A word other than these two counts as not analyzed, the same state AnalysisFacts starts with.
AnalysisState analysis_state_of(std::string_view word) {
    if (word == "completed") return AnalysisState::Completed;
    if (word == "failed") return AnalysisState::Failed;
    return AnalysisState::NotAnalyzed;
}

// Runs a statement bound to the shoot id and hands each row to `take`, which returns the row's status.
template <class F>
Status for_each_row(Connection& conn, std::string_view sql, const std::string& session_id, F&& take) {
    CV_ASSIGN(auto stmt, conn.prepare(sql));
    // The text is simply what ?1 stands for in the statement: the queries of load_photos pass a
    // shoot id, results passes a run id.
    stmt.bind(1, session_id);
    while (true) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) return ok();
        auto row = stmt.row();
        // A failing status from `take` ends the loop at once and is returned, so rows after it are
        // not visited. Reaching the last row is the only way to ok().
        CV_TRY(take(row));
    }
}

// One photo's analysis row, held by asset id until load_photos copies it into the photo.
// picture_print is optional because the column may be NULL.
struct AnalysisFacts {
    AnalysisState state = AnalysisState::NotAnalyzed;
    float sharpness = 0;
    float quality = 0;
    std::optional<model::PicturePrint> picture_print;
};

}  // namespace

// Photos marked missing are left out by the first query, and photos without a non-video file are
// dropped in the final loop. The later queries do not repeat the status filter; what they find for
// a photo that is not in `members` is never looked up. A failure in any query fails the whole
// load.
Result<std::vector<CullPhoto>> AutoCullRepository::load_photos(Connection& conn,
                                                               const std::string& session_id) {
    std::vector<CullPhoto> members;
    CV_TRY(for_each_row(conn,
                        "SELECT a.id, a.created_at, a.selection_state, a.rating, a.color_label FROM assets a "
                        "JOIN session_assets sa ON sa.asset_id = a.id "
                        "WHERE sa.session_id = ?1 AND a.status != 'missing'",
                        session_id, [&](Row& row) -> Status {
                            CullPhoto photo;
                            photo.id = row.text(0);
                            photo.created_at = row.i64(1);
                            photo.rejected = row.text(2) == "rejected";
                            photo.rating = clamp_rating(row.i64(3));
                            photo.color = model::from_word_or(row.text(4), ColorLabel::None);
                            // The row's status is asked after the last column is read and before
                            // the photo is kept, so a row that could not be read ends the load
                            // instead of adding a half-filled photo.
                            CV_TRY(row.status());
                            members.push_back(std::move(photo));
                            return ok();
                        }));

    // Per asset the smallest file path in byte order, so a RAW+JPEG pair is named by its RAW file and
    // photos of equal capture time keep the order of their folders.
    std::unordered_map<std::string, std::string> paths;
    CV_TRY(for_each_row(conn,
                        "SELECT f.asset_id, f.file_path FROM asset_files f "
                        "JOIN session_assets sa ON sa.asset_id = f.asset_id "
                        "WHERE sa.session_id = ?1 AND f.file_role != 'video'",
                        session_id, [&](Row& row) -> Status {
                            auto asset_id = row.text(0);
                            auto path = row.text(1);
                            CV_TRY(row.status());
                            // The path is passed as a copy because the next line may still compare
                            // it and move it in. With "/b/1.jpg" stored and "/a/9.jpg" arriving,
                            // the second is smaller and replaces the first, whatever order the
                            // rows come in.
                            auto [it, inserted] = paths.try_emplace(std::move(asset_id), path);
                            if (!inserted && path < it->second) it->second = std::move(path);
                            return ok();
                        }));

    std::unordered_map<std::string, AnalysisFacts> analyses;
    CV_TRY(for_each_row(
        conn,
        "SELECT ai.asset_id, ai.status, ai.sharpness_score, ai.quality_score, ai.picture_print "
        "FROM asset_ai_analysis ai "
        "JOIN session_assets sa ON sa.asset_id = ai.asset_id WHERE sa.session_id = ?1",
        session_id, [&](Row& row) -> Status {
            auto asset_id = row.text(0);
            AnalysisFacts facts{analysis_state_of(row.text(1)), row.f32(2), row.f32(3), std::nullopt};
            // A NULL blob leaves picture_print empty while the scores of the same row are still
            // used.
            if (const auto print = row.opt_blob(4)) facts.picture_print = model::print_from_bytes(*print);
            CV_TRY(row.status());
            analyses.insert_or_assign(std::move(asset_id), facts);
            return ok();
        }));

    std::unordered_map<std::string, std::vector<auto_cull::FaceInput>> faces;
    CV_TRY(for_each_row(
        conn,
        "SELECT f.asset_id, f.width, f.height, f.left_eye_state, f.right_eye_state, f.eye_confidence "
        "FROM asset_faces f JOIN session_assets sa ON sa.asset_id = f.asset_id "
        "WHERE sa.session_id = ?1 ORDER BY f.asset_id, f.id",
        session_id, [&](Row& row) -> Status {
            auto asset_id = row.text(0);
            auto_cull::FaceInput face;
            face.width = row.f32(1);
            face.height = row.f32(2);
            face.left_eye = eye_state_of(row.text(3));
            face.right_eye = eye_state_of(row.text(4));
            face.eye_confidence = row.f32(5);
            CV_TRY(row.status());
            // The first face of a photo creates its list. Because the query orders by face id
            // within a photo, the list has the same order on every load.
            faces[std::move(asset_id)].push_back(face);
            return ok();
        }));

    std::unordered_map<std::string, std::vector<float>> embeddings;
    // Vectors of different models cannot be compared with each other, so one model is chosen for
    // the whole shoot. Without any stored embedding there is no model, the map stays empty and no
    // photo gets a vector here.
    CV_ASSIGN(const auto model_id, main_model(conn, session_id));
    if (model_id) {
        CV_ASSIGN(const auto matrix, EmbeddingRepository::load_scope(conn, *model_id, session_id));
        for (size_t i = 0; i < matrix.rows(); ++i) {
            const auto row = matrix.row(i);
            // Row i of the matrix belongs to ids[i]. The values are copied out because the matrix
            // is gone once this block ends.
            embeddings.emplace(matrix.ids[i], std::vector<float>(row.begin(), row.end()));
        }
    }

    std::vector<CullPhoto> photos;
    photos.reserve(members.size());
    // Joins the maps onto the photos. Every lookup goes by photo.id and therefore has to come
    // before the photo is moved into the result; `members` is not to be read after this loop.
    for (auto& photo : members) {
        auto path = paths.find(photo.id);
        if (path == paths.end()) continue;  // only videos, or no files at all
        photo.file_path = std::move(path->second);
        photo.file_name = file_name_of(photo.file_path);
        // The number comes from the file name, so the name has to be set first.
        photo.sequence_number = auto_cull::extract_trailing_sequence_number(photo.file_name);
        // A photo without an analysis row keeps the values CullPhoto starts with; it is not
        // dropped. The same holds for faces and embeddings below.
        if (auto it = analyses.find(photo.id); it != analyses.end()) {
            photo.analysis = it->second.state;
            photo.sharpness = it->second.sharpness;
            photo.quality = it->second.quality;
            photo.picture_print = it->second.picture_print;
        }
        if (auto it = faces.find(photo.id); it != faces.end()) photo.faces = std::move(it->second);
        if (auto it = embeddings.find(photo.id); it != embeddings.end())
            photo.embedding = std::move(it->second);
        photos.push_back(std::move(photo));
    }
    // Sorting waits until the paths are filled in, since the path decides between equal capture
    // times: of two photos taken at 1000, "/card/A/2.jpg" comes before "/card/B/1.jpg". The id
    // settles what is left, so the order does not depend on how the database returned the rows.
    std::stable_sort(photos.begin(), photos.end(), [](const CullPhoto& a, const CullPhoto& b) {
        if (a.created_at != b.created_at) return a.created_at < b.created_at;
        if (a.file_path != b.file_path) return a.file_path < b.file_path;
        return a.id < b.id;
    });
    return photos;
}

// Picks the model with the most embeddings in the shoot: 60 rows of one against 40 of another
// choose the first. At 50 each, the model with the most recent embedding wins. A shoot without
// embeddings gives an empty optional, not an error.
Result<std::optional<std::string>> AutoCullRepository::main_model(Connection& conn,
                                                                  const std::string& session_id) {
    // The statement's last key only makes a full tie come out the same way every time.
    CV_ASSIGN(auto stmt,
              conn.prepare("SELECT e.model_id FROM asset_embeddings e "
                           "JOIN session_assets sa ON sa.asset_id = e.asset_id WHERE sa.session_id = ?1 "
                           "GROUP BY e.model_id ORDER BY COUNT(*) DESC, MAX(e.created_at) DESC, e.model_id "
                           "LIMIT 1"));
    stmt.bind(1, session_id);
    CV_ASSIGN(const bool found, stmt.step());
    if (!found) return std::optional<std::string>();
    auto row = stmt.row();
    auto model_id = row.text(0);
    CV_TRY(row.status());
    return std::optional<std::string>(std::move(model_id));
}

// Tells for each photo whether its current rating and colour label were last set by a cull.
// ROW_NUMBER counts the live changes of one photo and field from the newest down, and only number
// 1 is kept. If change 5 came from an "auto-cull:" batch and change 9 from another, the answer is
// false; once 9 is undone, 5 is the newest and the answer is true. A cull's batch id must
// therefore carry that prefix to be recognised.
Result<std::map<std::string, LastChanges>> AutoCullRepository::last_changes(Connection& conn,
                                                                            const std::string& session_id) {
    std::map<std::string, LastChanges> out;
    CV_ASSIGN(auto stmt, conn.prepare("SELECT asset_id, field, batch_id LIKE 'auto-cull:%' FROM ("
                                      " SELECT asset_id, field, batch_id, ROW_NUMBER() OVER ("
                                      "  PARTITION BY asset_id, field ORDER BY id DESC) AS newest"
                                      " FROM decision_history WHERE session_id = ?1 AND undone = 0"
                                      " AND field IN (?2, ?3)) WHERE newest = 1"));
    stmt.bind(1, session_id)
        .bind(2, to_word(DecisionField::Rating))
        .bind(3, to_word(DecisionField::ColorLabel));
    while (true) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) return out;
        auto row = stmt.row();
        auto asset_id = row.text(0);
        const auto field = decision_field_from_word(row.text(1));
        const bool by_cull = row.i64(2) != 0;
        CV_TRY(row.status());
        // A photo has up to two rows here, one per field, and both fill the same entry. Photos
        // with no live change to either field are absent from the map.
        auto& entry = out[std::move(asset_id)];
        if (field == DecisionField::Rating) {
            entry.rating_by_auto_cull = by_cull;
        } else {
            // The statement binds only the rating and colour words, so what is not a rating is a
            // colour label. A third field added to the query would need its own branch.
            entry.color_by_auto_cull = by_cull;
        }
    }
}

// Writes one row per run and photo; saving the same pair again replaces its values instead of
// adding a row. The run id comes from each row, the shoot id from the argument for all of them.
// The first failure stops the loop, and rows already written stay unless the caller's transaction
// is rolled back.
Status AutoCullRepository::save_results(Connection& conn, const std::string& session_id,
                                        const std::vector<StoredCull>& rows) {
    if (rows.empty()) return ok();
    CV_ASSIGN(auto stmt,
              conn.prepare("INSERT INTO asset_auto_cull (run_id, asset_id, session_id, category, reasons, "
                           "score, written_rating, written_color) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                           "ON CONFLICT(run_id, asset_id) DO UPDATE SET session_id = excluded.session_id, "
                           "category = excluded.category, reasons = excluded.reasons, "
                           "score = excluded.score, written_rating = excluded.written_rating, "
                           "written_color = excluded.written_color"));
    for (const auto& cull : rows) {
        CV_ASSIGN(const auto reasons, auto_cull::reasons_to_json(cull.reasons));
        CV_TRY(stmt.reset());
        stmt.bind(1, cull.run_id)
            .bind(2, cull.asset_id)
            .bind(3, session_id)
            .bind(4, model::to_word(cull.category))
            .bind(5, reasons)
            .bind(6, static_cast<double>(cull.score));
        // SQLite keeps earlier bindings when a statement is reset, so an absent rating is bound as
        // NULL outright. Otherwise a photo without one could be stored with the rating of the row
        // before it. The colour follows the same rule.
        if (cull.written_rating) {
            stmt.bind(7, static_cast<int64_t>(*cull.written_rating));
        } else {
            stmt.bind_null(7);
        }
        if (cull.written_color) {
            stmt.bind(8, model::to_word(*cull.written_color));
        } else {
            stmt.bind_null(8);
        }
        CV_TRY(stmt.run());
    }
    return ok();
}

// Returns the newest live run's rows by asset id. A shoot that has no such run gives an empty map,
// which looks the same as a run without rows.
Result<std::map<std::string, StoredCull>> AutoCullRepository::results(Connection& conn,
                                                                      const std::string& session_id) {
    std::map<std::string, StoredCull> out;
    CV_ASSIGN(const auto run, latest_run(conn, session_id));
    if (!run) return out;

    // Category and reasons are read as text whatever their stored type, so a row holding something
    // else is skipped as unreadable rather than failing the whole run.
    CV_TRY(for_each_row(
        conn,
        "SELECT asset_id, run_id, CAST(category AS TEXT), CAST(reasons AS TEXT), score, "
        "written_rating, written_color FROM asset_auto_cull WHERE run_id = ?1",
        run->id, [&](Row& row) -> Status {
            StoredCull cull;
            cull.asset_id = row.text(0);
            cull.run_id = row.text(1);
            const auto category = model::from_word<Category>(row.text(2));
            auto reasons = auto_cull::reasons_from_json(row.text(3));
            cull.score = row.f32(4);
            const auto rating = row.opt_i64(5);
            const auto color = row.opt_text(6);
            // Two kinds of trouble are kept apart: a column that fails to read ends the whole call
            // here, while a category or reasons text that reads but does not parse only skips its
            // row below.
            CV_TRY(row.status());
            if (!category || !reasons) {
                log::warn(kTarget, "Unreadable auto-cull row skipped", {{"asset_id", cull.asset_id}});
                return ok();
            }
            cull.category = *category;
            cull.reasons = std::move(reasons).value();
            if (rating) cull.written_rating = clamp_rating(*rating);
            if (color) cull.written_color = model::from_word<ColorLabel>(*color);
            // The key is a separate copy because the same call moves `cull`, asset_id included,
            // into the map.
            auto key = cull.asset_id;
            out.insert_or_assign(std::move(key), std::move(cull));
            return ok();
        }));
    return out;
}

// Finds the run that counts as current. Undone runs are passed over, and of two runs with equal
// created_at the one with the higher rowid is taken.
Result<std::optional<CullRun>> AutoCullRepository::latest_run(Connection& conn,
                                                              const std::string& session_id) {
    CV_ASSIGN(auto stmt,
              conn.prepare("SELECT id, session_id, created_at, algorithm_version, settings_json, batch_id, "
                           "undone FROM auto_cull_runs WHERE session_id = ?1 AND undone = 0 "
                           "ORDER BY created_at DESC, rowid DESC LIMIT 1"));
    stmt.bind(1, session_id);
    CV_ASSIGN(const bool found, stmt.step());
    if (!found) return std::optional<CullRun>();
    auto row = stmt.row();
    CullRun run;
    run.id = row.text(0);
    run.session_id = row.text(1);
    run.created_at = row.i64(2);
    run.algorithm_version = row.i32(3);
    run.settings_json = row.text(4);
    run.batch_id = row.opt_text(5);
    run.undone = row.i64(6) != 0;
    CV_TRY(row.status());
    return std::optional<CullRun>(std::move(run));
}

// A run is stored as live whatever run.undone says: the column gets a literal 0. Only
// mark_batch_undone changes it here.
Status AutoCullRepository::insert_run(Connection& conn, const CullRun& run) {
    CV_ASSIGN(auto insert,
              conn.prepare("INSERT INTO auto_cull_runs (id, session_id, created_at, algorithm_version, "
                           "settings_json, batch_id, undone) VALUES (?, ?, ?, ?, ?, ?, 0)"));
    insert.bind(1, run.id)
        .bind(2, run.session_id)
        .bind(3, run.created_at)
        .bind(4, run.algorithm_version)
        .bind(5, run.settings_json)
        .bind(6, run.batch_id);
    return insert.run();
}

// Reaches every run with this batch id, in any shoot. A run stored without a batch id is NULL
// there and never equals the argument. Matching no run is not an error.
Status AutoCullRepository::mark_batch_undone(Connection& conn, const std::string& batch_id) {
    CV_ASSIGN(auto mark, conn.prepare("UPDATE auto_cull_runs SET undone = 1 WHERE batch_id = ?"));
    mark.bind(1, batch_id);
    return mark.run();
}

// Ranks runs as latest_run does, but counts undone ones too, so these also take up places in
// `keep`. With five runs and a keep of 3 the two oldest go; a keep of 0 deletes them all.
Result<uint64_t> AutoCullRepository::prune_runs(Connection& conn, const std::string& session_id,
                                                int64_t keep) {
    // SQLite reads a negative LIMIT as no limit, so a negative keep deletes nothing.
    CV_ASSIGN(auto stmt, conn.prepare("DELETE FROM auto_cull_runs WHERE session_id = ?1 AND id NOT IN ("
                                      "SELECT id FROM auto_cull_runs WHERE session_id = ?1 "
                                      "ORDER BY created_at DESC, rowid DESC LIMIT ?2)"));
    stmt.bind(1, session_id).bind(2, keep);
    CV_TRY(stmt.run());
    // The count belongs to the connection's latest change, so it has to be read before another
    // statement writes.
    return static_cast<uint64_t>(conn.changes());
}

}  // namespace corvane::core::db
