// The freedesktop.org Trash: items go to the home trash when they share its volume, else to the
// trash at the top of their own volume, each with a .trashinfo that file managers read to show
// and restore it. Our own code, so that the place each item went is known and can be undone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "corvane/core/fs_util.hpp"
#include "corvane/platform/outcome.hpp"

namespace corvane::platform {

// One trash directory. `topdir` is set for a volume's own trash, whose .trashinfo paths are
// relative to the top of the volume so that they survive another mount point.
struct TrashLocation {
    std::filesystem::path files;
    std::filesystem::path info;
    std::optional<std::filesystem::path> topdir;
};

// Moves a file or folder (a symbolic link itself, never its target) to the Trash and answers
// its path inside the Trash, or the reason text when it could not. A name already taken in the
// Trash gets a number ("IMG_0001.2.JPG"); nothing in the Trash is ever replaced.
Outcome<std::filesystem::path, std::string> move_to_trash(const std::filesystem::path& item);

// Brings a trashed item back to `original` without replacing anything there (EEXIST when the
// place is taken) and removes its .trashinfo, so the file manager stops listing it.
std::error_code put_back_from_trash(const std::filesystem::path& trashed,
                                    const std::filesystem::path& original);

// $XDG_DATA_HOME/Trash (default ~/.local/share/Trash); no value without a home folder.
std::optional<TrashLocation> home_trash();
// $topdir/.Trash/$uid when the administrator made $topdir/.Trash (sticky, no link), else
// $topdir/.Trash-$uid; created as needed.
Outcome<TrashLocation, std::string> volume_trash(const std::filesystem::path& topdir);
// The move itself, into a chosen trash. `item` must be an absolute path.
Outcome<std::filesystem::path, std::string> move_into_trash(const std::filesystem::path& item,
                                                            const TrashLocation& trash);

// The Trash never replaces anything either; it shares the core's rename for that.
using core::file_ops::rename_no_replace;

}  // namespace corvane::platform
