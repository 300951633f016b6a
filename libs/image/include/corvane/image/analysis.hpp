// The working image of the analysis, the face scan and the face crops (an upright photo bounded to
// 1024 or 3072 pixels, whatever its format), and the sharpness measure of the analysis.
#pragma once

#include <cstdint>
#include <string>

#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"
#include "corvane/image/thumbnail.hpp"

namespace corvane::image {

inline constexpr uint32_t kAnalysisBound = 1024;
inline constexpr uint32_t kFaceScanBound = 3072;

// Upright, longest side at most max. Fails INTERNAL_ERROR "Failed to decode image for analysis: {}".
core::Result<Image> load_analysis_image(const std::string& path, uint32_t max, OrientationHint orientation);

// The variance of the 4-neighbour Laplacian over the interior pixels of a grey image (the first
// channel of the pixels); 0 for images narrower or lower than 3 pixels.
float calculate_laplacian_sharpness(const Pixels& grey);

}  // namespace corvane::image
