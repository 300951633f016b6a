// The user's home folder in paths the user typed: a leading "~" or "~/".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/core/result.hpp"

namespace corvane::platform {

// USERPROFILE when set, else HOME; an empty value counts as unset.
std::optional<std::filesystem::path> home_folder();

// "~" and "~/rest" name the home folder; anything else, "~other" included, is returned as it is,
// and so is every path when there is no home folder.
std::filesystem::path expand_tilde(std::string_view path);

// A path the page hands in, made ready to act on: "~" expanded, then it must be absolute and free of
// NUL. A relative or empty path would act on whatever folder the program happens to run in, and a
// NUL would silently cut the path where the system reads it. INVALID_INPUT otherwise.
core::Result<std::string> absolute_user_path(std::string_view path);

}  // namespace corvane::platform
