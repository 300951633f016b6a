// The event hub: every event the backend sends, queued for each open /events stream.
#include <deque>
#include <mutex>

#include "corvane/desktop/loopback_host.hpp"

namespace corvane::desktop {

// Queues each emitted event as ready-to-send text for every current subscriber. emit and close
// change the shared state under one mutex, then call the wakes after releasing it; a woken stream
// collects its queue with take and checks closed to learn whether more can come.
struct EventHub::Subscriber {
    std::function<void()> wake;
    std::deque<std::string> queue;
};

struct EventHub::Impl {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    bool closed = false;
};

EventHub::EventHub() : impl_(std::make_unique<Impl>()) {}
EventHub::~EventHub() = default;

void EventHub::emit(std::string_view event, const std::string& payload_json) {
    std::string text;
    // The blank line ends the event, so the payload must hold no raw line break.
    text.append("event: ").append(event).append("\ndata: ").append(payload_json).append("\n\n");
    std::vector<std::shared_ptr<Subscriber>> woken;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->closed) return;
        for (auto& s : impl_->subscribers)
            s->queue.push_back(text);
        // These shared copies keep a subscriber alive if it unsubscribes meanwhile; its wake may
        // therefore still run afterwards.
        woken = impl_->subscribers;
    }
    // A wake may call take or closed, which would deadlock were the mutex still held.
    for (const auto& s : woken)
        if (s->wake) s->wake();
}

std::shared_ptr<EventHub::Subscriber> EventHub::subscribe(std::function<void()> wake) {
    auto s = std::make_shared<Subscriber>();
    s->wake = std::move(wake);
    std::lock_guard lock(impl_->mutex);
    impl_->subscribers.push_back(s);
    return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(impl_->mutex);
    std::erase(impl_->subscribers, subscriber);
}

std::vector<std::string> EventHub::take(Subscriber& subscriber) {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> texts(std::make_move_iterator(subscriber.queue.begin()),
                                   std::make_move_iterator(subscriber.queue.end()));
    // After two emits, one take may return both texts and the next none.
    subscriber.queue.clear();
    return texts;
}

bool EventHub::closed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closed;
}

void EventHub::close() {
    std::vector<std::shared_ptr<Subscriber>> woken;
    {
        std::lock_guard lock(impl_->mutex);
        // Texts already queued can still be taken; later emits are dropped.
        impl_->closed = true;
        woken = impl_->subscribers;
    }
    for (const auto& s : woken)
        if (s->wake) s->wake();
}

}  // namespace corvane::desktop
