#include "corvane/desktop/blocking_pool.hpp"

#include <system_error>
#include <thread>

namespace corvane::desktop {

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout, size_t max_threads)
    : shared_(std::make_shared<Shared>()) {
    shared_->idle_timeout = idle_timeout;
    shared_->max_threads = max_threads == 0 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() {
    (void)shutdown(std::chrono::milliseconds::max());
}

bool BlockingPool::submit(std::function<void()> job) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return false;
    shared_->jobs.push_back(std::move(job));
    // Every queued job beyond the idle workers gets a thread of its own, up to the ceiling.
    if (shared_->jobs.size() > shared_->idle && shared_->threads < shared_->max_threads) {
        try {
            std::thread([s = shared_] { work(s); }).detach();
            ++shared_->threads;
            return true;
        } catch (const std::system_error&) {
            // No thread to be had: the job waits for a worker that is running.
            if (shared_->threads == 0) {
                shared_->jobs.pop_back();
                return false;
            }
        }
    }
    shared_->wake.notify_one();
    return true;
}

size_t BlockingPool::thread_count() {
    std::lock_guard lock(shared_->mutex);
    return shared_->threads;
}

bool BlockingPool::shutdown(std::chrono::milliseconds wait) {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->wake.notify_all();
    const auto done = [&] { return shared_->threads == 0; };
    if (wait == std::chrono::milliseconds::max()) {
        shared_->all_done.wait(lock, done);
        return true;
    }
    return shared_->all_done.wait_for(lock, wait, done);
}

void BlockingPool::work(const std::shared_ptr<Shared>& s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        if (!s->jobs.empty()) {
            auto job = std::move(s->jobs.front());
            s->jobs.pop_front();
            lock.unlock();
            job();
            // The job's captures go before the lock is taken again: they may end a connection.
            job = nullptr;
            lock.lock();
            continue;
        }
        if (s->stopping) break;
        ++s->idle;
        const bool woken =
            s->wake.wait_for(lock, s->idle_timeout, [&] { return !s->jobs.empty() || s->stopping; });
        --s->idle;
        if (!woken) break;
    }
    --s->threads;
    if (s->threads == 0) s->all_done.notify_all();
}

}  // namespace corvane::desktop
