// Finishing a shoot: the review's decisions carried out on disk. A run turns photos, moves rejects
// aside and kept photos back, and renames files from a template; each section is one journalled
// file operation tagged with the run id, so that the whole run or one section can be taken back.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/decisions.hpp"
#include "corvane/core/file_ops/rename.hpp"
#include "corvane/core/model/asset.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Database;
}

namespace corvane::core::finish {

enum class Section { Rotate, Reject, Restore, Rename, Marks };
std::string_view to_word(Section section);
std::optional<Section> section_from_word(std::string_view word);

struct Places {
    std::filesystem::path folder;  // the shoot's folder
    bool folder_session = false;

    // The folder itself for a folder shoot, its "Photos" for an imported one.
    std::filesystem::path kept_dir() const;
    std::filesystem::path rejected_dir() const;
};

struct ShootPhoto {
    model::AssetWithFiles asset;
    decisions::ItemDecision decision;
    bool in_kept_place = false;
};

struct LoadedShoot {
    Places places;
    std::vector<ShootPhoto> photos;  // in catalogue order; videos alone are not photos here
};

struct FinishOptions {
    bool rotate = false;
    bool move_rejected = false;
    std::optional<file_ops::RenameConfig> rename;
    // Stars, labels and rejects written where editors read them; off when the options do not name
    // it, so a caller that knows nothing of it keeps its meaning.
    bool editor_marks = false;
};
// An object with "rotate", "move_rejected", an optional "rename" and an optional "editor_marks",
// or an array of them in that order.
Result<FinishOptions> finish_options_from_json(const nlohmann::json& value);

struct PlannedPhoto {
    std::string asset_id;
    std::string filename;
    bool operator==(const PlannedPhoto&) const = default;
};
struct PlannedRotation {
    std::string asset_id;
    std::string filename;
    uint32_t clockwise = 0;
    // Why the photo cannot be turned, known before anything is written (a JPEG to be given an
    // orientation entry in a folder that cannot be written); the run records it failed so.
    std::optional<std::string> reason;
    bool operator==(const PlannedRotation&) const = default;
};
struct PlannedRefusal {
    std::string asset_id;
    std::string filename;
    std::string message;
    bool operator==(const PlannedRefusal&) const = default;
};
// A photo none of whose files carries marks editors read, with why ("png", "heic", "video", "other").
struct PlannedSkip {
    std::string asset_id;
    std::string filename;
    std::string kind;
    bool operator==(const PlannedSkip&) const = default;
};
struct PlannedRename {
    std::string asset_id;
    std::string from;
    std::string to;
    bool operator==(const PlannedRename&) const = default;
};

// Why one photo of a section failed: its journal item's message.
struct SectionFailure {
    std::string filename;
    std::string message;
    bool operator==(const SectionFailure&) const = default;
};

// A photo is done when a file of it was changed, failed when the section tried and could not
// (each with its line in `failures`), not reached when its files were never touched: the run was
// stopped before it, or a crash cut it off and start-up recovery found it untouched or put it back.
struct SectionResult {
    Section section = Section::Rotate;
    std::optional<std::string> operation_id;
    uint32_t done = 0;
    uint32_t failed = 0;
    std::vector<SectionFailure> failures;  // one per failed photo, in journal order
    uint32_t not_reached = 0;
    uint32_t skipped = 0;  // the marks: photos without a file editors read them from
};

struct FinishResult {
    std::string run_id;
    std::vector<SectionResult> sections;
    bool cancelled = false;
};

struct FinishPlan {
    std::vector<PlannedRotation> rotate;
    std::vector<PlannedPhoto> reject;
    std::vector<PlannedPhoto> restore;
    std::vector<PlannedRename> rename;
    std::vector<PlannedPhoto> missing;
    // Photos due for a turn that the run would refuse, each with the reason (a file shared with
    // another photo of the shoot).
    std::vector<PlannedRefusal> rotate_refused;
    // The stars and labels for editors: the photos whose files would be written, those whose file
    // is in a form the writer does not understand, those without a file editors read them from,
    // and how many say them already.
    std::vector<PlannedPhoto> marks;
    std::vector<PlannedRefusal> marks_refused;
    std::vector<PlannedSkip> marks_skipped;
    uint32_t marks_unchanged = 0;
    uint32_t unreviewed = 0;
    // The shoot's newest finish that can still be undone, as the journal holds it now (also one a
    // crash cut off, or one an earlier start finished): after a restart the sheet offers its undo
    // as after a finish that ended in front of the photographer.
    std::optional<FinishResult> last_run;
};

struct FinishProgress {
    Section section = Section::Rotate;
    uint64_t done = 0;
    uint64_t total = 0;
    std::string current;
};
using FinishProgressCallback = std::function<void(const FinishProgress&)>;

struct SectionUndo {
    Section section = Section::Rotate;
    uint32_t reverted = 0;
    uint32_t failed = 0;
    std::vector<std::string> errors;  // one per file not taken back
};

void to_json(nlohmann::ordered_json& out, const FinishPlan& plan);
void to_json(nlohmann::ordered_json& out, const FinishResult& result);
void to_json(nlohmann::ordered_json& out, const FinishProgress& progress);
void to_json(nlohmann::ordered_json& out, const SectionUndo& undo);

// The turn that brings a photo from what is applied to what is intended, in [0, 360).
uint32_t clockwise_turn(uint32_t intent, uint32_t applied);
// The turn t in {0, 90, 180, 270} that took `previous` to `written`; 0 when none does.
uint32_t turn_between(int64_t previous, std::optional<int64_t> written);

Result<LoadedShoot> load(const std::shared_ptr<db::Database>& db, const std::string& session_id);
Result<std::unordered_set<std::string>> renamed_assets(db::Database& db, const std::string& session_id);
// With `restore_first`, a photo outside the kept place is named for where the restore puts it;
// without, it is renamed where it lies, as when the restore does not run or did not move it.
Result<std::vector<file_ops::RenamePlanItem>> rename_plan(const std::shared_ptr<db::Database>& db,
                                                          const std::string& session_id,
                                                          const LoadedShoot& shoot,
                                                          const file_ops::RenameConfig& config,
                                                          bool restore_first);

// The shoot's newest run with something left to undo, each section with the photos still done
// and those that failed; none when there is none.
Result<std::optional<FinishResult>> last_run(const std::shared_ptr<db::Database>& db,
                                             const std::string& session_id);

// What a finish would do now, and the last run that can be undone; touches nothing.
Result<FinishPlan> plan(const std::shared_ptr<db::Database>& db, const std::string& session_id,
                        const std::optional<file_ops::RenameConfig>& rename);

// Carries the plan out. The cancel flag is read before each section and between photos inside
// them.
Result<FinishResult> run(const std::shared_ptr<db::Database>& db, const std::string& session_id,
                         const FinishOptions& options, const std::shared_ptr<std::atomic<bool>>& cancel,
                         const FinishProgressCallback& progress);

// Takes back what is left of a run (or of one of its sections), newest section first. A section
// with nothing left to take back (all of it failed) is reported with nothing reverted and counts
// as undone; a folder the run made for its moves goes again once its undo leaves it empty.
Result<std::vector<SectionUndo>> undo_run(const std::shared_ptr<db::Database>& db,
                                          const std::string& session_id, const std::string& run_id,
                                          const std::optional<Section>& section);

}  // namespace corvane::core::finish
