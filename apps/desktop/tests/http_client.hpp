// A plain HTTP client of the loopback host, for the tests and the benchmarks: what a browser sends,
// over one kept-alive connection, each request bounded by a timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::desktop {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string content_type;
    std::string body;
    std::multimap<std::string, std::string> headers;
};

// One connection to 127.0.0.1:port, opened on the first request and again whenever the host ended it.
// A request with a body is sent as application/json.
class HttpClient {
  public:
    explicit HttpClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpAnswer request(const std::string& method, const std::string& target, const HttpHeaders& headers,
                       const std::string& body = "");
    // How many connections it has opened.
    int connections() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// GET /events, read a piece at a time on the caller's thread.
class HttpEventStream {
  public:
    HttpEventStream(uint16_t port, const HttpHeaders& headers, std::chrono::milliseconds timeout);
    ~HttpEventStream();
    HttpEventStream(const HttpEventStream&) = delete;
    HttpEventStream& operator=(const HttpEventStream&) = delete;

    int status() const;  // 0 when it did not open
    // The text that came next; none once the stream ended, broke, timed out or was stopped.
    std::optional<std::string> next();
    // From any thread: a next() that waits returns none.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One request over a connection of its own.
HttpAnswer http_request(uint16_t port, const std::string& method, const std::string& target,
                        const HttpHeaders& headers, const std::string& body = "");
// Reads the event stream until `on_text` returns false or `timeout_ms` passes; its status, 0 when none.
// `on_text` sees everything read so far.
int http_read_events(uint16_t port, const HttpHeaders& headers,
                     const std::function<bool(const std::string& text)>& on_text, int timeout_ms);

}  // namespace corvane::desktop
