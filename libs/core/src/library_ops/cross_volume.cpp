/*
 * Moves a folder to another volume by copying it into a hidden staging folder beside the
 * destination, renaming that into place, pointing the catalogue at it and only then deleting the
 * originals. move_folder_across runs these steps in order, with FolderCopy holding the journal
 * record and the staging tree. The tree read at the start is the yardstick throughout: it lists
 * the files to copy, is compared with a second read before the rename, and decides at the end
 * which originals may go. Until the catalogue is rewritten a failure leads to abandon; after that
 * the move only goes forward.
 */
#include "corvane/core/library_ops/cross_volume.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <unordered_map>
#include <variant>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/file_ops/safe_copy.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/hash.hpp"
#include "corvane/core/library_ops/folders.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::library_ops {

namespace fs = std::filesystem;
using model::FileItemState;
using model::FileOperationStatus;
using Repo = db::FileOperationRepository;

namespace {

constexpr std::string_view kTarget = "corvane_core::library_ops::cross_volume";

// Lets unique_ptr close the directory on every way out of folder_names, the error returns
// included.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The names in a folder, sorted byte by byte, or the errno of the failure.
std::variant<std::vector<std::string>, int> folder_names(const fs::path& folder) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return errno;
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure and leaves errno alone at the end,
        // so errno is cleared before each call to tell the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return errno;
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    // char_traits<char> compares as unsigned bytes, so this is the byte order.
    std::stable_sort(names.begin(), names.end());
    return names;
}

// One integer per timestamp keeps the full resolution for comparing: 5 s and 7 ns become
// 5'000'000'007.
int64_t nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Bytes an ordinary user may still write, which leaves out blocks reserved for root. No value
// means the volume could not be asked, and move_folder_across then goes ahead without a space
// check.
std::optional<uint64_t> statvfs_available(const fs::path& folder) {
    struct statvfs s {};
    if (::statvfs(folder.c_str(), &s) != 0) return std::nullopt;
    // The block counts are in units of f_frsize; f_bsize stands in where a file system reports
    // that as 0. With 4096-byte units and 1000 free blocks the result is 4'096'000.
    const uint64_t block = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
    return block * static_cast<uint64_t>(s.f_bavail);
}

// Stops at the largest value instead of wrapping: a wrapped sum would be small and would pass the
// free space check.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Compares the lists position by position, which works because read_tree visits an unchanged tree
// in the same order each time. Folders count too, so an empty folder added during the copy is
// noticed.
bool same_tree(const Tree& a, const Tree& b) {
    return a.dirs == b.dirs && a.files == b.files;
}

// The files of the first read by their journalled source path.
std::unordered_map<std::string, const TreeFile*> by_source_path(const Tree& tree, const fs::path& source) {
    // The values point into tree.files, so the tree must outlive the map and its file list must
    // not change meanwhile. The keys are sanitized the same way as the paths FolderCopy::begin
    // journals, or the lookups would miss.
    std::unordered_map<std::string, const TreeFile*> out;
    out.reserve(tree.files.size());
    for (const auto& f : tree.files)
        out.emplace(text::sanitize_utf8((source / f.relative).native()), &f);
    return out;
}

// Unchanged since the tree was read: the same size, modification time and change time.
bool unchanged_since(const std::unordered_map<std::string, const TreeFile*>& first,
                     const model::FileOperationItem& item) {
    // A path that the first read did not list was not part of the copy, so it counts as changed
    // and its file is kept.
    const auto it = first.find(item.source_path);
    if (it == first.end()) return false;
    struct stat st {};
    if (::stat(item.source_path.c_str(), &st) != 0) return false;
    // The change time catches what the other two miss: a program can rewrite a file at the same
    // length and set its modification time back, but the kernel still moves the change time.
    return static_cast<uint64_t>(st.st_size) == it->second->size &&
           std::optional<int64_t>(nanoseconds(st.st_mtim)) == it->second->modified_ns &&
           nanoseconds(st.st_ctim) == it->second->changed_ns;
}

}  // namespace

