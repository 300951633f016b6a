/*
 * Keeps the results of photo analysis in SQLite: one asset_ai_analysis row per asset, with its
 * faces and scene labels in tables of their own. update_status and write_analysis create that row
 * when it is absent; labels, photo text and the suggested rotation only update it, so they change
 * nothing for an asset that has no row yet. The readers join that row with assets and take only
 * completed analyses. No method opens a transaction, so a caller that needs several statements to
 * hold together must open one around the call.
 */
#include "corvane/core/db/repository/ai_analysis_repository.hpp"

#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/time.hpp"

namespace corvane::core::db {

namespace {

// The turn still needed, kept in 0..359 even for stored angles outside it (SQL's % keeps the sign).
constexpr const char* kTurnNeeded =
    "(((COALESCE(ai.suggested_rotation, 0) - a.rotation_applied) % 360) + 360) % 360";

}  // namespace

using model::to_word;

Status AiAnalysisRepository::update_status(Connection& conn, const std::string& asset_id,
                                           model::AiAnalysisStatus status,
                                           const std::optional<std::string>& error) {
    // The zeros and 'unknown' words only fill a row that did not exist. On conflict just the
    // status, message and update time change, so scores from an earlier analysis and the first
    // created_at survive a new status. ?4 is bound once and serves both times.
    CV_ASSIGN(
        auto stmt,
        conn.prepare("INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, "
                     "analysis_version, status, person_count, face_count, has_closed_eyes, sharpness_score, "
                     "quality_score, error_message, created_at, updated_at) "
                     "VALUES (?1, 'unknown', 'unknown', '1.0', 1, ?2, 0, 0, 0, 0.0, 0.0, ?3, ?4, ?4) "
                     "ON CONFLICT(asset_id) DO UPDATE SET status = excluded.status, "
                     "error_message = excluded.error_message, updated_at = excluded.updated_at"));
    // The error is written on every call, so moving on to a status without one also replaces the
    // message left by an earlier failure.
    stmt.bind(1, asset_id).bind(2, to_word(status)).bind(3, error).bind(4, now_ms());
    return stmt.run();
}

Status AiAnalysisRepository::write_analysis(Connection& conn, const model::AiAnalysisRecord& record,
                                            const std::vector<model::FaceData>& faces) {
    // The update list leaves out created_at, so the first time stays. It also leaves
    // labels_version, photo_text and suggested_rotation alone, since their own methods write them:
    // a repeated analysis does not clear them.
    CV_ASSIGN(
        auto stmt,
        conn.prepare("INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, "
                     "analysis_version, status, person_count, face_count, has_closed_eyes, sharpness_score, "
                     "quality_score, error_message, created_at, updated_at, picture_print) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
                     "ON CONFLICT(asset_id) DO UPDATE SET provider = excluded.provider, "
                     "model = excluded.model, model_version = excluded.model_version, "
                     "analysis_version = excluded.analysis_version, status = excluded.status, "
                     "person_count = excluded.person_count, face_count = excluded.face_count, "
                     "has_closed_eyes = excluded.has_closed_eyes, "
                     "sharpness_score = excluded.sharpness_score, quality_score = excluded.quality_score, "
                     "error_message = excluded.error_message, updated_at = excluded.updated_at, "
                     "picture_print = excluded.picture_print"));
    stmt.bind(1, record.asset_id)
        .bind(2, record.provider)
        .bind(3, record.model)
        .bind(4, record.model_version)
        .bind(5, record.analysis_version)
        .bind(6, to_word(record.status))
        .bind(7, record.person_count)
        .bind(8, record.face_count)
        .bind(9, static_cast<int64_t>(record.has_closed_eyes))
        .bind(10, static_cast<double>(record.sharpness_score))
        .bind(11, static_cast<double>(record.quality_score))
        .bind(12, record.error_message)
        .bind(13, record.created_at)
        .bind(14, record.updated_at);
    // The bytes stay in a local until the function returns, so the pointer given to bind_blob is
    // valid while the statement runs. A record without a print gives a length of 0.
    const auto print =
        record.picture_print ? model::print_to_bytes(*record.picture_print) : std::vector<uint8_t>{};
    stmt.bind_blob(15, print.data(), print.size());
    CV_TRY(stmt.run());

    // Faces are replaced as a set, not merged: if the last analysis found five and this one finds
    // two, two remain. The delete must come before the inserts, or it would take the new rows as
    // well.
    CV_ASSIGN(auto remove, conn.prepare("DELETE FROM asset_faces WHERE asset_id = ?1"));
    remove.bind(1, record.asset_id);
    CV_TRY(remove.run());
    // The old faces are already gone here, so an empty list means the asset ends with none.
    if (faces.empty()) return ok();

    CV_ASSIGN(auto insert,
              conn.prepare("INSERT INTO asset_faces (id, asset_id, x, y, width, height, confidence, "
                           "left_eye_state, right_eye_state, eye_confidence) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    for (const auto& face : faces) {
        // One compiled statement serves all the faces. SQLite takes no new values on a statement
        // that has been stepped until it is reset.
        CV_TRY(insert.reset());
        // The row goes under face.asset_id, not record.asset_id. The two must be equal, because
        // the delete above finds old faces by the record's id.
        insert.bind(1, face.id)
            .bind(2, face.asset_id)
            .bind(3, static_cast<double>(face.x))
            .bind(4, static_cast<double>(face.y))
            .bind(5, static_cast<double>(face.width))
            .bind(6, static_cast<double>(face.height))
            .bind(7, static_cast<double>(face.confidence))
            .bind(8, to_word(face.left_eye_state))
            .bind(9, to_word(face.right_eye_state))
            .bind(10, static_cast<double>(face.eye_confidence));
        CV_TRY(insert.run());
    }
    return ok();
}

Status AiAnalysisRepository::write_scene_labels(Connection& conn, const std::string& asset_id,
                                                const std::vector<model::SceneLabel>& labels,
                                                int32_t labels_version) {
    // Old labels go first, even when the new list is empty, so labels that no longer apply do not
    // linger beside the new ones.
    CV_ASSIGN(auto remove, conn.prepare("DELETE FROM asset_scene_labels WHERE asset_id = ?1"));
    remove.bind(1, asset_id);
    CV_TRY(remove.run());
    if (!labels.empty()) {
        // A label given twice keeps its last confidence.
        CV_ASSIGN(auto insert,
                  conn.prepare("INSERT OR REPLACE INTO asset_scene_labels (asset_id, label, confidence) "
                               "VALUES (?1, ?2, ?3)"));
        for (const auto& label : labels) {
            CV_TRY(insert.reset());
            insert.bind(1, asset_id).bind(2, label.label).bind(3, static_cast<double>(label.confidence));
            CV_TRY(insert.run());
        }
    }
    // The version is set last: a failed insert returns before it, and the row keeps its old
    // version. It is set for an empty list too, so a photo that earned no label still counts as
    // labelled.
    CV_ASSIGN(auto mark,
              conn.prepare("UPDATE asset_ai_analysis SET labels_version = ?2 WHERE asset_id = ?1"));
    mark.bind(1, asset_id).bind(2, labels_version);
    return mark.run();
}

Status AiAnalysisRepository::save_photo_text(Connection& conn, const std::string& asset_id,
                                             const std::string& text) {
    // photos_without_text picks rows whose photo_text is NULL, so storing a text here takes the
    // photo off that list.
    CV_ASSIGN(auto stmt, conn.prepare("UPDATE asset_ai_analysis SET photo_text = ?2 WHERE asset_id = ?1"));
    stmt.bind(1, asset_id).bind(2, text);
    return stmt.run();
}

Result<std::vector<std::pair<std::string, uint32_t>>> AiAnalysisRepository::photos_without_text(
    Connection& conn, const std::string& session_id) {
    // kTurnNeeded names its tables ai and a, so the query must use these aliases. With 90
    // suggested and 0 applied the turn is 90; with 0 suggested and 90 applied, -90 becomes 270.
    // The id breaks ties between equal times and keeps the order repeatable.
    CV_ASSIGN(auto stmt, conn.prepare(std::string("SELECT a.id, ") + kTurnNeeded +
                                      " FROM assets a JOIN session_assets sa ON sa.asset_id = a.id "
                                      "JOIN asset_ai_analysis ai ON ai.asset_id = a.id "
                                      "WHERE sa.session_id = ?1 AND ai.status = 'completed' "
                                      "AND ai.photo_text IS NULL AND a.status != 'missing' "
                                      "ORDER BY a.created_at, a.id"));
    stmt.bind(1, session_id);
    std::vector<std::pair<std::string, uint32_t>> out;
    while (true) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) break;
        auto row = stmt.row();
        auto id = row.text(0);
        const auto turn = row.u32(1);
        // Both columns are read first and checked together, before the pair enters the list.
        CV_TRY(row.status());
        out.emplace_back(std::move(id), turn);
    }
    return out;
}

