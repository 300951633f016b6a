// Imaging throughput: grid thumbnails of 24-megapixel JPEGs beside the vipsthumbnail tool and
// beside libvips called in this process on the same files, the viewer's preview of a 24-megapixel JPEG
// upright and turned, grid thumbnails from the JPEG previews embedded in RAW files, and serving 1,000 cached
// thumbnails through the image scheme (directly and through the decode pool).
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include "run_program.hpp"

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/protocol.hpp"
#include "corvane/image/cache.hpp"
#include "corvane/image/pipeline.hpp"
#include "corvane/image/thumbnail.hpp"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPhotos = 3;
constexpr int kServed = 1000;

struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        dir = std::filesystem::temp_directory_path() /
              ("corvane-bench-imaging-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

void write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A photo-like picture: smooth gradients with sensor-like noise, so the JPEG is of camera size.
std::vector<uint8_t> photo_jpeg(uint32_t w, uint32_t h, int noise, int quality, uint32_t seed) {
    image::Pixels p{w, h, 3, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &p.data[(static_cast<size_t>(y) * w + x) * 3];
            const int n = static_cast<int>(rng() % (2 * noise + 1)) - noise;
            px[0] = static_cast<uint8_t>(std::clamp(int(x * 200 / w) + 30 + n, 0, 255));
            px[1] = static_cast<uint8_t>(std::clamp(int(y * 180 / h) + 40 + n, 0, 255));
            px[2] = static_cast<uint8_t>(std::clamp(int((x + y) * 120 / (w + h)) + 60 + n, 0, 255));
        }
    }
    auto image = image::Image::from_pixels(p);
    auto bytes = image::encode_jpeg(*image, quality);
    return std::move(bytes).value();
}

const std::vector<std::string>& jpeg_files() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out;
        for (int i = 0; i < kPhotos; ++i) {
            const std::string path = (scratch().dir / ("IMG_" + std::to_string(i) + ".jpg")).string();
            write(path, photo_jpeg(6000, 4000, 12, 90, i + 1));
            out.push_back(path);
        }
        return out;
    }();
    return files;
}

// A RAW file as far as the preview scan goes: a header's worth of filler, then the camera's
// full-size JPEG preview (5184 x 3456, as a Canon body writes it), then sensor data.
const std::vector<std::string>& raw_files() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out;
        std::mt19937 rng(77);
        auto filler = [&](size_t n) {
            std::vector<uint8_t> b(n);
            for (auto& v : b)
                v = static_cast<uint8_t>(rng() % 0xFF);
            return b;
        };
        for (int i = 0; i < kPhotos; ++i) {
            std::vector<uint8_t> raw = filler(64 * 1024);
            const auto preview = photo_jpeg(5184, 3456, 4, 85, 100 + i);
            raw.insert(raw.end(), preview.begin(), preview.end());
            const auto sensor = filler(4 * 1024 * 1024);
            raw.insert(raw.end(), sensor.begin(), sensor.end());
            const std::string path = (scratch().dir / ("IMG_" + std::to_string(i) + ".CR2")).string();
            write(path, raw);
            out.push_back(path);
        }
        return out;
    }();
    return files;
}

