// Peak memory of the viewer's previews: 48 (or more) distinct 24-megapixel JPEGs made into previews while six
// clients ask at once, as the page does over six connections. Each figure is the peak resident size of
// a process doing only that work, read from the kernel when the process ends:
// - the anchor: the vipsthumbnail tool making the same previews, one photo after the other, in one process;
// - in-process: our image library answering six waiting clients through the decode pool, in a child
//   of this program with the app's malloc set-up;
// - over the loopback host: `corvane --serve` answering GET /corvane/preview/ID on six connections.
// `ratio` is the peak over the anchor's.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include "corvane/core/log.hpp"
#include "corvane/desktop/lib.hpp"
#include "corvane/desktop/loopback_host.hpp"
#include "corvane/image/cache.hpp"
#include "corvane/image/decode_pool.hpp"
#include "corvane/image/pipeline.hpp"
#include "http_client.hpp"

// Measures peak memory by giving each workload a process of its own and reading that process's
// resource usage as it is reaped. A shared scratch folder is filled with generated photos on first
// use, and the benchmarks below draw on it. Work runs either in a forked child or in a spawned
// program; both end in the same wait, which yields a peak or nothing. The reporting step then sets
// the time and counters and divides by the anchor, which is measured once and kept. An empty file
// list means that the photos could not be made, and the benchmarks check it first.
extern char** environ;

using namespace corvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 48 by default to keep `make bench` short; CORVANE_BENCH_PREVIEWS asks for more (the peak of 500 was
// measured that way).
const int kPhotos = [] {
    // An unset variable, "0", "-5" and text that is no number all fall back to 48; "500" gives
    // 500, and a smaller count such as "10" is taken too.
    const char* asked = std::getenv("CORVANE_BENCH_PREVIEWS");
    const int n = asked ? std::atoi(asked) : 0;
    return n > 0 ? n : 48;
}();
constexpr int kClients = 6;
// Used for vipsthumbnail alone; the other two runs ask for the app's own preview size, so the
// ratio compares like with like only while the two agree.
constexpr int kPreviewSide = 1920;

struct Scratch {
    fs::path dir;
    std::vector<std::string> files;
    Scratch() {
        // The random part keeps two runs on one machine out of each other's folder, which matters
        // because the destructor removes it whole.
        dir = fs::temp_directory_path() /
              ("corvane-bench-preview-memory-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir / "Photos");
    }
    ~Scratch() { fs::remove_all(dir); }
};

// A child's peak resident size in MB, once it has ended; none when it failed.
std::optional<double> peak_of(pid_t pid) {
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would give the largest of all
    // children waited for so far. It also reaps the child, so a pid can be passed here only once.
    if (wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
    // A child ended by a signal counts as failed, as does a nonzero exit code, so a peak is given
    // only for work that finished.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kB
}

// Runs `work` in a child process of its own, so that its peak is its own and libvips starts there
// afresh; the child's exit code is whether the work succeeded.
template <typename Work>
std::optional<double> in_child(Work work) {
    // Text still in stdio buffers would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    // `_exit` skips static destructors; with a plain `exit` the child would remove the scratch
    // folder that the parent still needs.
    if (pid == 0) _exit(work() ? 0 : 1);
    return peak_of(pid);
}

// The pointer arrays borrow from `argv` and `env`, which outlive the call. A non-empty `env`
// replaces the whole environment, while an empty one passes on this process's. The caller has to
// wait for the returned pid.
std::optional<pid_t> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           posix_spawn_file_actions_t* actions = nullptr) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns an error number instead of -1, so anything but 0 is a failure.
    if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), env.empty() ? environ : envp.data()) != 0)
        return std::nullopt;
    return pid;
}

