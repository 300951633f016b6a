// The face store's faces: the prints a scan found in each photo, the scan records, which person each
// face is, and the faces the photographer took from a person. Stateless; every operation runs on the
// connection the caller holds, inside its transaction where it has one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/core/model/faces.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

// A stored face of a photo as a new scan of the photo is matched against.
struct StoredFace {
    std::string id;
    faces::StoredBox box;
    int64_t manual = 0;
    std::optional<std::string> person_id;
    bool labelled = false;  // its person has a name
};

// A face with a print, of a present photo, as grouping places it.
struct GroupingPrint {
    std::string id;
    std::string asset_id;
    float size_px = 0;
    std::vector<uint8_t> embedding;
    std::optional<std::string> person_id;
    int64_t manual = 0;
    std::string model_tag;
};

// A person's face with a print, of a present photo, as the merge by clothing compares it.
struct ContextPrint {
    std::string person_id;
    std::string asset_id;
    int64_t created_at = 0;
    std::vector<uint8_t> embedding;
    std::optional<std::vector<uint8_t>> context;
    std::string model_tag;
};

struct FaceRepository {
    // The face print with that id; none when there is none.
    static Result<std::optional<faces::FaceBox>> face_box(Connection& conn, const std::string& face_id);
    // Left to right, ties by id.
    static Result<std::vector<faces::FaceBox>> faces_of_asset(Connection& conn, const std::string& asset_id);
    static Result<std::vector<StoredFace>> stored_faces(Connection& conn, const std::string& asset_id);
    // Writes the print under `id`, a new face or the stored one it matched, which keeps its person
    // unless `person_id` says otherwise.
    static Status save_print(Connection& conn, const std::string& id, const std::string& asset_id,
                             const faces::NewFacePrint& print, const std::optional<std::string>& person_id,
                             int64_t manual);
    // A face the photographer placed stays.
    static Status remove_unless_manual(Connection& conn, const std::string& face_id);
    // The photo's scan record for the current analyzer version; `status` is "completed" or "failed".
    static Status record_scan(Connection& conn, const std::string& asset_id, std::string_view status,
                              int64_t face_count, const std::optional<std::string>& message);
    // The shoot's present photos with a still file and no scan of the current version, oldest first.
    static Result<std::vector<std::string>> pending_scans(Connection& conn, const std::string& session_id);
    static Result<faces::FaceScanStatus> scan_status(Connection& conn, const std::string& session_id);
    // The photos showing every one of the given people, a repeated id counted once.
    static Result<std::vector<std::string>> assets_with_persons(Connection& conn,
                                                                const std::vector<std::string>& ids);
    // The faces with a print in the shoot's present photos, placed or not; the caller skips a print of
    // another size.
    static Result<std::vector<GroupingPrint>> grouping_prints(Connection& conn,
                                                              const std::string& session_id);
    // The faces with a print of the shoot's people in present photos.
    static Result<std::vector<ContextPrint>> context_prints(Connection& conn, const std::string& session_id);
    static Status assign(Connection& conn, const std::string& face_id, const std::string& person_id);
    // Every face of `from` becomes `to`'s.
    static Status move_faces(Connection& conn, const std::string& from_id, const std::string& to_id);
    // The person of the face; none when the face is not there or belongs to nobody.
    static Result<std::optional<std::string>> person_of(Connection& conn, const std::string& face_id);
    // The face is no longer its person's and never again becomes it: it stays unplaced by grouping.
    static Status take_from_person(Connection& conn, const std::string& face_id,
                                   const std::string& person_id);
    // (face id, person id it is not) for the shoot's people.
    static Result<std::vector<std::pair<std::string, std::string>>> face_exclusions(
        Connection& conn, const std::string& session_id);
    // (person id a face was taken from, person id the face now is) for the shoot's people.
    static Result<std::vector<std::pair<std::string, std::string>>> person_exclusions(
        Connection& conn, const std::string& session_id);
    // Every face, scan record and person of the shoot; photos shared with other shoots lose their faces there
    // too.
    static Status clear_session(Connection& conn, const std::string& session_id);
};

}  // namespace corvane::core::db
