/*
 * Produces the JPEG bytes that callers show: bounded thumbnails, full-size pictures, square face
 * crops and a drawn placeholder. Thumbnails and full-size pictures open the file once and share
 * that handle between the orientation lookup and the decoders, trying further decoders when one
 * fails. Orientation is settled before encoding, either by turning the pixels or, for the
 * full-size picture, by writing it into the JPEG. A thumbnail error's text matters as well: its
 * prefix tells generate_thumbnail_bytes() whether decoding or encoding failed.
 */
#include "corvane/image/thumbnail.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "corvane/core/log.hpp"
#include "corvane/image/analysis.hpp"
#include "corvane/image/orientation.hpp"
#include "raw_bridge.hpp"
#include "render_chain.hpp"
#include "vips_support.hpp"

namespace corvane::image {

using core::AppError;
using core::Result;
using detail::internal;

namespace {

constexpr std::string_view kLogTarget = "corvane_image::thumbnail";
// The built-in encoder's quality; the system thumbnailer's own; the full-size image's.
constexpr int kThumbnailQuality = 75;
constexpr int kSystemQuality = 82;
constexpr int kFullQuality = 92;

// The message prefix is a contract with generate_thumbnail_bytes(), which compares against the
// same text to recognise an encoding failure. Change both together, along with the copy in
// render_thumbnail().
Result<Bytes> encode_thumbnail(const Image& upright) {
    auto bytes = encode_jpeg(upright, kThumbnailQuality);
    if (!bytes) return internal("Failed to encode thumbnail JPEG: " + bytes.error().message);
    return bytes;
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> read_image_size(const std::string& path) {
    detail::ensure_vips();
    auto file = detail::UserFile::open(path);
    // A file that cannot be opened and a size that cannot be read look the same to the caller: no
    // value.
    if (!file) return std::nullopt;
    return detail::header_size(*file, path);
}

namespace {

// The system thumbnailer's JPEG as it stands: the camera's own bytes where they fit, else the
// thumbnail encoded at the thumbnailer's quality.
Result<Bytes> system_jpeg(const detail::SystemThumbnail& thumb) {
    if (thumb.jpeg) return *thumb.jpeg;
    return detail::save_jpeg(thumb.decoded.image, kSystemQuality, std::nullopt);
}

// Failures of the system thumbnailer and the embedded preview are dropped silently, in encoding as
// well as decoding, and the next source is tried. From the built-in decoders on, errors are
// returned.
Result<Bytes> render_thumbnail(const std::shared_ptr<const detail::UserFile>& file, const std::string& path,
                               uint32_t max, uint32_t orientation, std::string& decoder_error) {
    // The system thumbnailer: upright, its JPEG goes out untouched; else its picture is turned.
    if (auto thumb = detail::system_thumbnail(file, path, max)) {
        // Orientations 0 and 1 need no turn, so the JPEG can go out as it is. From 2 upwards the
        // camera's bytes cannot be used, since their pixels are still in the stored orientation;
        // the picture is turned and encoded afresh at kThumbnailQuality.
        if (orientation < 2) {
            if (auto bytes = system_jpeg(*thumb)) return bytes;
        } else if (auto upright = detail::finish(thumb->decoded.image, orientation, max)) {
            if (auto bytes = encode_thumbnail(*upright)) return bytes;
        }
    }
    if (is_raw_format(path)) {
        if (auto preview = detail::load_from(detail::Source::Embedded, file, path, max)) {
            if (auto upright = detail::finish(preview->image, orientation, max)) {
                if (auto bytes = encode_thumbnail(*upright)) return bytes;
            }
        }
    }
    // The built-in decoders: once one has the picture, its encoding error is the answer.
    auto builtin = detail::load_from(detail::Source::Builtin, file, path, max);
    if (builtin) {
        auto upright = detail::finish(builtin->image, orientation, max);
        // Carries the encoding prefix although the turn failed: the picture was decoded, so the
        // caller must not report this as a decoding failure.
        if (!upright) return internal("Failed to encode thumbnail JPEG: " + upright.error().message);
        return encode_thumbnail(*upright);
    }
    // Saved before the last resort runs because its own error would replace this one.
    // generate_thumbnail_bytes() prefers the message stored here.
    decoder_error = builtin.error().message;
    CV_ASSIGN(auto decoded, detail::load_from(detail::Source::LastResort, file, path, max));
    CV_ASSIGN(Image upright, detail::finish(decoded.image, orientation, max));
    return encode_thumbnail(upright);
}

}  // namespace

Result<Bytes> generate_thumbnail_bytes(const std::string& path, uint32_t max, OrientationHint hint) {
    detail::ensure_vips();
    std::string decoder_error;
    // The lambda gathers a failed open and a failed render into one result, so both pass through
    // the same logging and wording below.
    auto bytes = [&]() -> Result<Bytes> {
        auto opened = detail::UserFile::open(path);
        if (!opened) {
            decoder_error = opened.error().message;
            return opened.error();
        }
        // Shared ownership lets a lazily decoded picture hold on to the open file it still reads
        // from.
        const auto file = std::make_shared<const detail::UserFile>(std::move(opened).value());
        return render_thumbnail(file, path, max, detail::resolve_orientation(*file, hint), decoder_error);
    }();
    // Encoding errors go back unchanged and are not logged. Everything else is logged and reworded
    // as a decoding failure.
    if (bytes || bytes.error().message.starts_with("Failed to encode thumbnail JPEG: ")) return bytes;
    if (decoder_error.empty()) decoder_error = bytes.error().message;
    core::log::warn(kLogTarget, "Could not decode image for thumbnail",
                    {{"file", path}, {"error", decoder_error}});
    return internal("Failed to decode image: " + decoder_error);
}

Result<Bytes> generate_full_bytes(const std::string& path, OrientationHint hint) {
    detail::ensure_vips();
    CV_ASSIGN(auto opened, detail::UserFile::open(path));
    const auto file = std::make_shared<const detail::UserFile>(std::move(opened));
    const uint32_t orientation = detail::resolve_orientation(*file, hint);
    // EXIF defines only the values 1 to 8, so anything else is written as 1, upright.
    const uint32_t written = orientation >= 1 && orientation <= 8 ? orientation : 1;

    // The stored pixels with the orientation in the JPEG's EXIF: the web view turns them itself.
    auto stored = [&]() -> Result<Bytes> {
        if (is_raw_format(path)) {
            // False asks LibRaw for the full-size decode instead of the half-size one.
            CV_ASSIGN(Image image, detail::libraw_decode(*file, false));
            return detail::save_jpeg(image, kFullQuality, written);
        }
        CV_ASSIGN(VipsSource * source, file->source());
        VipsImage* header = vips_image_new_from_source(source, "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
        // The image holds its own reference to the source, so this one can go at once. Releasing
        // it before the null test covers the failure path too.
        g_object_unref(source);
        if (!header) return internal(detail::take_vips_error("unsupported image format"));
        Image image(header);
        // Only the header has been read so far; save_jpeg() is what pulls the pixels through, so
        // the dimensions are checked first.
        CV_TRY(detail::check_decode_size(image.width(), image.height()));
        return detail::save_jpeg(image, kFullQuality, written);
    }();
    if (stored) return stored;

    // Any failure above ends up here. A bound of UINT32_MAX means no shrinking, and the
    // orientation is now applied to the pixels instead of being written as a tag.
    CV_ASSIGN(auto decoded, detail::load_from(detail::Source::Builtin, file, path, UINT32_MAX));
    CV_ASSIGN(Image upright, apply_orientation(decoded.image, orientation));
    return encode_jpeg(upright, kFullQuality);
}

// Turns a face box given in fractions of the image into a pixel square 1.6 times its longer side,
// centred on the box. On 1000x800, a box at 0.4, 0.3 sized 0.1 by 0.2 is 100x160 pixels, so the
// side is 256, left is 450 - 128 = 322 and top is 320 - 128 = 192.
CropRect face_crop_rect(uint32_t width, uint32_t height, float x, float y, float box_width,
                        float box_height) {
    const float W = static_cast<float>(width);
    const float H = static_cast<float>(height);
    // fmax/fmin pass over a NaN operand, so a damaged box still gives a crop of the image.
    const float side =
        std::fmax(std::fmin(std::fmax(box_width * W, box_height * H) * 1.6f, std::fmin(W, H)), 1.0f);
    // Near an edge the square is shifted inwards and keeps its size: a centre at 50 with side 256
    // gives -78, which becomes 0. The inner fmax keeps the upper limit from falling below the
    // lower one, as clamp requires.
    const float left =
        std::round(std::clamp((x + box_width / 2) * W - side / 2, 0.0f, std::fmax(W - side, 0.0f)));
    const float top =
        std::round(std::clamp((y + box_height / 2) * H - side / 2, 0.0f, std::fmax(H - side, 0.0f)));
    CropRect rect;
    // clamp lets a NaN through, and converting NaN to an integer is undefined, so a damaged
    // position falls back to the edge.
    rect.left = std::isnan(left) ? 0 : static_cast<uint32_t>(left);
    rect.top = std::isnan(top) ? 0 : static_cast<uint32_t>(top);
    float c = std::round(side);
    // Position and side are rounded separately and can together overshoot by a pixel. With width
    // 10 and side 4.5, left 5.5 rounds to 6 and the side to 5, which would end at 11; the side is
    // cut to 4.
    c = std::fmin(c, W - static_cast<float>(rect.left));
    c = std::fmin(c, H - static_cast<float>(rect.top));
    rect.side = static_cast<uint32_t>(std::fmax(c, 1.0f));
    return rect;
}

Result<Bytes> generate_face_crop(const std::string& path, uint32_t size, OrientationHint hint, float x,
                                 float y, float width, float height) {
    CV_ASSIGN(Image image, load_analysis_image(path, kFaceScanBound, hint));
    if (size == 0) return internal("Face crop of zero pixels");
    // The fractions are applied to the dimensions of the loaded analysis image, not to those of
    // the file, so the rectangle matches the pixels being cropped.
    const CropRect rect = face_crop_rect(image.width(), image.height(), x, y, width, height);
    VipsImage* out = nullptr;
    CV_ASSIGN(Image square, detail::wrap(vips_crop(image.get(), &out, static_cast<int>(rect.left),
                                                   static_cast<int>(rect.top), static_cast<int>(rect.side),
                                                   static_cast<int>(rect.side), nullptr),
                                         out, "crop failed"));
    CV_ASSIGN(square, detail::to_8bit(square, 3));
    // rect.side is at least 1, so the division is defined. A 256 pixel square and size 160 give
    // 0.625; a face smaller than size is enlarged.
    const double scale = static_cast<double>(size) / rect.side;
    out = nullptr;
    CV_ASSIGN(Image resized,
              detail::wrap(vips_resize(square.get(), &out, scale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr),
                           out, "resize failed"));
    if (resized.width() != size || resized.height() != size) {
        // Rounding of the scaled side can miss by a pixel; the crop must be exactly square.
        out = nullptr;
        // VIPS_SIZE_FORCE hits both dimensions exactly, whatever the aspect ratio. It starts again
        // from square so that the pixels are not resampled twice.
        CV_ASSIGN(resized, detail::wrap(vips_thumbnail_image(square.get(), &out, static_cast<int>(size),
                                                             "height", static_cast<int>(size), "size",
                                                             VIPS_SIZE_FORCE, "no_rotate", TRUE, nullptr),
                                        out, "resize failed"));
    }
    auto bytes = encode_jpeg(resized, kThumbnailQuality);
    if (!bytes) return internal(bytes.error().message);
    return bytes;
}

// Draws a bordered card with a central panel, needing no input file; the label does not affect it.
// Returns empty bytes if building or encoding the image fails.
Bytes generate_raw_placeholder(const std::string& /*label*/, uint32_t max) {
    // The width stays between 80 and 480 and the height is two thirds of it: max 300 gives
    // 300x200, while max 40 still gives 80x53.
    const uint32_t w = max <= 80 ? 80 : std::min<uint32_t>(max, 480);
    const uint32_t h = static_cast<uint32_t>(static_cast<float>(w) / 1.5f);
    Pixels pixels{w, h, 3, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            std::array<uint8_t, 3> colour = {15, 23, 42};
            // The border is tested first, so it wins over the panel. At 300x200 the panel covers
            // columns 75 to 225 and rows 66 to 133, both ends included.
            if (x == 0 || y == 0 || x == w - 1 || y == h - 1) {
                colour = {56, 189, 248};
            } else if (x >= w / 4 && x <= 3 * w / 4 && y >= h / 3 && y <= 2 * h / 3) {
                colour = {30, 41, 59};
            }
            // Pixels are stored row by row, three bytes each. The cast makes the offset a size_t
            // calculation.
            std::copy(colour.begin(), colour.end(),
                      pixels.data.begin() + (static_cast<size_t>(y) * w + x) * 3);
        }
    }
    auto image = Image::from_pixels(pixels);
    if (!image) return {};
    auto bytes = encode_jpeg(*image, kThumbnailQuality);
    return bytes ? std::move(bytes).value() : Bytes{};
}

namespace {
// Reduces a failed open and a refused thumbnail alike to no value, so the reason is lost to the
// caller.
std::optional<detail::SystemThumbnail> open_system_thumbnail(const std::string& path, uint32_t max) {
    auto opened = detail::UserFile::open(path);
    if (!opened) return std::nullopt;
    auto thumb = detail::system_thumbnail(std::make_shared<const detail::UserFile>(std::move(opened).value()),
                                          path, max);
    if (!thumb) return std::nullopt;
    return std::move(thumb).value();
}
}  // namespace

// Applies no orientation: the JPEG shows the picture as stored, and a caller that needs it upright
// must turn it.
std::optional<Bytes> system_thumbnail_jpeg(const std::string& path, uint32_t max) {
    auto thumb = open_system_thumbnail(path, max);
    if (!thumb) return std::nullopt;
    auto bytes = system_jpeg(*thumb);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

}  // namespace corvane::image
