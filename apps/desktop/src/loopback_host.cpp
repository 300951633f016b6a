// The loopback host: its routes, the image requests' waits, and a plain client. The only sources
// that include the HTTP library are this one and the connections'.
#include "corvane/desktop/loopback_host.hpp"

#include <httplib.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "corvane/core/fs_util.hpp"
#include "corvane/desktop/web_files.hpp"
#include "corvane/image/decode_pool.hpp"
#include "loopback_connections.hpp"
#include "loopback_image_wait.hpp"
#include "loopback_rules.hpp"
#include "loopback_workers.hpp"

namespace corvane::desktop {

namespace {

// How long one request may take to arrive whole once it has begun, and to be written out.
constexpr int kReadTimeoutMs = 5000;
constexpr int kWriteTimeoutMs = 5000;
// Requests one kept-alive connection carries, as its answers' header says: more than a page
// session sends, so a browser's connection stays open for as long as it wants it.
constexpr size_t kKeepAliveRequests = 1'000'000;
// How long stop() waits for the requests being served.
constexpr auto kShutdownWait = std::chrono::seconds(3);

// The body goes out exactly as given, with its length: the library compresses a text answer with
// brotli at its highest quality whenever the client accepts it, which costs far more than sending
// it over loopback does (a 500-photo listing: ten times the command's own time). Whatever should
// travel compressed is stored compressed and named by `encoding`.
void send(httplib::Response& res, std::string body, const std::string& content_type,
          const char* encoding = nullptr) {
    auto shared = std::make_shared<const std::string>(std::move(body));
    if (encoding) res.set_header("Content-Encoding", encoding);
    res.set_content_provider(shared->size(), content_type.c_str(),
                             [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(shared->data() + offset, length);
                             });
}

void plain(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    send(res, text, "text/plain; charset=utf-8");
}

// A request without a body (no Content-Length, not chunked) has none: the library would wait for
// the connection to close and answer 400 when its read timed out.
bool has_body(const httplib::Request& req) {
    if (req.has_header("Content-Length")) return true;
    const auto coding = req.get_header_value("Transfer-Encoding");
    return strcasestr(coding.c_str(), "chunked") != nullptr;
}

// The socket of the connection whose request this thread serves: an image request watches it for
// the client letting go of the picture.
thread_local int t_connection_socket = -1;

}  // namespace

// The library's parsing, routing and answering of one request, on a stream the host gives it.
class Server : public httplib::Server {
  public:
    // The library ends an answer's body early once its own listening socket is gone, which it
    // takes for a stop: it is given the host's while the host serves.
    void serve_while(int listening) { svr_sock_ = listening; }
    void end_answers() { svr_sock_ = INVALID_SOCKET; }
    // False when the connection is done with (closed, broken or asking to close).
    bool serve_one(httplib::Stream& stream) {
        bool closed = false;
        return process_request(stream, false, closed, nullptr) && !closed;
    }
};

struct LoopbackHost::Impl {
    CommandHandler& handler;
    std::shared_ptr<EventHub> events;
    std::string token;
    PageFiles page;
    SchemeHandler scheme;
    Server server;
    uint16_t port = 0;
    std::chrono::milliseconds image_wait{30000};
    std::shared_ptr<DecodeWatch> decodes = std::make_shared<DecodeWatch>(image::decode_thread_count());
    WorkerPool workers;
    std::unique_ptr<ConnectionHub> hub;
    std::atomic<bool> stopping{false};
    // Readable once the host stops: image requests still waiting for their picture give up.
    core::file_ops::UniqueFd stopping_fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    bool stopped = false;
    bool stuck = false;

    Impl(CommandHandler& h, std::shared_ptr<EventHub> e, std::string t, PageFiles p, SchemeHandler s)
        : handler(h), events(std::move(e)), token(std::move(t)), page(std::move(p)), scheme(std::move(s)) {}

