/*
 * Reports whether a set of standard folders and the library roots can be read, and renders the
 * result as JSON. A check expands each listed path, probes it and folds the answer into a summary
 * with two overall flags. Library roots are added to an existing summary afterwards and judged
 * more strictly: one that cannot be listed counts as denied, whatever the reason.
 */
#include "corvane/platform/permissions.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "corvane/core/fs_util.hpp"
#include "corvane/platform/tilde.hpp"

namespace corvane::platform {

namespace {

namespace fs = std::filesystem;

struct StandardFolder {
    const char* id;
    const char* name;
    const char* description;
    const char* path;  // nullptr: the removable volumes folder
};

constexpr StandardFolder kFolders[] = {
    {"volumes", "Знімні диски та SD-карти", "Для імпорту фотографій з підключених карт та камер", nullptr},
    {"documents", "Папка «Документи»", "Для читання та збереження каталогів і сесій", "~/Documents"},
    {"pictures", "Папка «Картинки»", "Стандартне розташування для фотосесій", "~/Pictures"},
    {"desktop", "Робочий стіл", "Для сесій та папок, скопійованих на робочий стіл", "~/Desktop"},
    {"downloads", "Завантаження", "Для імпорту завантажених фотоархівів", "~/Downloads"},
};

std::string shown_path(const StandardFolder& folder) {
    return folder.path != nullptr ? folder.path : removable_volumes_folder();
}

// stat also fails with EACCES when a folder above may not be searched, so a refusal can come from
// higher up the path.
bool is_permission_error(int err) {
    return err == EACCES || err == EPERM;
}

struct Access {
    bool accessible;
    bool denied;
};

// Whether the folder could be listed: a folder we may read. A file in its place, or any failure
// other than a refusal, is neither accessible nor denied.
Access probe_listing(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return {false, is_permission_error(errno)};
    if (!S_ISDIR(st.st_mode)) return {false, false};
    if (::access(folder.c_str(), R_OK) == 0) return {true, false};
    return {false, is_permission_error(errno)};
}

// When the path is not found, the errno left by path_exists is read next, so no other call may
// come between. A missing folder takes its parent's answer: ~/Pictures is judged by the home
// folder. If the parent is missing too, the folder counts as accessible.
Access probe_folder(const fs::path& folder) {
    if (core::file_ops::path_exists(folder)) return probe_listing(folder);
    // A refusal to look is an answer about this folder, not a sign that it is missing.
    if (is_permission_error(errno)) return {false, true};
    // A folder that does not exist yet is fine when its parent can be listed to create it.
    const auto parent = folder.parent_path();
    if (parent.empty() || parent == folder || !core::file_ops::path_exists(parent)) return {true, false};
    return probe_listing(parent);
}

}  // namespace

// The account database is asked first, and USER counts only if it gives no name. The name becomes
// one path part, so an empty one, one with a slash, "." or ".." falls back to "/media"; "user1"
// gives "/media/user1".
std::string removable_volumes_folder() {
    std::string user;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_name != nullptr) {
        user = entry->pw_name;
    } else if (const char* name = std::getenv("USER"); name != nullptr) {
        user = name;
    }
    if (user.empty() || user.find('/') != std::string::npos || user == "." || user == "..") return "/media";
    return "/media/" + user;
}

PermissionsSummary check_folder_permissions() {
    PermissionsSummary summary;
    for (const auto& folder : kFolders) {
        const auto path = shown_path(folder);
        // The probe needs the expanded path, while the summary keeps the "~/" form for display.
        const auto access = probe_folder(expand_tilde(path));
        summary.items.push_back(
            {folder.id, folder.name, folder.description, path, access.accessible, access.denied});
        summary.all_granted = summary.all_granted && access.accessible;
        summary.any_denied = summary.any_denied || access.denied;
    }
    return summary;
}

// Tries to open every listed folder and ignores the outcome; the answer comes from the check that
// follows.
PermissionsSummary request_folder_permissions() {
    for (const auto& folder : kFolders) {
        if (DIR* dir = ::opendir(expand_tilde(shown_path(folder)).c_str())) ::closedir(dir);
    }
    return check_folder_permissions();
}

void add_library_folders(PermissionsSummary& summary, const std::vector<LibraryFolder>& roots) {
    for (const auto& root : roots) {
        auto access = probe_listing(root.path);
        // Unlike a standard folder, a root that is missing or is a file counts as denied, so it
        // also sets any_denied.
        if (!access.accessible) access.denied = true;
        summary.items.push_back({"library", root.name, "Папка бібліотеки з фотосесіями", root.path,
                                 access.accessible, access.denied});
        summary.all_granted = summary.all_granted && access.accessible;
        summary.any_denied = summary.any_denied || access.denied;
    }
}

// Opens nothing and always returns the explanation as an error text.
std::optional<std::string> open_system_privacy_settings() {
    return std::string(
        "Failed to open System Settings: this system has no privacy settings for folders; access follows the "
        "folders' file permissions");
}

std::string to_json_text(const PermissionsSummary& summary) {
    // The ordered type writes the keys in the order they are set here; the plain json type would
    // sort them.
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& item : summary.items) {
        nlohmann::ordered_json row;
        row["id"] = item.id;
        row["name"] = item.name;
        row["description"] = item.description;
        row["path"] = item.path;
        row["accessible"] = item.accessible;
        row["denied"] = item.denied;
        items.push_back(std::move(row));
    }
    nlohmann::ordered_json out;
    out["all_granted"] = summary.all_granted;
    out["any_denied"] = summary.any_denied;
    out["items"] = std::move(items);
    // File names may hold bytes that are not valid UTF-8, on which dump would throw by default;
    // replace puts the replacement character there. The indent of -1 gives a single line.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace corvane::platform
