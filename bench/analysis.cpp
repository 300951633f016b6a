// The analysis of a shoot of 24-megapixel JPEGs through the catalogue and the worker pool, as the
// page starts it: photos analysed per second on one, two and three workers (and three over one),
// how long each batch of results holds the catalogue's writer, and what a star set on the page
// costs (p50 and p99) while three workers analyse; and what reading the text of a 24-megapixel page
// costs, beside the `tesseract` command reading the same analysis image. A photo's analysis is weighed
// against decoding the same photo for the face scan (3072 pixels, `vs_decode_3072`), and the figure
// search against the rest of the analysis (`figures_share`).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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
#include "corvane/desktop/loopback_host.hpp"
#include "corvane/desktop/state.hpp"
#include "corvane/image/analysis.hpp"
#include "corvane/image/thumbnail.hpp"
#include "http_client.hpp"
#include "run_program.hpp"
#include "timing.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using bench::at;
using bench::ms_of;

constexpr const char* kPages[] = {"/usr/lib/python3/dist-packages/skimage/data/text.png",
                                  "/usr/lib/python3/dist-packages/skimage/data/page.png"};
// Ten photos for each of three workers: the workers end a job at different times, up to a photo
// apart, and with fewer photos that ragged end would weigh on three workers more than a real shoot's.
constexpr int kPhotos = 30;
constexpr int kDistinct = 4;

// CPU time of the whole process, the threads that have ended included.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU time of the programs this process started and waited for.
double children_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(u.ru_utime) + s(u.ru_stime);
}

// A printed page photographed as a 6000 x 4000 JPEG: the page across the frame's width, on white.
bool write_page(const std::string& source_path, const std::string& path) {
    VipsImage* source = vips_image_new_from_file(source_path.c_str(), nullptr);
    if (!source) return false;
    VipsImage* large = nullptr;
    VipsImage* framed = nullptr;
    bool done = vips_resize(source, &large, 6000.0 / source->Xsize, nullptr) == 0 && large->Ysize <= 4000;
    if (done)
        done = vips_embed(large, &framed, 0, (4000 - large->Ysize) / 2, 6000, 4000, "extend",
                          VIPS_EXTEND_WHITE, nullptr) == 0;
    if (done) done = vips_jpegsave(framed, path.c_str(), "Q", 90, nullptr) == 0;
    for (VipsImage* image : {source, large, framed})
        if (image) g_object_unref(image);
    if (!done) vips_error_clear();
    return done;
}

struct Shoot {
    std::string dir;
    std::shared_ptr<core::db::Database> db;
    std::shared_ptr<ai::VisionProvider> vision;
    std::shared_ptr<desktop::EventHub> events = std::make_shared<desktop::EventHub>();
    std::unique_ptr<desktop::CommandHandler> handler;
    std::unique_ptr<desktop::LoopbackHost> host;
    uint16_t port = 0;
    std::vector<std::string> ids;
    std::vector<std::string> paths;
    std::string failure;

    Shoot() {
        core::log::set_filter("off");
        auto start = bench::start_camera_shoot("analysis", kPhotos, kDistinct, false);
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
        auto state = desktop::AppState::create(db, dir + "/thumbnails", "", "");
        state->ai = std::make_shared<ai::AiAnalysisService>(db, vision, desktop::kAnalysisWorkers);
        handler->register_state(std::move(state));
        host =
            std::make_unique<desktop::LoopbackHost>(*handler, events, "bench", desktop::placeholder_page());
        port = host->start(0).value_or(0);
        if (port == 0) failure = "the loopback host did not start";
    }
    ~Shoot() {
        if (host) host->stop();
        std::filesystem::remove_all(dir);
    }
};

Shoot& shoot() {
    static Shoot s;
    return s;
}

// photos/s by worker count, for the ratio of three workers over one.
std::map<int64_t, double>& rates() {
    static std::map<int64_t, double> r;
    return r;
}

