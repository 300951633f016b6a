#pragma once

#include <sys/types.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace corvane::test {

// The system call one thread of this process is blocked in (SYS_read, SYS_futex, ...), or nothing while it
// runs or once it has ended. The kernel tells it in /proc; the thread is not disturbed by asking.
inline std::optional<long> blocked_in(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(file >> number) || number < 0) return std::nullopt;  // "running", or gone
    return number;
}

// Waits until the thread is blocked in the given system call, or `stop` holds.
template <typename Stop>
void wait_until_blocked_in(pid_t tid, long syscall_number, Stop stop) {
    while (blocked_in(tid) != syscall_number && !stop())
        std::this_thread::yield();
}

}  // namespace corvane::test
