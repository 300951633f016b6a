#include "corvane/image/image.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "corvane/core/log.hpp"
#include "vips_support.hpp"

#include <vips/vector.h>

namespace corvane::image {

using core::AppError;
using core::AppErrorCode;
using core::Result;

namespace detail {

void ensure_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("corvane") != 0) vips_error_clear();
        vips_cache_set_max(0);
        // libvips compiles a small vector kernel for every shrink and blur it builds, through liborc.
        // Debian 12's liborc (0.4.33) hands out and frees the memory of those kernels without a lock:
        // with pictures shrunk on several threads at once (the decode threads, the analysis) the heap
        // was corrupted within seconds and the program ended. libvips's plain loops are used instead.
        vips_vector_set_enabled(FALSE);
        // Pictures are decoded side by side by our own pools (four preview workers, the analysis
        // workers), each on one thread. libvips's own threads on top of each multiply the memory
        // without speed: a JPEG decodes on one thread whatever the count, and 150 previews of 24 MP
        // photos over six connections peaked at 770 MB with its default of one per core, 350 MB
        // with one. VIPS_CONCURRENCY still wins for whoever sets it.
        if (!std::getenv("VIPS_CONCURRENCY")) vips_concurrency_set(1);
        // libvips reports recoverable damage (a truncated JPEG filled with grey) through GLib's
        // warnings on standard error; they belong in our log, at debug level.
        g_log_set_handler(
            "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
            [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
                core::log::debug("corvane_image::vips", message ? message : "");
            },
            nullptr);
        vips_leak_set(FALSE);
    });
}

std::string take_vips_error(const char* fallback) {
    std::string text = vips_error_buffer();
    vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? std::string(fallback) : text;
}

AppError internal(const std::string& message) {
    return AppError::make(AppErrorCode::InternalError, message);
}

core::Status check_decode_size(uint64_t width, uint64_t height, uint64_t shrink) {
    if (shrink == 0) shrink = 1;
    const uint64_t w = (width + shrink - 1) / shrink;
    const uint64_t h = (height + shrink - 1) / shrink;
    if (w == 0 || h == 0) return internal("Image has no pixels");
    if (w > kMaxDecodePixels / h) {
        return internal("Image of " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels exceeds the decoding limit of 200 megapixels");
    }
    return core::ok();
}

Result<Image> wrap(int rc, VipsImage*& out, const char* what) {
    if (rc != 0 || out == nullptr) {
        if (out) g_object_unref(out);
        return internal(take_vips_error(what));
    }
    return Image(out);
}

}  // namespace detail

using namespace detail;

Image::~Image() {
    if (image_) g_object_unref(image_);
}

Image::Image(const Image& other) : image_(other.image_) {
    if (image_) g_object_ref(image_);
}

Image& Image::operator=(const Image& other) {
    if (this != &other) {
        if (other.image_) g_object_ref(other.image_);
        if (image_) g_object_unref(image_);
        image_ = other.image_;
    }
    return *this;
}

Image& Image::operator=(Image&& other) noexcept {
    if (this != &other) {
        if (image_) g_object_unref(image_);
        image_ = other.image_;
        other.image_ = nullptr;
    }
    return *this;
}

uint32_t Image::width() const {
    return image_ ? static_cast<uint32_t>(vips_image_get_width(image_)) : 0;
}
uint32_t Image::height() const {
    return image_ ? static_cast<uint32_t>(vips_image_get_height(image_)) : 0;
}
uint32_t Image::bands() const {
    return image_ ? static_cast<uint32_t>(vips_image_get_bands(image_)) : 0;
}

