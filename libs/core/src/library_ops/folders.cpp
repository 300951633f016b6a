/*
 * Creates, renames and moves library folders, keeping the disk, the catalogue and the journal in
 * step. Paths first go through library::locate and new names through folder_name; then the disk
 * changes, the catalogue paths follow, and a completed record is written last. Renames and moves
 * within a volume share rename_on_disk_and_db, which takes the disk change back when the catalogue
 * refuses. move_folder is also the switch to the other two ways of moving: merge_folder for an
 * existing target and move_folder_across for another volume.
 */
#include "corvane/core/library_ops/folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/library_folder_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/library/navigation.hpp"
#include "corvane/core/library/roots.hpp"
#include "corvane/core/library_ops/cross_volume.hpp"
#include "corvane/core/library_ops/merge.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::library_ops {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corvane_core::library_ops::folders";

AppError already_exists(std::string_view name) {
    return invalid("\u201c" + text::echo(text::sanitize_utf8(name)) + "\u201d already exists here");
}

// Only the case of the letters differs and the volume sees one entry under both names: the kernel
// treats a rename onto the same entry as done, so the folder passes through a hidden name beside it.
std::error_code rename_case_only(const fs::path& from, const fs::path& to) {
    // Trip becoming trip passes through .Trip.{uuid}.rename; the fresh uuid keeps the step from
    // meeting an existing entry.
    const fs::path step =
        from.parent_path() / ("." + from.filename().native() + "." + new_uuid_v4() + ".rename");
    if (auto ec = file_ops::rename_no_replace(from, step)) return ec;
    // If the second rename fails the folder gets its old name back, and the caller sees the error
    // of this rename, not of the way back.
    if (auto ec = file_ops::rename_no_replace(step, to)) {
        (void)file_ops::rename_no_replace(step, from);
        return ec;
    }
    return {};
}

std::error_code rename_folder_entry(const fs::path& from, const fs::path& to) {
    // On a volume that ignores case, /a/Trip and /a/trip lead to one inode and take the detour.
    // Where case matters, the new name does not exist or is another entry, so the plain rename
    // applies and refuses to replace.
    if (from != to && same_entry(from.native(), to.native())) return rename_case_only(from, to);
    return file_ops::rename_no_replace(from, to);
}

// Callers build the operation after the work is done, so its start and finish times lie close
// together and do not measure how long the change took.
model::FileOperation completed(model::FileOperation op) {
    op.status = model::FileOperationStatus::Completed;
    op.finished_at = now_ms();
    return op;
}

}  // namespace

// Both paths are sanitized because the catalogue and journal hold text in that form; a raw path
// would not match the stored rows. The transaction makes the rewrite all or nothing.
Status repath(db::Connection& conn, const std::string& old, const std::string& now, const std::string& keep) {
    const std::string from = text::sanitize_utf8(old);
    const std::string to = text::sanitize_utf8(now);
    return db::transaction(conn, [&] { return db::LibraryFolderRepository::repath(conn, from, to, keep); });
}

// The disk goes first because it can refuse for reasons the catalogue cannot know, such as a name
// taken a moment ago. If the catalogue then fails, the folder is renamed back, so both name the
// old place again.
Status rename_on_disk_and_db(db::Database& db, const std::string& from, const std::string& to) {
    const fs::path source(from);
    const fs::path target(to);
    if (auto ec = rename_folder_entry(source, target)) {
        if (ec.value() == EEXIST || ec.value() == ENOTEMPTY)
            return already_exists(target.filename().native());
        return invalid("The folder could not be renamed: " + os_error_text(ec.value()));
    }
    file_ops::sync_folder(target.parent_path());
    // A move changes two parent folders and both need the sync; for a plain rename they are the
    // same one.
    if (source.parent_path() != target.parent_path()) file_ops::sync_folder(source.parent_path());

    auto rewritten = db.with_conn([&](db::Connection& c) { return repath(c, from, to, ""); });
    if (rewritten) return Status{};
    if (auto ec = rename_folder_entry(target, source)) {
        log::warn(kTarget, "Could not rename the folder back after a database error",
                  {{"error", os_error_text(ec.value())}, {"from", to}, {"to", from}});
    } else {
        file_ops::sync_folder(source.parent_path());
    }
    // The caller gets the database error even when the way back failed too; that second failure is
    // only logged.
    return rewritten;
}

Result<LibraryOpResult> create_folder(db::Database& db, const std::string& parent, const std::string& name) {
    CV_ASSIGN(const auto located, library::locate(db, parent));
    CV_ASSIGN(const auto clean, folder_name(name));
    const fs::path target = fs::path(located.path) / clean;
    if (file_ops::entry_exists(target)) return already_exists(clean);
    // mkdir itself decides whether the name is free; the check before it merely gives the early
    // answer. The process umask narrows the mode, so 0777 usually ends as 0755.
    if (::mkdir(target.c_str(), 0777) != 0) {
        const int err = errno;
        // Someone made it since the check: it is theirs, not ours.
        if (err == EEXIST) return already_exists(clean);
        return invalid("The folder could not be created: " + os_error_text(err));
    }
    file_ops::sync_folder(located.path);

    const auto op = completed(
        new_operation(model::FileOperationType::LibraryCreateFolder, std::nullopt, target.native(), 0, 0));
    CV_TRY(write_journal(db, op));
    log::info(kTarget, "Folder created", {{"folder", target.native()}});
    return LibraryOpResult{op.id, 1, 0, {}, text::sanitize_utf8(target.native()), false};
}

