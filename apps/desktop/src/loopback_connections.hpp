// The loopback host's port and its connections: the listening socket, and one thread that holds
// every connection while it waits for a request, so that a connection that sends nothing holds no
// request thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "corvane/core/fs_util.hpp"

namespace corvane::desktop {

// A socket bound to 127.0.0.1 and listening, and its port.
struct BoundPort {
    core::file_ops::UniqueFd socket;
    uint16_t port = 0;
};
// Port 0 takes `preferred` when that one is free, else any free port. Only SO_REUSEADDR is set: it
// lets a new start take the port its last run left in TIME_WAIT, while SO_REUSEPORT would let a
// second host of the same user bind the port the first listens on and share its connections.
std::optional<BoundPort> bind_loopback(uint16_t port, uint16_t preferred);

// One accepted connection and what was read ahead of the request being parsed.
struct Connection {
    core::file_ops::UniqueFd socket;
    std::string ahead;
    size_t taken = 0;
    // Whether it has carried a request: until then it is silent, and held only briefly.
    bool served = false;
    // Its place among the idle ones (ConnectionHub's), while it is there.
    std::list<Connection*>::iterator idle_place;
    std::chrono::steady_clock::time_point idle_since;

    bool has_ahead() const { return taken < ahead.size(); }
};

// An HTTP stream over a connection, with the bounds of one request's reads and writes.
class ConnectionStream : public httplib::Stream {
  public:
    ConnectionStream(Connection& connection, int read_timeout_ms, int write_timeout_ms)
        : c_(connection), read_ms_(read_timeout_ms), write_ms_(write_timeout_ms) {}
    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return c_.socket.get(); }

  private:
    Connection& c_;
    int read_ms_;
    int write_ms_;
};

// What a connection that sends nothing may hold.
struct IdleLimits {
    // A new connection's first request must begin within this: a browser sends it at once.
    std::chrono::milliseconds first_request{2000};
    // A kept-alive connection waits this long for its next request.
    std::chrono::milliseconds next_request{5000};
    // The most connections held silent, and held between requests; past it the longest held goes.
    // However many sockets clients open and leave, the host keeps descriptors for the page's own.
    size_t silent = 512;
    size_t kept = 512;
};

// Accepts the connections and holds each while it waits for a request, on one thread of its own;
// a connection with a request to read is handed to `serve`, which gives it back when it has
// answered (give_back) or lets it go to close it.
class ConnectionHub {
  public:
    using Serve = std::function<void(std::unique_ptr<Connection>)>;
    ConnectionHub(BoundPort bound, IdleLimits limits, Serve serve);
    ~ConnectionHub();
    ConnectionHub(const ConnectionHub&) = delete;
    ConnectionHub& operator=(const ConnectionHub&) = delete;

    bool start();
    void give_back(std::unique_ptr<Connection> connection);
    // Closes the port and every connection held; those being served close as they are given back.
    void stop();

  private:
    void loop();
    void accept_all();
    void hold(Connection* c);
    void unhold(Connection* c);
    void close_held(Connection* c);
    void expire(std::chrono::steady_clock::time_point now);
    int next_timeout_ms(std::chrono::steady_clock::time_point now) const;

    BoundPort bound_;
    IdleLimits limits_;
    Serve serve_;
    core::file_ops::UniqueFd epoll_;
    core::file_ops::UniqueFd wake_;
    std::thread thread_;
    std::mutex mutex_;  // guards returned_ and stopped_
    std::vector<std::unique_ptr<Connection>> returned_;
    bool stopped_ = false;
    // Owned by the hub's thread alone.
    std::unordered_map<Connection*, std::unique_ptr<Connection>> owned_;
    std::list<Connection*> silent_;
    std::list<Connection*> kept_;
    bool accepting_ = true;
    std::chrono::steady_clock::time_point accept_again_;
};

}  // namespace corvane::desktop
