// The loopback host's growing pool of request threads.
#include "loopback_workers.hpp"

#include <system_error>
#include <thread>

namespace corvane::desktop {

WorkerPool::WorkerPool() : shared_(std::make_shared<Shared>()) {}

void WorkerPool::run(std::function<void()> job) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->jobs.push_back(std::move(job));
    if (shared_->jobs.size() > shared_->idle && shared_->threads < kMaxThreads) {
        try {
            std::thread([s = shared_] { work(*s); }).detach();
            ++shared_->threads;
            return;
        } catch (const std::system_error&) {
            // No thread to be had: the job waits for one that is running.
        }
    }
    shared_->wake.notify_one();
}

bool WorkerPool::shutdown(std::chrono::milliseconds wait) {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_all();
    return shared_->all_done.wait_for(lock, wait, [&] { return shared_->threads == 0; });
}

void WorkerPool::work(Shared& s) {
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (!s.jobs.empty()) {
            auto job = std::move(s.jobs.front());
            s.jobs.pop_front();
            lock.unlock();
            job();
            // The job's captures go before the lock is taken again: they may close a connection.
            job = nullptr;
            lock.lock();
            continue;
        }
        if (s.stopping) break;
        ++s.idle;
        const bool woken = s.wake.wait_for(lock, kIdleTimeout, [&] { return !s.jobs.empty() || s.stopping; });
        --s.idle;
        if (!woken) break;
    }
    --s.threads;
    if (s.threads == 0) s.all_done.notify_all();
}

}  // namespace corvane::desktop
