// Per-photo analysis results: the quality record with its faces, scene labels, the text read on the
// photo, and the suggested upright turn. Writes run inside the analysis writer's savepoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/core/model/analysis.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

// Turns are in degrees, 0 to 359. The stored suggestion is absolute, in the frame of the photo as
// catalogued (like rotation_intent and rotation_applied); callers speak of the turn still needed on
// top of what was already applied to the file: (suggested - applied) mod 360, no suggestion being 0.
struct AiAnalysisRepository {
    // Creates a placeholder row (provider and model 'unknown') or changes only status, error and
    // updated_at of an existing one.
    static Status update_status(Connection& conn, const std::string& asset_id, model::AiAnalysisStatus status,
                                const std::optional<std::string>& error);
    // Stores the record (keeping the first analysis's created_at) and replaces the photo's faces.
    static Status write_analysis(Connection& conn, const model::AiAnalysisRecord& record,
                                 const std::vector<model::FaceData>& faces);
    static Status write_scene_labels(Connection& conn, const std::string& asset_id,
                                     const std::vector<model::SceneLabel>& labels, int32_t labels_version);
    // An empty text records that the photo was read and holds none.
    static Status save_photo_text(Connection& conn, const std::string& asset_id, const std::string& text);
    // Analysed, present photos of the shoot whose text was never read, with their turn still needed;
    // oldest first.
    static Result<std::vector<std::pair<std::string, uint32_t>>> photos_without_text(
        Connection& conn, const std::string& session_id);
    // Records the analysis's view of the turn still needed. A pending turn that followed the old
    // suggestion follows the new one; a pending turn the user chose is left alone.
    static Status set_suggested_rotation(Connection& conn, const std::string& asset_id, uint32_t turn);
    // (turn still needed, face count) of a photo with a completed analysis.
    static Result<std::optional<std::pair<uint32_t, uint32_t>>> upright_turn_and_faces(
        Connection& conn, const std::string& asset_id);
    // Fails the analyses a previous run left queued or analyzing; returns how many.
    static Result<uint64_t> mark_interrupted_as_recoverable(Connection& conn);
};

}  // namespace corvane::core::db
