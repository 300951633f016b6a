// The chain of sources every renderer walks, one small loader per source, and the one place that
// turns a decoded picture upright and bounds it. Private to the library; the tests reach each
// source through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"
#include "corvane/image/thumbnail.hpp"
#include "user_file.hpp"

namespace corvane::image::detail {

enum class Source {
    System,      // libvips shrink-on-load (LibRaw's embedded thumbnail for RAW files)
    Embedded,    // the JPEG preview found by scanning a RAW file (RAW files only)
    Builtin,     // JPEG, PNG and WebP chosen by the extension
    LastResort,  // any format libvips reads, found by content; LibRaw's decode for RAW files
};

inline constexpr Source kChain[] = {Source::System, Source::Embedded, Source::Builtin, Source::LastResort};

const char* source_name(Source source);

// A picture in its stored orientation, already fitted within max x max where the source can do
// it on load. `keep` holds bytes a lazily decoded image still reads from, `file` the open file
// behind a loader that reads by name.
struct Decoded {
    Image image;
    std::shared_ptr<const Bytes> keep;
    std::shared_ptr<const UserFile> file;
};

// One source; an error means "try the next one". `path` names the file for its extension; every
// read goes through `file`.
core::Result<Decoded> load_from(Source source, const std::shared_ptr<const UserFile>& file,
                                const std::string& path, uint32_t max);
// The same after opening the file.
core::Result<Decoded> load_from(Source source, const std::string& path, uint32_t max);

// The system thumbnailer: a picture in the stored orientation fitted to the bound (refused under
// three quarters of it on both sides). Where the camera's JPEG inside a RAW file already fits the
// bound and names no turn of its own, `jpeg` holds its bytes, to be passed on untouched.
struct SystemThumbnail {
    Decoded decoded;
    std::optional<Bytes> jpeg;
};
core::Result<SystemThumbnail> system_thumbnail(const std::shared_ptr<const UserFile>& file,
                                               const std::string& path, uint32_t max);

// The picture's header size (see read_image_size).
std::optional<std::pair<uint32_t, uint32_t>> header_size(const UserFile& file, const std::string& path);

// Fits within max x max (never enlarging) and turns upright.
core::Result<Image> finish(const Image& image, uint32_t orientation, uint32_t max);

// The orientation to apply: the given one, else the file's EXIF orientation.
uint32_t resolve_orientation(const std::string& path, OrientationHint hint);
uint32_t resolve_orientation(const UserFile& file, OrientationHint hint);

// Walks the chain; each candidate is finished and handed to `accept` (which encodes it or copies
// it into memory: the step at which a lazy decode really reads the file). The first accepted
// candidate wins. On failure `builtin_error` holds the error of the built-in decoders (else of the
// last source), the one the callers report.
core::Status walk_chain(const std::shared_ptr<const UserFile>& file, const std::string& path, uint32_t max,
                        uint32_t orientation,
                        const std::function<core::Status(const Image& upright, Source source)>& accept,
                        std::string& builtin_error);
// The same after opening the file.
core::Status walk_chain(const std::string& path, uint32_t max, uint32_t orientation,
                        const std::function<core::Status(const Image& upright, Source source)>& accept,
                        std::string& builtin_error);

}  // namespace corvane::image::detail
