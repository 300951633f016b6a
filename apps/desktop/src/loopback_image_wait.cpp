// The image wait's states and the host's watch over the decodes under way.
#include "loopback_image_wait.hpp"

#include <algorithm>
#include <vector>

namespace corvane::desktop {

void DecodeWatch::set_threads(unsigned threads) {
    std::lock_guard lock(mutex_);
    threads_ = threads;
}

uint64_t DecodeWatch::begin() {
    std::lock_guard lock(mutex_);
    begun_.emplace(next_, WaitClock::now());
    return next_++;
}

void DecodeWatch::end(uint64_t decode) {
    std::lock_guard lock(mutex_);
    begun_.erase(decode);
}

bool DecodeWatch::all_held(WaitClock::time_point now, WaitClock::duration bound) const {
    std::lock_guard lock(mutex_);
    if (threads_ == 0) return false;
    const auto held = std::count_if(begun_.begin(), begun_.end(),
                                    [&](const auto& decode) { return decode.second + bound <= now; });
    return static_cast<size_t>(held) >= threads_;
}

WaitClock::time_point DecodeWatch::next_look(WaitClock::time_point now, WaitClock::duration bound) const {
    std::lock_guard lock(mutex_);
    // A decode that begins after `now` is held no sooner than a bound from now.
    if (threads_ == 0 || begun_.size() < threads_) return now + bound;
    std::vector<WaitClock::time_point> began;
    for (const auto& decode : begun_)
        began.push_back(decode.second);
    std::nth_element(began.begin(), began.begin() + (threads_ - 1), began.end());
    return std::min(now + bound, began[threads_ - 1] + bound);
}

ImageWait::ImageWait(std::shared_ptr<DecodeWatch> watch, std::function<void()> wake)
    : watch_(std::move(watch)), wake_(std::move(wake)) {}

ImageWait::~ImageWait() {
    // A scheme that let go of the request without answering it has no decode running for it.
    if (decode_) watch_->end(*decode_);
}

bool ImageWait::waiting() const {
    std::lock_guard lock(mutex_);
    return state_ == ImageState::Queued || state_ == ImageState::Begun;
}

void ImageWait::begin() {
    std::lock_guard lock(mutex_);
    if (decode_ || state_ == ImageState::Answered) return;
    // The decode runs whether or not anyone still waits, and holds its thread as long.
    decode_ = watch_->begin();
    if (state_ == ImageState::Queued) {
        state_ = ImageState::Begun;
        began_ = WaitClock::now();
    }
    signal();
}

void ImageWait::answer(SchemeAnswer answer) {
    std::lock_guard lock(mutex_);
    end_decode();
    // Answered twice: the first answer stands.
    if (state_ != ImageState::Queued && state_ != ImageState::Begun) return;
    state_ = ImageState::Answered;
    answer_ = std::move(answer);
    signal();
}

ImageWait::Look ImageWait::look() const {
    std::lock_guard lock(mutex_);
    return {state_, began_};
}

std::optional<SchemeAnswer> ImageWait::take_answer() {
    std::lock_guard lock(mutex_);
    return std::exchange(answer_, std::nullopt);
}

void ImageWait::leave(ImageState why) {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
    if (state_ == ImageState::Queued || state_ == ImageState::Begun) state_ = why;
    answer_.reset();
}

void ImageWait::signal() const {
    if (wake_) wake_();
}

void ImageWait::end_decode() {
    if (!decode_) return;
    watch_->end(*decode_);
    decode_.reset();
}

}  // namespace corvane::desktop
