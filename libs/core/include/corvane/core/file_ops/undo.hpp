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
    // Puts back the orientation a turn wrote, only where the file still holds what was written.
    Result<FileOpSummary> undo_orientation(const model::FileOperation& op, const CancelFlag& cancel);

  private:
    std::shared_ptr<db::Database> db_;
};

}  // namespace corvane::core::file_ops