Status AiAnalysisRepository::set_suggested_rotation(Connection& conn, const std::string& asset_id,
                                                    uint32_t turn) {
    // The absolute suggestion, computed in 64 bits and kept in 0..359 whatever the stored angles hold.
    constexpr const char* kAbsolute = "((((?2 + rotation_applied) % 360) + 360) % 360)";
    // First: this compares with the old suggestion, so it must run before the suggestion changes.
    CV_ASSIGN(auto follow,
              conn.prepare(std::string("UPDATE assets SET rotation_intent = ") + kAbsolute +
                           " WHERE id = ?1 AND rotation_intent != rotation_applied "
                           "AND rotation_intent = (SELECT suggested_rotation FROM asset_ai_analysis "
                           "WHERE asset_id = ?1)"));
    // Only an intent that is still pending and equals the old suggestion follows the new one. With
    // 0 applied, intent and suggestion at 90 and a turn of 180, the intent becomes 180; an intent
    // of 270 stays. A NULL suggestion equals nothing, so no intent moves.
    follow.bind(1, asset_id).bind(2, static_cast<int64_t>(turn));
    CV_TRY(follow.run());

    // The turn counts from the picture as already rotated, so the applied angle is added: a turn
    // of 270 with 90 applied is stored as 0. kTurnNeeded later takes the 90 off again and gives
    // back 270.
    CV_ASSIGN(auto suggest,
              conn.prepare("UPDATE asset_ai_analysis SET suggested_rotation = "
                           "((((?2 + (SELECT rotation_applied FROM assets WHERE id = ?1)) % 360) "
                           "+ 360) % 360) WHERE asset_id = ?1"));
    suggest.bind(1, asset_id).bind(2, static_cast<int64_t>(turn));
    return suggest.run();
}

