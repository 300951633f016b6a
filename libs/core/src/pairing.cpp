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

constexpr ExtensionRole kRoles[] = {
    {"cr2", FileRole::Raw},     {"cr3", FileRole::Raw},     {"nef", FileRole::Raw},
    {"arw", FileRole::Raw},     {"raf", FileRole::Raw},     {"dng", FileRole::Raw},
    {"rw2", FileRole::Raw},     {"orf", FileRole::Raw},     {"pef", FileRole::Raw},
    {"jpg", FileRole::Raster},  {"jpeg", FileRole::Raster}, {"png", FileRole::Raster},
    {"tif", FileRole::Raster},  {"tiff", FileRole::Raster}, {"heic", FileRole::Raster},
    {"webp", FileRole::Raster}, {"xmp", FileRole::Sidecar}, {"mp4", FileRole::Video},
    {"mov", FileRole::Video},   {"avi", FileRole::Video},   {"m4v", FileRole::Video},
    {"mkv", FileRole::Video},   {"braw", FileRole::Video},
};

// The parent folder as std::filesystem::path::parent_path gives it, as text: "" for a bare name,
// "/" for a file at the top, and never a trailing separator otherwise.
std::string_view parent_of(std::string_view path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return {};
    while (slash > 0 && path[slash - 1] == '/')
        --slash;
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

struct GroupKeyHash {
    size_t operator()(const std::pair<size_t, std::string>& key) const {
        const auto h = std::hash<std::string>{}(key.second);
        return h ^ (key.first + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

}  // namespace

std::span<const ExtensionRole> handled_extensions() {
    return kRoles;
}

std::optional<FileRole> role_of_name(std::string_view name) {
    if (name == "." || name == "..") return std::nullopt;
    const auto parts = split_name(name);
    if (!parts.extension || parts.extension->empty()) return std::nullopt;
    if (!text::is_valid_utf8(*parts.extension)) return std::nullopt;
    const auto lowered = text::to_lower(*parts.extension);
    for (const auto& row : kRoles) {
        if (row.extension == lowered) return row.role;
    }
    return std::nullopt;
}

std::optional<FileRole> detect_file_role(const std::filesystem::path& path) {
    return role_of_name(file_name(path.native()));
}

std::vector<PairedAssetCandidate> pair_candidates(std::vector<CandidateFile> files) {
    std::vector<PairedAssetCandidate> groups;
    // Folders by number; the files of one listing share one folder, so the last one is kept at hand.
    std::vector<std::string> folders;
    std::unordered_map<std::string, size_t> folder_number;
    size_t last = 0;
    std::unordered_map<std::pair<size_t, std::string>, size_t, GroupKeyHash> index;
    index.reserve(files.size());

    for (auto& file : files) {
        const auto parent = parent_of(file.path);
        if (folders.empty() || folders[last] != parent) {
            auto [it, inserted] = folder_number.try_emplace(std::string(parent), folders.size());
            if (inserted) folders.emplace_back(parent);
            last = it->second;
        }
        const size_t number = last;
        auto stem = text::to_lower(text::sanitize_utf8(split_name(file_name(file.path)).stem));
        auto [it, inserted] = index.try_emplace({number, stem}, groups.size());
        if (inserted) {
            PairedAssetCandidate group;
            group.folder = folders[number];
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
    // Positions are sorted, not the groups: each group then moves once.
    std::vector<size_t> order(groups.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        const auto& a = groups[x];
        const auto& b = groups[y];
        // Mostly the files of one folder: equal text spares the comparison by components.
        if (a.folder != b.folder) {
            const int by_folder = std::filesystem::path(a.folder).compare(std::filesystem::path(b.folder));
            if (by_folder != 0) return by_folder < 0;
        }
        return a.stem < b.stem;
    });
    std::vector<PairedAssetCandidate> sorted;
    sorted.reserve(groups.size());
    for (const size_t i : order)
        sorted.push_back(std::move(groups[i]));
    return sorted;
}

}  // namespace corvane::core::pairing
