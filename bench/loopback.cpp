// Opening a catalogued folder of 500 photos in a browser: `POST /invoke/library_list_folder` over
// the loopback host in this process, timed to the listing's last byte, with the Accept-Encoding a
// browser sends. The first listing (which registers the photos) happens before the timing.
//
// Three ways of asking: a new connection per request; one kept-alive connection, as a browser
// holds one open to the page's server; and eight clients at once, each on its own kept-alive
// connection, as the page's parallel requests do. The client is the lean one (`lean_http.hpp`), so
// the times are the host's; a kept-alive connection the host drops fails the listing.
#include <stdlib.h>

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

#include "corvane/core/db/connection.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/loopback_host.hpp"
#include "exif_fixture.hpp"
#include "http_client.hpp"
#include "lean_http.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr int kPhotos = 500;

struct Served {
    std::string dir;
    std::string folder;
    std::shared_ptr<desktop::EventHub> events = std::make_shared<desktop::EventHub>();
    std::unique_ptr<desktop::CommandHandler> handler;
    std::unique_ptr<desktop::LoopbackHost> host;
    uint16_t port = 0;
    bool ready = false;
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"X-Corvane-Token", "bench"}, {"Accept-Encoding", "gzip, deflate, br"}};

    Served() {
        core::log::set_filter("off");
        char pattern[] = "/tmp/corvane-bench-loopback-XXXXXX";
        dir = mkdtemp(pattern);
        folder = dir + "/Photos/Shoot";
        fs::create_directories(folder);
        using namespace corvane::test::exif_fixture;
        const auto bytes = jpeg({exif_segment(tiff(true, camera_ifd0(), camera_exif()))});
        for (int i = 0; i < kPhotos; ++i)
            std::ofstream(folder + "/IMG_" + std::to_string(10000 + i) + ".JPG", std::ios::binary) << bytes;
        auto db = core::db::Database::open(dir + "/corvane_library.db");
        if (!db) return;
        handler = desktop::make_command_handler(desktop::Services{events, {}, {}, {}});
        handler->register_state(desktop::AppState::create(*db, dir + "/thumbnails", "", ""));
        host =
            std::make_unique<desktop::LoopbackHost>(*handler, events, "bench", desktop::placeholder_page());
        port = host->start(0).value_or(0);
        const auto add = desktop::http_request(port, "POST", "/invoke/library_add_root", headers,
                                               R"({"path":")" + dir + R"(/Photos"})");
        ready = add.status == 200 && list().status == 200;
    }
    ~Served() {
        if (host) host->stop();
        fs::remove_all(dir);
    }
    // A listing on a connection of its own.
    desktop::HttpAnswer list() const {
        bench::LeanConnection connection(port);
        desktop::HttpAnswer answer;
        answer.status = connection.ask(connection.text("POST", "/invoke/library_list_folder", headers,
                                                       R"({"path":")" + folder + R"("})"),
                                       &answer.body);
        return answer;
    }
};

Served& served() {
    static Served s;
    return s;
}

using Millis = std::vector<double>;

void report(benchmark::State& state, Millis& millis) {
    if (millis.empty()) return;
    std::sort(millis.begin(), millis.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
    state.counters["max_ms"] = millis.back();
    state.counters["requests"] = static_cast<double>(millis.size());
}

bool is_listing(int status, const std::string& body) {
    return status == 200 && body.find("IMG_10499.JPG") != std::string::npos;
}

void BM_OpenCataloguedFolderOverLoopback(benchmark::State& state) {
    auto& s = served();
    if (!s.ready) {
        state.SkipWithError("the folder could not be catalogued");
        return;
    }
    Millis millis;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = s.list();
        const auto end = std::chrono::steady_clock::now();
        if (!is_listing(answer.status, answer.body)) {
            state.SkipWithError("the listing failed");
            break;
        }
        millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        state.counters["bytes"] = static_cast<double>(answer.body.size());
    }
    report(state, millis);
}
BENCHMARK(BM_OpenCataloguedFolderOverLoopback)->Iterations(20)->Unit(benchmark::kMillisecond);

// A browser's connection to the page's server: opened once and kept alive, with Nagle's algorithm
// off as browsers set it. Counts the sockets it had to open.
class BrowserConnection {
  public:
    explicit BrowserConnection(uint16_t port) : connection_(port) {
        for (const auto& [k, v] : served().headers)
            headers_.emplace_back(k, v);
    }
    // Milliseconds to the listing's last byte; negative when it failed.
    double list() {
        const std::string body = R"({"path":")" + served().folder + R"("})";
        const std::string request = connection_.text("POST", "/invoke/library_list_folder", headers_, body);
        std::string answer;
        const auto start = std::chrono::steady_clock::now();
        const int status = connection_.ask(request, &answer);
        const auto end = std::chrono::steady_clock::now();
        if (!is_listing(status, answer)) return -1;
        return std::chrono::duration<double, std::milli>(end - start).count();
    }
    // One, unless the host dropped the kept-alive connection (the listing then fails).
    int connections() const { return 1; }

  private:
    bench::LeanConnection connection_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

void BM_OpenCataloguedFolderOverLoopback_KeptAlive(benchmark::State& state) {
    auto& s = served();
    if (!s.ready) {
        state.SkipWithError("the folder could not be catalogued");
        return;
    }
    BrowserConnection browser(s.port);
    if (browser.list() < 0) {
        state.SkipWithError("the listing failed");
        return;
    }
    Millis millis;
    for (auto _ : state) {
        const double ms = browser.list();
        if (ms < 0) {
            state.SkipWithError("the listing failed");
            break;
        }
        millis.push_back(ms);
    }
    report(state, millis);
    state.counters["connections"] = browser.connections();
}
BENCHMARK(BM_OpenCataloguedFolderOverLoopback_KeptAlive)->Iterations(40)->Unit(benchmark::kMillisecond);

// Eight clients at once, each on its own kept-alive connection, each asking `kRounds` times; one
// iteration is the whole burst, the latencies are those of every request in it.
void BM_OpenCataloguedFolderOverLoopback_EightKeptAliveClients(benchmark::State& state) {
    constexpr int kClients = 8;
    constexpr int kRounds = 10;
    auto& s = served();
    if (!s.ready) {
        state.SkipWithError("the folder could not be catalogued");
        return;
    }
    std::vector<std::unique_ptr<BrowserConnection>> browsers;
    for (int c = 0; c < kClients; ++c)
        browsers.push_back(std::make_unique<BrowserConnection>(s.port));
    Millis millis;
    bool failed = false;
    for (auto _ : state) {
        std::vector<Millis> each(kClients);
        std::vector<std::thread> threads;
        for (int c = 0; c < kClients; ++c) {
            threads.emplace_back([&, c] {
                for (int r = 0; r < kRounds; ++r)
                    each[c].push_back(browsers[c]->list());
            });
        }
        for (auto& t : threads)
            t.join();
        for (const auto& one : each) {
            for (double ms : one) {
                if (ms < 0) failed = true;
                millis.push_back(ms);
            }
        }
        if (failed) {
            state.SkipWithError("a listing failed");
            break;
        }
    }
    report(state, millis);
    int connections = 0;
    for (const auto& b : browsers)
        connections += b->connections();
    state.counters["connections"] = connections;
}
BENCHMARK(BM_OpenCataloguedFolderOverLoopback_EightKeptAliveClients)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
