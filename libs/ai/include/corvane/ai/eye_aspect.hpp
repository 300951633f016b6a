// Whether an eye is open, from the eye aspect ratio of its six landmark points.
#pragma once

#include <optional>
#include <span>

#include "corvane/ai/face_landmarks.hpp"

namespace corvane::ai {

// Eye-aspect thresholds: below closed, above open, in between uncertain.
inline constexpr float kEyeClosedBelow = 0.17f;
inline constexpr float kEyeOpenAbove = 0.22f;

enum class EyeState { Unknown, Open, Closed };

// (|p1 - p5| + |p2 - p4|) / (2 |p0 - p3|); none when |p0 - p3| is below `min_corner_distance`
// (the units of the points) or any value is not finite.
std::optional<float> eye_aspect_ratio(std::span<const LandmarkPoint, 6> points,
                                      float min_corner_distance = 1e-3f);

// Closed below kEyeClosedBelow, open above kEyeOpenAbove, else (and without a ratio) unknown.
EyeState eye_state_from_ratio(std::optional<float> ratio);

}  // namespace corvane::ai
