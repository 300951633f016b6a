// Builders of TIFF structures and JPEG segments carrying EXIF, in either byte order, and XMP, for
// tests that need photo files with known capture facts and orientations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/exif.hpp"

namespace corvane::test::exif_fixture {

using corvane::core::exif::CaptureInfo;
using corvane::core::exif::Rational;

// One directory entry as a test describes it; the builder lays it out in either byte order.
struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    std::vector<uint32_t> numbers;          // SHORT, LONG, RATIONAL and signed rational values
    std::string bytes;                      // ASCII (or any raw) bytes, used when numbers is empty
    std::optional<uint32_t> value_field{};  // a raw value field in place of the laid-out one
};

inline Entry short_entry(uint16_t tag, uint32_t v) {
    return {tag, 3, 1, {v}, {}};
}
inline Entry long_entry(uint16_t tag, uint32_t v) {
    return {tag, 4, 1, {v}, {}};
}
inline Entry ascii_entry(uint16_t tag, const std::string& text) {
    return {tag, 2, static_cast<uint32_t>(text.size() + 1), {}, text + std::string(1, '\0')};
}
inline Entry rational_entry(uint16_t tag, uint32_t n, uint32_t d, uint16_t type = 5) {
    return {tag, type, 1, {n, d}, {}};
}

inline void put16(std::string& out, uint32_t v, bool le) {
    const unsigned char b[2] = {static_cast<unsigned char>(le ? v : v >> 8),
                                static_cast<unsigned char>(le ? v >> 8 : v)};
    out.append(reinterpret_cast<const char*>(b), 2);
}
inline void put32(std::string& out, uint32_t v, bool le) {
    for (int i = 0; i < 4; ++i) {
        const int shift = le ? 8 * i : 8 * (3 - i);
        out.push_back(static_cast<char>(v >> shift));
    }
}
inline void set32(std::string& out, size_t at, uint32_t v, bool le) {
    std::string b;
    put32(b, v, le);
    out.replace(at, 4, b);
}

// A TIFF structure: header, IFD0, then the Exif directory (its pointer added to IFD0 last), then
// the values too long for their value fields.
inline std::string tiff(bool le, std::vector<Entry> ifd0,
                        std::optional<std::vector<Entry>> exif = std::nullopt, uint16_t magic = 42) {
    if (exif) ifd0.push_back(long_entry(34665, 0));  // patched below
    const size_t ifd0_at = 8;
    const size_t exif_at = ifd0_at + 2 + 12 * ifd0.size() + 4;
    size_t data_at = exif_at + (exif ? 2 + 12 * exif->size() + 4 : 0);
    if (exif) ifd0.back().numbers = {static_cast<uint32_t>(exif_at)};

    std::string out = le ? "II" : "MM";
    put16(out, magic, le);
    put32(out, ifd0_at, le);
    std::string data;
    auto directory = [&](const std::vector<Entry>& entries) {
        put16(out, static_cast<uint32_t>(entries.size()), le);
        for (const auto& e : entries) {
            put16(out, e.tag, le);
            put16(out, e.type, le);
            put32(out, e.count, le);
            std::string value;
            if (e.numbers.empty()) {
                value = e.bytes;
            } else {
                for (auto n : e.numbers)
                    e.type == 3 ? put16(value, n, le) : put32(value, n, le);
            }
            if (e.value_field) {
                put32(out, *e.value_field, le);
            } else if (value.size() <= 4) {
                out += value + std::string(4 - value.size(), '\0');
            } else {
                put32(out, static_cast<uint32_t>(data_at + data.size()), le);
                data += value;
            }
        }
        put32(out, 0, le);
    };
    directory(ifd0);
    if (exif) directory(*exif);
    return out + data;
}

inline std::string segment(uint8_t marker, const std::string& payload) {
    std::string out = {'\xFF', static_cast<char>(marker)};
    put16(out, static_cast<uint32_t>(payload.size() + 2), false);
    return out + payload;
}

inline std::string jpeg(const std::vector<std::string>& segments) {
    std::string out = "\xFF\xD8";
    for (const auto& s : segments)
        out += s;
    return out + segment(0xDA, "scan") + std::string(64, '\x55') + "\xFF\xD9";
}

inline std::string exif_segment(const std::string& tiff_bytes) {
    return segment(0xE1, std::string("Exif\0\0", 6) + tiff_bytes);
}

// A standard XMP packet in its APP1 segment.
inline std::string xmp_segment(const std::string& packet) {
    return segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet);
}

// Extended XMP: the text cut into chunks of `chunk` bytes, each in an APP1 segment with the GUID,
// the length of the text (or `declared`) and the chunk's offset, in the text's order.
inline std::vector<std::string> extended_xmp_segments(const std::string& text, const std::string& guid,
                                                      size_t chunk, std::optional<uint32_t> declared = {}) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size(); at += chunk) {
        std::string payload = std::string("http://ns.adobe.com/xmp/extension/\0", 35) + guid;
        put32(payload, declared.value_or(static_cast<uint32_t>(text.size())), false);
        put32(payload, static_cast<uint32_t>(at), false);
        out.push_back(segment(0xE1, payload + text.substr(at, chunk)));
    }
    return out;
}

inline std::vector<Entry> camera_ifd0() {
    return {short_entry(256, 6000), long_entry(257, 4000), ascii_entry(271, "Canon"),
            ascii_entry(272, "EOS R5"), short_entry(274, 6)};
}

inline std::vector<Entry> camera_exif() {
    return {rational_entry(33434, 1, 250), rational_entry(33437, 28, 10),
            short_entry(34855, 400),       ascii_entry(36867, "2024:06:01 12:00:00"),
            ascii_entry(36881, "+03:00"),  rational_entry(37386, 50, 1),
            ascii_entry(37521, "5"),       ascii_entry(42036, "RF24-70mm F2.8 L IS USM")};
}

inline CaptureInfo camera_info() {
    CaptureInfo c;
    c.width = 6000;
    c.height = 4000;
    c.make = "Canon";
    c.model = "EOS R5";
    c.orientation = 6;
    c.exposure_time = Rational{1, 250};
    c.f_number = Rational{28, 10};
    c.iso = 400;
    c.date_time_original = "2024:06:01 12:00:00";
    c.offset_time_original = "+03:00";
    c.focal_length = Rational{50, 1};
    c.sub_sec_time_original = "5";
    c.lens_model = "RF24-70mm F2.8 L IS USM";
    return c;
}

}  // namespace corvane::test::exif_fixture
