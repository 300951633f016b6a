// The data behind a shoot's review grid: one item per reviewable photo with its review state, files,
// camera facts and hints from analysis, bursts, scene labels, text, tags and the last automatic cull.
// Rebuilt from the catalogue on every request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/auto_cull/shoot.hpp"
#include "corvane/core/decisions.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::shoot_review {

enum class BlurConfidence { Likely, Possible };

struct StackHint {
    std::string group_id;
    uint64_t size = 0;
    bool is_best = false;

    bool operator==(const StackHint&) const = default;
};

struct ReviewHints {
    bool analyzed = false;
    bool unreadable = false;
    std::optional<BlurConfidence> blur;
    bool eyes_closed = false;
    uint32_t face_count = 0;
    std::optional<uint32_t> suggested_rotation;
    std::optional<StackHint> stack;
    std::vector<std::string> labels;
    std::optional<std::string> text;
    std::vector<std::string> tags;
    std::optional<auto_cull::CullHint> cull;
};

struct ReviewItem {
    std::string asset_id;
    std::string filename;
    int64_t capture_time = 0;
    decisions::Decision decision = decisions::Decision::Unreviewed;
    uint32_t rotation_intent = 0;
    uint32_t rotation_applied = 0;
    uint8_t rating = 0;
    model::ColorLabel color_label = model::ColorLabel::None;
    uint32_t preview_version = 1;
    bool has_raw = false;
    bool is_pair = false;
    std::optional<file_ops::RotationBlock> rotation_block;
    bool missing = false;
    std::optional<std::string> camera;
    std::optional<std::string> lens;
    std::optional<std::string> exposure;
    ReviewHints hints;
};

// Below 45 is likely blurred, below 70 possibly; none otherwise or for a score that is no number.
std::optional<BlurConfidence> blur_confidence(float sharpness);

Result<std::vector<ReviewItem>> items(db::Database& db, const std::string& session_id);

void to_json(nlohmann::ordered_json& out, const ReviewItem& item);
// The JSON text of the whole list, the same bytes the JSON value of the list dumps to, written in
// one pass: a 10,000-photo shoot would otherwise first become a tree of some 300,000 values.
std::string items_json(const std::vector<ReviewItem>& items);

}  // namespace corvane::core::shoot_review
