#include "corvane/core/db/repository/face_repository.hpp"

#include "corvane/core/db/sqlite.hpp"

namespace corvane::core::db {

Result<std::optional<faces::FaceBox>> FaceRepository::face_box(Connection& conn, const std::string& face_id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT id, asset_id, x, y, width, height, image_aspect, person_id "
                                      "FROM face_prints WHERE id = ?"));
    stmt.bind(1, face_id);
    CV_ASSIGN(const bool found, stmt.step());
    if (!found) return std::optional<faces::FaceBox>{};
    auto row = stmt.row();
    faces::FaceBox face;
    face.id = row.text(0);
    face.asset_id = row.text(1);
    face.x = row.f32(2);
    face.y = row.f32(3);
    face.width = row.f32(4);
    face.height = row.f32(5);
    face.image_aspect = row.f32(6);
    face.person_id = row.opt_text(7);
    CV_TRY(row.status());
    return std::optional<faces::FaceBox>(std::move(face));
}

}  // namespace corvane::core::db
