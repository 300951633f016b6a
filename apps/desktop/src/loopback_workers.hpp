// The loopback host's threads for the requests being served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace corvane::desktop {

// One thread per request being served, started when no idle one is there. A fixed pool would be
// taken whole by open event streams (each holds its connection for as long as the page is open)
// or by image requests waiting on their decode, and then not even a 401 would be answered. A
// connection waiting for its next request holds no thread (see ConnectionHub). Threads idle for a
// while end.
class WorkerPool {
  public:
    // A ceiling far above what one page uses, so that a runaway client cannot spawn without end.
    static constexpr size_t kMaxThreads = 512;
    static constexpr auto kIdleTimeout = std::chrono::seconds(10);

    WorkerPool();
    void run(std::function<void()> job);
    // Takes no more jobs and waits up to `wait` for the running ones; true when every thread ended.
    // A worker stuck in a request must not keep the program from ending.
    bool shutdown(std::chrono::milliseconds wait);

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable all_done;
        std::deque<std::function<void()>> jobs;
        size_t idle = 0;
        size_t threads = 0;
        bool stopping = false;
    };
    static void work(Shared& s);

    // Shared with the threads, which may outlive a host that gave up waiting for them.
    std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::desktop
