// Merging a folder into an existing folder of the same name: its files move one by one to the same
// relative places, the files of one photo as one group under one free name, and every file is a
// journal item so that the merge can be undone.
#pragma once

#include <string>

#include "corvane/core/file_ops/review.hpp"
#include "corvane/core/library_ops.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::library_ops {

Result<LibraryOpResult> merge_folder(db::Database& db, const std::string& source,
                                     const std::string& destination, const file_ops::CancelFlag& cancel,
                                     const file_ops::ProgressCallback& progress);
Status undo_merge(db::Database& db, const model::FileOperation& op, LibraryUndo& undo);

}  // namespace corvane::core::library_ops
