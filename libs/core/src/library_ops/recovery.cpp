#include "corvane/core/library_ops/recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/file_ops/recovery.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/hash.hpp"
#include "corvane/core/library_ops/cross_volume.hpp"
#include "corvane/core/library_ops/folders.hpp"
#include "corvane/core/library_ops/transfer.hpp"
#include "corvane/core/log.hpp"

namespace corvane::core::library_ops {

namespace fs = std::filesystem;
using model::FileItemState;
using model::FileOperationStatus;
using Repo = db::FileOperationRepository;

namespace {

constexpr std::string_view kTarget = "corvane_core::library_ops::recovery";
constexpr const char* kReconciled = "Interrupted operation reconciled on startup";

Status settle_failed(db::Database& db, const model::FileOperation& op, const std::string& text) {
    return db.with_conn([&](db::Connection& c) {
        return Repo::move_operation(c, op.id, op.status, FileOperationStatus::Failed, text);
    });
}

// Both folders' parents can be examined: neither sits on a disk that is not connected.
bool disks_present(const fs::path& a, const fs::path& b) {
    for (const auto& p : {a, b}) {
        if (!p.has_parent_path() || p.parent_path() == p || !file_ops::path_exists(p.parent_path()))
            return false;
    }
    return true;
}

std::optional<int64_t> regular_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<int64_t>(st.st_size);
}

// Removes what a verified copy cut short left beside the destinations of unfinished items: the
// hidden ".{name}.{uuid}.tmp" of exactly those names. Each folder is read once.
void remove_copy_temporaries(const std::vector<model::FileOperationItem>& items) {
    std::map<fs::path, std::set<std::string>> unfinished;
    for (const auto& item : items) {
        if (item.destination_path &&
            (item.state == FileItemState::Pending || item.state == FileItemState::Running)) {
            const fs::path dest(*item.destination_path);
            unfinished[dest.parent_path()].insert(dest.filename().native());
        }
    }
    constexpr size_t kTail = 1 + 36 + 4;  // "." uuid ".tmp"
    for (const auto& [folder, names] : unfinished) {
        // Stepped with an error code: a folder that fails to read part-way must not throw out of start-up.
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const auto& entry = *it;
            const std::string name = entry.path().filename().native();
            if (name.size() <= kTail || !file_ops::is_copy_temporary(name)) continue;
            if (!names.contains(name.substr(1, name.size() - 1 - kTail))) continue;
            std::error_code type_ec;
            if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
            log::info(kTarget, "Cleaning orphan .tmp file from interrupted operation", {{"tmp", name}});
            ::unlink(entry.path().c_str());
        }
    }
}

enum class MergeOutcome { Moved, Stayed };

struct MergeSettlement {
    MergeOutcome outcome;
    std::string reason;  // why it stayed
    bool remove_source = false;
};

// What one unfinished merge item's files say: it moved when the destination holds the file and
// the source is gone, or both hold the same bytes (a verified copy whose source was not yet
// removed); anything else leaves both places as they are.
MergeSettlement settle_merge_item(const model::FileOperationItem& item) {
    if (!item.destination_path) return {MergeOutcome::Stayed, "The merge was not journaled whole"};
    const std::string& dest = *item.destination_path;
    const bool source_there = file_ops::entry_exists(item.source_path);
    const auto dest_size = regular_size(dest);
    if (!dest_size) {
        if (source_there) return {MergeOutcome::Stayed, "Interrupted before it moved: it stays where it was"};
        return {MergeOutcome::Stayed, item.source_path + " is not there any more"};
    }
    if (*dest_size != item.source_size) {
        return {MergeOutcome::Stayed, dest + " is not the merged file: both stay"};
    }
    if (!source_there) return {MergeOutcome::Moved, "", false};
    const auto a = hash::compute_file_xxhash64(item.source_path);
    const auto b = hash::compute_file_xxhash64(dest);
    if (a && b && *a == *b) return {MergeOutcome::Moved, "", true};
    return {MergeOutcome::Stayed, dest + " is not the merged file: both stay"};
}

}  // namespace

