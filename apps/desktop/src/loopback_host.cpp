// The only source that includes the HTTP library.
#include "corvane/desktop/loopback_host.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "corvane/core/fs_util.hpp"
#include "corvane/desktop/web_files.hpp"

namespace corvane::desktop {

// ---- events ----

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

// ---- request rules ----

PageFiles placeholder_page() {
    PageFiles files;
    files["index.html"] = PageFile{
        "text/html; charset=utf-8",
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Corvane</title></head>\n"
        "<body><h1>Corvane</h1><p>The backend is running. The page is not built into this program yet.</p>"
        "</body></html>\n"};
    return files;
}

std::string random_token() {
    unsigned char bytes[16] = {};
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    if (!urandom.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
        std::random_device rd;
        for (auto& b : bytes)
            b = static_cast<unsigned char>(rd());
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::optional<std::string> request_token(const std::string& header, const std::string& cookie_header) {
    if (!header.empty()) return header;
    // Cookie: a=1; corvane_token=...; b=2
    size_t pos = 0;
    while (pos < cookie_header.size()) {
        size_t end = cookie_header.find(';', pos);
        if (end == std::string::npos) end = cookie_header.size();
        std::string_view pair(cookie_header.data() + pos, end - pos);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        constexpr std::string_view name = "corvane_token=";
        if (pair.starts_with(name)) return std::string(pair.substr(name.size()));
        pos = end + 1;
    }
    return std::nullopt;
}

bool host_allowed(const std::string& host, uint16_t port) {
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
}

bool origin_allowed(const std::optional<std::string>& origin, uint16_t port) {
    if (!origin) return true;
    const std::string p = ":" + std::to_string(port);
    return *origin == "http://127.0.0.1" + p || *origin == "http://localhost" + p;
}

bool accepts_encoding(const std::string& accept_encoding, std::string_view coding) {
    size_t pos = 0;
    while (pos <= accept_encoding.size()) {
        size_t end = accept_encoding.find(',', pos);
        if (end == std::string::npos) end = accept_encoding.size();
        std::string_view item(accept_encoding.data() + pos, end - pos);
        pos = end + 1;
        std::string_view params;
        if (const size_t semi = item.find(';'); semi != std::string_view::npos) {
            params = item.substr(semi + 1);
            item = item.substr(0, semi);
        }
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (item.size() != coding.size() && item != "*") continue;
        if (item != "*" && strncasecmp(item.data(), coding.data(), coding.size()) != 0) continue;
        // "q=0", "q=0.0", "q=0.000": refused; any other weight accepts.
        std::string p(params);
        p.erase(std::remove(p.begin(), p.end(), ' '), p.end());
        if (const size_t q = p.find("q="); q != std::string::npos) {
            const std::string weight = p.substr(q + 2, p.find(';', q) - q - 2);
            if (weight.find_first_not_of("0.") == std::string::npos) return false;
        }
        return true;
    }
    return false;
}

namespace {

// Requests one kept-alive connection carries before the host closes it: more than a page session
// sends, so a browser's connection stays open for as long as it wants it.
constexpr size_t kKeepAliveRequests = 1'000'000;

// Compares without stopping at the first difference, so the time taken says nothing of the token.
bool same_secret(const std::string& given, const std::string& token) {
    if (given.size() != token.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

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

// The task queue of the server: one thread per connection, started when no idle one is there. A
// fixed pool would be taken whole by open event streams (each holds its connection for as long as
// the page is open) or by image requests waiting on their decode, and then not even a 401 would be
// answered. Threads idle for a while end.
class GrowingQueue : public httplib::TaskQueue {
  public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable all_done;
        std::deque<std::function<void()>> jobs;
        size_t idle = 0;
        size_t threads = 0;
        bool stopping = false;
    };
    // A ceiling far above what one page uses, so that a runaway client cannot spawn without end.
    static constexpr size_t kMaxThreads = 512;
    static constexpr auto kIdleTimeout = std::chrono::seconds(10);
    static constexpr auto kShutdownWait = std::chrono::seconds(3);

    explicit GrowingQueue(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(shared_->mutex);
        shared_->jobs.push_back(std::move(fn));
        if (shared_->jobs.size() > shared_->idle && shared_->threads < kMaxThreads) {
            try {
                std::thread([s = shared_] { work(*s); }).detach();
                ++shared_->threads;
                return;
            } catch (const std::system_error&) {
                // No thread to be had: the job waits for one that is running.
            }
        }
        shared_->wake.notify_one();
    }

    // Waits a bounded time: a worker stuck in a request must not keep the program from ending.
    void shutdown() override {
        std::unique_lock lock(shared_->mutex);
        shared_->stopping = true;
        shared_->wake.notify_all();
        shared_->all_done.wait_for(lock, kShutdownWait, [&] { return shared_->threads == 0; });
    }

  private:
    static void work(Shared& s) {
        std::unique_lock lock(s.mutex);
        for (;;) {
            if (!s.jobs.empty()) {
                auto job = std::move(s.jobs.front());
                s.jobs.pop_front();
                lock.unlock();
                job();
                lock.lock();
                continue;
            }
            if (s.stopping) break;
            ++s.idle;
            const bool woken =
                s.wake.wait_for(lock, kIdleTimeout, [&] { return !s.jobs.empty() || s.stopping; });
            --s.idle;
            if (!woken) break;
        }
        --s.threads;
        if (s.threads == 0) s.all_done.notify_all();
    }

    std::shared_ptr<Shared> shared_;
};

// A request without a body (no Content-Length, not chunked) has none: the library would wait for
// the connection to close and answer 400 when its read timed out.
bool has_body(const httplib::Request& req) {
    if (req.has_header("Content-Length")) return true;
    const auto coding = req.get_header_value("Transfer-Encoding");
    return strcasestr(coding.c_str(), "chunked") != nullptr;
}

// One image request's wait. The decode side fills it and wakes the request's thread through an
// eventfd, which that thread owns and closes as it leaves: a request abandoned while its decode is
// still queued holds no descriptor.
struct ImageWait {
    std::mutex mutex;
    int wake = -1;
    std::optional<SchemeAnswer> answer;
    std::optional<std::chrono::steady_clock::time_point> began;
    std::atomic<bool> gone{false};

    // Under the mutex.
    void signal() const {
        if (wake < 0) return;
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
};

// The server's socket of the connection a request came on: the library hands its handlers the
// request's addresses but not its socket, and on loopback the two ports name the connection. -1
// when it is not found; the request then waits for its answer alone.
int connection_socket(int local_port, int remote_port) {
    const auto port_of = [](const sockaddr_storage& address) -> int {
        if (address.ss_family == AF_INET)
            return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
        if (address.ss_family == AF_INET6)
            return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
        return -1;
    };
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        int fd = -1;
        const std::string name = it->path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t local_length = sizeof local, peer_length = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
            continue;
        if (port_of(local) == local_port && port_of(peer) == remote_port) return fd;
    }
    return -1;
}

}  // namespace

// ---- the server ----

// The library listens with a backlog of five: a page that opens many streams at once (or a burst
// of image requests) overflows it, and the kernel then drops handshakes that the client retries
// only after a second or more. Listening again on the bound socket raises the backlog.
class Server : public httplib::Server {
  public:
    void widen_backlog() {
        const socket_t sock = svr_sock_;
        if (sock != INVALID_SOCKET) (void)::listen(sock, SOMAXCONN);
    }
};

struct LoopbackHost::Impl {
    CommandHandler& handler;
    std::shared_ptr<EventHub> events;
    std::string token;
    PageFiles page;
    SchemeHandler scheme;
    Server server;
    std::thread thread;
    uint16_t port = 0;
    std::chrono::milliseconds image_wait{30000};
    std::shared_ptr<GrowingQueue::Shared> workers = std::make_shared<GrowingQueue::Shared>();
    // Readable once the host stops: image requests still waiting for a decode thread give up.
    core::file_ops::UniqueFd stopping{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    bool stuck = false;

    Impl(CommandHandler& h, std::shared_ptr<EventHub> e, std::string t, PageFiles p, SchemeHandler s)
        : handler(h), events(std::move(e)), token(std::move(t)), page(std::move(p)), scheme(std::move(s)) {}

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
                if (!server.is_running()) {
                    sink.done();
                    return true;
                }
                return sink.is_writable();
            },
            [this, subscriber](bool) { events->unsubscribe(subscriber); });
    }

    void image(const httplib::Request& req, httplib::Response& res) {
        if (!scheme) {
            plain(res, 404, "Not found");
            return;
        }
        core::file_ops::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) {
            res.set_header("Cache-Control", "no-store");
            plain(res, 503, "The host cannot wait for another image now");
            return;
        }
        auto wait = std::make_shared<ImageWait>();
        wait->wake = wake.get();
        // However this request ends, nobody waits for it any longer, and its descriptor is gone.
        const auto leave = [&wait] {
            std::lock_guard lock(wait->mutex);
            wait->wake = -1;
            wait->gone = true;
        };
        struct OnLeave {
            decltype(leave)& run;
            ~OnLeave() { run(); }
        } on_leave{leave};
        // The raw target keeps the query and the escapes exactly as the page wrote them.
        std::string rest = req.target.substr(std::string_view("/corvane/").size());
        scheme(
            "corvane://" + rest,
            [wait](SchemeAnswer a) {
                std::lock_guard lock(wait->mutex);
                // Answered twice: the first answer stands.
                if (!wait->answer) wait->answer = std::move(a);
                wait->signal();
            },
            SchemeWaiter{[wait] { return !wait->gone.load(); },
                         [wait] {
                             std::lock_guard lock(wait->mutex);
                             if (!wait->began) wait->began = std::chrono::steady_clock::now();
                             wait->signal();
                         }});
        // A browser that lets go of a picture (a card scrolled past) closes its connection; the
        // request is then withdrawn, so the decode threads never make what nobody will see.
        const int socket = connection_socket(req.local_port, req.remote_port);
        SchemeAnswer answer;
        for (;;) {
            std::optional<std::chrono::steady_clock::time_point> began;
            {
                std::lock_guard lock(wait->mutex);
                if (wait->answer) {
                    answer = std::move(*wait->answer);
                    break;
                }
                began = wait->began;
            }
            int timeout_ms = -1;
            if (began) {
                // A decode that never ends (a file that blocks its reader) must not hold this
                // connection: the page gets an answer it can retry, and the worker is free again.
                const auto left = *began + image_wait - std::chrono::steady_clock::now();
                if (left <= std::chrono::steady_clock::duration::zero()) {
                    res.set_header("Cache-Control", "no-store");
                    plain(res, 503, "The image is taking too long to decode");
                    return;
                }
                timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            }
            pollfd fds[3] = {{wake.get(), POLLIN, 0}, {stopping.get(), POLLIN, 0}, {socket, POLLRDHUP, 0}};
            if (::poll(fds, socket >= 0 ? 3 : 2, timeout_ms) < 0 && errno != EINTR) {
                plain(res, 500, "The image request was dropped");
                return;
            }
            if (fds[0].revents & POLLIN) {
                uint64_t count = 0;
                (void)!::read(wake.get(), &count, sizeof count);
            }
            if (fds[1].revents & POLLIN) {
                res.set_header("Cache-Control", "no-store");
                plain(res, 503, "The host is stopping");
                return;
            }
            if (socket >= 0 && (fds[2].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                res.set_header("Connection", "close");
                plain(res, 499, "The request was withdrawn");
                return;
            }
        }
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
    // Workers that are still stuck in a request use the server and this host: both are left to
    // the end of the process rather than freed under them.
    if (!stop()) (void)impl_.release();
}

void LoopbackHost::set_image_wait(std::chrono::milliseconds wait) {
    impl_->image_wait = wait;
}

std::optional<uint16_t> LoopbackHost::start(uint16_t port, uint16_t preferred) {
    auto& s = impl_->server;
    Impl* impl = impl_.get();
    s.new_task_queue = [workers = impl_->workers] { return new GrowingQueue(workers); };
    // Without it every answer on a kept-alive connection waits for the client's delayed
    // acknowledgement (some 40 ms on Linux) before its last segment leaves.
    s.set_tcp_nodelay(true);
    // Idle keep-alive connections hold a worker until they time out, also while stopping.
    s.set_keep_alive_timeout(1);
    // A browser sends the page's many requests over few kept-alive connections; the library's
    // default of five requests per connection would make it open a new one every five.
    s.set_keep_alive_max_count(kKeepAliveRequests);
    s.set_pre_routing_handler([impl](const auto& req, auto& res) { return impl->check(req, res); });
    s.Post(R"(/invoke/([^/]*))",
           [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
               impl->invoke(req, res, read);
           });
    s.Get("/events", [impl](const auto&, auto& res) { impl->event_stream(res); });
    s.Get(R"(/corvane/.*)", [impl](const auto& req, auto& res) { impl->image(req, res); });
    s.Get(R"(/.*)", [impl](const auto& req, auto& res) { impl->serve_page(req, res); });
    // The library's default also sets SO_REUSEPORT, with which a second host of the same user binds
    // the port the first one listens on and the kernel shares the connections between them.
    // SO_REUSEADDR alone still lets a new start take the port its last run left in TIME_WAIT.
    s.set_socket_options([](socket_t sock) {
        int yes = 1;
        (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (port == 0 && preferred != 0 && s.bind_to_port("127.0.0.1", preferred)) {
        impl_->port = preferred;
    } else if (port == 0) {
        const int bound = s.bind_to_any_port("127.0.0.1");
        if (bound <= 0) return std::nullopt;
        impl_->port = static_cast<uint16_t>(bound);
    } else {
        if (!s.bind_to_port("127.0.0.1", port)) return std::nullopt;
        impl_->port = port;
    }
    s.widen_backlog();
    impl_->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    // A stop() that came before the accept loop runs would be lost and the loop would never end:
    // the host counts as started only once the server is running.
    while (!s.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return impl_->port;
}

bool LoopbackHost::stop() {
    if (!impl_->thread.joinable()) return !impl_->stuck;
    impl_->events->close();
    if (impl_->stopping) {
        const uint64_t one = 1;
        (void)!::write(impl_->stopping.get(), &one, sizeof one);
    }
    impl_->server.stop();
    // The accept loop ends once the task queue has shut down, which waits a bounded time.
    impl_->thread.join();
    std::lock_guard lock(impl_->workers->mutex);
    impl_->stuck = impl_->workers->threads != 0;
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
