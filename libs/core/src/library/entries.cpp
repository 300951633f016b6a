#include "corvane/core/library/entries.hpp"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/file_ops/fs_util.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"

namespace corvane::core::library {

using model::AssetFile;
using model::AssetWithFiles;
using model::FileRole;

namespace {

const AssetFile* first_of(const AssetWithFiles& asset, FileRole role) {
    for (const auto& f : asset.files) {
        if (f.file_role == role) return &f;
    }
    return nullptr;
}

std::string file_name_of(const std::string& path) {
    return text::sanitize_utf8(std::filesystem::path(path).filename().native());
}

std::optional<std::string> extension_of(const std::string& path) {
    const auto name = file_name_of(path);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return std::nullopt;
    return text::to_upper(std::string_view(name).substr(dot + 1));
}

FileEntry make_entry(const AssetWithFiles& asset, const AssetFile& primary,
                     const std::optional<model::AssetMetadata>& metadata, const VideoRow* video) {
    FileEntry e;
    e.asset_id = asset.asset.id;
    e.kind = primary.file_role == FileRole::Video ? MediaKind::Video : MediaKind::Photo;
    e.name = file_name_of(primary.file_path);
    e.path = primary.file_path;
    for (FileRole role : {FileRole::Raw, FileRole::Raster, FileRole::Video}) {
        for (const auto& f : asset.files) {
            if (f.file_role != role) continue;
            if (auto ext = extension_of(f.file_path)) e.formats.push_back(std::move(*ext));
        }
    }
    for (const auto& f : asset.files) {
        if (f.file_role != FileRole::Sidecar && f.file_size > 0) e.size_bytes += static_cast<uint64_t>(f.file_size);
    }
    e.modified_at = primary.modified_at;
    if (metadata) {
        e.capture_time = metadata->capture_date;
        e.camera = metadata->camera_label();
        e.lens = metadata->lens;
    }
    if (video) e.duration_ms = video->duration_ms;
    e.has_raw = first_of(asset, FileRole::Raw) != nullptr;
    e.is_pair = e.has_raw && first_of(asset, FileRole::Raster) != nullptr;
    e.preview_version = asset.preview_version();
    return e;
}

}  // namespace

const AssetFile* primary_file(const AssetWithFiles& asset) {
    for (FileRole role : {FileRole::Raster, FileRole::Raw, FileRole::Video}) {
        if (const auto* f = first_of(asset, role)) return f;
    }
    return nullptr;
}

Result<std::unordered_map<std::string, VideoRow>> video_rows(db::Database& db, const std::vector<std::string>& ids) {
    std::unordered_map<std::string, VideoRow> out;
    if (ids.empty()) return out;
    CV_TRY(db.with_read([&](db::Connection& c) -> Status {
        for (size_t start = 0; start < ids.size(); start += db::kIdChunk) {
            const size_t end = std::min(ids.size(), start + db::kIdChunk);
            CV_ASSIGN(auto stmt, c.prepare("SELECT asset_id, duration_ms, frame_rate, codec FROM asset_video "
                                           "WHERE asset_id IN (" + db::placeholders(end - start) + ")"));
            for (size_t i = start; i < end; ++i) stmt.bind(static_cast<int>(i - start + 1), ids[i]);
            while (true) {
                CV_ASSIGN(const bool more, stmt.step());
                if (!more) break;
                auto row = stmt.row();
                auto id = row.text(0);
                VideoRow v{row.opt_i64(1), row.opt_f64(2), row.opt_text(3)};
                CV_TRY(row.status());
                out[std::move(id)] = std::move(v);
            }
        }
        return ok();
    }));
    return out;
}

Result<std::vector<FileEntry>> file_entries(db::Database& db, const std::vector<std::string>& ids) {
    CV_ASSIGN(auto assets, db.with_read([&](db::Connection& c) { return db::AssetRepository::get_assets_by_ids(c, ids); }));
    CV_ASSIGN(auto videos, video_rows(db, ids));
    std::vector<FileEntry> out;
    out.reserve(assets.size());
    for (const auto& asset : assets) {
        const auto* primary = primary_file(asset);
        if (primary == nullptr) continue;
        auto metadata = db.with_read([&](db::Connection& c) { return db::AssetRepository::get_metadata(c, asset.asset.id); });
        // An unreadable metadata row only costs the entry its camera facts.
        const std::optional<model::AssetMetadata> meta = metadata ? *metadata : std::nullopt;
        const auto video = videos.find(asset.asset.id);
        out.push_back(make_entry(asset, *primary, meta, video == videos.end() ? nullptr : &video->second));
    }
    return out;
}

Result<std::vector<FileEntry>> entries_of(db::Database& db, const std::vector<std::string>& ids) {
    CV_ASSIGN(auto entries, file_entries(db, ids));
    std::unordered_map<std::string, size_t> position;
    for (size_t i = 0; i < ids.size(); ++i) position[ids[i]] = i;
    std::vector<FileEntry> kept;
    for (auto& e : entries) {
        if (file_ops::path_exists(e.path)) kept.push_back(std::move(e));
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const FileEntry& a, const FileEntry& b) { return position[a.asset_id] < position[b.asset_id]; });
    return kept;
}