Status recover_folder_move(db::Database& db, const model::FileOperation& op) {
    if (!op.source_dir || !op.destination_dir)
        return settle_failed(db, op, "The move was not journaled whole");
    const fs::path source(*op.source_dir);
    const fs::path destination(*op.destination_dir);
    if (!disks_present(source, destination)) {
        log::warn(kTarget, "A disk of an interrupted folder move is not there: it waits", {{"op_id", op.id}});
        return Status{};
    }

    const fs::path staging = staging_for(destination, op.id);
    if (file_ops::entry_exists(staging)) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        if (ec) return AppError::io(ec);
        file_ops::sync_folder(staging.parent_path());
        log::info(kTarget, "Removed the unfinished copy of an interrupted folder move", {{"op_id", op.id}});
        return settle_failed(db, op, "Interrupted while copying: the folder stayed where it was");
    }

    CV_ASSIGN(const auto items, db.with_conn([&](db::Connection& c) { return Repo::get_items(c, op.id); }));
    // The record is written before its items and not in one transaction with them: without all of
    // them nothing was copied, and an empty list must not pass for a complete copy.
    if (items.size() != op.total_files) return settle_failed(db, op, "The move was not journaled whole");
    struct stat st {};
    const bool complete =
        ::stat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        std::all_of(items.begin(), items.end(), [](const model::FileOperationItem& item) {
            return item.state == FileItemState::Completed && item.destination_path &&
                   regular_size(*item.destination_path) == std::optional<int64_t>(item.source_size);
        });
    if (!complete) {
        return settle_failed(db, op,
                             "Interrupted before the copy was complete: the folder stayed where it was");
    }

    // The copy had taken its name. The rewrite leaves this operation's own rows alone, so running
    // it again after a crash that followed it changes nothing.
    CV_TRY(db.with_conn(
        [&](db::Connection& c) { return repath(c, source.native(), destination.native(), op.id); }));
    // A source goes only when it still holds the bytes that were copied, and the copy does too:
    // after a crash neither can be taken on trust.
    CV_TRY(remove_moved_originals(db, op.id, source, [](const model::FileOperationItem& item) {
        if (!item.destination_hash || !item.destination_path) return false;
        return hash::compute_file_xxhash64(item.source_path) == item.destination_hash &&
               hash::compute_file_xxhash64(*item.destination_path) == item.destination_hash;
    }));
    log::info(kTarget, "Finished an interrupted folder move",
              {{"op_id", op.id}, {"to", destination.native()}});
    return Status{};
}

Status recover_folder_merge(db::Database& db, const model::FileOperation& op) {
    if (!op.source_dir || !op.destination_dir)
        return settle_failed(db, op, "The merge was not journaled whole");
    const fs::path source(*op.source_dir);
    const fs::path destination(*op.destination_dir);
    if (!disks_present(source, destination)) {
        log::warn(kTarget, "A disk of an interrupted folder merge is not there: it waits",
                  {{"op_id", op.id}});
        return Status{};
    }
    CV_ASSIGN(const auto items, db.with_conn([&](db::Connection& c) { return Repo::get_items(c, op.id); }));
    // Items not all written: no file was moved, and none of them may be counted as merged.
    if (items.size() != op.total_files) return settle_failed(db, op, "The merge was not journaled whole");
    remove_copy_temporaries(items);

    uint32_t moved_files = 0;
    uint64_t moved_bytes = 0;
    bool all_moved = true;
    std::vector<std::string> moved_assets;
    for (const auto& item : items) {
        bool moved = item.state == FileItemState::Completed;
        if (item.state == FileItemState::Pending || item.state == FileItemState::Running) {
            const auto settled = settle_merge_item(item);
            moved = settled.outcome == MergeOutcome::Moved;
            // The catalogue names the destination before the source is removed, so no crash here
            // leaves it naming a file that is gone.
            CV_TRY(db.with_conn([&](db::Connection& c) -> Status {
                return db::transaction(c, [&]() -> Status {
                    if (moved && item.file_id) {
                        CV_TRY(db::AssetRepository::set_file_path(c, *item.file_id, *item.destination_path));
                    }
                    return moved ? Repo::move_item(c, item.id,
                                                   {item.state, FileItemState::Completed, std::nullopt,
                                                    item.source_size, std::nullopt, std::nullopt})
                                 : Repo::move_item(
                                       c, item.id,
                                       {item.state, FileItemState::Failed, {}, {}, {}, settled.reason});
                });
            }));
            if (settled.remove_source && ::unlink(item.source_path.c_str()) == 0) {
                file_ops::sync_folder(fs::path(item.source_path).parent_path());
            }
        }
        if (!moved) {
            all_moved = false;
            continue;
        }
        ++moved_files;
        moved_bytes += static_cast<uint64_t>(item.source_size);
        if (!item.asset_id.empty() &&
            std::find(moved_assets.begin(), moved_assets.end(), item.asset_id) == moved_assets.end()) {
            moved_assets.push_back(item.asset_id);
        }
    }
    remove_empty_dirs(source);
    const auto status = all_moved ? FileOperationStatus::Completed : FileOperationStatus::Failed;
    CV_TRY(db.with_conn([&](db::Connection& c) -> Status {
        // The merge was cut short before its photos left their shoots; remembering the
        // memberships again is harmless, so this also holds when it got that far.
        CV_TRY(leave_sessions(c, op.id, moved_assets));
        CV_TRY(Repo::update_operation_progress(c, op.id, static_cast<uint32_t>(moved_assets.size()),
                                               moved_files, moved_bytes));
        return Repo::move_operation(c, op.id, op.status, status, std::string(kReconciled));
    }));
    log::info(
        kTarget, "Settled an interrupted folder merge",
        {{"op_id", op.id}, {"moved_files", static_cast<uint64_t>(moved_files)}, {"completed", all_moved}});
    return Status{};
}

Status recover_folder_operation(const std::shared_ptr<db::Database>& db, const model::FileOperation& op) {
    switch (op.operation_type) {
        case model::FileOperationType::LibraryMoveFolder:
            return recover_folder_move(*db, op);
        case model::FileOperationType::LibraryMergeFolder:
            return recover_folder_merge(*db, op);
        default:
            return AppError::make(AppErrorCode::InternalError, "Not a folder operation of the library");
    }
}

}  // namespace corvane::core::library_ops
