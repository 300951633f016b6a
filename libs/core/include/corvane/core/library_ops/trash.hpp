// Putting photos into the system Trash and taking them back. A photo is wholly in the Trash or
// wholly where it was: when one of its files is refused, the ones already there come back out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "corvane/core/library_ops.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::library_ops {

struct TrashMove {
    std::optional<std::string> place;  // where the item now lies in the Trash
    std::string reason;                // why it could not go, when it did not
};

// The platform's Trash, handed in by the caller so that the core does not depend on the platform.
// `put_back` never replaces anything at the original place and removes the item's Trash record.
struct Trash {
    std::function<TrashMove(const std::string& path)> move;
    std::function<std::error_code(const std::string& trashed, const std::string& original)> put_back;
};

Result<LibraryOpResult> move_to_trash(db::Database& db, const Trash& trash,
                                      const std::vector<std::string>& asset_ids);
Status undo_trash(db::Database& db, const Trash& trash, const std::string& operation_id, LibraryUndo& undo);

}  // namespace corvane::core::library_ops