// Lists everything below root as relative paths, using a stack instead of recursion. A folder is
// recorded while its parent is being listed, so parents come before their children in dirs and can
// be created in that order. One entry that cannot be read fails the whole call, since a partial
// list would lead to a partial copy.
Result<Tree> read_tree(const fs::path& root) {
    Tree tree;
    // The empty relative path stands for root itself, which is therefore listed but does not
    // appear in dirs.
    std::vector<fs::path> pending{fs::path()};
    while (!pending.empty()) {
        const fs::path relative = std::move(pending.back());
        pending.pop_back();
        const fs::path folder = relative.empty() ? root : root / relative;
        auto listed = folder_names(folder);
        if (const int* err = std::get_if<int>(&listed)) return AppError::io(*err);
        for (const auto& name : std::get<std::vector<std::string>>(listed)) {
            const fs::path rel = relative.empty() ? fs::path(name) : relative / name;
            const fs::path full = root / rel;
            struct stat st {};
            // lstat looks at a link itself and not at its target, so a link is refused below
            // instead of being copied as the file it points to or followed out of the tree.
            if (::lstat(full.c_str(), &st) != 0) return AppError::io(errno);
            if (S_ISREG(st.st_mode)) {
                tree.files.push_back({rel, nanoseconds(st.st_mtim), static_cast<uint64_t>(st.st_size),
                                      nanoseconds(st.st_ctim)});
            } else if (S_ISDIR(st.st_mode)) {
                tree.dirs.push_back(rel);
                pending.push_back(rel);
            } else {
                return invalid(text::sanitize_utf8(full.native()) +
                               " is a link or a special file: move this folder in the file manager");
            }
        }
    }
    return tree;
}

// Works from the deepest folders up, so a folder holding nothing but empty folders goes as well.
// rmdir refuses a folder that still has an entry, and that refusal is ignored on purpose: whatever
// stayed keeps its whole chain of parents.
void remove_empty_dirs(const fs::path& folder) {
    auto listed = folder_names(folder);
    if (auto* names = std::get_if<std::vector<std::string>>(&listed)) {
        for (const auto& name : *names) {
            const fs::path child = folder / name;
            struct stat st {};
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_empty_dirs(child);
        }
    }
    ::rmdir(folder.c_str());
}

// For /disk/Trip and operation 42 this gives /disk/.Trip.corvane-42. Being beside the destination
// puts it on the same volume, so the finished copy takes its name by a rename. The name follows
// from the two arguments alone and can be worked out again from the journal record.
fs::path staging_for(const fs::path& destination, const std::string& operation_id) {
    const std::string name = destination.has_filename() ? destination.filename().native() : std::string();
    return destination.parent_path() / ("." + name + ".corvane-" + operation_id);
}

// Deletes the source files whose copies are in place, clears the emptied folders and closes the
// record as completed. It works from the journalled items, not from a listing, so a file that
// appeared in the source later is left alone. An original that fails a check is skipped rather
// than failing the call, and shows up as the source folder still being there. An empty may_remove
// leaves only the checks made here.
Result<std::vector<std::string>> remove_moved_originals(
    db::Database& db, const std::string& operation_id, const fs::path& source,
    const std::function<bool(const model::FileOperationItem&)>& may_remove,
    const std::function<void(uint64_t removed)>& on_removed) {
    CV_ASSIGN(const auto items,
              db.with_conn([&](db::Connection& c) { return Repo::get_items(c, operation_id); }));
    uint64_t removed = 0;
    std::vector<fs::path> touched;
    for (const auto& item : items) {
        struct stat st {};
        if (::lstat(item.source_path.c_str(), &st) != 0) continue;  // gone already
        if (!item.destination_path) continue;
        // This overwrites st, so the size compared next is that of the copy at the destination,
        // not of the original.
        if (::stat(item.destination_path->c_str(), &st) != 0) continue;
        if (static_cast<int64_t>(st.st_size) != item.source_size) continue;
        if (may_remove && !may_remove(item)) continue;
        if (::unlink(item.source_path.c_str()) != 0) {
            log::warn(kTarget, "Could not remove a moved original",
                      {{"error", os_error_text(errno)}, {"file", item.source_path}});
            continue;
        }
        const fs::path parent = fs::path(item.source_path).parent_path();
        // Compares with the last folder only: neighbouring items of one folder add it once, and a
        // folder met again later merely gets a second sync.
        if (touched.empty() || touched.back() != parent) touched.push_back(parent);
        ++removed;
        if (on_removed) on_removed(removed);
    }
    // The deletions are synced before remove_empty_dirs, while these folders still exist.
    for (const auto& folder : touched)
        file_ops::sync_folder(folder);
    remove_empty_dirs(source);
    if (source.has_parent_path()) file_ops::sync_folder(source.parent_path());

    std::vector<std::string> errors;
    // A source folder that is still there is a note on a completed move, not a failure: the text
    // goes both into the record and to the caller.
    if (file_ops::entry_exists(source)) {
        errors.push_back("Some files stayed in " + text::sanitize_utf8(source.native()) +
                         ": they changed while the folder was moving");
    }
    // Closing comes last, so an interruption during the deletions leaves the record running.
    CV_TRY(db.with_conn([&](db::Connection& c) {
        return Repo::move_operation(
            c, operation_id, FileOperationStatus::Running, FileOperationStatus::Completed,
            errors.empty() ? std::nullopt : std::optional<std::string>(errors.front()));
    }));
    return errors;
}

