// A shoot: the unit of review and finishing, a named set of photos tied to a folder.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::core::model {

struct Session {
    std::string id;
    std::string name;
    std::string destination_dir;
    std::string status = "active";  // kept as stored; nothing reads it as an enumeration
    bool orientation_applied = false;
    int64_t created_at = 0;
    int64_t updated_at = 0;

    bool operator==(const Session&) const = default;
};

// What finishing did to a shoot.
struct SessionStats {
    int64_t members = 0;
    int64_t turned = 0;
    int64_t moved_in = 0;
    int64_t rejected = 0;

    bool operator==(const SessionStats&) const = default;
};

inline constexpr const char* kSessionKindImport = "import";
inline constexpr const char* kSessionKindFolder = "folder";

}  // namespace corvane::core::model
