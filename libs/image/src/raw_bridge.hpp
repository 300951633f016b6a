// LibRaw behind three calls. Private to the library.
#pragma once

#include <cstdint>
#include <utility>

#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"
#include "render_chain.hpp"
#include "user_file.hpp"

namespace corvane::image::detail {

// LibRaw, behind two calls: the camera's embedded thumbnail, and a full decode of the sensor data
// (at half size when `half_size`), both in the stored orientation.
core::Result<Decoded> libraw_thumbnail(const UserFile& file);
core::Result<Image> libraw_decode(const UserFile& file, bool half_size);
// The size of the developed picture as LibRaw reads it from the file's header, in the stored orientation.
core::Result<std::pair<uint32_t, uint32_t>> libraw_size(const UserFile& file);

}  // namespace corvane::image::detail
