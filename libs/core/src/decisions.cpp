/*
 * Applies review decisions, ratings, colours and rotations to the photos of a shoot and can undo
 * them batch by batch. The setters share one path: change_listed takes the writer, listed_photos
 * checks and reads the photos, the setter works out which values differ, and write_batch stores
 * them with their earlier values under a new batch id. undo_last reads those earlier values back
 * and writes them again. The remaining functions adopt suggestions and marks from elsewhere, or
 * turn stored values into results for callers.
 */
#include "corvane/core/decisions.hpp"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/auto_cull_repository.hpp"
#include "corvane/core/db/repository/decision_history_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::decisions {

using model::AssetWithFiles;
using model::SelectionState;

namespace {

// Converts by number, so Decision and SelectionState must give the same value to matching states.
// A state added or moved in one enum has to be changed in the other too.
SelectionState stored_state(Decision d) {
    return static_cast<SelectionState>(static_cast<int>(d));
}

// The database says "picked" where callers see "kept". An unknown word counts as unreviewed here,
// while decision_from_word, which reads the outward words, refuses it.
Decision decision_of_stored(std::string_view word) {
    if (word == "picked") return Decision::Kept;
    if (word == "rejected") return Decision::Rejected;
    return Decision::Unreviewed;
}

// Writes the changes and records them as one batch, in one transaction on the writer the caller holds.
Result<DecisionChange> write_batch(
    db::Connection& c, const std::string& session_id, const std::vector<Change>& changes,
    std::vector<std::pair<std::string, file_ops::RotationBlock>> blocked = {}) {
    DecisionChange out;
    out.blocked = std::move(blocked);
    // With nothing to change no history is recorded and batch_id stays empty, so a repeated key
    // press adds no empty step to undo. Blocked photos are still reported.
    if (changes.empty()) return out;
    const auto batch_id = new_uuid_v4();
    CV_TRY(db::transaction(c, [&]() -> Status {
        CV_TRY(db::DecisionHistoryRepository::write_after(c, changes));
        return db::DecisionHistoryRepository::record(c, batch_id, session_id, changes);
    }));
    // The id and the changed list are filled in after the transaction has succeeded, so a returned
    // batch_id belongs to a recorded batch.
    out.batch_id = batch_id;
    for (const auto& change : changes)
        out.changed.push_back(change.asset_id);
    return out;
}

// The listed ids as the shoot's photos, read on the caller's connection.
Result<std::vector<AssetWithFiles>> listed_photos(db::Connection& c, const std::string& session_id,
                                                  const std::vector<std::string>& asset_ids) {
    // Only the listed photos are read: a key held down over a shoot of thousands must not load the
    // whole shoot for every photo it passes.
    CV_ASSIGN(auto listed_members, db::SessionRepository::members_among(c, session_id, asset_ids));
    // members_among can return an id twice when the request repeats it in separate chunks, so
    // repeats are removed before the photos are loaded.
    std::sort(listed_members.begin(), listed_members.end());
    listed_members.erase(std::unique(listed_members.begin(), listed_members.end()), listed_members.end());
    CV_ASSIGN(auto members, db::AssetRepository::get_assets_by_ids(c, listed_members));
    std::unordered_map<std::string, AssetWithFiles> by_id;
    for (auto& a : members)
        by_id.emplace(a.asset.id, std::move(a));
    std::vector<AssetWithFiles> out;
    out.reserve(asset_ids.size());
    // Walks the request in the caller's order and removes each photo from the map once used. For
    // the list a, b, a the third lookup finds nothing and the whole call is refused, before any
    // value is written.
    for (const auto& id : asset_ids) {
        auto it = by_id.find(id);
        if (it == by_id.end()) {
            return AppError::make(AppErrorCode::InvalidInput,
                                  "Photo " + text::echo(id) + " is not part of this shoot (or listed twice)");
        }
        // One file that is not a video is enough, so a photo stored together with a clip can still
        // be reviewed.
        const bool has_picture =
            std::any_of(it->second.files.begin(), it->second.files.end(),
                        [](const auto& f) { return f.file_role != model::FileRole::Video; });
        if (!has_picture)
            return AppError::make(AppErrorCode::InvalidInput,
                                  text::echo(id) + " is a video: videos are not reviewed");
        out.push_back(std::move(it->second));
        by_id.erase(it);
    }
    return out;
}

// A change reads the photos' values and writes the new ones while holding the writer throughout: a
// change that came in between (a second key press, an automatic cull) would otherwise be read
// before it was written and then overwritten, and this batch's "before" would be wrong for undo.
template <class Plan>
Result<DecisionChange> change_listed(db::Database& db, const std::string& session_id,
                                     const std::vector<std::string>& asset_ids, Plan&& plan) {
    return db.with_conn([&](db::Connection& c) -> Result<DecisionChange> {
        // The photos are read inside the same with_conn call in which the plan writes, so the
        // "before" values it records are the ones being replaced.
        CV_ASSIGN(auto photos, listed_photos(c, session_id, asset_ids));
        return plan(c, photos);
    });
}

}  // namespace

