/*
 * Turns system clock instants into whole milliseconds since the epoch, with instants before the
 * epoch clamped to 0.
 */
#include "corvane/core/time.hpp"

namespace corvane::core {

int64_t to_epoch_ms(std::chrono::system_clock::time_point instant) {
    const auto since = instant.time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

int64_t now_ms() {
    return to_epoch_ms(std::chrono::system_clock::now());
}

}  // namespace corvane::core
