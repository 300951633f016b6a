#include "http_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

namespace corvane::desktop {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

HttpAnswer answer_of(http::response<http::string_body>& res) {
    HttpAnswer answer;
    answer.status = static_cast<int>(res.result_int());
    for (const auto& field : res)
        answer.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    answer.content_type = std::string(res[http::field::content_type]);
    answer.body = std::move(res.body());
    return answer;
}

http::request<http::string_body> request_of(const std::string& method, const std::string& target, uint16_t port,
                                            const HttpHeaders& headers, const std::string& body) {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    for (const auto& [name, value] : headers)
        req.insert(name, value);
    if (req.count(http::field::host) == 0) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (method == "POST") {
        if (req.count(http::field::content_type) == 0) req.set(http::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
    }
    return req;
}

}  // namespace

struct HttpClient::Impl {
    uint16_t port;
    std::chrono::milliseconds timeout;
    net::io_context io;
    std::optional<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    int connections = 0;

    bool connect() {
        stream.emplace(io);
        buffer.clear();
        beast::error_code ec;
        stream->expires_after(timeout);
        stream->socket().connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
        if (ec) {
            stream.reset();
            return false;
        }
        stream->socket().set_option(tcp::no_delay(true), ec);
        ++connections;
        return true;
    }

    HttpAnswer once(const http::request<http::string_body>& req, bool& sent_on_old) {
        sent_on_old = stream.has_value();
        if (!stream && !connect()) return {};
        beast::error_code ec;
        stream->expires_after(timeout);
        http::write(*stream, req, ec);
        http::response_parser<http::string_body> parser;
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        if (!ec) http::read(*stream, buffer, parser, ec);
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

HttpAnswer HttpClient::request(const std::string& method, const std::string& target, const HttpHeaders& headers,
                               const std::string& body) {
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

HttpAnswer http_request(uint16_t port, const std::string& method, const std::string& target,
                        const HttpHeaders& headers, const std::string& body) {
    HttpClient client(port);
    return client.request(method, target, headers, body);
}

int http_read_events(uint16_t port, const HttpHeaders& headers,
                     const std::function<bool(const std::string& text)>& on_text, int timeout_ms) {
    net::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code ec;
    stream.expires_after(std::chrono::milliseconds(timeout_ms));
    stream.socket().connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
    if (ec) return 0;
    http::write(stream, request_of("GET", "/events", port, headers, ""), ec);
    if (ec) return 0;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(stream, buffer, parser, ec);
    if (ec) return 0;
    const int status = static_cast<int>(parser.get().result_int());
    if (status != 200) return status;
    // The body as it comes: the stream never ends by itself.
    std::string text;
    parser.get().body().clear();
    while (!parser.is_done()) {
        http::read_some(stream, buffer, parser, ec);
        if (ec) break;
        auto& body = parser.get().body();
        if (!body.empty()) {
            text += body;
            body.clear();
            if (!on_text(text)) break;
        }
    }
    return status;
}

}  // namespace corvane::desktop