std::string_view to_word(Decision d) {
    switch (d) {
        case Decision::Kept:
            return "kept";
        case Decision::Rejected:
            return "rejected";
        case Decision::Unreviewed:
            break;
    }
    return "unreviewed";
}

// Matches exact lower-case words and gives an empty optional for anything else, leaving the caller
// to decide how to treat bad input.
std::optional<Decision> decision_from_word(std::string_view word) {
    if (word == "unreviewed") return Decision::Unreviewed;
    if (word == "kept") return Decision::Kept;
    if (word == "rejected") return Decision::Rejected;
    return std::nullopt;
}

Result<DecisionChange> set_rating(db::Database& db, const std::string& session_id,
                                  const std::vector<std::string>& asset_ids, uint8_t rating) {
    if (rating > 5) {
        return AppError::make(AppErrorCode::InvalidInput,
                              "A rating is 0 to 5 stars, got " + std::to_string(rating));
    }
    return change_listed(db, session_id, asset_ids,
                         [&](db::Connection& c, const std::vector<AssetWithFiles>& photos) {
                             std::vector<Change> changes;
                             // Photos that already have the rating are left out of the batch. With
                             // ratings 3, 5 and 0 and a new rating of 3, two changes are recorded,
                             // "5" to "3" and "0" to "3", and undo touches just those two.
                             for (const auto& p : photos) {
                                 if (p.asset.rating == rating) continue;
                                 changes.push_back({p.asset.id, db::DecisionField::Rating,
                                                    std::to_string(p.asset.rating), std::to_string(rating)});
                             }
                             return write_batch(c, session_id, changes);
                         });
}

Result<DecisionChange> set_color(db::Database& db, const std::string& session_id,
                                 const std::vector<std::string>& asset_ids, model::ColorLabel color) {
    return change_listed(db, session_id, asset_ids,
                         [&](db::Connection& c, const std::vector<AssetWithFiles>& photos) {
                             std::vector<Change> changes;
                             for (const auto& p : photos) {
                                 // The colour is stored in the history as its word, the form in
                                 // which undo later hands it to write_value.
                                 if (p.asset.color_label == color) continue;
                                 changes.push_back({p.asset.id, db::DecisionField::ColorLabel,
                                                    std::string(model::to_word(p.asset.color_label)),
                                                    std::string(model::to_word(color))});
                             }
                             return write_batch(c, session_id, changes);
                         });
}

Result<DecisionChange> set_decision(db::Database& db, const std::string& session_id,
                                    const std::vector<std::string>& asset_ids, Decision decision) {
    const auto wanted = stored_state(decision);
    return change_listed(db, session_id, asset_ids,
                         [&](db::Connection& c, const std::vector<AssetWithFiles>& photos) {
                             std::vector<Change> changes;
                             for (const auto& p : photos) {
                                 if (p.asset.selection_state == wanted) continue;
                                 // The history holds the stored words, such as "picked", not the
                                 // outward "kept".
                                 changes.push_back({p.asset.id, db::DecisionField::Decision,
                                                    std::string(model::to_word(p.asset.selection_state)),
                                                    std::string(model::to_word(wanted))});
                             }
                             return write_batch(c, session_id, changes);
                         });
}

