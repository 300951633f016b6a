// Taking back one journalled move, copy or turn, file by file, from the journal alone. A file is only
// moved back or deleted when it is still the operation's own result (its recorded size, and its
// recorded hash where there is one) and nothing is replaced at its old place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvane/core/file_ops/review.hpp"
#include "corvane/core/model/file_operation.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::file_ops {

struct FileOpSummary {
    std::string operation_id;
    std::vector<std::string> errors;  // one per file not taken back, in journal order
    uint32_t reverted = 0;
    uint32_t failed = 0;
    uint32_t total = 0;
    // completed: nothing failed; failed: nothing taken back; partially_completed otherwise. A stop
    // before the end gives cancelled (nothing taken back) or partially_completed.
    model::FileOperationStatus status = model::FileOperationStatus::Completed;
    model::FileOperationType operation_type = model::FileOperationType::UndoMove;
};

class FileOperationUndo {
  public:
    explicit FileOperationUndo(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

    // The operation is marked undone ("cancelled", "Operation undone") only when every file came
    // back and the walk was not stopped; otherwise it stays open and a later call takes back the
    // files still "completed".
    Result<FileOpSummary> undo_operation(const std::string& operation_id, const CancelFlag& cancel);

    Result<FileOpSummary> undo_move(const model::FileOperation& op, const CancelFlag& cancel);
    Result<FileOpSummary> undo_copy(const model::FileOperation& op, const CancelFlag& cancel);
    // Gives each turned file back its bytes from before the turn (take_back_turn); an item is
    // "running" while its file is written, so that a crash in the middle is finished at the next
    // start.
    Result<FileOpSummary> undo_orientation(const model::FileOperation& op, const CancelFlag& cancel);

  private:
    std::shared_ptr<db::Database> db_;
};

// Takes back one turned file of an orientation operation, where later moves put it: the file only
// when it is the one turned (a JPEG proved by its hash before the turn, a sidecar by the record),
// and counted back when it is back already; then, in one transaction, the item rolled back and the
// catalogue with it (orientations, a created sidecar's row, later moves' items, and the photo's
// rotation_applied with its first file back). A file that is not the one turned is left untouched
// and the call fails with "path: reason"; a failed catalogue write is a DATABASE_ERROR.
Status take_back_turn(db::Database& db, const model::FileOperationItem& item);

}  // namespace corvane::core::file_ops
