// States of a journalled move or copy, what is on disk in each, and what start-up recovery does.
//
// The writer (review.cpp) writes the operation "running" and every item "pending" before any file
// is touched. A completed item and, for a move, the catalogue row that follows it are written in
// one transaction, so "completed" always means the catalogue already agrees.
//
//  item state  | on disk                                         | recovery
//  ------------+-------------------------------------------------+----------------------------------
//  pending     | source only (crash before the file was touched)  | item "cancelled" (not reached)
//              |                                                 | with "Operation was interrupted
//              |                                                 | before file copy completed";
//              |                                                 | catalogue stays at the source
//  failed,     | source only                                     | left with its state and reason
//  cancelled   |                                                 |
//  pending     | source, plus ".{name}.{uuid}.tmp" beside the    | temporary removed (counted), item
//              | destination (crash inside a verified copy)      | "cancelled" as above
//  pending     | destination only, source gone (a move renamed,  | destination checked (size, hash
//              | or copied then removed the source)              | where journalled); item completed
//              |                                                 | and catalogue row moved to it
//  pending     | source and a verified destination (a move that  | move: both hashed; when equal the
//  (or failed) | crashed, or could not remove, before the source | item completed and row moved,
//              | went; or a copy before its item was written)    | then the source removed;
//              |                                                 | copy: item completed. Unequal:
//              |                                                 | failed, both left
//  pending     | destination of another size or content (a file  | item failed, nothing touched
//              | that is not this operation's)                   |
//  completed,  | as the journal says                             | left as it is
//  rolled_back |                                                 |
//
//  operation: no items (crash between the operation row and its items) -> "failed"; any item failed
//  or not reached
//  -> "recoverable"; otherwise "completed"; always with "Interrupted operation reconciled on
//  startup". When the catalogue refuses an item's write the operation stays "running" for the
//  next start, its files as they are. A folder move across volumes (library_move_folder) and a
//  folder merge (library_merge_folder) go to the library's own recovery (its states are listed at
//  the top of library_ops.cpp) and stay "running" when that fails, for the next start; without
//  one they wait.
//  Orientation operations (orientation_apply.cpp) are settled photo by photo: an unfinished item
//  is done when its file holds the orientation the journal says was written (the EXIF tag of a
//  picture file; the tiff:Orientation of a sidecar). A photo all of whose open items are done is
//  completed with the catalogue writes its completing transaction would have made, the turn added
//  to rotation_applied included; a photo only partly changed is put back, so that it is turned
//  completely or not at all, and its pending items are "cancelled": not reached, as a photo no
//  write touched (items the run had failed keep their reason; a file that cannot be put back
//  fails its photo with why). A JPEG's EXIF and XMP values count as one change: a file with only
//  its EXIF written is put back whole, proved by its hash before the turn. A JPEG the turn writes
//  anew to add the entry is the old file or the new one, never half of each: it is done when it
//  reads as the new one. Sidecar temporaries ("*.xmp.corvane-tmp") and those of such a JPEG's
//  rewrite ("*.jpg.corvane-tmp") are removed.
//  An undo (of a turn, a move or a copy) marks its item "undoing" before its file is touched and
//  "rolled_back" with the catalogue writes after (whatever the operation's status). An item found
//  "undoing" is an undo a crash cut off: it is finished (take_back_turn, take_back_move,
//  take_back_copy), so that EXIF and XMP agree, the catalogue names where the file is and
//  rotation_applied follows the file; a file that is not the one the operation left is left, its
//  item "completed" with the reason. The moves between states are the table atop
//  file_operation_repository.cpp.
//
// A photo is thus never at neither place: a source is only removed when a destination with the
// same bytes exists, and the catalogue row names whichever of the two remains.
#include "corvane/core/file_ops/recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/file_ops/marks.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/file_ops/undo.hpp"
#include "corvane/core/file_ops/xmp.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/hash.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/time.hpp"

