// The catalogue's clock: signed milliseconds since the Unix epoch, 0 while the clock reads before it.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane::core {

// Milliseconds of a system-clock instant, floored; 0 for any instant before the epoch.
int64_t to_epoch_ms(std::chrono::system_clock::time_point instant);

// Now, by the rule above.
int64_t now_ms();

}  // namespace corvane::core
