#include "corvane/core/file_ops/burst.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/burst_repository.hpp"
#include "corvane/core/db/repository/shoot_analysis_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/model/auto_cull.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::file_ops {

namespace {

constexpr std::string_view kTarget = "corvane_core::file_ops::burst";

bool same_as_stored(const DetectedBurstGroup& fresh, const db::StoredBurstGroup& stored) {
    if (fresh.group.top_pick_asset_id != stored.top_pick_asset_id) return false;
    if (fresh.group.members.size() != stored.members.size()) return false;
    for (size_t i = 0; i < stored.members.size(); ++i) {
        const auto& a = fresh.group.members[i];
        const auto& b = stored.members[i];
        if (a.asset_id != b.asset_id || static_cast<uint64_t>(a.position) != b.position ||
            a.score != b.score || a.is_top_pick != b.is_top_pick) {
            return false;
        }
    }
    return true;
}

}  // namespace

float burst_score(const PhotoAssetInfo& p) {
    float score = 0.5f * p.sharpness + 0.5f * p.quality;
    if (p.eyes_closed) score -= 50.0f;
    if (p.face_count > 0) score += 10.0f;
    return score;
}

std::vector<std::vector<PhotoAssetInfo>> group_photos(const std::vector<PhotoAssetInfo>& sorted,
                                                      int64_t gap_ms) {
    std::vector<std::vector<PhotoAssetInfo>> groups;
    std::vector<PhotoAssetInfo> running;
    auto close = [&] {
        if (running.size() >= 2) groups.push_back(std::move(running));
        running.clear();
    };
    for (const auto& info : sorted) {
        if (!running.empty()) {
            const auto& last = running.back();
            const int64_t dt = std::llabs(info.capture_time - last.capture_time);
            const bool next_frame = info.frame_number && last.frame_number &&
                                    *last.frame_number != UINT64_MAX &&
                                    *info.frame_number == *last.frame_number + 1 && dt <= kFrameNumberBoundMs;
            if (!(dt <= gap_ms || next_frame)) close();
        }
        running.push_back(info);
    }
    close();
    return groups;
}

namespace {

std::string new_group_id() {
    return "burst-" + new_uuid_v4();
}

// A group as build_burst_group makes it, still without its id.
DetectedBurstGroup unnamed_group(const std::vector<PhotoAssetInfo>& members, const std::string& session_id) {
    DetectedBurstGroup out;
    out.group.session_id = session_id;
    out.group.created_at = now_ms();
    std::optional<size_t> best;
    for (size_t i = 0; i < members.size(); ++i) {
        const float score = burst_score(members[i]);
        out.group.members.push_back(
            model::BurstMember{members[i].asset_id, static_cast<int64_t>(i), score, false});
        if (std::isnan(score)) continue;
        if (!best || score > out.group.members[*best].score) best = i;
    }
    const size_t top = best.value_or(0);
    out.group.members[top].is_top_pick = true;
    out.group.top_pick_asset_id = members[top].asset_id;
    out.photos = members;
    return out;
}

}  // namespace

DetectedBurstGroup build_burst_group(const std::vector<PhotoAssetInfo>& members,
                                     const std::string& session_id) {
    auto out = unnamed_group(members, session_id);
    out.group.id = new_group_id();
    return out;
}

Result<BurstDetection> detect_and_group_bursts(db::Database& db, const std::string& session_id,
                                               std::optional<int64_t> gap_ms) {
    CV_ASSIGN(auto assets, db.with_read([&](db::Connection& c) {
        return db::AssetRepository::list_assets_in_scope(c, session_id);
    }));
    return detect_and_group_bursts(db, session_id, assets, gap_ms);
}

