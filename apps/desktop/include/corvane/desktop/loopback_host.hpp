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
// Answers at once, on the host's own thread, a request that needs no decode (a cached picture, a
// refused request); none sends it to the SchemeHandler. It must never wait: the host's thread serves
// every connection.
using SchemeAtOnce = std::function<std::optional<SchemeAnswer>(const std::string& uri)>;

// The requests of the scheme for a file's bytes by range (a video the page plays), which the host
// answers off its loops and sends as they come, ranges and all: `takes` tells them from pictures, on
// the host's own thread; `answer` gets the request's Range header (empty: none) and may wait on the disk.
struct SchemeFiles {
    std::function<bool(const std::string& uri)> takes;
    std::function<SchemeAnswer(const std::string& uri, const std::string& range)> answer;
};

// Sends every event to each open /events stream, in the order sent.
class EventHub : public EventSink {
  public:
    EventHub();
    ~EventHub() override;
    void emit(std::string_view event, const std::string& payload_json) override;

    struct Subscriber;
    // `wake` is called, on the emitting thread and with nothing locked, after each event queued for
    // this subscriber and once when the hub closes; it must not block.
    std::shared_ptr<Subscriber> subscribe(std::function<void()> wake);
    void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
    // The event texts ("event: ...\ndata: ...\n\n") queued since the last take, in order.
    std::vector<std::string> take(Subscriber& subscriber);
    bool closed() const;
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

// What one connection may hold of the host, in one place. Each request has one deadline for its head
// and body together, however slowly they come; past it the connection is closed. Heads and bodies are
// bounded as their bytes arrive (431, 413), so no client makes the host hold more than a body a command
// takes.
struct HostLimits {
    std::chrono::milliseconds request_deadline{10000};
    // A new connection's first request must begin within this: a browser sends it at once.
    std::chrono::milliseconds first_request{2000};
    // A kept-alive connection waits this long for its next request.
    std::chrono::milliseconds next_request{5000};
    // An answer must be written out within this (a full-size picture, over loopback).
    std::chrono::milliseconds write_deadline{30000};
    size_t header_bytes = 16 * 1024;
    size_t header_fields = 100;
    // Far above the largest arguments a command takes (a selection of every photo of a large library).
    size_t body_bytes = 16 * 1024 * 1024;
    // Connections held at once; none caps it at what the descriptors allow, keeping a share of them
    // for the decodes and the catalogue. Past it the longest silent connection goes.
    std::optional<size_t> connections;
};

struct HostStart {
    uint16_t port = 0;  // 0: `preferred` when that one is free, else any free port
    uint16_t preferred = 0;
    // How long an image request waits for its answer, once its decode has begun, before it is answered
    // 503. The time it waits for a free decode thread does not count: it ends with the answer, when its
    // connection closes, or when no decode thread is left to take it.
    std::chrono::milliseconds image_wait{30000};
    // How many threads decode the scheme's pictures (the image library's decode threads unless set).
    // Once each of them has been on one decode past the image wait, a picture still queued is answered
    // 503 at once: no thread would ever take it.
    std::optional<unsigned> decode_threads;
    HostLimits limits;
};

class LoopbackHost {
  public:
    LoopbackHost(CommandHandler& handler, std::shared_ptr<EventHub> events, std::string token, PageFiles page,
                 SchemeHandler scheme = {}, SchemeAtOnce at_once = {}, SchemeFiles files = {});
    ~LoopbackHost();
    LoopbackHost(const LoopbackHost&) = delete;
    LoopbackHost& operator=(const LoopbackHost&) = delete;

    // Binds 127.0.0.1 and serves on a few event loops of its own, which hold every connection: one that
    // waits for a request or sends it slowly holds no thread. Commands run on a bounded pool. The bound
    // port, or none when it cannot bind. A port that another program (or another Corvane) listens on is
    // never shared.
    std::optional<uint16_t> start(const HostStart& start);
    std::optional<uint16_t> start(uint16_t port, uint16_t preferred = 0);
    // Ends the event streams, every connection and the server. Waits a moment at most for the commands
    // running; true when every one of them ended. A host that returned false is never freed, since its
    // stuck commands still use it.
    bool stop();

    // "Corvane is serving http://127.0.0.1:PORT/?token=TOKEN"
    std::string ready_line() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::desktop
