/*
 * Prepares text for the log by capping its byte length and by spelling out control characters, so
 * that a value cannot start a new line.
 */
#include "corvane/desktop/log_text.hpp"

#include <cstdio>

namespace corvane::desktop {

std::string bound_text(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // With "aé" (61 C3 A9) and a limit of 2, text[2] is a continuation byte, so the cut moves back
    // to 1 and keeps "a". The marker comes on top of max_bytes.
    size_t cut = max_bytes;
    // Step back over continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut)) + "…[truncated]";
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [&](unsigned value) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\x{%02X}", value);
        out.append(buf);
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Doubling the backslash keeps a literal \n in the input distinct from an escaped newline.
        if (c == '\\') {
            out.append("\\\\");
        } else if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else if (c == '\t') {
            out.append("\\t");
        } else if (c < 0x20 || c == 0x7F) {
            hex(c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the C1 controls, which some terminals obey.
            hex(static_cast<unsigned char>(text[i + 1]));
            // Skips the second byte, already written: C2 9B becomes \x{9B}.
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace corvane::desktop
