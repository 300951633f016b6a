// New file names for a finished shoot's photos: the naming template the page sends, the safe stem
// it renders to, and the plan that gives every file of every photo its new name free of clashes,
// with a photo's RAW, JPEG and sidecar keeping one stem. Names are made to survive a copy to an
// exFAT card: no Windows-reserved characters or device names, no two names differing only in
// letter case, at most 255 bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/model/asset.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Database;
}

namespace corvane::core::file_ops {

enum class RenameTemplateType { SessionNumber, DateNumber, Original, Custom };

struct RenameTemplate {
    RenameTemplateType type = RenameTemplateType::SessionNumber;
    std::string value;  // the pattern of a Custom template, with {session}, {number}, {date}, {original}

    bool operator==(const RenameTemplate&) const = default;
};

struct RenameConfig {
    RenameTemplate naming;
    std::optional<std::string> session_name;
    std::optional<std::string> session_date;  // used as given in {date}
    std::optional<uint32_t> start_number;     // 1 when absent

    bool operator==(const RenameConfig&) const = default;
};

// The page's JSON: an object ({"type", "value"} for a template; "template", "session_name",
// "session_date", "start_number" for the settings; unknown members ignored) or an array listing
// the same members in that order.
Result<RenameTemplate> rename_template_from_json(const nlohmann::json& value);
Result<RenameConfig> rename_config_from_json(const nlohmann::json& value);

struct RenameFileItem {
    std::filesystem::path path;
    std::string extension;  // without the dot, letter case as on disk; empty when there is none
    model::FileRole role = model::FileRole::Raster;
};

struct RenameCandidate {
    std::string asset_id;
    std::string original_stem;          // of the primary file (first raster, else first RAW)
    std::vector<RenameFileItem> files;  // every file of the photo, in catalogue order
    int64_t created_at = 0;

    // None for a photo without a raster or RAW file, or whose primary file has no stem.
    static std::optional<RenameCandidate> from_asset(const model::AssetWithFiles& asset);
};

struct RenameFilePlan {
    std::filesystem::path current_path;
    std::filesystem::path new_path;
    std::string current_name;
    std::string new_name;
    model::FileRole role = model::FileRole::Raster;
};

struct RenamePlanItem {
    std::string asset_id;
    std::string original_stem;
    std::string new_stem;
    std::vector<RenameFilePlan> files;  // videos keep their names and are not listed
};

// The local date ("%Y-%m-%d") of the earliest positive creation time; none without one.
std::optional<std::string> shoot_date(const std::vector<RenameCandidate>& candidates);

// The stem the template gives one photo, already made safe. Numbers have 4 digits, 5 from 10000
// candidates on; a missing date is today's, a blank session name falls back to the date.
std::string render_stem(const RenameTemplate& naming, uint32_t number, uint64_t candidate_count,
                        std::string_view original_stem, const std::optional<std::string>& session_name,
                        const std::optional<std::string>& session_date);

// Characters Windows refuses become "_", leading and trailing dots and blanks go, an empty stem
// is "photo", and a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9) gets a leading "_".
std::string sanitize_filename_stem(std::string_view stem);

// The longest start of a stem whose name with `reserved` more bytes fits the 255 bytes of a file
// name, cut at a UTF-8 boundary and made safe again.
std::string fit_stem(std::string_view stem, size_t reserved);

// One item per candidate in numbering order (creation time, then original stem), photos whose
// names do not change included. A stem clashes, ignoring letter case, with one given earlier in
// the plan or with any file in the photos' folders that is not the photo's own; it then gets
// "_2", "_3", ... Files without a folder are taken to lie in `default_folder`.
std::vector<RenamePlanItem> build_rename_plan(const std::vector<RenameCandidate>& candidates,
                                              const RenameConfig& config,
                                              const std::filesystem::path& default_folder);

// Renames one file without ever replacing another: a taken name fails with "Destination already
// exists: {}", except when it is the same file (device and inode), as a change of letter case on
// a case-insensitive volume finds it; that change goes through a temporary name. A failure's
// message is the text kept in the journal item.
Status rename_one(const std::filesystem::path& current, const std::filesystem::path& target);
class PendingFolderSyncs;
// The same, leaving the sync of the target's folder to the caller: the folder joins `syncs`.
Status rename_one(const std::filesystem::path& current, const std::filesystem::path& target,
                  PendingFolderSyncs& syncs);

struct RenameRunSummary {
    std::string operation_id;
    uint32_t renamed_photos = 0;  // photos with at least one renamed file
    uint32_t renamed_files = 0;
    uint32_t failed_files = 0;
    bool stopped = false;  // the cancel flag ended the run before a photo
};

// (done, total, current): photos handled of the photos planned, and the handled photo's new stem.
using RenameProgress = std::function<void(uint64_t, uint64_t, const std::string&)>;

// Carries the plan out as one journalled "move" within the shoot's folder (section "rename"), so
// that the undo of moves takes it back. The cancel flag is read before each photo; a started
// photo is finished. A file that fails is recorded failed and the photo's other files are still
// renamed. A renamed file the catalogue could not be made to follow (one retry) counts as failed
// and leaves the operation running for start-up recovery, which finds the file at its new name.
Result<RenameRunSummary> apply_rename_plan(const std::shared_ptr<db::Database>& db,
                                           const std::string& session_id,
                                           const std::vector<RenamePlanItem>& plan,
                                           const std::shared_ptr<std::atomic<bool>>& cancel,
                                           const RenameProgress& progress,
                                           const std::optional<std::string>& run_id = std::nullopt);

}  // namespace corvane::core::file_ops
