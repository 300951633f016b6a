/*
 * Turns catalogued assets into the entries a file listing shows, and finds and records the videos
 * that need probing. Entries are built in one place, make_entry, which is fed along two paths:
 * file_entries reads whole assets by id, while catalogued_entries reuses the rows folder_catalogue
 * has already read and falls back to file_entries for assets those rows do not fully cover. A set
 * of paths just seen on disk can be passed along to spare file system lookups. Both paths leave
 * out an asset without a primary file.
 */
#include "corvane/core/library/entries.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/file_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"

namespace corvane::core::library {

using model::AssetFile;
using model::AssetWithFiles;
using model::FileRole;

namespace {

std::string file_name_of(const std::string& path) {
    return text::sanitize_utf8(file_ops::last_component(path));
}

// The last dot decides: "a.b.cr3" gives "CR3" and ".nef" gives "NEF", while "name" and "name."
// give nothing.
std::optional<std::string> extension_of(const std::string& path) {
    const auto name = file_name_of(path);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return std::nullopt;
    return text::to_upper(std::string_view(name).substr(dot + 1));
}

// The photos of a folder mostly come from one or two cameras: the label of the last make and
// model asked for is given again without working it out anew.
class CameraLabels {
  public:
    // Only the last label is kept, so cameras that alternate are worked out each time. Without
    // known_, a first photo with neither make nor model would match the empty fields and never be
    // asked for its label.
    std::optional<std::string> of(const model::AssetMetadata& m) {
        if (!known_ || m.camera_make != make_ || m.camera_model != model_) {
            make_ = m.camera_make;
            model_ = m.camera_model;
            label_ = m.camera_label();
            known_ = true;
        }
        return label_;
    }