Result<std::optional<std::pair<uint32_t, uint32_t>>> AiAnalysisRepository::upright_turn_and_faces(
    Connection& conn, const std::string& asset_id) {
    using Answer = std::optional<std::pair<uint32_t, uint32_t>>;
    // The pair is the turn first, then the face count. A suggestion never stored counts as 0, so
    // an asset with 90 applied then needs 270.
    CV_ASSIGN(auto stmt,
              conn.prepare(std::string("SELECT ") + kTurnNeeded +
                           ", ai.face_count FROM asset_ai_analysis ai JOIN assets a ON a.id = ai.asset_id "
                           "WHERE ai.asset_id = ?1 AND ai.status = 'completed'"));
    stmt.bind(1, asset_id);
    CV_ASSIGN(const bool found, stmt.step());
    // An empty answer means there is no completed analysis, which differs from a turn of 0 for a
    // photo that is already upright.
    if (!found) return Answer();
    auto row = stmt.row();
    const auto turn = row.u32(0);
    const auto faces = row.u32(1);
    CV_TRY(row.status());
    return Answer(std::pair(turn, faces));
}

Result<uint64_t> AiAnalysisRepository::mark_interrupted_as_recoverable(Connection& conn) {
    // Matches every queued or analyzing row, whoever put it there, so it must run before new work
    // is queued or that work would be marked failed too.
    CV_ASSIGN(auto stmt, conn.prepare("UPDATE asset_ai_analysis SET status = 'failed', "
                                      "error_message = 'Interrupted by application restart', updated_at = ?1 "
                                      "WHERE status IN ('queued', 'analyzing')"));
    stmt.bind(1, now_ms());
    CV_TRY(stmt.run());
    // The connection counts the rows of its latest write, so this must be read before any other
    // write runs on it.
    return static_cast<uint64_t>(conn.changes());
}

}  // namespace corvane::core::db
