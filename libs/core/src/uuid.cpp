#include "corvane/core/uuid.hpp"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>

namespace corvane::core {

std::string new_uuid_v4() {
    // The kernel's random bytes alone: libuuid also mixes in random(), whose one lock a finish's
    // threads, each journalling hundreds of items, waited on.
    uuid_t raw;
    size_t have = 0;
    while (have < sizeof raw) {
        const ssize_t n = ::getrandom(raw + have, sizeof raw - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    if (have < sizeof raw) {
        uuid_generate_random(raw);
    } else {
        raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);  // version 4
        raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
    }
    char text[37];
    uuid_unparse_lower(raw, text);
    return std::string(text, 36);
}

}  // namespace corvane::core