  private:
    bool known_ = false;
    std::optional<std::string> make_;
    std::optional<std::string> model_;
    std::optional<std::string> label_;
};

// Needs the asset with all its files, since size, formats and the pair flag are drawn from the
// whole list. A null metadata or video pointer just leaves the matching facts unset.
FileEntry make_entry(const AssetWithFiles& asset, const AssetFile& primary,
                     const model::AssetMetadata* metadata, const VideoRow* video, CameraLabels& labels,
                     const std::function<bool(const std::string&)>& exists) {
    FileEntry e;
    e.asset_id = asset.asset.id;
    e.kind = primary.file_role == FileRole::Video ? MediaKind::Video : MediaKind::Photo;
    e.name = file_name_of(primary.file_path);
    // Kept byte for byte, unlike the name, because entries_of looks the file up on disk by it.
    e.path = primary.file_path;
    // The outer loop fixes the order by role, whatever order the files are stored in. It differs
    // from the order in primary_file: a pair of A.CR3 and A.JPG is named A.JPG but lists CR3
    // before JPG.
    for (FileRole role : {FileRole::Raw, FileRole::Raster, FileRole::Video}) {
        for (const auto& f : asset.files) {
            if (f.file_role != role) continue;
            if (auto ext = extension_of(f.file_path)) e.formats.push_back(std::move(*ext));
        }
    }
    // Sidecars do not count: a RAW of 25000000 bytes, a JPEG of 8000000 and a sidecar of 4000 give
    // 33000000.
    for (const auto& f : asset.files) {
        if (f.file_role != FileRole::Sidecar && f.file_size > 0)
            e.size_bytes += static_cast<uint64_t>(f.file_size);
    }
    e.modified_at = primary.modified_at;
    if (metadata) {
        e.capture_time = metadata->capture_date;
        e.camera = labels.of(*metadata);
        e.lens = metadata->lens;
    }
    if (video) e.duration_ms = video->duration_ms;
    e.has_raw = asset.first_file(FileRole::Raw) != nullptr;
    e.is_pair = e.has_raw && asset.first_file(FileRole::Raster) != nullptr;
    e.preview_version = asset.preview_version(exists);
    return e;
}

// A path counts as there when the listing just saw it on disk; any other is looked up.
std::function<bool(const std::string&)> seen_or_existing(const std::unordered_set<std::string>* on_disk) {
    // The pointer is captured, not the set, so the set must outlive the returned function. With a
    // null pointer the disk is asked for each path.
    return [on_disk](const std::string& path) {
        return (on_disk != nullptr && on_disk->contains(path)) || file_ops::path_exists(path);
    };
}

}  // namespace

// The raster file stands for a pair, with the RAW next and a video last. An asset holding none of
// these roles, such as a lone sidecar, gives null, which callers must check.
const AssetFile* primary_file(const AssetWithFiles& asset) {
    for (FileRole role : {FileRole::Raster, FileRole::Raw, FileRole::Video}) {
        if (const auto* f = asset.first_file(role)) return f;
    }
    return nullptr;
}

Result<std::unordered_map<std::string, VideoRow>> video_rows(db::Database& db,
                                                             const std::vector<std::string>& ids) {
    if (ids.empty()) return std::unordered_map<std::string, VideoRow>();
    return db.with_read([&](db::Connection& c) { return db::FileRepository::video_facts(c, ids); });
}

// The result follows the order the database returns, not that of ids, and can be shorter than ids;
// entries_of restores the order where it matters.
Result<std::vector<FileEntry>> file_entries(db::Database& db, const std::vector<std::string>& ids,
                                            const std::unordered_set<std::string>* on_disk) {
    if (ids.empty()) return std::vector<FileEntry>();
    CV_ASSIGN(auto assets, db.with_read([&](db::Connection& c) {
        return db::AssetRepository::get_assets_by_ids(c, ids);
    }));
    CV_ASSIGN(auto videos, video_rows(db, ids));
    // An unreadable metadata row only costs its entry the camera facts; failing to read any costs
    // every entry its facts, never the listing.
    auto metadata = db.with_read([&](db::Connection& c) { return db::AssetRepository::metadata_of(c, ids); });
    std::vector<FileEntry> out;
    out.reserve(assets.size());
    CameraLabels labels;
    const auto exists = seen_or_existing(on_disk);
    for (const auto& asset : assets) {
        const auto* primary = primary_file(asset);
        if (primary == nullptr) continue;
        const model::AssetMetadata* meta = nullptr;
        if (metadata) {
            // Points into the metadata map, which must stay unchanged until the entry is made.
            if (const auto found = metadata->find(asset.asset.id); found != metadata->end())
                meta = &found->second;
        }
        const auto video = videos.find(asset.asset.id);
        out.push_back(make_entry(asset, *primary, meta, video == videos.end() ? nullptr : &video->second,
                                 labels, exists));
    }
    return out;
}

// The pointer leads into the catalogue's own files and holds only as long as they stay in place.
// An unknown path gives null.
const std::string* FolderCatalogue::asset_of(const std::string& path) const {
    const auto found = by_path.find(path);
    return found == by_path.end() ? nullptr : &files[found->second].file.asset_id;
}

Result<FolderCatalogue> folder_catalogue(db::Database& db, const std::string& folder) {
    FolderCatalogue catalogue;
    CV_ASSIGN(catalogue.files,
              db.with_read([&](db::Connection& c) { return db::FileRepository::own_files(c, folder); }));
    catalogue.by_path.reserve(catalogue.files.size());
    // Positions are stored, so the files must not be reordered or erased afterwards. A path that
    // occurs twice keeps its first position.
    for (size_t i = 0; i < catalogue.files.size(); ++i)
        catalogue.by_path.emplace(catalogue.files[i].file.file_path, i);
    return catalogue;
}

// Uses the catalogue up: paths and camera facts are moved out of it, so it serves one call, and
// ids must not repeat. Assets that had to be looked up come last, so the result does not follow
// the order of ids.
Result<std::vector<FileEntry>> catalogued_entries(db::Database& db, FolderCatalogue& catalogue,
                                                  const std::vector<std::string>& ids,
                                                  const std::unordered_set<std::string>* on_disk) {
    // The keys are views of the asset ids inside the catalogue, so those strings must stay
    // untouched while the map is in use.
    std::unordered_map<std::string_view, std::vector<size_t>> files_of;
    files_of.reserve(catalogue.files.size());
    for (size_t i = 0; i < catalogue.files.size(); ++i)
        files_of[catalogue.files[i].file.asset_id].push_back(i);
    const auto exists = seen_or_existing(on_disk);
    std::vector<FileEntry> out;
    out.reserve(ids.size());
    std::vector<std::string> elsewhere;
    CameraLabels labels;
    for (const auto& id : ids) {
        const auto found = files_of.find(id);
        // An asset is built from these rows only if they hold all its files. With asset_files at 2
        // and one row here, building it would miss a file and could lose the pair flag or part of
        // the size, so it is read whole instead.
        if (found == files_of.end() || static_cast<int64_t>(found->second.size()) !=
                                           catalogue.files[found->second.front()].asset_files) {
            elsewhere.push_back(id);
            continue;
        }
        auto& positions = found->second;
        // Must come before the first position is read below, because camera and duration are taken
        // from that file. Only positions are sorted; moving the files themselves would break
        // by_path.
        std::sort(positions.begin(), positions.end(), [&](size_t a, size_t b) {
            const auto& x = catalogue.files[a];
            const auto& y = catalogue.files[b];
            return std::tie(x.role_word, x.row) < std::tie(y.role_word, y.row);
        });
        auto& first = catalogue.files[positions.front()];
        AssetWithFiles asset;
        asset.asset.id = id;
        const auto camera = std::move(first.camera);
        // Only the duration is read when an entry is made, so the other two facts can stay empty.
        const VideoRow video{first.duration_ms, std::nullopt, std::nullopt};
        asset.files.reserve(positions.size());
        // The asset id stays behind: the map's keys still look at it.
        for (const size_t i : positions) {
            auto& file = catalogue.files[i].file;
            model::AssetFile moved;
            moved.asset_id = file.asset_id;
            moved.file_role = file.file_role;
            moved.file_path = std::move(file.file_path);
            moved.file_size = file.file_size;
            moved.orientation = file.orientation;
            moved.modified_at = file.modified_at;
            asset.files.push_back(std::move(moved));
        }
        const auto* primary = primary_file(asset);
        if (primary == nullptr) continue;
        out.push_back(make_entry(asset, *primary, camera ? &*camera : nullptr, &video, labels, exists));
    }
    // Counts the ids sent to the lookup, including those that end up without an entry.
    catalogue.looked_up = elsewhere.size();
    CV_ASSIGN(auto looked_up, file_entries(db, elsewhere, on_disk));
    for (auto& e : looked_up)
        out.push_back(std::move(e));
    return out;
}

// Drops entries whose primary file is no longer on disk and returns the rest in the order of ids.
Result<std::vector<FileEntry>> entries_of(db::Database& db, const std::vector<std::string>& ids) {
    CV_ASSIGN(auto entries, file_entries(db, ids));
    std::unordered_map<std::string, size_t> position;
    // The last place wins for a repeated id: with a, b, a the entry for a is sorted after b.
    for (size_t i = 0; i < ids.size(); ++i)
        position[ids[i]] = i;
    std::vector<FileEntry> kept;
    for (auto& e : entries) {
        if (file_ops::path_exists(e.path)) kept.push_back(std::move(e));
    }
    std::stable_sort(kept.begin(), kept.end(), [&](const FileEntry& a, const FileEntry& b) {
        return position[a.asset_id] < position[b.asset_id];
    });
    return kept;
}

// Gives pairs of asset id and video path. An asset that already has a video row is passed over,
// whatever facts the row holds, and so is one whose video is not on disk.
Result<std::vector<std::pair<std::string, std::string>>> videos_to_probe(
    db::Database& db, const std::vector<std::string>& ids) {
    CV_ASSIGN(auto probed, video_rows(db, ids));
    CV_ASSIGN(auto assets, db.with_conn([&](db::Connection& c) {
        return db::AssetRepository::get_assets_by_ids(c, ids);
    }));
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& asset : assets) {
        if (probed.contains(asset.asset.id)) continue;
        const auto* video = asset.first_file(FileRole::Video);
        if (video != nullptr && file_ops::path_exists(video->file_path))
            out.emplace_back(asset.asset.id, video->file_path);
    }
    return out;
}

Status record_video(db::Database& db, const std::string& asset_id,
                    const std::optional<model::VideoInfo>& info) {
    // Missing info is recorded too, as a VideoInfo with its default values, rather than being
    // skipped.
    const model::VideoInfo facts = info.value_or(model::VideoInfo{});
    return db.with_conn([&](db::Connection& c) -> Status {
        return db::transaction(
            c, [&]() { return db::FileRepository::record_video(c, asset_id, facts, now_ms()); });
    });
}

std::string_view to_word(MediaKind kind) {
    return kind == MediaKind::Video ? "video" : "photo";
}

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
