/*
 * Decides whether a path may be opened. An existing folder passes at once; a file must be regular,
 * carry no execute bit, not end in .desktop, and lie in a folder the library has registered.
 * Without a database no file passes. The refusals share one error, so the caller does not learn
 * which test failed.
 */
#include "corvane/desktop/openable.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "corvane/core/library/navigation.hpp"
#include "corvane/core/library/scope.hpp"

namespace corvane::desktop {

namespace {

core::AppError refused() {
    return core::AppError::make(core::AppErrorCode::InvalidInput, kNotOpenable);
}

bool ends_with_desktop(const std::string& path) {
    constexpr std::string_view suffix = ".desktop";
    if (path.size() < suffix.size()) return false;
    std::string tail = path.substr(path.size() - suffix.size());
    for (auto& c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == suffix;
}

}  // namespace

core::Status check_openable(core::db::Database* db, const std::string& path) {
    if (path.empty() || path.front() != '/') return refused();
    struct stat st {};
    // stat follows symbolic links, so the type and mode tested below are the target's, and a
    // dangling link ends here.
    if (stat(path.c_str(), &st) != 0) return refused();
    if (S_ISDIR(st.st_mode)) return core::ok();
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 || ends_with_desktop(path))
        return refused();
    if (!db) return refused();
    auto inside = core::library::locate_item(*db, path);
    if (!inside) return refused();
    const std::string folder = std::filesystem::path(*inside).parent_path().string();
    auto registered = core::library::registered_in(*db, folder);
    // A failed lookup keeps its own error, so that it is not taken for a refusal.
    if (!registered) return std::move(registered).error();
    if (!registered->contains(*inside)) return refused();
    return core::ok();
}

}  // namespace corvane::desktop
