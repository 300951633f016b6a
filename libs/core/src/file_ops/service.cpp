/*
 * Hands interrupted file operations to a recovery object built for each call.
 */
#include "corvane/core/file_ops/service.hpp"

namespace corvane::core::file_ops {

Result<RecoveryReport> FileOpService::reconcile_interrupted() const {
    FileOperationRecovery recovery(db_, recover_folder_move_);
    return recovery.reconcile_interrupted_operations();
}

}  // namespace corvane::core::file_ops
