/*
 * Builds the review list of a session and writes it as JSON. `items` loads the catalogue rows in
 * one read, checks the photos' files on disk, groups bursts from those same rows, fetches the
 * auto-cull state and joins it all by asset id, giving one item per photo that has a raster or RAW
 * file. `to_json` and `items_json` give an item the same keys in the same order, the first as a
 * JSON value and the second straight into text, so a field added to one belongs in the other too.
 */
#include "corvane/core/shoot_review.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/shoot_analysis_repository.hpp"
#include "corvane/core/db/repository/tag_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/file_ops/burst.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/json_text.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::shoot_review {

using model::FileRole;
using nlohmann::ordered_json;

namespace {

constexpr float kLabelConfidence = 0.35f;

}  // namespace

// Lower sharpness means more blur, and both bounds are exclusive: 44.9 is Likely, 45 is Possible,
// 70 gives no hint.
std::optional<BlurConfidence> blur_confidence(float sharpness) {
    if (std::isnan(sharpness)) return std::nullopt;
    if (sharpness < 45.0f) return BlurConfidence::Likely;
    if (sharpness < 70.0f) return BlurConfidence::Possible;
    return std::nullopt;
}

// An error from any of the queries ends the whole list, except for the camera facts, which are
// optional.
Result<std::vector<ReviewItem>> items(db::Database& db, const std::string& session_id) {
    // The catalogue's part of the list comes from one reader: every table read for the whole shoot,
    // the camera facts 500 photos per statement. The photos' own rows carry their decisions.
    struct Reads {
        std::unordered_map<std::string, db::ReviewAnalysis> analysis;
        std::unordered_map<std::string, std::vector<std::string>> labels;
        std::map<std::string, std::vector<db::PhotoTag>> tags;
        std::vector<model::AssetWithFiles> photos;
        std::unordered_map<std::string, model::AssetMetadata> metadata;
    };
    // `photos` and the maps leave the read as one value, so the disk checks further down run after
    // the read has ended.
    CV_ASSIGN(auto reads, db.with_read([&](db::Connection& c) -> Result<Reads> {
        Reads r;
        CV_ASSIGN(r.analysis, db::ShootAnalysisRepository::review_analysis(c, session_id));
        CV_ASSIGN(r.labels, db::ShootAnalysisRepository::scene_labels(c, session_id, kLabelConfidence));
        CV_ASSIGN(r.tags, db::TagRepository::tags_in_scope(c, std::optional<std::string>(session_id)));
        CV_ASSIGN(r.photos, db::AssetRepository::list_assets_in_scope(c, session_id));
        std::vector<std::string> ids;
        ids.reserve(r.photos.size());
        for (const auto& p : r.photos)
            ids.push_back(p.asset.id);
        // A photo whose camera facts cannot be read is still reviewed, without them.
        auto metadata = db::AssetRepository::metadata_of(c, ids);
        if (metadata) r.metadata = std::move(*metadata);
        return r;
    }));
    const auto& analysis = reads.analysis;
    const auto& labels = reads.labels;
    const auto& tags = reads.tags;
    const auto& photos = reads.photos;
    // The preview version, the bursts and the missing mark all ask whether a photo's files are on
    // disk; each file is looked at once per list, all of them together.
    std::vector<std::string> paths;
    // Room for two files per photo, such as a RAW and raster pair; more files just make it grow.
    paths.reserve(photos.size() * 2);
    for (const auto& photo : photos) {
        for (const auto& f : photo.files) {
            if (f.file_role != FileRole::Video) paths.push_back(f.file_path);
        }
    }
    // Not const: `exists` adds paths to this map as it is asked about them.
    auto on_disk = file_ops::paths_exist(paths);
    // Answers from the map, and looks at the disk just once for a path not gathered above, such as
    // a video's. The false put in by `try_emplace` is a placeholder that the real answer replaces
    // at once. It holds `on_disk` by reference and may change it, so the map has to outlive it and
    // calls must not overlap.
    const std::function<bool(const std::string&)> exists = [&on_disk](const std::string& path) {
        const auto [it, fresh] = on_disk.try_emplace(path, false);
        if (fresh) it->second = file_ops::path_exists(path);
        return it->second;
    };
    // The bursts score photos from the analysis rows just read.
    const file_ops::BurstAnalysisOf burst_values =
        [&analysis](const std::string& id) -> std::optional<db::BurstAnalysis> {
        const auto a = analysis.find(id);
        // Without both sharpness and quality there is no score to give, so the photo counts as
        // having no analysis here.
        if (a == analysis.end() || !a->second.sharpness || !a->second.quality) return std::nullopt;
        return db::BurstAnalysis{*a->second.sharpness, *a->second.quality, a->second.closed_eyes,
                                 a->second.face_count, a->second.picture_print};
    };
    CV_ASSIGN(auto bursts,
              file_ops::detect_and_group_bursts(db, session_id, photos, std::nullopt, exists, burst_values));
    // Turns the groups around, from group to members into photo to group, so the loop over items
    // finds a photo's stack by its id. In a group of five, each member gets size 5 and the top
    // pick alone is marked best.
    std::unordered_map<std::string, StackHint> stacks;
    for (const auto& g : bursts.groups) {
        for (const auto& m : g.group.members) {
            stacks[m.asset_id] =
                StackHint{g.group.id, g.group.members.size(), g.group.top_pick_asset_id == m.asset_id};
        }
    }
    CV_ASSIGN(auto cull, auto_cull::state(db, session_id));

    // Each photo's primary file (raster, else RAW) and name first: the list is in capture order,
    // and the items are then built once, in that order.
    struct Listed {
        // An index into `photos`, which therefore must keep its order until the items are built.
        size_t photo;
        std::string filename;
    };
    std::vector<Listed> listed;
    listed.reserve(photos.size());
    for (size_t i = 0; i < photos.size(); ++i) {
        const model::AssetFile* primary = photos[i].first_file(FileRole::Raster);
        if (primary == nullptr) primary = photos[i].first_file(FileRole::Raw);
        // A photo with neither a raster nor a RAW file, for example one with just a video, is left
        // out of the list.
        if (primary == nullptr) continue;
        listed.push_back({i, text::sanitize_utf8(file_ops::last_component(primary->file_path))});
    }
    // Photos with the same time and the same name keep the order in which the catalogue gave them.
    std::stable_sort(listed.begin(), listed.end(), [&](const Listed& a, const Listed& b) {
        const auto at = photos[a.photo].asset.created_at;
        const auto bt = photos[b.photo].asset.created_at;
        if (at != bt) return at < bt;
        return a.filename < b.filename;
    });

    std::vector<ReviewItem> out;
    out.reserve(listed.size());
    for (auto& entry : listed) {
        const auto& photo = photos[entry.photo];
        const bool has_raw = photo.first_file(FileRole::Raw) != nullptr;
        const bool has_raster = photo.first_file(FileRole::Raster) != nullptr;
        const auto decided = decisions::decision_of(photo.asset);
        ReviewItem item;
        item.asset_id = photo.asset.id;
        // The name is moved out of `listed`, which is not read again after this loop.
        item.filename = std::move(entry.filename);
        item.capture_time = photo.asset.created_at;
        item.decision = decided.decision;
        item.rotation_intent = decided.rotation_intent;
        item.rotation_applied = decided.rotation_applied;
        item.rating = decided.rating;
        item.color_label = decided.color_label;
        item.preview_version = photo.preview_version(exists);
        item.has_raw = has_raw;
        item.is_pair = has_raw && has_raster;
        item.rotation_block = file_ops::rotation_block(photo);
        // Missing if the catalogue says so or if one file is gone from disk. Sidecars count as
        // well: a photo whose raster is there but whose .xmp is not is marked missing. Videos do
        // not count.
        item.missing = photo.asset.status == model::AssetStatus::Missing;
        for (const auto& f : photo.files) {
            if (item.missing) break;
            if (f.file_role != FileRole::Video && !exists(f.file_path)) item.missing = true;
        }
        // Without a metadata row the camera, lens and exposure stay empty and are written as null.
        if (const auto m = reads.metadata.find(photo.asset.id); m != reads.metadata.end()) {
            item.camera = m->second.camera_label();
            item.lens = m->second.lens;
            item.exposure = m->second.exposure_label();
        }
        auto& h = item.hints;
        if (const auto a = analysis.find(photo.asset.id); a != analysis.end()) {
            // Any other status leaves both flags false, so a photo not yet analysed is neither
            // analysed nor unreadable.
            h.analyzed = a->second.status == "completed";
            h.unreadable = a->second.status == "failed";
            // Sharpness is judged for completed analyses only; the hints below are taken from the
            // row whatever its status.
            if (h.analyzed && a->second.sharpness) h.blur = blur_confidence(*a->second.sharpness);
            h.face_count = a->second.face_count;
            // Closed eyes mean nothing without a face, so the flag is held back when the count is
            // zero.
            h.eyes_closed = a->second.face_count > 0 && a->second.closed_eyes;
            // Zero and negative values give no hint. The upper bound guards the cast: 4294967296
            // would become 0.
            if (a->second.suggested_rotation && *a->second.suggested_rotation > 0 &&
                *a->second.suggested_rotation <= UINT32_MAX) {
                h.suggested_rotation = static_cast<uint32_t>(*a->second.suggested_rotation);
            }
            // Empty text is treated as no text, so it is written as null rather than "".
            if (a->second.photo_text && !a->second.photo_text->empty()) h.text = a->second.photo_text;
        }
        if (auto s = stacks.find(photo.asset.id); s != stacks.end()) h.stack = s->second;
        if (auto l = labels.find(photo.asset.id); l != labels.end()) h.labels = l->second;
        if (auto t = tags.find(photo.asset.id); t != tags.end()) {
            // Only the tag's first part is kept; the second is not used by the review list.
            for (const auto& [tag, _] : t->second)
                h.tags.push_back(tag);
        }
        if (auto c = cull.photos.find(photo.asset.id); c != cull.photos.end()) h.cull = c->second;
        out.push_back(std::move(item));
    }
    return out;
}