// Smooth gradients under sensor-like noise, each photo its own, so every JPEG is of camera size.
bool write_photos(Scratch& s) {
    const auto made = in_child([&] {
        if (VIPS_INIT("corvane-bench") != 0) return false;
        for (int i = 0; i < kPhotos; ++i) {
            // All start as null so that the release at the end can run whichever step failed.
            VipsImage *xyz = nullptr, *noise = nullptr, *mixed = nullptr, *bytes = nullptr, *rgb = nullptr;
            // 6000 x 4000 is the 24 megapixels. vips_xyz gives two bands holding each pixel's own
            // x and y, and the seed makes the noise differ from photo to photo.
            bool ok = vips_xyz(&xyz, 6000, 4000, nullptr) == 0 &&
                      vips_gaussnoise(&noise, 6000, 4000, "sigma", 4.0, "mean", 0.0, "seed", i, nullptr) == 0;
            if (ok) {
                // Two coordinate bands and their sum, scaled to 0..255 with a tilt of the photo's own.
                VipsImage* bands[3] = {nullptr, nullptr, nullptr};
                ok = vips_extract_band(xyz, &bands[0], 0, nullptr) == 0 &&
                     vips_extract_band(xyz, &bands[1], 1, nullptr) == 0 &&
                     vips_add(bands[0], bands[1], &bands[2], nullptr) == 0;
                VipsImage* joined = nullptr;
                ok = ok && vips_bandjoin(bands, &joined, 3, nullptr) == 0;
                // x and y each reach just under 255. The sum reaches 9998, so the third band tops
                // out near 255 in photo 0 but near 127 in photo 25, where the divisor is 20000.
                const double scale[] = {255.0 / 6000, 255.0 / 4000, 255.0 / (10000 + 400.0 * i)};
                const double offset[] = {0, 0, 0};
                VipsImage* scaled = nullptr;
                // The noise comes after the scaling, so its sigma of 4 is in output levels. Its
                // single band is added to all three, and the cast clips what falls outside 0 to
                // 255.
                ok = ok && vips_linear(joined, &scaled, scale, offset, 3, nullptr) == 0 &&
                     vips_add(scaled, noise, &mixed, nullptr) == 0 &&
                     vips_cast(mixed, &bytes, VIPS_FORMAT_UCHAR, nullptr) == 0 &&
                     vips_copy(bytes, &rgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) == 0;
                const std::string path =
                    (s.dir / "Photos" / ("IMG_" + std::to_string(1000 + i) + ".JPG")).string();
                // libvips computes lazily, so the pixels are made during this save. The quality
                // cycles from 88 to 95: photo 7 gets 95 and photo 8 gets 88 again.
                ok = ok && vips_jpegsave(rgb, path.c_str(), "Q", 88 + i % 8, nullptr) == 0;
                for (auto* b : bands)
                    if (b) g_object_unref(b);
                for (auto* img : {joined, scaled})
                    if (img) g_object_unref(img);
            }
            for (auto* img : {xyz, noise, mixed, bytes, rgb})
                if (img) g_object_unref(img);
            if (!ok) return false;
        }
        return true;
    });
    // The peak itself is of no interest here; having one means that the child exited with 0.
    return made.has_value();
}

Scratch& scratch() {
    static Scratch s = [] {
        Scratch made;
        // The child's memory is gone with it, so the names are built again here and must follow
        // the same pattern: photo 47 is IMG_1047.JPG in both places.
        if (write_photos(made)) {
            for (int i = 0; i < kPhotos; ++i)
                made.files.push_back(
                    (made.dir / "Photos" / ("IMG_" + std::to_string(1000 + i) + ".JPG")).string());
        }
        return made;
    }();
    return s;
}

std::optional<double>& anchor_peak() {
    // The first caller pays for the tool's run and later ones get the stored result, a failure
    // included.
    static std::optional<double> peak = []() -> std::optional<double> {
        auto& s = scratch();
        if (s.files.empty()) return std::nullopt;
        const fs::path out = s.dir / "vipsthumbnail";
        fs::create_directories(out);
        // The tool puts each input's base name in place of %s, so the previews get separate files
        // in one folder.
        std::vector<std::string> argv = {"vipsthumbnail", "-s", std::to_string(kPreviewSide), "-o",
                                         (out / "%s.jpg").string()};
        argv.insert(argv.end(), s.files.begin(), s.files.end());
        const auto pid = spawn(argv, {});
        if (!pid) return std::nullopt;
        return peak_of(*pid);
    }();
    return peak;
}