// The CPU of decoding one of the shoot's photos for the face scan, over every photo once: the yardstick
// of the analysis, which decodes the same photo smaller and then looks at it. Zero when one fails.
double decode_3072_cpu_per_photo() {
    auto& s = shoot();
    const double start = process_cpu_seconds();
    for (const auto& path : s.paths)
        if (!image::load_analysis_image(path, image::kFaceScanBound, image::OrientationHint{})) return 0.0;
    return s.paths.empty() ? 0.0 : (process_cpu_seconds() - start) / static_cast<double>(s.paths.size());
}

// The yardstick taken just before the first analysis job and just after it, for their mean: on a shared
// machine a decode's CPU moved by a fifth from one minute to the next, and a yardstick taken on one side
// of the job carried that into the ratio.
struct Yardstick {
    double before = -1;
    double after = -1;
};

Yardstick& yardstick() {
    static Yardstick y;
    return y;
}

// Each iteration is one analysis job over the whole shoot, as the page's "analyse" starts it.
void BM_AnalyseShoot(benchmark::State& state) {
    auto& s = shoot();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    const auto workers = static_cast<uint32_t>(state.range(0));
    ai::AiAnalysisService service(s.db, s.vision, workers);
    std::vector<double> held_ms;
    service.set_batch_observer([&](const ai::BatchWrite& w) { held_ms.push_back(ms_of(w.writer_held)); });
    std::atomic<bool> cancel{false};
    double seconds = 0;
    double cpu = 0;
    int64_t analysed = 0;
    if (yardstick().before < 0) yardstick().before = decode_3072_cpu_per_photo();
    for (auto _ : state) {
        const auto start = Clock::now();
        const double cpu_start = process_cpu_seconds();
        auto summary = service.analyze_assets_by_ids(s.ids, cancel, {});
        const auto took = Clock::now() - start;
        cpu += process_cpu_seconds() - cpu_start;
        if (!summary || summary->completed != kPhotos) {
            state.SkipWithError("the analysis did not complete every photo");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        seconds += std::chrono::duration<double>(took).count();
        analysed += kPhotos;
    }
    if (analysed == 0) return;
    if (yardstick().after < 0) yardstick().after = decode_3072_cpu_per_photo();
    const double rate = static_cast<double>(analysed) / seconds;
    rates()[workers] = rate;
    state.counters["photos/s"] = rate;
    // The CPU one photo costs stays put as workers are added unless they contend; the cores kept busy
    // fall short of the workers when they wait for each other, or, on a loaded machine, for the cores
    // that other programs hold (the workers run at background priority).
    state.counters["cpu_s/photo"] = cpu / static_cast<double>(analysed);
    state.counters["cores_busy"] = cpu / seconds;
    state.counters["batches"] = static_cast<double>(held_ms.size());
    state.counters["batch_p50_ms"] = at(held_ms, 0.5);
    state.counters["batch_max_ms"] = held_ms.empty() ? 0 : *std::max_element(held_ms.begin(), held_ms.end());
    if (workers > 1 && rates().count(1) != 0) state.counters["vs_1_worker"] = rate / rates()[1];
    if (yardstick().before > 0 && yardstick().after > 0) {
        const double decode = (yardstick().before + yardstick().after) / 2;
        state.counters["decode_3072_cpu_s"] = decode;
        state.counters["vs_decode_3072"] = cpu / static_cast<double>(analysed) / decode;
    }
}
BENCHMARK(BM_AnalyseShoot)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// What the figure search costs of a photo's look (`analyze` on its analysis image, decoded once before),
// on each distinct photo of the shoot in turn, on this one thread.
void BM_FigureShare(benchmark::State& state) {
    auto& s = shoot();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    std::vector<image::Image> images;
    std::vector<image::Pixels> rgb;
    for (int v = 0; v < kDistinct; ++v) {
        auto img = image::load_analysis_image(s.paths[static_cast<size_t>(v)], image::kAnalysisBound,
                                              image::OrientationHint{});
        auto px = img ? img->rgb8() : core::Result<image::Pixels>(img.error());
        if (!px) {
            state.SkipWithError("a photo did not decode");
            return;
        }
        images.push_back(std::move(img).value());
        rgb.push_back(std::move(px).value());
    }
    const ai::FigureSearch search = ai::LinuxVisionOptions{}.figures;
    double looks = 0;
    double figures = 0;
    int64_t photos = 0;
    size_t found = 0;
    for (auto _ : state) {
        for (size_t v = 0; v < images.size(); ++v) {
            const double start = process_cpu_seconds();
            auto seen = s.vision->analyze("share", images[v]);
            const double looked = process_cpu_seconds();
            const auto alone = ai::find_figures(rgb[v], search);
            figures += process_cpu_seconds() - looked;
            looks += looked - start;
            if (!seen) {
                state.SkipWithError("the analysis failed");
                return;
            }
            found += alone.size();
            ++photos;
        }
    }
    state.counters["analyze_cpu_s"] = looks / static_cast<double>(photos);
    state.counters["figures_cpu_s"] = figures / static_cast<double>(photos);
    state.counters["figures_share"] = looks > 0 ? figures / looks : 0;
    state.counters["figures/photo"] = static_cast<double>(found) / static_cast<double>(photos);
}
BENCHMARK(BM_FigureShare)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same job as the page starts it, through the loopback host on the application's workers: what
// the photographer waits for, beside BM_AnalyseShoot at the same worker count.
void BM_AnalyseShootThroughHost(benchmark::State& state) {
    auto& s = shoot();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    const std::vector<std::pair<std::string, std::string>> headers = {{"X-Corvane-Token", "bench"}};
    double seconds = 0;
    double cpu = 0;
    int64_t analysed = 0;
    for (auto _ : state) {
        // Only photos without an analysis are analysed: forget the earlier runs'.
        auto cleared = s.db->with_conn(
            [](core::db::Connection& c) -> core::Status { return c.exec("DELETE FROM asset_ai_analysis"); });
        if (!cleared) {
            state.SkipWithError(cleared.error().text().c_str());
            break;
        }
        const auto start = Clock::now();
        const double cpu_start = process_cpu_seconds();
        auto answer = desktop::http_request(s.port, "POST", "/invoke/review_analyze", headers,
                                            R"({"sessionId":"shoot"})");
        const auto took = Clock::now() - start;
        cpu += process_cpu_seconds() - cpu_start;
        if (answer.status != 200) {
            state.SkipWithError("the analysis command failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        seconds += std::chrono::duration<double>(took).count();
        analysed += kPhotos;
    }
    if (analysed == 0) return;
    state.counters["photos/s"] = static_cast<double>(analysed) / seconds;
    state.counters["cpu_s/photo"] = cpu / static_cast<double>(analysed);
    state.counters["cores_busy"] = cpu / seconds;
}
BENCHMARK(BM_AnalyseShootThroughHost)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Round trips of a star set on one photo, over the loopback host as the page sends it.
std::vector<double> rate_while(const std::function<bool()>& going, size_t at_least) {
    auto& s = shoot();
    const std::vector<std::pair<std::string, std::string>> headers = {{"X-Corvane-Token", "bench"}};
    std::vector<double> ms;
    for (size_t n = 0; going() || ms.size() < at_least; ++n) {
        const std::string body = R"({"sessionId":"shoot","assetIds":[")" + s.ids[(n * 7) % s.ids.size()] +
                                 R"("],"rating":)" + (n % 2 == 0 ? "3" : "4") + "}";
        const auto start = Clock::now();
        auto answer = desktop::http_request(s.port, "POST", "/invoke/review_set_rating", headers, body);
        ms.push_back(ms_of(Clock::now() - start));
        if (answer.status != 200) return {};
    }
    return ms;
}

