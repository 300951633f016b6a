/*
 * Gathers what the catalogue knows about one asset into a single record and writes that record as
 * JSON. The asset and its files are read first, since without a primary file there is nothing to
 * describe; metadata, video facts and mark sources are then added by separate reads. Facts that
 * are absent stay unset and become null in the JSON, so its keys are the same for photos and
 * videos.
 */
#include "corvane/core/library/details.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/library/roots.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::library {

using model::FileRole;

namespace {

// The RAW's pixel size wins when it has one, so a pair reports the sensor's full size.
const model::AssetFile* dimension_file(const model::AssetWithFiles& asset) {
    for (const auto& f : asset.files) {
        if (f.file_role == FileRole::Raw && f.width != 0 && f.height != 0) return &f;
    }
    // A RAW without a full size falls through to the first file that has one: a RAW of 0 by 0
    // beside a JPEG of 6000 by 4000 gives the JPEG.
    for (const auto& f : asset.files) {
        if (f.width != 0 && f.height != 0) return &f;
    }
    return nullptr;
}

}  // namespace

// Metadata that is absent leaves the camera facts unset, but a failed metadata read fails the
// whole call, unlike in file_entries, which goes on without it.
Result<AssetDetails> asset_details(db::Database& db, const std::string& asset_id) {
    CV_ASSIGN(auto found,
              db.with_read([&](db::Connection& c) { return db::AssetRepository::get_asset(c, asset_id); }));
    if (!found) return AppError::not_found("Asset", asset_id);
    CV_ASSIGN(auto metadata, db.with_read([&](db::Connection& c) {
        return db::AssetRepository::get_metadata(c, asset_id);
    }));
    const auto& asset = *found;
    const auto* primary = primary_file(asset);
    if (primary == nullptr) return AppError::not_found("Asset file", asset_id);

    AssetDetails d;
    d.asset_id = asset_id;
    d.kind = primary->file_role == FileRole::Video ? MediaKind::Video : MediaKind::Photo;
    d.name = folder_name(primary->file_path);
    d.folder = text::sanitize_utf8(std::filesystem::path(primary->file_path).parent_path().native());
    for (const auto& f : asset.files) {
        // A negative size would wrap when cast, -1 becoming 18446744073709551615, so it is
        // reported as 0.
        d.files.push_back(DetailFile{folder_name(f.file_path), f.file_role,
                                     f.file_size > 0 ? static_cast<uint64_t>(f.file_size) : 0});
    }
    if (const auto* dims = dimension_file(asset)) {
        // All three values come from the same file, because a width and height only make sense
        // with their own orientation. Orientation 0 is reported as 1.
        d.width = dims->width;
        d.height = dims->height;
        d.orientation = dims->orientation == 0 ? 1 : dims->orientation;
    }
    if (metadata) {
        d.camera = metadata->camera_label();
        // A lens of nothing but blanks counts as absent; any other text is kept untrimmed.
        if (metadata->lens && !text::trim(*metadata->lens).empty()) d.lens = metadata->lens;
        d.iso = metadata->iso;
        d.aperture = metadata->aperture;
        d.shutter_speed = metadata->shutter_speed;
        d.focal_length = metadata->focal_length;
        d.capture_time = metadata->capture_date;
    }
    // For a pair this is the raster file's time, even when the dimensions above came from the RAW.
    d.modified_at = primary->modified_at;
    CV_ASSIGN(auto videos, video_rows(db, {asset_id}));
    if (auto it = videos.find(asset_id); it != videos.end()) {
        d.duration_ms = it->second.duration_ms;
        d.frame_rate = it->second.frame_rate;
        d.codec = it->second.codec;
    }
    CV_ASSIGN(d.sources, decisions::mark_sources(db, asset_id));
    return d;
}

void to_json(nlohmann::ordered_json& out, const AssetDetails& d) {
    // Tests whether a value is present, not whether it is zero: a stored 0 is written as 0, and
    // null means unknown.
    auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
    out = nlohmann::ordered_json::object();
    out["asset_id"] = d.asset_id;
    out["kind"] = to_word(d.kind);
    out["name"] = d.name;
    out["folder"] = d.folder;
    auto files = nlohmann::ordered_json::array();
    for (const auto& f : d.files) {
        nlohmann::ordered_json file;
        file["name"] = f.name;
        file["role"] = model::to_word(f.role);
        file["size_bytes"] = f.size_bytes;
        files.push_back(std::move(file));
    }
    out["files"] = std::move(files);
    out["width"] = opt(d.width);
    out["height"] = opt(d.height);
    out["orientation"] = opt(d.orientation);
    out["camera"] = opt(d.camera);
    out["lens"] = opt(d.lens);
    out["iso"] = opt(d.iso);
    out["aperture"] = opt(d.aperture);
    out["shutter_speed"] = opt(d.shutter_speed);
    out["focal_length"] = opt(d.focal_length);
    out["capture_time"] = opt(d.capture_time);
    out["modified_at"] = d.modified_at;
    out["duration_ms"] = opt(d.duration_ms);
    out["frame_rate"] = opt(d.frame_rate);
    out["codec"] = opt(d.codec);
    auto source = [](const std::optional<decisions::MarkSource>& v) {
        return v ? nlohmann::ordered_json(decisions::to_word(*v)) : nlohmann::ordered_json(nullptr);
    };
    out["rating_source"] = source(d.sources.rating);
    out["label_source"] = source(d.sources.color_label);
    out["decision_source"] = source(d.sources.decision);
}

}  // namespace corvane::core::library
