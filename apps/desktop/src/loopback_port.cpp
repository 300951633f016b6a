// The loopback host's port: a socket bound to 127.0.0.1 and listening.
#include "loopback_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::desktop {

namespace {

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

}  // namespace corvane::desktop