namespace detail {

Result<Image> to_8bit(const Image& in, uint32_t channels) {
    if (in.empty()) return internal("No image");
    VipsImage* out = nullptr;
    const VipsInterpretation target = channels == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    CV_ASSIGN(Image current,
              wrap(vips_colourspace(in.get(), &out, target, nullptr), out, "colour conversion failed"));
    if (vips_image_get_format(current.get()) != VIPS_FORMAT_UCHAR) {
        out = nullptr;
        CV_ASSIGN(current,
                  wrap(vips_cast_uchar(current.get(), &out, nullptr), out, "pixel conversion failed"));
    }
    const uint32_t have = current.bands();
    if (have > channels) {
        out = nullptr;
        CV_ASSIGN(current,
                  wrap(vips_extract_band(current.get(), &out, 0, "n", static_cast<int>(channels), nullptr),
                       out, "band extraction failed"));
    } else if (have < channels) {
        out = nullptr;
        if (have == 1 && channels >= 3) {
            VipsImage* bands[3] = {current.get(), current.get(), current.get()};
            CV_ASSIGN(current, wrap(vips_bandjoin(bands, &out, 3, nullptr), out, "band join failed"));
            out = nullptr;
        }
        if (channels == 4 && current.bands() == 3) {
            CV_ASSIGN(current, wrap(vips_bandjoin_const1(current.get(), &out, 255.0, nullptr), out,
                                    "band join failed"));
        }
    }
    if (current.bands() != channels) return internal("Unsupported pixel layout");
    return current;
}

Result<std::vector<uint8_t>> save_jpeg(const Image& image, int quality, std::optional<uint32_t> orientation) {
    CV_ASSIGN(Image rgb, to_8bit(image, 3));
    if (orientation) {
        VipsImage* copy = nullptr;
        CV_ASSIGN(rgb, wrap(vips_copy(rgb.get(), &copy, nullptr), copy, "copy failed"));
        vips_image_set_int(rgb.get(), VIPS_META_ORIENTATION, static_cast<int>(*orientation));
    }
    void* buffer = nullptr;
    size_t size = 0;
    if (vips_jpegsave_buffer(rgb.get(), &buffer, &size, "Q", quality, "strip", orientation ? FALSE : TRUE,
                             nullptr) != 0 ||
        !buffer) {
        if (buffer) g_free(buffer);
        return internal(take_vips_error("JPEG encoding failed"));
    }
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    g_free(buffer);
    return bytes;
}

}  // namespace detail

namespace {

Result<Pixels> read_pixels(const Image& in, uint32_t channels) {
    CV_ASSIGN(Image converted, to_8bit(in, channels));
    Pixels pixels;
    pixels.width = converted.width();
    pixels.height = converted.height();
    pixels.channels = channels;
    if (static_cast<uint32_t>(converted.bands()) != channels) return internal("Unexpected pixel buffer size");
    pixels.data.resize(static_cast<size_t>(pixels.width) * pixels.height * channels);
    // Written straight into the result: a picture of the face scan is tens of megabytes, and going
    // through a buffer of libvips' own cost a second copy of it.
    VipsImage* target = vips_image_new_from_memory(
        pixels.data.data(), pixels.data.size(), static_cast<int>(pixels.width),
        static_cast<int>(pixels.height), static_cast<int>(channels), VIPS_FORMAT_UCHAR);
    if (!target) return internal(take_vips_error("image decoding failed"));
    const Image owned_target(target);
    if (vips_image_write(converted.get(), target) != 0)
        return internal(take_vips_error("image decoding failed"));
    return pixels;
}

}  // namespace

Result<Pixels> Image::rgb8() const {
    return read_pixels(*this, 3);
}
Result<Pixels> Image::rgba8() const {
    return read_pixels(*this, 4);
}
Result<Pixels> Image::grey8() const {
    return read_pixels(*this, 1);
}

Result<Image> Image::from_pixels(const Pixels& pixels) {
    ensure_vips();
    const size_t expected = static_cast<size_t>(pixels.width) * pixels.height * pixels.channels;
    if (pixels.width == 0 || pixels.height == 0 || pixels.data.size() != expected ||
        (pixels.channels != 1 && pixels.channels != 3 && pixels.channels != 4)) {
        return internal("Invalid pixel buffer");
    }
    VipsImage* out = vips_image_new_from_memory_copy(
        pixels.data.data(), pixels.data.size(), static_cast<int>(pixels.width),
        static_cast<int>(pixels.height), static_cast<int>(pixels.channels), VIPS_FORMAT_UCHAR);
    if (!out) return internal(take_vips_error("could not wrap pixels"));
    out->Type = pixels.channels == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    return Image(out);
}

Result<Image> decode_bytes(const std::vector<uint8_t>& bytes) {
    ensure_vips();
    if (bytes.empty()) return internal("No image data");
    VipsImage* out =
        vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!out) return internal(take_vips_error("unrecognised image data"));
    Image image(out);
    CV_TRY(check_decode_size(image.width(), image.height()));
    // The buffer belongs to the caller: copy the pixels now so the image outlives it.
    VipsImage* copied = vips_image_copy_memory(image.get());
    if (!copied) return internal(take_vips_error("image decoding failed"));
    return Image(copied);
}

Result<std::vector<uint8_t>> encode_jpeg(const Image& image, int quality) {
    return save_jpeg(image, quality, std::nullopt);
}

Result<std::vector<uint8_t>> encode_png(const Image& image) {
    if (image.empty()) return internal("No image");
    void* buffer = nullptr;
    size_t size = 0;
    if (vips_pngsave_buffer(image.get(), &buffer, &size, nullptr) != 0 || !buffer) {
        if (buffer) g_free(buffer);
        return internal(take_vips_error("PNG encoding failed"));
    }
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    g_free(buffer);
    return bytes;
}

}  // namespace corvane::image
