// The grid after a fast scroll over a shoot of 3,000 and of 10,000 24-megapixel JPEGs: the time until
// every card in view has its thumbnail, once at the end and once back at the top, beside twenty cold
// thumbnails fetched straight in the same run.
//
// A fast scroll leaves requests behind: the page asks for a card only once it rests in view, but a
// browser that asked for cards on the way (an older page, a slower scroll) lets go of them by closing
// their connections. The scroll here leaves the worst of that behind: requests for up to 1,500 cards
// passed by, sent and abandoned unread, as the probe of a fast scroll found them; then the twenty
// cards in view are asked for at once, as the page asks them. Over the loopback host (connections
// closed) and in this process (the asker's word withdrawn).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera_shoot.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/lib.hpp"
#include "corvane/desktop/loopback_host.hpp"
#include "corvane/desktop/protocol.hpp"
#include "corvane/desktop/state.hpp"
#include "corvane/image/cache.hpp"
#include "timing.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using bench::ms_of;

constexpr int kDistinct = 4;
constexpr size_t kInView = 20;
constexpr size_t kMostAbandoned = 1500;
// Connections a wave of abandoned requests holds open at once: what the client's descriptors allow.
constexpr size_t kWave = 250;
constexpr const char* kToken = "bench";

// One request on a connection of its own, read or left unread.
class Request {
  public:
    Request(uint16_t port, const std::string& path) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close();
            return;
        }
        const std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nX-Corvane-Token: " + kToken + "\r\nConnection: close\r\n\r\n";
        if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) close();
    }
    ~Request() { close(); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    bool sent() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Reads what has come; true once the answer is whole (the host closes the connection after it).
    bool read_some() {
        char buffer[65536];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            received_.append(buffer, static_cast<size_t>(n));
            return false;
        }
        return true;
    }
    bool ok() const { return received_.starts_with("HTTP/1.1 200"); }

  private:
    int fd_ = -1;
    std::string received_;
};

struct Shoot {
    bench::ShootStart start;
    std::shared_ptr<desktop::EventHub> events = std::make_shared<desktop::EventHub>();
    std::unique_ptr<desktop::CommandHandler> handler;
    std::shared_ptr<desktop::protocol::SchemeContext> scheme =
        std::make_shared<desktop::protocol::SchemeContext>("");
    std::unique_ptr<desktop::LoopbackHost> host;
    uint16_t port = 0;
    int caches = 0;

    explicit Shoot(int photos) {
        core::log::set_filter("off");
        start = bench::start_camera_shoot("scrolled-" + std::to_string(photos), photos, kDistinct, true);
        if (!start.failure.empty()) return;
        desktop::Services services;
        services.events = events;
        handler = desktop::make_command_handler(std::move(services));
        handler->register_state(desktop::AppState::create(start.db, start.dir + "/thumbnails", "", ""));
        fresh_cache();
        host = std::make_unique<desktop::LoopbackHost>(*handler, events, kToken, desktop::placeholder_page(),
                                                       desktop::served_images(scheme));
        port = host->start(0).value_or(0);
        if (port == 0) start.failure = "the loopback host did not start";
    }
    ~Shoot() {
        if (host) host->stop();
        std::filesystem::remove_all(start.dir);
    }
    const std::vector<std::string>& ids() const { return start.shoot.ids; }

    // An empty picture cache, so that every thumbnail asked for below is decoded from its photo.
    void fresh_cache() {
        const std::string root = start.dir + "/images-" + std::to_string(caches++);
        scheme->register_state({start.db, std::make_shared<image::ThumbnailCache>(root)});
    }
};

Shoot& shoot_of(int photos) {
    static std::map<int, std::unique_ptr<Shoot>> shoots;
    auto& s = shoots[photos];
    if (!s) s = std::make_unique<Shoot>(photos);
    return *s;
}

std::string grid_path(const std::string& id) {
    return "/corvane/thumbnail/" + id + "/grid";
}

// The cards a scroll from `from` to `to` passes by (both ends out), at most kMostAbandoned of them.
std::vector<std::string> passed(const Shoot& s, size_t from, size_t to) {
    const size_t low = std::min(from, to), high = std::max(from, to);
    const size_t span = high - low;
    const size_t step = std::max<size_t>(1, span / kMostAbandoned);
    std::vector<std::string> ids;
    for (size_t i = low; i < high && ids.size() < kMostAbandoned; i += step)
        ids.push_back(s.ids()[i]);
    if (from > to) std::reverse(ids.begin(), ids.end());
    return ids;
}

