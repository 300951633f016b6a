/*
 * Stores floats as four bytes each, least significant byte first whatever the machine's own order,
 * and reads them back.
 */
#include "corvane/core/model/faces.hpp"

#include <bit>

namespace corvane::core::faces {

std::vector<uint8_t> encode_embedding(const std::vector<float>& values) {
    std::vector<uint8_t> out;
    out.reserve(values.size() * 4);
    for (const float v : values) {
        const auto bits = std::bit_cast<uint32_t>(v);
        // 1.0f has the bits 0x3F800000 and is written as 00 00 80 3F.
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<uint8_t>((bits >> shift) & 0xFFU));
    }
    return out;
}

std::vector<float> decode_floats(const std::vector<uint8_t>& bytes) {
    std::vector<float> out;
    out.reserve(bytes.size() / 4);
    // Bytes after the last full group of four are dropped: 10 bytes give two floats.
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        const uint32_t bits = static_cast<uint32_t>(bytes[i]) | (static_cast<uint32_t>(bytes[i + 1]) << 8) |
                              (static_cast<uint32_t>(bytes[i + 2]) << 16) |
                              (static_cast<uint32_t>(bytes[i + 3]) << 24);
        out.push_back(std::bit_cast<float>(bits));
    }
    return out;
}

}  // namespace corvane::core::faces
