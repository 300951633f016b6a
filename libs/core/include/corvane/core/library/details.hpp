// Everything the catalogue knows about one photo or video, for the details panel. Read from the
// catalogue alone: a file deleted from disk still shows with its stored facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/decisions.hpp"
#include "corvane/core/library/entries.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::library {

struct DetailFile {
    std::string name;
    model::FileRole role = model::FileRole::Raster;
    uint64_t size_bytes = 0;

    bool operator==(const DetailFile&) const = default;
};

struct AssetDetails {
    std::string asset_id;
    MediaKind kind = MediaKind::Photo;
    std::string name;
    std::string folder;
    std::vector<DetailFile> files;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    // The EXIF orientation of the file the size is read from: width and height are as stored, so 5 to 8
    // (a quarter turn) shows them the other way round.
    std::optional<uint32_t> orientation;
    std::optional<std::string> camera;
    std::optional<std::string> lens;
    std::optional<uint32_t> iso;
    std::optional<std::string> aperture;
    std::optional<std::string> shutter_speed;
    std::optional<std::string> focal_length;
    std::optional<int64_t> capture_time;
    int64_t modified_at = 0;
    std::optional<int64_t> duration_ms;
    std::optional<double> frame_rate;
    std::optional<std::string> codec;
    // Where the photo's stars, colour label and pick came from; none for a value never changed.
    decisions::MarkSources sources;
};

Result<AssetDetails> asset_details(db::Database& db, const std::string& asset_id);

void to_json(nlohmann::ordered_json& out, const AssetDetails& details);

}  // namespace corvane::core::library
