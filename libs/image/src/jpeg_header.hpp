// The size a JPEG's frame header declares, read by libjpeg from the file's first bytes without
// decoding anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace corvane::image::detail {

// Whether the bytes begin as a JPEG stream does (SOI followed by a marker).
bool looks_like_jpeg(const uint8_t* data, size_t size);

// The width and height of the frame, once the bytes reach its first scan; none when they are not a
// JPEG stream libjpeg accepts or end before the scan.
std::optional<std::pair<uint32_t, uint32_t>> jpeg_header_size(const uint8_t* data, size_t size);

}  // namespace corvane::image::detail
