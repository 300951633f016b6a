// The pool that runs blocking command work. It grows instead of queueing: a job is handed to an
// idle worker, or to a new one, so a quick command never waits behind a long job. Workers idle for
// a while end, so a burst of work leaves no crowd of threads behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::desktop {

class BlockingPool {
  public:
    explicit BlockingPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
    ~BlockingPool();  // waits for the jobs already given
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // The job must not throw; the command layer catches faults before they reach here.
    void submit(std::function<void()> job);
    size_t thread_count();

  private:
    void worker();

    std::chrono::milliseconds idle_timeout_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_done_;
    std::deque<std::function<void()>> jobs_;
    size_t idle_ = 0;
    size_t threads_ = 0;
    bool stopping_ = false;
};

}  // namespace corvane::desktop