namespace {

// One staged copy: the journal record and its items, the staging folder, and the way back.
class FolderCopy {
  public:
    FolderCopy(db::Database& db, fs::path source, fs::path destination)
        : db_(db), source_(std::move(source)), destination_(std::move(destination)) {}

    // Journals the move with one pending item per file, then makes the staging tree. A failed
    // journal write is returned with nothing on disk; a failed folder creation is abandoned.
    Status begin(const Tree& tree, uint64_t total) {
        op_ = new_operation(model::FileOperationType::LibraryMoveFolder, source_.native(),
                            destination_.native(), 0, static_cast<uint32_t>(tree.files.size()));
        op_.total_bytes = total;
        items_.reserve(tree.files.size());
        // Item i describes tree.files[i]; copy() relies on both lists having the same order.
        for (const auto& file : tree.files) {
            model::FileOperationItem item;
            item.id = new_uuid_v4();
            item.operation_id = op_.id;
            item.file_role = model::FileRole::Raster;
            item.source_path = text::sanitize_utf8((source_ / file.relative).native());
            // The journal names the final place, not the staging path, so the items need no
            // rewriting once the staging folder takes the destination's name.
            item.destination_path = text::sanitize_utf8((destination_ / file.relative).native());
            item.source_size = static_cast<int64_t>(file.size);
            item.created_at = op_.created_at;
            item.updated_at = op_.created_at;
            items_.push_back(std::move(item));
        }
        // The record must exist before the first folder is made: otherwise a crash could leave a
        // hidden staging folder that no record accounts for.
        CV_TRY(write_journal(db_, op_, items_));
        journalled_ = true;
        // Set before anything is created, so abandon also removes a tree that was only partly
        // made. While it is empty, abandon has nothing to delete.
        staging_ = staging_for(destination_, op_.id);
        std::error_code ec;
        fs::create_directories(staging_, ec);
        // Making every folder up front carries over the empty ones too, which copying files alone
        // would lose.
        for (size_t i = 0; !ec && i < tree.dirs.size(); ++i)
            fs::create_directories(staging_ / tree.dirs[i], ec);
        if (ec) return AppError::io(ec);
        return Status{};
    }

