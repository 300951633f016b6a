/*
 * Gets one picture out of a file by trying the sources in kChain order until one result is
 * accepted. load_from() rejects unusable arguments and picks the loader; a loader checks the
 * picture's dimensions where it opens a header, fits the picture to the bound and leaves the
 * stored orientation alone. walk_chain() then passes the result through finish(), the only step
 * here that turns it, and on to the caller's accept. Errors are ordinary control flow: a failure
 * in loading, finishing or accepting moves the walk to the next source.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "corvane/image/orientation.hpp"
#include "render_chain.hpp"
#include "vips_support.hpp"

namespace corvane::image::detail {

using core::Result;

namespace {

// "IMG_1.JPG" gives "jpg" and a name without an extension gives an empty string. The lambda takes
// unsigned char because tolower is undefined for negative char values, which non-ASCII names can
// contain.
std::string lower_extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// The shrink a loader applies while decoding when asked for a picture of at most max pixels:
// libjpeg scales by 1/2, 1/4 or 1/8, libwebp by any factor; other formats decode whole.
uint64_t shrink_on_load(const char* loader, uint64_t width, uint64_t height, uint32_t max) {
    const uint64_t longest = std::max(width, height);
    // A factor of 1 means the whole picture is decoded, so check_decode_size() is given the full
    // dimensions with no allowance. An unidentified loader (null) falls under the same rule.
    if (max == 0 || longest <= max || !loader) return 1;
    if (std::strstr(loader, "Jpeg")) {
        // Doubles only while the longest side stays at or above max, so the final resize still
        // shrinks. For 6000x4000 and max 1000, halves give 3000 and quarters 1500, but eighths
        // would give 750, so the factor is 4.
        uint64_t shrink = 1;
        while (shrink < 8 && longest / (shrink * 2) >= max) shrink *= 2;
        return shrink;
    }
    if (std::strstr(loader, "Webp")) return longest / max;
    return 1;
}

// Header only: libvips opens lazily, so this reads no pixels.
Result<Image> open_header(const std::string& path) {
    // Sequential access promises a single top-to-bottom pass over the pixels. load_last_resort()
    // goes on to decode through this same image, so it must not be read in random order.
    VipsImage* header = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!header) return internal(take_vips_error("unsupported image format"));
    return Image(header);
}

// libvips does not copy the buffer, so the bytes must outlive the returned image.
Result<Image> open_header_buffer(const Bytes& bytes) {
    VipsImage* header =
        vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!header) return internal(take_vips_error("unrecognised image data"));
    return Image(header);
}

// Fits within max x max without enlarging, in the stored orientation.
Result<Image> bound(const Image& image, uint32_t max) {
    // Besides saving a resize, this early return keeps a bound of UINT32_MAX away from the casts
    // to int below.
    if (image.width() <= max && image.height() <= max) return image;
    VipsImage* out = nullptr;
    // Width and height together form a box that the longer side fills: 4000x3000 with max 1000
    // becomes 1000x750. With no_rotate the EXIF turn is left to finish(); applying it here as well
    // would turn the picture twice.
    return wrap(vips_thumbnail_image(image.get(), &out, static_cast<int>(max), "height", static_cast<int>(max), "size",
                                     VIPS_SIZE_DOWN, "no_rotate", TRUE, nullptr),
                out, "resize failed");
}

// The system thumbnailer gives up on results under three quarters of the bound on both sides:
// such a picture is small enough for the built-in decoders to take whole.
core::Status check_not_too_small(const Image& image, uint32_t max) {
    // The product is taken in 64 bits because three times a large max overflows 32. For max 256
    // the limit is 192: 191x191 is refused, while 192x100 passes because one side is long enough.
    const uint32_t limit = static_cast<uint32_t>((static_cast<uint64_t>(max) * 3) / 4);
    if (image.width() < limit && image.height() < limit) return internal("Thumbnail too small");
    return core::ok();
}

// Takes shared ownership because the thumbnail is evaluated lazily and still reads from the bytes
// after this returns. They travel with the image in the result's keep member.
Result<Decoded> thumbnail_of_bytes(std::shared_ptr<const Bytes> bytes, uint32_t max) {
    CV_ASSIGN(Image header, open_header_buffer(*bytes));
    const char* loader = vips_foreign_find_load_buffer(bytes->data(), bytes->size());
    // The check comes before the thumbnail call so that an oversized picture is turned down on its
    // header alone. The shrink factor lets a large JPEG or WebP be judged by what the loader will
    // really decode.
    CV_TRY(check_decode_size(header.width(), header.height(),
                             shrink_on_load(loader, header.width(), header.height(), max)));
    VipsImage* out = nullptr;
    CV_ASSIGN(Image image, wrap(vips_thumbnail_buffer(const_cast<uint8_t*>(bytes->data()), bytes->size(), &out,
                                                      static_cast<int>(max), "height", static_cast<int>(max), "size",
                                                      VIPS_SIZE_DOWN, "no_rotate", TRUE, nullptr),
                                out, "thumbnail failed"));
    return Decoded{std::move(image), std::move(bytes)};
}

Result<Decoded> load_system(const std::string& path, uint32_t max) {
    if (is_raw_format(path)) {
        CV_ASSIGN(Decoded thumb, libraw_thumbnail(path));
        // An empty image means LibRaw handed back an encoded preview in keep, which still has to
        // be decoded. Otherwise the pixels are already there and only need fitting.
        if (thumb.image.empty()) {
            CV_ASSIGN(thumb, thumbnail_of_bytes(thumb.keep, max));
        } else {
            CV_ASSIGN(thumb.image, bound(thumb.image, max));
        }
        CV_TRY(check_not_too_small(thumb.image, max));
        return thumb;
    }
    CV_ASSIGN(Image header, open_header(path));
    const char* loader = vips_foreign_find_load(path.c_str());
    CV_TRY(check_decode_size(header.width(), header.height(),
                             shrink_on_load(loader, header.width(), header.height(), max)));
    VipsImage* out = nullptr;
    CV_ASSIGN(Image image, wrap(vips_thumbnail(path.c_str(), &out, static_cast<int>(max), "height",
                                               static_cast<int>(max), "size", VIPS_SIZE_DOWN, "no_rotate", TRUE,
                                               nullptr),
                                out, "thumbnail failed"));
    CV_TRY(check_not_too_small(image, max));
    return Decoded{std::move(image), nullptr};
}

Result<Decoded> load_embedded(const std::string& path, uint32_t max) {
    // On an ordinary picture this error simply sends walk_chain() on to the next source.
    if (!is_raw_format(path)) return internal("Not a RAW file");
    CV_ASSIGN(Bytes preview, extract_embedded_raw_preview(path));
    return thumbnail_of_bytes(std::make_shared<const Bytes>(std::move(preview)), max);
}

// Trusts the extension and not the content: a PNG named .jpg fails in the JPEG loader and is left
// to load_last_resort(), which recognises files by content. RAW extensions end in the error
// branch.
Result<Decoded> load_builtin(const std::string& path, uint32_t max) {
    const std::string ext = lower_extension(path);
    VipsImage* out = nullptr;
    int rc = -1;
    if (ext == "jpg" || ext == "jpeg") {
        rc = vips_jpegload(path.c_str(), &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    } else if (ext == "png") {
        rc = vips_pngload(path.c_str(), &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    } else if (ext == "webp") {
        rc = vips_webpload(path.c_str(), &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    } else {
        return internal("The image format could not be determined");
    }
    CV_ASSIGN(Image image, wrap(rc, out, "decoding failed"));
    // No shrink factor is passed because these loaders are asked for the whole picture; the
    // reduction happens afterwards in bound().
    CV_TRY(check_decode_size(image.width(), image.height()));
    CV_ASSIGN(image, bound(image, max));
    return Decoded{std::move(image), nullptr};
}

Result<Decoded> load_last_resort(const std::string& path, uint32_t max) {
    if (is_raw_format(path)) {
        // Half size is still 3000 pixels or more for any current camera, enough for every bound
        // below it; the full-size image asks LibRaw for the whole picture itself.
        CV_ASSIGN(Image image, libraw_decode(path, max <= 2048));
        CV_ASSIGN(image, bound(image, max));
        return Decoded{std::move(image), nullptr};
    }
    // The lazy header image doubles as the source of the pixels, so the dimension check below
    // still runs before any decoding.
    CV_ASSIGN(Image image, open_header(path));
    CV_TRY(check_decode_size(image.width(), image.height()));
    CV_ASSIGN(image, bound(image, max));
    return Decoded{std::move(image), nullptr};
}

}  // namespace

const char* source_name(Source source) {
    switch (source) {
        case Source::System: return "system";
        case Source::Embedded: return "embedded";
        case Source::Builtin: return "builtin";
        case Source::LastResort: return "last-resort";
    }
    return "unknown";
}

Result<Decoded> load_from(Source source, const std::string& path, uint32_t max) {
    ensure_vips();
    // The loaders pass path.c_str() to C functions, which stop at the first NUL. They would open a
    // shorter name than the one whose extension was examined here.
    if (path.find('\0') != std::string::npos) return internal("Path contains a NUL byte");
    if (max == 0) return internal("Bound of zero pixels");
    switch (source) {
        case Source::System: return load_system(path, max);
        case Source::Embedded: return load_embedded(path, max);
        case Source::Builtin: return load_builtin(path, max);
        case Source::LastResort: return load_last_resort(path, max);
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new source is not handled.
    return internal("Unknown source");
}

// Bounding first means fewer pixels to turn. The order does not affect the fit, because the bound
// is square: 1000x667 turned to 667x1000 is still within 1000.
Result<Image> finish(const Image& image, uint32_t orientation, uint32_t max) {
    CV_ASSIGN(Image bounded, bound(image, max));
    return apply_orientation(bounded, orientation);
}

uint32_t resolve_orientation(const std::string& path, OrientationHint hint) {
    // A given hint wins without the file being read, and its value is passed on unchecked.
    return hint.given ? hint.value : read_exif_orientation(path);
}

// builtin_error is meaningful only when the walk fails. After a success through LastResort it can
// still hold the message of the failed built-in decoder.
core::Status walk_chain(const std::string& path, uint32_t max, uint32_t orientation,
                        const std::function<core::Status(const Image&, Source)>& accept, std::string& builtin_error) {
    std::optional<core::AppError> last;
    for (Source source : kChain) {
        auto decoded = load_from(source, path, max);
        // The lambda confines the early return inside CV_ASSIGN to one candidate, so a failed
        // finish() does not end the walk. decoded lives outside it and so keeps any backing bytes
        // alive while accept evaluates the picture.
        core::Status outcome = [&]() -> core::Status {
            if (!decoded) return decoded.error();
            CV_ASSIGN(Image upright, finish(decoded->image, orientation, max));
            return accept(upright, source);
        }();
        if (outcome) return outcome;
        if (source == Source::Builtin) builtin_error = outcome.error().message;
        last = outcome.error();
    }
    if (builtin_error.empty() && last) builtin_error = last->message;
    // last is set by now, since kChain is not empty and every failed candidate records its error.
    return *last;
}

}  // namespace corvane::image::detail
