// The review fields a decision changes, each tied to its assets column in one table, and the
// batched history of their changes that undo and the automatic cull read and write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

enum class DecisionField { Rating, Decision, ColorLabel, Rotation };

// How the automatic cull's batch ids begin (auto_cull::kBatchPrefix), which tells its changes apart.
inline constexpr std::string_view kAutoCullBatchPrefix = "auto-cull:";

// The word decision_history.field stores for the field.
std::string_view to_word(DecisionField field);
std::optional<DecisionField> decision_field_from_word(std::string_view word);
// The assets column that holds the field's current value.
std::string_view assets_column(DecisionField field);

// One planned edit of one photo, with its values as the history stores them.
struct DecisionEdit {
    std::string asset_id;
    DecisionField field = DecisionField::Rating;
    std::string before;
    std::string after;

    bool operator==(const DecisionEdit&) const = default;
};

// One photo's current review values, as its assets row stores them.
struct StoredDecision {
    std::string asset_id;
    std::string decision;  // the pick state's stored word
    uint32_t rotation_intent = 0;
    uint32_t rotation_applied = 0;
    int64_t rating = 0;
    std::string color_label;
};

struct DecisionHistoryRepository {
    // Writes each edit's `after` into its photo's column, in order; inside the caller's transaction.
    static Status write_after(Connection& conn, const std::vector<DecisionEdit>& edits);
    // Sets one photo's field without history.
    static Status write_value(Connection& conn, const std::string& asset_id, DecisionField field,
                              const std::string& value);
    // Sets one photo's turn, as read from elsewhere in the catalogue, without history.
    static Status write_turn(Connection& conn, const std::string& asset_id, int64_t degrees);
    // One history row per edit under the batch id, inside the caller's transaction.
    static Status record(Connection& conn, const std::string& batch_id, const std::string& session_id,
                         const std::vector<DecisionEdit>& edits);
    // The shoot's newest batch that is not undone; none when there is nothing to undo.
    static Result<std::optional<std::string>> newest_live_batch(Connection& conn,
                                                                const std::string& session_id);
    // The batch's edits that are not undone, newest first.
    static Result<std::vector<DecisionEdit>> live_edits(Connection& conn, const std::string& batch_id);
    static Status mark_undone(Connection& conn, const std::string& batch_id);
    // The fields of the photo that any change, undone or not, ever touched.
    static Result<std::vector<DecisionField>> changed_fields(Connection& conn, const std::string& asset_id);
    // Of the photos, those catalogued before the marks in their files were read, which still wait
    // for them; nothing is read when none waits.
    static Result<std::vector<std::string>> marks_unread_among(Connection& conn,
                                                               const std::vector<std::string>& asset_ids);
    // The photos' files were read for their marks.
    static Status marks_read(Connection& conn, const std::vector<std::string>& asset_ids);
    // For each field of the photo with a change not undone, in any shoot or none, the batch of the
    // newest such change.
    static Result<std::vector<std::pair<DecisionField, std::string>>> newest_live_batches(
        Connection& conn, const std::string& asset_id);
    // The shoot's members with a picture file (videos left out), by created_at then id.
    static Result<std::vector<StoredDecision>> shoot_values(Connection& conn, const std::string& session_id);
};

}  // namespace corvane::core::db
