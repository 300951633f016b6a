// A decoded picture as the imaging library passes it around: a reference-counted libvips image
// behind an opaque handle, so that callers never include the codec's headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/core/result.hpp"

struct _VipsImage;

namespace corvane::image {

// The bytes of a file or of an encoded picture.
using Bytes = std::vector<uint8_t>;

// Decoders refuse pictures with more pixels than this (after any shrink-on-load), so that one
// hostile or absurd file cannot take the memory and the decode threads of the whole application.
inline constexpr uint64_t kMaxDecodePixels = 200'000'000;

// Plain 8-bit pixels, rows top to bottom, channels interleaved, no row padding.
struct Pixels {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0;
    std::vector<uint8_t> data;

    uint8_t at(uint32_t x, uint32_t y, uint32_t channel = 0) const {
        return data[(static_cast<size_t>(y) * width + x) * channels + channel];
    }
};

class Image {
  public:
    Image() = default;
    // Takes over one reference.
    explicit Image(_VipsImage* owned) : image_(owned) {}
    ~Image();
    Image(const Image& other);
    Image& operator=(const Image& other);
    Image(Image&& other) noexcept : image_(other.image_) { other.image_ = nullptr; }
    Image& operator=(Image&& other) noexcept;

    bool empty() const { return image_ == nullptr; }
    uint32_t width() const;
    uint32_t height() const;
    uint32_t bands() const;
    _VipsImage* get() const { return image_; }

    // The pixels converted to sRGB 8-bit with 3, 4 or 1 channels (alpha dropped for RGB,
    // opaque alpha added for RGBA); this is where a lazily decoded image is really read.
    core::Result<Pixels> rgb8() const;
    core::Result<Pixels> rgba8() const;
    core::Result<Pixels> grey8() const;

    // 1, 3 or 4 channels of 8-bit pixels, copied.
    static core::Result<Image> from_pixels(const Pixels& pixels);

  private:
    _VipsImage* image_ = nullptr;
};

// Decodes encoded bytes, the format found from their content; refuses oversized pictures.
core::Result<Image> decode_bytes(const std::vector<uint8_t>& bytes);

// Baseline JPEG of the image in sRGB without metadata.
core::Result<std::vector<uint8_t>> encode_jpeg(const Image& image, int quality);
core::Result<std::vector<uint8_t>> encode_png(const Image& image);

}  // namespace corvane::image
