// Moving a folder to another volume, where it cannot be renamed into place: the tree is copied into
// a hidden staging folder beside the destination, every file verified by size and content hash,
// the source read again to make sure nothing changed meanwhile, the staging folder given its final
// name, the stored paths rewritten, and only then are the source files deleted, and of those only
// the ones still exactly as they were. Any failure before the final name removes the copy and
// leaves the folder where it was. The states this passes through are listed at the top of
// library_ops.cpp; start-up recovery (library_ops/recovery.hpp) settles a move cut short.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/file_ops/review.hpp"
#include "corvane/core/library_ops.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::library_ops {

struct TreeFile {
    std::filesystem::path relative;
    std::optional<int64_t> modified_ns;  // none when the system cannot give it
    uint64_t size = 0;
    // The inode's change time: a tool that rewrites a file and puts its modification time back
    // (keeping the size too) cannot put this back, and reading the file leaves it alone.
    int64_t changed_ns = 0;

    bool operator==(const TreeFile&) const = default;
};

// A snapshot of a folder: its subfolders and its regular files, relative to it, in the order they
// were found (entries sorted by name byte by byte; subfolders entered last-found first), so that
// two reads of an unchanged folder give identical trees.
struct Tree {
    std::vector<std::filesystem::path> dirs;
    std::vector<TreeFile> files;

    bool operator==(const Tree&) const = default;
};

// Refuses a tree holding a symbolic link or a special file: what it points at is not the
// folder's to copy, and a copy of it would not be what the user sees.
Result<Tree> read_tree(const std::filesystem::path& root);

// Removes every empty folder at and below `folder`, deepest first, never following a link; every
// failure (a folder not empty) is passed over.
void remove_empty_dirs(const std::filesystem::path& folder);

// ".{name}.corvane-{operation id}" beside the destination.
std::filesystem::path staging_for(const std::filesystem::path& destination, const std::string& operation_id);

// The points of a move after which what is on disk and in the journal is a state of its own; the
// crash tests end the process at each of them.
enum class FolderMoveStep {
    FileCopied,       // one more file copied, verified and journalled (count: files done)
    StagingRenamed,   // the copy has its final name, the catalogue still names the source
    PathsRewritten,   // the catalogue names the destination, every source file still there
    OriginalRemoved,  // one more source file deleted (count: files deleted so far)
};

struct FolderMoveOptions {
    std::function<void(FolderMoveStep, uint64_t count)> on_step;
    // Bytes free for an unprivileged writer at the folder; none when it cannot be told. Empty:
    // statvfs.
    std::function<std::optional<uint64_t>(const std::filesystem::path&)> available_bytes;
};

// What a move needs beyond the files themselves before it starts.
inline constexpr uint64_t kFreeSpaceMargin = 64ull * 1024 * 1024;

// `destination` is the complete new path: its parent exists, it does not. A stop is honoured
// between files only; a stop followed by a real failure reports the failure.
Result<LibraryOpResult> move_folder_across(db::Database& db, const std::filesystem::path& source,
                                           const std::filesystem::path& destination,
                                           const file_ops::CancelFlag& cancel,
                                           const file_ops::ProgressCallback& progress,
                                           const FolderMoveOptions& options = {});

// Deletes the source file of every item whose copy is in place (the destination has the recorded
// size) and that `may_remove` allows, removes the emptied folders, closes the operation completed
// and returns its error list: one line when files stayed in `source`.
Result<std::vector<std::string>> remove_moved_originals(
    db::Database& db, const std::string& operation_id, const std::filesystem::path& source,
    const std::function<bool(const model::FileOperationItem&)>& may_remove,
    const std::function<void(uint64_t removed)>& on_removed = {});

}  // namespace corvane::core::library_ops