void report(benchmark::State& state, std::optional<double> peak, Clock::duration took) {
    if (!peak) {
        state.SkipWithError("the previews could not be made");
        return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    state.counters["peak_mb"] = *peak;
    state.counters["photos"] = kPhotos;
    // May run the tool at this point, but `took` was fixed by the caller, so the time stays clear
    // of it. Without an anchor the peak is still reported, only with no ratio.
    if (const auto anchor = anchor_peak()) {
        state.counters["vipsthumbnail_mb"] = *anchor;
        state.counters["ratio"] = *peak / *anchor;
    }
}

// The peak here is the anchor itself, so the ratio is 1. The time is that of the tool's run only
// if nothing has asked for the anchor before, which holds when the benchmarks run in the order
// registered.
void BM_PreviewPeakMemory_vipsthumbnail_OneProcess(benchmark::State& state) {
    if (scratch().files.empty()) {
        state.SkipWithError("the photos could not be made");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto peak = anchor_peak();
        report(state, peak, Clock::now() - start);
    }
}
BENCHMARK(BM_PreviewPeakMemory_vipsthumbnail_OneProcess)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_PreviewPeakMemory_InProcess(benchmark::State& state) {
    auto& s = scratch();
    if (s.files.empty()) {
        state.SkipWithError("the photos could not be made");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto peak = in_child([&] {
            // Comes before the cache, the client threads and the decoding, so that their
            // allocations happen under the app's set-up.
            desktop::share_one_malloc_arena();
            core::log::set_filter("off");
            const image::ThumbnailCache cache((s.dir / "in-process-thumbnails").string());
            std::atomic<int> next{0};
            std::atomic<int> made{0};
            std::vector<std::thread> clients;
            for (int c = 0; c < kClients; ++c) {
                clients.emplace_back([&] {
                    // The shared counter hands each photo to one client. With 48 photos the six
                    // clients leave on the values 48 to 53.
                    for (int i = next++; i < kPhotos; i = next++) {
                        core::model::AssetWithFiles asset;
                        asset.asset.id = "photo-" + std::to_string(i);
                        core::model::AssetFile raster;
                        raster.id = asset.asset.id + "-file";
                        raster.asset_id = asset.asset.id;
                        raster.file_role = core::model::FileRole::Raster;
                        raster.file_path = s.files[static_cast<size_t>(i)];
                        asset.files.push_back(raster);
                        // The client waits for the answer before its next photo, so at most six
                        // requests are open. The wait also keeps `asset` and the promise in scope
                        // while the decode thread uses them by reference.
                        std::promise<bool> answered;
                        image::run_on_decode_thread([&] {
                            const auto served = image::serve_asset_image(
                                cache, asset, {image::ThumbnailSize::Preview, false}, 1);
                            answered.set_value(!served.bytes.empty());
                        });
                        if (answered.get_future().get()) ++made;
                    }
                });
            }
            for (auto& t : clients)
                t.join();
            // One missing preview makes the child exit with 1, and the run is reported as an error
            // instead of with a peak from less work.
            return made == kPhotos;
        });
        report(state, peak, Clock::now() - start);
    }
}
BENCHMARK(BM_PreviewPeakMemory_InProcess)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// `corvane --serve` with a data folder of its own; its port once it has printed the ready line.
struct Server {
    // 0 stands for no child to end or reap; a `port` of 0 tells the caller that no ready line was
    // read.
    pid_t pid = 0;
    uint16_t port = 0;
    explicit Server(const Scratch& s) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string data = (s.dir / "data").string();
        const std::string home = (s.dir / "home").string();
        fs::create_directories(data);
        fs::create_directories(home);
        // Port 0 lets the system choose a free one, hence the reading of the printed line. The
        // environment is replaced whole, keeping the app's data in the scratch folder, and the
        // token must equal the one in the request headers.
        const auto spawned = spawn({CORVANE_APP, "--serve", "--port", "0"},
                                   {"XDG_DATA_HOME=" + data, "HOME=" + home, "CORVANE_TOKEN=bench",
                                    "LANG=C.UTF-8", "PATH=/usr/bin:/bin"},
                                   &actions);
        posix_spawn_file_actions_destroy(&actions);
        // While this process held the write end, a server that died before printing would leave
        // the read below waiting for ever instead of meeting the end of the pipe.
        close(out[1]);
        if (spawned) pid = *spawned;
        std::string line;
        char c = 0;
        // Reads byte by byte and stops at the first newline, so the address has to be in the first
        // line; one with ":43817/" after the host gives port 43817.
        while (pid && line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1)
            line += c;
        close(out[0]);
        std::smatch m;
        if (std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+)/)")))
            port = static_cast<uint16_t>(std::stoi(m[1]));
    }
    // Ends the server and gives its peak.
    std::optional<double> end() {
        if (!pid) return std::nullopt;
        // SIGTERM lets the server finish by itself, which the peak depends on: it has to exit with
        // 0.
        kill(pid, SIGTERM);
        const auto peak = peak_of(pid);
        // The pid has been reaped and the system may give it to another process, so the destructor
        // must not signal it.
        pid = 0;
        return peak;
    }
    ~Server() {
        // Covers the early returns of the benchmark, where `end` was not called; the wait leaves
        // no zombie behind.
        if (pid) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

void BM_PreviewPeakMemory_OverLoopback(benchmark::State& state) {
    auto& s = scratch();
    if (s.files.empty()) {
        state.SkipWithError("the photos could not be made");
        return;
    }
    const std::vector<std::pair<std::string, std::string>> headers = {{"X-Corvane-Token", "bench"}};
    for (auto _ : state) {
        Server server(s);
        if (!server.port) {
            state.SkipWithError("corvane --serve did not start");
            return;
        }
        const std::string photos = (s.dir / "Photos").string();
        desktop::http_request(server.port, "POST", "/invoke/library_add_root", headers,
                              R"({"path":")" + photos + R"("})");
        const auto listing = desktop::http_request(server.port, "POST", "/invoke/library_list_folder",
                                                   headers, R"({"path":")" + photos + R"("})");
        std::vector<std::string> ids;
        const std::regex id(R"re("asset_id":"([^"]+)")re");
        for (std::sregex_iterator it(listing.body.begin(), listing.body.end(), id), end; it != end; ++it)
            ids.push_back((*it)[1]);
        // The replies above are not checked one by one; a failed request shows up here as a wrong
        // number of ids.
        if (ids.size() != static_cast<size_t>(kPhotos)) {
            state.SkipWithError("the folder was not listed");
            return;
        }
        // Starting the server and listing the folder stay out of the time, but the peak covers the
        // server's whole life and so includes them.
        const auto start = Clock::now();
        std::atomic<size_t> next{0};
        std::atomic<int> made{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&] {
                for (size_t i = next++; i < ids.size(); i = next++) {
                    const auto answer =
                        desktop::http_request(server.port, "GET", "/corvane/preview/" + ids[i], headers);
                    if (answer.status == 200 && !answer.body.empty()) ++made;
                }
            });
        }
        for (auto& t : clients)
            t.join();
        // Taken before the server is told to stop, so its shutdown is not timed.
        const auto took = Clock::now() - start;
        const auto peak = server.end();
        // The server has been ended either way; its peak is dropped if any preview failed, since
        // less work would make it look better.
        report(state, made == kPhotos ? peak : std::nullopt, took);
    }
}
BENCHMARK(BM_PreviewPeakMemory_OverLoopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
