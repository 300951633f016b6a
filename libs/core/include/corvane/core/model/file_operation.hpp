// The journal of file operations: one record per operation, one item per file it moves, copies,
// turns, renames or trashes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/core/model/asset.hpp"
#include "corvane/core/model/words.hpp"

namespace corvane::core::model {

enum class FileOperationType {
    Move,
    Copy,
    UndoMove,
    UndoCopy,
    Orientation,
    UndoOrientation,
    LibraryTrash,
    LibraryCreateFolder,
    LibraryRenameFolder,
    LibraryMoveFolder,
    LibraryMergeFolder,
    EditorMarks,
    UndoEditorMarks,
    Unknown,  // any stored type text that is no real word
};

enum class FileOperationStatus {
    Pending,
    Running,
    Cancelling,
    Cancelled,
    Completed,
    PartiallyCompleted,
    Failed,
    Recoverable,
};

// The moves between them are the table atop file_operation_repository.cpp; "undoing" is an item
// whose undo has begun and not yet ended (its file may be halfway back).
enum class FileItemState { Pending, Running, Completed, Failed, Cancelled, RolledBack, Undoing };

template <>
struct WordsOf<FileOperationType> {
    static constexpr std::array<std::string_view, 14> words = {"move",
                                                               "copy",
                                                               "undo_move",
                                                               "undo_copy",
                                                               "orientation",
                                                               "undo_orientation",
                                                               "library_trash",
                                                               "library_create_folder",
                                                               "library_rename_folder",
                                                               "library_move_folder",
                                                               "library_merge_folder",
                                                               "editor_marks",
                                                               "undo_editor_marks",
                                                               "unknown"};
};
template <>
struct WordsOf<FileOperationStatus> {
    static constexpr std::array<std::string_view, 8> words = {
        "pending", "running",    "cancelling", "cancelled", "completed", "partially_completed",
        "failed",  "recoverable"};
};
template <>
struct WordsOf<FileItemState> {
    static constexpr std::array<std::string_view, 7> words = {
        "pending", "running", "completed", "failed", "cancelled", "rolled_back", "undoing"};
};

struct FileOperation {
    std::string id;
    FileOperationType operation_type = FileOperationType::Unknown;
    FileOperationStatus status = FileOperationStatus::Pending;
    std::optional<std::string> source_dir;
    std::optional<std::string> destination_dir;
    uint32_t total_assets = 0;
    uint32_t processed_assets = 0;
    uint32_t total_files = 0;
    uint32_t processed_files = 0;
    uint64_t total_bytes = 0;
    uint64_t processed_bytes = 0;
    std::optional<std::string> error_message;
    int64_t created_at = 0;
    std::optional<int64_t> started_at;
    std::optional<int64_t> finished_at;
    uint32_t version = 1;

    bool operator==(const FileOperation&) const = default;
};

// What an operation belongs to, written with its row and its items before any file is touched, so
// that a finish cut off by a crash still has every step it took findable by its run.
struct OperationTag {
    std::optional<std::string> session_id;
    std::optional<std::string> run_id;
    std::optional<std::string> section;
    std::optional<std::string> created_dir;  // the folder the operation makes for its files

    bool operator==(const OperationTag&) const = default;
};

struct FileOperationItem {
    std::string id;
    std::string operation_id;
    std::string asset_id;
    std::optional<std::string> file_id;
    FileRole file_role = FileRole::Raster;
    std::string source_path;
    std::optional<std::string> destination_path;
    int64_t source_size = 0;
    std::optional<std::string> source_hash;
    std::optional<int64_t> destination_size;
    std::optional<std::string> destination_hash;
    FileItemState state = FileItemState::Pending;
    std::optional<std::string> error_message;
    int64_t created_at = 0;
    int64_t updated_at = 0;
    // Orientation items: what the undo needs to give back the exact bytes (JSON: a JPEG's from
    // file_ops/orientation.hpp, a sidecar's from file_ops/xmp.hpp); none in journals written
    // before it was kept.
    std::optional<std::string> undo_record;
    // Orientation items: the orientation before the turn and the one it writes (EXIF 1-8 for a
    // picture file, the tiff:Orientation value for a sidecar), and for a sidecar what the turn does
    // to it (xmp::SidecarChange's word). None for items of other operations, or a file the turn
    // could not plan.
    std::optional<int64_t> orientation_before;
    std::optional<int64_t> orientation_after;
    std::optional<std::string> sidecar_change;

    bool operator==(const FileOperationItem&) const = default;
};

}  // namespace corvane::core::model
