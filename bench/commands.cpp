// Round trip of a command over the loopback host, as a browser page pays it: a small command
// answered in the handler, and a blocking one that reads the catalogue on the blocking pool.
// Each request is timed on its own so that the tail (p99) shows beside the median.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/loopback_host.hpp"
#include "http_client.hpp"
#include "lean_http.hpp"

namespace {

using namespace corvane;

struct Served {
    std::string dir;
    std::shared_ptr<desktop::EventHub> events = std::make_shared<desktop::EventHub>();
    std::unique_ptr<desktop::CommandHandler> handler;
    std::unique_ptr<desktop::LoopbackHost> host;
    uint16_t port = 0;

    Served() {
        core::log::set_filter("off");
        char pattern[] = "/tmp/corvane-bench-XXXXXX";
        dir = mkdtemp(pattern);
        auto db = core::db::Database::open(dir + "/corvane_library.db");
        handler = desktop::make_command_handler(desktop::Services{events, {}, {}, {}});
        handler->register_state(desktop::AppState::create(db.value(), dir + "/thumbnails", "", ""));
        host =
            std::make_unique<desktop::LoopbackHost>(*handler, events, "bench", desktop::placeholder_page());
        port = host->start(0).value_or(0);
    }
    ~Served() {
        host->stop();
        std::filesystem::remove_all(dir);
    }
};

Served& served() {
    static Served s;
    return s;
}

void round_trips(benchmark::State& state, const char* command, const char* body) {
    auto& s = served();
    const std::vector<std::pair<std::string, std::string>> headers = {{"X-Corvane-Token", "bench"}};
    const std::string path = std::string("/invoke/") + command;
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // A connection of its own each time, as the page's first request on it.
        bench::LeanConnection connection(s.port);
        const int status = connection.ask(connection.text("POST", path, headers, body));
        const auto end = std::chrono::steady_clock::now();
        if (status != 200) {
            state.SkipWithError("the command failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

void BM_InlineCommand(benchmark::State& state) {
    round_trips(state, "check_path_exists", R"({"path":"/"})");
}
void BM_BlockingCommand(benchmark::State& state) {
    round_trips(state, "library_roots", "{}");
}

BENCHMARK(BM_InlineCommand)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockingCommand)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
