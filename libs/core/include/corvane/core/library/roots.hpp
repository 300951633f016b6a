// The library: the folders the user registered, shown in the sidebar with their availability and
// the volume that holds them, and the small path helpers every library operation shares.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/model/library_root.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Database;
}

namespace corvane::core::library {

struct VolumeInfo {
    std::string name;
    std::string mount_point;
    bool external = false;
    uint64_t total_bytes = 0;
    uint64_t available_bytes = 0;

    bool operator==(const VolumeInfo&) const = default;
};

struct RootView {
    LibraryRoot root;
    bool available = false;
    bool has_subfolders = false;
    std::optional<VolumeInfo> volume;
};

Result<std::vector<LibraryRoot>> roots(db::Database& db);
// Refuses a folder that lies in (or is) a root; absorbs the roots that lie inside the new one.
Result<LibraryRoot> add_root(db::Database& db, const std::string& path);
Status remove_root(db::Database& db, const std::string& id);
Result<std::vector<RootView>> list_roots(db::Database& db);

// The volume holding a folder; absent when its space cannot be measured.
std::optional<VolumeInfo> volume_info(const std::string& path);

// The last normal component of a path, else the whole path; invalid UTF-8 becomes U+FFFD.
std::string folder_name(std::string_view path);
// For LIKE patterns with ESCAPE '\'; callers append their own wildcard.
std::string escape_like(std::string_view text);
// Application bundles and photo-library packages are never shown or descended into.
bool is_package(std::string_view file_name);
class PseudoFileSystems;
// Stops at the first visible subfolder; one on a pseudo file system is not visible.
bool has_subfolders(const std::string& dir);
bool has_subfolders(const std::string& dir, const PseudoFileSystems& pseudo);

// `prefix` equals `path` or is one of its ancestors, compared component by component.
bool is_component_prefix(std::string_view prefix, std::string_view path);
// Canonical form of a path (absolute, links resolved), or the system's error text.
Result<std::string> canonical_text(const std::string& path, std::string_view message_prefix);

void to_json(nlohmann::ordered_json& out, const LibraryRoot& root);
void to_json(nlohmann::ordered_json& out, const VolumeInfo& volume);
void to_json(nlohmann::ordered_json& out, const RootView& view);

}  // namespace corvane::core::library
