// Start-up settlement of the long library operations an earlier run left "running": a folder
// moved to another volume (finished, rolled back to where the folder was, or left waiting for a
// missing disk) and a folder merge (finished where every file was verified, otherwise failed with
// its files left where they are). What each journal state means on disk, and what is done from
// it, is the table at the top of library_ops.cpp.
#pragma once

#include <memory>

#include "corvane/core/library_ops.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::library_ops {

// Nothing: settled, or left for the next start (a disk not there). An error: this start could not
// finish it; the entry stays running.
Status recover_folder_move(db::Database& db, const model::FileOperation& op);
Status recover_folder_merge(db::Database& db, const model::FileOperation& op);

// The two above by the operation's type: what start-up hands the file-operation recovery for
// the library's own operations.
Status recover_folder_operation(const std::shared_ptr<db::Database>& db, const model::FileOperation& op);

}  // namespace corvane::core::library_ops
