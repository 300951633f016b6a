// Proving that a folder or item lies in the library and naming it canonically, listing a folder's
// visible subfolders for the tree, and the breadcrumb trail from a root down to a folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/library/roots.hpp"
#include "corvane/core/library/volumes.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::library {

struct FolderEntry {
    std::string name;
    std::string path;
    bool has_subfolders = false;

    bool operator==(const FolderEntry&) const = default;
};

struct Crumb {
    std::string name;
    std::string path;

    bool operator==(const Crumb&) const = default;
};

struct LocatedFolder {
    LibraryRoot root;
    std::string path;  // canonical
};

// Membership is tested before the folder test, so a file outside the library is "not in the library".
// A folder or item on a pseudo file system (proc, sysfs, devtmpfs, ...), or reached through one from
// its root, is not available: nothing in the library reads, lists or makes anything there.
Result<LocatedFolder> locate(db::Database& db, const std::string& path);
Result<std::string> locate_item(db::Database& db, const std::string& path);
// Visible subfolders, sorted by lower-cased name; equal names keep their directory order. A folder
// on a pseudo file system is not visible.
Result<std::vector<FolderEntry>> subfolders(const std::string& dir);
// How a folder's entry that is a directory (links followed) shows in the tree; nothing for a hidden
// folder, a package, or a path that is not UTF-8 (the page names a folder by its path as text, and
// such a path would come back as another one that is not there). For callers that have already looked at
// every entry themselves, and left out those on a pseudo file system.
std::optional<FolderEntry> shown_subfolder(const std::string& entry, const PseudoFileSystems& pseudo);
// Sorts as subfolders() does.
void sort_by_name(std::vector<FolderEntry>& folders);
Result<std::vector<FolderEntry>> list_subfolders(db::Database& db, const std::string& path);
std::vector<Crumb> crumbs(const LibraryRoot& root, const std::string& folder);

void to_json(nlohmann::ordered_json& out, const FolderEntry& entry);
void to_json(nlohmann::ordered_json& out, const Crumb& crumb);

}  // namespace corvane::core::library
