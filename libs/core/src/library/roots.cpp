/*
 * Keeps the catalogue's list of library roots and describes the volume each available one lies on.
 * A new root passes through canonicalising, a folder test, a pseudo file system test and a
 * comparison with the stored roots before it is written, so that no root is added inside another.
 * Listing checks each stored root on disk again, since a folder may have gone since it was added.
 * The path helpers here, above all the component-wise prefix test, are also what navigation and
 * mount lookup rest on.
 */
#include "corvane/core/library/roots.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/library_root_repository.hpp"
#include "corvane/core/library/browse.hpp"
#include "corvane/core/library/volumes.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::library {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corvane_core::library";

bool is_directory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// Compares whole components: "/photos" takes "/photos" and "/photos/a" but not "/photos2", where
// the character at index 7 is "2" and not a slash. A prefix that ends in a slash, such as "/", has
// its boundary built in. An empty prefix matches nothing.
bool is_component_prefix(std::string_view prefix, std::string_view path) {
    if (prefix.empty() || !path.starts_with(prefix)) return false;
    // Must come before the next line, which would otherwise index one past the end of path.
    if (path.size() == prefix.size()) return true;
    return prefix.back() == '/' || path[prefix.size()] == '/';
}

// Resolves symlinks, "." and "..", which requires the path to exist; a missing one becomes an
// InvalidInput error starting with the caller's prefix. An empty path stands for the current
// directory.
Result<std::string> canonical_text(const std::string& path, std::string_view message_prefix) {
    std::error_code ec;
    const auto canonical = fs::canonical(path.empty() ? fs::path(".") : fs::path(path), ec);
    if (ec) return AppError::make(AppErrorCode::InvalidInput, std::string(message_prefix) + ec.message());
    return text::sanitize_utf8(canonical.native());
}

std::string folder_name(std::string_view path) {
    const fs::path p{std::string(path)};
    auto name = p.filename();
    // "/a/b/" names b; "/" and a path ending in ".." have no normal last component.
    if (name.empty() && p.has_parent_path() && p.parent_path() != p) name = p.parent_path().filename();
    // With no usable last component the whole path serves as the name, so "/" is called "/".
    if (name.empty() || name == "." || name == "..") return text::sanitize_utf8(path);
    return text::sanitize_utf8(name.native());
}

