/*
 * Reconciles the faces found by a new scan of a photo with those already stored, so that a face
 * found again keeps its id. Saving a scan reads the stored faces, pairs each new box with at most
 * one of them, writes the new prints, then offers the unpaired stored faces for removal and
 * records the result, all in one transaction. The remaining functions pass straight to the face
 * repository.
 */
#include "corvane/core/faces.hpp"

#include <cmath>
#include <cstring>

#include "corvane/core/db/repository/face_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::faces {

namespace {

float area(const StoredBox& b) {
    return b.width * b.height;
}

}  // namespace

std::optional<size_t> match_stored_face(const StoredBox& n, const std::vector<StoredBox>& stored,
                                        const std::vector<bool>& taken) {
    std::optional<size_t> best;
    // Both are read only once best is set, so their starting zeros never compete with a real
    // candidate.
    float best_iou = 0;
    float best_dist = 0;
    for (size_t i = 0; i < stored.size(); ++i) {
        // A taken list shorter than stored leaves the remaining boxes free.
        if (i < taken.size() && taken[i]) continue;
        const StoredBox& s = stored[i];
        const float ow = std::max(0.0F, std::min(n.x + n.width, s.x + s.width) - std::max(n.x, s.x));
        const float oh = std::max(0.0F, std::min(n.y + n.height, s.y + s.height) - std::max(n.y, s.y));
        const float inter = ow * oh;
        const float uni = area(n) + area(s) - inter;
        const float iou = uni > 0 ? inter / uni : 0.0F;
        const float dx = (n.x + n.width / 2) - (s.x + s.width / 2);
        const float dy = (n.y + n.height / 2) - (s.y + s.height / 2);
        const float dist = std::sqrt(dx * dx + dy * dy);
        // The floor keeps a stored box without area from causing a division by zero.
        const float ratio = area(n) / std::max(area(s), 0.000001F);
        // Centre distance rescues small boxes that moved: two 0.2 by 0.2 boxes set 0.1 apart
        // sideways overlap by 0.02 of 0.06, about 0.33, yet pass on distance 0.1 and ratio 1.
        const bool qualifies = iou >= 0.4F || (dist <= 0.12F && ratio >= 0.5F && ratio <= 2.0F);
        if (!qualifies) continue;
        // Later stored faces win exact ties, so >= on the distance.
        if (!best || iou > best_iou || (iou == best_iou && dist <= best_dist)) {
            best = i;
            best_iou = iou;
            best_dist = dist;
        }
    }
    return best;
}

Status save_face_scan(db::Connection& conn, const std::string& asset_id,
                      const std::vector<NewFacePrint>& faces) {
    return db::transaction(conn, [&]() -> Status {
        CV_ASSIGN(const auto existing, db::FaceRepository::stored_faces(conn, asset_id));
        std::vector<StoredBox> boxes;
        for (const auto& f : existing)
            boxes.push_back(f.box);
        // Shares its indices with existing and boxes, so a match index serves all three.
        std::vector<bool> taken(existing.size(), false);

        // Faces claim boxes in input order; an earlier one can take a box that a later one would
        // fit better.
        for (const auto& face : faces) {
            std::string id;
            std::optional<std::string> person;
            int64_t manual = 0;
            if (auto m = match_stored_face({face.x, face.y, face.width, face.height}, boxes, taken)) {
                taken[*m] = true;
                const auto& stored = existing[*m];
                id = stored.id;
                // A face the photographer placed, or one of a named person, stays that person's.
                if (stored.manual == 1 || stored.labelled) person = stored.person_id;
                manual = stored.manual;
            } else {
                id = new_uuid_v4();
            }
            CV_TRY(db::FaceRepository::save_print(conn, id, asset_id, face, person, manual));
        }
        // With no new faces, every stored face reaches this removal.
        for (size_t i = 0; i < existing.size(); ++i) {
            if (taken[i]) continue;
            CV_TRY(db::FaceRepository::remove_unless_manual(conn, existing[i].id));
        }
        // Counts the faces of this scan, not the rows left stored.
        return db::FaceRepository::record_scan(conn, asset_id, "completed",
                                               static_cast<int64_t>(faces.size()), std::nullopt);
    });
}

Status save_face_scan_failure(db::Connection& conn, const std::string& asset_id, const std::string& message) {
    return db::FaceRepository::record_scan(conn, asset_id, "failed", 0, message);
}

Result<std::vector<std::string>> pending_face_scan_ids(db::Connection& conn, const std::string& session_id) {
    return db::FaceRepository::pending_scans(conn, session_id);
}

Result<FaceScanStatus> scan_status(db::Connection& conn, const std::string& session_id) {
    return db::FaceRepository::scan_status(conn, session_id);
}

Result<std::optional<FaceBox>> face_box(db::Connection& conn, const std::string& face_id) {
    return db::FaceRepository::face_box(conn, face_id);
}

Status clear_session_faces(db::Connection& conn, const std::string& session_id) {
    return db::transaction(conn,
                           [&]() -> Status { return db::FaceRepository::clear_session(conn, session_id); });
}

}  // namespace corvane::core::faces
