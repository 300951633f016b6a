#include "corvane/core/faces.hpp"

#include "corvane/core/db/repository/face_repository.hpp"

namespace corvane::core::faces {

Result<std::optional<FaceBox>> face_box(db::Connection& conn, const std::string& face_id) {
    return db::FaceRepository::face_box(conn, face_id);
}

}  // namespace corvane::core::faces