Result<DecisionChange> rotate(db::Database& db, const std::string& session_id,
                              const std::vector<std::string>& asset_ids, uint32_t clockwise) {
    // Zero and full turns pass this check. The value is unsigned, so a turn to the left is given
    // as its clockwise equal, 270 for one quarter.
    if (clockwise % 90 != 0) {
        return AppError::make(AppErrorCode::InvalidInput,
                              "Rotation must be a multiple of 90 degrees, got " + std::to_string(clockwise));
    }
    return change_listed(
        db, session_id, asset_ids,
        [&](db::Connection& c, const std::vector<AssetWithFiles>& photos) -> Result<DecisionChange> {
            std::vector<std::string> ids;
            ids.reserve(photos.size());
            for (const auto& p : photos)
                ids.push_back(p.asset.id);
            CV_ASSIGN(const auto intent, db::AssetRepository::rotation_intents(c, ids));
            std::vector<Change> changes;
            std::vector<std::pair<std::string, file_ops::RotationBlock>> blocked;
            // Whole turns are dropped: 450 becomes 90 and 360 becomes 0.
            const uint32_t turn = clockwise % 360;
            for (const auto& p : photos) {
                // The block is checked before the zero turn, so a rotation by 0 or 360 changes
                // nothing but still reports which photos cannot be turned.
                if (auto block = file_ops::rotation_block(p)) {
                    blocked.emplace_back(p.asset.id, *block);
                    continue;
                }
                if (turn == 0) continue;
                const auto it = intent.find(p.asset.id);
                // A photo without a stored intent counts as upright. The sum wraps at a full
                // circle: 270 before and a turn of 180 give 450, stored as 90.
                const uint32_t before = it == intent.end() ? 0 : it->second;
                changes.push_back({p.asset.id, db::DecisionField::Rotation, std::to_string(before),
                                   std::to_string((before + turn) % 360)});
            }
            return write_batch(c, session_id, changes, std::move(blocked));
        });
}

Result<std::optional<UndoneBatch>> undo_last(db::Database& db, const std::string& session_id) {
    using db::DecisionHistoryRepository;
    return db.with_conn([&](db::Connection& c) -> Result<std::optional<UndoneBatch>> {
        // Only an empty history is "nothing to undo"; a lookup that fails is the catalogue's error.
        CV_ASSIGN(auto newest, DecisionHistoryRepository::newest_live_batch(c, session_id));
        if (!newest) return std::optional<UndoneBatch>{};
        UndoneBatch undone{*newest, {}};
        // The old values and both undone marks are written in one transaction, so a failure cannot
        // leave values restored while their batch still counts as live.
        CV_TRY(db::transaction(c, [&]() -> Status {
            CV_ASSIGN(auto history, DecisionHistoryRepository::live_edits(c, undone.batch_id));
            for (const auto& h : history) {
                CV_TRY(DecisionHistoryRepository::write_value(c, h.asset_id, h.field, h.before));
                // Compares with the last id alone, so a photo with several edits is listed once as
                // long as its edits are adjacent: a, a, b gives a, b.
                if (undone.asset_ids.empty() || undone.asset_ids.back() != h.asset_id)
                    undone.asset_ids.push_back(h.asset_id);
            }
            CV_TRY(DecisionHistoryRepository::mark_undone(c, undone.batch_id));
            return db::AutoCullRepository::mark_batch_undone(c, undone.batch_id);
        }));
        return std::optional<UndoneBatch>(std::move(undone));
    });
}

