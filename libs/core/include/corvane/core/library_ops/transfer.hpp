// Moving and copying photos into a library folder, on top of the journalled transfer of the file
// operations: the photos and the destination must lie in the library, photos already there are
// left out, and a move takes the photos out of their shoots while remembering the memberships so
// that the undo can put them back.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/core/file_ops/review.hpp"
#include "corvane/core/library_ops.hpp"
#include "corvane/core/model/asset.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::library_ops {

Result<LibraryOpResult> move_to_folder(const std::shared_ptr<db::Database>& db,
                                       const std::vector<std::string>& asset_ids,
                                       const std::string& destination, const file_ops::CancelFlag& cancel,
                                       const file_ops::ProgressCallback& progress);
Result<LibraryOpResult> copy_to_folder(const std::shared_ptr<db::Database>& db,
                                       const std::vector<std::string>& asset_ids,
                                       const std::string& destination, const file_ops::CancelFlag& cancel,
                                       const file_ops::ProgressCallback& progress);

// A photo's files in stored-role order (the role words sorted as text), then by path.
Result<std::vector<model::AssetFile>> asset_files(db::Connection& conn, const std::string& asset_id);
// The same, refused unless every file's folder lies in the library.
Result<std::vector<model::AssetFile>> files_in_library(db::Database& db, const std::string& asset_id);

struct CataloguedFile {
    std::string asset_id;
    std::string file_id;
    model::FileRole role = model::FileRole::Raster;
    bool operator==(const CataloguedFile&) const = default;
};
// Every catalogued file at any depth below the folder (not the folder's own path), by stored path.
Result<std::map<std::string, CataloguedFile>> library_files_under(db::Database& db,
                                                                  const std::string& folder);

// Moves one file without replacing anything at `target`: a rename where it can, else a verified
// copy whose source is deleted only once the copy proved intact.
Status move_one_file(const std::string& source, const std::string& target);

// Both run in a transaction of their own on the writer connection the caller holds.
Status leave_sessions(db::Connection& conn, const std::string& operation_id,
                      const std::vector<std::string>& asset_ids);
// Back into every remembered shoot that still exists; the remembered rows go in any case.
Status rejoin_sessions(db::Connection& conn, const std::string& operation_id,
                       const std::vector<std::string>& asset_ids);

}  // namespace corvane::core::library_ops
