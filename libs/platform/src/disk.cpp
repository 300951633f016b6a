#include "corvane/platform/disk.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "corvane/core/error.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/platform/tilde.hpp"

namespace corvane::platform {

namespace {

namespace fs = std::filesystem;

// The parent as a walk up the tree sees it: a relative name's parent is the empty path, which
// exists nowhere, so a relative path never ends up measured on "/".
std::optional<fs::path> parent_of(const fs::path& p) {
    if (p.empty()) return std::nullopt;
    auto parent = p.parent_path();
    if (parent == p) return std::nullopt;
    return parent;
}

}  // namespace

DiskSpaceInfo disk_space_from_blocks(uint64_t frsize, uint64_t bsize, uint64_t blocks,
                                     uint64_t blocks_available) {
    const uint64_t block = frsize != 0 ? frsize : bsize;
    return DiskSpaceInfo{block * blocks, block * blocks_available};
}

Outcome<DiskSpaceInfo, DiskSpaceError> get_disk_space(std::string_view path) {
    using Result = Outcome<DiskSpaceInfo, DiskSpaceError>;
    // Checked first: the C library would read such a path only up to the NUL and measure
    // another place.
    if (const auto nul = path.find('\0'); nul != std::string_view::npos) {
        return Result::failure({DiskSpaceError::Kind::InvalidPath,
                                "nul byte found in provided data at position: " + std::to_string(nul), 0});
    }
    const auto expanded = expand_tilde(path);
    fs::path probe = expanded;
    if (!core::file_ops::path_exists(probe)) {
        probe = parent_of(probe).value_or(fs::path("/"));
        while (!core::file_ops::path_exists(probe)) {
            const auto up = parent_of(probe);
            if (!up) break;
            probe = *up;
        }
    }
    if (!core::file_ops::path_exists(probe))
        return Result::failure({DiskSpaceError::Kind::NotFound, expanded.string(), 0});

    struct statvfs stats {};
    if (::statvfs(probe.c_str(), &stats) != 0) {
        const int err = errno;
        return Result::failure({DiskSpaceError::Kind::Io, core::os_error_text(err), err});
    }
    return Result::success(
        disk_space_from_blocks(stats.f_frsize, stats.f_bsize, stats.f_blocks, stats.f_bavail));
}

}  // namespace corvane::platform
