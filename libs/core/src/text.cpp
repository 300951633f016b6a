/*
 * Decodes, encodes, checks, trims and case-maps UTF-8 text, and turns bytes into hex digits and
 * back. Functions that read whole characters step through the text with decode_one, whose 0 marks
 * a bad byte, and each picks its own answer to that: a U+FFFD, a plain copy, a stop or a false.
 * Classification and case mapping answer ASCII directly and ask one shared locale, created on
 * first use, about the rest.
 */
#include "corvane/core/text.hpp"

#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cwctype>

namespace corvane::core::text {

namespace {

// glibc's C.UTF-8 locale carries the full Unicode case and class tables.
locale_t unicode_locale() {
    // Built once, on the first call, and kept for the life of the process. A null result is kept
    // too, so callers test for it and fall back to ASCII-only behaviour.
    static locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
        return l;
    }();
    return locale;
}

// Decodes one code point at text[i]; returns the length consumed (at least 1), or 0 if invalid.
size_t decode_one(std::string_view text, size_t i, char32_t& out) {
    // The caller must ensure i < text.size(). The cast matters where char is signed: a lead byte
    // such as 0xC3 would be negative and pass for ASCII below.
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    size_t length;
    char32_t cp;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        cp = b0 & 0x07;
    } else {
        // Continuation bytes (0x80 to 0xBF) and 0xF8 to 0xFF cannot start a sequence.
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and the loop below must not read past
    // it.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: for C3 A9, 0x03 shifted by six, joined with 0x29,
        // gives 0xE9 (é).
        cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by length, the smallest code point that needs that many bytes. It rejects overlong
    // forms: C0 80 decodes to 0, which is below 0x80.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return length;
}

}  // namespace

// Expects a valid code point, since surrogates and values above 0x10FFFF are not checked for.
// U+20AC falls in the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    // No code point takes less than one byte, so the byte count is an upper bound.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        const size_t length = decode_one(text, i, cp);
        if (length == 0) {
            out.push_back(U'\uFFFD');
            // Skipping a single byte lets decoding pick up at the next good character: E2 82 41
            // gives two U+FFFD and then "A".
            ++i;
        } else {
            out.push_back(cp);
            i += length;
        }
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text)
        append_utf8(out, cp);
    return out;
}

// The limit counts bytes of input kept; the ellipsis comes on top of it.
std::string echo(std::string_view input, size_t limit) {
    if (input.size() <= limit) return std::string(input);
    size_t cut = limit;
    // Moves the cut back while it would split a character. With "aé" and limit 2, input[2] is the
    // continuation byte A9, so the cut drops to 1 and the result is "a…".
    while (cut > 0 && (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80)
        --cut;
    std::string out(input.substr(0, cut));
    out.append("\u2026");
    return out;
}

std::string sanitize_utf8(std::string_view text) {
    // Plain ASCII, what most names and paths are, is valid as it stands.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        const size_t length = decode_one(text, i, cp);
        if (length == 0) {
            // One bad byte grows to three here, so the result can outgrow the reserved size.
            append_utf8(out, U'\uFFFD');
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        const size_t length = decode_one(text, i, cp);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

bool is_space(char32_t c) {
    // The Unicode White_Space property: a short, fixed list.
    if (c == U' ' || (c >= U'\t' && c <= U'\r')) return true;
    if (c < 0x80) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    const auto locale = unicode_locale();
    // Without a locale, letters and digits outside ASCII count as not alphanumeric.
    if (locale == static_cast<locale_t>(0)) return false;
    return iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

char32_t to_lower(char32_t c) {
    if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
    const auto locale = unicode_locale();
    if (locale == static_cast<locale_t>(0)) return c;
    // The mapping is one code point to one, so case changes that need several characters are not
    // made.
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

char32_t to_upper(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') ? c - 32 : c;
    const auto locale = unicode_locale();
    if (locale == static_cast<locale_t>(0)) return c;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), locale));
}

// The result is a view into the caller's buffer and must not outlive it. Invalid bytes stop the
// trimming on either side and are kept.
std::string_view trim(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp;
        const size_t length = decode_one(text, begin, cp);
        if (length == 0 || !is_space(cp)) break;
        begin += length;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        char32_t cp;
        const size_t length = decode_one(text, start, cp);
        // The length check catches stray continuation bytes: for a space followed by 0x80, start
        // lands on the space, but its length of 1 does not reach end, so trimming stops.
        if (length == 0 || start + length != end || !is_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

namespace {

std::string map_code_points(std::string_view text, char32_t (*map)(char32_t)) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        const size_t length = decode_one(text, i, cp);
        if (length == 0) {
            // Invalid bytes pass through unchanged, unlike in sanitize_utf8, so case mapping does
            // not repair text.
            out.push_back(text[i]);
            ++i;
            continue;
        }
        append_utf8(out, map(cp));
        i += length;
    }
    return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
    return map_code_points(text, [](char32_t c) { return to_lower(c); });
}
std::string to_upper(std::string_view text) {
    return map_code_points(text, [](char32_t c) { return to_upper(c); });
}

void append_hex(std::string& out, std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Taken as unsigned so that the shift yields an index from 0 to 15 for bytes above 0x7F as
    // well.
    for (const unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
}

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    append_hex(out, bytes);
    return out;
}

// Accepts lowercase digits only, as append_hex writes them; "0A" gives nullopt. Empty text gives
// an empty string, not nullopt.
std::optional<std::string> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For "4f" this is 4 << 4 | 15, or 0x4F.
        out.push_back(static_cast<char>(high << 4 | low));
    }
    return out;
}

}  // namespace corvane::core::text