Result<uint32_t> adopt_suggested_rotations(db::Database& db, const std::vector<std::string>& asset_ids) {
    if (asset_ids.empty()) return 0u;
    CV_ASSIGN(auto photos, db.with_conn([&](db::Connection& c) {
        return db::AssetRepository::get_assets_by_ids(c, asset_ids);
    }));
    uint32_t adopted = 0;
    for (const auto& p : photos) {
        if (file_ops::rotation_block(p)) continue;
        // Every photo gets its own with_conn call, so the writer is not held over the whole list.
        // If one fails, the photos adopted before it stay adopted and the count is not returned.
        CV_ASSIGN(auto adopt, db.with_conn([&](db::Connection& c) -> Result<bool> {
            // The turn is read again while holding the writer, because the intent may have changed
            // since the photos were loaded above.
            CV_ASSIGN(const auto turn, db::AssetRepository::suggested_turn(c, p.asset.id));
            if (!turn) return false;
            const auto& suggestion = turn->suggestion;
            // Adopts a suggestion only if it is a real turn, differs from the intent, and no turn
            // is waiting to be applied. Intent 0, applied 0 and suggestion 90 is adopted; intent
            // 90, applied 0 and suggestion 270 is left alone, because the pending turn comes
            // first.
            if (!suggestion || *suggestion == 0 || *suggestion == turn->intent ||
                turn->intent != turn->applied) {
                return false;
            }
            CV_TRY(db::DecisionHistoryRepository::write_turn(c, p.asset.id, *suggestion));
            return true;
        }));
        if (adopt) ++adopted;
    }
    return adopted;
}

ItemDecision decision_of(const model::Asset& asset) {
    ItemDecision d;
    d.asset_id = asset.id;
    // Maps by name, unlike stored_state, so this direction does not depend on the numbers of the
    // two enums.
    d.decision = asset.selection_state == model::SelectionState::Picked     ? Decision::Kept
                 : asset.selection_state == model::SelectionState::Rejected ? Decision::Rejected
                                                                            : Decision::Unreviewed;
    d.rotation_intent = asset.rotation_intent;
    d.rotation_applied = asset.rotation_applied;
    d.rating = std::min<uint8_t>(asset.rating, 5);
    d.color_label = asset.color_label;
    return d;
}

Result<std::vector<ItemDecision>> shoot_decisions(db::Database& db, const std::string& session_id) {
    // Builds the same result as decision_of from plain stored values, without loading whole
    // assets, and uses with_read because nothing is written.
    CV_ASSIGN(auto stored, db.with_read([&](db::Connection& c) {
        return db::DecisionHistoryRepository::shoot_values(c, session_id);
    }));
    std::vector<ItemDecision> out;
    out.reserve(stored.size());
    for (auto& s : stored) {
        ItemDecision d;
        d.asset_id = std::move(s.asset_id);
        d.decision = decision_of_stored(s.decision);
        d.rotation_intent = s.rotation_intent;
        d.rotation_applied = s.rotation_applied;
        // Clamped while still wide and narrowed afterwards: 9 becomes 5 and -1 becomes 0, whereas
        // narrowing first would turn 256 into 0.
        d.rating = static_cast<uint8_t>(std::clamp<int64_t>(s.rating, 0, 5));
        // A colour word that is not known reads as no colour, so one odd value does not fail the
        // whole shoot.
        d.color_label = model::from_word_or(s.color_label, model::ColorLabel::None);
        out.push_back(std::move(d));
    }
    return out;
}

