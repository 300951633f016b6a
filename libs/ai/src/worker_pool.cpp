#include "corvane/ai/worker_pool.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "corvane/core/log.hpp"

namespace corvane::ai {

namespace {
constexpr const char* kTarget = "corvane_ai::service";
// Linux applies a thread id given to PRIO_PROCESS to that one thread only, which is what lets
// the workers run below the page's commands without touching the rest of the process.
constexpr int kBackgroundNice = 10;
}  // namespace

void run_in_background() {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, tid, kBackgroundNice) != 0) {
        core::log::warn(kTarget, "Could not lower the analysis thread's priority", {{"rc", errno}});
    }
}

}  // namespace corvane::ai