    // On a worker: the requests the connection has sent, then back to the hub to wait for more.
    void serve_connection(std::unique_ptr<Connection> connection) {
        ConnectionStream stream(*connection, kReadTimeoutMs, kWriteTimeoutMs);
        t_connection_socket = connection->socket.get();
        bool open = true;
        do {
            open = server.serve_one(stream) && !stopping;
            connection->served = true;
        } while (open && connection->has_ahead());
        t_connection_socket = -1;
        if (open) hub->give_back(std::move(connection));
    }

    httplib::Server::HandlerResponse check(const httplib::Request& req, httplib::Response& res) {
        if (!host_allowed(req.get_header_value("Host"), port)) {
            plain(res, 403, "Forbidden host");
            return httplib::Server::HandlerResponse::Handled;
        }
        std::optional<std::string> origin;
        if (req.has_header("Origin")) origin = req.get_header_value("Origin");
        if (!origin_allowed(origin, port)) {
            plain(res, 403, "Forbidden origin");
            return httplib::Server::HandlerResponse::Handled;
        }
        auto given = request_token(req.get_header_value("X-Corvane-Token"), req.get_header_value("Cookie"));
        // The address printed at start carries the token once; its answer turns it into the cookie.
        if (req.method == "GET" && req.path == "/" && req.has_param("token"))
            given = req.get_param_value("token");
        if (!given || !same_secret(*given, token)) {
            plain(res, 401, "Missing or wrong token");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void serve_page(const httplib::Request& req, httplib::Response& res) {
        std::string path = req.path == "/" ? "index.html" : req.path.substr(1);
        const auto file = page.find(path);
        if (file == page.end()) {
            // Browsers ask for the icon on their own; a page without one gets the program's.
            if (path == "favicon.ico") {
                res.set_header("Cache-Control", "max-age=86400");
                send(res, std::string(builtin_icon_png()), "image/png");
                return;
            }
            plain(res, 404, "Not found");
            return;
        }
        if (req.path == "/" && req.has_param("token"))
            res.set_header("Set-Cookie", "corvane_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
        res.set_header("X-Content-Type-Options", "nosniff");
        if (!file->second.brotli.empty()) {
            res.set_header("Vary", "Accept-Encoding");
            if (accepts_encoding(req.get_header_value("Accept-Encoding"), "br")) {
                send(res, std::string(file->second.brotli), file->second.content_type, "br");
                return;
            }
        }
        send(res, file->second.body, file->second.content_type);
    }

    void invoke(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
        const std::string name = req.matches[1];
        std::string body;
        if (has_body(req)) {
            read([&](const char* data, size_t length) {
                body.append(data, length);
                return true;
            });
        }
        std::promise<Reply> promise;
        auto answer = promise.get_future();
        handler.invoke(name, body, [&promise](Reply r) { promise.set_value(std::move(r)); });
        Reply reply = answer.get();
        switch (reply.kind) {
            case Reply::Kind::Ok:
                res.status = 200;
                send(res, std::move(reply.body), "application/json");
                break;
            case Reply::Kind::Failed:
                res.status = 422;
                send(res, std::move(reply.body), "application/json");
                break;
            case Reply::Kind::Rejected:
                plain(res, 400, reply.body);
                break;
        }
    }

    void event_stream(httplib::Response& res) {
        auto subscriber = events->subscribe();
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, subscriber](size_t offset, httplib::DataSink& sink) {
                // A comment first: once a client has read it, every later event reaches it.
                static constexpr std::string_view hello = ": connected\n\n";
                if (offset == 0) return sink.write(hello.data(), hello.size());
                if (auto text = events->next(*subscriber, 1000))
                    return sink.write(text->data(), text->size());
                if (stopping) {
                    sink.done();
                    return true;
                }
                return sink.is_writable();
            },
            [this, subscriber](bool) { events->unsubscribe(subscriber); });
    }

    static void unavailable(httplib::Response& res, const std::string& text) {
        res.set_header("Cache-Control", "no-store");
        plain(res, 503, text);
    }

    void image(const httplib::Request& req, httplib::Response& res) {
        if (!scheme) {
            plain(res, 404, "Not found");
            return;
        }
        // Every decode thread held on a decode that does not end: this picture would wait for good,
        // and its connection with it, which the page's commands need.
        if (decodes->all_held(WaitClock::now(), image_wait)) {
            unavailable(res, "No decode thread is free: each is held by a picture that does not end");
            return;
        }
        core::file_ops::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) {
            unavailable(res, "The host cannot wait for another image now");
            return;
        }
        auto wait = std::make_shared<ImageWait>(decodes, wake.get());
        // However this request ends, nobody waits for it any longer, and its descriptor is gone.
        struct OnLeave {
            ImageWait& wait;
            ~OnLeave() { wait.leave(ImageState::Withdrawn); }
        } on_leave{*wait};
        // The raw target keeps the query and the escapes exactly as the page wrote them.
        std::string rest = req.target.substr(std::string_view("/corvane/").size());
        scheme(
            "corvane://" + rest, [wait](SchemeAnswer a) { wait->answer(std::move(a)); },
            SchemeWaiter{[wait] { return wait->waiting(); }, [wait] { wait->begin(); }});
        // A browser that lets go of a picture (a card scrolled past) closes its connection; the
        // request is then withdrawn, so the decode threads never make what nobody will see.
        const int socket = t_connection_socket;
        for (;;) {
            const auto look = wait->look();
            const auto now = WaitClock::now();
            WaitClock::time_point deadline;
            switch (look.state) {
                case ImageState::Answered: {
                    auto answer = wait->take_answer();
                    if (answer) send_answer(res, std::move(*answer));
                    return;
                }
                case ImageState::Begun:
                    // A decode that never ends (a file that blocks its reader) must not hold this
                    // connection: the page gets an answer it can retry, and the worker is free again.
                    deadline = *look.began + image_wait;
                    if (deadline <= now) {
                        unavailable(res, "The image is taking too long to decode");
                        return;
                    }
                    break;
                case ImageState::Queued:
                    // Behind other work a picture waits for its turn however long it takes; only
                    // when no thread will ever take it does it give up.
                    if (decodes->all_held(now, image_wait)) {
                        unavailable(res,
                                    "No decode thread is free: each is held by a picture that does not end");
                        return;
                    }
                    deadline = decodes->next_look(now, image_wait);
                    break;
                case ImageState::Withdrawn:
                case ImageState::Stopping:
                    return;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd fds[3] = {{wake.get(), POLLIN, 0}, {stopping_fd.get(), POLLIN, 0}, {socket, POLLRDHUP, 0}};
            if (::poll(fds, socket >= 0 ? 3 : 2, static_cast<int>(std::max<long long>(left, 1))) < 0 &&
                errno != EINTR) {
                plain(res, 500, "The image request was dropped");
                return;
            }
            if (fds[0].revents & POLLIN) {
                uint64_t count = 0;
                (void)!::read(wake.get(), &count, sizeof count);
            }
            if (fds[1].revents & POLLIN) {
                wait->leave(ImageState::Stopping);
                unavailable(res, "The host is stopping");
                return;
            }
            if (socket >= 0 && (fds[2].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                wait->leave(ImageState::Withdrawn);
                res.set_header("Connection", "close");
                plain(res, 499, "The request was withdrawn");
                return;
            }
        }
    }

    static void send_answer(httplib::Response& res, SchemeAnswer answer) {
        res.status = answer.status;
        std::string content_type = "application/octet-stream";
        for (const auto& [name, value] : answer.headers) {
            if (strcasecmp(name.c_str(), "Content-Type") == 0) {
                content_type = value;
                continue;
            }
            res.set_header(name, value);
        }
        send(res, std::move(answer.body), content_type);
    }
};

LoopbackHost::LoopbackHost(CommandHandler& handler, std::shared_ptr<EventHub> events, std::string token,
                           PageFiles page, SchemeHandler scheme)
    : impl_(std::make_unique<Impl>(handler, std::move(events), std::move(token), std::move(page),
                                   std::move(scheme))) {}

LoopbackHost::~LoopbackHost() {
    // Workers that are still stuck in a request use this host: it is left to the end of the
    // process rather than freed under them.
    if (!stop()) (void)impl_.release();
}

void LoopbackHost::set_image_wait(std::chrono::milliseconds wait) {
    impl_->image_wait = wait;
}

void LoopbackHost::set_decode_threads(unsigned threads) {
    impl_->decodes->set_threads(threads);
}

std::optional<uint16_t> LoopbackHost::start(uint16_t port, uint16_t preferred) {
    auto& s = impl_->server;
    Impl* impl = impl_.get();
    s.set_pre_routing_handler([impl](const auto& req, auto& res) { return impl->check(req, res); });
    s.Post(R"(/invoke/([^/]*))",
           [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
               impl->invoke(req, res, read);
           });
    s.Get("/events", [impl](const auto&, auto& res) { impl->event_stream(res); });
    s.Get(R"(/corvane/.*)", [impl](const auto& req, auto& res) { impl->image(req, res); });
    s.Get(R"(/.*)", [impl](const auto& req, auto& res) { impl->serve_page(req, res); });
    auto bound = bind_loopback(port, preferred);
    if (!bound) return std::nullopt;
    impl_->port = bound->port;
    s.serve_while(bound->socket.get());
    // Its keep-alive header says what the hub holds a connection for.
    s.set_keep_alive_max_count(kKeepAliveRequests);
    s.set_keep_alive_timeout(IdleLimits{}.next_request.count() / 1000);
    impl_->hub = std::make_unique<ConnectionHub>(
        std::move(*bound), IdleLimits{}, [impl](std::unique_ptr<Connection> connection) {
            // A job the pool no longer takes closes its connection as it goes.
            auto held = std::make_shared<std::unique_ptr<Connection>>(std::move(connection));
            impl->workers.run([impl, held] { impl->serve_connection(std::move(*held)); });
        });
    if (!impl_->hub->start()) {
        s.end_answers();
        impl_->hub.reset();
        return std::nullopt;
    }
    return impl_->port;
}

bool LoopbackHost::stop() {
    if (!impl_->hub || impl_->stopped) return !impl_->stuck;
    impl_->stopped = true;
    impl_->stopping = true;
    impl_->events->close();
    if (impl_->stopping_fd) {
        const uint64_t one = 1;
        (void)!::write(impl_->stopping_fd.get(), &one, sizeof one);
    }
    impl_->server.end_answers();
    impl_->hub->stop();
    impl_->stuck = !impl_->workers.shutdown(kShutdownWait);
    return !impl_->stuck;
}

std::string LoopbackHost::ready_line() const {
    return "Corvane is serving http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

// ---- client ----

namespace {

httplib::Headers to_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    httplib::Headers out;
    for (const auto& [k, v] : headers)
        out.emplace(k, v);
    return out;
}

}  // namespace

HttpAnswer http_request(uint16_t port, const std::string& method, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(30);
    const auto h = to_headers(headers);
    httplib::Result result = method == "POST" ? client.Post(path.c_str(), h, body, "application/json")
                                              : client.Get(path.c_str(), h);
    HttpAnswer answer;
    if (!result) return answer;
    answer.status = result->status;
    answer.content_type = result->get_header_value("Content-Type");
    answer.body = result->body;
    for (const auto& [k, v] : result->headers)
        answer.headers.emplace(k, v);
    return answer;
}

int http_read_events(uint16_t port, const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::function<bool(const std::string& text)>& on_text, int timeout_ms) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(std::chrono::milliseconds(timeout_ms));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    std::string buffer;
    auto result = client.Get(
        "/events", to_headers(headers),
        [&](const httplib::Response& res) {
            status = res.status;
            return res.status == 200;
        },
        [&](const char* data, size_t length) {
            buffer.append(data, length);
            if (!on_text(buffer)) return false;
            return std::chrono::steady_clock::now() < deadline;
        });
    if (status == 0 && result) status = result->status;
    return status;
}

}  // namespace corvane::desktop
