// A folder the user registered with the library, as it is stored.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::core::library {

struct LibraryRoot {
    std::string id;
    std::string path;  // canonical, symbolic links resolved
    std::string name;
    int64_t added_at = 0;

    bool operator==(const LibraryRoot&) const = default;
};

}  // namespace corvane::core::library
