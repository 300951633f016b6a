// The loopback host: the page, the commands, the events and the image scheme over HTTP on
// 127.0.0.1, for an ordinary browser and for end-to-end tests. Every request carries the token
// (header X-Corvane-Token or the cookie set by GET /?token=...), names this server in Host and
// comes from no foreign Origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/image/decode_pool.hpp"

#include "corvane/desktop/commands.hpp"

namespace corvane::desktop {

// One file of the page, decompressed, and its brotli form when the program carries one (sent as
// is to a client that accepts brotli, so no answer pays for compressing it again).
struct PageFile {
    std::string content_type;
    std::string body;
    std::string_view brotli = {};
};
// The page's files by path ("index.html", "assets/app.js", ...).
using PageFiles = std::map<std::string, PageFile>;
// A small page that says the real page is not built into this program yet.
PageFiles placeholder_page();

// An answer of the image scheme for "corvane://REST?QUERY".
struct SchemeAnswer {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
// What the host tells the scheme of a request while it waits for a decode thread: the decode
// threads' own asker (waiting: false once the connection that asked has closed; started: as the
// decode begins, where the host's bound on a decode that never ends starts counting).
using SchemeWaiter = image::Asker;
// Takes the request and calls `respond` once, on any thread, when the answer is ready; a decode
// that never ends never calls it, and the host answers without it (see LoopbackHost), nor does a
// request dropped because nobody waits for it any longer.
using SchemeResponder = std::function<void(SchemeAnswer)>;
using SchemeHandler =
    std::function<void(const std::string& uri, SchemeResponder respond, SchemeWaiter waiter)>;

// Sends every event to each open /events stream, in the order sent.
class EventHub : public EventSink {
  public:
    EventHub();
    ~EventHub() override;
    void emit(std::string_view event, const std::string& payload_json) override;

    struct Subscriber;
    std::shared_ptr<Subscriber> subscribe();
    void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
    // Waits up to `wait_ms` for the next event text ("event: ...\ndata: ...\n\n"); none on time-out
    // or once the hub is closed.
    std::optional<std::string> next(Subscriber& subscriber, int wait_ms);
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// 32 random hexadecimal digits from the system's random source.
std::string random_token();

// The token of a request: the header, else the corvane_token cookie.
// Whether an Accept-Encoding header allows `coding` ("br"): named, or "*", without q=0.
bool accepts_encoding(const std::string& accept_encoding, std::string_view coding);

std::optional<std::string> request_token(const std::string& header, const std::string& cookie_header);
// The Host and Origin rules: Host is 127.0.0.1:PORT or localhost:PORT; an Origin, when present, is
// http:// followed by one of those.
bool host_allowed(const std::string& host, uint16_t port);
bool origin_allowed(const std::optional<std::string>& origin, uint16_t port);

class LoopbackHost {
  public:
    LoopbackHost(CommandHandler& handler, std::shared_ptr<EventHub> events, std::string token, PageFiles page,
                 SchemeHandler scheme = {});
    ~LoopbackHost();

    // How long an image request waits for its answer, once its decode has begun, before it is
    // answered 503 and its connection freed; set before start(). The time it waits for a free
    // decode thread does not count: it ends with the answer, when its connection closes, or when
    // no decode thread is left to take it (see set_decode_threads).
    void set_image_wait(std::chrono::milliseconds wait);
    // How many threads decode the scheme's pictures (the image library's decode threads unless
    // set, before start()). Once each of them has been on one decode past the image wait, a
    // picture still queued is answered 503 at once: no thread would ever take it.
    void set_decode_threads(unsigned threads);

    // Binds 127.0.0.1:port and serves on a thread of its own; the bound port, or none when it
    // cannot bind. A connection waiting for a request holds no request thread; one that has sent
    // nothing is closed after two seconds, or sooner when more than 512 such wait. Port 0 takes `preferred`
    // when that one is free, else any free port. A port that another program (or another Corvane) listens on
    // is never shared.
    std::optional<uint16_t> start(uint16_t port, uint16_t preferred = 0);
    // Ends the event streams and the server. Waits a few seconds at most for the requests being
    // served; true when every one of them ended. A host that returned false is never freed, since
    // its stuck workers still use it.
    bool stop();

    // "Corvane is serving http://127.0.0.1:PORT/?token=TOKEN"
    std::string ready_line() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A plain HTTP client for the loopback host (tests, benchmarks, tools).
struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string content_type;
    std::string body;
    std::multimap<std::string, std::string> headers;
};
HttpAnswer http_request(uint16_t port, const std::string& method, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body = "");
// Reads the event stream until `on_text` returns false or `timeout_ms` passes; the status.
int http_read_events(uint16_t port, const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::function<bool(const std::string& text)>& on_text, int timeout_ms);

}  // namespace corvane::desktop
