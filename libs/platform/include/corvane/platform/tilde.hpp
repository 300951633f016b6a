// The user's home folder in paths the user typed: a leading "~" or "~/".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane::platform {

// USERPROFILE when set, else HOME; an empty value counts as unset.
std::optional<std::filesystem::path> home_folder();

// "~" and "~/rest" name the home folder; anything else, "~other" included, is returned as it is,
// and so is every path when there is no home folder.
std::filesystem::path expand_tilde(std::string_view path);

}  // namespace corvane::platform
