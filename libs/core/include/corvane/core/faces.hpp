// Stored faces as the image scheme reads them: the box of one face print, for face crops.
#pragma once

#include <optional>
#include <string>

#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Connection;
}

namespace corvane::core::faces {

// A face in a photo: edges and size as fractions of the upright photo, origin at the top left.
struct FaceBox {
    std::string id;
    std::string asset_id;
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    // The photo's width over its height.
    float image_aspect = 1;
    std::optional<std::string> person_id;

    bool operator==(const FaceBox&) const = default;
};

// The face print with that id; no value when there is none. Read-only, so any pooled reader serves.
Result<std::optional<FaceBox>> face_box(db::Connection& conn, const std::string& face_id);

}  // namespace corvane::core::faces
