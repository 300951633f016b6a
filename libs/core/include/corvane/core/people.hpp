// The people list and the photographer's corrections; corrections are recorded (manual faces,
// exclusions, labels) so that later grouping and context merges respect them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/model/faces.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Connection;
}

namespace corvane::core::faces {

Result<std::vector<PersonSummary>> list_persons(db::Connection& conn, const std::string& session_id,
                                                uint32_t min_photos);
// The photos showing every one of the given people.
Result<std::vector<std::string>> assets_with_persons(db::Connection& conn,
                                                     const std::vector<std::string>& ids);
// Left to right.
Result<std::vector<FaceBox>> faces_of_asset(db::Connection& conn, const std::string& asset_id);
// The kept person goes on being shown by the face it was shown by.
Status merge_persons(db::Connection& conn, const std::string& keep_id, const std::string& other_id);
Status rename_person(db::Connection& conn, const std::string& person_id,
                     const std::optional<std::string>& label);
Status remove_face_from_person(db::Connection& conn, const std::string& face_id);

}  // namespace corvane::core::faces
