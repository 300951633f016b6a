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
    // files still "completed". The counts are this call's own: items another undo took are in
    // neither.
    Result<FileOpSummary> undo_operation(const std::string& operation_id, const CancelFlag& cancel);

    Result<FileOpSummary> undo_move(const model::FileOperation& op, const CancelFlag& cancel);
    Result<FileOpSummary> undo_copy(const model::FileOperation& op, const CancelFlag& cancel);
    // Gives each turned file back its bytes from before the turn (take_back_turn); an item is
    // "undoing" while its file is written, so that a crash in the middle is finished at the next
    // start.
    Result<FileOpSummary> undo_orientation(const model::FileOperation& op, const CancelFlag& cancel);
    // Gives each file of the stars and labels for editors back its bytes (take_back_marks).
    Result<FileOpSummary> undo_marks(const model::FileOperation& op, const CancelFlag& cancel);

  private:
    std::shared_ptr<db::Database> db_;
};

// What taking back one item did: its file is back (with the catalogue and the item "rolled_back"),
// or another undo holds the item and this one did nothing to it. A file left as it was is an error
// with the reason ("path: reason" for a turn), its item "completed" again to be tried again; a failed
// catalogue write is a DATABASE_ERROR and leaves the item "undoing" for start-up recovery.
//
// Each begins by moving its item from "completed" to "undoing" (an item already "undoing" is an undo
// a crash cut off, taken up again) before the file is touched, and ends with the move to
// "rolled_back" in the transaction that writes the catalogue: of two undos racing for one item,
// one takes it back and the other reports it taken.
enum class ItemBack { Reverted, TakenByAnother };

// One turned file, where later moves put it: the file only when it is the one turned (a JPEG
// proved by its hash before the turn, a sidecar by the record), counted back when it is back
// already; the catalogue follows (orientations, a created sidecar's row, later moves' items, and
// the photo's rotation_applied with its first file back).
Result<ItemBack> take_back_turn(db::Database& db, const model::FileOperationItem& item);
// One file the stars and labels were written into, where later moves put it: given back its bytes
// (file_ops::revert_marks); the later moves' items follow its size and hash.
Result<ItemBack> take_back_marks(db::Database& db, const model::FileOperationItem& item);
// One moved file back to where it was, when it is still the one moved and its old place is free.
Result<ItemBack> take_back_move(db::Database& db, const model::FileOperationItem& item,
                                const CancelFlag& cancel);
// One copy deleted, when it is still the copy made.
Result<ItemBack> take_back_copy(db::Database& db, const model::FileOperationItem& item);

}  // namespace corvane::core::file_ops