// Takes over marks that an editor left in the metadata, but just for fields that still have their
// default value and are not in decided. It changes the passed asset and returns the matching edits
// without writing to the database, so storing them is up to the caller.
std::vector<Change> adopt_editor_marks(model::Asset& undecided, const file_ops::xmp::EditorMarks& marks,
                                       const std::vector<db::DecisionField>& decided) {
    std::vector<Change> edits;
    const std::string& id = undecided.id;
    const auto open = [&](db::DecisionField field) {
        return std::find(decided.begin(), decided.end(), field) == decided.end();
    };
    // XMP uses a rating of -1 for a rejected picture, so it becomes a decision and leaves the
    // stars as they are.
    if (marks.rating && *marks.rating == -1 && open(db::DecisionField::Decision) &&
        undecided.selection_state == SelectionState::Unreviewed) {
        // The edit is built before the asset is changed, since its "before" text is read from the
        // asset; the rating and colour steps below follow the same order.
        edits.push_back({id, db::DecisionField::Decision,
                         std::string(model::to_word(undecided.selection_state)),
                         std::string(model::to_word(SelectionState::Rejected))});
        undecided.selection_state = SelectionState::Rejected;
    }
    // A rating of 0 means no stars and adopts nothing, and values outside 1 to 5 are ignored.
    if (marks.rating && *marks.rating >= 1 && *marks.rating <= 5 && open(db::DecisionField::Rating) &&
        undecided.rating == 0) {
        const auto stars = static_cast<uint8_t>(*marks.rating);
        edits.push_back(
            {id, db::DecisionField::Rating, std::to_string(undecided.rating), std::to_string(stars)});
        undecided.rating = stars;
    }
    if (marks.label) {
        // The label is lowered before the lookup, so "Red" and "red" match alike. A label that
        // names no known colour is skipped.
        const auto color = model::from_word<model::ColorLabel>(text::to_lower(*marks.label));
        if (color && *color != model::ColorLabel::None && open(db::DecisionField::ColorLabel) &&
            undecided.color_label == model::ColorLabel::None) {
            edits.push_back({id, db::DecisionField::ColorLabel,
                             std::string(model::to_word(undecided.color_label)),
                             std::string(model::to_word(*color))});
            undecided.color_label = *color;
        }
    }
    return edits;
}

std::string_view to_word(MarkSource source) {
    switch (source) {
        case MarkSource::Files:
            return "files";
        case MarkSource::AutoCull:
            return "auto_cull";
        case MarkSource::Corvane:
            break;
    }
    return "corvane";
}

Result<MarkSources> mark_sources(db::Database& db, const std::string& asset_id) {
    CV_ASSIGN(const auto batches, db.with_read([&](db::Connection& c) {
        return db::DecisionHistoryRepository::newest_live_batches(c, asset_id);
    }));
    // A field with no live batch is not in the list and keeps the default that MarkSources gives
    // it.
    MarkSources out;
    for (const auto& [field, batch] : batches) {
        // The origin is told from how the batch id begins, so whatever records marks from files or
        // an automatic cull must use these prefixes. Batches from write_batch have a plain UUID
        // and fall through to Corvane.
        const MarkSource source = batch.starts_with(kFromFilesBatch)            ? MarkSource::Files
                                  : batch.starts_with(db::kAutoCullBatchPrefix) ? MarkSource::AutoCull
                                                                                : MarkSource::Corvane;
        // Three fields are reported; a rotation batch matches none of these tests and is passed
        // over.
        if (field == db::DecisionField::Rating) out.rating = source;
        if (field == db::DecisionField::ColorLabel) out.color_label = source;
        if (field == db::DecisionField::Decision) out.decision = source;
    }
    return out;
}

void to_json(nlohmann::ordered_json& out, const DecisionChange& change) {
    out = nlohmann::ordered_json::object();
    // The key is present even when nothing changed, with null as its value, so readers need not
    // test for it.
    out["batch_id"] =
        change.batch_id ? nlohmann::ordered_json(*change.batch_id) : nlohmann::ordered_json(nullptr);
    out["changed"] = change.changed;
    auto blocked = nlohmann::ordered_json::array();
    // Each entry becomes an array of two strings, the photo's id and the word for what blocked it.
    for (const auto& [id, block] : change.blocked)
        blocked.push_back({id, file_ops::to_word(block)});
    out["blocked"] = std::move(blocked);
}

void to_json(nlohmann::ordered_json& out, const UndoneBatch& undone) {
    out = nlohmann::ordered_json::object();
    out["batch_id"] = undone.batch_id;
    out["asset_ids"] = undone.asset_ids;
}

}  // namespace corvane::core::decisions
