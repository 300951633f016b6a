#include "corvane/image/pipeline.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "corvane/core/fs_util.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/image/thumbnail.hpp"
#include "corvane/image/video.hpp"

namespace corvane::image {

namespace {

using core::model::AssetFile;
using core::model::AssetWithFiles;
using core::model::FileRole;

// The fallbacks are the image scheme's events: logged under its target, which log filters name.
constexpr std::string_view kLogTarget = "corvane_desktop_lib::protocol";
constexpr uint32_t kFaceMin = 160;
constexpr uint32_t kFaceMax = 1024;
// A cached file of exactly this size is the placeholder an earlier version stored: render again.
constexpr size_t kStalePlaceholderSize = 10232;

// The first file of a role, taken only if it is on disk; a missing first file is not replaced by
// a later one of the same role.
const AssetFile* first_existing(const AssetWithFiles& asset, FileRole role) {
    for (const auto& file : asset.files) {
        if (file.file_role != role) continue;
        return core::file_ops::path_exists(file.file_path) ? &file : nullptr;
    }
    return nullptr;
}

// As the catalogue stores it: 0 and 1 mean "read the file itself".
OrientationHint hint_of(const AssetFile& file) {
    return {file.orientation > 1, file.orientation};
}

std::string file_stem_label(const std::string& path) {
    const std::string stem = std::filesystem::path(path).stem().string();
    return stem.empty() ? "RAW" : core::text::sanitize_utf8(stem);
}

std::string asset_key(const AssetWithFiles& asset) {
    return asset.asset.id + "_v" + std::to_string(asset.preview_version());
}

std::string face_key(const std::string& face_id, uint32_t side) {
    return "face_v2_" + face_id + "_" + std::to_string(side);
}

// Whether a decode that failed was short of descriptors or memory rather than let down by the file:
// the file is opened as a decoder would, a few descriptors at once, and one of them fails for the
// process's want. A file that cannot be read for itself (gone, no permission) says no.
bool resources_short(const std::string& path) {
    constexpr int kProbes = 4;
    core::file_ops::UniqueFd probes[kProbes];
    for (auto& probe : probes) {
        probe = core::file_ops::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!probe) return errno == EMFILE || errno == ENFILE || errno == ENOMEM;
    }
    return false;
}

}  // namespace

CachePolicy cache_policy(std::optional<uint32_t> requested_version, uint32_t version) {
    return requested_version && *requested_version == version ? CachePolicy::Immutable : CachePolicy::NoStore;
}

std::optional<ServedImage> cached_asset_image(const ThumbnailCache& cache, const AssetWithFiles& asset,
                                              ServedSize size, std::optional<uint32_t> requested_version) {
    if (size.full) return std::nullopt;
    auto bytes = cache.read(asset_key(asset), size.cached);
    if (!bytes || bytes->size() == kStalePlaceholderSize) return std::nullopt;
    return ServedImage{std::move(*bytes), cache_policy(requested_version, asset.preview_version())};
}

