// The catalogue's view of folders in the library: every stored path below a folder, and rewriting
// them all when the folder moves. Paths compare as exact bytes, never with LIKE, since the file
// system tells "/L/A" from "/L/a" and "_" or "%" in a name are plain characters.
#pragma once

#include <string>
#include <vector>

#include "corvane/core/model/asset.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

// One catalogued file below a folder.
struct FileBelow {
    std::string path;
    std::string asset_id;
    std::string file_id;
    model::FileRole role = model::FileRole::Raster;
};

struct LibraryFolderRepository {
    // Every stored path equal to `from` or below it is made to begin with `to`: photo files, the
    // journal's sources and destinations, and the shoots' destinations. The journal rows of the
    // operation `keep` stay as they are (an empty id keeps nothing). No transaction of its own.
    static Status repath(Connection& conn, const std::string& from, const std::string& to,
                         const std::string& keep);
    // Every catalogued file at any depth below the folder, not the folder's own path; the folder is
    // given without a trailing separator.
    static Result<std::vector<FileBelow>> files_below(Connection& conn, const std::string& folder);
};

}  // namespace corvane::core::db
