// The chain of sources every renderer walks, and the one place that finishes what a source loaded.
#include "render_chain.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <span>

#include "corvane/core/text.hpp"
#include "corvane/image/orientation.hpp"
#include "corvane/image/raw_files.hpp"
#include "jpeg_header.hpp"
#include "raw_bridge.hpp"
#include "vips_support.hpp"

namespace corvane::image::detail {

using core::Result;

namespace {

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
    if (max == 0 || longest <= max || !loader) return 1;
    if (std::strstr(loader, "Jpeg")) {
        uint64_t shrink = 1;
        while (shrink < 8 && longest / (shrink * 2) >= max)
            shrink *= 2;
        return shrink;
    }
    if (std::strstr(loader, "Webp")) return longest / max;
    return 1;
}

// A libvips source, released when it goes out of scope (an image made from it holds its own reference).
class SourceRef {
  public:
    explicit SourceRef(VipsSource* source) : source_(source) {}
    ~SourceRef() {
        if (source_) g_object_unref(source_);
    }
    SourceRef(const SourceRef&) = delete;
    SourceRef& operator=(const SourceRef&) = delete;
    VipsSource* get() const { return source_; }

  private:
    VipsSource* source_;
};

Result<VipsSource*> open_source(const UserFile& file) {
    return file.source();
}

// Header only: libvips opens lazily, so this reads no pixels.
Result<Image> open_header(const UserFile& file) {
    CV_ASSIGN(VipsSource * raw_source, open_source(file));
    SourceRef source(raw_source);
    VipsImage* header =
        vips_image_new_from_source(source.get(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!header) return internal(take_vips_error("unsupported image format"));
    return Image(header);
}

Result<Image> open_header_buffer(const Bytes& bytes) {
    VipsImage* header =
        vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!header) return internal(take_vips_error("unrecognised image data"));
    return Image(header);
}

// Fits within max x max without enlarging, in the stored orientation.
Result<Image> bound(const Image& image, uint32_t max) {
    if (image.width() <= max && image.height() <= max) return image;
    VipsImage* out = nullptr;
    return wrap(
        vips_thumbnail_image(image.get(), &out, static_cast<int>(max), "height", static_cast<int>(max),
                             "size", VIPS_SIZE_DOWN, "no_rotate", TRUE, nullptr),
        out, "resize failed");
}

// The system thumbnailer gives up on results under three quarters of the bound on both sides:
// such a picture is small enough for the built-in decoders to take whole.
core::Status check_not_too_small(const Image& image, uint32_t max) {
    const uint32_t limit = static_cast<uint32_t>((static_cast<uint64_t>(max) * 3) / 4);
    if (image.width() < limit && image.height() < limit) return internal("Thumbnail too small");
    return core::ok();
}

Result<Decoded> thumbnail_of_bytes(std::shared_ptr<const Bytes> bytes, uint32_t max) {
    CV_ASSIGN(Image header, open_header_buffer(*bytes));
    const char* loader = vips_foreign_find_load_buffer(bytes->data(), bytes->size());
    CV_TRY(check_decode_size(header.width(), header.height(),
                             shrink_on_load(loader, header.width(), header.height(), max)));
    VipsImage* out = nullptr;
    CV_ASSIGN(Image image,
              wrap(vips_thumbnail_buffer(const_cast<uint8_t*>(bytes->data()), bytes->size(), &out,
                                         static_cast<int>(max), "height", static_cast<int>(max), "size",
                                         VIPS_SIZE_DOWN, "no_rotate", TRUE, nullptr),
                   out, "thumbnail failed"));
    return Decoded{std::move(image), std::move(bytes), nullptr};
}

Result<SystemThumbnail> raw_system_thumbnail(const UserFile& file, uint32_t max) {
    CV_ASSIGN(Decoded thumb, libraw_thumbnail(file));
    if (!thumb.image.empty()) {
        CV_ASSIGN(thumb.image, bound(thumb.image, max));
        CV_TRY(check_not_too_small(thumb.image, max));
        return SystemThumbnail{std::move(thumb), std::nullopt};
    }
    // The camera's own JPEG: when it already fits, its bytes are the thumbnail as they are, unless
    // it names a turn of its own, which the web view would apply on top of ours.
    CV_ASSIGN(Image header, open_header_buffer(*thumb.keep));
    if (header.width() <= max && header.height() <= max &&
        read_exif_orientation_bytes(std::span<const uint8_t>(*thumb.keep)) == 1) {
        CV_TRY(check_not_too_small(header, max));
        CV_TRY(check_decode_size(header.width(), header.height()));
        Bytes jpeg = *thumb.keep;
        return SystemThumbnail{Decoded{std::move(header), thumb.keep, nullptr}, std::move(jpeg)};
    }
    CV_ASSIGN(Decoded fitted, thumbnail_of_bytes(thumb.keep, max));
    CV_TRY(check_not_too_small(fitted.image, max));
    return SystemThumbnail{std::move(fitted), std::nullopt};
}

Result<SystemThumbnail> load_system(const std::shared_ptr<const UserFile>& file, const std::string& path,
                                    uint32_t max) {
    if (is_raw_format(path)) return raw_system_thumbnail(*file, max);
    // One source and one choice of loader serve the header, the size guard and the thumbnail:
    // the file is opened and its format told once per render.
    CV_ASSIGN(VipsSource * raw_source, open_source(*file));
    SourceRef source(raw_source);
    const char* loader = vips_foreign_find_load_source(source.get());
    if (!loader) return internal(take_vips_error("unsupported image format"));
    VipsImage* header_out = nullptr;
    CV_ASSIGN(Image header,
              wrap(vips_call(loader, source.get(), &header_out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr),
                   header_out, "unsupported image format"));
    CV_TRY(check_decode_size(header.width(), header.height(),
                             shrink_on_load(loader, header.width(), header.height(), max)));
    VipsImage* out = nullptr;
    CV_ASSIGN(Image image, wrap(vips_thumbnail_source(source.get(), &out, static_cast<int>(max), "height",
                                                      static_cast<int>(max), "size", VIPS_SIZE_DOWN,
                                                      "no_rotate", TRUE, nullptr),
                                out, "thumbnail failed"));
    CV_TRY(check_not_too_small(image, max));
    return SystemThumbnail{Decoded{std::move(image), nullptr, nullptr}, std::nullopt};
}

Result<Decoded> load_embedded(const UserFile& file, const std::string& path, uint32_t max) {
    if (!is_raw_format(path)) return internal("Not a RAW file");
    CV_ASSIGN(Bytes head, file.read_head(kRawScanBytes));
    CV_ASSIGN(Bytes preview, find_embedded_jpeg(head.data(), head.size()));
    return thumbnail_of_bytes(std::make_shared<const Bytes>(std::move(preview)), max);
}

Result<Decoded> load_builtin(const UserFile& file, const std::string& path, uint32_t max) {
    const std::string ext = lower_extension(path);
    using Loader = int (*)(VipsSource*, VipsImage**, ...);
    Loader load = nullptr;
    if (ext == "jpg" || ext == "jpeg") {
        load = vips_jpegload_source;
    } else if (ext == "png") {
        load = vips_pngload_source;
    } else if (ext == "webp") {
        load = vips_webpload_source;
    } else {
        return internal("The image format could not be determined");
    }
    CV_ASSIGN(VipsSource * raw_source, open_source(file));
    SourceRef source(raw_source);
    VipsImage* out = nullptr;
    const int rc = load(source.get(), &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    CV_ASSIGN(Image image, wrap(rc, out, "decoding failed"));
    CV_TRY(check_decode_size(image.width(), image.height()));
    CV_ASSIGN(image, bound(image, max));
    return Decoded{std::move(image), nullptr, nullptr};
}

Result<Decoded> load_last_resort(const std::shared_ptr<const UserFile>& file, const std::string& path,
                                 uint32_t max) {
    if (is_raw_format(path)) {
        // Half size is still 3000 pixels or more for any current camera, enough for every bound
        // below it; the full-size image asks LibRaw for the whole picture itself.
        CV_ASSIGN(Image image, libraw_decode(*file, max <= 2048));
        CV_ASSIGN(image, bound(image, max));
        return Decoded{std::move(image), nullptr, nullptr};
    }
    auto image = open_header(*file);
    std::shared_ptr<const UserFile> keep_open;
    if (!image) {
        // A few loaders read only by name: the verified file's name, kept open while the image lives.
        VipsImage* header =
            vips_image_new_from_file(file->name().c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
        if (!header) return image.error();
        vips_error_clear();
        image = Image(header);
        keep_open = file;
    }
    CV_TRY(check_decode_size(image->width(), image->height()));
    CV_ASSIGN(Image bounded, bound(*image, max));
    return Decoded{std::move(bounded), nullptr, std::move(keep_open)};
}

}  // namespace

const char* source_name(Source source) {
    switch (source) {
        case Source::System:
            return "system";
        case Source::Embedded:
            return "embedded";
        case Source::Builtin:
            return "builtin";
        case Source::LastResort:
            return "last-resort";
    }
    return "unknown";
}

Result<Decoded> load_from(Source source, const std::shared_ptr<const UserFile>& file, const std::string& path,
                          uint32_t max) {
    ensure_vips();
    if (max == 0) return internal("Bound of zero pixels");
    switch (source) {
        case Source::System: {
            CV_ASSIGN(SystemThumbnail thumb, load_system(file, path, max));
            return std::move(thumb.decoded);
        }
        case Source::Embedded:
            return load_embedded(*file, path, max);
        case Source::Builtin:
            return load_builtin(*file, path, max);
        case Source::LastResort:
            return load_last_resort(file, path, max);
    }
    return internal("Unknown source");
}

Result<Decoded> load_from(Source source, const std::string& path, uint32_t max) {
    CV_ASSIGN(UserFile file, UserFile::open(path));
    return load_from(source, std::make_shared<const UserFile>(std::move(file)), path, max);
}

// Where a JPEG's frame header is looked for: nearly always in the first bytes, after the EXIF
// block, else further on behind large colour profiles or preview images.
constexpr size_t kJpegHeadBytes = 64 * 1024;
constexpr size_t kJpegLongHeadBytes = 1024 * 1024;

std::optional<std::pair<uint32_t, uint32_t>> header_size(const UserFile& file, const std::string& path) {
    if (is_raw_format(path)) {
        auto size = libraw_size(file);
        if (!size) return std::nullopt;
        return *size;
    }
    // A JPEG's size is in its frame header, which libjpeg reads from the first bytes at a fraction
    // of the cost of opening the picture through the imaging library; a header beyond them, or
    // any other format, takes that longer way.
    for (const size_t head : {kJpegHeadBytes, kJpegLongHeadBytes}) {
        auto bytes = file.read_head(head);
        if (!bytes || !looks_like_jpeg(bytes->data(), bytes->size())) break;
        if (auto size = jpeg_header_size(bytes->data(), bytes->size())) return size;
        if (bytes->size() < head) break;
    }
    auto header = open_header(file);
    if (!header) {
        vips_error_clear();
        return std::nullopt;
    }
    return std::pair<uint32_t, uint32_t>{header->width(), header->height()};
}

Result<SystemThumbnail> system_thumbnail(const std::shared_ptr<const UserFile>& file, const std::string& path,
                                         uint32_t max) {
    ensure_vips();
    if (max == 0) return internal("Bound of zero pixels");
    return load_system(file, path, max);
}

Result<Image> finish(const Image& image, uint32_t orientation, uint32_t max) {
    CV_ASSIGN(Image bounded, bound(image, max));
    return apply_orientation(bounded, orientation);
}

uint32_t resolve_orientation(const std::string& path, OrientationHint hint) {
    return hint.given ? hint.value : read_exif_orientation(path);
}

// Read through the name of the open file, so the orientation comes from the very file rendered.
uint32_t resolve_orientation(const UserFile& file, OrientationHint hint) {
    return hint.given ? hint.value : read_exif_orientation(file.name());
}

core::Status walk_chain(const std::shared_ptr<const UserFile>& file, const std::string& path, uint32_t max,
                        uint32_t orientation, const std::function<core::Status(const Image&, Source)>& accept,
                        std::string& builtin_error) {
    std::optional<core::AppError> last;
    for (Source source : kChain) {
        auto decoded = load_from(source, file, path, max);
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
    return *last;
}

core::Status walk_chain(const std::string& path, uint32_t max, uint32_t orientation,
                        const std::function<core::Status(const Image&, Source)>& accept,
                        std::string& builtin_error) {
    auto opened = UserFile::open(path);
    if (!opened) {
        builtin_error = opened.error().message;
        return opened.error();
    }
    return walk_chain(std::make_shared<const UserFile>(std::move(opened).value()), path, max, orientation,
                      accept, builtin_error);
}

}  // namespace corvane::image::detail