    // Copies file i into the staging tree, verifies it and journals it completed.
    Status copy(size_t i, const TreeFile& file, uint64_t& bytes_done) {
        const fs::path from = source_ / file.relative;
        const fs::path to = staging_ / file.relative;
        // The stop check handed in always says no, so a file once begun is copied to its end;
        // move_folder_across looks for a stop between files.
        CV_ASSIGN(const auto copied,
                  file_ops::safe_stream_copy(
                      from, to, [] { return false; }, file_ops::ExistingDestination::Refuse));
        struct stat st {};
        // The first size test catches a source that grew or shrank since the tree was read. The
        // copy is then read back from the destination and hashed, and that must equal the hash
        // safe_stream_copy returned. A hash that cannot be computed is an empty optional, which
        // equals no hash, so it counts as not intact.
        const bool intact = ::stat(to.c_str(), &st) == 0 && copied.size == file.size &&
                            static_cast<uint64_t>(st.st_size) == file.size &&
                            hash::compute_file_xxhash64(to) == std::optional<std::string>(copied.hash);
        if (!intact) {
            return AppError::make(AppErrorCode::IoError,
                                  text::sanitize_utf8(from.native()) + " did not copy intact");
        }
        bytes_done += file.size;
        // One commit for the item and the counters: a commit costs more than both statements.
        return db_.with_conn([&](db::Connection& c) -> Status {
            return db::transaction(c, [&]() -> Status {
                CV_TRY(Repo::move_item(c, items_[i].id,
                                       {items_[i].state, FileItemState::Completed, std::nullopt,
                                        static_cast<int64_t>(file.size), copied.hash, std::nullopt}));
                // Progress is written as totals, not increments: after files of 300 and 200 bytes
                // it holds 2 files and 500 bytes.
                return Repo::update_operation_progress(c, op_.id, 0, static_cast<uint32_t>(i + 1),
                                                       bytes_done);
            });
        });
    }

    // Removes the copy and closes the record failed; the source was never touched. A copy that
    // cannot be removed (its disk failed or went) keeps the record running, so that start-up
    // recovery removes it once the disk is back and only then closes the record: a failed record
    // is never looked at again, and the hidden copy would stay on that disk for good.
    void abandon(const AppError& error) {
        std::error_code ec;
        if (!staging_.empty()) {
            fs::remove_all(staging_, ec);
            // An error with the staging folder gone is not worth a warning, though it still keeps
            // the record running below.
            if (ec && file_ops::entry_exists(staging_)) {
                log::warn(kTarget, "Could not remove an unfinished folder copy",
                          {{"error", ec.message()}, {"staging", staging_.native()}});
            }
            file_ops::sync_folder(staging_.parent_path());
        }
        // Without a journalled record there is nothing to close.
        if (!journalled_ || ec) return;
        (void)db_.with_conn([&](db::Connection& c) {
            return Repo::move_operation(c, op_.id, FileOperationStatus::Running, FileOperationStatus::Failed,
                                        error.message + ": the folder stayed where it was");
        });
    }

    const std::string& id() const { return op_.id; }
    const fs::path& staging() const { return staging_; }

  private:
    db::Database& db_;
    fs::path source_;
    fs::path destination_;
    fs::path staging_;
    model::FileOperation op_;
    std::vector<model::FileOperationItem> items_;
    bool journalled_ = false;
};

// Rounds up so the message does not understate the need: 1'048'577 bytes give 2, and 0 gives 0.
// Dividing first avoids the overflow that adding to a saturated total could cause.
std::string mib_rounded_up(uint64_t bytes) {
    const uint64_t mib = 1024 * 1024;
    return std::to_string(bytes / mib + (bytes % mib != 0 ? 1 : 0));
}

}  // namespace