ServedImage serve_asset_image(const ThumbnailCache& cache, const AssetWithFiles& asset, ServedSize size,
                              std::optional<uint32_t> requested_version) {
    const std::string& id = asset.asset.id;
    const uint32_t version = asset.preview_version();
    const CachePolicy policy = cache_policy(requested_version, version);
    const std::string key = asset_key(asset);
    const uint32_t bound = thumbnail_size_bound(size.cached);

    if (auto cached = cached_asset_image(cache, asset, size, requested_version)) return std::move(*cached);

    const AssetFile* raster = first_existing(asset, FileRole::Raster);
    const AssetFile* raw = first_existing(asset, FileRole::Raw);
    const AssetFile* video = first_existing(asset, FileRole::Video);
    const AssetFile* photo = raster ? raster : raw;

    if (size.full && photo) {
        auto full = generate_full_bytes(photo->file_path, hint_of(*photo));
        if (full) return {std::move(*full), policy};
        core::log::warn(kLogTarget, "Full-size decode failed",
                        {{"asset_id", id}, {"error", full.error().message}});
    }

    std::optional<Bytes> rendered;
    std::string placeholder_label = id;
    if (photo) {
        auto bytes = generate_thumbnail_bytes(photo->file_path, bound, hint_of(*photo));
        if (bytes) {
            rendered = std::move(*bytes);
        } else {
            core::log::warn(kLogTarget,
                            raster ? "Failed to decode raster image, falling back to placeholder"
                                   : "Failed to decode RAW image, falling back to placeholder",
                            {{"asset_id", id}, {"error", bytes.error().message}});
            if (!raster) placeholder_label = file_stem_label(raw->file_path);
        }
    } else if (video) {
        rendered = video_poster_jpeg(video->file_path, bound);
    }

    if (!rendered) {
        if (photo && resources_short(photo->file_path)) {
            core::log::warn(kLogTarget,
                            "No picture made for want of descriptors or memory; the asker may retry",
                            {{"asset_id", id}});
            return {{}, CachePolicy::NoStore, true};
        }
        return {generate_raw_placeholder(placeholder_label, bound), CachePolicy::NoStore};
    }
    // The answer goes out now; the entry is written and synced behind it, and read() serves these
    // bytes until the file is in place.
    cache.store_later(key, size.cached, *rendered);
    return {std::move(*rendered), policy};
}

std::optional<Bytes> cached_face_image(const ThumbnailCache& cache, const std::string& face_id,
                                       uint32_t side) {
    return cache.read(face_key(face_id, side), ThumbnailSize::Micro);
}

uint32_t face_crop_side(std::optional<uint32_t> requested) {
    return requested ? std::clamp(*requested, kFaceMin, kFaceMax) : kFaceMin;
}

std::optional<Bytes> serve_face_image(const ThumbnailCache& cache, const std::string& face_id, uint32_t side,
                                      const std::function<std::optional<FaceSource>()>& locate) {
    const std::string key = face_key(face_id, side);
    if (auto bytes = cache.read(key, ThumbnailSize::Micro)) return bytes;
    const auto source = locate();
    if (!source) return std::nullopt;
    const AssetFile* file = source->asset.first_file(FileRole::Raster);
    if (!file) file = source->asset.first_file(FileRole::Raw);
    if (!file || !core::file_ops::path_exists(file->file_path)) return std::nullopt;
    // The stored orientation is the one the face box was measured on, 0 and 1 included.
    const core::faces::FaceBox& box = source->box;
    auto crop = generate_face_crop(file->file_path, side, {true, file->orientation}, box.x, box.y, box.width,
                                   box.height);
    if (!crop) return std::nullopt;
    cache.store_later(key, ThumbnailSize::Micro, *crop);
    return std::move(crop).value();
}

std::vector<uint8_t> generate_test_pattern_png() {
    constexpr uint32_t kSide = 160;
    Pixels pixels{kSide, kSide, 4, std::vector<uint8_t>(kSide * kSide * 4)};
    for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < kSide; ++x) {
            uint8_t* p = &pixels.data[(static_cast<size_t>(y) * kSide + x) * 4];
            const bool inside = x >= 4 && x <= 155 && y >= 4 && y <= 155;
            if (!inside) {
                p[0] = 56, p[1] = 189, p[2] = 248;
            } else if ((x / 16 + y / 16) % 2 == 1) {
                p[0] = 15, p[1] = 23, p[2] = 42;
            } else {
                p[0] = 30, p[1] = 41, p[2] = 59;
            }
            p[3] = 255;
        }
    }
    auto image = Image::from_pixels(pixels);
    if (!image) return {};
    auto png = encode_png(*image);
    return png ? std::move(png).value() : std::vector<uint8_t>{};
}

}  // namespace corvane::image
