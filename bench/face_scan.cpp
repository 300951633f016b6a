// The face scan of a shoot through the real job (workers, the one saving thread, regrouping every 20 photos
// and once more at the end, merging by clothing) and the real one-photo pipeline (detector, landmarks,
// prints, clothing colours), at 1, 2 and 3 workers: faces and photos scanned per second, median of three
// runs. The shoot is made of real photos: python3-skimage's astronaut and cameraman and opencv-doc's
// footballer, alone, mirrored, doubled in size and side by side, at two JPEG qualities, and a few photos
// without a face.
#include <benchmark/benchmark.h>
#include <time.h>
#include <vips/vips.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "corvane/ai/face_pipeline.hpp"
#include "corvane/ai/face_scan.hpp"
#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/faces.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/commands.hpp"
#include "corvane/desktop/loopback_host.hpp"
#include "corvane/desktop/state.hpp"
#include "corvane/image/analysis.hpp"
#include "corvane/image/image.hpp"
#include "http_client.hpp"
#include "support.hpp"

namespace {

using namespace corvane;
using image::Pixels;

// Serves as both id and name of the session. The small and the 24 MP shoot can share it because
// each has a catalogue of its own.
constexpr const char* kShoot = "shoot";
const std::filesystem::path kSkimageData = "/usr/lib/python3/dist-packages/skimage/data";
const std::filesystem::path kOpencvData = "/usr/share/doc/opencv-doc/examples/data";

// Gives nothing for a file that is absent, cannot be decoded or has no channels; the caller
// decides whether that ends the set-up or just leaves a picture out.
std::optional<Pixels> load(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) return std::nullopt;
    auto img = image::load_analysis_image(path.string(), 2048, {});
    if (!img) return std::nullopt;
    auto px = img->rgb8();
    // With no channels, the unsigned `channels - 1` below would wrap round to a huge number.
    if (!px || px->channels == 0) return std::nullopt;
    // Three channels from here on, whatever the file held.
    Pixels out{px->width, px->height, 3, std::vector<uint8_t>(size_t{px->width} * px->height * 3)};
    // A channel that the file lacks is taken from its last one: grey becomes three equal values,
    // and of four channels the fourth is dropped.
    for (uint32_t y = 0; y < px->height; ++y)
        for (uint32_t x = 0; x < px->width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                out.data[(size_t{y} * px->width + x) * 3 + c] = px->at(x, y, std::min(c, px->channels - 1));
    return out;
}

// Expects three channels, as load() gives them, because the new buffer takes its size from the old
// one.
Pixels mirrored(const Pixels& p) {
    Pixels out{p.width, p.height, 3, std::vector<uint8_t>(p.data.size())};
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                out.data[(size_t{y} * p.width + x) * 3 + c] = p.at(p.width - 1 - x, y, c);
    return out;
}

// Repeats each pixel in a 2 x 2 block, without smoothing: the pixel at (5, 3) comes from (2, 1).
// Twice the width and twice the height need four times the bytes.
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
    // The buffer starts as grey 128, and that is what stays below a picture lower than the highest
    // one, since the pictures are aligned at the top.
    Pixels out{width, height, 3, std::vector<uint8_t>(size_t{width} * height * 3, 128)};
    uint32_t left = 0;
    // `left` is the sum of the widths already placed, so the pictures neither overlap nor leave a
    // gap.
    for (const auto* p : parts) {
        for (uint32_t y = 0; y < p->height; ++y)
            for (uint32_t x = 0; x < p->width; ++x)
                for (uint32_t c = 0; c < 3; ++c)
                    out.data[(size_t{y} * width + left + x) * 3 + c] = p->at(x, y, c);
        left += p->width;
    }
    return out;
}

// An empty `missing` is the sign that the shoot can be used; a bench has to look at it before it
// touches the rest.
struct Shoot {
    test::Catalogue cat;
    size_t photos = 0;
    std::string missing;  // why the shoot could not be made
};

