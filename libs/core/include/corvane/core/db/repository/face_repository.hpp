// Reading stored face prints: the box of one face, as face crops need it.
#pragma once

#include <optional>
#include <string>

#include "corvane/core/model/faces.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

struct FaceRepository {
    // The face print with that id; none when there is none.
    static Result<std::optional<faces::FaceBox>> face_box(Connection& conn, const std::string& face_id);
};

}  // namespace corvane::core::db