void to_json(ordered_json& out, const ReviewItem& item) {
    // An empty optional becomes null instead of being left out, so each key is present in each
    // item.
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
    out["rotation_block"] =
        item.rotation_block ? ordered_json(file_ops::to_word(*item.rotation_block)) : ordered_json(nullptr);
    out["missing"] = item.missing;
    out["camera"] = opt(item.camera);
    out["lens"] = opt(item.lens);
    out["exposure"] = opt(item.exposure);
    const auto& h = item.hints;
    ordered_json hints = ordered_json::object();
    hints["analyzed"] = h.analyzed;
    hints["unreadable"] = h.unreadable;
    hints["blur"] = h.blur ? ordered_json(*h.blur == BlurConfidence::Likely ? "likely" : "possible")
                           : ordered_json(nullptr);
    hints["eyes_closed"] = h.eyes_closed;
    hints["face_count"] = h.face_count;
    hints["suggested_rotation"] = opt(h.suggested_rotation);
    // The stack is one nested object or null, so a reader tests a single key before using its
    // three members.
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

namespace {

using json_text::member;
using json_text::put;
using json_text::put_texts;

}  // namespace

// Appends to one string without building a JSON tree per item, except for the cull hint. Commas
// and braces are therefore placed by hand, and the order of the calls is the order of the keys. An
// empty list gives "[]".
std::string items_json(const std::vector<ReviewItem>& items) {
    std::string out;
    // 600 bytes per item is an estimate that spares most regrowth, and 2 is for the outer
    // brackets; longer items still fit, as the string grows.
    out.reserve(items.size() * 600 + 2);
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        if (i > 0) out += ',';
        out += '{';
        // The final `true` marks the first member of an object, which has no comma before it. It
        // has to move along if another member is put first; the same holds for `analyzed` and
        // `group_id` below.
        member(out, "asset_id", item.asset_id, true);
        member(out, "filename", item.filename);
        member(out, "capture_time", item.capture_time);
        member(out, "decision", std::string(decisions::to_word(item.decision)));
        member(out, "rotation_intent", item.rotation_intent);
        member(out, "rotation_applied", item.rotation_applied);
        member(out, "rating", item.rating);
        member(out, "color_label", std::string(model::to_word(item.color_label)));
        member(out, "preview_version", item.preview_version);
        member(out, "has_raw", item.has_raw);
        member(out, "is_pair", item.is_pair);
        member(out, "rotation_block",
               item.rotation_block
                   ? std::optional<std::string>(std::string(file_ops::to_word(*item.rotation_block)))
                   : std::nullopt);
        member(out, "missing", item.missing);
        member(out, "camera", item.camera);
        member(out, "lens", item.lens);
        member(out, "exposure", item.exposure);
        const auto& h = item.hints;
        out += ",\"hints\":{";
        member(out, "analyzed", h.analyzed, true);
        member(out, "unreadable", h.unreadable);
        // The word is wrapped as an optional string so that no blur is written as null.
        member(out, "blur",
               h.blur ? std::optional<std::string>(*h.blur == BlurConfidence::Likely ? "likely" : "possible")
                      : std::nullopt);
        member(out, "eyes_closed", h.eyes_closed);
        member(out, "face_count", h.face_count);
        member(out, "suggested_rotation", h.suggested_rotation);
        if (h.stack) {
            out += ",\"stack\":{";
            member(out, "group_id", h.stack->group_id, true);
            member(out, "size", h.stack->size);
            member(out, "is_best", h.stack->is_best);
            out += '}';
        } else {
            out += ",\"stack\":null";
        }
        // `put_texts` writes just the array, so the comma and key are written here; the same goes
        // for the tags.
        out += ",\"labels\":";
        put_texts(out, h.labels);
        member(out, "text", h.text);
        out += ",\"tags\":";
        put_texts(out, h.tags);
        // The cull hint goes through its own JSON conversion, the same one `to_json` uses, so its
        // layout is kept in one place.
        member(out, "cull", h.cull ? ordered_json(*h.cull) : ordered_json(nullptr));
        // Closes the hints first and then the item.
        out += "}}";
    }
    out += ']';
    return out;
}

}  // namespace corvane::core::shoot_review
