// Taxonomy tags of photos with their raw similarity scores, and the marker on each photo's
// embedding row that says which taxonomy version its tags were made with.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

// (tag id, raw score)
using PhotoTag = std::pair<std::string, float>;

struct TagRepository {
    // Replaces the photo's tags as a whole and records the taxonomy version on its embedding row,
    // also for an empty list (tagged, nothing matched). Runs inside the caller's transaction.
    static Status replace(Connection& conn, const std::string& asset_id, const std::vector<PhotoTag>& tags,
                          int32_t taxonomy_version);
    // Photos with a vector of the model whose tags are missing or come from another version or vector.
    static Result<std::vector<std::string>> untagged(Connection& conn, const std::string& model_id,
                                                     int32_t taxonomy_version);
    // Each tagged photo's tags, best score first, ties by tag id.
    static Result<std::map<std::string, std::vector<PhotoTag>>> tags_in_scope(
        Connection& conn, const std::optional<std::string>& session_id);
};

}  // namespace corvane::core::db
