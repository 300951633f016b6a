// The pool that runs blocking work: the commands' and the loopback host's. It grows instead of
// queueing, up to its ceiling: a job is handed to an idle worker, or to a new one, so a quick command
// never waits behind a long job. Past the ceiling a job waits for a worker. Workers idle for a while
// end, so a burst of work leaves no crowd of threads behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

namespace corvane::desktop {

class BlockingPool {
  public:
    explicit BlockingPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                          size_t max_threads = std::numeric_limits<size_t>::max());
    ~BlockingPool();  // waits for the jobs already given
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // The job must not throw; the command layer catches faults before they reach here. False, and
    // the job dropped, once the pool is shut down.
    bool submit(std::function<void()> job);
    size_t thread_count();
    // Takes no more jobs and waits up to `wait` for those given; true when every worker ended. A
    // worker stuck in a job must not keep the program from ending: the workers share what they use
    // with the pool, so they may outlive it.
    bool shutdown(std::chrono::milliseconds wait);

  private:
    struct Shared {
        std::chrono::milliseconds idle_timeout;
        size_t max_threads;
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable all_done;
        std::deque<std::function<void()>> jobs;
        size_t idle = 0;
        size_t threads = 0;
        bool stopping = false;
    };
    static void work(const std::shared_ptr<Shared>& s);

    std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::desktop
