// What the imaging modules share about libvips: one initialisation, error texts, and the size
// guard every decoder passes through. Private to the library.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"

namespace corvane::image::detail {

// Starts libvips once per process. Its operation cache is switched off: a photo rewritten on
// disk under the same path must never be answered from a stale decode.
void ensure_vips();

// The text of libvips' error buffer (cleared afterwards), or the fallback when it is empty.
std::string take_vips_error(const char* fallback = "image operation failed");

core::AppError internal(const std::string& message);

// Refuses a picture whose decoded size, after shrinking by `shrink` on both axes, passes the limit.
core::Status check_decode_size(uint64_t width, uint64_t height, uint64_t shrink = 1);

// Wraps the output image of a libvips call that returned `rc`. `out` is taken by reference: it
// must be read after the call, whatever order the arguments are evaluated in.
core::Result<Image> wrap(int rc, VipsImage*& out, const char* what);

}  // namespace corvane::image::detail

namespace corvane::image::detail {

// sRGB 8-bit with 3 bands (or 1 for grey when `channels` is 1), metadata kept.
core::Result<Image> to_8bit(const Image& image, uint32_t channels);

// JPEG of an 8-bit image. With `orientation`, the EXIF block keeps the source's metadata and
// carries that orientation; without it, every piece of metadata is stripped.
core::Result<std::vector<uint8_t>> save_jpeg(const Image& image, int quality,
                                             std::optional<uint32_t> orientation);

}  // namespace corvane::image::detail
