// The per-user data directory: $XDG_DATA_HOME/com.corvane.desktop (by default under
// ~/.local/share), private to the user. Without a home to put it in, a fresh private folder in
// the temporary directory stands in, never a fixed shared name another user could prepare.
#pragma once

#include <optional>
#include <string>

#include "corvane/core/result.hpp"

namespace corvane::desktop {

inline constexpr const char* kBundleIdentifier = "com.corvane.desktop";

// The directory the environment names, or none when it names no absolute place.
std::optional<std::string> user_data_dir();

// Creates `path` and its missing parents with mode 0700; an existing folder is no error.
core::Status create_private_dir(const std::string& path);

// A new folder "corvane-XXXXXX" in $TMPDIR (else /tmp), made by mkdtemp.
core::Result<std::string> fresh_temp_dir();

}  // namespace corvane::desktop
