// The server side of the corvane:// image scheme, neutral to the transport: the web-view shell and
// the loopback host hand over a request's URI and a one-shot responder, and get a status, ordered
// headers and a body back on one of four decode threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/image/decode_pool.hpp"
#include "corvane/image/pipeline.hpp"

namespace corvane::core::db {
class Database;
}

namespace corvane::desktop::protocol {

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

struct Response {
    int status = 200;
    // Content-Type, then Cache-Control, then Access-Control-Allow-Origin, those that apply.
    std::vector<Header> headers;
    std::vector<uint8_t> body;
};

// What the scheme needs of the application's shared state.
struct ImageState {
    std::shared_ptr<core::db::Database> db;
    std::shared_ptr<image::ThumbnailCache> cache;
};

// The application handle as the scheme sees it: the state, absent until start-up registers it
// (image routes then answer 404), and the page's own origin, the only one allowed to read images.
class SchemeContext {
  public:
    explicit SchemeContext(std::string allowed_origin) : allowed_origin_(std::move(allowed_origin)) {}

    void register_state(ImageState state) {
        auto shared = std::make_shared<const ImageState>(std::move(state));
        std::lock_guard lock(mutex_);
        state_ = std::move(shared);
    }
    std::shared_ptr<const ImageState> state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    // Empty: no Access-Control-Allow-Origin header at all.
    const std::string& allowed_origin() const { return allowed_origin_; }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const ImageState> state_;
    std::string allowed_origin_;
};

using Responder = std::function<void(Response)>;

// Answers one request; never fails: every outcome is a response.
Response handle_corvane_request(const SchemeContext& context, std::string_view uri);
// The answer of a request that needs no decode and no wait: one refused, or a picture the cache holds
// whose photo a catalogue reader free at once finds. None sends the request to the decode threads. For
// a thread that answers many connections and must never wait on one picture.
std::optional<Response> cached_corvane_answer(const SchemeContext& context, std::string_view uri);

// Viewer for a preview or a full-size picture, Grid for everything else (thumbnails, face crops,
// anything that does not route).
image::DecodePriority decode_priority(std::string_view uri);

// What the one who asked tells the decode threads while the request waits for a free one: a
// request whose asker has gone before it was begun is dropped and its responder never called.
using image::Asker;

// Queues the request for the decode threads, at the priority of `decode_priority`, and returns at once; the
// responder is called once, on a decode thread, unless the asker has gone before the request was begun.
void spawn_decode(std::shared_ptr<const SchemeContext> context, std::string uri, Responder respond,
                  Asker asker = {});

// "public, max-age=31536000, immutable" when the query's first v= parameter is the version, else
// "no-store".
std::string cache_control_for(std::optional<std::string_view> query, uint32_t version);

// The test pattern (a 160 x 160 checkerboard as PNG) and the decode threads' names, as the imaging
// library makes them.
using image::decode_thread_name;
using image::generate_test_pattern_png;

}  // namespace corvane::desktop::protocol
