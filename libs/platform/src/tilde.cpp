/*
 * Expands a leading ~ to the home folder named by the environment, and refuses user paths that
 * hold a NUL or are still relative afterwards.
 */
#include "corvane/platform/tilde.hpp"

#include <cstdlib>

namespace corvane::platform {

// USERPROFILE wins over HOME, and an empty variable counts as unset.
std::optional<std::filesystem::path> home_folder() {
    for (const char* name : {"USERPROFILE", "HOME"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return std::filesystem::path(value);
    }
    return std::nullopt;
}

std::filesystem::path expand_tilde(std::string_view path) {
    if (path != "~" && !path.starts_with("~/")) return std::filesystem::path(path);
    const auto home = home_folder();
    // Without a home folder the ~ stays, and absolute_user_path then refuses the path as relative.
    if (!home) return std::filesystem::path(path);
    auto rest = path.substr(1);
    // Joining a path that starts with a slash would discard the home folder: "~//a" must not
    // become "/a".
    while (rest.starts_with('/'))
        rest.remove_prefix(1);
    if (rest.empty()) return *home;
    return *home / rest;
}

core::Result<std::string> absolute_user_path(std::string_view path) {
    using core::AppError;
    using core::AppErrorCode;
    if (path.find('\0') != std::string_view::npos)
        return AppError::make(AppErrorCode::InvalidInput, "A path must not contain a NUL character");
    auto expanded = expand_tilde(path);
    if (!expanded.is_absolute()) return AppError::make(AppErrorCode::InvalidInput, "A path must be absolute");
    return expanded.string();
}

}  // namespace corvane::platform
