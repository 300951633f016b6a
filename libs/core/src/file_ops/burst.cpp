/*
 * Finds bursts among a session's photos and keeps the stored groups in step with them. Usable
 * assets become photo facts, are ordered by time and name, and are cut into runs of neighbouring
 * frames; each run of two or more becomes a group with scored members and one top pick. The fresh
 * groups are then compared with the stored ones, so that known groups keep their id and the
 * database is rewritten only when something differs.
 */
#include "corvane/core/file_ops/burst.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numeric>
#include <unordered_map>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/burst_repository.hpp"
#include "corvane/core/db/repository/shoot_analysis_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/model/auto_cull.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::file_ops {

namespace {

constexpr std::string_view kTarget = "corvane_core::file_ops::burst";

// Compares what a rerun can change, leaving out id and creation time. The size check must precede
// the loop, which indexes both lists by the stored length. Scores are compared exactly, so a NaN
// score makes the group count as changed.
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

// Sharpness 80 and quality 60 give 70; with a face and closed eyes that becomes 70 - 50 + 10 = 30.
// The result isn't clamped and can fall below zero.
float burst_score(const PhotoAssetInfo& p) {
    float score = 0.5f * p.sharpness + 0.5f * p.quality;
    if (p.eyes_closed) score -= 50.0f;
    if (p.face_count > 0) score += 10.0f;
    return score;
}

namespace {

// The groups as [first, last) positions in `order`, the infos' sorted order, so that a caller that
// owns the infos can move them into their groups.
std::vector<std::pair<size_t, size_t>> group_ranges(const std::vector<PhotoAssetInfo>& infos,
                                                    const std::vector<size_t>& order, int64_t gap_ms) {
    std::vector<std::pair<size_t, size_t>> ranges;
    size_t first = 0;
    // The extra pass at i == order.size() leaves joins false and so closes the last run. With a
    // gap of 500, no frame numbers or prints, times 0, 400, 800 and 5000 give the single range [0,
    // 3): each photo is measured against the one before it, so a run may last longer than the gap.
    for (size_t i = 1; i <= order.size(); ++i) {
        bool joins = false;
        if (i < order.size()) {
            const auto& last = infos[order[i - 1]];
            const auto& info = infos[order[i]];
            const int64_t dt = std::llabs(info.capture_time - last.capture_time);
            // Consecutive numbers can join frames that lie further apart than gap_ms, within their
            // own time bound. The UINT64_MAX test keeps the + 1 from wrapping to 0 and matching a
            // frame numbered 0.
            const bool next_frame = info.frame_number && last.frame_number &&
                                    *last.frame_number != UINT64_MAX &&
                                    *info.frame_number == *last.frame_number + 1 && dt <= kFrameNumberBoundMs;
            joins = dt <= gap_ms || next_frame;
            // Frames taken together that show two scenes are two moments, however close their numbers.
            if (joins && info.picture_print && last.picture_print)
                joins = model::same_scene(*info.picture_print, *last.picture_print);
        }
        if (joins) continue;
        // A photo on its own is no burst and gets no range, but the next run still starts after
        // it.
        if (i - first >= 2) ranges.emplace_back(first, i);
        first = i;
    }
    return ranges;
}

}  // namespace

// Expects photos already in capture order, as it doesn't sort; the identity order below only
// serves group_ranges. The photos are copied, so the caller's list stays intact.
std::vector<std::vector<PhotoAssetInfo>> group_photos(const std::vector<PhotoAssetInfo>& sorted,
                                                      int64_t gap_ms) {
    std::vector<size_t> order(sorted.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::vector<std::vector<PhotoAssetInfo>> groups;
    for (const auto& [first, last] : group_ranges(sorted, order, gap_ms))
        groups.emplace_back(sorted.begin() + static_cast<ptrdiff_t>(first),
                            sorted.begin() + static_cast<ptrdiff_t>(last));
    return groups;
}

namespace {

std::string new_group_id() {
    return "burst-" + new_uuid_v4();
}

// A group as build_burst_group makes it, still without its id.
DetectedBurstGroup unnamed_group(std::vector<PhotoAssetInfo> members, const std::string& session_id) {
    // Needs at least one member, since the top pick is indexed without a check. Member order
    // becomes the stored position.
    DetectedBurstGroup out;
    out.group.session_id = session_id;
    out.group.created_at = now_ms();
    std::optional<size_t> best;
    for (size_t i = 0; i < members.size(); ++i) {
        const float score = burst_score(members[i]);
        out.group.members.push_back(
            model::BurstMember{members[i].asset_id, static_cast<int64_t>(i), score, false});
        // No comparison with NaN is true, so a NaN taken as best first could never be beaten.
        if (std::isnan(score)) continue;
        // The strict comparison lets the earliest photo win a tie.
        if (!best || score > out.group.members[*best].score) best = i;
    }
    // Falls back to the first photo when every score is NaN.
    const size_t top = best.value_or(0);
    out.group.members[top].is_top_pick = true;
    out.group.top_pick_asset_id = members[top].asset_id;
    // Moved last, because the scores and the top pick's id are read from members above.
    out.photos = std::move(members);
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

// When analysis_of is given it replaces the stored analysis entirely, and that read is skipped. A
// failed read or write is returned to the caller in place of the groups.
Result<BurstDetection> detect_and_group_bursts(db::Database& db, const std::string& session_id,
                                               const std::vector<model::AssetWithFiles>& assets,
                                               std::optional<int64_t> gap_ms,
                                               const std::function<bool(const std::string&)>& exists,
                                               const BurstAnalysisOf& analysis_of) {
    std::unordered_map<std::string, db::BurstAnalysis> analysis;
    if (!analysis_of) {
        CV_ASSIGN(analysis, db.with_read([&](db::Connection& c) {
            return db::ShootAnalysisRepository::burst_analysis(c, session_id);
        }));
    }
    const auto values_of = [&](const std::string& id) -> std::optional<db::BurstAnalysis> {
        if (analysis_of) return analysis_of(id);
        const auto it = analysis.find(id);
        if (it == analysis.end()) return std::nullopt;
        return it->second;
    };

    std::vector<PhotoAssetInfo> infos;
    infos.reserve(assets.size());
    for (const auto& a : assets) {
        if (a.asset.selection_state == model::SelectionState::Rejected) continue;
        if (a.asset.status == model::AssetStatus::Missing) continue;
        // any_of is false for an empty list, so an asset without files is skipped along with those
        // that hold only video.
        const bool has_picture = std::any_of(a.files.begin(), a.files.end(), [](const auto& f) {
            return f.file_role != model::FileRole::Video;
        });
        if (!has_picture) continue;
        PhotoAssetInfo info;
        info.asset_id = a.asset.id;
        info.name =
            a.files.empty() ? a.asset.id : text::sanitize_utf8(last_component(a.files.front().file_path));
        if (info.name.empty()) info.name = a.asset.id;
        // Read from the final name, after the fallback to the asset id.
        info.frame_number = auto_cull::extract_trailing_sequence_number(info.name);
        info.capture_time = a.asset.created_at;
        // If several files share a role, the last one's path stays.
        for (const auto& f : a.files) {
            if (f.file_role == model::FileRole::Raw) info.raw_path = f.file_path;
            if (f.file_role == model::FileRole::Raster) info.raster_path = f.file_path;
        }
        // A photo without analysis still takes part, with the default values of its facts.
        if (const auto values = values_of(a.asset.id)) {
            info.sharpness = values->sharpness;
            info.quality = values->quality;
            info.eyes_closed = values->eyes_closed;
            info.face_count = values->faces;
            info.picture_print = values->picture_print;
        }
        info.preview_version = exists ? a.preview_version(exists) : a.preview_version();
        infos.push_back(std::move(info));
    }
    // The positions are sorted, not the facts: each photo's facts move once, into its group.
    std::vector<size_t> order(infos.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Names settle equal times, which puts numbered frames of the same instant next to each other.
    // Photos equal in both keep the order of assets, so the same input gives the same groups.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const auto& x = infos[a];
        const auto& y = infos[b];
        if (x.capture_time != y.capture_time) return x.capture_time < y.capture_time;
        return x.name < y.name;
    });

    BurstDetection out;
    // All ranges are computed before the first pass of the loop, so moving facts out of infos
    // can't disturb the grouping. Ranges don't overlap, hence each photo is moved at most once.
    for (const auto& [first, last] : group_ranges(infos, order, gap_ms.value_or(kDefaultBurstGapMs))) {
        std::vector<PhotoAssetInfo> members;
        members.reserve(last - first);
        for (size_t k = first; k < last; ++k)
            members.push_back(std::move(infos[order[k]]));
        // A group that is already stored keeps its id; only a new one draws a random id, below.
        out.groups.push_back(unnamed_group(std::move(members), session_id));
        out.total_burst_photos += last - first;
    }
    out.groups_count = out.groups.size();

    CV_ASSIGN(auto stored, db.with_read([&](db::Connection& c) {
        return db::BurstRepository::list_session_groups_brief(c, session_id);
    }));
    // Keyed by the member ids in order: the same photos in another order, or with one added, count
    // as a different group.
    std::map<std::vector<std::string>, db::StoredBurstGroup> by_members;
    for (auto& g : stored) {
        std::vector<std::string> ids;
        for (const auto& m : g.members)
            ids.push_back(m.asset_id);
        by_members.emplace(std::move(ids), std::move(g));
    }
    // Comparing counts catches stored groups that have vanished: with three stored and two fresh,
    // both fresh ones may match and the table would still hold one too many. Only the elements of
    // stored were moved from, so its size still holds.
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
        // Identity carries over even when scores or the top pick changed; such a change only
        // forces the rewrite.
        fresh.group.id = it->second.id;
        fresh.group.created_at = it->second.created_at;
        if (!same_as_stored(fresh, it->second)) unchanged = false;
        // Erased so that a stored id is handed out once.
        by_members.erase(it);
    }
    if (!unchanged) {
        CV_TRY(db.with_conn([&](db::Connection& c) -> Status {
            // The old groups go first, as the ones saved next may reuse their ids. One changed
            // group rewrites the whole session.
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