bool run_tool(const std::vector<std::string>& argv) {
    return corvane::test::run_program(argv).has_value();
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ours and the tool on the same file, one after the other in every iteration; the iteration
// time is ours, the tool's is a counter, and the ratio is ours over the tool's.
void BM_GridThumbnail_Jpeg24MP_vs_vipsthumbnail(benchmark::State& state) {
    const auto& files = jpeg_files();
    const std::string out = (scratch().dir / "tool-out.jpg").string();
    const bool tool = run_tool({"vipsthumbnail", files[0], "-s", "480", "-o", out + "[Q=75]"});
    double ours = 0, theirs = 0;
    size_t i = 0;
    for (auto _ : state) {
        const std::string& file = files[i++ % files.size()];
        auto start = Clock::now();
        auto bytes = image::generate_thumbnail_bytes(file, 480, {});
        const double mine = seconds_since(start);
        if (!bytes) state.SkipWithError(bytes.error().message.c_str());
        benchmark::DoNotOptimize(bytes);
        ours += mine;
        state.SetIterationTime(mine);
        if (tool) {
            start = Clock::now();
            run_tool({"vipsthumbnail", file, "-s", "480", "-o", out + "[Q=75]"});
            theirs += seconds_since(start);
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n * 1000;
    if (tool) {
        state.counters["vipsthumbnail_ms"] = theirs / n * 1000;
        state.counters["ratio"] = ours / theirs;
    } else {
        state.SetLabel("vipsthumbnail not installed: no ratio");
    }
}
BENCHMARK(BM_GridThumbnail_Jpeg24MP_vs_vipsthumbnail)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// libvips in a long-lived process, as a server built on it would answer: the same file, bound and
// JPEG quality as ours, its operation cache off so no decode is answered from memory. This is the
// anchor the cold grid thumbnail is held to; the tool above mostly measures its own start-up.
std::optional<std::vector<uint8_t>> libvips_thumbnail(const std::string& file) {
    VipsImage* out = nullptr;
    if (vips_thumbnail(file.c_str(), &out, 480, "height", 480, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    void* buffer = nullptr;
    size_t size = 0;
    const int rc = vips_jpegsave_buffer(out, &buffer, &size, "Q", 75, "strip", TRUE, nullptr);
    g_object_unref(out);
    if (rc != 0 || !buffer) {
        vips_error_clear();
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    g_free(buffer);
    return bytes;
}

// Paired as above: in every iteration `ours`, then libvips on the same file. The ratio is the sum
// of ours over the sum of theirs, p50 and the median ratio of the pairs beside it.
template <typename Ours>
void paired_with_libvips(benchmark::State& state, const std::vector<std::string>& files, Ours&& ours) {
    // Both started and their first decode not counted.
    (void)image::generate_thumbnail_bytes(files[0], 480, {});
    vips_cache_set_max(0);
    if (!libvips_thumbnail(files[0])) {
        state.SkipWithError("libvips could not thumbnail the photo");
        return;
    }
    std::vector<double> mine_ms, theirs_ms, ratios;
    size_t i = 0;
    for (auto _ : state) {
        const std::string& file = files[i++ % files.size()];
        auto start = Clock::now();
        const bool made = ours(file);
        const double mine = seconds_since(start);
        if (!made) {
            state.SkipWithError("no thumbnail");
            break;
        }
        state.SetIterationTime(mine);
        start = Clock::now();
        auto theirs = libvips_thumbnail(file);
        const double other = seconds_since(start);
        benchmark::DoNotOptimize(theirs);
        mine_ms.push_back(mine * 1000);
        theirs_ms.push_back(other * 1000);
        ratios.push_back(mine / other);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    double mine_sum = 0, theirs_sum = 0;
    for (size_t k = 0; k < mine_ms.size(); ++k)
        mine_sum += mine_ms[k], theirs_sum += theirs_ms[k];
    state.counters["ours_p50_ms"] = median(mine_ms);
    state.counters["libvips_p50_ms"] = median(theirs_ms);
    state.counters["ratio_p50"] = median(ratios);
    state.counters["ratio"] = theirs_sum > 0 ? mine_sum / theirs_sum : 0;
}

// The renderer alone.
void BM_GridThumbnail_Jpeg24MP_vs_libvips_InProcess(benchmark::State& state) {
    paired_with_libvips(state, jpeg_files(), [](const std::string& file) {
        auto bytes = image::generate_thumbnail_bytes(file, 480, {});
        benchmark::DoNotOptimize(bytes);
        return bytes.ok();
    });
}
BENCHMARK(BM_GridThumbnail_Jpeg24MP_vs_libvips_InProcess)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// What the grid waits for on a photo seen for the first time: the image scheme's answer for an
// asset whose thumbnail is not in the cache yet (a new asset every iteration), to the last byte
// handed back, cache write included as far as the answer waits for it.
void cold_served(benchmark::State& state, const std::vector<std::string>& files) {
    const auto root = scratch().dir / "cold";
    auto cache = std::make_shared<image::ThumbnailCache>((root / "thumbnails").string());
    // The benchmark runs this function more than once on the same cache: the ids must never repeat,
    // or a later run is answered from the cache.
    static int n = 0;
    paired_with_libvips(state, files, [&](const std::string& file) {
        core::model::AssetWithFiles asset;
        asset.asset.id = "cold-" + std::to_string(n++);
        core::model::AssetFile raster;
        raster.id = asset.asset.id + "-file";
        raster.asset_id = asset.asset.id;
        raster.file_role = core::model::FileRole::Raster;
        raster.file_path = file;
        asset.files.push_back(raster);
        auto served = image::serve_asset_image(*cache, asset, {image::ThumbnailSize::Grid, false}, 1);
        benchmark::DoNotOptimize(served);
        return !served.bytes.empty();
    });
}

void BM_ColdGridThumbnail_Served_vs_libvips_InProcess(benchmark::State& state) {
    cold_served(state, jpeg_files());
}
BENCHMARK(BM_ColdGridThumbnail_Served_vs_libvips_InProcess)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

// The same for a small photo (1600 x 1067), whose render is short enough that whatever else the
// answer waits for (the cache entry's syncs) shows.
void BM_ColdGridThumbnail_Served_SmallPhoto_vs_libvips_InProcess(benchmark::State& state) {
    static const std::vector<std::string> files = [] {
        const std::string path = (scratch().dir / "SMALL.jpg").string();
        write(path, photo_jpeg(1600, 1067, 8, 85, 21));
        return std::vector<std::string>{path};
    }();
    cold_served(state, files);
}
BENCHMARK(BM_ColdGridThumbnail_Served_SmallPhoto_vs_libvips_InProcess)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

// What the tool costs before it reads any pixel: start-up on a tiny file.
void BM_vipsthumbnail_StartUpOnly(benchmark::State& state) {
    const std::string tiny = (scratch().dir / "tiny.jpg").string();
    write(tiny, photo_jpeg(32, 32, 1, 75, 5));
    const std::string out = (scratch().dir / "tiny-out.jpg").string();
    if (!run_tool({"vipsthumbnail", tiny, "-s", "480", "-o", out})) {
        state.SkipWithError("vipsthumbnail not installed");
        return;
    }
    for (auto _ : state)
        run_tool({"vipsthumbnail", tiny, "-s", "480", "-o", out});
}
BENCHMARK(BM_vipsthumbnail_StartUpOnly)->Unit(benchmark::kMillisecond);

// A camera JPEG that names its orientation in an Exif segment right after its start.
std::vector<uint8_t> with_orientation(const std::vector<uint8_t>& jpeg, uint16_t orientation) {
    const uint8_t tiff[] = {'I',  'I',  42, 0, 8, 0, 0, 0,  // header, IFD0 at 8
                            1,    0,                        // one entry
                            0x12, 0x01, 3,  0, 1, 0, 0, 0, static_cast<uint8_t>(orientation),
                            0,    0,    0,  0, 0, 0, 0};  // no next IFD
    const size_t length = 2 + 6 + sizeof(tiff);
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(),
               {0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)});
    out.insert(out.end(), {'E', 'x', 'i', 'f', 0, 0});
    out.insert(out.end(), std::begin(tiff), std::end(tiff));
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// The viewer's preview (1920 pixels) of a 24-megapixel camera JPEG, upright and turned a quarter.
void BM_Preview_Jpeg24MP(benchmark::State& state) {
    const auto orientation = static_cast<uint16_t>(state.range(0));
    const std::string path = (scratch().dir / ("PREVIEW_" + std::to_string(orientation) + ".jpg")).string();
    write(path, with_orientation(photo_jpeg(6000, 4000, 12, 90, 9), orientation));
    for (auto _ : state) {
        auto bytes = image::generate_thumbnail_bytes(path, 1920, {});
        if (!bytes) {
            state.SkipWithError(bytes.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_Preview_Jpeg24MP)->ArgName("orientation")->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);

void BM_GridThumbnail_RawEmbeddedPreview(benchmark::State& state) {
    const auto& files = raw_files();
    size_t i = 0;
    for (auto _ : state) {
        auto bytes = image::generate_thumbnail_bytes(files[i++ % files.size()], 480, {true, 1});
        if (!bytes) state.SkipWithError(bytes.error().message.c_str());
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_GridThumbnail_RawEmbeddedPreview)->Unit(benchmark::kMillisecond);

// 1,000 photos whose grid thumbnails are in the cache already.
struct Served {
    std::shared_ptr<core::db::Database> db;
    std::shared_ptr<image::ThumbnailCache> cache;
    std::shared_ptr<desktop::protocol::SchemeContext> context;
    std::vector<std::string> uris;

    Served() {
        core::log::set_filter("warn");
        const auto root = scratch().dir / "served";
        std::filesystem::create_directories(root / "photos");
        db = std::move(core::db::Database::open((root / core::db::kCatalogueFileName).string())).value();
        cache = std::make_shared<image::ThumbnailCache>((root / "thumbnails").string());
        context = std::make_shared<desktop::protocol::SchemeContext>("corvane-app://page");
        context->register_state({db, cache});
        const auto jpeg = photo_jpeg(640, 480, 8, 85, 9);
        (void)db->with_conn([&](core::db::Connection& conn) -> core::Status {
            for (int i = 0; i < kServed; ++i) {
                const std::string id = "asset-" + std::to_string(i);
                const std::string path = (root / "photos" / (id + ".jpg")).string();
                write(path, jpeg);
                core::model::Asset asset;
                asset.id = id;
                core::model::AssetFile file;
                file.id = id + "-file";
                file.asset_id = id;
                file.file_path = path;
                CV_TRY(core::db::AssetRepository::create_asset(conn, asset, {file}));
                uris.push_back("corvane://thumbnail/" + id + "/grid?v=1");
            }
            return core::ok();
        });
        for (const auto& uri : uris)
            (void)desktop::protocol::handle_corvane_request(*context, uri);
    }
};

Served& served() {
    static Served s;
    return s;
}

void report_latencies(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["requests"] = static_cast<double>(micros.size());
}

void BM_ServeCachedThumbnails_Handler(benchmark::State& state) {
    auto& s = served();
    std::vector<double> micros;
    for (auto _ : state) {
        for (const auto& uri : s.uris) {
            const auto start = Clock::now();
            auto response = desktop::protocol::handle_corvane_request(*s.context, uri);
            micros.push_back(seconds_since(start) * 1e6);
            if (response.status != 200) state.SkipWithError("not served");
            benchmark::DoNotOptimize(response);
        }
    }
    report_latencies(state, micros);
}
BENCHMARK(BM_ServeCachedThumbnails_Handler)->Unit(benchmark::kMillisecond);

// The same 1,000 requests queued at once, as a scrolling grid asks for them: latency from the
// queueing to the answer, on the four decode threads.
void BM_ServeCachedThumbnails_DecodePool(benchmark::State& state) {
    auto& s = served();
    std::vector<double> micros;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable done;
        size_t remaining = s.uris.size();
        for (const auto& uri : s.uris) {
            const auto start = Clock::now();
            desktop::protocol::spawn_decode(s.context, uri, [&, start](desktop::protocol::Response) {
                const double us = seconds_since(start) * 1e6;
                std::lock_guard lock(mutex);
                micros.push_back(us);
                if (--remaining == 0) done.notify_one();
            });
        }
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return remaining == 0; });
    }
    report_latencies(state, micros);
}
BENCHMARK(BM_ServeCachedThumbnails_DecodePool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
