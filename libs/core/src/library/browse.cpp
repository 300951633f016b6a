/*
 * Resolves a requested path to a real folder and lists its subfolders, or says why it cannot.
 * Links are resolved first, then the result must be a folder outside the pseudo file systems, and
 * the listing comes last. The first check that fails sets the refusal and returns without filling
 * the folder list.
 */
#include "corvane/core/library/browse.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "corvane/core/library/volumes.hpp"
#include "corvane/core/text.hpp"

namespace corvane::core::library {

namespace fs = std::filesystem;

std::string_view to_word(FolderRefusal refusal) {
    switch (refusal) {
        case FolderRefusal::Missing:
            return "missing";
        case FolderRefusal::NotFolder:
            return "not_folder";
        case FolderRefusal::Unreadable:
            return "unreadable";
        case FolderRefusal::System:
            return "system";
    }
    return "missing";
}

// Expects a canonical path, since the mount is looked up from the path's text. An ordinary file
// system and a path with no mount found both give nullopt.
std::optional<std::string> system_file_system(std::string_view canonical) {
    const auto mount = mount_for(canonical, current_mounts());
    if (mount && is_pseudo_file_system(mount->fs_type)) return mount->fs_type;
    return std::nullopt;
}

BrowsedFolder browse_folder(const std::string& path) {
    BrowsedFolder out;
    // Worked out from the text alone, so a path that cannot be resolved is still reported in tidy
    // form: "/a/../b" becomes "/b".
    out.path = text::sanitize_utf8(fs::path(path).lexically_normal().native());
    std::error_code ec;
    const auto canonical = fs::canonical(path, ec);
    if (ec) {
        // A folder above that may not be searched hides whether this one is there at all.
        out.refusal = ec == std::errc::permission_denied ? FolderRefusal::Unreadable : FolderRefusal::Missing;
        return out;
    }
    out.path = text::sanitize_utf8(canonical.native());
    // The parent path of "/" is "/" itself; the comparison leaves the root without a parent.
    if (canonical.has_parent_path() && canonical.parent_path() != canonical)
        out.parent = text::sanitize_utf8(canonical.parent_path().native());
    struct stat info;
    // The folder can vanish or become unreachable between the two calls, so this failure needs its
    // own refusal.
    if (::stat(canonical.c_str(), &info) != 0) {
        out.refusal = errno == EACCES ? FolderRefusal::Unreadable : FolderRefusal::Missing;
        return out;
    }
    if (!S_ISDIR(info.st_mode)) {
        out.refusal = FolderRefusal::NotFolder;
        return out;
    }
    if (system_file_system(canonical.native())) {
        out.refusal = FolderRefusal::System;
        return out;
    }
    auto folders = subfolders(canonical.native());
    if (!folders) {
        out.refusal = FolderRefusal::Unreadable;
        return out;
    }
    out.folders = std::move(*folders);
    return out;
}

void to_json(nlohmann::ordered_json& out, const BrowsedFolder& folder) {
    out = nlohmann::ordered_json::object();
    out["path"] = folder.path;
    out["parent"] = folder.parent ? nlohmann::ordered_json(*folder.parent) : nlohmann::ordered_json(nullptr);
    out["folders"] = folder.folders;
    out["refusal"] = folder.refusal ? nlohmann::ordered_json(std::string(to_word(*folder.refusal)))
                                    : nlohmann::ordered_json(nullptr);
}

}  // namespace corvane::core::library
