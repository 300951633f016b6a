// A photo's review state inside a shoot (stars, colour label, keep or reject, rotation intent) and
// the batched history of every change to it: one user gesture on several photos is one
// transaction and one batch, and one undo takes back the newest batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/db/repository/decision_history_repository.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/file_ops/xmp_marks.hpp"
#include "corvane/core/model/asset.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Database;
}  // namespace corvane::core::db

namespace corvane::core::decisions {

// The pick state as the page sees it; stored as SelectionState at the same position
// ("kept" is stored as "picked").
enum class Decision { Unreviewed, Kept, Rejected };
std::string_view to_word(Decision decision);
std::optional<Decision> decision_from_word(std::string_view word);

struct ItemDecision {
    std::string asset_id;
    Decision decision = Decision::Unreviewed;
    uint32_t rotation_intent = 0;
    uint32_t rotation_applied = 0;
    uint8_t rating = 0;
    model::ColorLabel color_label = model::ColorLabel::None;

    bool operator==(const ItemDecision&) const = default;
};

// One planned edit of one photo, as stored in the history.
using Change = db::DecisionEdit;

struct DecisionChange {
    std::optional<std::string> batch_id;  // none when nothing changed
    std::vector<std::string> changed;
    std::vector<std::pair<std::string, file_ops::RotationBlock>> blocked;
};

struct UndoneBatch {
    std::string batch_id;
    std::vector<std::string> asset_ids;

    bool operator==(const UndoneBatch&) const = default;
};

Result<DecisionChange> set_rating(db::Database& db, const std::string& session_id,
                                  const std::vector<std::string>& asset_ids, uint8_t rating);
Result<DecisionChange> set_decision(db::Database& db, const std::string& session_id,
                                    const std::vector<std::string>& asset_ids, Decision decision);
Result<DecisionChange> set_color(db::Database& db, const std::string& session_id,
                                 const std::vector<std::string>& asset_ids, model::ColorLabel color);
Result<DecisionChange> rotate(db::Database& db, const std::string& session_id,
                              const std::vector<std::string>& asset_ids, uint32_t clockwise);
Result<std::optional<UndoneBatch>> undo_last(db::Database& db, const std::string& session_id);
// Takes the analysis' suggested turn as the intent where no other turn is pending; no history.
Result<uint32_t> adopt_suggested_rotations(db::Database& db, const std::vector<std::string>& asset_ids);
// A photo's decisions as its own row holds them.
ItemDecision decision_of(const model::Asset& asset);
// The shoot's photos (videos left out), by created_at then id.
Result<std::vector<ItemDecision>> shoot_decisions(db::Database& db, const std::string& session_id);

// The marks an editor left in a photo's files (its sidecar's or its JPEG's xmp:Rating and
// xmp:Label) are the photo's first decisions when Corvane has none for it yet. They are recorded
// under a batch of this prefix and under no shoot: nobody made them here, so no undo of a shoot
// takes them back, while the history still tells that they came from the files.
inline constexpr std::string_view kFromFilesBatch = "files:";

// What the marks decide for a photo with no decisions yet: a rating of -1 rejects it, 1 to 5 are
// its stars (0 is none), and a label editors name ("Red", "Yellow", "Green", "Blue", "Purple", in
// any case) its colour; another label decides nothing. Only a field still at its first value (no
// stars, unreviewed, no label) and not among the `decided` ones takes its mark. The photo takes the
// values; the edits, from its values before, are what the history records.
std::vector<Change> adopt_editor_marks(model::Asset& undecided, const file_ops::xmp::EditorMarks& marks,
                                       const std::vector<db::DecisionField>& decided = {});

// Where a photo's value of a field came from: the change of it newest and not undone.
enum class MarkSource { Files, Corvane, AutoCull };
std::string_view to_word(MarkSource source);
struct MarkSources {
    std::optional<MarkSource> rating;
    std::optional<MarkSource> color_label;
    std::optional<MarkSource> decision;

    bool operator==(const MarkSources&) const = default;
};
Result<MarkSources> mark_sources(db::Database& db, const std::string& asset_id);

void to_json(nlohmann::ordered_json& out, const DecisionChange& change);
void to_json(nlohmann::ordered_json& out, const UndoneBatch& undone);

}  // namespace corvane::core::decisions
