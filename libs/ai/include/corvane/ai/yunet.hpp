// The YuNet face detector: the embedded model on the ONNX engine and the decoding of its outputs.
#pragma once

#include <array>
#include <vector>

#include "corvane/ai/face_points.hpp"
#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"

namespace corvane::ai::face_scan {

// One YuNet detection in pixels of the image passed in (origin top-left, y down). Landmarks in the
// model's order: two eye centres, nose tip, two mouth corners.
struct RawDetectedFace {
    std::array<Point, 5> landmarks{};
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    float score = 0;
    bool operator==(const RawDetectedFace&) const = default;
};

inline constexpr size_t kYunetInputSide = 640;
inline constexpr size_t kYunetMaxFaces = 32;
inline constexpr float kYunetNmsIou = 0.35F;

// The twelve outputs of one run, by position: cls 8/16/32, obj 8/16/32, bbox 8/16/32, kps 8/16/32.
struct YunetOutputs {
    std::array<std::vector<float>, 12> tensors;
};

// The decoding of one run's outputs (score, boxes, landmarks, stable sort, greedy suppression
// capped at 32, division by `scale` back to the caller's pixels). Pure, so tests feed it crafted
// outputs.
std::vector<RawDetectedFace> decode_yunet(const YunetOutputs& outputs, float scale, float min_score);

namespace yunet {

class YunetDetector {
  public:
    // The faces of `image` whose score reaches `min_score`, best first, at most 32. The shared model
    // is built on first use (also for an empty image) and kept for the process; an image of width
    // or height 0 gives no faces. Errors are INTERNAL_ERROR with the model's, the run's or the
    // output's failure.
    static core::Result<std::vector<RawDetectedFace>> detect_faces_above(const image::Image& image,
                                                                         float min_score);
};

}  // namespace yunet

// YuNet detections as pipeline faces: no quality, score as confidence, eyes and mouth corners each
// ordered by increasing x.
std::vector<DetectedFace> yunet_faces(const std::vector<RawDetectedFace>& raw);

}  // namespace corvane::ai::face_scan
