// A kept-alive HTTP/1.1 connection to 127.0.0.1 as lean as a client can be, so that a bench's times are
// the server's: the request written whole, the answer read to its Content-Length with plain socket
// calls. For benches only: no chunked answers, no redirects, a 20 s wait at most for each read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane::bench {

class LeanConnection {
  public:
    explicit LeanConnection(uint16_t port) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ < 0) return;
        const int one = 1;
        // A host that never answers fails the figure after 20 s rather than holding the run.
        const timeval patience{20, 0};
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    }
    ~LeanConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    LeanConnection(const LeanConnection&) = delete;
    LeanConnection& operator=(const LeanConnection&) = delete;

    // The request's text: METHOD TARGET, the host, the headers, and the body with its length when there is
    // one.
    std::string text(const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& body = "") const {
        std::string out =
            method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        for (const auto& [name, value] : headers)
            out += name + ": " + value + "\r\n";
        if (method == "POST")
            out +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return out + "\r\n" + body;
    }

    // The answer's status, 0 when none came; its body in `body` when asked for.
    int ask(const std::string& request, std::string* body = nullptr) {
        if (fd_ < 0 ||
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return 0;
        size_t head_end = std::string::npos;
        while ((head_end = got_.find("\r\n\r\n")) == std::string::npos)
            if (!more()) return 0;
        const size_t length_at = got_.find("\r\nContent-Length: ");
        if (length_at == std::string::npos || length_at > head_end) return 0;
        const size_t length = std::stoul(got_.substr(length_at + 18));
        while (got_.size() < head_end + 4 + length)
            if (!more()) return 0;
        const int status = std::stoi(got_.substr(9, 3));
        if (body) body->assign(got_, head_end + 4, length);
        got_.erase(0, head_end + 4 + length);
        return status;
    }

  private:
    bool more() {
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got_.append(buf, static_cast<size_t>(n));
        return true;
    }

    uint16_t port_;
    int fd_ = -1;
    std::string got_;
};

}  // namespace corvane::bench
