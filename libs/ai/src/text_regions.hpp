// Where the text of a photo lies: PP-OCRv4's detection network (compiled in, run on the ONNX engine)
// gives a text probability for every pixel; its connected regions, widened a little, are the text
// lines, each cut out level so that a line reader can take it. Private to the library.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "corvane/core/result.hpp"

namespace corvane::ai::text {

// One line of text: its four corners in the picture's pixels (clockwise from the top left of the
// text as it reads) and the network's mean probability inside it.
struct TextRegion {
    std::array<cv::Point2f, 4> corners;
    float score = 0;
};

// The regions of an RGB picture (8 bits, 3 channels), ordered as a reader takes them: line by line
// from the top, left to right within a line. An engine failure is the error.
core::Result<std::vector<TextRegion>> find_text_regions(const cv::Mat& rgb);

// The region cut out of the picture and made level: as wide as its longer side, as high as its
// shorter one; a region standing on end (much higher than wide) is turned to read across.
cv::Mat level_crop(const cv::Mat& picture, const TextRegion& region);

// Whether two regions sit on one line of text, so that they read as one line.
bool same_line(const TextRegion& a, const TextRegion& b);

}  // namespace corvane::ai::text

namespace corvane::ai {
std::span<const unsigned char> embedded_text_detector_model();
}  // namespace corvane::ai
