/*
 * Measures how open an eye is from six contour points, as lid gap over corner distance, and sorts
 * that ratio into closed, open or unknown.
 */
#include "corvane/ai/eye_aspect.hpp"

#include <cmath>

namespace corvane::ai {

namespace {

double distance(const LandmarkPoint& a, const LandmarkPoint& b) {
    return std::hypot(static_cast<double>(a.x) - b.x, static_cast<double>(a.y) - b.y);
}

}  // namespace

std::optional<float> eye_aspect_ratio(std::span<const LandmarkPoint, 6> p, float min_corner_distance) {
    for (const auto& point : p)
        if (!std::isfinite(point.x) || !std::isfinite(point.y)) return std::nullopt;
    const double width = distance(p[0], p[3]);
    // Written as a negated >= so that a NaN minimum is refused too.
    if (!(width >= min_corner_distance)) return std::nullopt;
    // Mean of two lid gaps over the width: gaps of 8 and 10 across 30 give 18 / 60 = 0.3.
    const double ratio = (distance(p[1], p[5]) + distance(p[2], p[4])) / (2.0 * width);
    if (!std::isfinite(ratio)) return std::nullopt;
    return static_cast<float>(ratio);
}

EyeState eye_state_from_ratio(std::optional<float> ratio) {
    if (!ratio) return EyeState::Unknown;
    if (*ratio < kEyeClosedBelow) return EyeState::Closed;
    if (*ratio > kEyeOpenAbove) return EyeState::Open;
    return EyeState::Unknown;
}

}  // namespace corvane::ai
