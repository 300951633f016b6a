/*
 * Turns a path from a caller into a place inside a stored library root, then lists the folders
 * below it or builds the trail of crumbs leading to it. The path is canonicalised before it is
 * compared with the roots read from the database, so symlinks and ".." cannot make it look as if
 * it lay elsewhere. Listing goes through locate, reads the entries, drops files, dot names,
 * packages and pseudo file systems, and sorts the rest. One snapshot of the mounts serves a whole
 * listing. The crumbs are built from the two paths alone, without touching disk or database.
 */
#include "corvane/core/library/navigation.hpp"
#include "corvane/core/library/folder_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "corvane/core/text.hpp"

namespace corvane::core::library {

namespace fs = std::filesystem;

namespace {

// stat follows symlinks, so a link to a folder counts as one; a path that cannot be read counts as
// no folder.
bool is_directory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Returns the first root that contains the canonical path, together with that path. The three
// texts let locate and locate_item share the search and still word their errors differently.
Result<std::pair<LibraryRoot, std::string>> containing_root(db::Database& db, const std::string& path,
                                                            std::string_view cannot_open,
                                                            std::string_view not_in,
                                                            std::string_view unavailable) {
    CV_ASSIGN(auto canonical, canonical_text(path, cannot_open));
    CV_ASSIGN(auto all, roots(db));
    for (auto& root : all) {
        if (!is_component_prefix(root.path, canonical)) continue;
        // A root at "/" holds /proc, /sys and /dev: what they hold changes as it is read, and
        // nothing may be made there.
        if (const auto pseudo = PseudoFileSystems::mounted().first_below(root.path, canonical)) {
            return AppError::make(AppErrorCode::InvalidInput, std::string(unavailable) + ": " +
                                                                  text::sanitize_utf8(pseudo->first) +
                                                                  " is the system's own " + pseudo->second +
                                                                  " file system, which holds no photos");
        }
        // Both are moved out of locals, which is fine because the loop ends here.
        return std::pair{std::move(root), std::move(canonical)};
    }
    return AppError::make(AppErrorCode::InvalidInput, std::string(not_in));
}

}  // namespace

Result<LocatedFolder> locate(db::Database& db, const std::string& path) {
    CV_ASSIGN(auto found,
              containing_root(db, path, "Cannot open this folder: ", "This folder is not in the library",
                              "This folder is not available"));
    // Tested after containment, so an existing file outside the library is reported as not in the
    // library rather than as not a folder.
    if (!is_directory(found.second))
        return AppError::make(AppErrorCode::InvalidInput, "This is not a folder");
    return LocatedFolder{std::move(found.first), std::move(found.second)};
}

// Makes no folder test, so files pass as well as folders. The root is used for the check and then
// dropped.
Result<std::string> locate_item(db::Database& db, const std::string& path) {
    CV_ASSIGN(auto found, containing_root(db, path, "Cannot open this item: ",
                                          "This item is not in the library", "This item is not available"));
    return std::move(found.second);
}

std::optional<FolderEntry> shown_subfolder(const std::string& entry, const PseudoFileSystems& pseudo) {
    // The path is handed back unchanged and may end up in JSON, where nlohmann's dump throws on
    // invalid UTF-8 by default.
    if (!text::is_valid_utf8(entry)) return std::nullopt;
    const auto name = fs::path(entry).filename().native();
    // has_subfolders applies the same two name tests; change them together, or a folder could
    // claim subfolders that its listing leaves out.
    if (name.starts_with(".") || is_package(name)) return std::nullopt;
    return FolderEntry{name, entry, has_subfolders(entry, pseudo)};
}

// Sorts by a lower-case key computed once per folder instead of in each comparison. "Alps" and
// "alps" share a key, and the stable sort leaves them in the order they came.
void sort_by_name(std::vector<FolderEntry>& folders) {
    std::vector<std::pair<std::string, FolderEntry>> keyed;
    keyed.reserve(folders.size());
    // std::move is only a cast here: the entry is moved inside emplace_back, after to_lower has
    // read its name.
    for (auto& e : folders)
        keyed.emplace_back(text::to_lower(e.name), std::move(e));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    folders.clear();
    for (auto& [_, e] : keyed)
        folders.push_back(std::move(e));
}

Result<std::vector<FolderEntry>> subfolders(const std::string& dir) {
    std::error_code ec;
    const auto entries = folder_entries(dir, ec);
    if (ec) return AppError::make(AppErrorCode::InvalidInput, "Cannot read this folder: " + ec.message());
    std::vector<FolderEntry> out;
    const auto pseudo = PseudoFileSystems::mounted();
    for (const auto& entry : entries) {
        struct stat info;
        // An entry that vanished since the folder was read, or a dangling link, fails stat and is
        // skipped without failing the listing.
        if (::stat(entry.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        if (pseudo.type_of_device(static_cast<uint64_t>(info.st_dev))) continue;
        if (auto shown = shown_subfolder(entry.native(), pseudo)) out.push_back(std::move(*shown));
    }
    sort_by_name(out);
    return out;
}

Result<std::vector<FolderEntry>> list_subfolders(db::Database& db, const std::string& path) {
    CV_ASSIGN(auto located, locate(db, path));
    return subfolders(located.path);
}

// For root "/photos" and folder "/photos/2024/May" the crumbs lead to "/photos", "/photos/2024"
// and "/photos/2024/May". A folder outside the root gives the root's crumb alone.
std::vector<Crumb> crumbs(const LibraryRoot& root, const std::string& folder) {
    std::vector<Crumb> out{Crumb{root.name, root.path}};
    if (!is_component_prefix(root.path, folder)) return out;
    const fs::path relative = fs::path(folder).lexically_relative(root.path);
    fs::path running(root.path);
    for (const auto& component : relative) {
        // When the folder is the root itself the relative path is ".", which must not add a second
        // crumb.
        if (component.empty() || component == ".") continue;
        running /= component;
        // running keeps the raw bytes and just the crumb gets cleaned text, so the next component
        // is joined to the unaltered path.
        out.push_back(Crumb{text::sanitize_utf8(component.native()), text::sanitize_utf8(running.native())});
    }
    return out;
}

void to_json(nlohmann::ordered_json& out, const FolderEntry& entry) {
    out = nlohmann::ordered_json::object();
    out["name"] = entry.name;
    out["path"] = entry.path;
    out["has_subfolders"] = entry.has_subfolders;
}

void to_json(nlohmann::ordered_json& out, const Crumb& crumb) {
    out = nlohmann::ordered_json::object();
    out["name"] = crumb.name;
    out["path"] = crumb.path;
}

}  // namespace corvane::core::library
