#include "corvane/core/shoot_review.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/tag_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/file_ops/burst.hpp"
#include "corvane/core/file_ops/fs_util.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::shoot_review {

using model::FileRole;
using nlohmann::ordered_json;

namespace {

constexpr float kLabelConfidence = 0.35f;

struct AnalysisRow {
    std::string status;
    std::optional<float> sharpness;
    uint32_t face_count = 0;
    bool closed_eyes = false;
    std::optional<int64_t> suggested_rotation;
    std::optional<std::string> photo_text;
};

Result<std::unordered_map<std::string, AnalysisRow>> analysis_rows(db::Database& db, const std::string& session_id) {
    return db.with_read([&](db::Connection& c) -> Result<std::unordered_map<std::string, AnalysisRow>> {
        CV_ASSIGN(auto stmt, c.prepare("SELECT x.asset_id, x.status, x.sharpness_score, x.face_count, x.has_closed_eyes, "
                                       "x.suggested_rotation, x.photo_text FROM asset_ai_analysis x JOIN session_assets s "
                                       "ON s.asset_id = x.asset_id WHERE s.session_id = ?"));
        stmt.bind(1, session_id);
        std::unordered_map<std::string, AnalysisRow> out;
        while (true) {
            CV_ASSIGN(const bool more, stmt.step());
            if (!more) return out;
            auto row = stmt.row();
            auto id = row.text(0);
            AnalysisRow a;
            a.status = row.text(1);
            a.sharpness = row.opt_f32(2);
            a.face_count = static_cast<uint32_t>(row.i64(3));  // the low 32 bits
            a.closed_eyes = row.i64(4) == 1;
            a.suggested_rotation = row.opt_i64(5);
            a.photo_text = row.opt_text(6);
            CV_TRY(row.status());
            out.emplace(std::move(id), std::move(a));
        }
    });
}

Result<std::unordered_map<std::string, std::vector<std::string>>> scene_labels(db::Database& db,
                                                                                const std::string& session_id) {
    return db.with_read([&](db::Connection& c) -> Result<std::unordered_map<std::string, std::vector<std::string>>> {
        CV_ASSIGN(auto stmt, c.prepare("SELECT l.asset_id, l.label FROM asset_scene_labels l JOIN session_assets s "
                                       "ON s.asset_id = l.asset_id WHERE s.session_id = ? AND l.confidence >= ? "
                                       "ORDER BY l.confidence DESC"));
        stmt.bind(1, session_id).bind(2, static_cast<double>(kLabelConfidence));
        std::unordered_map<std::string, std::vector<std::string>> out;
        while (true) {
            CV_ASSIGN(const bool more, stmt.step());
            if (!more) return out;
            auto row = stmt.row();
            auto id = row.text(0);
            auto label = row.text(1);
            CV_TRY(row.status());
            out[std::move(id)].push_back(std::move(label));
        }
    });
}

}  // namespace

std::optional<BlurConfidence> blur_confidence(float sharpness) {
    if (std::isnan(sharpness)) return std::nullopt;
    if (sharpness < 45.0f) return BlurConfidence::Likely;
    if (sharpness < 70.0f) return BlurConfidence::Possible;
    return std::nullopt;
}

