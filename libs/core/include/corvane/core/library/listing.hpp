// Listing a library folder is how photos and videos enter the catalogue: every media file the
// catalogue does not know yet is registered as a new asset (a photo from its RAW, raster and
// sidecar files, each video on its own) the first time its folder is listed. A new photo starts
// with the stars, colour label and reject an editor left in its sidecar or its JPEG's XMP packet,
// recorded as decisions read from the files (decisions::adopt_editor_marks).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/library/entries.hpp"
#include "corvane/core/library/kept_listings.hpp"
#include "corvane/core/library/navigation.hpp"
#include "corvane/core/library/roots.hpp"
#include "corvane/core/model/asset.hpp"
#include "corvane/core/pairing.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::library {

struct FolderListing {
    std::string root_id;
    std::string path;
    std::vector<Crumb> crumbs;
    std::vector<FolderEntry> folders;
    std::vector<FileEntry> files;
    // `files` as listing_json writes them, when the listing was kept or given from a kept one; the
    // answer then copies the text instead of writing it anew.
    std::shared_ptr<const std::string> files_json;
    std::optional<VolumeInfo> volume;
};

// The stored width and height a picture's own header gives (read without decoding its pixels),
// or no value where it cannot be read. The imaging library knows how; the catalogue does not.
using HeaderSize =
    std::function<std::optional<std::pair<uint32_t, uint32_t>>(const std::filesystem::path& file)>;

// A new photo's files take their size from `header_size` where it answers (EXIF sizes go stale
// when software rewrites a photo, and some cameras write none), else from the EXIF facts.
//
// With `kept`, a folder whose media files and catalogue are as they were at its last listing is
// given from that listing, and a listing that can be given again is kept.
Result<FolderListing> list_folder(db::Database& db, const std::string& path,
                                  const HeaderSize& header_size = {}, KeptListings* kept = nullptr);

// The catalogue file row of a candidate, before any EXIF facts are applied.
model::AssetFile new_file(const std::string& asset_id, const pairing::CandidateFile& candidate);

void to_json(nlohmann::ordered_json& out, const FolderListing& listing);
// The same JSON text as a dump of to_json's tree, written without building the tree.
std::string listing_json(const FolderListing& listing);

}  // namespace corvane::core::library