// The cards in view are asked for at once over connections of their own; the time until all are answered.
double ask_over_host(const Shoot& s, const std::vector<std::string>& ids) {
    const auto start = Clock::now();
    std::vector<std::unique_ptr<Request>> requests;
    for (const auto& id : ids)
        requests.push_back(std::make_unique<Request>(s.port, grid_path(id)));
    size_t open = requests.size();
    while (open > 0) {
        std::vector<pollfd> fds;
        for (const auto& r : requests)
            if (r->fd() >= 0) fds.push_back({r->fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 60'000) <= 0) return -1;
        for (auto& r : requests) {
            if (r->fd() < 0) continue;
            const auto hit =
                std::find_if(fds.begin(), fds.end(), [&](const pollfd& p) { return p.fd == r->fd(); });
            if (hit == fds.end() || !(hit->revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (r->read_some()) {
                if (!r->ok()) return -1;
                r->close();
                --open;
            }
        }
    }
    return ms_of(Clock::now() - start);
}

// Requests for the cards passed by, sent and left unread, in waves a client's descriptors allow.
void abandon_over_host(const Shoot& s, const std::vector<std::string>& ids) {
    for (size_t at = 0; at < ids.size(); at += kWave) {
        std::vector<std::unique_ptr<Request>> wave;
        for (size_t i = at; i < std::min(ids.size(), at + kWave); ++i)
            wave.push_back(std::make_unique<Request>(s.port, grid_path(ids[i])));
    }
}

struct InProcess {
    std::mutex mutex;
    std::condition_variable changed;
    size_t remaining = 0;
    bool failed = false;
};

double ask_in_process(const Shoot& s, const std::vector<std::string>& ids) {
    auto state = std::make_shared<InProcess>();
    state->remaining = ids.size();
    const auto start = Clock::now();
    for (const auto& id : ids) {
        desktop::protocol::spawn_decode(s.scheme, "corvane://thumbnail/" + id + "/grid",
                                        [state](desktop::protocol::Response r) {
                                            std::lock_guard lock(state->mutex);
                                            if (r.status != 200) state->failed = true;
                                            --state->remaining;
                                            state->changed.notify_all();
                                        });
    }
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->remaining == 0; });
    return state->failed ? -1 : ms_of(Clock::now() - start);
}

// Queued with an asker that lets go of them all once the scroll has passed.
void abandon_in_process(const Shoot& s, const std::vector<std::string>& ids) {
    auto waiting = std::make_shared<std::atomic<bool>>(true);
    for (const auto& id : ids) {
        desktop::protocol::spawn_decode(s.scheme, "corvane://thumbnail/" + id + "/grid", {},
                                        desktop::protocol::Asker{[waiting] { return waiting->load(); }, {}});
    }
    waiting->store(false);
}

std::vector<std::string> screen(const Shoot& s, size_t first) {
    return {s.ids().begin() + static_cast<long>(first), s.ids().begin() + static_cast<long>(first + kInView)};
}

void BM_CardsInViewAfterAFastScroll(benchmark::State& state) {
    const int photos = static_cast<int>(state.range(0));
    const bool loopback = state.range(1) != 0;
    // Both ends of the connections of the abandoned requests live in this process.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files);
    }
    auto& s = shoot_of(photos);
    if (!s.start.failure.empty()) {
        state.SkipWithError(s.start.failure.c_str());
        return;
    }
    const auto ask = [&](const std::vector<std::string>& ids) {
        return loopback ? ask_over_host(s, ids) : ask_in_process(s, ids);
    };
    const auto abandon = [&](const std::vector<std::string>& ids) {
        loopback ? abandon_over_host(s, ids) : abandon_in_process(s, ids);
    };
    const size_t end = s.ids().size() - kInView;
    double straight = 0, at_end = 0, at_top = 0;
    size_t left_behind = 0;
    for (auto _ : state) {
        // The anchor: twenty cold thumbnails from the middle of the shoot, nothing queued before them.
        s.fresh_cache();
        straight = ask(screen(s, end / 2));
        s.fresh_cache();
        const auto down = passed(s, kInView, end);
        abandon(down);
        at_end = ask(screen(s, end));
        const auto up = passed(s, end, kInView);
        abandon(up);
        at_top = ask(screen(s, 0));
        left_behind = down.size() + up.size();
        if (straight < 0 || at_end < 0 || at_top < 0) {
            state.SkipWithError("a thumbnail was not served");
            return;
        }
        state.SetIterationTime((at_end + at_top) / 2000.0);
    }
    state.counters["straight_ms"] = straight;
    state.counters["at_end_ms"] = at_end;
    state.counters["at_top_ms"] = at_top;
    state.counters["end_ratio"] = straight > 0 ? at_end / straight : 0;
    state.counters["abandoned"] = static_cast<double>(left_behind);
}
BENCHMARK(BM_CardsInViewAfterAFastScroll)
    ->ArgNames({"photos", "loopback"})
    ->ArgsProduct({{3000, 10000}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