void report(benchmark::State& state, const std::vector<double>& ms) {
    state.counters["requests"] = static_cast<double>(ms.size());
    state.counters["p50_ms"] = at(ms, 0.5);
    state.counters["p99_ms"] = at(ms, 0.99);
    state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
}

// The same stars with nothing else running, for comparison.
void BM_SetRatingIdle(benchmark::State& state) {
    auto& s = shoot();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        ms = rate_while([] { return false; }, 500);
        if (ms.empty()) {
            state.SkipWithError("the rating failed");
            break;
        }
    }
    report(state, ms);
}
BENCHMARK(BM_SetRatingIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

// Stars set one after another for as long as a three-worker analysis of the shoot runs.
void BM_SetRatingDuringAnalysis(benchmark::State& state) {
    auto& s = shoot();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    ai::AiAnalysisService service(s.db, s.vision, desktop::kAnalysisWorkers);
    std::vector<double> ms;
    for (auto _ : state) {
        std::atomic<bool> running{true};
        std::atomic<bool> cancel{false};
        bool completed = false;
        std::thread job([&] {
            auto summary = service.analyze_assets_by_ids(s.ids, cancel, {});
            completed = summary && summary->completed == kPhotos;
            running.store(false, std::memory_order_release);
        });
        ms = rate_while([&] { return running.load(std::memory_order_acquire); }, 0);
        job.join();
        if (!completed) {
            state.SkipWithError("the analysis did not complete every photo");
            break;
        }
        if (ms.empty()) {
            state.SkipWithError("the rating failed");
            break;
        }
    }
    report(state, ms);
}
// The text of a 24-megapixel photo of a page, read as the text-reading job reads it (decode included),
// beside the `tesseract` command on the same analysis image saved losslessly.
void BM_ReadTextOfAPage(benchmark::State& state) {
    auto& s = shoot();
    if (!s.failure.empty()) {
        state.SkipWithError(s.failure.c_str());
        return;
    }
    const auto page = static_cast<size_t>(state.range(0));
    const std::string jpeg = s.dir + "/page_" + std::to_string(page) + ".jpg";
    const std::string png = s.dir + "/page_" + std::to_string(page) + ".png";
    if (!write_page(kPages[page], jpeg)) {
        state.SkipWithError("could not make the page photo");
        return;
    }
    // The reader's engine starts on first use, once per worker: not what each photo costs.
    if (auto first = image::load_analysis_image(jpeg, image::kAnalysisBound, image::OrientationHint{}))
        (void)s.vision->recognize_text(*first);
    double ours = 0;
    double theirs = 0;
    int64_t reads = 0;
    size_t read_bytes = 0;
    for (auto _ : state) {
        const double start = process_cpu_seconds();
        auto img = image::load_analysis_image(jpeg, image::kAnalysisBound, image::OrientationHint{});
        if (!img) {
            state.SkipWithError("the page did not decode");
            break;
        }
        const auto text = s.vision->recognize_text(*img);
        ours += process_cpu_seconds() - start;
        read_bytes = text ? text->size() : 0;
        if (vips_pngsave(img->get(), png.c_str(), nullptr) != 0) {
            vips_error_clear();
            state.SkipWithError("could not save the analysis image");
            break;
        }
        const double child_start = children_cpu_seconds();
        // Tesseract's own OpenMP threads would spin on every core; the analysis reads on one.
        setenv("OMP_THREAD_LIMIT", "1", 1);
        const auto read = test::run_program({"tesseract", png, "stdout", "-l", "ukr+eng", "--dpi", "150"});
        theirs += children_cpu_seconds() - child_start;
        if (!read) {
            state.SkipWithError("the tesseract command failed");
            break;
        }
        ++reads;
    }
    if (reads == 0) return;
    state.counters["cpu_s/photo"] = ours / static_cast<double>(reads);
    state.counters["tesseract_cpu_s"] = theirs / static_cast<double>(reads);
    state.counters["vs_tesseract"] = theirs > 0 ? ours / theirs : 0;
    state.counters["text_bytes"] = static_cast<double>(read_bytes);
}
BENCHMARK(BM_ReadTextOfAPage)->ArgName("page")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SetRatingDuringAnalysis)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
