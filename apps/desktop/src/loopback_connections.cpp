// The loopback host's port binding and the hub that holds its connections between requests.
#include "loopback_connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::desktop {

namespace {

using Clock = std::chrono::steady_clock;

core::file_ops::UniqueFd listen_on(uint16_t port) {
    core::file_ops::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) return sock;
    int yes = 1;
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A page that opens many streams at once (or a burst of image requests) would overflow a short
    // backlog, and the kernel then drops handshakes that the client retries only after a second.
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(sock.get(), SOMAXCONN) != 0)
        return {};
    return sock;
}

uint16_t port_of(int sock) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

// Waits up to `ms` for `events` (or for the peer's end); the events seen, 0 on time-out.
short wait_for(int sock, short events, int ms) {
    pollfd fd{sock, static_cast<short>(events | POLLRDHUP), 0};
    for (;;) {
        const int n = ::poll(&fd, 1, ms);
        if (n > 0) return fd.revents;
        if (n == 0 || errno != EINTR) return 0;
    }
}

void address_of(int sock, bool peer, std::string& ip, int& port) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int got = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    if (got != 0) return;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) ip = text;
    port = ntohs(address.sin_port);
}

}  // namespace

std::optional<BoundPort> bind_loopback(uint16_t port, uint16_t preferred) {
    core::file_ops::UniqueFd sock;
    if (port == 0 && preferred != 0) sock = listen_on(preferred);
    if (!sock) sock = listen_on(port);
    if (!sock) return std::nullopt;
    const uint16_t bound = port_of(sock.get());
    if (bound == 0) return std::nullopt;
    return BoundPort{std::move(sock), bound};
}

// ---- a connection's stream ----

bool ConnectionStream::is_readable() const {
    return c_.has_ahead() ||
           (wait_for(c_.socket.get(), POLLIN, read_ms_) & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool ConnectionStream::is_writable() const {
    const short seen = wait_for(c_.socket.get(), POLLOUT, write_ms_);
    // A client that closed its end reads nothing more: an event stream to it ends.
    return (seen & POLLOUT) && !(seen & (POLLERR | POLLHUP | POLLRDHUP));
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    if (!c_.has_ahead()) {
        if (!(wait_for(c_.socket.get(), POLLIN, read_ms_) & (POLLIN | POLLHUP | POLLERR))) return -1;
        // The request's line and headers are parsed a byte at a time: they come from a buffer.
        constexpr size_t kAhead = 4096;
        if (size >= kAhead) {
            const ssize_t n = ::recv(c_.socket.get(), ptr, size, 0);
            return n < 0 ? -1 : n;
        }
        c_.ahead.resize(kAhead);
        c_.taken = 0;
        const ssize_t n = ::recv(c_.socket.get(), c_.ahead.data(), kAhead, 0);
        c_.ahead.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (n <= 0) return n < 0 ? -1 : 0;
    }
    const size_t n = std::min(size, c_.ahead.size() - c_.taken);
    std::memcpy(ptr, c_.ahead.data() + c_.taken, n);
    c_.taken += n;
    return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    for (;;) {
        const ssize_t n = ::send(c_.socket.get(), ptr, size, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        const short seen = wait_for(c_.socket.get(), POLLOUT, write_ms_);
        if (!(seen & POLLOUT) || (seen & (POLLERR | POLLHUP))) return -1;
    }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    address_of(c_.socket.get(), true, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    address_of(c_.socket.get(), false, ip, port);
}

// ---- the hub ----

ConnectionHub::ConnectionHub(BoundPort bound, IdleLimits limits, Serve serve)
    : bound_(std::move(bound)), limits_(limits), serve_(std::move(serve)) {}

ConnectionHub::~ConnectionHub() {
    stop();
}

bool ConnectionHub::start() {
    epoll_ = core::file_ops::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    wake_ = core::file_ops::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_ || !wake_ || !bound_.socket) return false;
    epoll_event listener{EPOLLIN, {.ptr = nullptr}};
    epoll_event wake{EPOLLIN, {.ptr = this}};
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, bound_.socket.get(), &listener) != 0 ||
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &wake) != 0)
        return false;
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void ConnectionHub::give_back(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    // After the stop the connection closes here.
    if (stopped_) return;
    returned_.push_back(std::move(connection));
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
}

void ConnectionHub::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        returned_.clear();
        if (wake_) {
            const uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof one);
        }
    }
    if (thread_.joinable()) thread_.join();
    bound_.socket.reset();
}

