// Fixtures of the download tests: a plain HTTP server on the loopback interface whose every answer
// the test scripts, a minisign key pair made in the test, and tar.gz archives written entry by entry
// (hostile ones too).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "corvane/core/error.hpp"

namespace corvane::core {
// Failed expectations show the error whole, its details included.
inline void PrintTo(const AppError& error, std::ostream* os) {
    *os << error.json_text();
}
}  // namespace corvane::core

namespace corvane::test {

struct HttpRequest {
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // names in lower case
};

struct HttpAnswer {
    HttpAnswer() = default;
    HttpAnswer(int status_code, std::string content, std::optional<size_t> cut = std::nullopt)
        : status(status_code), body(std::move(content)), cut_after(cut) {}
    int status = 200;
    std::string body;
    // Sends only this many bytes of the body, then closes the connection.
    std::optional<size_t> cut_after;
    // Sends the body over and over without a length, until the client hangs up or this many bytes
    // went out: to a client with a sane bound, an answer that never ends.
    std::optional<uint64_t> endless_up_to;
    // Sends the body a byte at a time, this long apart, until it is all out or the client hangs up:
    // an answer that never stalls long enough for a client that only waits for silence.
    std::optional<std::chrono::milliseconds> drip_every;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Listens on 127.0.0.1 before the constructor returns, so a client can connect at once.
class LoopbackServer {
  public:
    using Handler = std::function<HttpAnswer(const HttpRequest&)>;
    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string url(const std::string& path) const;
    std::vector<HttpRequest> requests() const;
    // The body bytes each answer handed to the connection, in the order of requests().
    std::vector<uint64_t> body_bytes_sent() const;

  private:
    void serve();
    Handler handler_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex lock_;
    std::vector<HttpRequest> requests_;
    std::vector<uint64_t> sent_;
    std::thread thread_;
};

// How much of an endless answer can be in flight when the client hangs up: handed to the connection
// by the server but never read by the client, held in the socket buffers (the client's receive
// buffer grows up to the system's limit) and in libcurl's own buffer.
uint64_t bytes_in_flight();

// A minisign key pair; the public key as Base64 of the public-key file, as the build setting holds it.
struct MinisignKey {
    std::string keynum;  // 8 bytes
    std::string public_key;
    std::string secret_key;
    MinisignKey();
    std::string public_key_text() const;
    // Base64 of a minisign signature file over data.
    std::string sign(const std::string& data, const std::string& trusted_comment,
                     bool prehashed = true) const;
};

struct TarEntry {
    enum class Type { File, Dir, Symlink, HardLink, CharDevice, Fifo };
    std::string path;
    Type type = Type::File;
    std::string content;
    std::string link;
};
void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries);
void write_gz(const std::filesystem::path& path, const std::string& content);

std::string sha256_hex(const std::string& data);
std::string read_file(const std::filesystem::path& path);

}  // namespace corvane::test
