// Burst groups of a shoot (photos taken in quick succession, each group with a top pick), kept so
// the grid can show stacks and the detection can keep a group's id when it finds the group again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/model/analysis.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

struct StoredBurstMember {
    std::string asset_id;
    uint64_t position = 0;
    float score = 0;
    bool is_top_pick = false;

    bool operator==(const StoredBurstMember&) const = default;
};

struct StoredBurstGroup {
    std::string id;
    int64_t created_at = 0;
    std::optional<std::string> top_pick_asset_id;
    std::vector<StoredBurstMember> members;  // in position order

    bool operator==(const StoredBurstGroup&) const = default;
};

struct BurstRepository {
    // In a transaction of its own (so never inside the caller's): a group already stored keeps its
    // shoot and creation time and gets the new top pick, count and members.
    static Status save_burst_group(Connection& conn, const model::BurstGroup& group);
    static Status delete_session_groups(Connection& conn, const std::string& session_id);
    // Groups by id, members by position; a group whose photos are all gone has no members.
    static Result<std::vector<StoredBurstGroup>> list_session_groups_brief(Connection& conn,
                                                                           const std::string& session_id);
};

}  // namespace corvane::core::db
