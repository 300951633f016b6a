// What a file in a library folder is, from its name alone, and how the photo files of a folder
// group into photos: one RAW and one raster file per case-insensitive stem, plus its sidecars.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/model/asset.hpp"

namespace corvane::core::pairing {

struct ExtensionRole {
    std::string_view extension;  // lower case, without the dot
    model::FileRole role;
};
// Every extension the library handles, whatever its case in a name, with the role it gives.
std::span<const ExtensionRole> handled_extensions();

// The role a file's extension gives it; no value for files the library does not handle.
std::optional<model::FileRole> detect_file_role(const std::filesystem::path& path);
// The same from the file's name alone.
std::optional<model::FileRole> role_of_name(std::string_view name);

// Paths are kept as text: a folder's thousands of files are paired on every listing, and a path
// object splits its text into components each time one is made or copied.
struct CandidateFile {
    std::string path;
    uint64_t size = 0;
    int64_t modified_ms = 0;  // 0 when unknown
    model::FileRole role = model::FileRole::Raster;

    bool operator==(const CandidateFile&) const = default;
};

// The files that form one photo; at least one of `raw` and `raster` is present.
struct PairedAssetCandidate {
    std::string folder;  // as parent_path gives it
    std::string stem;    // lower-cased, invalid UTF-8 replaced
    std::optional<CandidateFile> raw;
    std::optional<CandidateFile> raster;
    std::vector<CandidateFile> sidecars;  // in input order
};

// Groups files by folder and lower-cased stem. Within a group the first RAW and the first raster
// file in input order take the two slots and later ones are left out; videos and groups without
// a picture are dropped. The result is sorted by folder (component-wise), then stem (bytes).
std::vector<PairedAssetCandidate> pair_candidates(std::vector<CandidateFile> files);

}  // namespace corvane::core::pairing
