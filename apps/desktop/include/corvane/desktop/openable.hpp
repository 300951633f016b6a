// What the page may hand to the desktop to open: a folder, or a photo or video the catalogue holds
// inside a library root. Opening runs whatever the desktop associates with a file, so programs,
// launchers (.desktop files) and anything the catalogue does not know are never opened.
#pragma once

#include <string>

#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Database;
}

namespace corvane::desktop {

inline constexpr const char* kNotOpenable = "Only folders and catalogued photos or videos can be opened";

// `path` is canonical. Without a catalogue only folders pass.
core::Status check_openable(core::db::Database* db, const std::string& path);

}  // namespace corvane::desktop
