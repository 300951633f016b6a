/*
 * Reverses a library operation from its journal record. The entry point accepts only operations
 * tagged as library ones and not yet undone, then picks the reversal by operation type and gathers
 * counts and messages in one LibraryUndo. Folder reversals swap the recorded source and
 * destination, while transfers go to the general file undo, which also marks the operation itself.
 * For the other types the operation is marked as undone only when nothing failed, so a partial
 * undo can be run again.
 */
#include "corvane/core/library_ops/undo.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/file_ops/undo.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/library_ops/cross_volume.hpp"
#include "corvane/core/library_ops/folders.hpp"
#include "corvane/core/library_ops/merge.hpp"
#include "corvane/core/library_ops/transfer.hpp"

namespace corvane::core::library_ops {

namespace fs = std::filesystem;
using model::FileOperationType;
using Repo = db::FileOperationRepository;

namespace {

// stat follows symbolic links, so a link to a folder counts as one; a path that cannot be read
// counts as no folder.
bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void undo_create(const model::FileOperation& op, LibraryUndo& undo) {
    const std::string folder = op.destination_dir.value_or("");
    // rmdir removes only empty folders, so anything put inside since then is kept. A folder that
    // is already gone counts as undone, because the wanted state is reached.
    if (::rmdir(folder.c_str()) == 0 || !file_ops::entry_exists(folder)) {
        undo.reverted = 1;
        return;
    }
    undo.failed = 1;
    undo.errors.push_back(folder + " is no longer empty: it stays");
}

Status undo_rename(db::Database& db, const model::FileOperation& op, LibraryUndo& undo) {
    // The recorded destination is where the folder is now and the source is where it has to
    // return.
    const std::string now = op.destination_dir.value_or("");
    const std::string old = op.source_dir.value_or("");
    if (!is_folder(now)) return invalid(now + " is not there any more");
    // Only the case of letters changed: on a volume that ignores case the old name looks taken.
    if (file_ops::entry_exists(old) && !same_entry(old, now))
        return invalid(old + " exists again: nothing renamed");
    CV_TRY(rename_on_disk_and_db(db, now, old));
    // The count is for the folder as one unit, however many files it holds.
    undo.reverted = 1;
    return Status{};
}

// Back across volumes with the same staged, verified copy, journalled as a move of its own; a
// rename when the old place is now on the same volume as the new one.
Status undo_move_across(db::Database& db, const model::FileOperation& op, LibraryUndo& undo) {
    const std::string now = op.destination_dir.value_or("");
    const std::string old = op.source_dir.value_or("");
    if (!is_folder(now)) return invalid(now + " is not there any more");
    if (file_ops::entry_exists(old)) return invalid(old + " exists again: nothing moved");
    const fs::path back(old);
    // The root is its own parent and a bare name has none, so neither gives a folder to move back
    // into.
    if (!back.has_parent_path() || back.parent_path() == back)
        return invalid("This folder cannot be moved back");
    const std::string parent = back.parent_path().native();
    // The volume is tested on the parent, because the old path itself does not exist at this
    // point. If the parent is gone too, there is nothing to compare and the staged copy is used.
    if (is_folder(parent) && same_volume(parent, now)) {
        CV_TRY(rename_on_disk_and_db(db, now, old));
        undo.reverted = 1;
        return Status{};
    }
    // Nothing ever sets this flag, so the move back cannot be cancelled halfway.
    auto never = std::make_shared<std::atomic<bool>>(false);
    CV_ASSIGN(auto moved, move_folder_across(db, now, old, never, {}));
    // Messages from the move are passed on, but the failed count stays 0, so the caller still
    // marks the operation as undone.
    undo.errors = std::move(moved.errors);
    undo.reverted = 1;
    return Status{};
}

Status undo_transfer(const std::shared_ptr<db::Database>& db, const std::string& id, bool move,
                     LibraryUndo& undo) {
    auto never = std::make_shared<std::atomic<bool>>(false);
    CV_ASSIGN(const auto summary, file_ops::FileOperationUndo(db).undo_operation(id, never));
    undo.reverted = summary.reverted;
    undo.failed = summary.failed;
    undo.errors = summary.errors;
    // A copy never took assets out of their sessions, so there is nothing to rejoin.
    if (!move) return Status{};
    // The list is read after the undo has run, so assets it could not bring back stay out of their
    // sessions.
    CV_ASSIGN(const auto back, rolled_back_assets(*db, id));
    return db->with_conn([&](db::Connection& c) { return rejoin_sessions(c, id, back); });
}

}  // namespace

// Cancelled is the status that stands for undone. An operation already in it is left alone and
// reported as success, so a second call changes nothing.
Status mark_undone(db::Database& db, const std::string& operation_id) {
    return db.with_conn([&](db::Connection& c) -> Status {
        CV_ASSIGN(const auto op, Repo::get_operation(c, operation_id));
        if (!op) return AppError::not_found("FileOperation", operation_id);
        if (op->status == model::FileOperationStatus::Cancelled) return Status{};
        // The status just read is passed along as the one being left, so the read and the change
        // share one connection block.
        return Repo::move_operation(c, operation_id, op->status, model::FileOperationStatus::Cancelled,
                                    std::string("Operation undone"));
    });
}

Result<std::vector<std::string>> rolled_back_assets(db::Database& db, const std::string& operation_id) {
    return db.with_conn([&](db::Connection& c) { return Repo::rolled_back_assets(c, operation_id); });
}

Result<LibraryUndo> undo_operation(const std::shared_ptr<db::Database>& db, const Trash& trash,
                                   const std::string& operation_id) {
    CV_ASSIGN(const auto found,
              db->with_conn([&](db::Connection& c) { return Repo::get_operation(c, operation_id); }));
    if (!found) return AppError::not_found("FileOperation", operation_id);
    const auto& op = *found;
    CV_ASSIGN(const auto section,
              db->with_conn([&](db::Connection& c) { return operation_section(c, operation_id); }));
    // An operation with no section at all is refused as well, since an empty optional never equals
    // the library section.
    if (section != std::optional<std::string>(kLibrarySection))
        return invalid("This is not a library operation");
    if (op.status == model::FileOperationStatus::Cancelled) return invalid("This has already been undone");

    LibraryUndo undo{operation_id, 0, 0, {}};
    switch (op.operation_type) {
        case FileOperationType::Move:
        case FileOperationType::Copy:
            // The file-operation undo marks the operation itself, by the same rule.
            CV_TRY(undo_transfer(db, operation_id, op.operation_type == FileOperationType::Move, undo));
            return undo;
        case FileOperationType::LibraryTrash:
            CV_TRY(undo_trash(*db, trash, operation_id, undo));
            break;
        case FileOperationType::LibraryCreateFolder:
            undo_create(op, undo);
            break;
        case FileOperationType::LibraryRenameFolder:
            CV_TRY(undo_rename(*db, op, undo));
            break;
        case FileOperationType::LibraryMoveFolder:
            CV_TRY(undo_move_across(*db, op, undo));
            break;
        case FileOperationType::LibraryMergeFolder:
            CV_TRY(undo_merge(*db, op, undo));
            break;
        default:
            // Refused before anything is marked, so the operation keeps its status.
            return invalid("This operation cannot be undone here");
    }
    // After a partial failure the status stays as it was, which lets the check above accept
    // another attempt; undo_trash then finds only the items that are still Completed.
    if (undo.failed == 0) CV_TRY(mark_undone(*db, operation_id));
    return undo;
}

}  // namespace corvane::core::library_ops
