// The event hub: every event the backend sends, queued for each open /events stream.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "corvane/desktop/loopback_host.hpp"

namespace corvane::desktop {

struct EventHub::Subscriber {
    std::deque<std::string> queue;
};

struct EventHub::Impl {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    bool closed = false;
};

EventHub::EventHub() : impl_(std::make_unique<Impl>()) {}
EventHub::~EventHub() = default;

void EventHub::emit(std::string_view event, const std::string& payload_json) {
    std::string text;
    text.append("event: ").append(event).append("\ndata: ").append(payload_json).append("\n\n");
    std::lock_guard lock(impl_->mutex);
    for (auto& s : impl_->subscribers)
        s->queue.push_back(text);
    impl_->changed.notify_all();
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe() {
    auto s = std::make_shared<Subscriber>();
    std::lock_guard lock(impl_->mutex);
    impl_->subscribers.push_back(s);
    return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(impl_->mutex);
    std::erase(impl_->subscribers, subscriber);
}

std::optional<std::string> EventHub::next(Subscriber& subscriber, int wait_ms) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, std::chrono::milliseconds(wait_ms),
                            [&] { return impl_->closed || !subscriber.queue.empty(); });
    if (impl_->closed || subscriber.queue.empty()) return std::nullopt;
    auto text = std::move(subscriber.queue.front());
    subscriber.queue.pop_front();
    return text;
}

void EventHub::close() {
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
    impl_->changed.notify_all();
}

}  // namespace corvane::desktop
