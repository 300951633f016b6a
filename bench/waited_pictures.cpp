// The pictures the photographer waits for, on 24-megapixel JPEGs: the viewer's preview of a photo
// not seen yet (p50 and p99 from asking to the answer) with nothing else running, while a
// three-worker analysis of the shoot runs, and behind a grid's worth of thumbnails queued just
// before, in this process through the decode threads and over the loopback host as the page asks;
// and the first screen of a folder: the time until its 24 thumbnails are answered when the page asks
// for them at once (it asks only for the cards in view), beside decoding those 24 in this process on
// as many threads as the decode pool has.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_shoot.hpp"
#include "corvane/ai/linux_vision.hpp"
#include "corvane/ai/service.hpp"
#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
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

constexpr int kPhotos = 500;
constexpr int kAnalysed = 30;
constexpr int kDistinct = 4;
constexpr size_t kFirstScreen = 24;
constexpr unsigned kDecodeThreads = 4;
constexpr const char* kToken = "bench";

struct Shoot {
    std::string dir;
    std::shared_ptr<core::db::Database> db;
    std::shared_ptr<ai::VisionProvider> vision;
    std::shared_ptr<desktop::EventHub> events = std::make_shared<desktop::EventHub>();
    std::unique_ptr<desktop::CommandHandler> handler;
    std::shared_ptr<desktop::protocol::SchemeContext> scheme =
        std::make_shared<desktop::protocol::SchemeContext>("");
    std::unique_ptr<desktop::LoopbackHost> host;
    uint16_t port = 0;
    std::vector<std::string> ids;
    std::vector<std::string> paths;
    int caches = 0;
    std::string failure;

    Shoot() {
        core::log::set_filter("off");
        auto start = bench::start_camera_shoot("waited", kPhotos, kDistinct, true);
        dir = std::move(start.dir);
        failure = std::move(start.failure);
        if (!failure.empty()) return;
        db = std::move(start.db);
        vision = std::move(start.vision);
        ids = std::move(start.shoot.ids);
        paths = std::move(start.shoot.paths);
        desktop::Services services;
        services.events = events;
        handler = desktop::make_command_handler(std::move(services));
        handler->register_state(desktop::AppState::create(db, dir + "/thumbnails", "", ""));
        fresh_cache();
        // Images over the host go through the same decode threads, as `corvane --serve` sends them.
        host = std::make_unique<desktop::LoopbackHost>(*handler, events, kToken, desktop::placeholder_page(),
                                                       desktop::served_images(scheme));
        port = host->start(0).value_or(0);
        if (port == 0) failure = "the loopback host did not start";
    }
    ~Shoot() {
        if (host) host->stop();
        std::filesystem::remove_all(dir);
    }

    // An empty picture cache, so that every request below is decoded from the photo.
    void fresh_cache() {
        const std::string root = dir + "/images-" + std::to_string(caches++);
        scheme->register_state({db, std::make_shared<image::ThumbnailCache>(root)});
    }
};

Shoot& shoot() {
    static Shoot s;
    return s;
}

// Queues the requests at once on the decode threads; `answered(k)` is the time of the k-th answer.
struct Burst {
    std::mutex mutex;
    std::condition_variable changed;
    size_t remaining = 0;
    std::vector<Clock::time_point> answers;

    void queue(const std::vector<std::string>& uris) {
        {
            std::lock_guard lock(mutex);
            remaining += uris.size();
        }
        for (const auto& uri : uris)
            desktop::protocol::spawn_decode(shoot().scheme, uri, [this](desktop::protocol::Response) {
                std::lock_guard lock(mutex);
                answers.push_back(Clock::now());
                --remaining;
                changed.notify_all();
            });
    }
    void wait_all() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return remaining == 0; });
    }
    Clock::time_point wait_answers(size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return answers.size() >= count || remaining == 0; });
        return answers[std::min(count, answers.size()) - 1];
    }
};

std::string grid_uri(const std::string& id) {
    return "corvane://thumbnail/" + id + "/grid";
}
std::string preview_uri(const std::string& id) {
    return "corvane://preview/" + id;
}

enum class Route { InProcess, Loopback };

