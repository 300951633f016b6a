// What turning a photo stands on: the EXIF orientation of JPEG and TIFF-structured files (read
// and rewritten in place), composing an orientation with a turn, which photos can be turned
// at all, and where a RAW photo's XMP sidecar lives. Turning photos is in `orientation_apply.hpp`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "corvane/core/model/asset.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::file_ops {

// The photo's picture files are not all JPEG.
enum class RotationBlock { Format };
std::string_view to_word(RotationBlock block);

// The usable EXIF orientation (1 to 8) of a JPEG or TIFF-structured file, as the EXIF reader
// finds it; none when there is none.
std::optional<uint16_t> read_orientation_tag(const std::string& path);
// 1 when the file has no usable orientation; never fails.
uint16_t read_exif_orientation(const std::string& path);

// Rewrites the two value bytes in place and syncs the file; the previous value, or none when the
// file has no orientation entry (nothing is written then: a tag is never inserted). RAW files are
// refused without being opened. On failure the error's message is the I/O text callers quote.
// A JPEG's XMP packet that holds a valid tiff:Orientation is given the same value, in place and at
// the same length, so programs that prefer XMP agree; writing the previous value back (an undo)
// restores both.
Result<std::optional<uint16_t>> write_exif_orientation(const std::string& path, uint16_t value);

// None for a turn that is not a multiple of 90 or an orientation outside 1 to 8; a mirrored
// orientation stays mirrored.
std::optional<uint16_t> compose_orientation(uint16_t orientation, uint32_t clockwise);

// None when the photo can be turned: JPEG raster files (with or without RAW) or RAW alone.
std::optional<RotationBlock> rotation_block(const model::AssetWithFiles& asset);

// The photo's XMP sidecar for one of its RAW files: a listed .xmp file with its id, else the RAW's
// path with the extension "xmp" and no id.
std::pair<std::string, std::optional<std::string>> sidecar_path(const model::AssetWithFiles& asset,
                                                                const std::string& raw_path);

}  // namespace corvane::core::file_ops
