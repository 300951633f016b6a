// The scoped worker pool of the analysis, the embedding job and the face scan: workers compute,
// the calling thread alone consumes (and so alone writes to the catalogue).
//
// Results arrive in completion order. Each item is taken by exactly one worker; the cancel flag
// and the pool's own stop flag are read before an item is taken, so an item already taken is
// computed and handed over, and only items not yet taken are skipped. Once `consume` fails, its
// error is kept, workers take nothing more and every later result is dropped unread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/core/error.hpp"
#include "corvane/core/result.hpp"

namespace corvane::ai {

// Lowers the calling thread to the background class (nice 10 on Linux); a refusal is logged at
// WARN and otherwise ignored. Every pool worker calls it first.
void run_in_background();

// How many workers a pool over `items` items starts: the smaller of the two, with at least one.
inline size_t pool_worker_count(size_t workers, size_t items) {
    const size_t wanted = workers == 0 ? 1 : workers;
    const size_t bound = items == 0 ? 1 : items;
    return wanted < bound ? wanted : bound;
}

namespace detail {

// An unbounded channel of (item index, result): a send never blocks; the receiver learns that
// every sender is gone when the queue is empty and the count of live senders is 0.
template <class R>
class ResultChannel {
  public:
    explicit ResultChannel(size_t senders) : senders_(senders) {}

    // false once the receiver has stopped listening.
    bool send(size_t index, R result) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.emplace_back(index, std::move(result));
        ready_.notify_one();
        return true;
    }
    void release_sender() {
        std::lock_guard lock(mutex_);
        --senders_;
        ready_.notify_one();
    }
    // none once every sender is released and nothing is left.
    std::optional<std::pair<size_t, R>> receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
        if (queue_.empty()) return std::nullopt;
        auto front = std::move(queue_.front());
        queue_.pop_front();
        return front;
    }
    // Drops what is queued and refuses further sends.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::pair<size_t, R>> queue_;
    size_t senders_;
    bool closed_ = false;
};

}  // namespace detail

// Runs `work(item)` for the items on up to `workers` threads and `consume(item, result)` on the
// calling thread for each result. Returns the first error of `consume`; without one, a fault of
// the pool itself (no worker could be started, or a work function threw) as INTERNAL_ERROR.
template <class Item, class Work, class Consume>
core::Status run_parallel(std::span<const Item> items, size_t workers, const std::atomic<bool>& cancel,
                          Work&& work, Consume&& consume) {
    using R = std::decay_t<decltype(work(items[0]))>;
    const size_t count = pool_worker_count(workers, items.size());
    detail::ResultChannel<R> channel(count);
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex fault_mutex;
    std::optional<std::string> fault;

    auto body = [&] {
        run_in_background();
        try {
            while (!cancel.load(std::memory_order_acquire) && !stop.load(std::memory_order_acquire)) {
                const size_t index = next.fetch_add(1);
                if (index >= items.size()) break;
                if (!channel.send(index, work(items[index]))) break;
            }
        } catch (const std::exception& e) {
            // A work function that throws ends its worker; the others stop taking items too, so the
            // job ends with the fault instead of passing a photo by unnoticed.
            std::lock_guard lock(fault_mutex);
            if (!fault) fault = e.what();
            stop.store(true, std::memory_order_release);
        } catch (...) {
            std::lock_guard lock(fault_mutex);
            if (!fault) fault = "unknown exception";
            stop.store(true, std::memory_order_release);
        }
        channel.release_sender();
    };

    std::vector<std::thread> threads;
    threads.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        try {
            threads.emplace_back(body);
        } catch (const std::system_error& e) {
            // The threads never started still count as senders; release them so the receive ends.
            for (size_t rest = i; rest < count; ++rest)
                channel.release_sender();
            if (threads.empty()) {
                fault = e.what();
            }
            break;
        }
    }

    std::optional<core::AppError> failure;
    while (auto received = channel.receive()) {
        if (failure) continue;
        core::Status consumed = consume(items[received->first], std::move(received->second));
        if (!consumed) {
            failure = std::move(consumed).error();
            stop.store(true, std::memory_order_release);
            channel.close();
        }
    }
    for (auto& t : threads)
        t.join();
    if (failure) return *failure;
    if (fault) return core::AppError::make(core::AppErrorCode::InternalError, "Analysis worker failed: " + *fault);
    return core::ok();
}

}  // namespace corvane::ai
