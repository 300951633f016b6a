// Size and free space of the volume that holds a path, or would hold it once created.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/platform/outcome.hpp"

namespace corvane::platform {

struct DiskSpaceInfo {
    uint64_t total_bytes = 0;
    uint64_t available_bytes = 0;  // to an unprivileged user

    bool operator==(const DiskSpaceInfo&) const = default;
};

struct DiskSpaceError {
    enum class Kind { NotFound, Io, InvalidPath };
    Kind kind = Kind::Io;
    // NotFound: the path; InvalidPath: why it cannot be a path; Io: the system's text.
    std::string text;
    int error_number = 0;  // Io only
};

// A path that does not exist yet is measured on its nearest existing ancestor.
Outcome<DiskSpaceInfo, DiskSpaceError> get_disk_space(std::string_view path);

// Sizes from volume statistics: blocks of f_frsize, or of f_bsize where a file system leaves
// f_frsize 0.
DiskSpaceInfo disk_space_from_blocks(uint64_t frsize, uint64_t bsize, uint64_t blocks,
                                     uint64_t blocks_available);

}  // namespace corvane::platform
