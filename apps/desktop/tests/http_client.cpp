#include "http_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>

namespace corvane::desktop {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Moves the body out of `res`, which is left without it. The multimap keeps repeated fields, such
// as two Set-Cookie lines, as separate entries.
HttpAnswer answer_of(http::response<http::string_body>& res) {
    HttpAnswer answer;
    answer.status = static_cast<int>(res.result_int());
    for (const auto& field : res)
        answer.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    answer.content_type = std::string(res[http::field::content_type]);
    answer.body = std::move(res.body());
    return answer;
}

http::request<http::string_body> request_of(const std::string& method, const std::string& target,
                                            uint16_t port, const HttpHeaders& headers,
                                            const std::string& body) {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    for (const auto& [name, value] : headers)
        req.insert(name, value);
    // The caller's own Host or Content-Type wins, because a default goes in only when the field is
    // absent.
    if (req.count(http::field::host) == 0) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (method == "POST") {
        if (req.count(http::field::content_type) == 0) req.set(http::field::content_type, "application/json");
        req.body() = body;
        // Derives Content-Length from the body, so it must come after the body is assigned.
        req.prepare_payload();
    }
    return req;
}

// Runs one asynchronous step to its end: the stream's timer bounds the asynchronous operations alone.
template <typename Start>
beast::error_code run(net::io_context& io, Start start) {
    // Stands as the result if the context runs out of work before the handler is called, so a step
    // that did not complete reads as a failure.
    beast::error_code result = net::error::operation_aborted;
    start([&result](beast::error_code ec, size_t = 0) { result = ec; });
    // A finished run() leaves the context stopped, and without this the next run() would return at
    // once. Handlers already queued, such as one posted by stop(), are kept.
    io.restart();
    io.run();
    return result;
}

beast::error_code connect(net::io_context& io, beast::tcp_stream& stream, uint16_t port,
                          std::chrono::milliseconds timeout) {
    stream.expires_after(timeout);
    auto ec = run(io, [&](auto done) {
        stream.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port),
                             [done](beast::error_code e) mutable { done(e); });
    });
    if (!ec) stream.socket().set_option(tcp::no_delay(true), ec);
    return ec;
}

}  // namespace

struct HttpClient::Impl {
    uint16_t port;
    std::chrono::milliseconds timeout;
    net::io_context io;
    // Empty means no open connection: once() fills it on demand and resets it after a failure or
    // when the host will not keep it open.
    std::optional<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    int connections = 0;

    HttpAnswer once(const http::request<http::string_body>& req, bool& sent_on_old) {
        // Recorded before a stream may be opened below, so true means the request used a
        // connection left by an earlier one.
        sent_on_old = stream.has_value();
        if (!stream) {
            stream.emplace(io);
            // Bytes left over from the previous connection would otherwise be parsed as the start
            // of the new one's first response.
            buffer.clear();
            if (connect(io, *stream, port, timeout)) {
                stream.reset();
                return {};
            }
            ++connections;
        }
        // One expiry covers the write and the read together, while connecting had its own. With a
        // timeout of 30 s, a write that takes 10 s leaves 20 s for the answer.
        stream->expires_after(timeout);
        auto ec = run(io, [&](auto done) { http::async_write(*stream, req, done); });
        http::response_parser<http::string_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        if (!ec) ec = run(io, [&](auto done) { http::async_read(*stream, buffer, parser, done); });
        if (ec) {
            stream.reset();
            return {};
        }
        auto res = parser.release();
        const bool keep = res.keep_alive();
        HttpAnswer answer = answer_of(res);
        if (!keep) stream.reset();
        return answer;
    }
};

HttpClient::HttpClient(uint16_t port, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
    impl_->port = port;
    impl_->timeout = timeout;
}

HttpClient::~HttpClient() = default;

// Makes at most two attempts: once() drops the stream when it fails, so the second call opens a
// new one and sets `sent_on_old` to false.
HttpAnswer HttpClient::request(const std::string& method, const std::string& target,
                               const HttpHeaders& headers, const std::string& body) {
    const auto req = request_of(method, target, impl_->port, headers, body);
    bool sent_on_old = false;
    HttpAnswer answer = impl_->once(req, sent_on_old);
    // A kept-alive connection the host closed while it sat idle: once more on a new one, as browsers do.
    if (answer.status == 0 && sent_on_old) answer = impl_->once(req, sent_on_old);
    return answer;
}

int HttpClient::connections() const {
    return impl_->connections;
}

struct HttpEventStream::Impl {
    net::io_context io;
    beast::tcp_stream stream{io};
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    std::chrono::milliseconds timeout;
    int status = 0;
};

HttpEventStream::HttpEventStream(uint16_t port, const HttpHeaders& headers, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    auto& s = *impl_;
    s.timeout = timeout;
    // The limit applies to the whole response, so a long stream could reach it even though next()
    // keeps emptying the string.
    s.parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (connect(s.io, s.stream, port, timeout)) return;
    const auto req = request_of("GET", "/events", port, headers, "");
    s.stream.expires_after(timeout);
    auto ec = run(s.io, [&](auto done) { http::async_write(s.stream, req, done); });
    // Stops after the header; body bytes that arrived with it stay in `buffer` for next() to
    // parse.
    if (!ec) ec = run(s.io, [&](auto done) { http::async_read_header(s.stream, s.buffer, s.parser, done); });
    if (!ec) s.status = static_cast<int>(s.parser.get().result_int());
}

HttpEventStream::~HttpEventStream() = default;

int HttpEventStream::status() const {
    return impl_->status;
}

std::optional<std::string> HttpEventStream::next() {
    auto& s = *impl_;
    if (s.status != 200) return std::nullopt;
    auto& body = s.parser.get().body();
    // A read may bring chunk framing and no text, so the loop goes on until there is some. The
    // expiry is renewed for each read, so it bounds silence and not the life of the stream.
    while (body.empty()) {
        if (s.parser.is_done() || !s.stream.socket().is_open()) return std::nullopt;
        s.stream.expires_after(s.timeout);
        if (run(s.io, [&](auto done) { http::async_read_some(s.stream, s.buffer, s.parser, done); }))
            return std::nullopt;
    }
    return std::exchange(body, std::string());
}

void HttpEventStream::stop() {
    // Posting leaves the socket to the thread inside run(), since Asio sockets must not be used
    // from two threads at once. Between reads the handler waits in the queue and runs with the
    // next one. It holds a bare pointer, so the object must outlive this call.
    net::post(impl_->io, [s = impl_.get()] {
        beast::error_code ignored;
        s->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        s->stream.close();
    });
}

HttpAnswer http_request(uint16_t port, const std::string& method, const std::string& target,
                        const HttpHeaders& headers, const std::string& body) {
    HttpClient client(port);
    return client.request(method, target, headers, body);
}

int http_read_events(uint16_t port, const HttpHeaders& headers,
                     const std::function<bool(const std::string& text)>& on_text, int timeout_ms) {
    // Taken before connecting, so opening the stream uses up part of the time. It is checked
    // between pieces.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    HttpEventStream events(port, headers, std::chrono::milliseconds(timeout_ms));
    std::string text;
    while (events.status() == 200 && std::chrono::steady_clock::now() < deadline) {
        auto piece = events.next();
        if (!piece) break;
        text += *piece;
        if (!on_text(text)) break;
    }
    return events.status();
}

}  // namespace corvane::desktop