void ConnectionHub::loop() {
    std::vector<epoll_event> events(64);
    for (;;) {
        std::vector<std::unique_ptr<Connection>> returned;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) break;
            returned.swap(returned_);
        }
        for (auto& connection : returned) {
            Connection* c = connection.get();
            epoll_event wanted{EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, {.ptr = c}};
            // One served straight from the accept has not been watched yet.
            if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c->socket.get(), &wanted) != 0 &&
                (errno != ENOENT || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->socket.get(), &wanted) != 0))
                continue;
            owned_.emplace(c, std::move(connection));
            hold(c);
        }
        const auto now = Clock::now();
        expire(now);
        if (!accepting_ && now >= accept_again_) {
            epoll_event listener{EPOLLIN, {.ptr = nullptr}};
            if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, bound_.socket.get(), &listener) == 0)
                accepting_ = true;
        }
        const int n =
            ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), next_timeout_ms(now));
        for (int i = 0; i < n; ++i) {
            void* what = events[i].data.ptr;
            if (what == nullptr) {
                accept_all();
                continue;
            }
            if (what == this) {
                uint64_t count = 0;
                (void)!::read(wake_.get(), &count, sizeof count);
                continue;
            }
            auto* c = static_cast<Connection*>(what);
            auto owned = owned_.find(c);
            if (owned == owned_.end()) continue;
            const auto seen = events[i].events;
            char byte = 0;
            // A client that closed without a request (or after its last one) is let go here.
            if ((seen & (EPOLLHUP | EPOLLERR)) ||
                ::recv(c->socket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
                close_held(c);
                continue;
            }
            unhold(c);
            auto connection = std::move(owned->second);
            owned_.erase(owned);
            serve_(std::move(connection));
        }
    }
    silent_.clear();
    kept_.clear();
    owned_.clear();
}

void ConnectionHub::accept_all() {
    for (;;) {
        core::file_ops::UniqueFd sock(
            ::accept4(bound_.socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!sock) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the longest held idle connection goes first; with none to
                // give, the port rests a moment rather than wake this thread without end.
                auto& oldest = !silent_.empty() ? silent_ : kept_;
                if (!oldest.empty()) {
                    close_held(oldest.front());
                    continue;
                }
                epoll_event resting{0, {.ptr = nullptr}};
                if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, bound_.socket.get(), &resting) == 0) {
                    accepting_ = false;
                    accept_again_ = Clock::now() + std::chrono::milliseconds(100);
                }
            }
            return;
        }
        // Without it every answer on a kept-alive connection waits for the client's delayed
        // acknowledgement (some 40 ms on Linux) before its last segment leaves.
        int yes = 1;
        (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto connection = std::make_unique<Connection>();
        connection->socket = std::move(sock);
        Connection* c = connection.get();
        // A browser writes its request as soon as it has connected, mostly before the accept: such
        // a connection is served at once and is never among the silent ones a burst may push out.
        char byte = 0;
        if (::recv(c->socket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
            serve_(std::move(connection));
            continue;
        }
        epoll_event wanted{EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, {.ptr = c}};
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->socket.get(), &wanted) != 0) continue;
        owned_.emplace(c, std::move(connection));
        hold(c);
    }
}

void ConnectionHub::hold(Connection* c) {
    auto& list = c->served ? kept_ : silent_;
    c->idle_since = Clock::now();
    c->idle_place = list.insert(list.end(), c);
    const size_t most = c->served ? limits_.kept : limits_.silent;
    while (list.size() > most)
        close_held(list.front());
}

void ConnectionHub::unhold(Connection* c) {
    (c->served ? kept_ : silent_).erase(c->idle_place);
}

void ConnectionHub::close_held(Connection* c) {
    unhold(c);
    owned_.erase(c);
}

void ConnectionHub::expire(Clock::time_point now) {
    while (!silent_.empty() && silent_.front()->idle_since + limits_.first_request <= now)
        close_held(silent_.front());
    while (!kept_.empty() && kept_.front()->idle_since + limits_.next_request <= now)
        close_held(kept_.front());
}

int ConnectionHub::next_timeout_ms(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    const auto sooner = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    if (!silent_.empty()) sooner(silent_.front()->idle_since + limits_.first_request);
    if (!kept_.empty()) sooner(kept_.front()->idle_since + limits_.next_request);
    if (!accepting_) sooner(accept_again_);
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace corvane::desktop
