// The folder-access check: can the application list the standard folders a photographer keeps
// shoots in? Linux has no privacy permissions, so this is the folders' own file permissions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::platform {

struct FolderPermissionItem {
    std::string id;
    std::string name;
    std::string description;
    std::string path;  // as shown, "~" not expanded
    bool accessible = false;
    bool denied = false;  // refused for lack of permission

    bool operator==(const FolderPermissionItem&) const = default;
};

struct PermissionsSummary {
    bool all_granted = true;
    bool any_denied = false;
    std::vector<FolderPermissionItem> items;  // the five standard folders, in their fixed order
};

PermissionsSummary check_folder_permissions();
// Lists each folder once, then checks; on Linux nothing asks the user.
PermissionsSummary request_folder_permissions();
struct LibraryFolder {
    std::string name;
    std::string path;
};

// Appends one item per library root (id "library") after the standard folders. A root that is
// absent counts as refused: its drive is unmounted or a folder above it cannot be searched, and
// either way the user has to act before its photos can be read.
void add_library_folders(PermissionsSummary& summary, const std::vector<LibraryFolder>& roots);

// The message of the failure; Linux has no privacy settings to open.
std::optional<std::string> open_system_privacy_settings();

// Compact JSON, members in field order: {"all_granted":…,"any_denied":…,"items":[{"id":…,…}]}.
std::string to_json_text(const PermissionsSummary& summary);

// The folder where removable volumes appear: /media/{user}, else /media.
std::string removable_volumes_folder();

}  // namespace corvane::platform
