#include "corvane/core/pairing.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "corvane/core/text.hpp"

namespace corvane::core::pairing {

namespace {

using model::FileRole;

// The last component of a path as bytes; a path ending in a separator has none.
std::string_view file_name(const std::string& native) {
    const auto slash = native.find_last_of('/');
    std::string_view name =
        slash == std::string::npos ? std::string_view(native) : std::string_view(native).substr(slash + 1);
    if (name == "." || name == "..") return {};
    return name;
}

// Splits a file name at its last dot. A leading dot belongs to the stem, so ".jpg" is a hidden
// name without an extension rather than a JPEG without a stem.
struct NameParts {
    std::string_view stem;
    std::optional<std::string_view> extension;
};

NameParts split_name(std::string_view name) {
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

struct RoleRow {
    std::string_view extension;
    FileRole role;
};

constexpr RoleRow kRoles[] = {
    {"cr2", FileRole::Raw},     {"cr3", FileRole::Raw},     {"nef", FileRole::Raw},
    {"arw", FileRole::Raw},     {"raf", FileRole::Raw},     {"dng", FileRole::Raw},
    {"rw2", FileRole::Raw},     {"orf", FileRole::Raw},     {"pef", FileRole::Raw},
    {"jpg", FileRole::Raster},  {"jpeg", FileRole::Raster}, {"png", FileRole::Raster},
    {"tif", FileRole::Raster},  {"tiff", FileRole::Raster}, {"heic", FileRole::Raster},
    {"webp", FileRole::Raster}, {"xmp", FileRole::Sidecar}, {"mp4", FileRole::Video},
    {"mov", FileRole::Video},   {"avi", FileRole::Video},   {"m4v", FileRole::Video},
    {"mkv", FileRole::Video},   {"braw", FileRole::Video},
};

struct GroupKeyHash {
    size_t operator()(const std::pair<std::string, std::string>& key) const {
        const auto h = std::hash<std::string>{}(key.first);
        return h ^ (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

}  // namespace

std::optional<FileRole> detect_file_role(const std::filesystem::path& path) {
    const auto parts = split_name(file_name(path.native()));
    if (!parts.extension || parts.extension->empty()) return std::nullopt;
    if (text::sanitize_utf8(*parts.extension) != *parts.extension) return std::nullopt;
    const auto lowered = text::to_lower(*parts.extension);
    for (const auto& row : kRoles) {
        if (row.extension == lowered) return row.role;
    }
    return std::nullopt;
}

std::vector<PairedAssetCandidate> pair_candidates(std::vector<CandidateFile> files) {
    std::vector<PairedAssetCandidate> groups;
    std::unordered_map<std::pair<std::string, std::string>, size_t, GroupKeyHash> index;

    for (auto& file : files) {
        auto folder = file.path.parent_path();
        auto stem = text::to_lower(text::sanitize_utf8(split_name(file_name(file.path.native())).stem));
        auto [it, inserted] = index.try_emplace({folder.native(), stem}, groups.size());
        if (inserted) {
            PairedAssetCandidate group;
            group.folder = std::move(folder);
            group.stem = std::move(stem);
            groups.push_back(std::move(group));
        }
        auto& group = groups[it->second];
        switch (file.role) {
            case FileRole::Raw:
                if (!group.raw) group.raw = std::move(file);
                break;
            case FileRole::Raster:
                if (!group.raster) group.raster = std::move(file);
                break;
            case FileRole::Sidecar:
                group.sidecars.push_back(std::move(file));
                break;
            case FileRole::Video:
                break;
        }
    }

    std::erase_if(groups, [](const PairedAssetCandidate& g) { return !g.raw && !g.raster; });
    std::stable_sort(groups.begin(), groups.end(),
                     [](const PairedAssetCandidate& a, const PairedAssetCandidate& b) {
                         // Mostly the files of one folder: equal text spares the comparison by components.
                         if (a.folder.native() != b.folder.native()) {
                             const int by_folder = a.folder.compare(b.folder);
                             if (by_folder != 0) return by_folder < 0;
                         }
                         return a.stem < b.stem;
                     });
    return groups;
}

}  // namespace corvane::core::pairing