namespace corvane::core::file_ops {

namespace fs = std::filesystem;
using model::FileItemState;
using model::FileOperation;
using model::FileOperationItem;
using model::FileOperationStatus;
using model::FileOperationType;

namespace {

constexpr const char* kTarget = "corvane_core::file_ops::recovery";
constexpr const char* kReconciled = "Interrupted operation reconciled on startup";
constexpr std::string_view kTmpEnd = ".tmp";
constexpr std::string_view kCorvaneTmpEnd = ".corvane_tmp";
constexpr const char* kNotCopied = "Operation was interrupted before file copy completed";

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool is_corvane_tmp(std::string_view name) {
    return name.size() >= 12 && ends_with(name, kCorvaneTmpEnd);
}

// Removes the regular files in `folder` that `matches` picks; returns how many it found.
uint32_t clean_folder(const fs::path& folder, const std::function<bool(const std::string&)>& matches,
                      const char* message, bool log_full_path) {
    // Stepped with an error code: a folder that fails to read part-way must not throw out of start-up.
    std::error_code ec;
    uint32_t found = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        const std::string name = entry.path().filename().string();
        if (!matches(name)) continue;
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
        log::info(kTarget, message, {{"tmp", log_full_path ? entry.path().string() : name}});
        ::unlink(entry.path().c_str());
        ++found;
    }
    return found;
}

int64_t size_of(const fs::path& p, bool& exists) {
    struct stat st {};
    exists = ::stat(p.c_str(), &st) == 0;
    return exists ? static_cast<int64_t>(st.st_size) : 0;
}

// How one item ended: done, failed, or done on disk but not recorded (the operation then stays
// for the next start rather than being closed with the catalogue behind the disk).
enum class Settled { Done, Failed, Unrecorded };

Settled settle_item(db::Database& db, const FileOperation& op, const FileOperationItem& item) {
    // An item the run had failed or stopped already keeps its state and its reason.
    auto fail = [&](FileItemState state = FileItemState::Failed) {
        if (item.state == FileItemState::Pending ||
            (item.state == FileItemState::Failed && !item.error_message)) {
            (void)db.with_conn([&](db::Connection& conn) {
                return db::FileOperationRepository::move_item(
                    conn, item.id,
                    {item.state, item.state == FileItemState::Pending ? state : FileItemState::Failed,
                     std::nullopt, std::nullopt, std::nullopt, std::string(kNotCopied)});
            });
        }
        return Settled::Failed;
    };
    if (!item.destination_path) return fail();
    const fs::path destination = *item.destination_path;
    const fs::path source = item.source_path;
    bool dest_exists = false;
    bool source_exists = false;
    const int64_t dest_size = size_of(destination, dest_exists);
    (void)size_of(source, source_exists);
    // The file is where it was and nothing of it is at its destination: the run never reached it.
    if (!dest_exists && source_exists) return fail(FileItemState::Cancelled);
    if (!dest_exists || dest_size != item.source_size) return fail();

    const bool moves_catalogue = op.operation_type == FileOperationType::Move;
    // The destination must hold the journalled bytes; without a journalled hash, the source's
    // bytes where the source is still there, so that nobody's other file is taken for the copy.
    std::optional<std::string> expected = item.source_hash;
    std::optional<std::string> source_hash;
    if (source_exists) {
        source_hash = hash::compute_file_xxhash64(source);
        if (!source_hash) return fail();
        if (!expected) expected = source_hash;
    }
    std::optional<std::string> dest_hash;
    if (expected) {
        dest_hash = hash::compute_file_xxhash64(destination);
        if (!dest_hash || *dest_hash != *expected) return fail();
    }
    // Both places hold the file: the move is finished only when they hold the same bytes, and the
    // source goes only after the catalogue names the destination, so no crash or failed write
    // can leave the catalogue pointing at a removed file.
    const bool finish_move = moves_catalogue && source_exists;
    if (finish_move && *source_hash != *dest_hash) return fail();
    auto written = db.with_conn([&](db::Connection& conn) -> Status {
        return db::transaction(conn, [&]() -> Status {
            CV_TRY(db::FileOperationRepository::move_item(
                conn, item.id,
                {item.state, FileItemState::Completed, std::nullopt, item.source_size,
                 item.source_hash ? item.source_hash : dest_hash, std::nullopt}));
            if (moves_catalogue) {
                auto moved = db::FileOperationRepository::update_asset_file_path(
                    conn, item.asset_id, item.source_path, *item.destination_path);
                // No row at the source path: nothing in the catalogue names the vanished place.
                if (!moved && moved.error().code != AppErrorCode::NotFound) return moved;
            }
            return ok();
        });
    });
    if (!written) {
        log::warn(kTarget, "Could not record a recovered file",
                  {{"item", item.id}, {"error", written.error().text()}});
        return Settled::Unrecorded;
    }
    if (finish_move && ::unlink(source.c_str()) == 0) sync_folder(source.parent_path());
    return Settled::Done;
}

constexpr const char* kNotWritten = "Operation was interrupted before the orientation tag was written";

// The orientation the item's sidecar now holds, read the way its writer wrote it.
std::optional<uint16_t> orientation_on_disk(const FileOperationItem& item) {
    std::error_code ec;
    if (!fs::is_regular_file(item.source_path, ec)) return std::nullopt;
    const auto state = xmp::inspect(item.source_path, 1);
    if (!state || state->change != xmp::SidecarChange::Replaced) return std::nullopt;
    return state->orientation;
}

// A JPEG's EXIF and XMP values are one change: a file a crash left with one of them written is
// not turned, and is put back whole with the rest of its photo.
bool written_on_disk(const FileOperationItem& item) {
    if (!item.orientation_after) return false;
    if (item.file_role != model::FileRole::Sidecar) {
        return exif_turn_on_disk(item.source_path, static_cast<uint16_t>(*item.orientation_after),
                                 item.undo_record);
    }
    const auto found = orientation_on_disk(item);
    return found && *found == *item.orientation_after;
}

// A JPEG with one of its two values written: its EXIF or its XMP packet holds the new orientation.
bool half_written(const FileOperationItem& item) {
    if (item.file_role == model::FileRole::Sidecar || !item.orientation_after ||
        !packet_bytes_of(item.undo_record))
        return false;
    const auto turned = static_cast<uint16_t>(*item.orientation_after);
    return read_orientation_tag(item.source_path) == turned ||
           read_packet_orientation(item.source_path) == turned;
}

// The turn the item wrote, from the orientation before and after it.
uint32_t written_turn(const FileOperationItem& item) {
    const int64_t before = item.orientation_before.value_or(0);
    if (!item.orientation_after || before < 1 || before > 8) return 0;
    return turn_between(static_cast<uint16_t>(before), static_cast<uint16_t>(*item.orientation_after));
}

// Puts a file that was changed back to its orientation before the turn; the reason when it could not.
std::optional<std::string> put_back(const FileOperationItem& item) {
    const auto previous = static_cast<uint16_t>(item.orientation_before.value_or(1));
    const auto written = static_cast<uint16_t>(*item.orientation_after);
    Status back = ok();
    if (item.file_role == model::FileRole::Sidecar) {
        const auto change = item.sidecar_change ? xmp::change_from_word(*item.sidecar_change) : std::nullopt;
        if (change) back = xmp::revert(item.source_path, *change, previous, written, item.undo_record);
    } else {
        // Proved by the file's hash before the turn, whichever of EXIF and XMP the crash left written.
        auto restored = undo_exif_turn(item.source_path, previous, written, item.undo_record);
        if (!restored) back = std::move(restored).error();
    }
    if (!back) {
        log::warn(kTarget, "Could not put back a partly turned photo",
                  {{"path", item.source_path}, {"error", back.error().message}});
        return "Interrupted while turning; putting the file back failed: " + back.error().message;
    }
    return std::nullopt;
}

// The catalogue writes that complete one photo's turn, in one transaction.
Status complete_photo(db::Connection& conn, const std::string& asset_id,
                      const std::vector<const FileOperationItem*>& items, bool add_turn) {
    return db::transaction(conn, [&]() -> Status {
        CV_ASSIGN(const auto photo, db::AssetRepository::get_asset(conn, asset_id));
        for (const auto* item : items) {
            const auto written = static_cast<uint32_t>(*item->orientation_after);
            if (item->file_role == model::FileRole::Sidecar) {
                CV_TRY(db::AssetRepository::set_raw_orientation(conn, asset_id, written));
                bool listed = false;
                if (photo && item->file_id) {
                    for (const auto& file : photo->files)
                        listed = listed || file.id == *item->file_id;
                }
                if (photo && item->file_id && !listed) {
                    model::AssetFile row;
                    row.id = *item->file_id;
                    row.asset_id = asset_id;
                    row.file_role = model::FileRole::Sidecar;
                    row.file_path = item->source_path;
                    struct stat st {};
                    row.file_size =
                        ::stat(item->source_path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
                    row.orientation = 1;
                    row.modified_at = now_ms();
                    CV_TRY(db::AssetRepository::add_file(conn, row));
                }
            } else if (item->file_id) {
                CV_TRY(db::AssetRepository::set_file_orientation(conn, *item->file_id, written));
            }
            CV_TRY(db::FileOperationRepository::move_item(
                conn, item->id, {item->state, FileItemState::Completed, {}, {}, {}, {}}));
        }
        if (!add_turn || items.empty()) return ok();
        return db::AssetRepository::add_rotation_applied(conn, asset_id, written_turn(*items.front()));
    });
}

// Settles the open items of an orientation operation; whether any had to be failed.
Result<bool> settle_orientation(db::Database& db, const std::vector<FileOperationItem>& items,
                                uint32_t& cleaned) {
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<const FileOperationItem*>> open;
    std::unordered_map<std::string, bool> completed_before;
    for (const auto& item : items) {
        if (item.file_role == model::FileRole::Sidecar) {
            cleaned += xmp::remove_temporaries(item.source_path);
        } else if (inserts_orientation(item.undo_record)) {
            cleaned += remove_jpeg_temporaries(item.source_path);
        }
        if (item.state == FileItemState::Completed || item.state == FileItemState::RolledBack) {
            completed_before[item.asset_id] = true;
            continue;
        }
        if (open.find(item.asset_id) == open.end()) order.push_back(item.asset_id);
        open[item.asset_id].push_back(&item);
    }
    bool any_failed = false;
    for (const auto& asset_id : order) {
        const auto& photo_items = open[asset_id];
        std::vector<const FileOperationItem*> done;
        for (const auto* item : photo_items) {
            if (written_on_disk(*item)) done.push_back(item);
        }
        if (!done.empty() && done.size() == photo_items.size()) {
            // A photo whose items were completed already had its turn added with them.
            const bool add_turn = !completed_before[asset_id];
            auto written = db.with_conn(
                [&](db::Connection& conn) { return complete_photo(conn, asset_id, done, add_turn); });
            if (written) continue;
            log::warn(kTarget, "Could not record a recovered turn",
                      {{"asset_id", asset_id}, {"error", written.error().text()}});
        }
        // A JPEG a crash left between its EXIF and XMP writes reads as neither: it is put back too.
        std::optional<std::string> stuck;
        for (const auto* item : photo_items) {
            if (std::find(done.begin(), done.end(), item) != done.end() || half_written(*item)) {
                if (auto failed = put_back(*item); failed && !stuck) stuck = std::move(failed);
            }
        }
        // A photo whose files are as before the turn was not reached ("cancelled"); one the run had
        // failed keeps its reason, and one that could not be put back is failed with why.
        for (const auto* item : photo_items) {
            if (!stuck && item->state != FileItemState::Pending) continue;
            const auto state = stuck ? FileItemState::Failed : FileItemState::Cancelled;
            (void)db.with_conn([&](db::Connection& conn) {
                return db::FileOperationRepository::move_item(
                    conn, item->id,
                    {item->state, state, std::nullopt, std::nullopt, std::nullopt,
                     stuck ? *stuck : std::string(kNotWritten)});
            });
        }
        any_failed = true;
    }
    return any_failed;
}

// An undo a crash cut off left its item "undoing", its file at either side of the write (a turned
// JPEG possibly with EXIF back and XMP not, a sidecar's temporary beside it; a moved file back at
// its old place with the catalogue still naming the new one; a copy deleted with its item still
// open): the undo is finished, so that the file is whole and the catalogue follows it. A file that
// is not the one the operation left is left as it is and its item "completed" with the reason, for
// the photographer's undo.
Status finish_interrupted_undos(db::Database& db, RecoveryReport& report) {
    CV_ASSIGN(const auto undos, db.with_conn([](db::Connection& conn) {
        return db::FileOperationRepository::interrupted_undos(conn);
    }));
    const auto never = std::make_shared<std::atomic<bool>>(false);
    for (const auto& [type, item] : undos) {
        Result<ItemBack> taken = AppError::make(AppErrorCode::InvalidInput, "This undo cannot be finished");
        switch (type) {
            case FileOperationType::Orientation:
                if (item.file_role == model::FileRole::Sidecar)
                    report.orphan_cleaned += xmp::remove_temporaries(item.source_path);
                taken = take_back_turn(db, item);
                break;
            case FileOperationType::EditorMarks:
                report.orphan_cleaned += remove_marks_temporaries(item.source_path, item.file_role);
                taken = take_back_marks(db, item);
                break;
            case FileOperationType::Move:
                taken = take_back_move(db, item, never);
                break;
            case FileOperationType::Copy:
                taken = take_back_copy(db, item);
                break;
            default:
                // The library's own undos (the Trash, folders) settle theirs in their recovery.
                continue;
        }
        if (taken) {
            log::info(kTarget, "Finished an interrupted undo", {{"item", item.id}});
            continue;
        }
        log::warn(kTarget, "Could not finish an interrupted undo",
                  {{"item", item.id}, {"error", taken.error().text()}});
    }
    return ok();
}

}  // namespace

bool is_copy_temporary(const std::string& name) {
    if (is_corvane_tmp(name)) return true;
    // "." + file name + "." + uuid + ".tmp"; the file name may be empty.
    constexpr size_t kTail = 1 + 36 + 4;
    if (name.size() < 1 + kTail || name[0] != '.' || !ends_with(name, kTmpEnd)) return false;
    const std::string_view view(name);
    return view[view.size() - kTail] == '.' && is_uuid(view.substr(view.size() - 40, 36));
}

bool is_copy_temporary_for(const std::string& name, const std::string& own_name) {
    if (is_corvane_tmp(name)) return true;
    const std::string prefix = "." + own_name + ".";
    return name.size() >= prefix.size() + kTmpEnd.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           ends_with(name, kTmpEnd);
}

Result<RecoveryReport> FileOperationRecovery::reconcile_interrupted_operations() {
    auto& db = *db_;
    CV_ASSIGN(const auto ops, db.with_conn([](db::Connection& conn) {
        return db::FileOperationRepository::get_incomplete_operations(conn);
    }));
    RecoveryReport report;
    CV_TRY(finish_interrupted_undos(db, report));
    if (ops.empty()) return report;
    log::info(kTarget, "Reconciling incomplete file operations from previous session",
              {{"count", static_cast<uint64_t>(ops.size())}});

    for (const auto& op : ops) {
        ++report.inspected;
        if (op.operation_type == FileOperationType::LibraryMoveFolder ||
            op.operation_type == FileOperationType::LibraryMergeFolder) {
            Status settled = recover_folder_move_
                                 ? recover_folder_move_(db_, op)
                                 : Status(AppError::make(AppErrorCode::InternalError,
                                                         "No recovery of folder operations is available"));
            if (!settled) {
                log::warn(kTarget, "Could not recover a folder move: it is tried again next start",
                          {{"op_id", op.id}, {"error", settled.error().text()}});
            }
            ++report.recovered;
            continue;
        }
        // A turn and the stars for editors change files in place: each item is settled by what its file
        // holds.
        if (op.operation_type == FileOperationType::Orientation ||
            op.operation_type == FileOperationType::EditorMarks) {
            CV_ASSIGN(const auto items, db.with_conn([&](db::Connection& conn) {
                return db::FileOperationRepository::get_items(conn, op.id);
            }));
            CV_ASSIGN(const bool any_failed, op.operation_type == FileOperationType::EditorMarks
                                                 ? settle_marks(db, items, report.orphan_cleaned)
                                                 : settle_orientation(db, items, report.orphan_cleaned));
            const auto status = items.empty() ? FileOperationStatus::Failed
                                : any_failed  ? FileOperationStatus::Recoverable
                                              : FileOperationStatus::Completed;
            (void)db.with_conn([&](db::Connection& conn) {
                return db::FileOperationRepository::move_operation(conn, op.id, op.status, status,
                                                                   std::string(kReconciled));
            });
            ++report.recovered;
            continue;
        }
        if (op.destination_dir) {
            report.orphan_cleaned +=
                clean_folder(*op.destination_dir, is_copy_temporary,
                             "Cleaning orphan staging file from interrupted operation", true);
        }
        CV_ASSIGN(const auto items, db.with_conn([&](db::Connection& conn) {
            return db::FileOperationRepository::get_items(conn, op.id);
        }));
        bool any_failed = false;
        bool unrecorded = false;
        for (const auto& item : items) {
            if (item.state == FileItemState::Completed || item.state == FileItemState::RolledBack) continue;
            if (item.destination_path) {
                const fs::path dest = *item.destination_path;
                const std::string own = dest.filename().string();
                report.orphan_cleaned += clean_folder(
                    dest.parent_path(), [&](const std::string& n) { return is_copy_temporary_for(n, own); },
                    "Cleaning orphan .tmp file from interrupted operation", false);
            }
            const auto settled = settle_item(db, op, item);
            any_failed = any_failed || settled == Settled::Failed;
            unrecorded = unrecorded || settled == Settled::Unrecorded;
        }
        if (unrecorded) {
            log::warn(kTarget, "Interrupted operation could not be recorded: it is tried again next start",
                      {{"op_id", op.id}});
            continue;
        }
        const auto status = items.empty() ? FileOperationStatus::Failed
                            : any_failed  ? FileOperationStatus::Recoverable
                                          : FileOperationStatus::Completed;
        (void)db.with_conn([&](db::Connection& conn) {
            return db::FileOperationRepository::move_operation(conn, op.id, op.status, status,
                                                               std::string(kReconciled));
        });
        ++report.recovered;
    }
    return report;
}

}  // namespace corvane::core::file_ops
