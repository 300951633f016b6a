// Creating and renaming library folders. A rename changes the folder on disk first and then every
// path the catalogue stores under it, in one transaction, so that photos, journal rows and shoots
// keep pointing at their files; folder moves and their undo reuse the same two steps.
#pragma once

#include <filesystem>
#include <string>

#include "corvane/core/file_ops/review.hpp"

#include "corvane/core/library_ops.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::library_ops {

Result<LibraryOpResult> create_folder(db::Database& db, const std::string& parent, const std::string& name);
Result<LibraryOpResult> rename_folder(db::Database& db, const std::string& path, const std::string& new_name);

// Moves a folder into another library folder. A name already taken there is refused, kept
// beside it under a free name, or merged into, by the clash policy. A move into the folder itself
// or any folder inside it is refused. On one volume the move is a rename, journalled as one.
Result<LibraryOpResult> move_folder(db::Database& db, const std::string& path, const std::string& target,
                                    FolderClash clash, const file_ops::CancelFlag& cancel,
                                    const file_ops::ProgressCallback& progress);
// "{name} 2", "{name} 3", ... in the directory: the first at which nothing is.
std::filesystem::path free_folder_name(const std::filesystem::path& directory, const std::string& name);

// Renames without ever replacing what is at `to` (a name taken meanwhile is refused with "already
// exists"), then rewrites the stored paths; the disk rename is turned back when the catalogue
// cannot follow.
Status rename_on_disk_and_db(db::Database& db, const std::string& from, const std::string& to);

// Rewrites, in one transaction on the caller's writer connection, every stored path equal to `old`
// or below it (exact bytes) so that it begins with `now`; the journal rows of the operation `keep`
// stay as they are (an empty id keeps nothing).
Status repath(db::Connection& conn, const std::string& old, const std::string& now, const std::string& keep);

}  // namespace corvane::core::library_ops