Result<std::vector<std::pair<std::string, std::string>>> videos_to_probe(db::Database& db,
                                                                         const std::vector<std::string>& ids) {
    CV_ASSIGN(auto probed, video_rows(db, ids));
    CV_ASSIGN(auto assets, db.with_conn([&](db::Connection& c) { return db::AssetRepository::get_assets_by_ids(c, ids); }));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& asset : assets) {
        if (probed.contains(asset.asset.id)) continue;
        const auto* video = first_of(asset, FileRole::Video);
        if (video != nullptr && file_ops::path_exists(video->file_path)) out.emplace_back(asset.asset.id, video->file_path);
    }
    return out;
}

Status record_video(db::Database& db, const std::string& asset_id, const std::optional<model::VideoInfo>& info) {
    const model::VideoInfo facts = info.value_or(model::VideoInfo{});
    return db.with_conn([&](db::Connection& c) -> Status {
        return db::transaction(c, [&]() -> Status {
            CV_ASSIGN(auto upsert,
                      c.prepare("INSERT INTO asset_video (asset_id, probed_at, duration_ms, frame_rate, codec) "
                                "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(asset_id) DO UPDATE SET "
                                "probed_at = excluded.probed_at, duration_ms = excluded.duration_ms, "
                                "frame_rate = excluded.frame_rate, codec = excluded.codec"));
            upsert.bind(1, asset_id).bind(2, now_ms()).bind(3, facts.duration_ms).bind(4, facts.fps).bind(5, facts.codec);
            CV_TRY(upsert.run());
            if (facts.width && facts.height) {
                CV_ASSIGN(auto size, c.prepare("UPDATE asset_files SET width = ?, height = ? "
                                               "WHERE asset_id = ? AND file_role = 'video'"));
                size.bind(1, *facts.width).bind(2, *facts.height).bind(3, asset_id);
                CV_TRY(size.run());
            }
            if (facts.created_ms) {
                CV_ASSIGN(auto capture,
                          c.prepare("INSERT INTO asset_metadata (asset_id, capture_date) VALUES (?1, ?2) "
                                    "ON CONFLICT(asset_id) DO UPDATE SET capture_date = excluded.capture_date "
                                    "WHERE asset_metadata.capture_date IS NULL"));
                capture.bind(1, asset_id).bind(2, *facts.created_ms);
                CV_TRY(capture.run());
                CV_ASSIGN(auto created, c.prepare("UPDATE assets SET created_at = ? WHERE id = ?"));
                created.bind(1, *facts.created_ms).bind(2, asset_id);
                CV_TRY(created.run());
            }
            return ok();
        });
    });
}

std::string_view to_word(MediaKind kind) { return kind == MediaKind::Video ? "video" : "photo"; }

void to_json(nlohmann::ordered_json& out, const FileEntry& e) {
    auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
    out = nlohmann::ordered_json::object();
    out["asset_id"] = e.asset_id;
    out["kind"] = to_word(e.kind);
    out["name"] = e.name;
    out["path"] = e.path;
    out["formats"] = e.formats;
    out["size_bytes"] = e.size_bytes;
    out["modified_at"] = e.modified_at;
    out["capture_time"] = opt(e.capture_time);
    out["camera"] = opt(e.camera);
    out["lens"] = opt(e.lens);
    out["duration_ms"] = opt(e.duration_ms);
    out["has_raw"] = e.has_raw;
    out["is_pair"] = e.is_pair;
    out["preview_version"] = e.preview_version;
}

}  // namespace corvane::core::library
