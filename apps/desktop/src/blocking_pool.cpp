#include "corvane/desktop/blocking_pool.hpp"

namespace corvane::desktop {

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_done_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Every queued job beyond the idle workers gets a thread of its own.
    if (jobs_.size() > idle_) {
        ++threads_;
        std::thread([this] { worker(); }).detach();
    } else {
        wake_.notify_one();
    }
}

size_t BlockingPool::thread_count() {
    std::lock_guard lock(mutex_);
    return threads_;
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        const bool woken = wake_.wait_for(lock, idle_timeout_, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!woken) break;
    }
    --threads_;
    if (threads_ == 0) all_done_.notify_all();
}

}  // namespace corvane::desktop
