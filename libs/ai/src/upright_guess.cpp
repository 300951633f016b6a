#include "upright_guess.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include <opencv2/core.hpp>

#include "corvane/ai/vision_rules.hpp"
#include "corvane/core/log.hpp"
#include "cv_pixels.hpp"

namespace corvane::ai {

namespace {

constexpr std::string_view kTarget = "corvane_ai::upright_guess";

// Which way is up in a face comes from the face mesh read on the detector's crop and on the same crop
// turned a half: both detectors and the mesh take a face upside down for an upright one, but the mesh's
// face flag does not. Measured on camera JPEGs (q80..q98) of the faces Debian's image packages ship:
// the crop the right way up scores a logit of 8..32, the same face read upside down 1..7 and at least 8
// lower; crops of stars, graffiti and textures up to 7, all of them boxes under 64 pixels (on the
// analysis image) but for one at 3.8. A face counts only when its better reading is clearly a face and
// clearly better than the other, as a turn adopted from a doubtful face is written to the
// photographer's file by the next finish.
constexpr float kUprightFaceLogit = 8.0f;
constexpr float kUprightSmallFaceLogit = 12.0f;
constexpr float kUprightSmallFaceSide = 64.0f;
constexpr float kUprightHalfTurnMargin = 6.0f;
// The face's own axis (eyes to mouth) must point down within this angle for the face to read upright.
// A head leaned in a pose reads at its lean plus the face's own slant; at 30 degrees a portrait leaned
// 20-30 degrees and stored a quarter off got no turn though its face was clear. A face read within 40
// degrees of upright in one reading is at least 50 from it in the quarter turns either side, so no two
// readings take the same face for upright.
constexpr double kUprightMaxTilt = 40 * std::numbers::pi / 180;
// When the two quarter turns each show an upright face, a face far weaker and much smaller than the
// strongest of them is taken for a false one (a pattern, a poster, a face in a reflection) and set aside;
// the photo's own face, clear and large, then decides. Real faces further back agree with it anyway.
constexpr float kFalseFaceLogitGap = 10.0f;
constexpr float kFalseFaceSideShare = 0.5f;
// Eyes to mouth at least this many pixels: smaller faces give the mesh too little to read.
constexpr float kUprightMinEyeToMouth = 12.0f;
// Only boxes whose eye line lies within this angle of level (either way round) are read; a face lying
// sideways in one reading is read upright in another.
constexpr double kUprightMaxRoll = std::numbers::pi / 3;

LandmarkPoint mean_of(const std::vector<LandmarkPoint>& points) {
    LandmarkPoint m;
    for (const auto& p : points) {
        m.x += p.x;
        m.y += p.y;
    }
    if (!points.empty()) {
        m.x /= static_cast<float>(points.size());
        m.y /= static_cast<float>(points.size());
    }
    return m;
}

// How far the face's own axis (eyes to mouth) turns from pointing straight down the picture, in radians.
double tilt_of(const FaceLandmarks& face) {
    if (face.outer_lips.empty()) return std::numbers::pi;
    const LandmarkPoint e1 = face.first_eye_centre;
    const LandmarkPoint e2 = face.second_eye_centre;
    const LandmarkPoint mouth = mean_of(face.outer_lips);
    return std::abs(std::atan2(mouth.x - (e1.x + e2.x) / 2, mouth.y - (e1.y + e2.y) / 2));
}

// Whether the mesh puts both eyes above the nose tip and the nose tip above the mouth along the face's
// own axis, that axis pointing down the picture, with the eye line across it.
bool stands_upright(const FaceLandmarks& face) {
    if (face.mesh.size() != kFaceMeshPoints || face.outer_lips.empty()) return false;
    const LandmarkPoint e1 = face.first_eye_centre;
    const LandmarkPoint e2 = face.second_eye_centre;
    const LandmarkPoint eyes{(e1.x + e2.x) / 2, (e1.y + e2.y) / 2};
    const LandmarkPoint nose = face.mesh[kNoseCrestMesh.back()];
    const LandmarkPoint mouth = mean_of(face.outer_lips);
    const double dx = mouth.x - eyes.x;
    const double dy = mouth.y - eyes.y;
    const double length = std::hypot(dx, dy);
    if (!(length >= kUprightMinEyeToMouth)) return false;
    if (std::abs(std::atan2(dx, dy)) > kUprightMaxTilt) return false;
    const double ux = dx / length;
    const double uy = dy / length;
    auto along = [&](LandmarkPoint p) { return ((p.x - eyes.x) * ux + (p.y - eyes.y) * uy) / length; };
    auto across = [&](LandmarkPoint p) { return ((p.x - eyes.x) * -uy + (p.y - eyes.y) * ux) / length; };
    // Each eye on its own above the nose tip, the eyes apart across the axis, the nose tip between eyes and
    // mouth.
    const double nose_at = along(nose);
    return along(e1) < nose_at - 0.2 && along(e2) < nose_at - 0.2 && nose_at > 0.3 && nose_at < 0.85 &&
           std::abs(across(e1) - across(e2)) > 0.5;
}

std::vector<UprightFace> upright_faces_in(const FaceLandmarker& landmarker, const image::Pixels& pixels) {
    auto boxes = landmarker.detect_faces(pixels);
    if (!boxes.ok()) return {};
    return upright_faces_in(landmarker, pixels, *boxes, {});
}

}  // namespace

std::vector<UprightFace> upright_faces_in(const FaceLandmarker& landmarker, const image::Pixels& pixels,
                                          const std::vector<DetectedFaceBox>& boxes,
                                          const std::vector<FaceLandmarks>& read) {
    std::vector<UprightFace> found;
    for (size_t i = 0; i < boxes.size(); ++i) {
        const auto& b = boxes[i];
        const double roll =
            std::atan2(b.keypoints[1].y - b.keypoints[0].y, b.keypoints[1].x - b.keypoints[0].x);
        if (std::abs(roll) > kUprightMaxRoll && std::abs(roll) < std::numbers::pi - kUprightMaxRoll) continue;
        // The mesh crop is turned so that the first eye keypoint lies left of the second: swapped,
        // the same face is read a half turn round.
        DetectedFaceBox half = b;
        std::swap(half.keypoints[0], half.keypoints[1]);
        core::Result<FaceLandmarks> fresh = FaceLandmarks{};
        if (i >= read.size()) fresh = landmarker.landmarks_for(pixels, b);
        auto half_turned = landmarker.landmarks_for(pixels, half);
        if (!fresh.ok() || !half_turned.ok()) continue;
        const FaceLandmarks& as_found = i < read.size() ? read[i] : *fresh;
        const bool found_better = as_found.presence_logit >= half_turned->presence_logit;
        const auto& better = found_better ? as_found : *half_turned;
        const auto& worse = found_better ? *half_turned : as_found;
        const float needed =
            std::min(b.width, b.height) < kUprightSmallFaceSide ? kUprightSmallFaceLogit : kUprightFaceLogit;
        const bool clear = better.presence_logit >= needed &&
                           better.presence_logit - worse.presence_logit >= kUprightHalfTurnMargin;
        const bool upright = clear && stands_upright(better);
        core::log::debug(kTarget, "Face read for the upright guess",
                         {{"side", static_cast<double>(std::min(b.width, b.height))},
                          {"roll", roll * 180 / std::numbers::pi},
                          {"logit", static_cast<double>(better.presence_logit)},
                          {"other_logit", static_cast<double>(worse.presence_logit)},
                          {"tilt", tilt_of(better) * 180 / std::numbers::pi},
                          {"upright", upright}});
        if (upright) found.push_back({better.presence_logit, std::min(b.width, b.height)});
    }
    return found;
}

uint32_t upright_faces(const FaceLandmarker& landmarker, const image::Pixels& pixels,
                       const std::vector<DetectedFaceBox>& boxes, const std::vector<FaceLandmarks>& read) {
    return static_cast<uint32_t>(upright_faces_in(landmarker, pixels, boxes, read).size());
}

std::pair<uint32_t, uint32_t> quarter_turn_counts(const std::vector<UprightFace>& left,
                                                  const std::vector<UprightFace>& right) {
    if (left.empty() || right.empty())
        return {static_cast<uint32_t>(left.size()), static_cast<uint32_t>(right.size())};
    UprightFace strongest = left.front();
    for (const auto* faces : {&left, &right})
        for (const auto& f : *faces)
            if (f.logit > strongest.logit) strongest = f;
    auto count = [&](const std::vector<UprightFace>& faces) {
        return static_cast<uint32_t>(std::count_if(faces.begin(), faces.end(), [&](const UprightFace& f) {
            return f.logit > strongest.logit - kFalseFaceLogitGap ||
                   f.side > kFalseFaceSideShare * strongest.side;
        }));
    };
    return {count(left), count(right)};
}

int32_t guess_upright_turn(const FaceLandmarker& landmarker, const image::Image& image,
                           std::optional<uint32_t> upright) {
    auto rgb = image.rgb8();
    if (!rgb.ok() || rgb->width == 0 || rgb->height == 0) return 0;
    const uint32_t s_up =
        upright ? *upright : static_cast<uint32_t>(upright_faces_in(landmarker, *rgb).size());
    // A face upright as the picture stands settles it whatever the quarter turns show, so they are
    // read only when there is none.
    if (s_up != 0) {
        core::log::debug(kTarget, "Upright faces", {{"up", static_cast<int64_t>(s_up)}});
        return upright_decision(s_up, 0, 0);
    }
    const cv::Mat up = view_of(*rgb);
    cv::Mat left;
    cv::Mat right;
    // Orientation 8 reads the stored picture turned a quarter counter-clockwise, 6 clockwise.
    cv::rotate(up, left, cv::ROTATE_90_COUNTERCLOCKWISE);
    cv::rotate(up, right, cv::ROTATE_90_CLOCKWISE);
    const auto [s_left, s_right] = quarter_turn_counts(upright_faces_in(landmarker, pixels_of(left)),
                                                       upright_faces_in(landmarker, pixels_of(right)));
    core::log::debug(kTarget, "Upright faces",
                     {{"up", static_cast<int64_t>(s_up)},
                      {"left", static_cast<int64_t>(s_left)},
                      {"right", static_cast<int64_t>(s_right)}});
    return upright_decision(s_up, s_left, s_right);
}

}  // namespace corvane::ai
