// Start-up settlement of file operations a crash or a forced quit left "running" or "cancelling".
// The journal says what was planned; the disk says what happened. See the state table at the top
// of recovery.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "corvane/core/model/file_operation.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Database;
}

namespace corvane::core::file_ops {

struct RecoveryReport {
    uint32_t inspected = 0;       // operations found unfinished
    uint32_t recovered = 0;       // operations brought to a final status
    uint32_t orphan_cleaned = 0;  // temporary files found and removed (also when the removal failed)

    bool operator==(const RecoveryReport&) const = default;
};

// The library's settlement of an interrupted cross-volume folder move or folder merge: it writes
// the operation's status itself, and an error leaves the operation for the next start.
using FolderMoveRecovery =
    std::function<Status(const std::shared_ptr<db::Database>&, const model::FileOperation&)>;

class FileOperationRecovery {
  public:
    explicit FileOperationRecovery(std::shared_ptr<db::Database> db,
                                   FolderMoveRecovery recover_folder_move = {})
        : db_(std::move(db)), recover_folder_move_(std::move(recover_folder_move)) {}

    // Errors only when the journal cannot be read; everything else is best effort and logged.
    Result<RecoveryReport> reconcile_interrupted_operations();

  private:
    std::shared_ptr<db::Database> db_;
    FolderMoveRecovery recover_folder_move_;
};

// Temporary names the system leaves beside a destination: the verified copy's
// ".{name}.{uuid}.tmp" (for `own_name`, only those made for that name) and "*.corvane_tmp".
bool is_copy_temporary(const std::string& entry_name);
bool is_copy_temporary_for(const std::string& entry_name, const std::string& own_name);

}  // namespace corvane::core::file_ops
