// The catalogue's file-operation service: the one place start-up asks to settle the file
// operations an earlier run left unfinished.
#pragma once

#include <memory>

#include "corvane/core/file_ops/recovery.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::file_ops {

class FileOpService {
  public:
    // The library hands in its folder-move recovery; without one, interrupted folder moves wait.
    explicit FileOpService(std::shared_ptr<db::Database> db, FolderMoveRecovery recover_folder_move = {})
        : db_(std::move(db)), recover_folder_move_(std::move(recover_folder_move)) {}

    Result<RecoveryReport> reconcile_interrupted() const;

    const std::shared_ptr<db::Database>& database() const { return db_; }

  private:
    std::shared_ptr<db::Database> db_;
    FolderMoveRecovery recover_folder_move_;
};

}  // namespace corvane::core::file_ops
