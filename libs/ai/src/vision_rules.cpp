/*
 * Turns readings of a photo into verdicts: an eye summary, a quality score from 0 to 100, a
 * clockwise turn and one block of recognised text. The functions keep nothing between calls, so
 * their order matters just where one result is another's argument: the quality score takes the
 * code the eye summary returns. The text path cuts the joined lines by bytes first and then checks
 * them as UTF-8.
 */
#include "corvane/ai/vision_rules.hpp"

#include <algorithm>
#include <cmath>

#include "corvane/core/text.hpp"

namespace corvane::ai {

namespace {

using core::model::EyeState;

// Well-formed UTF-8: no stray continuation bytes, no truncated, overlong or surrogate forms.
bool valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t n = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The bytes 0xD0 0x9B run this once: the lead gives 0x10, and shifting in 0x1B makes
        // 0x41B, the letter Л.
        for (size_t k = 1; k <= n; ++k) {
            if (i + k >= text.size()) return false;
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

// One closed eye settles the answer at once, while an uncertain one is remembered until the last
// face, because a closed eye further on outranks it. An empty list gives kEyesNoneClosed.
uint8_t eye_summary(const std::vector<core::model::FaceData>& faces) {
    bool uncertain = false;
    for (const auto& f : faces) {
        if (f.left_eye_state == EyeState::Closed || f.right_eye_state == EyeState::Closed)
            return kEyesSomeClosed;
        if (f.left_eye_state == EyeState::Uncertain || f.right_eye_state == EyeState::Uncertain)
            uncertain = true;
    }
    return uncertain ? kEyesUncertain : kEyesNoneClosed;
}

// Sharpness 100 gives 60, a face at mean confidence 0.8 adds 12, and a closed eye takes 35 off,
// leaving 37. Capping the sharpness share at 85 leaves room for the 15 points of faces.
float vision_quality(float sharpness, uint32_t face_count, float mean_confidence, uint8_t eyes) {
    float q = std::clamp(0.6f * sharpness, 10.0f, 85.0f);
    if (face_count >= 1) q += 15.0f * mean_confidence;
    if (eyes == kEyesSomeClosed) q = std::max(q - 35.0f, 0.0f);
    return std::clamp(q, 0.0f, 100.0f);
}

float fallback_vision_quality(float sharpness) {
    return std::clamp(0.5f * sharpness, 0.0f, 100.0f);
}

// Counts of 0, 2, 0 give 270; 0, 1, 1 and 1, 3, 0 both give 0, which is a decision, unlike
// kUprightNoEvidence.
int32_t upright_decision(uint32_t up, uint32_t left, uint32_t right) {
    if (up == 0 && left == 0 && right == 0) return kUprightNoEvidence;
    // Faces that disagree say nothing about the photo: left as it is, it is at least not turned wrong.
    if (up != 0 || (left != 0) == (right != 0)) return 0;
    return left != 0 ? 270 : 90;
}

std::string cut_utf8(std::string text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // Reading text[max_bytes] is in range, since the text is longer than that here. With a limit
    // of 3, "ab" followed by a two-byte letter is cut to "ab".
    size_t end = max_bytes;
    // Step back over continuation bytes to the start of the character that did not fit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

std::optional<std::string> join_text_lines(const std::vector<TextObservation>& lines, float min_confidence) {
    std::string joined;
    bool first = true;
    for (const auto& line : lines) {
        // Written as a negated >=, the test also skips a line whose confidence is NaN.
        if (line.text.empty() || !(line.confidence >= min_confidence)) continue;
        if (!first) joined += '\n';
        joined += line.text;
        first = false;
    }
    joined = cut_utf8(std::move(joined), 4095);
    if (joined.empty() || !valid_utf8(joined) || core::text::trim(joined).empty()) return std::nullopt;
    return joined;
}

}  // namespace corvane::ai
