// A catalogued photo or video, its files and its camera data, as every subsystem reads them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/model/words.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::model {

enum class SelectionState { Unreviewed, Picked, Rejected };
enum class ColorLabel { None, Red, Yellow, Green, Blue, Purple };
enum class AssetStatus { Available, Missing, Offline };
enum class FileRole { Raw, Raster, Sidecar, Video };

template <>
struct WordsOf<SelectionState> {
    static constexpr std::array<std::string_view, 3> words = {"unreviewed", "picked", "rejected"};
};
template <>
struct WordsOf<ColorLabel> {
    static constexpr std::array<std::string_view, 6> words = {"none",  "red",  "yellow",
                                                              "green", "blue", "purple"};
};
template <>
struct WordsOf<AssetStatus> {
    static constexpr std::array<std::string_view, 3> words = {"available", "missing", "offline"};
};
template <>
struct WordsOf<FileRole> {
    static constexpr std::array<std::string_view, 4> words = {"raw", "raster", "sidecar", "video"};
};

struct Asset {
    std::string id;
    int64_t created_at = 0;
    int64_t imported_at = 0;
    uint8_t rating = 0;
    SelectionState selection_state = SelectionState::Unreviewed;
    ColorLabel color_label = ColorLabel::None;
    float aspect_ratio = 1.5f;
    AssetStatus status = AssetStatus::Available;
    // Read with the photo so that a list of the shoot needs no second pass for its turns; they are
    // written only as decisions, never with the asset's own row.
    uint32_t rotation_intent = 0;
    uint32_t rotation_applied = 0;

    bool operator==(const Asset&) const = default;
};

struct AssetFile {
    std::string id;
    std::string asset_id;
    FileRole file_role = FileRole::Raster;
    std::string file_path;
    int64_t file_size = 0;
    std::optional<std::string> file_hash;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t orientation = 1;
    int64_t modified_at = 0;

    bool operator==(const AssetFile&) const = default;
};

struct AssetWithFiles {
    Asset asset;
    std::vector<AssetFile> files;

    // The first file of the role in the catalogue's order, or null.
    const AssetFile* first_file(FileRole role) const;
    // The orientation of the file the previews are made from: the first raster file that exists on
    // disk, else the first raw one; 0 reads as 1, and a photo without such a file has version 1.
    // Image URLs and cache keys carry it, so a turned photo is rendered anew.
    uint32_t preview_version() const;
    // The same, with `exists` telling which file paths are on disk (a caller that has just read
    // the folder knows without a look at each file).
    uint32_t preview_version(const std::function<bool(const std::string&)>& exists) const;

    bool operator==(const AssetWithFiles&) const = default;
};

struct AssetMetadata {
    std::string asset_id;
    std::optional<std::string> camera_make;
    std::optional<std::string> camera_model;
    std::optional<std::string> lens;
    std::optional<uint32_t> iso;
    std::optional<std::string> shutter_speed;
    std::optional<std::string> aperture;
    std::optional<std::string> focal_length;
    std::optional<int64_t> capture_date;

    // A short camera name: the model alone when it already starts with the make's first word.
    std::optional<std::string> camera_label() const;
    // "1/250 · f/2.8 · ISO 400 · 50 mm" from the parts present.
    std::optional<std::string> exposure_label() const;

    bool operator==(const AssetMetadata&) const = default;
};

// A colour label from JSON: one of the six words, or the one-member object {"word": null}.
// The error text names the value and the accepted words, or the JSON type.
Result<ColorLabel> color_label_from_json(const nlohmann::json& value);

}  // namespace corvane::core::model