// Built on the first call and not deleted, so the reference holds until the process ends. A failed
// set-up is kept too, and later calls report the same reason without trying again.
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
        // Three photos in four forms each make 12 pictures, and the groups add four.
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
        // These may be absent: a missing one just makes the shoot smaller. With the three present
        // there are 19 pictures, and 38 photos at the two qualities.
        for (const char* name : {"fruits.jpg", "building.jpg", "HappyFish.jpg"}) {
            if (auto p = load(kOpencvData / name)) pictures.push_back(std::move(*p));
        }
        std::vector<std::string> paths;
        for (const int quality : {92, 75}) {
            for (const auto& p : pictures) {
                // A failed conversion is passed on as the error of the encoding, so one check
                // covers both steps.
                auto img = image::Image::from_pixels(p);
                auto jpeg =
                    img ? image::encode_jpeg(*img, quality) : core::Result<std::vector<uint8_t>>(img.error());
                if (!jpeg) {
                    s->missing = "a photo of the shoot could not be written: " + jpeg.error().text();
                    return s;
                }
                // The number runs on across the qualities: with 19 pictures, the first one at
                // quality 75 is photo-19.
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
            // Asset photo-i gets paths[i], which was written as photo-i.jpg, so id and file name
            // agree.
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
        // Set after the photos are catalogued, and used as the photo count of each scan in the
        // rates.
        s->photos = paths.size();
        // The models are built on first use and kept for the process: built here, outside every timing.
        auto warm = ai::face_scan::scan_asset(*s->cat.db, "photo-0");
        if (!warm) s->missing = "the face pipeline failed: " + warm.error().text();
        return s;
    }();
    return *made;
}

// Called before each scan, the first included, because the warm-up has already been over one photo
// and a count must belong to a single scan.
core::Status forget_faces(core::db::Database& db) {
    return db.with_conn([](core::db::Connection& c) { return core::faces::clear_session_faces(c, kShoot); });
}

// Counts the whole table without naming a session, which is right as long as the catalogue holds
// this one shoot.
core::Result<int64_t> stored_faces(core::db::Database& db) {
    return db.with_read([](core::db::Connection& c) -> core::Result<int64_t> {
        CV_ASSIGN(auto stmt, c.prepare("SELECT COUNT(*) FROM face_prints"));
        CV_ASSIGN(const bool found, stmt.step());
        if (!found) return int64_t{0};
        auto row = stmt.row();
        // The value is read first and the row's status asked after it; the number may be used once
        // the status is good.
        const auto n = row.i64(0);
        CV_TRY(row.status());
        return n;
    });
}

// The argument is the number of workers. Clearing and counting happen with the timer paused, so
// the measured time is that of the scan.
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
        // The progress callback does nothing and `cancel` stays false, so the scan runs to its end
        // unless it fails.
        auto scanned = ai::face_scan::scan_session_with(
            *s.cat.db, kShoot, cancel, [](uint32_t, bool, bool) {}, ai::face_scan::scan_asset, workers);
        state.PauseTiming();
        auto counted = stored_faces(*s.cat.db);
        if (!scanned || !counted) {
            state.SkipWithError("the face scan failed");
            return;
        }
        // Summed over the passes: the "faces" counter divides by the iterations again, while
        // "faces/s" takes the sum as it is.
        faces += *counted;
        state.ResumeTiming();
    }
    state.counters["photos"] = static_cast<double>(s.photos);
    state.counters["faces"] = static_cast<double>(faces) / static_cast<double>(state.iterations());
    // kIsRate divides by the measured time, which is wall time here because the bench is
    // registered with UseRealTime.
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

// 24 MP camera JPEGs (6000 x 4000) of the same real photos: one face filling the frame, one large face
// on a real background, and groups of smaller faces pasted into a large background, where the detector's
// tiles are what finds them. Each pasted photo holds one face; a stored face counts as found when its
// centre lies in a pasted photo's place, and as extra otherwise (or when a place has two).
struct Place {
    // Stored face boxes are compared with these numbers directly, so both have to be fractions of
    // the frame and not pixels.
    double x0, y0, x1, y1;  // fractions of the frame
};

// paths[i], places[i] and the asset "big-i" describe the same photo, and tally_faces() relies on
// that order. As with the smaller shoot, an empty `missing` means that it can be used.
struct BigShoot {
    test::Catalogue cat;
    std::vector<std::string> paths;
    std::vector<std::vector<Place>> places;
    std::string missing;
};

