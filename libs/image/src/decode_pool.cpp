#include "corvane/image/decode_pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace corvane::image {

namespace {

constexpr unsigned kDecodeWorkers = 4;

// Two queues, four workers. The lock is held only while a worker waits for a job, never while it
// runs one, so one slow decode never holds up the other three.
class DecodePool {
  public:
    static DecodePool& instance() {
        // Built on the first request and never destroyed: the workers live as long as the process.
        static DecodePool* pool = new DecodePool();
        return *pool;
    }

    void push(std::function<void()> job, DecodePriority priority) {
        {
            std::lock_guard lock(mutex_);
            (priority == DecodePriority::Viewer ? viewer_jobs_ : grid_jobs_).push_back(std::move(job));
        }
        ready_.notify_one();
    }

  private:
    DecodePool() {
        for (unsigned worker = 0; worker < kDecodeWorkers; ++worker) {
            try {
                std::thread([this, worker] { run(worker); }).detach();
            } catch (const std::exception&) {
                std::fputs("spawn decode worker\n", stderr);
                std::abort();
            }
        }
    }

    void run(unsigned worker) {
        pthread_setname_np(pthread_self(), decode_thread_name(worker).c_str());
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !viewer_jobs_.empty() || !grid_jobs_.empty(); });
                if (!viewer_jobs_.empty()) {
                    job = std::move(viewer_jobs_.back());
                    viewer_jobs_.pop_back();
                } else {
                    job = std::move(grid_jobs_.front());
                    grid_jobs_.pop_front();
                }
            }
            try {
                if (job) job();
            } catch (...) {
                // A job that throws (a responder, most likely) must not end the worker.
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> viewer_jobs_;
    std::deque<std::function<void()>> grid_jobs_;
};

}  // namespace

void run_on_decode_thread(std::function<void()> job, DecodePriority priority) {
    DecodePool::instance().push(std::move(job), priority);
}

std::string decode_thread_name(unsigned worker) {
    return "corvane-decode" + std::to_string(worker);
}

}  // namespace corvane::image