// One preview, asked as the page asks it; milliseconds, or a negative number when it failed.
double preview_ms(Route route, const std::string& id) {
    auto& s = shoot();
    const auto start = Clock::now();
    if (route == Route::Loopback) {
        auto answer =
            desktop::http_request(s.port, "GET", "/corvane/preview/" + id, {{"X-Corvane-Token", kToken}});
        return answer.status == 200 ? ms_of(Clock::now() - start) : -1;
    }
    std::mutex mutex;
    std::condition_variable done;
    int status = 0;
    desktop::protocol::spawn_decode(s.scheme, preview_uri(id), [&](desktop::protocol::Response r) {
        std::lock_guard lock(mutex);
        status = r.status;
        done.notify_one();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return status != 0; });
    return status == 200 ? ms_of(Clock::now() - start) : -1;
}

void report(benchmark::State& state, const std::vector<double>& ms) {
    state.counters["previews"] = static_cast<double>(ms.size());
    state.counters["p50_ms"] = at(ms, 0.5);
    state.counters["p99_ms"] = at(ms, 0.99);
    state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
}

enum class Load { Idle, Analysis, GridBurst };

// Steps through the photos' previews, each photo not seen before, under the load given.
void BM_ViewerPreview(benchmark::State& state) {
    auto& s = shoot();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    const auto route = static_cast<Route>(state.range(0));
    const auto load = static_cast<Load>(state.range(1));
    ai::AiAnalysisService service(s.db, s.vision, desktop::kAnalysisWorkers);
    const std::vector<std::string> analysed(s.ids.begin(), s.ids.begin() + kAnalysed);
    std::vector<double> ms;
    for (auto _ : state) {
        s.fresh_cache();
        std::atomic<bool> running{true};
        std::atomic<bool> cancel{false};
        std::thread job;
        if (load == Load::Analysis) {
            job = std::thread([&] {
                (void)service.analyze_assets_by_ids(analysed, cancel, {});
                running.store(false, std::memory_order_release);
            });
        }
        // The viewer steps through the photos after the analysed ones, so no preview was made by it.
        for (size_t n = kAnalysed; n < s.ids.size(); ++n) {
            if (load == Load::Analysis ? !running.load(std::memory_order_acquire) : n >= kAnalysed + 20)
                break;
            Burst burst;
            // A grid's worth of thumbnails queued just before, as a folder opened under the viewer asks;
            // in a cache of their own, so that none of them was made in an earlier round.
            if (load == Load::GridBurst) {
                s.fresh_cache();
                std::vector<std::string> uris;
                for (size_t g = 0; g < kFirstScreen; ++g)
                    uris.push_back(grid_uri(s.ids[(n + 1 + g * 7) % s.ids.size()]));
                burst.queue(uris);
            }
            const double took = preview_ms(route, s.ids[n]);
            burst.wait_all();
            if (took < 0) {
                state.SkipWithError("the preview was not served");
                break;
            }
            ms.push_back(took);
        }
        cancel.store(true);
        if (job.joinable()) job.join();
    }
    report(state, ms);
}
BENCHMARK(BM_ViewerPreview)
    ->ArgNames({"loopback", "load"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A folder opened: the thumbnails of the cards in view queued at once, in the order of the cards;
// the time is until they are all answered.
void BM_FirstScreen(benchmark::State& state) {
    auto& s = shoot();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    const auto photos = static_cast<size_t>(state.range(0));
    std::vector<std::string> uris;
    for (size_t i = 0; i < photos; ++i)
        uris.push_back(grid_uri(s.ids[i]));
    double all_ms = 0;
    for (auto _ : state) {
        s.fresh_cache();
        Burst burst;
        const auto start = Clock::now();
        burst.queue(uris);
        const auto first_screen = burst.wait_answers(kFirstScreen);
        burst.wait_all();
        all_ms = ms_of(Clock::now() - start);
        state.SetIterationTime(std::chrono::duration<double>(first_screen - start).count());
    }
    state.counters["all_ms"] = all_ms;
    // The anchor: the same first 24 thumbnails made in this process on four threads, no queue between.
    std::atomic<size_t> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kDecodeThreads; ++t)
        threads.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < kFirstScreen;)
                benchmark::DoNotOptimize(image::generate_thumbnail_bytes(s.paths[i], 480, {}));
        });
    for (auto& t : threads)
        t.join();
    state.counters["in_process_24_ms"] = ms_of(Clock::now() - start);
}
BENCHMARK(BM_FirstScreen)
    ->ArgName("photos")
    ->Arg(kFirstScreen)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
