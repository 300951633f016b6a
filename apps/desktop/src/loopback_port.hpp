// The loopback host's port.
#pragma once

#include <cstdint>
#include <optional>

#include "corvane/core/fs_util.hpp"

namespace corvane::desktop {

// A socket bound to 127.0.0.1 and listening, and its port.
struct BoundPort {
    core::file_ops::UniqueFd socket;
    uint16_t port = 0;
};
// Port 0 takes `preferred` when that one is free, else any free port. Only SO_REUSEADDR is set: it
// lets a new start take the port its last run left in TIME_WAIT, while SO_REUSEPORT would let a
// second host of the same user bind the port the first listens on and share its connections.
std::optional<BoundPort> bind_loopback(uint16_t port, uint16_t preferred);

}  // namespace corvane::desktop