Result<BurstDetection> detect_and_group_bursts(db::Database& db, const std::string& session_id,
                                               const std::vector<model::AssetWithFiles>& assets,
                                               std::optional<int64_t> gap_ms,
                                               const std::function<bool(const std::string&)>& exists) {
    CV_ASSIGN(auto analysis, db.with_read([&](db::Connection& c) {
        return db::ShootAnalysisRepository::burst_analysis(c, session_id);
    }));

    std::vector<PhotoAssetInfo> infos;
    for (const auto& a : assets) {
        if (a.asset.selection_state == model::SelectionState::Rejected) continue;
        if (a.asset.status == model::AssetStatus::Missing) continue;
        const bool has_picture = std::any_of(a.files.begin(), a.files.end(), [](const auto& f) {
            return f.file_role != model::FileRole::Video;
        });
        if (!has_picture) continue;
        PhotoAssetInfo info;
        info.asset_id = a.asset.id;
        info.name =
            a.files.empty()
                ? a.asset.id
                : text::sanitize_utf8(std::filesystem::path(a.files.front().file_path).filename().native());
        if (info.name.empty()) info.name = a.asset.id;
        info.frame_number = auto_cull::extract_trailing_sequence_number(info.name);
        info.capture_time = a.asset.created_at;
        for (const auto& f : a.files) {
            if (f.file_role == model::FileRole::Raw) info.raw_path = f.file_path;
            if (f.file_role == model::FileRole::Raster) info.raster_path = f.file_path;
        }
        if (auto it = analysis.find(a.asset.id); it != analysis.end()) {
            info.sharpness = it->second.sharpness;
            info.quality = it->second.quality;
            info.eyes_closed = it->second.eyes_closed;
            info.face_count = it->second.faces;
        }
        info.preview_version = exists ? a.preview_version(exists) : a.preview_version();
        infos.push_back(std::move(info));
    }
    // The positions are sorted and each photo's facts then move once, not at every step of the sort.
    std::vector<size_t> order(infos.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const auto& x = infos[a];
        const auto& y = infos[b];
        if (x.capture_time != y.capture_time) return x.capture_time < y.capture_time;
        return x.name < y.name;
    });
    {
        std::vector<PhotoAssetInfo> sorted;
        sorted.reserve(infos.size());
        for (const size_t i : order)
            sorted.push_back(std::move(infos[i]));
        infos = std::move(sorted);
    }

    BurstDetection out;
    for (const auto& members : group_photos(infos, gap_ms.value_or(kDefaultBurstGapMs))) {
        // A group that is already stored keeps its id; only a new one draws a random id, below.
        out.groups.push_back(unnamed_group(members, session_id));
        out.total_burst_photos += members.size();
    }
    out.groups_count = out.groups.size();

    CV_ASSIGN(auto stored, db.with_read([&](db::Connection& c) {
        return db::BurstRepository::list_session_groups_brief(c, session_id);
    }));
    std::map<std::vector<std::string>, db::StoredBurstGroup> by_members;
    for (auto& g : stored) {
        std::vector<std::string> ids;
        for (const auto& m : g.members)
            ids.push_back(m.asset_id);
        by_members.emplace(std::move(ids), std::move(g));
    }
    bool unchanged = out.groups.size() == stored.size();
    for (auto& fresh : out.groups) {
        std::vector<std::string> ids;
        for (const auto& m : fresh.group.members)
            ids.push_back(m.asset_id);
        auto it = by_members.find(ids);
        if (it == by_members.end()) {
            fresh.group.id = new_group_id();
            unchanged = false;
            continue;
        }
        fresh.group.id = it->second.id;
        fresh.group.created_at = it->second.created_at;
        if (!same_as_stored(fresh, it->second)) unchanged = false;
        by_members.erase(it);
    }
    if (!unchanged) {
        CV_TRY(db.with_conn([&](db::Connection& c) -> Status {
            CV_TRY(db::BurstRepository::delete_session_groups(c, session_id));
            for (const auto& g : out.groups)
                CV_TRY(db::BurstRepository::save_burst_group(c, g.group));
            return ok();
        }));
    }
    log::info(kTarget, "Burst analysis completed",
              {{"groups_count", static_cast<uint64_t>(out.groups_count)},
               {"total_burst_photos", static_cast<uint64_t>(out.total_burst_photos)},
               {"written", !unchanged}});
    return out;
}

}  // namespace corvane::core::file_ops
