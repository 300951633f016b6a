// Bursts: photos of a shoot taken in quick succession (or as consecutive frames), each group
// scored with one top pick and stored with an identifier that stays as long as its members do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/db/repository/shoot_analysis_repository.hpp"
#include "corvane/core/model/analysis.hpp"
#include "corvane/core/model/asset.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Database;
}

namespace corvane::core::file_ops {

inline constexpr int64_t kDefaultBurstGapMs = 2000;
inline constexpr int64_t kFrameNumberBoundMs = 5000;

struct PhotoAssetInfo {
    std::string asset_id;
    std::string name;
    std::optional<uint64_t> frame_number;
    int64_t capture_time = 0;
    std::optional<std::string> raw_path;
    std::optional<std::string> raster_path;
    float sharpness = 100.0f;
    float quality = 75.0f;
    bool eyes_closed = false;
    uint32_t face_count = 0;
    uint32_t preview_version = 1;
    std::optional<model::PicturePrint> picture_print;
};

struct DetectedBurstGroup {
    model::BurstGroup group;             // the stored form: id, shoot, members, top pick, created_at
    std::vector<PhotoAssetInfo> photos;  // the members' photo data, in position order
};

struct BurstDetection {
    std::vector<DetectedBurstGroup> groups;
    size_t groups_count = 0;
    size_t total_burst_photos = 0;
};

// The score of a member: half sharpness plus half quality, 50 off for closed eyes, 10 on for faces.
float burst_score(const PhotoAssetInfo& photo);
// Sorted infos into groups: each photo joins when it is at most `gap_ms` after the group's last
// member, or is that member's next frame at most 5 s later, and, where both have a picture print, when
// the two show one scene; single photos form no group.
std::vector<std::vector<PhotoAssetInfo>> group_photos(const std::vector<PhotoAssetInfo>& sorted,
                                                      int64_t gap_ms);
DetectedBurstGroup build_burst_group(const std::vector<PhotoAssetInfo>& members,
                                     const std::string& session_id);

// Recomputes the shoot's bursts and rewrites the stored groups only when they changed.
Result<BurstDetection> detect_and_group_bursts(db::Database& db, const std::string& session_id,
                                               std::optional<int64_t> gap_ms = std::nullopt);
// A photo's analysis values as the shoot's analysis rows hold them; none for a photo without a row.
using BurstAnalysisOf = std::function<std::optional<db::BurstAnalysis>(const std::string& asset_id)>;
// The same over the shoot's members as the caller already read them. `exists`, when given, answers
// whether a file is on disk, so that a caller which looks at the same files again stats each once;
// `analysis_of`, when given, answers from the analysis rows the caller read, else they are read here.
Result<BurstDetection> detect_and_group_bursts(
    db::Database& db, const std::string& session_id, const std::vector<model::AssetWithFiles>& assets,
    std::optional<int64_t> gap_ms = std::nullopt,
    const std::function<bool(const std::string&)>& exists = nullptr,
    const BurstAnalysisOf& analysis_of = nullptr);

}  // namespace corvane::core::file_ops
