// RAW files: which files are RAW, and the camera's JPEG preview inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"

namespace corvane::image {

// The embedded-preview scan reads at most this much of a RAW file.
inline constexpr size_t kRawScanBytes = 8 * 1024 * 1024;

// RAW by the lower-cased extension: cr2, cr3, nef, arw, dng, raf, rw2, pef, orf, srw.
bool is_raw_format(const std::string& path);

// The largest JPEG (at least 20000 bytes, FF D8 FF ... first FF D9) in the first 8 MiB of a file.
core::Result<Bytes> extract_embedded_raw_preview(const std::string& path);
// The same scan over bytes already read.
core::Result<Bytes> find_embedded_jpeg(const uint8_t* data, size_t size);

}  // namespace corvane::image
