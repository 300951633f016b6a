// Rendering photos as bounded, upright JPEGs: grid thumbnails and previews, full-size images, face
// crops, and the drawn placeholder served when nothing can be rendered.
//
// Every renderer walks one chain of sources, first success wins: the system thumbnailer (libvips
// shrink-on-load, LibRaw's embedded thumbnail for RAW files), the JPEG embedded in a RAW file, the
// built-in decoders (JPEG, PNG, WebP by extension), and last the general loader in-process (any
// format libvips reads, LibRaw's full decode for RAW files). One place then turns the pixels
// upright, bounds them and encodes. No external program is ever run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"
#include "corvane/image/raw_files.hpp"

namespace corvane::image {

// Orientation as the callers know it: given (from the catalogue) or to be read from the file.
struct OrientationHint {
    bool given = false;
    uint32_t value = 1;
};

// A JPEG (quality 75) whose longest side is at most max; smaller pictures are never enlarged.
// Fails INTERNAL_ERROR "Failed to decode image: {}" when no source can read the file.
core::Result<Bytes> generate_thumbnail_bytes(const std::string& path, uint32_t max,
                                             OrientationHint orientation);

// The picture at its full decoded size as JPEG quality 92. The first way keeps the stored pixels
// and writes the orientation into the JPEG's EXIF (1 when outside 1..8); the fallback turns the
// pixels upright and writes none.
core::Result<Bytes> generate_full_bytes(const std::string& path, OrientationHint orientation);

// Where a face crop is cut from an upright image of width x height: a square around the face
// box's centre, 1.6 times the box's larger side, kept inside the image.
struct CropRect {
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t side = 1;
    bool operator==(const CropRect&) const = default;
};
CropRect face_crop_rect(uint32_t width, uint32_t height, float x, float y, float box_width, float box_height);

// A size x size JPEG (quality 75) of one face, cut from the analysis image (longest side 3072).
core::Result<Bytes> generate_face_crop(const std::string& path, uint32_t size, OrientationHint orientation,
                                       float x, float y, float width, float height);

// The stored width and height of a picture as its own header gives them, no pixel decoded:
// libvips' header for raster formats, LibRaw's for RAW files. No value when neither reads it.
std::optional<std::pair<uint32_t, uint32_t>> read_image_size(const std::string& path);

// A framed dark card of 80 to 480 pixels wide, 2:3 high. The label is not drawn. Never fails.
Bytes generate_raw_placeholder(const std::string& label, uint32_t max);

// The system thumbnailer: a thumbnail at the bound in the stored orientation, or no value when the
// file cannot be read or the result is under three quarters of the bound on both sides.
std::optional<Bytes> system_thumbnail_jpeg(const std::string& path, uint32_t max);

}  // namespace corvane::image