Result<LibraryOpResult> rename_folder(db::Database& db, const std::string& path,
                                      const std::string& new_name) {
    CV_ASSIGN(const auto located, library::locate(db, path));
    const fs::path current(located.path);
    // A root is refused because the library holds its path as the starting point for everything
    // below it.
    if (current == fs::path(located.root.path)) {
        return invalid("A folder added to the library is renamed in the file manager, then added again");
    }
    CV_ASSIGN(const auto clean, folder_name(new_name));
    if (!current.has_parent_path() || current.parent_path() == current) {
        return invalid("This folder cannot be renamed");
    }
    const fs::path target = current.parent_path() / clean;
    // Nothing to do is a success with no operation id and a count of 0, and no record is written.
    if (target == current) return LibraryOpResult{"", 0, 0, {}, text::sanitize_utf8(current.native()), false};
    // A new name that differs only in case finds the folder itself on a volume that ignores case;
    // same_entry lets that through to rename_case_only.
    if (file_ops::entry_exists(target) && !same_entry(target.native(), current.native())) {
        return already_exists(clean);
    }
    CV_TRY(rename_on_disk_and_db(db, current.native(), target.native()));

    const auto op = completed(new_operation(model::FileOperationType::LibraryRenameFolder, current.native(),
                                            target.native(), 0, 0));
    CV_TRY(write_journal(db, op));
    log::info(kTarget, "Folder renamed", {{"from", current.native()}, {"to", target.native()}});
    return LibraryOpResult{op.id, 1, 0, {}, text::sanitize_utf8(target.native()), false};
}

// Counting starts at 2, as the existing folder is the first: Trip gives Trip 2, or Trip 3 when
// that is taken. The name is not reserved, so the later rename must still refuse to replace.
fs::path free_folder_name(const fs::path& directory, const std::string& name) {
    for (uint64_t n = 2;; ++n) {
        fs::path candidate = directory / (name + " " + std::to_string(n));
        if (!file_ops::entry_exists(candidate)) return candidate;
    }
}

// Checks run from the cheapest refusal to the choice of method, and nothing on disk changes before
// them. The clash choice matters only when the target already has an entry of that name; cancel
// and progress reach only the merge and the copy to another volume.
Result<LibraryOpResult> move_folder(db::Database& db, const std::string& path, const std::string& target,
                                    FolderClash clash, const file_ops::CancelFlag& cancel,
                                    const file_ops::ProgressCallback& progress) {
    CV_ASSIGN(const auto source, library::locate(db, path));
    CV_ASSIGN(const auto into, library::locate(db, target));
    const fs::path from(source.path);
    const fs::path folder(into.path);
    if (from == fs::path(source.root.path)) {
        return invalid("A folder added to the library is moved in the file manager, then added again");
    }
    // Moving /a/Trip into /a/Trip/2024 would put the destination inside the folder being moved.
    if (library::is_component_prefix(from.native(), folder.native())) {
        return invalid("A folder cannot be moved into itself");
    }
    if (from.parent_path() == folder)
        return LibraryOpResult{"", 0, 0, {}, text::sanitize_utf8(from.native()), false};
    if (!from.has_filename()) return invalid("This folder cannot be moved");

    const std::string name = from.filename().native();
    fs::path destination = folder / name;
    if (file_ops::entry_exists(destination)) {
        switch (clash) {
            case FolderClash::Refuse:
                // The details word lets a caller tell this refusal from other invalid input and
                // offer the remaining choices.
                return AppError::with_details(
                    AppErrorCode::InvalidInput,
                    "\u201c" + text::sanitize_utf8(name) + "\u201d already exists in the target folder",
                    "folder_exists");
            case FolderClash::Merge: {
                std::error_code ec;
                // With the error code form, a destination that cannot be examined counts as not a
                // folder and does not throw.
                if (!fs::is_directory(destination, ec)) {
                    return invalid("\u201c" + text::sanitize_utf8(name) +
                                   "\u201d is a file there, not a folder");
                }
                // Leaves before the volume comparison, since a merge handles both cases itself,
                // file by file.
                return merge_folder(db, from.native(), destination.native(), cancel, progress);
            }
            case FolderClash::KeepBoth:
                destination = free_folder_name(folder, name);
                break;
        }
    }
    // The target folder is compared because the destination does not exist yet. same_volume also
    // answers false when either path cannot be examined, which leads to the copying route, where
    // read_tree reports a source it cannot read.
    if (!same_volume(from.native(), folder.native())) {
        return move_folder_across(db, from, destination, cancel, progress);
    }
    CV_TRY(rename_on_disk_and_db(db, from.native(), destination.native()));
    // A move within one volume is journalled as a rename, since that is all that happened on disk.
    const auto op = completed(new_operation(model::FileOperationType::LibraryRenameFolder, from.native(),
                                            destination.native(), 0, 0));
    CV_TRY(write_journal(db, op));
    log::info(kTarget, "Folder moved", {{"from", from.native()}, {"to", destination.native()}});
    return LibraryOpResult{op.id, 1, 0, {}, text::sanitize_utf8(destination.native()), false};
}

}  // namespace corvane::core::library_ops
