// Where the text of a photo lies: PP-OCRv4's detection network (compiled in, run on the ONNX engine)
// gives a text probability for every pixel; its connected regions, widened a little, are the text
// lines, each cut out level so that a line reader can take it. Private to the library.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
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

// One word as the line reader read it, with its confidence (0..100).
struct ReadWord {
    std::string text;
    float confidence = 0;
};

// Letters that Latin and Cyrillic type share, read in the wrong script: within a line mostly of one
// script, a word that mixes the two, or a word of one or two letters of the other, is written in
// the line's script where each of its letters has a twin there ("іп" in an English line is "in").
void settle_script(std::vector<ReadWord>& words);

// Whether a read line reads as words rather than as the reader's guesses at a smear or a texture:
// most of its words (letters of one script with a vowel among them, or figures) must look like
// words and be read with confidence. Single letters and lone marks count neither way.
bool reads_as_words(std::span<const ReadWord> words);

}  // namespace corvane::ai::text

namespace corvane::ai {
std::span<const unsigned char> embedded_text_detector_model();
}  // namespace corvane::ai
