// What finishing reads back from the journal: the photos earlier finishes renamed, and the
// operations one finish run wrote.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

struct FinishRepository {
    // Photos with a completed item in a rename of the shoot that counts (completed or partially
    // completed; an undone rename is "cancelled" and does not).
    static Result<std::vector<std::string>> renamed_assets(Connection& conn, const std::string& session_id);
    // (operation id, section) of the run's operations in the shoot that are not undone.
    static Result<std::vector<std::pair<std::string, std::string>>> run_operations(
        Connection& conn, const std::string& session_id, const std::string& run_id);
    // The shoot's newest run with an operation that is not undone and took something on disk; none
    // when every run is undone. A run a crash cut off counts: its operations carry the run from the
    // start.
    static Result<std::optional<std::string>> last_run(Connection& conn, const std::string& session_id);
};

}  // namespace corvane::core::db
