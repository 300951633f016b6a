// LibRaw through its reentrant C interface; every handle is closed on every path.
#include "raw_bridge.hpp"

#include <libraw/libraw.h>

#include "vips_support.hpp"

namespace corvane::image::detail {

using core::Result;

namespace {

// Sole owner of one LibRaw handle. Copying is barred because two owners would close it twice.
class RawHandle {
  public:
    // libraw_init gives null when it cannot allocate; open_raw turns that into an error before the
    // handle is used.
    RawHandle() : data_(libraw_init(0)) {}
    ~RawHandle() {
        if (data_) libraw_close(data_);
    }
    RawHandle(const RawHandle&) = delete;
    RawHandle& operator=(const RawHandle&) = delete;
    libraw_data_t* get() const { return data_; }

  private:
    libraw_data_t* data_;
};

// Owns the separate block that LibRaw's make_mem calls allocate. Callers declare it after the
// RawHandle, so it is freed before the handle closes.
struct ProcessedImage {
    libraw_processed_image_t* image = nullptr;
    ~ProcessedImage() {
        if (image) libraw_dcraw_clear_mem(image);
    }
};

core::AppError raw_error(const char* what, int rc) {
    return internal(std::string(what) + ": " + libraw_strerror(rc));
}

Result<Image> bitmap_image(const libraw_processed_image_t* processed) {
    // Only 8-bit grey or three-colour bitmaps pass; LibRaw can also return a JPEG in this
    // structure, whose bytes are not pixels.
    if (processed->type != LIBRAW_IMAGE_BITMAP || processed->bits != 8 ||
        (processed->colors != 1 && processed->colors != 3)) {
        return internal("Unsupported RAW bitmap layout");
    }
    Pixels pixels;
    pixels.width = processed->width;
    pixels.height = processed->height;
    pixels.channels = processed->colors;
    // Widened before multiplying, as two 16-bit sides and three channels can exceed 32 bits. A
    // 6000 x 4000 colour picture needs 72,000,000 bytes; fewer is an error, and any surplus is
    // ignored.
    const size_t expected = static_cast<size_t>(pixels.width) * pixels.height * pixels.channels;
    if (processed->data_size < expected) return internal("Truncated RAW bitmap");
    pixels.data.assign(processed->data, processed->data + expected);
    return Image::from_pixels(pixels);
}

// LibRaw opens by name: the name of the verified open file, which stays open while it reads.
Result<RawHandle*> open_raw(RawHandle& handle, const UserFile& file) {
    if (!handle.get()) return internal("LibRaw could not start");
    if (const int rc = libraw_open_file(handle.get(), file.name().c_str()); rc != LIBRAW_SUCCESS) {
        return raw_error("LibRaw could not open the file", rc);
    }
    // Points at the caller's own handle, which keeps ownership; the callers here use only the
    // success or failure.
    return &handle;
}

}  // namespace

// Success takes one of two forms: a JPEG comes back as undecoded bytes with an empty image, any
// other format as an image with no bytes. Callers tell them apart by whether the image is empty.
Result<Decoded> libraw_thumbnail(const UserFile& file) {
    RawHandle handle;
    CV_TRY(open_raw(handle, file));
    libraw_data_t* raw = handle.get();
    if (const int rc = libraw_unpack_thumb(raw); rc != LIBRAW_SUCCESS)
        return raw_error("No embedded thumbnail", rc);
    const libraw_thumbnail_t& thumb = raw->thumbnail;
    if (thumb.tformat == LIBRAW_THUMBNAIL_JPEG && thumb.thumb && thumb.tlength > 0) {
        // Copied because the thumbnail's memory belongs to the handle, which closes on return.
        auto bytes =
            std::make_shared<const Bytes>(reinterpret_cast<const uint8_t*>(thumb.thumb),
                                          reinterpret_cast<const uint8_t*>(thumb.thumb) + thumb.tlength);
        return Decoded{Image(), bytes, nullptr};
    }
    int rc = LIBRAW_SUCCESS;
    ProcessedImage processed{libraw_dcraw_make_mem_thumb(raw, &rc)};
    if (!processed.image) return raw_error("Unreadable embedded thumbnail", rc);
    CV_ASSIGN(Image image, bitmap_image(processed.image));
    return Decoded{std::move(image), nullptr, nullptr};
}

// Opening alone fills in the sizes, so no sensor data is unpacked.
Result<std::pair<uint32_t, uint32_t>> libraw_size(const UserFile& file) {
    RawHandle handle;
    CV_TRY(open_raw(handle, file));
    const auto& sizes = handle.get()->sizes;
    if (sizes.width == 0 || sizes.height == 0) return internal("LibRaw found no picture size");
    return std::pair<uint32_t, uint32_t>{sizes.width, sizes.height};
}

Result<Image> libraw_decode(const UserFile& file, bool half_size) {
    RawHandle handle;
    CV_TRY(open_raw(handle, file));
    libraw_data_t* raw = handle.get();
    // Checked before unpacking, so an oversized picture is refused before its sensor data is
    // loaded. The 2 accounts for half-size output: 6000 x 4000 develops to about 3000 x 2000.
    CV_TRY(check_decode_size(raw->sizes.width, raw->sizes.height, half_size ? 2 : 1));
    raw->params.half_size = half_size ? 1 : 0;
    raw->params.use_camera_wb = 1;
    // bitmap_image refuses any depth but 8 bits.
    raw->params.output_bps = 8;
    // Keep the sensor's layout: the catalogue's orientation is applied afterwards like any other.
    raw->params.user_flip = 0;
    // The order is fixed: unpack reads the sensor data, process develops it under the parameters
    // set above, and only then can a bitmap be made.
    if (const int rc = libraw_unpack(raw); rc != LIBRAW_SUCCESS)
        return raw_error("LibRaw could not unpack", rc);
    if (const int rc = libraw_dcraw_process(raw); rc != LIBRAW_SUCCESS)
        return raw_error("LibRaw could not develop", rc);
    int rc = LIBRAW_SUCCESS;
    ProcessedImage processed{libraw_dcraw_make_mem_image(raw, &rc)};
    if (!processed.image) return raw_error("LibRaw gave no image", rc);
    return bitmap_image(processed.image);
}

}  // namespace corvane::image::detail
