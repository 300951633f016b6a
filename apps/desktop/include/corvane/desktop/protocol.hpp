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
#include <variant>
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

// One range of a body's bytes, as "bytes=FIRST-LAST", "bytes=FIRST-" or "bytes=-SUFFIX". None for a
// header that is absent, names several ranges or is not understood: the whole body goes, as a server
// may choose. `satisfiable` false: the range starts past the end.
struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0;
    bool satisfiable = true;
};
std::optional<ByteRange> byte_range(std::string_view header, uint64_t size);

// A video's own file, which the page's player reads by ranges: "corvane://video/{asset id}" (or, under
// any other host, ".../video/{asset id}"). The catalogue names the file, so nothing but a video of the
// library is ever read.
bool is_video_request(std::string_view uri);

// The part of a video file a request asks for: the status (200, 206), the headers (Content-Type,
// Cache-Control, Accept-Ranges, Content-Range) and which bytes of which file go with them.
struct VideoPart {
    int status = 200;
    std::vector<Header> headers;
    std::string path;
    uint64_t first = 0;
    uint64_t length = 0;
};
// `range` is the request's Range header (empty: none). At most `cap` bytes go in one answer, when
// given: a media element asks again from where the answer ended. A refusal (no such video, a range past
// the end) comes as its response.
std::variant<VideoPart, Response> video_part(const SchemeContext& context, std::string_view uri,
                                             std::string_view range, std::optional<uint64_t> cap);
// The part's bytes read into the answer, at most `kVideoChunk` of them, for a host that holds an
// answer in memory. Never fails: every outcome is a response.
inline constexpr uint64_t kVideoChunk = 4 * 1024 * 1024;
Response video_answer(const SchemeContext& context, std::string_view uri, std::string_view range);

// "public, max-age=31536000, immutable" when the query's first v= parameter is the version, else
// "no-store".
std::string cache_control_for(std::optional<std::string_view> query, uint32_t version);

// The test pattern (a 160 x 160 checkerboard as PNG) and the decode threads' names, as the imaging
// library makes them.
using image::decode_thread_name;
using image::generate_test_pattern_png;

}  // namespace corvane::desktop::protocol
