// The loopback host under load that is not the page's: connections that send nothing, and image
// requests the client closes unread. Through the host as `corvane --serve` runs it, with the image
// scheme on the decode threads, over a small shoot whose grid thumbnails are cached beforehand.
//
// - a cached grid thumbnail on the page's kept-alive connection (p50, p99) beside 10 and beside
//   1,000 idle connections, each reopened as soon as the host closes it;
// - a command's first answer on a fresh connection beside 1,000 idle connections;
// - the first command answered after 5,000 image requests that their client closed unread (three
//   bursts; the slowest), and the process's resident memory before, just after and 12 s after them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "camera_shoot.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/lib.hpp"
#include "corvane/desktop/loopback_host.hpp"
#include "corvane/desktop/protocol.hpp"
#include "corvane/desktop/state.hpp"
#include "corvane/image/thumbnail.hpp"
#include "http_client.hpp"
#include "timing.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using bench::at;
using bench::ms_of;

constexpr int kPhotos = 8;
constexpr const char* kToken = "bench";

double rss_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Served {
    std::string dir;
    std::string failure;
    std::shared_ptr<core::db::Database> db;
    std::shared_ptr<desktop::EventHub> events = std::make_shared<desktop::EventHub>();
    std::unique_ptr<desktop::CommandHandler> handler;
    std::shared_ptr<desktop::protocol::SchemeContext> scheme =
        std::make_shared<desktop::protocol::SchemeContext>("");
    std::unique_ptr<desktop::LoopbackHost> host;
    std::vector<std::string> ids;
    uint16_t port = 0;

    Served() {
        core::log::set_filter("off");
        // A thousand idle connections and their client ends, beside the host's own descriptors.
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
        char pattern[] = "/tmp/corvane-bench-loopback-load-XXXXXX";
        if (!mkdtemp(pattern)) {
            failure = "no scratch folder";
            return;
        }
        dir = pattern;
        if (VIPS_INIT("corvane-bench") != 0) {
            failure = "libvips did not start";
            return;
        }
        auto opened = core::db::Database::open(dir + "/corvane_library.db");
        if (!opened) {
            failure = opened.error().text();
            return;
        }
        db = std::move(opened).value();
        auto shoot = bench::catalogue_camera_shoot(*db, dir, kPhotos, 1, true);
        if (!shoot) {
            failure = shoot.error().text();
            return;
        }
        ids = shoot->ids;
        handler = desktop::make_command_handler(desktop::Services{events, {}, {}, {}});
        handler->register_state(desktop::AppState::create(db, dir + "/thumbnails", "", ""));
        scheme->register_state({db, std::make_shared<image::ThumbnailCache>(dir + "/images")});
        host = std::make_unique<desktop::LoopbackHost>(*handler, events, kToken, desktop::placeholder_page(),
                                                       desktop::served_images(scheme));
        port = host->start(0).value_or(0);
        if (port == 0) {
            failure = "the loopback host did not start";
            return;
        }
        for (const auto& id : ids) {
            if (desktop::http_request(port, "GET", thumbnail(id), {{"X-Corvane-Token", kToken}}).status !=
                200) {
                failure = "a thumbnail was not made";
                return;
            }
        }
    }
    ~Served() {
        if (host) host->stop();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    static std::string thumbnail(const std::string& id) { return "/corvane/thumbnail/" + id + "/grid"; }
};

Served& served() {
    static Served s;
    return s;
}

int connect_to(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// `count` connections that send nothing, each opened again as soon as the host closes it, as a
// client that keeps sockets in reserve (or a careless one) does.
class IdleConnections {
  public:
    IdleConnections(uint16_t port, size_t count) : port_(port) {
        for (size_t i = 0; i < count; ++i)
            fds_.push_back(connect_to(port_));
        thread_ = std::thread([this] { keep_open(); });
    }
    ~IdleConnections() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    long reopened() const { return reopened_.load(); }

  private:
    void keep_open() {
        std::vector<pollfd> polled(fds_.size());
        while (!stop_) {
            for (size_t i = 0; i < fds_.size(); ++i)
                polled[i] = {fds_[i], POLLIN | POLLRDHUP, 0};
            if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (polled[i].revents == 0 && fds_[i] >= 0) continue;
                if (fds_[i] >= 0) ::close(fds_[i]);
                fds_[i] = connect_to(port_);
                reopened_.fetch_add(1);
            }
        }
    }

    uint16_t port_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<long> reopened_{0};
    std::thread thread_;
};

desktop::HttpHeaders token_headers() {
    return {{"X-Corvane-Token", kToken}, {"Accept-Encoding", "gzip, deflate, br"}};
}

void BM_CachedThumbnailBesideIdleConnections(benchmark::State& state) {
    auto& s = served();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    IdleConnections idle(s.port, static_cast<size_t>(state.range(0)));
    // The page's connection: kept alive, Nagle's algorithm off.
    desktop::HttpClient page(s.port);
    std::vector<double> millis;
    size_t next = 0;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            const auto start = Clock::now();
            auto answer =
                page.request("GET", Served::thumbnail(s.ids[next++ % s.ids.size()]), token_headers());
            if (answer.status != 200) {
                state.SkipWithError("a cached thumbnail was not answered");
                return;
            }
            millis.push_back(ms_of(Clock::now() - start));
        }
    }
    state.counters["p50_ms"] = at(millis, 0.5);
    state.counters["p99_ms"] = at(millis, 0.99);
    state.counters["reopened"] = static_cast<double>(idle.reopened());
}
BENCHMARK(BM_CachedThumbnailBesideIdleConnections)
    ->Arg(10)
    ->Arg(1000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A command on a connection of its own, timed from the connect to the answer's last byte.
double fresh_command_ms(uint16_t port) {
    const auto start = Clock::now();
    desktop::HttpClient client(port);
    auto answer = client.request("POST", "/invoke/library_roots", token_headers(), "");
    if (answer.status != 200) return -1;
    return ms_of(Clock::now() - start);
}

void BM_FreshConnectionFirstCommandBesideIdleConnections(benchmark::State& state) {
    auto& s = served();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    IdleConnections idle(s.port, static_cast<size_t>(state.range(0)));
    std::vector<double> millis;
    for (auto _ : state) {
        const double ms = fresh_command_ms(s.port);
        if (ms < 0) {
            state.SkipWithError("the command was not answered");
            return;
        }
        millis.push_back(ms);
    }
    state.counters["p50_ms"] = at(millis, 0.5);
    state.counters["p99_ms"] = at(millis, 0.99);
    state.counters["max_ms"] = at(millis, 1.0);
}
BENCHMARK(BM_FreshConnectionFirstCommandBesideIdleConnections)
    ->Arg(1000)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Each request written whole on a connection of its own, which is closed at once, unread.
void closed_image_requests(uint16_t port, const std::vector<std::string>& ids, int count) {
    for (int i = 0; i < count; ++i) {
        const int fd = connect_to(port);
        if (fd < 0) continue;
        const std::string request = "GET " + Served::thumbnail(ids[static_cast<size_t>(i) % ids.size()]) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nX-Corvane-Token: " + kToken + "\r\n\r\n";
        (void)!::write(fd, request.data(), request.size());
        ::close(fd);
    }
}

void BM_FirstCommandAfterClosedImageRequests(benchmark::State& state) {
    auto& s = served();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    const double before = rss_mb();
    double slowest = 0;
    double after = 0;
    for (auto _ : state) {
        closed_image_requests(s.port, s.ids, 5000);
        const double ms = fresh_command_ms(s.port);
        if (ms < 0) {
            state.SkipWithError("the command was not answered");
            return;
        }
        slowest = std::max(slowest, ms);
        after = std::max(after, rss_mb());
    }
    std::this_thread::sleep_for(std::chrono::seconds(12));
    state.counters["first_command_max_ms"] = slowest;
    state.counters["rss_before_mb"] = before;
    state.counters["rss_after_mb"] = after;
    state.counters["rss_12s_later_mb"] = rss_mb();
}
BENCHMARK(BM_FirstCommandAfterClosedImageRequests)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