// Expects a destination that does not exist yet. Errors found before FolderCopy::begin return
// directly, as nothing has been written; from begin up to the rename they go through give_up,
// which undoes the copy.
Result<LibraryOpResult> move_folder_across(db::Database& db, const fs::path& source,
                                           const fs::path& destination, const file_ops::CancelFlag& cancel,
                                           const file_ops::ProgressCallback& progress,
                                           const FolderMoveOptions& options) {
    CV_ASSIGN(const Tree tree, read_tree(source));
    uint64_t total = 0;
    for (const auto& f : tree.files)
        total = saturating_add(total, f.size);
    if (!destination.has_parent_path() || !destination.has_filename()) {
        return invalid("This folder cannot be moved");
    }
    const fs::path parent = destination.parent_path();
    const auto available =
        options.available_bytes ? options.available_bytes(parent) : statvfs_available(parent);
    if (available && *available < saturating_add(total, kFreeSpaceMargin)) {
        return invalid("Not enough free space there: the folder needs " + mib_rounded_up(total) + " MB");
    }

    const auto step = [&](FolderMoveStep s, uint64_t n) {
        if (options.on_step) options.on_step(s, n);
    };
    const std::string source_text = text::sanitize_utf8(source.native());
    FolderCopy copy(db, source, destination);
    // Only the stop itself is reported as a stop: a real failure that follows a stop request is
    // the failure, so the user is never told a broken move was merely cancelled.
    const auto give_up = [&](const AppError& error, bool stopped) -> Result<LibraryOpResult> {
        copy.abandon(error);
        if (stopped) {
            log::info(kTarget, "Folder move to another disk stopped: it stays", {{"from", source_text}});
            // A stop is a successful result with cancelled set, no operation id and the source as
            // the path, because the folder is still there.
            return LibraryOpResult{"", 0, 0, {}, source_text, true};
        }
        return error;
    };

    if (auto begun = copy.begin(tree, total); !begun) {
        return give_up(begun.error(), false);
    }
    file_ops::TransferProgress seen{0, tree.files.size(), 0, total};
    if (progress) progress(seen);
    uint64_t bytes_done = 0;
    for (size_t i = 0; i < tree.files.size(); ++i) {
        // Looked at before each file and not after the last: a stop that arrives during the final
        // file no longer has an effect and the move completes.
        if (cancel && cancel->load(std::memory_order_acquire)) return give_up(invalid("Stopped"), true);
        if (auto copied = copy.copy(i, tree.files[i], bytes_done); !copied)
            return give_up(copied.error(), false);
        seen.files_done = i + 1;
        seen.bytes_done = bytes_done;
        if (progress) progress(seen);
        step(FolderMoveStep::FileCopied, i + 1);
    }

    // Verifying each copy does not show files that were added, removed or edited after their turn,
    // so the whole source is read again before the copy gets its final name.
    auto again = read_tree(source);
    if (!again) return give_up(again.error(), false);
    if (!same_tree(tree, *again)) {
        return give_up(invalid("The folder changed while it was being copied: it stays where it was"), false);
    }
    const auto appeared = [&] {
        return invalid(text::sanitize_utf8(destination.native()) +
                       " appeared meanwhile: the folder stays where it was");
    };
    if (file_ops::entry_exists(destination)) return give_up(appeared(), false);
    // Never replaces: an empty folder made at the destination since the check stays theirs.
    if (auto ec = file_ops::rename_no_replace(copy.staging(), destination)) {
        if (ec.value() == EEXIST || ec.value() == ENOTEMPTY) return give_up(appeared(), false);
        return give_up(invalid("The copy could not take its name: " + os_error_text(ec.value())), false);
    }
    file_ops::sync_folder(parent);
    step(FolderMoveStep::StagingRenamed, 0);

    // The catalogue must name the new place before any original is deleted. The journal items must
    // keep their old source paths through this, because remove_moved_originals reads them back to
    // find the originals.
    auto rewritten = db.with_conn(
        [&](db::Connection& c) { return repath(c, source.native(), destination.native(), copy.id()); });
    if (!rewritten) {
        (void)file_ops::rename_no_replace(destination, copy.staging());
        // abandon deletes only what stands under the staging name, hence the rename back just
        // before it.
        copy.abandon(rewritten.error());
        return rewritten.error();
    }
    step(FolderMoveStep::PathsRewritten, 0);

    const auto first = by_source_path(tree, source);
    // From here an error returns as it is, without give_up: the catalogue already names the
    // destination, so deleting the copy would take away the files it points to.
    CV_ASSIGN(auto errors,
              remove_moved_originals(
                  db, copy.id(), source,
                  [&](const model::FileOperationItem& item) { return unchanged_since(first, item); },
                  [&](uint64_t removed) { step(FolderMoveStep::OriginalRemoved, removed); }));
    log::info(kTarget, "Folder moved to another disk",
              {{"from", source_text},
               {"to", text::sanitize_utf8(destination.native())},
               {"files", static_cast<uint64_t>(tree.files.size())}});
    // The 1 counts the folder as a whole, however many files it held.
    return LibraryOpResult{copy.id(), 1, 0, std::move(errors), text::sanitize_utf8(destination.native()),
                           false};
}

}  // namespace corvane::core::library_ops
