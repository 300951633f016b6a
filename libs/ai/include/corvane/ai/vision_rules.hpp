// The rules of the vision analysis that hold for every provider (eye summary, quality, upright
// decision, the text read), free functions that tests can drive without any model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/ai/vision.hpp"
#include "corvane/core/model/analysis.hpp"

namespace corvane::ai {

// 1 when any eye is closed; otherwise 2 when some face has an uncertain eye; otherwise 0.
uint8_t eye_summary(const std::vector<core::model::FaceData>& faces);

// Start from 0.6 x sharpness limited to 10..85; with at least one face add 15 x the mean face
// confidence; with the summary kEyesSomeClosed subtract 35, not below 0; limit to 0..100.
float vision_quality(float sharpness, uint32_t face_count, float mean_confidence, uint8_t eyes);

// The quality when the models failed: 0.5 x sharpness limited to 0..100.
float fallback_vision_quality(float sharpness);

// The upright decision from the number of faces standing upright in the picture read as it is
// (`up`), turned a quarter to the left (`left`, EXIF orientation 8) and to the right (`right`, EXIF
// orientation 6): -1 when all three are 0; 270 when only left shows any, 90 when only right does;
// else 0. A turn is suggested only when every upright face agrees on it.
int32_t upright_decision(uint32_t up, uint32_t left, uint32_t right);

// Keeps what fits in `max_bytes`, cut back to the start of a UTF-8 character.
std::string cut_utf8(std::string text, size_t max_bytes);

// The lines with a confidence of at least `min_confidence` that are not empty, joined with a line
// feed and cut to 4095 bytes; none when that is empty, only white space or not valid UTF-8.
std::optional<std::string> join_text_lines(const std::vector<TextObservation>& lines,
                                           float min_confidence = 0.4f);

}  // namespace corvane::ai