// Makes a value match literally in a LIKE pattern: "50%_a" becomes "50\%\_a". The query must
// declare the backslash as its escape character. The backslash is escaped too, so one already in
// the value is not taken for an escape.
std::string escape_like(std::string_view value) {
    std::string out;
    // The 8 spare bytes are a guess at the number of escapes; more of them just cost a
    // reallocation.
    out.reserve(value.size() + 8);
    for (char c : value) {
        if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Goes by the name's ending alone, in lower case, so "Trip.LRDATA" counts and the disk is not
// consulted.
bool is_package(std::string_view file_name) {
    const auto lower = text::to_lower(file_name);
    for (std::string_view suffix : {".app", ".photoslibrary", ".lrcat", ".lrdata", ".bundle", ".framework"}) {
        if (lower.ends_with(suffix)) return true;
    }
    return false;
}

// Reads the mount table on each call. Loops over many folders should take one snapshot and use the
// overload below.
bool has_subfolders(const std::string& dir) {
    return has_subfolders(dir, PseudoFileSystems::mounted());
}

// Stops at the first subfolder that counts. A folder that cannot be read answers false, the same
// as an empty one.
bool has_subfolders(const std::string& dir, const PseudoFileSystems& pseudo) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        // The name tests need no system call, so they go before stat.
        if (name.starts_with(".") || is_package(name)) continue;
        struct stat info;
        if (::stat(it->path().c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
            !pseudo.type_of_device(static_cast<uint64_t>(info.st_dev)))
            return true;
    }
    return false;
}

Result<std::vector<LibraryRoot>> roots(db::Database& db) {
    return db.with_read([](db::Connection& c) { return db::LibraryRootRepository::list(c); });
}

// Stores the canonical path, so one folder reached through different links is still recognised as
// the same root.
Result<LibraryRoot> add_root(db::Database& db, const std::string& path) {
    CV_ASSIGN(auto canonical, canonical_text(path, "Cannot open this folder: "));
    if (!is_directory(canonical))
        return AppError::make(AppErrorCode::InvalidInput, "Choose a folder, not a file");
    // /proc/self is a folder too, and would be kept as /proc/<this process>.
    if (const auto system = system_file_system(canonical)) {
        return AppError::make(AppErrorCode::InvalidInput,
                              "This folder belongs to the system's own " + *system +
                                  " file system, which holds no photos: choose a folder on a disk");
    }
    CV_ASSIGN(auto existing, roots(db));
    for (const auto& root : existing) {
        // The prefix test also accepts equal paths, so this refuses adding the same root twice.
        // The opposite case passes: with "/photos/2024" stored, "/photos" is let through and
        // handled by the insert below.
        if (is_component_prefix(root.path, canonical)) {
            return AppError::make(AppErrorCode::InvalidInput,
                                  "This folder is already in the library, inside \"" + root.name + "\"");
        }
    }
    LibraryRoot root{new_uuid_v4(), canonical, folder_name(canonical), now_ms()};
    // Roots strictly inside the new one are absorbed.
    CV_TRY(db.with_conn(
        [&](db::Connection& c) { return db::LibraryRootRepository::insert_absorbing(c, root); }));
    log::info(kTarget, "Library root added", {{"path", root.path}});
    return root;
}

Status remove_root(db::Database& db, const std::string& id) {
    CV_ASSIGN(const bool removed,
              db.with_conn([&](db::Connection& c) { return db::LibraryRootRepository::remove(c, id); }));
    if (!removed) return AppError::not_found("Library root", id);
    return ok();
}

Result<std::vector<RootView>> list_roots(db::Database& db) {
    CV_ASSIGN(auto stored, roots(db));
    std::vector<RootView> out;
    out.reserve(stored.size());
    // One snapshot for all the roots, so the mount table is not read again for each.
    const auto pseudo = PseudoFileSystems::mounted();
    for (auto& root : stored) {
        RootView view;
        // A root a catalogue took before pseudo file systems were refused is not opened.
        view.available = is_directory(root.path) && !pseudo.type_of(root.path);
        // An unavailable root stays in the result, but without volume details, so the caller can
        // still show or remove it.
        if (view.available) {
            view.has_subfolders = has_subfolders(root.path, pseudo);
            view.volume = volume_info(root.path);
        }
        // Moved last, because the lines above still read root.path.
        view.root = std::move(root);
        out.push_back(std::move(view));
    }
    return out;
}

// Returns nothing if the file system cannot be queried. The sizes are those of the file system
// holding the path, while the name and mount point depend on whether its mount lies under a
// removable base.
std::optional<VolumeInfo> volume_info(const std::string& path) {
    struct statvfs space;
    if (::statvfs(path.c_str(), &space) != 0) return std::nullopt;
    VolumeInfo info;
    // statvfs counts blocks in units of f_frsize. The cast comes before the multiplication because
    // the product soon outgrows 32 bits: 2,000,000 blocks of 4096 bytes make 8,192,000,000.
    info.total_bytes = static_cast<uint64_t>(space.f_blocks) * space.f_frsize;
    // f_bavail leaves out the blocks reserved for privileged users, so this is what an ordinary
    // process can still fill.
    info.available_bytes = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;

    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    // Mounts are matched by text, so links should be resolved first; if that fails, the path is
    // used as given.
    const std::string resolved = ec ? path : canonical.string();
    const auto mount = mount_for(resolved, current_mounts());
    if (mount && is_removable_mount(mount->mount_point)) {
        info.name = folder_name(mount->mount_point);
        info.mount_point = text::sanitize_utf8(mount->mount_point);
        info.external = true;
        return info;
    }
    info.name = start_volume_name();
    info.mount_point = "/";
    info.external = false;
    return info;
}

void to_json(nlohmann::ordered_json& out, const LibraryRoot& root) {
    out = nlohmann::ordered_json::object();
    out["id"] = root.id;
    out["path"] = root.path;
    out["name"] = root.name;
    out["added_at"] = root.added_at;
}

void to_json(nlohmann::ordered_json& out, const VolumeInfo& volume) {
    out = nlohmann::ordered_json::object();
    out["name"] = volume.name;
    out["mount_point"] = volume.mount_point;
    out["external"] = volume.external;
    out["total_bytes"] = volume.total_bytes;
    out["available_bytes"] = volume.available_bytes;
}

void to_json(nlohmann::ordered_json& out, const RootView& view) {
    out = nlohmann::ordered_json::object();
    out["root"] = view.root;
    out["available"] = view.available;
    out["has_subfolders"] = view.has_subfolders;
    // The key is written even without a volume, as null. Both branches are spelled as ordered_json
    // because the conditional needs one common type.
    out["volume"] = view.volume ? nlohmann::ordered_json(*view.volume) : nlohmann::ordered_json(nullptr);
}

}  // namespace corvane::core::library
