// File entries: what the page shows for each catalogued photo or video without asking again, and
// the video facts only a media probe can give, kept in asset_video.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/db/repository/file_repository.hpp"
#include "corvane/core/model/asset.hpp"
#include "corvane/core/model/video.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Database;
}

namespace corvane::core::library {

enum class MediaKind { Photo, Video };

struct FileEntry {
    std::string asset_id;
    MediaKind kind = MediaKind::Photo;
    std::string name;
    std::string path;
    std::vector<std::string> formats;
    uint64_t size_bytes = 0;
    int64_t modified_at = 0;
    std::optional<int64_t> capture_time;
    std::optional<std::string> camera;
    std::optional<std::string> lens;
    std::optional<int64_t> duration_ms;
    bool has_raw = false;
    bool is_pair = false;
    uint32_t preview_version = 1;

    bool operator==(const FileEntry&) const = default;
};

using VideoRow = db::VideoFacts;

// The first raster file, else the first raw file, else the first video file.
const model::AssetFile* primary_file(const model::AssetWithFiles& asset);

// One entry per existing asset with a primary file, in the order the catalogue returns them.
// `on_disk`, where given, holds paths just seen on disk; any other path is looked up.
Result<std::vector<FileEntry>> file_entries(db::Database& db, const std::vector<std::string>& ids,
                                            const std::unordered_set<std::string>* on_disk = nullptr);
// What the catalogue holds of a folder's own files, read in one pass.
struct FolderCatalogue {
    std::vector<db::OwnFile> files;
    // Each own file's position in `files`, by its path.
    std::unordered_map<std::string, size_t> by_path;
    // How many entries catalogued_entries had to look up by id, as their assets have files
    // outside the folder.
    size_t looked_up = 0;

    // The asset the file at `path` belongs to, if it is catalogued.
    const std::string* asset_of(const std::string& path) const;
};
Result<FolderCatalogue> folder_catalogue(db::Database& db, const std::string& folder);
// One entry for each of `ids` (distinct) with a primary file, as file_entries gives it; an asset whose files
// all lie in the folder is made from the catalogue, any other is looked up by its id. The catalogue's files
// are moved into the entries.
Result<std::vector<FileEntry>> catalogued_entries(db::Database& db, FolderCatalogue& catalogue,
                                                  const std::vector<std::string>& ids,
                                                  const std::unordered_set<std::string>* on_disk = nullptr);
// The entries whose primary file is on disk, in the order of the ids (the last position of a repeated id).
Result<std::vector<FileEntry>> entries_of(db::Database& db, const std::vector<std::string>& ids);
Result<std::unordered_map<std::string, VideoRow>> video_rows(db::Database& db,
                                                             const std::vector<std::string>& ids);
// (asset id, video path) of the videos never probed whose file is there.
Result<std::vector<std::pair<std::string, std::string>>> videos_to_probe(db::Database& db,
                                                                         const std::vector<std::string>& ids);
// Marks the video probed; a failed probe (no info) is recorded too, so it is not probed again.
Status record_video(db::Database& db, const std::string& asset_id,
                    const std::optional<model::VideoInfo>& info);

void to_json(nlohmann::ordered_json& out, const FileEntry& entry);
std::string_view to_word(MediaKind kind);

}  // namespace corvane::core::library
