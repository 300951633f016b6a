// One image request's wait for its picture, and what the host knows of the decodes under way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "corvane/desktop/loopback_host.hpp"

namespace corvane::desktop {

using WaitClock = std::chrono::steady_clock;

// The decodes begun and not yet answered, host-wide. A decode thread on one decode past the bound
// (a file that blocks its reader) can take no other work; once every thread is held so, a picture
// still queued would wait for good, and the page's connections with it.
class DecodeWatch {
  public:
    explicit DecodeWatch(unsigned threads) : threads_(threads) {}
    void set_threads(unsigned threads);
    uint64_t begin();
    void end(uint64_t decode);
    // Whether every decode thread has been on one decode for at least `bound`.
    bool all_held(WaitClock::time_point now, WaitClock::duration bound) const;
    // When all_held may turn true at the earliest, from what has begun by `now`.
    WaitClock::time_point next_look(WaitClock::time_point now, WaitClock::duration bound) const;

  private:
    mutable std::mutex mutex_;
    unsigned threads_;
    uint64_t next_ = 0;
    std::map<uint64_t, WaitClock::time_point> begun_;
};

// Where one image request stands. Queued: no decode thread has taken it yet. Begun: its decode
// runs, and the bound counts from then. Answered: the picture (or the scheme's failure) is there.
// Withdrawn: the connection that asked closed, or the host gave up on it. Stopping: the host stops.
// Only Queued and Begun move on; the first of the others reached stays.
enum class ImageState { Queued, Begun, Answered, Withdrawn, Stopping };

// Shared by the host's thread and the decode side. The decode side wakes the host through `wake`
// (called under the wait's lock, so it must only hand the news on), which is dropped as the request
// leaves: a request abandoned while its decode is still queued holds nothing of the host.
class ImageWait {
  public:
    ImageWait(std::shared_ptr<DecodeWatch> watch, std::function<void()> wake);
    ~ImageWait();
    ImageWait(const ImageWait&) = delete;
    ImageWait& operator=(const ImageWait&) = delete;

    // The decode side.
    bool waiting() const;
    void begin();
    void answer(SchemeAnswer answer);

    // The request's side.
    struct Look {
        ImageState state;
        std::optional<WaitClock::time_point> began;
    };
    Look look() const;
    std::optional<SchemeAnswer> take_answer();
    // Ends the wait as Withdrawn or Stopping unless it already ended; the host is no longer woken.
    void leave(ImageState why);

  private:
    void signal() const;  // under the mutex
    void end_decode();    // under the mutex

    mutable std::mutex mutex_;
    std::shared_ptr<DecodeWatch> watch_;
    std::function<void()> wake_;
    ImageState state_ = ImageState::Queued;
    std::optional<WaitClock::time_point> began_;
    std::optional<uint64_t> decode_;
    std::optional<SchemeAnswer> answer_;
};

}  // namespace corvane::desktop
