// Opening a catalogued folder of 500 photos in a browser: `POST /invoke/library_list_folder` over
// the loopback host in this process, timed to the listing's last byte, with the Accept-Encoding a
// browser sends. The first listing (which registers the photos) happens before the timing.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/loopback_host.hpp"
#include "exif_fixture.hpp"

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
        handler = desktop::make_command_handler(desktop::Services{events, {}, {}});
        handler->register_state(desktop::AppState::create(*db, dir + "/thumbnails", "", ""));
        host = std::make_unique<desktop::LoopbackHost>(*handler, events, "bench", desktop::placeholder_page());
        port = host->start(0).value_or(0);
        const auto add = desktop::http_request(port, "POST", "/invoke/library_add_root", headers,
                                               R"({"path":")" + dir + R"(/Photos"})");
        ready = add.status == 200 && list().status == 200;
    }
    ~Served() {
        if (host) host->stop();
        fs::remove_all(dir);
    }
    desktop::HttpAnswer list() const {
        return desktop::http_request(port, "POST", "/invoke/library_list_folder", headers,
                                     R"({"path":")" + folder + R"("})");
    }
};

void BM_OpenCataloguedFolderOverLoopback(benchmark::State& state) {
    static Served served;
    if (!served.ready) {
        state.SkipWithError("the folder could not be catalogued");
        return;
    }
    std::vector<double> millis;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = served.list();
        const auto end = std::chrono::steady_clock::now();
        if (answer.status != 200 || answer.body.find("IMG_10499.JPG") == std::string::npos) {
            state.SkipWithError("the listing failed");
            break;
        }
        millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        state.counters["bytes"] = static_cast<double>(answer.body.size());
    }
    if (millis.empty()) return;
    std::sort(millis.begin(), millis.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["max_ms"] = millis.back();
}

BENCHMARK(BM_OpenCataloguedFolderOverLoopback)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
