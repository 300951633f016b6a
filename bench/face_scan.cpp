// The face scan of a shoot through the real job (workers, the one saving thread, regrouping every 20 photos
// and once more at the end, merging by clothing) and the real one-photo pipeline (detector, landmarks,
// prints, clothing colours), at 1, 2 and 3 workers: faces and photos scanned per second, median of three
// runs. The shoot is made of real photos: python3-skimage's astronaut and cameraman and opencv-doc's
// footballer, alone, mirrored, doubled in size and side by side, at two JPEG qualities, and a few photos
// without a face.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane/ai/face_scan.hpp"
#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/faces.hpp"
#include "corvane/core/log.hpp"
#include "corvane/image/analysis.hpp"
#include "corvane/image/image.hpp"
#include "support.hpp"

namespace {

using namespace corvane;
using image::Pixels;

constexpr const char* kShoot = "shoot";
const std::filesystem::path kSkimageData = "/usr/lib/python3/dist-packages/skimage/data";
const std::filesystem::path kOpencvData = "/usr/share/doc/opencv-doc/examples/data";

std::optional<Pixels> load(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) return std::nullopt;
    auto img = image::load_analysis_image(path.string(), 2048, {});
    if (!img) return std::nullopt;
    auto px = img->rgb8();
    if (!px || px->channels == 0) return std::nullopt;
    // Three channels from here on, whatever the file held.
    Pixels out{px->width, px->height, 3, std::vector<uint8_t>(size_t{px->width} * px->height * 3)};
    for (uint32_t y = 0; y < px->height; ++y)
        for (uint32_t x = 0; x < px->width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                out.data[(size_t{y} * px->width + x) * 3 + c] = px->at(x, y, std::min(c, px->channels - 1));
    return out;
}

Pixels mirrored(const Pixels& p) {
    Pixels out{p.width, p.height, 3, std::vector<uint8_t>(p.data.size())};
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                out.data[(size_t{y} * p.width + x) * 3 + c] = p.at(p.width - 1 - x, y, c);
    return out;
}

Pixels doubled(const Pixels& p) {
    Pixels out{p.width * 2, p.height * 2, 3, std::vector<uint8_t>(p.data.size() * 4)};
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                out.data[(size_t{y} * out.width + x) * 3 + c] = p.at(x / 2, y / 2, c);
    return out;
}

// The pictures left to right on a grey ground as high as the highest.
Pixels side_by_side(const std::vector<const Pixels*>& parts) {
    uint32_t width = 0;
    uint32_t height = 0;
    for (const auto* p : parts) {
        width += p->width;
        height = std::max(height, p->height);
    }
    Pixels out{width, height, 3, std::vector<uint8_t>(size_t{width} * height * 3, 128)};
    uint32_t left = 0;
    for (const auto* p : parts) {
        for (uint32_t y = 0; y < p->height; ++y)
            for (uint32_t x = 0; x < p->width; ++x)
                for (uint32_t c = 0; c < 3; ++c)
                    out.data[(size_t{y} * width + left + x) * 3 + c] = p->at(x, y, c);
        left += p->width;
    }
    return out;
}

struct Shoot {
    test::Catalogue cat;
    size_t photos = 0;
    std::string missing;  // why the shoot could not be made
};

Shoot& shoot() {
    static Shoot* made = [] {
        core::log::set_filter("warn");
        auto* s = new Shoot;
        const auto astronaut = load(kSkimageData / "astronaut.png");
        const auto cameraman = load(kSkimageData / "camera.png");
        const auto footballer = load(kOpencvData / "messi5.jpg");
        if (!astronaut || !cameraman || !footballer) {
            s->missing =
                "python3-skimage's astronaut.png and camera.png or opencv-doc's messi5.jpg are missing";
            return s;
        }
        std::vector<Pixels> pictures;
        for (const auto* p : {&*astronaut, &*cameraman, &*footballer}) {
            pictures.push_back(*p);
            pictures.push_back(mirrored(*p));
            pictures.push_back(doubled(*p));
            pictures.push_back(mirrored(doubled(*p)));
        }
        pictures.push_back(side_by_side({&*astronaut, &*cameraman}));
        pictures.push_back(side_by_side({&*cameraman, &*footballer}));
        pictures.push_back(side_by_side({&*footballer, &*astronaut}));
        pictures.push_back(side_by_side({&*astronaut, &*cameraman, &*footballer}));
        for (const char* name : {"fruits.jpg", "building.jpg", "HappyFish.jpg"}) {
            if (auto p = load(kOpencvData / name)) pictures.push_back(std::move(*p));
        }
        std::vector<std::string> paths;
        for (const int quality : {92, 75}) {
            for (const auto& p : pictures) {
                auto img = image::Image::from_pixels(p);
                auto jpeg =
                    img ? image::encode_jpeg(*img, quality) : core::Result<std::vector<uint8_t>>(img.error());
                if (!jpeg) {
                    s->missing = "a photo of the shoot could not be written: " + jpeg.error().text();
                    return s;
                }
                paths.push_back(s->cat.dir.write("photo-" + std::to_string(paths.size()) + ".jpg", *jpeg));
            }
        }
        auto stored = s->cat.db->with_conn([&](core::db::Connection& c) -> core::Status {
            core::model::Session session;
            session.id = kShoot;
            session.name = kShoot;
            session.destination_dir = s->cat.dir.str();
            CV_TRY(core::db::SessionRepository::create_folder_session(c, session));
            std::vector<std::string> ids;
            for (size_t i = 0; i < paths.size(); ++i) {
                ids.push_back("photo-" + std::to_string(i));
                const auto photo = test::sample_asset(ids.back(), static_cast<int64_t>(i + 1), paths[i]);
                CV_TRY(core::db::AssetRepository::create_asset(c, photo.asset, photo.files));
            }
            return core::db::SessionRepository::add_assets_to_session(c, kShoot, ids);
        });
        if (!stored) {
            s->missing = "the shoot could not be catalogued: " + stored.error().text();
            return s;
        }
        s->photos = paths.size();
        // The models are built on first use and kept for the process: built here, outside every timing.
        auto warm = ai::faces::scan_asset(*s->cat.db, "photo-0");
        if (!warm) s->missing = "the face pipeline failed: " + warm.error().text();
        return s;
    }();
    return *made;
}

core::Status forget_faces(core::db::Database& db) {
    return db.with_conn([](core::db::Connection& c) { return core::faces::clear_session_faces(c, kShoot); });
}

core::Result<int64_t> stored_faces(core::db::Database& db) {
    return db.with_read([](core::db::Connection& c) -> core::Result<int64_t> {
        CV_ASSIGN(auto stmt, c.prepare("SELECT COUNT(*) FROM face_prints"));
        CV_ASSIGN(const bool found, stmt.step());
        if (!found) return int64_t{0};
        auto row = stmt.row();
        const auto n = row.i64(0);
        CV_TRY(row.status());
        return n;
    });
}

void BM_FaceScanShoot(benchmark::State& state) {
    auto& s = shoot();
    if (!s.missing.empty()) {
        state.SkipWithError(s.missing.c_str());
        return;
    }
    const auto workers = static_cast<uint32_t>(state.range(0));
    const std::atomic<bool> cancel{false};
    int64_t faces = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!forget_faces(*s.cat.db)) {
            state.SkipWithError("the faces of the last run could not be cleared");
            return;
        }
        state.ResumeTiming();
        auto scanned = ai::faces::scan_session_with(
            *s.cat.db, kShoot, cancel, [](uint32_t, bool, bool) {}, ai::faces::scan_asset, workers);
        state.PauseTiming();
        auto counted = stored_faces(*s.cat.db);
        if (!scanned || !counted) {
            state.SkipWithError("the face scan failed");
            return;
        }
        faces += *counted;
        state.ResumeTiming();
    }
    state.counters["photos"] = static_cast<double>(s.photos);
    state.counters["faces"] = static_cast<double>(faces) / static_cast<double>(state.iterations());
    state.counters["photos/s"] =
        benchmark::Counter(static_cast<double>(s.photos * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["faces/s"] = benchmark::Counter(static_cast<double>(faces), benchmark::Counter::kIsRate);
}
// Whole scans of a few seconds each, timed by the clock on the wall (the work is on the workers' threads);
// other programs share the machine, so the median of three is the figure.
BENCHMARK(BM_FaceScanShoot)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