constexpr int kBigW = 6000;
constexpr int kBigH = 4000;

// Hands the reference over to image::Image: the callers here do not unref what a libvips call gave
// them.
image::Image vips_owned(VipsImage* v) {
    return image::Image(v);
}

// The file decoded whole, three bands.
std::optional<image::Image> vips_load(const std::filesystem::path& path) {
    // Random access, because a decoded picture is read more than once: the building and the home
    // are each the ground of two frames, and the faces are pasted again and again.
    VipsImage* v = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_RANDOM, nullptr);
    if (!v) return std::nullopt;
    image::Image img = vips_owned(v);
    // Grey is turned into sRGB and a fourth band is cut off, so that a pasted photo and its ground
    // have the same bands when vips_insert joins them. Other band counts pass unchanged.
    if (img.bands() == 1) {
        VipsImage* out = nullptr;
        if (vips_colourspace(img.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return std::nullopt;
        img = vips_owned(out);
    } else if (img.bands() == 4) {
        VipsImage* out = nullptr;
        if (vips_extract_band(img.get(), &out, 0, "n", 3, nullptr) != 0) return std::nullopt;
        img = vips_owned(out);
    }
    return img;
}

// Width and height get factors of their own, so the picture is stretched when the target has
// another aspect. The grounds are fitted to 6000 x 4000 this way.
std::optional<image::Image> scaled_to(const image::Image& img, int width, int height) {
    VipsImage* out = nullptr;
    if (vips_resize(img.get(), &out, static_cast<double>(width) / img.width(), "vscale",
                    static_cast<double>(height) / img.height(), "kernel", VIPS_KERNEL_CUBIC, nullptr) != 0)
        return std::nullopt;
    return vips_owned(out);
}

std::optional<image::Image> mirrored_image(const image::Image& img) {
    VipsImage* out = nullptr;
    if (vips_flip(img.get(), &out, VIPS_DIRECTION_HORIZONTAL, nullptr) != 0) return std::nullopt;
    return vips_owned(out);
}

// `photo` is borrowed: the image has to live until the frame is composed.
struct Paste {
    const image::Image* photo;
    int x, y, width;  // in the frame; the height keeps the photo's aspect
    bool mirror = false;
};

// Pastes the photos in list order and adds one place for each to `places`, in the same order. On
// failure `places` may be partly filled, so the caller must drop it along with the frame.
std::optional<image::Image> composed(const image::Image& ground, const std::vector<Paste>& pastes,
                                     std::vector<Place>& places) {
    auto frame = scaled_to(ground, kBigW, kBigH);
    if (!frame) return std::nullopt;
    for (const auto& p : pastes) {
        // The height is worked out in double, as a division of whole numbers would cut the
        // fraction off before the rounding. A square photo pasted 900 wide becomes 900 high.
        const int height = static_cast<int>(
            std::lround(static_cast<double>(p.width) * p.photo->height() / p.photo->width()));
        auto part = scaled_to(*p.photo, p.width, height);
        if (part && p.mirror) part = mirrored_image(*part);
        if (!part) return std::nullopt;
        VipsImage* out = nullptr;
        // Without the expand option the result keeps the size of the frame, and what reaches over
        // its edge is cut off. Each result is the ground for the next paste.
        if (vips_insert(frame->get(), part->get(), &out, p.x, p.y, nullptr) != 0) return std::nullopt;
        frame = vips_owned(out);
        // A square photo at (1200, 200), 3600 wide, gets the place 0.2 to 0.8 across and 0.05 to
        // 0.95 down: 4800 / 6000 and 3800 / 4000 are its far edges.
        places.push_back({static_cast<double>(p.x) / kBigW, static_cast<double>(p.y) / kBigH,
                          static_cast<double>(p.x + p.width) / kBigW,
                          static_cast<double>(p.y + height) / kBigH});
    }
    return frame;
}

// Also built on the first call and kept for the process, with its failure reason if there is one.
// All six sample photos are required here.
BigShoot& big_shoot() {
    static BigShoot* made = [] {
        core::log::set_filter("warn");
        auto* s = new BigShoot;
        const auto astronaut = vips_load(kSkimageData / "astronaut.png");
        const auto cameraman = vips_load(kSkimageData / "camera.png");
        const auto footballer = vips_load(kOpencvData / "messi5.jpg");
        const auto building = vips_load(kOpencvData / "building.jpg");
        const auto fruits = vips_load(kOpencvData / "fruits.jpg");
        const auto home = vips_load(kOpencvData / "home.jpg");
        if (!astronaut || !cameraman || !footballer || !building || !fruits || !home) {
            s->missing = "python3-skimage's or opencv-doc's sample photos are missing";
            return s;
        }
        // These point into the optionals above, which live to the end of the lambda and so past
        // the encoding of the last frame.
        const image::Image* a = &*astronaut;
        const image::Image* c = &*cameraman;
        const image::Image* f = &*footballer;
        // The frames hold 1, 1, 3, 5, 5 and 0 faces, so a scan that finds them all reports 15 in
        // "faces_found". The first and the last have no pastes: the picture itself fills the
        // frame.
        const std::vector<std::pair<const image::Image*, std::vector<Paste>>> frames = {
            {f, {}},
            {&*building, {{a, 1200, 200, 3600}}},
            {&*home, {{a, 300, 900, 1400}, {f, 2000, 1200, 2000}, {c, 4300, 800, 1400, true}}},
            {&*building,
             {{a, 400, 2400, 900},
              {a, 1500, 2500, 900, true},
              {c, 2600, 2300, 900},
              {f, 3700, 2500, 1400},
              {a, 5100, 2600, 700}}},
            {&*home,
             {{a, 300, 300, 600},
              {c, 1200, 2800, 600},
              {f, 2400, 1500, 900},
              {a, 3800, 500, 600, true},
              {c, 4900, 3000, 600, true}}},
            {&*fruits, {}},
        };
        for (const auto& [ground, pastes] : frames) {
            std::vector<Place> places;
            // A photo that fills the frame is its one place.
            auto frame =
                pastes.empty() ? scaled_to(*ground, kBigW, kBigH) : composed(*ground, pastes, places);
            // Just the footballer's frame is a place as a whole. The fruits get none, so a face
            // reported there counts as extra.
            if (pastes.empty() && ground == f) places.push_back({0, 0, 1, 1});
            // A frame that could not be made is turned into an error here, which leaves one check
            // for composing and encoding.
            auto jpeg = frame ? image::encode_jpeg(*frame, 90)
                              : core::Result<std::vector<uint8_t>>(
                                    core::AppError::make(core::AppErrorCode::InternalError, "compose"));
            if (!jpeg) {
                s->missing = "a 24 MP photo could not be written";
                return s;
            }
            s->paths.push_back(s->cat.dir.write("big-" + std::to_string(s->paths.size()) + ".jpg", *jpeg));
            // Added right after the path, which keeps the two lists in step; a frame without faces
            // adds an empty list.
            s->places.push_back(std::move(places));
        }
        auto stored = s->cat.db->with_conn([&](core::db::Connection& conn) -> core::Status {
            core::model::Session session;
            session.id = kShoot;
            session.name = kShoot;
            session.destination_dir = s->cat.dir.str();
            CV_TRY(core::db::SessionRepository::create_folder_session(conn, session));
            std::vector<std::string> ids;
            for (size_t i = 0; i < s->paths.size(); ++i) {
                ids.push_back("big-" + std::to_string(i));
                const auto photo = test::sample_asset(ids.back(), static_cast<int64_t>(i + 1), s->paths[i]);
                CV_TRY(core::db::AssetRepository::create_asset(conn, photo.asset, photo.files));
            }
            return core::db::SessionRepository::add_assets_to_session(conn, kShoot, ids);
        });
        if (!stored) {
            s->missing = "the 24 MP shoot could not be catalogued: " + stored.error().text();
            return s;
        }
        // Gets the models built before the timing, also when the benches of the smaller shoot are
        // not run.
        auto warm = ai::face_scan::scan_asset(*s->cat.db, "big-0");
        if (!warm) s->missing = "the face pipeline failed: " + warm.error().text();
        return s;
    }();
    return *made;
}

// The process clock adds up the CPU time of the threads, including those that have already ended,
// so the workers' time counts even if they are gone when the scan returns.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Counts the calling thread alone, so whatever is measured with it has to run on that thread.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// OpenCV's own decode of the same files plus YuNet on the picture as the scan hands it to YuNet (the
// longer side at 640): the least a face scan must do. Debian's OpenCV 4.6 cannot read this YuNet model
// (its FaceDetectorYN fails in the network's import), so the model runs on the scan's own engine.
double opencv_anchor_cpu_per_photo(const BigShoot& s) {
    // Worked out on the first call and kept, so both 24 MP benches are set against the same
    // figure. Later calls do not look at their argument, which is the same shoot each time.
    static const double per_photo = [&] {
        // Keeps OpenCV's own work on the calling thread, where thread_cpu_seconds() can see it.
        cv::setNumThreads(1);
        double best = 1e30;
        // The lowest of three runs is kept, being the one least disturbed by other programs; 1e30
        // is merely larger than any real figure.
        for (int run = 0; run < 3; ++run) {
            const double start = thread_cpu_seconds();
            for (const auto& path : s.paths) {
                const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
                // For 6000 x 4000 the factor is 640 / 6000, about 0.107, and the small picture is
                // 640 x 427.
                const double scale = 640.0 / std::max(bgr.cols, bgr.rows);
                cv::Mat small;
                cv::resize(bgr, small, cv::Size(), scale, scale, cv::INTER_AREA);
                // imread delivers blue first, while the pixels handed on are in the order red,
                // green, blue.
                cv::cvtColor(small, small, cv::COLOR_BGR2RGB);
                // Copies the picture as one block, which holds because OpenCV has just allocated
                // it without gaps between the rows.
                Pixels px{static_cast<uint32_t>(small.cols), static_cast<uint32_t>(small.rows), 3,
                          std::vector<uint8_t>(small.data, small.data + small.total() * 3)};
                auto img = image::Image::from_pixels(px);
                // No measurement can be negative, so a negative "opencv_s/photo" marks a picture
                // that could not be converted.
                if (!img) return -1.0;
                auto faces = ai::face_scan::yunet::YunetDetector::detect_faces_above(*img, 0.8F);
                benchmark::DoNotOptimize(faces);
            }
            best = std::min(best, (thread_cpu_seconds() - start) / static_cast<double>(s.paths.size()));
        }
        return best;
    }();
    return per_photo;
}

struct Tally {
    int64_t found = 0;
    int64_t extra = 0;
};

// Goes through the photos in order and matches the stored faces of each with its places. A box at
// (0.4, 0.3), 0.2 wide and 0.3 high, has its centre at (0.5, 0.45); in the second frame that lies
// in the place from (0.2, 0.05) to (0.8, 0.95) and counts as found.
core::Result<Tally> tally_faces(const BigShoot& s) {
    return s.cat.db->with_read([&](core::db::Connection& conn) -> core::Result<Tally> {
        Tally t;
        for (size_t i = 0; i < s.paths.size(); ++i) {
            CV_ASSIGN(auto stmt,
                      conn.prepare("SELECT x, y, width, height FROM face_prints WHERE asset_id = ?1"));
            stmt.bind(1, "big-" + std::to_string(i));
            std::vector<int> hits(s.places[i].size(), 0);
            while (true) {
                CV_ASSIGN(const bool more, stmt.step());
                if (!more) break;
                auto row = stmt.row();
                // x and y are taken as the corner of the box, so half its size leads to the
                // centre. The status is asked once, after the four values are read.
                const double cx = row.f64(0) + row.f64(2) / 2;
                const double cy = row.f64(1) + row.f64(3) / 2;
                CV_TRY(row.status());
                bool placed = false;
                for (size_t k = 0; k < s.places[i].size() && !placed; ++k) {
                    const auto& p = s.places[i][k];
                    // True just for the first face in a place. A second one raises the hits to 2,
                    // stays unplaced and ends up as extra, unless a later place takes it. The
                    // edges belong to the place, so a centre on an edge shared by two places goes
                    // to the first one still without a face.
                    if (cx >= p.x0 && cx <= p.x1 && cy >= p.y0 && cy <= p.y1) placed = ++hits[k] == 1;
                }
                if (!placed) ++t.extra;
            }
            // Counts places and not faces, so several faces in one place cannot raise `found` by
            // more than one.
            for (const int h : hits)
                t.found += h > 0 ? 1 : 0;
        }
        return t;
    });
}

// CPU seconds of the whole process per 24 MP photo (the workers' and the saving thread's), against
// the OpenCV anchor measured in the same run; with 1 and 3 workers, whose wall times give the speed-up.
void BM_FaceScan24MP(benchmark::State& state) {
    auto& s = big_shoot();
    if (!s.missing.empty()) {
        state.SkipWithError(s.missing.c_str());
        return;
    }
    // Measured ahead of the loop, and just once for the process, so it adds nothing to the scan's
    // time.
    const double anchor = opencv_anchor_cpu_per_photo(s);
    const auto workers = static_cast<uint32_t>(state.range(0));
    const std::atomic<bool> cancel{false};
    double cpu = 0;
    // Overwritten by each pass while `cpu` is summed: the face counters show the last scan, the
    // CPU figure an average.
    Tally tally;
    for (auto _ : state) {
        state.PauseTiming();
        if (!forget_faces(*s.cat.db)) {
            state.SkipWithError("the faces of the last run could not be cleared");
            return;
        }
        state.ResumeTiming();
        // Read directly before and after the scan, so clearing and counting stay out of the CPU
        // figure as they do out of the wall time.
        const double start = process_cpu_seconds();
        auto scanned = ai::face_scan::scan_session_with(
            *s.cat.db, kShoot, cancel, [](uint32_t, bool, bool) {}, ai::face_scan::scan_asset, workers);
        cpu += process_cpu_seconds() - start;
        state.PauseTiming();
        auto counted = tally_faces(s);
        if (!scanned || !counted) {
            state.SkipWithError("the face scan failed");
            return;
        }
        tally = *counted;
        state.ResumeTiming();
    }
    const double photos = static_cast<double>(s.paths.size() * state.iterations());
    state.counters["photos"] = static_cast<double>(s.paths.size());
    // An example: 12 CPU seconds for one pass over six photos are 2 seconds per photo, and with an
    // anchor of 0.5 "x_opencv" is 4.
    state.counters["cpu_s/photo"] = cpu / photos;
    state.counters["opencv_s/photo"] = anchor;
    state.counters["x_opencv"] = cpu / photos / anchor;
    state.counters["faces_found"] = static_cast<double>(tally.found);
    state.counters["faces_extra"] = static_cast<double>(tally.extra);
    state.counters["photos/s"] = benchmark::Counter(photos, benchmark::Counter::kIsRate);
}
// The repetitions run the function anew, but the shoot and the anchor are kept from the first
// time, so just the scans are repeated. The report holds the aggregates, the median among them.
BENCHMARK(BM_FaceScan24MP)
    ->Arg(1)
    ->Arg(3)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same scan as the user starts it: `faces_scan` through the loopback host, on a folder of the same
// 24 MP photos added as a library root, timed to the command's answer. Its CPU seconds per photo set
// against the in-process figure above say what the command layer adds.
struct ServedShoot {
    // The host is built on a reference to `*handler`, so the handler has to outlive it; declared
    // in this order, the host would be destroyed first.
    std::filesystem::path dir;
    std::string session_id;
    std::shared_ptr<desktop::EventHub> events = std::make_shared<desktop::EventHub>();
    std::unique_ptr<desktop::CommandHandler> handler;
    std::unique_ptr<desktop::LoopbackHost> host;
    uint16_t port = 0;
    std::string missing;
    // The token has to be the one that the host is given when served_shoot() creates it.
    const std::vector<std::pair<std::string, std::string>> headers = {{"X-Corvane-Token", "bench"}};

    // Returns with the command's answer, so clocks read round the call cover the whole command.
    desktop::HttpAnswer invoke(const std::string& command, const std::string& body) const {
        return desktop::http_request(port, "POST", "/invoke/" + command, headers, body);
    }
};

// Sets up a second catalogue, with copies of the photos, in a folder inside the big shoot's own.
// Faces stored through the host therefore do not mix with those of the in-process bench.
ServedShoot& served_shoot(const BigShoot& big) {
    static ServedShoot* made = [&] {
        auto* s = new ServedShoot;
        s->dir = std::filesystem::path(big.cat.dir.str()) / "served";
        const auto folder = s->dir / "Photos" / "Shoot";
        std::filesystem::create_directories(folder);
        for (const auto& path : big.paths)
            std::filesystem::copy_file(path, folder / std::filesystem::path(path).filename());
        auto db = core::db::Database::open((s->dir / "corvane_library.db").string());
        if (!db) {
            s->missing = "the served catalogue could not be opened";
            return s;
        }
        s->handler = desktop::make_command_handler(desktop::Services{s->events, {}, {}, {}});
        // The state is registered before the host starts, so the first request already finds the
        // catalogue.
        s->handler->register_state(desktop::AppState::create(*db, (s->dir / "thumbnails").string(), "", ""));
        s->host = std::make_unique<desktop::LoopbackHost>(*s->handler, s->events, "bench",
                                                          desktop::placeholder_page());
        // Port 0 lets the system choose a free one, and the port that start() reports is the one
        // to ask. A host that did not start leaves 0 here.
        s->port = s->host->start(0).value_or(0);
        // The order matters: the root is added first, then the folder inside it is listed, and
        // last its session is asked for. The paths go into the JSON unescaped, so they must not
        // contain quotes or backslashes.
        const auto added =
            s->invoke("library_add_root", R"({"path":")" + (s->dir / "Photos").string() + R"("})");
        const auto listed = s->invoke("library_list_folder", R"({"path":")" + folder.string() + R"("})");
        const auto scope =
            s->invoke("library_scope", R"({"path":")" + folder.string() + R"(","create":true})");
        // Cuts the id out of the answer's text instead of parsing it, and so needs the key written
        // without a space after the colon. In {"session_id":"abc"} the key is found at 1 and is 14
        // long, the value starts at 15, the next quote is at 18, and "abc" remains.
        const std::string key = "\"session_id\":\"";
        const auto at = scope.body.find(key);
        if (added.status != 200 || listed.status != 200 || scope.status != 200 || at == std::string::npos) {
            s->missing = "the served folder could not be catalogued: " + scope.body;
            return s;
        }
        const auto from = at + key.size();
        s->session_id = scope.body.substr(from, scope.body.find('"', from) - from);
        return s;
    }();
    return *made;
}

// Depends on big_shoot() for the photos, so a failure there skips this bench before a host is
// started.
void BM_FaceScan24MPOverLoopback(benchmark::State& state) {
    auto& big = big_shoot();
    if (!big.missing.empty()) {
        state.SkipWithError(big.missing.c_str());
        return;
    }
    auto& s = served_shoot(big);
    if (!s.missing.empty()) {
        state.SkipWithError(s.missing.c_str());
        return;
    }
    // The same body serves for clearing and scanning. The commands are sent "sessionId", whereas
    // the scope's answer spells it "session_id".
    const std::string session = R"({"sessionId":")" + s.session_id + R"("})";
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Clears through the host, since the faces are in the served catalogue, which
        // forget_faces() on the big shoot would not reach.
        if (s.invoke("faces_clear", session).status != 200) {
            state.SkipWithError("the faces of the last run could not be cleared");
            return;
        }
        state.ResumeTiming();
        // Client and host share this process, so the figure includes both ends of the HTTP
        // exchange along with the scan.
        const double start = process_cpu_seconds();
        const auto answer = s.invoke("faces_scan", session);
        cpu += process_cpu_seconds() - start;
        if (answer.status != 200) {
            state.SkipWithError(("the face scan failed: " + answer.body).c_str());
            return;
        }
    }
    const double photos = static_cast<double>(big.paths.size() * state.iterations());
    state.counters["cpu_s/photo"] = cpu / photos;
    // When this bench is run by itself the anchor is measured here, after the loop, and again
    // stays out of the timing.
    state.counters["x_opencv"] = cpu / photos / opencv_anchor_cpu_per_photo(big);
    state.counters["photos/s"] = benchmark::Counter(photos, benchmark::Counter::kIsRate);
}
// No argument for the workers: the request does not name a number, so that is left to the command.
BENCHMARK(BM_FaceScan24MPOverLoopback)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
