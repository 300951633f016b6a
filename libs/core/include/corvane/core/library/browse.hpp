// Looking through the disk for a folder to add, where no folder dialog of the system is at hand: a
// folder's visible subfolders wherever it lies, and why it could not become a library root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/library/navigation.hpp"

namespace corvane::core::library {

// Why a typed folder cannot be added: it is not there, it is a file, it cannot be listed, or it
// belongs to a file system the kernel makes up (which add_root refuses too).
enum class FolderRefusal { Missing, NotFolder, Unreadable, System };

std::string_view to_word(FolderRefusal refusal);

struct BrowsedFolder {
    std::string path;                   // canonical where it exists, else as asked
    std::optional<std::string> parent;  // none at "/" and for a folder that is not there
    std::vector<FolderEntry> folders;   // visible subfolders, sorted as the tree sorts them
    std::optional<FolderRefusal> refusal;

    bool operator==(const BrowsedFolder&) const = default;
};

// Never fails: what is wrong with the folder is its refusal. `path` must be absolute.
BrowsedFolder browse_folder(const std::string& path);

// The pseudo file system that holds a canonical folder, if one does.
std::optional<std::string> system_file_system(std::string_view canonical);

void to_json(nlohmann::ordered_json& out, const BrowsedFolder& folder);

}  // namespace corvane::core::library