Result<std::vector<ReviewItem>> items(db::Database& db, const std::string& session_id) {
    CV_ASSIGN(auto decisions_list, decisions::shoot_decisions(db, session_id));
    std::unordered_map<std::string, decisions::ItemDecision> review;
    for (auto& d : decisions_list) review.emplace(d.asset_id, std::move(d));
    CV_ASSIGN(auto analysis, analysis_rows(db, session_id));
    CV_ASSIGN(auto labels, scene_labels(db, session_id));
    CV_ASSIGN(auto tags, db.with_read([&](db::Connection& c) {
        return db::TagRepository::tags_in_scope(c, std::optional<std::string>(session_id));
    }));
    CV_ASSIGN(auto bursts, file_ops::detect_and_group_bursts(db, session_id));
    std::unordered_map<std::string, StackHint> stacks;
    for (const auto& g : bursts.groups) {
        for (const auto& m : g.group.members) {
            stacks[m.asset_id] = StackHint{g.group.id, g.group.members.size(), g.group.top_pick_asset_id == m.asset_id};
        }
    }
    CV_ASSIGN(auto cull, auto_cull::state(db, session_id));
    CV_ASSIGN(auto photos, db.with_read([&](db::Connection& c) {
        return db::AssetRepository::list_assets_in_scope(c, session_id);
    }));

    std::vector<ReviewItem> out;
    out.reserve(photos.size());
    for (const auto& photo : photos) {
        const auto state = review.find(photo.asset.id);
        if (state == review.end()) continue;
        const model::AssetFile* primary = nullptr;
        bool has_raw = false, has_raster = false;
        for (const auto& f : photo.files) {
            if (f.file_role == FileRole::Raster && !has_raster) {
                has_raster = true;
                primary = &f;
            }
            if (f.file_role == FileRole::Raw) has_raw = true;
        }
        if (!has_raster) {
            for (const auto& f : photo.files) {
                if (f.file_role == FileRole::Raw) {
                    primary = &f;
                    break;
                }
            }
        }
        if (primary == nullptr) continue;

        ReviewItem item;
        item.asset_id = photo.asset.id;
        item.filename = text::sanitize_utf8(std::filesystem::path(primary->file_path).filename().native());
        item.capture_time = photo.asset.created_at;
        item.decision = state->second.decision;
        item.rotation_intent = state->second.rotation_intent;
        item.rotation_applied = state->second.rotation_applied;
        item.rating = state->second.rating;
        item.color_label = state->second.color_label;
        item.preview_version = photo.preview_version();
        item.has_raw = has_raw;
        item.is_pair = has_raw && has_raster;
        item.rotation_block = file_ops::rotation_block(photo);
        item.missing = photo.asset.status == model::AssetStatus::Missing;
        for (const auto& f : photo.files) {
            if (item.missing) break;
            if (f.file_role != FileRole::Video && !file_ops::path_exists(f.file_path)) item.missing = true;
        }
        // A photo whose camera facts cannot be read is still reviewed, without them.
        auto metadata = db.with_read([&](db::Connection& c) { return db::AssetRepository::get_metadata(c, photo.asset.id); });
        if (metadata && *metadata) {
            item.camera = (*metadata)->camera_label();
            item.lens = (*metadata)->lens;
            item.exposure = (*metadata)->exposure_label();
        }
        auto& h = item.hints;
        if (const auto a = analysis.find(photo.asset.id); a != analysis.end()) {
            h.analyzed = a->second.status == "completed";
            h.unreadable = a->second.status == "failed";
            if (h.analyzed && a->second.sharpness) h.blur = blur_confidence(*a->second.sharpness);
            h.face_count = a->second.face_count;
            h.eyes_closed = a->second.face_count > 0 && a->second.closed_eyes;
            if (a->second.suggested_rotation && *a->second.suggested_rotation > 0 &&
                *a->second.suggested_rotation <= UINT32_MAX) {
                h.suggested_rotation = static_cast<uint32_t>(*a->second.suggested_rotation);
            }
            if (a->second.photo_text && !a->second.photo_text->empty()) h.text = a->second.photo_text;
        }
        if (auto s = stacks.find(photo.asset.id); s != stacks.end()) h.stack = s->second;
        if (auto l = labels.find(photo.asset.id); l != labels.end()) h.labels = l->second;
        if (auto t = tags.find(photo.asset.id); t != tags.end()) {
            for (const auto& [tag, _] : t->second) h.tags.push_back(tag);
        }
        if (auto c = cull.photos.find(photo.asset.id); c != cull.photos.end()) h.cull = c->second;
        out.push_back(std::move(item));
    }
    std::stable_sort(out.begin(), out.end(), [](const ReviewItem& a, const ReviewItem& b) {
        if (a.capture_time != b.capture_time) return a.capture_time < b.capture_time;
        return a.filename < b.filename;
    });
    return out;
}

void to_json(ordered_json& out, const ReviewItem& item) {
    auto opt = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
    out = ordered_json::object();
    out["asset_id"] = item.asset_id;
    out["filename"] = item.filename;
    out["capture_time"] = item.capture_time;
    out["decision"] = decisions::to_word(item.decision);
    out["rotation_intent"] = item.rotation_intent;
    out["rotation_applied"] = item.rotation_applied;
    out["rating"] = item.rating;
    out["color_label"] = model::to_word(item.color_label);
    out["preview_version"] = item.preview_version;
    out["has_raw"] = item.has_raw;
    out["is_pair"] = item.is_pair;
    out["rotation_block"] = item.rotation_block ? ordered_json(file_ops::to_word(*item.rotation_block)) : ordered_json(nullptr);
    out["missing"] = item.missing;
    out["camera"] = opt(item.camera);
    out["lens"] = opt(item.lens);
    out["exposure"] = opt(item.exposure);
    const auto& h = item.hints;
    ordered_json hints = ordered_json::object();
    hints["analyzed"] = h.analyzed;
    hints["unreadable"] = h.unreadable;
    hints["blur"] = h.blur ? ordered_json(*h.blur == BlurConfidence::Likely ? "likely" : "possible") : ordered_json(nullptr);
    hints["eyes_closed"] = h.eyes_closed;
    hints["face_count"] = h.face_count;
    hints["suggested_rotation"] = opt(h.suggested_rotation);
    if (h.stack) {
        ordered_json stack;
        stack["group_id"] = h.stack->group_id;
        stack["size"] = h.stack->size;
        stack["is_best"] = h.stack->is_best;
        hints["stack"] = std::move(stack);
    } else {
        hints["stack"] = nullptr;
    }
    hints["labels"] = h.labels;
    hints["text"] = opt(h.text);
    hints["tags"] = h.tags;
    hints["cull"] = h.cull ? ordered_json(*h.cull) : ordered_json(nullptr);
    out["hints"] = std::move(hints);
}

}  // namespace corvane::core::shoot_review
