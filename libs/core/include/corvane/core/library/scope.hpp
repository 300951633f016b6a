// Which shoot stands for a library folder opened for culling: an import shoot whose destination is
// the folder, else the folder's own shoot ("culling a folder in place"), started on request. A
// folder shoot's membership grows with the photos registered in the folder and its Rejected folder.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Database;
}

namespace corvane::core::library {

enum class ScopeKind { Import, Folder };

struct ScopeInfo {
    std::string session_id;
    ScopeKind kind = ScopeKind::Folder;
    std::string folder;

    bool operator==(const ScopeInfo&) const = default;
};

struct ScopeSession {
    std::string id;
    std::string destination_dir;
    std::string kind;
};

// Catalogue files lying directly in the folder (not in its subfolders): file path to asset id.
Result<std::unordered_map<std::string, std::string>> registered_in(db::Database& db,
                                                                   const std::string& folder);

// Shoots with members first, then newest first.
Result<std::vector<ScopeSession>> scope_sessions(db::Database& db);
Result<std::optional<ScopeInfo>> scope_for_folder(db::Database& db, const std::string& path, bool create);

void to_json(nlohmann::ordered_json& out, const ScopeInfo& scope);

}  // namespace corvane::core::library
