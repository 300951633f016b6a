// Shoots and their photos: reading a shoot, the shoot that stands for a folder culled in place,
// membership, and what finishing did to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/model/session.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

struct SessionRepository {
    static Result<std::optional<model::Session>> get_session(Connection& conn, const std::string& id);
    // The newest folder shoot whose folder text equals the path byte for byte.
    static Result<std::optional<std::string>> find_folder_session(Connection& conn,
                                                                  const std::string& folder);
    // The only way shoots are made: kind 'folder', orientation_applied 0.
    static Status create_folder_session(Connection& conn, const model::Session& session);
    // All or none; a photo already in the shoot keeps its first added_at.
    static Status add_assets_to_session(Connection& conn, const std::string& session_id,
                                        const std::vector<std::string>& asset_ids);
    // In the order the photos were added.
    static Result<std::vector<std::string>> get_session_asset_ids(Connection& conn,
                                                                  const std::string& session_id);
    // Those of the ids that are members of the shoot, in no particular order; a repeated id may repeat.
    static Result<std::vector<std::string>> members_among(Connection& conn, const std::string& session_id,
                                                          const std::vector<std::string>& asset_ids);
    static Result<std::optional<std::string>> kind(Connection& conn, const std::string& session_id);
    static Result<model::SessionStats> stats(Connection& conn, const std::string& session_id);

    // The photos leave every shoot, which the operation remembers so that its undo can bring them
    // back; no transaction of its own.
    static Status leave_for_operation(Connection& conn, const std::string& operation_id,
                                      const std::vector<std::string>& asset_ids);
    // Back into every shoot the operation remembered that still exists, added at `added_at`; the
    // remembered rows go in any case. No transaction of its own.
    static Status rejoin_after_operation(Connection& conn, const std::string& operation_id,
                                         const std::vector<std::string>& asset_ids, int64_t added_at);
};

}  // namespace corvane::core::db
