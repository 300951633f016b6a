// The faces of one decoded photo: both detectors, quarter-turned copies where faces lie sideways,
// confirmation on blurred crops, duplicates removed, prints and clothing colours, as the face store
// saves them. Log target `corvane_ai::faces`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/ai/face_points.hpp"
#include "corvane/ai/face_prints.hpp"
#include "corvane/ai/yunet.hpp"
#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"

namespace corvane::ai::face_scan {

inline constexpr uint32_t kClothingBins = 28;
inline constexpr float kMinPrintFacePx = 64;

// One face of the photo as the face store saves it.
struct ScannedFace {
    std::optional<std::vector<float>> embedding;  // 128 values when the face got a print
    std::optional<std::string> model_tag;         // present exactly when there is a print
    std::optional<std::vector<float>> context;    // 28 clothing-colour values summing to 1
    std::optional<float> quality;
    // Fractions 0..1 of the loaded (upright) photo, origin top-left, each clamped to 0..1.
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    float size_px = 0;       // the smaller side of the face box in pixels
    float image_aspect = 1;  // photo width / height
    float confidence = 0;
};

// Clockwise quarter turns (0..3) of the image that make the face upright, from its eyes and mouth.
int quarter_turn(const DetectedFace& face);

// A fractional box (x, y, width, height) found in the copy turned by `q` quarter turns clockwise,
// given in fractions of that copy, as a fractional box of the photo.
std::array<float, 4> box_in_photo(const std::array<float, 4>& box_in_copy, int q);

// The duplicate test on fractional boxes: overlapping, and IoU >= 0.4 or intersection >= 0.6 of the
// smaller box.
bool same_face(const std::array<float, 4>& a, const std::array<float, 4>& b);

// The verification crop around a pixel box in a W x H image: left, top, width, height (whole pixels).
struct CropRect {
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const CropRect&) const = default;
};
CropRect verification_crop(float x, float y, float width, float height, uint32_t image_w, uint32_t image_h);

// The box (x1, y1, x2, y2) of the face in the resized crop of size rw x rh after turning it by t
// quarter turns clockwise.
std::array<float, 4> expected_box_after_turn(const std::array<float, 4>& box, float rw, float rh, int t);

// The best YuNet detection on a blurred crop around the face (turned upright where it is not) that
// confirms it, or none.
core::Result<std::optional<RawDetectedFace>> eyes_and_mouth(const image::Image& image,
                                                            const DetectedFace& face, int quarter);

// The colour histogram of the clothing region below an upright face, or none when too little of
// the region lies in the photo.
std::optional<std::vector<float>> clothing_colours(const image::Pixels& rgb, const DetectedFace& face);

using PrintFn = std::function<core::Result<FacePrint>(const image::Image&, const DetectedFace&)>;

// The faces of one decoded photo, found by both detectors, on quarter-turned copies where faces lie
// sideways, confirmed on blurred crops, without duplicates, top to bottom then left to right.
core::Result<std::vector<ScannedFace>> scan_faces_internal(const image::Image& photo,
                                                           const FacePointsFn& face_points,
                                                           const PrintFn& print);
core::Result<std::vector<ScannedFace>> scan_faces_with_provider(
    const image::Image& photo, const FacePointsFn& face_points,
    std::shared_ptr<FaceEmbeddingProvider> provider);
// With the platform's face points and our face-print provider.
core::Result<std::vector<ScannedFace>> scan_faces(const image::Image& photo);

}  // namespace corvane::ai::face_scan
