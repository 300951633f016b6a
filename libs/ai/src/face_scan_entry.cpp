// The entry points of the face scan on the platform's own parts: the landmark provider's face
// points, our face-print provider, and the catalogued photo.
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "corvane/ai/faces.hpp"
#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/image/analysis.hpp"

namespace corvane::ai::faces {

using core::AppError;
using core::AppErrorCode;
using core::Result;

namespace {

// Caps the faces kept, not those looked at: a face without usable points takes none of the 64
// places.
constexpr size_t kMaxFacePointRecords = 64;

// Needs at least one point, as the division gives NaN on an empty list; the caller turns such
// lists away first.
Point mean_of(const std::vector<LandmarkPoint>& points) {
    // Summed in single precision, as the platform's region means are.
    float sx = 0, sy = 0;
    for (const auto& p : points)
        sx += p.x, sy += p.y;
    const auto n = static_cast<float>(points.size());
    return {sx / n, sy / n};
}

}  // namespace

// Derives five points: two eyes, nose tip and two mouth corners. Positions are measured against
// the face's own axis, from mouth to eyes, so a tilted or inverted head gets the same order as an
// upright one. With eyes at (40, 40) and (60, 40) and the mouth mean at (50, 70), the axis is (0,
// -1) and across returns plain x.
std::optional<DetectedFace> face_points_from_landmarks(const FaceLandmarks& face) {
    if (face.nose_crest.empty() || face.outer_lips.size() < 2) return std::nullopt;
    const Point e1{face.first_eye_centre.x, face.first_eye_centre.y};
    const Point e2{face.second_eye_centre.x, face.second_eye_centre.y};
    const Point mouth = mean_of(face.outer_lips);
    const float ux = (e1.x + e2.x) / 2 - mouth.x, uy = (e1.y + e2.y) / 2 - mouth.y;
    const float length = std::hypot(ux, uy);
    // The negated test refuses NaN as well as a short axis, and keeps a zero length out of the
    // divisions below.
    if (!(length >= 1.0F)) return std::nullopt;
    const float nx = ux / length, ny = uy / length;
    auto across = [&](float px, float py) { return nx * py - ny * px; };
    DetectedFace out;
    out.x = face.box.x;
    out.y = face.box.y;
    out.width = face.box.width;
    out.height = face.box.height;
    out.confidence = face.box.score;
    // Nose tip: the crest point furthest down the face's own axis; ties keep the earlier point.
    float lowest = std::numeric_limits<float>::infinity();
    for (const auto& p : face.nose_crest) {
        const float along = p.x * nx + p.y * ny;
        if (along < lowest) lowest = along, out.points[2] = {p.x, p.y};
    }
    // Starting from opposite infinities, the first lip point with finite coordinates sets both
    // corners, and later ones can only widen the span.
    float t_min = std::numeric_limits<float>::infinity(), t_max = -t_min;
    for (const auto& p : face.outer_lips) {
        const float t = across(p.x, p.y);
        if (t < t_min) t_min = t, out.points[3] = {p.x, p.y};
        if (t > t_max) t_max = t, out.points[4] = {p.x, p.y};
    }
    // In an inverted face across returns minus x, so the eye at x 60 gives -60 and comes before
    // the one at 40.
    const bool in_order = across(e1.x, e1.y) <= across(e2.x, e2.y);
    out.points[0] = in_order ? e1 : e2;
    out.points[1] = in_order ? e2 : e1;
    return out;
}

FacePointsFn default_face_points() {
    return [](const image::Image& image) -> Result<std::vector<DetectedFace>> {
        // Created on the first call and shared by later ones; a failed creation is kept too, so
        // its error comes back on each call.
        static const auto landmarker = FaceLandmarker::create();
        if (!landmarker) return landmarker.error();
        CV_ASSIGN(auto faces, (*landmarker)->find_faces(image));
        std::vector<DetectedFace> out;
        for (const auto& face : faces) {
            if (out.size() >= kMaxFacePointRecords) break;
            if (auto points = face_points_from_landmarks(face)) out.push_back(*points);
        }
        return out;
    };
}

Result<std::vector<ScannedFace>> scan_faces(const image::Image& photo) {
    // Built once, on the first photo; C++ guards the initialisation when several threads arrive
    // together.
    static const std::shared_ptr<FaceEmbeddingProvider> provider = make_face_resnet_provider();
    return scan_faces_with_provider(photo, default_face_points(), provider);
}

Result<std::vector<ScannedFace>> scan_asset(core::db::Database& db, const std::string& asset_id) {
    CV_ASSIGN(auto found, db.with_conn([&](core::db::Connection& conn) {
        return core::db::AssetRepository::get_asset(conn, asset_id);
    }));
    if (!found) return AppError::not_found("asset", asset_id);
    // Points into found, which must stay alive while it is used. The outer loop runs over roles,
    // so a raster file wins even if a raw one is listed earlier.
    const core::model::AssetFile* file = nullptr;
    for (const auto role : {core::model::FileRole::Raster, core::model::FileRole::Raw}) {
        for (const auto& f : found->files) {
            if (f.file_role == role) {
                file = &f;
                break;
            }
        }
        if (file) break;
    }
    if (!file) return AppError::make(AppErrorCode::InvalidInput, "The photo has no image file");
    struct stat st {};
    if (::stat(file->file_path.c_str(), &st) != 0)
        return AppError::make(AppErrorCode::InternalError, "File does not exist: " + file->file_path);
    CV_ASSIGN(auto photo, image::load_analysis_image(file->file_path, image::kFaceScanBound,
                                                     image::OrientationHint{true, file->orientation}));
    return scan_faces(photo);
}

}  // namespace corvane::ai::faces
