// The pictures the image scheme serves, made in one place: which of an asset's files a picture is
// made from, its cache entry and version, the renderers tried in turn, the placeholder when none
// succeeds, and how long the web view may keep the answer. The scheme itself only routes to it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/faces.hpp"
#include "corvane/core/model/asset.hpp"
#include "corvane/image/cache.hpp"

namespace corvane::image {

// What a request asks for: a cached size, or first the full-size picture (never cached), with
// `cached` as the size it falls back to when the full-size picture cannot be made.
struct ServedSize {
    ThumbnailSize cached = ThumbnailSize::Grid;
    bool full = false;
};
inline constexpr ServedSize kFullSize{ThumbnailSize::Preview, true};

enum class CachePolicy {
    Immutable,  // the request named the picture's current version: it never changes under this URL
    NoStore,    // anything else, and every placeholder, so that a disk plugged back in shows the photo
};

// Immutable only when the request names a version and it is the current one.
CachePolicy cache_policy(std::optional<uint32_t> requested_version, uint32_t version);

struct ServedImage {
    std::vector<uint8_t> bytes;  // always a JPEG; empty when `unavailable`
    CachePolicy policy = CachePolicy::NoStore;
    // The picture could not be made for want of descriptors or memory, not for anything in the file:
    // a placeholder would stand in for a photo that is fine, so the asker is told to try again.
    bool unavailable = false;
};

// The picture of an asset at a size when the cache holds it: no decode, no placeholder. Never for the
// full size, which is not cached.
std::optional<ServedImage> cached_asset_image(const ThumbnailCache& cache,
                                              const core::model::AssetWithFiles& asset, ServedSize size,
                                              std::optional<uint32_t> requested_version);

// The picture of an asset at a size: from the cache when there, else rendered from the asset's
// first raster file on disk, else its first RAW file, else its video's poster, and stored; a
// placeholder when nothing renders, unless the process is short of descriptors or memory (see
// ServedImage). Never fails.
ServedImage serve_asset_image(const ThumbnailCache& cache, const core::model::AssetWithFiles& asset,
                              ServedSize size, std::optional<uint32_t> requested_version);

// The side of a face crop: the requested one kept within 160 to 1024 pixels, 160 when none is asked for.
uint32_t face_crop_side(std::optional<uint32_t> requested);

struct FaceSource {
    core::faces::FaceBox box;
    core::model::AssetWithFiles asset;
};

// The crop of one face, side x side, from the cache when there, else cut from the photo that
// `locate` finds (called only then) and stored; cached for good, as a face box never moves. No
// value when the face, its photo or its file is gone, or the photo cannot be read.
std::optional<std::vector<uint8_t>> serve_face_image(
    const ThumbnailCache& cache, const std::string& face_id, uint32_t side,
    const std::function<std::optional<FaceSource>()>& locate);

// The crop of one face when the cache holds it.
std::optional<std::vector<uint8_t>> cached_face_image(const ThumbnailCache& cache, const std::string& face_id,
                                                      uint32_t side);

// A 160 x 160 checkerboard in a 4-pixel frame, as PNG: shows the scheme works at all.
std::vector<uint8_t> generate_test_pattern_png();

}  // namespace corvane::image
