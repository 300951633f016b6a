// The face store: the faces a scan found per photo and the scan records, matched against the stored
// faces on a rescan so that a face keeps its id and its person. Grouping faces into people is in
// `face_grouping.hpp`, the people list and the photographer's corrections in `people.hpp`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/model/faces.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Connection;
}

namespace corvane::core::faces {

// ---- rescan matching, pure

// The index in `stored` of the face that a new box is, among those not yet taken; none for a new face.
std::optional<size_t> match_stored_face(const StoredBox& fresh, const std::vector<StoredBox>& stored,
                                        const std::vector<bool>& taken);

// ---- store

Status save_face_scan(db::Connection& conn, const std::string& asset_id,
                      const std::vector<NewFacePrint>& faces);
Status save_face_scan_failure(db::Connection& conn, const std::string& asset_id, const std::string& message);
Result<std::vector<std::string>> pending_face_scan_ids(db::Connection& conn, const std::string& session_id);
Result<FaceScanStatus> scan_status(db::Connection& conn, const std::string& session_id);
// The face print with that id; no value when there is none. Read-only, so any pooled reader serves.
Result<std::optional<FaceBox>> face_box(db::Connection& conn, const std::string& face_id);
// Every face, scan record and person of the session; photos shared with other shoots lose their faces
// there too.
Status clear_session_faces(db::Connection& conn, const std::string& session_id);

}  // namespace corvane::core::faces
