// The files a folder listing reads and writes beyond the assets themselves: which catalogued files
// lie under a folder, the probed facts of videos, and the shoots a folder can belong to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/core/model/asset.hpp"
#include "corvane/core/model/video.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

struct VideoFacts {
    std::optional<int64_t> duration_ms;
    std::optional<double> frame_rate;
    std::optional<std::string> codec;

    bool operator==(const VideoFacts&) const = default;
};

// A catalogued file directly in a folder, with what the folder's listing shows of its asset.
struct OwnFile {
    // Its id, hash and pixel size are not read: no listing shows them.
    model::AssetFile file;
    // The role as stored and the row's number, which order an asset's files as reading them by
    // asset does.
    std::string role_word;
    int64_t row = 0;
    // All of the asset's files, wherever they lie: more than the folder holds means some are elsewhere.
    int64_t asset_files = 0;
    // The capture time, make, model and lens; none when the asset has no camera facts or their
    // row cannot be read.
    std::optional<model::AssetMetadata> camera;
    std::optional<int64_t> duration_ms;
};

// A shoot as a folder scope sees it.
struct ShootPlace {
    std::string id;
    std::string destination_dir;
    std::string kind;
};

// A stateless group of operations; the struct only names it.
struct FileRepository {
    // (file path, asset id) of every catalogued file whose path starts with `folder` and a slash,
    // at any depth; "/" gives every file.
    static Result<std::vector<std::pair<std::string, std::string>>> files_under(Connection& conn,
                                                                                const std::string& folder);
    // The files directly in `folder` (none of its subfolders'), in one pass over the folder's range of
    // the path index instead of lookups by asset id; "/" gives the files at the top.
    static Result<std::vector<OwnFile>> own_files(Connection& conn, const std::string& folder);
    // A number that changes whenever what a listing shows of any photo changes (its files, camera
    // facts or video length); equal numbers mean nothing a listing reads has changed in between.
    static Result<int64_t> listing_stamp(Connection& conn);
    // The probed facts of the listed videos, 500 ids per statement; unprobed ids are left out.
    static Result<std::unordered_map<std::string, VideoFacts>> video_facts(
        Connection& conn, const std::vector<std::string>& ids);
    // Stores what probing a video found (nothing found is stored too, so it is not probed again):
    // its facts, its frame size, and its creation time where the photo has no capture time yet.
    // Runs inside the caller's transaction.
    static Status record_video(Connection& conn, const std::string& asset_id, const model::VideoInfo& facts,
                               int64_t probed_at);
    // Every shoot, those with members first, then the newest first.
    static Result<std::vector<ShootPlace>> shoot_places(Connection& conn);
};

}  // namespace corvane::core::db
