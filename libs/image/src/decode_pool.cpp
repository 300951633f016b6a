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

// Two stacks, four workers. The lock is held only while a worker waits for a job, never while it
// runs one, so one slow decode never holds up the other three.
class DecodePool {
  public:
    static DecodePool& instance() {
        // Built on the first request and never destroyed: the workers live as long as the process.
        static DecodePool* pool = new DecodePool();
        return *pool;
    }

    void push(DecodeJob job) {
        {
            std::lock_guard lock(mutex_);
            auto& queue = job.priority == DecodePriority::Viewer ? viewer_jobs_ : grid_jobs_;
            queue.push_back(std::move(job));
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
            DecodeJob job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !viewer_jobs_.empty() || !grid_jobs_.empty(); });
                auto& queue = viewer_jobs_.empty() ? grid_jobs_ : viewer_jobs_;
                job = std::move(queue.back());
                queue.pop_back();
            }
            try {
                // Asked outside the lock: the asker's answer may take a lock of its own.
                if (job.asker.waiting && !job.asker.waiting()) continue;
                if (job.asker.started) job.asker.started();
                if (job.run) job.run();
            } catch (...) {
                // A job that throws (a responder, most likely) must not end the worker.
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<DecodeJob> viewer_jobs_;
    std::deque<DecodeJob> grid_jobs_;
};

}  // namespace

void run_on_decode_thread(DecodeJob job) {
    DecodePool::instance().push(std::move(job));
}

void run_on_decode_thread(std::function<void()> job, DecodePriority priority) {
    run_on_decode_thread(DecodeJob{std::move(job), {}, priority});
}

unsigned decode_thread_count() {
    return kDecodeWorkers;
}

std::string decode_thread_name(unsigned worker) {
    return "corvane-decode" + std::to_string(worker);
}

}  // namespace corvane::image
