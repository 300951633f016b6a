// EXIF orientation: reading the tag from a photo file, and turning decoded pixels upright.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "corvane/image/image.hpp"

namespace corvane::image {

// The orientation tag (0x0112) of IFD0 of a JPEG's APP1 Exif segment or of a TIFF-structured file
// ("II" or "MM", which includes most RAW formats). 1 whenever the file cannot be read, has neither
// structure, has no such tag, or the tag is malformed or outside 1..8. Never fails.
uint32_t read_exif_orientation(const std::string& path);
// The same over bytes already in memory (the start of a file).
uint32_t read_exif_orientation_bytes(std::span<const uint8_t> bytes);

// Turns the pixels upright for an EXIF orientation; values outside 2..8 leave the image as it is.
core::Result<Image> apply_orientation(const Image& image, uint32_t orientation);

}  // namespace corvane::image
