/*
 * Finds the per-user data directory from the environment, creates directories with owner-only
 * access, and makes a temporary directory under TMPDIR or /tmp.
 */
#include "corvane/desktop/data_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace corvane::desktop {

std::optional<std::string> user_data_dir() {
    namespace fs = std::filesystem;
    // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return (fs::path(xdg) / kBundleIdentifier).string();
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return (fs::path(home) / ".local" / "share" / kBundleIdentifier).string();
    return std::nullopt;
}

// Walks up from the path to its nearest existing ancestor, then creates what is missing from the
// top down. Directories that already exist keep their mode.
core::Status create_private_dir(const std::string& path) {
    namespace fs = std::filesystem;
    std::vector<fs::path> missing;
    for (fs::path p = fs::path(path).lexically_normal(); !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return core::AppError::io(ENOTDIR);
            break;
        }
        missing.push_back(p);
        // The root is its own parent, so without this check the walk would never end there.
        if (p == p.parent_path()) break;
    }
    // EEXIST is accepted because a trailing slash lists one directory twice: "/a/b/" gives "/a/b/"
    // and "/a/b".
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return core::AppError::io(errno);
    return core::ok();
}

core::Result<std::string> fresh_temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp && tmp[0] == '/') ? tmp : "/tmp";
    pattern += "/corvane-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return core::AppError::io(errno);
    return std::string(buf.data());
}

}  // namespace corvane::desktop
