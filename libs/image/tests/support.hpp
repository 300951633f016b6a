// Fixtures of the imaging tests: scratch folders, pictures drawn in memory and encoded in the
// formats the renderers read, an EXIF orientation spliced into a JPEG, and tools run by argument
// vector.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../../core/tests/support.hpp"
#include "corvane/image/image.hpp"

namespace corvane::test {

using Bytes = std::vector<uint8_t>;

// A w x h picture, dark grey, with a red marker over its top-left quarter (w/4 x h/4 from 0, 0)
// and a green one over its bottom-right quarter, so every turn and mirror is told apart.
// `noisy` fills the grey with noise so that the JPEG of even a small picture is tens of kilobytes.
image::Pixels marked_pixels(uint32_t w, uint32_t h, bool noisy = false);
// Where the red marker lies after rendering: the quadrant of the output holding it.
enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight, None };
Corner red_corner(const image::Pixels& rendered);

Bytes encode(const image::Pixels& pixels, const std::string& format);  // "jpg", "png", "webp", "heic", "tiff"
// A JPEG with an APP1 Exif segment holding IFD0 with the orientation tag, in the byte order given.
Bytes with_exif_orientation(const Bytes& jpeg, uint16_t orientation, bool big_endian = false);
// A bare TIFF header with IFD0 holding the orientation tag (as much of a RAW file as the reader needs).
Bytes tiff_header_with_orientation(uint16_t orientation, bool big_endian, uint16_t type = 3,
                                   uint32_t count = 1);

image::Pixels decode_pixels(const Bytes& bytes);

// Runs a program found on PATH with the arguments; true on exit status 0. Output is discarded.
bool run_tool(const std::vector<std::string>& argv);

// Bytes that look like nothing: a deterministic pseudo-random fill without FF D8 or FF D9 pairs.
Bytes filler(size_t size, uint32_t seed = 1);

// A stand-in for a camera's JPEG segment: FF D8 FF, filler, FF D9; `size` bytes in all.
Bytes fake_jpeg_segment(size_t size, uint32_t seed = 7);

// A valid black PNG of one bit per pixel: cheap to make at any size, for the size guard.
Bytes blank_png(uint32_t width, uint32_t height);

// How an interrupted card copy or a failing card leaves a file: empty, its first byte, its header
// without the picture or stream data behind it, or its first half.
enum class Damage { Empty, OneByte, HeaderOnly, CutInHalf };
inline constexpr Damage kDamages[] = {Damage::Empty, Damage::OneByte, Damage::HeaderOnly, Damage::CutInHalf};
const char* damage_name(Damage damage);

// A small whole file of the kind an extension names (lower case, without the dot): a noisy
// 96 x 64 picture, turned a quarter by its EXIF block in a JPEG; for a RAW file its header (TIFF's
// with an IFD whose strip lies past the end, or the format's own) before a camera JPEG and filler;
// for a video a one-second clip made by the ffmpeg tool (no value without the tool).
std::optional<Bytes> whole_file(const std::string& extension);
// That file with the damage done to it.
std::optional<Bytes> damaged_file(const std::string& extension, Damage damage);

}  // namespace corvane::test
