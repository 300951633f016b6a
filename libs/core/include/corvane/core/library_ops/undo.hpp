// Taking back one library operation by its journal id. An undo that leaves any failure does not
// mark the operation undone, so it can be tried again; what was already put back is passed over.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane/core/library_ops.hpp"
#include "corvane/core/library_ops/trash.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::library_ops {

Result<LibraryUndo> undo_operation(const std::shared_ptr<db::Database>& db, const Trash& trash,
                                   const std::string& operation_id);
Status mark_undone(db::Database& db, const std::string& operation_id);
// Photos with at least one item of the operation put back, each once.
Result<std::vector<std::string>> rolled_back_assets(db::Database& db, const std::string& operation_id);

}  // namespace corvane::core::library_ops
