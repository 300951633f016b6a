// The only source that includes the HTTP library.
#include "corvane/desktop/loopback_host.hpp"

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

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

namespace {

// Compares without stopping at the first difference, so the time taken says nothing of the token.
bool same_secret(const std::string& given, const std::string& token) {
    if (given.size() != token.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ token[i]);
    return diff == 0;
}

void plain(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

// ---- the server ----

struct LoopbackHost::Impl {
    CommandHandler& handler;
    std::shared_ptr<EventHub> events;
    std::string token;
    PageFiles page;
    SchemeHandler scheme;
    httplib::Server server;
    std::thread thread;
    uint16_t port = 0;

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
            plain(res, 404, "Not found");
            return;
        }
        if (req.path == "/" && req.has_param("token"))
            res.set_header("Set-Cookie", "corvane_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(file->second.body, file->second.content_type.c_str());
    }

    void invoke(const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        std::promise<Reply> promise;
        auto answer = promise.get_future();
        handler.invoke(name, req.body, [&promise](Reply r) { promise.set_value(std::move(r)); });
        Reply reply = answer.get();
        switch (reply.kind) {
            case Reply::Kind::Ok:
                res.status = 200;
                res.set_content(reply.body, "application/json");
                break;
            case Reply::Kind::Failed:
                res.status = 422;
                res.set_content(reply.body, "application/json");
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
        // The raw target keeps the query and the escapes exactly as the page wrote them.
        std::string rest = req.target.substr(std::string_view("/corvane/").size());
        SchemeAnswer answer = scheme("corvane://" + rest);
        res.status = answer.status;
        std::string content_type = "application/octet-stream";
        for (const auto& [name, value] : answer.headers) {
            if (strcasecmp(name.c_str(), "Content-Type") == 0) {
                content_type = value;
                continue;
            }
            res.set_header(name, value);
        }
        res.set_content(answer.body, content_type.c_str());
    }
};

LoopbackHost::LoopbackHost(CommandHandler& handler, std::shared_ptr<EventHub> events, std::string token,
                           PageFiles page, SchemeHandler scheme)
    : impl_(std::make_unique<Impl>(handler, std::move(events), std::move(token), std::move(page),
                                   std::move(scheme))) {}

LoopbackHost::~LoopbackHost() {
    stop();
}

std::optional<uint16_t> LoopbackHost::start(uint16_t port) {
    auto& s = impl_->server;
    Impl* impl = impl_.get();
    // Each open event stream holds a worker, so there are enough for several pages and commands.
    s.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Idle keep-alive connections hold a worker until they time out, also while stopping.
    s.set_keep_alive_timeout(1);
    s.set_pre_routing_handler([impl](const auto& req, auto& res) { return impl->check(req, res); });
    s.Post(R"(/invoke/([^/]*))", [impl](const auto& req, auto& res) { impl->invoke(req, res); });
    s.Get("/events", [impl](const auto&, auto& res) { impl->event_stream(res); });
    s.Get(R"(/corvane/.*)", [impl](const auto& req, auto& res) { impl->image(req, res); });
    s.Get(R"(/.*)", [impl](const auto& req, auto& res) { impl->serve_page(req, res); });
    if (port == 0) {
        const int bound = s.bind_to_any_port("127.0.0.1");
        if (bound <= 0) return std::nullopt;
        impl_->port = static_cast<uint16_t>(bound);
    } else {
        if (!s.bind_to_port("127.0.0.1", port)) return std::nullopt;
        impl_->port = port;
    }
    impl_->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    // A stop() that came before the accept loop runs would be lost and the loop would never end:
    // the host counts as started only once the server is running.
    while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return impl_->port;
}

void LoopbackHost::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->events->close();
    impl_->server.stop();
    impl_->thread.join();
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
