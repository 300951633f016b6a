// The platform's face points: the landmark provider's faces reduced to the five points of the face
// scan.
#include "corvane/ai/face_points.hpp"

#include <cmath>
#include <limits>

namespace corvane::ai::face_scan {

using core::Result;

namespace {

constexpr size_t kMaxFacePointRecords = 64;

// An empty list would give 0 / 0, so the caller checks the size first.
Point mean_of(const std::vector<LandmarkPoint>& points) {
    // Summed in single precision, as the platform's region means are.
    float sx = 0, sy = 0;
    for (const auto& p : points)
        sx += p.x, sy += p.y;
    const auto n = static_cast<float>(points.size());
    return {sx / n, sy / n};
}

}  // namespace

// Works along the face's own axis, a unit vector from the mouth to the middle of the eyes, so it
// holds for tilted and lying faces too. Returns nothing when points are missing.
std::optional<DetectedFace> face_points_from_landmarks(const FaceLandmarks& face) {
    if (face.nose_crest.empty() || face.outer_lips.size() < 2) return std::nullopt;
    const Point e1{face.first_eye_centre.x, face.first_eye_centre.y};
    const Point e2{face.second_eye_centre.x, face.second_eye_centre.y};
    const Point mouth = mean_of(face.outer_lips);
    const float ux = (e1.x + e2.x) / 2 - mouth.x, uy = (e1.y + e2.y) / 2 - mouth.y;
    const float length = std::hypot(ux, uy);
    // Written as a negation so that NaN is refused along with eyes and mouth less than a pixel
    // apart.
    if (!(length >= 1.0F)) return std::nullopt;
    const float nx = ux / length, ny = uy / length;
    // Position across the face. For an upright face the axis is (0, -1) and this is simply px,
    // growing to the right.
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
        // For an upright face this is -y, so crest points at y 100 and 120 give -100 and -120, and
        // the second is the tip.
        const float along = p.x * nx + p.y * ny;
        if (along < lowest) lowest = along, out.points[2] = {p.x, p.y};
    }
    float t_min = std::numeric_limits<float>::infinity(), t_max = -t_min;
    for (const auto& p : face.outer_lips) {
        const float t = across(p.x, p.y);
        if (t < t_min) t_min = t, out.points[3] = {p.x, p.y};
        if (t > t_max) t_max = t, out.points[4] = {p.x, p.y};
    }
    // Sorts the eyes the same way as the mouth corners, whichever eye the landmarker calls first,
    // so points 0 and 3 lie on the same side, as do 1 and 4. The print template relies on this
    // pairing.
    const bool in_order = across(e1.x, e1.y) <= across(e2.x, e2.y);
    out.points[0] = in_order ? e1 : e2;
    out.points[1] = in_order ? e2 : e1;
    return out;
}

FacePointsFn default_face_points() {
    return [](const image::Image& image) -> Result<std::vector<DetectedFace>> {
        // Created once, on the first image, and shared by all callbacks returned here. A failed
        // creation is remembered too, and each later call returns the same error.
        static const auto landmarker = FaceLandmarker::create();
        if (!landmarker) return landmarker.error();
        CV_ASSIGN(auto faces, (*landmarker)->find_faces(image));
        std::vector<DetectedFace> out;
        for (const auto& face : faces) {
            // Counts only faces that gave points; skipped ones don't use up the limit.
            if (out.size() >= kMaxFacePointRecords) break;
            if (auto points = face_points_from_landmarks(face)) out.push_back(*points);
        }
        return out;
    };
}

}  // namespace corvane::ai::face_scan
