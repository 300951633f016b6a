// Finishing a shoot of 2,000 photos (500 turned, 500 moved aside, every kept photo renamed)
// through the journalled finish, beside the same changes made by a plain loop of rename(2) and
// in-place orientation writes on a copy of the same shoot, in the same run. The counter `ratio`
// (finish time over loop time, journal and syncs included) is the figure that matters.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/decisions.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/finish.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/lib.hpp"
#include "exif_fixture.hpp"
#include "marked_shoot.hpp"

using namespace corvane::core;
namespace fs = std::filesystem;
namespace fx = corvane::test::exif_fixture;
using corvane::bench::marked_shoot::name_of;
using corvane::bench::marked_shoot::photo_bytes;

namespace {

// The program's threads share one malloc arena; before any thread starts, as there. With an arena
// each, the section's threads never met on its lock, and this bench gave 1.3 to 1.4 times where the
// program took 1.6 to 1.7.
const bool kOneArenaAsTheProgram = (corvane::desktop::share_one_malloc_arena(), true);

constexpr int kPhotos = 2000;
constexpr int kTurned = 500;
constexpr int kRejected = 500;

fs::path scratch(const std::string& name) {
    auto p = fs::temp_directory_path() /
             ("corvane-bench-finish-" + std::to_string(std::random_device{}()) + "-" + name);
    fs::create_directories(p);
    return p;
}

// With `raw`, camera RAW files without sidecars (their bytes are never read: turns and marks go
// into the sidecars).
void write_shoot(const fs::path& dir, int photos = kPhotos, size_t picture_bytes = 48 * 1024,
                 bool packet = false, bool raw = false) {
    for (int i = 0; i < photos; ++i)
        std::ofstream(dir / name_of(i, raw), std::ios::binary) << photo_bytes(i, picture_bytes, packet);
}

// The shoot in a new catalogue with its decisions: the first `turned` to turn, the next `rejected`
// rejected.
std::shared_ptr<db::Database> catalogue(const fs::path& dir, const fs::path& db_dir, int photos = kPhotos,
                                        int turned = kTurned, int rejected = kRejected, bool raw = false) {
    auto db = db::Database::open((db_dir / db::kCatalogueFileName).string()).value();
    std::vector<std::string> ids;
    (void)db->with_conn([&](db::Connection& conn) -> Status {
        model::Session session;
        session.id = "shoot";
        session.name = "Bench";
        session.destination_dir = dir.string();
        CV_TRY(db::SessionRepository::create_folder_session(conn, session));
        for (int i = 0; i < photos; ++i) {
            model::Asset asset;
            asset.id = "a" + std::to_string(i);
            asset.created_at = 1'700'000'000'000 + i * 1000;
            asset.imported_at = asset.created_at;
            model::AssetFile file;
            file.id = asset.id + "-f";
            file.asset_id = asset.id;
            file.file_role = raw ? model::FileRole::Raw : model::FileRole::Raster;
            file.file_path = (dir / name_of(i, raw)).string();
            file.file_size = static_cast<int64_t>(fs::file_size(file.file_path));
            file.modified_at = asset.created_at;
            CV_TRY(db::AssetRepository::create_asset(conn, asset, {file}));
            ids.push_back(asset.id);
        }
        return db::SessionRepository::add_assets_to_session(conn, "shoot", ids);
    });
    (void)decisions::rotate(*db, "shoot", std::vector<std::string>(ids.begin(), ids.begin() + turned), 90);
    (void)decisions::set_decision(
        *db, "shoot", std::vector<std::string>(ids.begin() + turned, ids.begin() + turned + rejected),
        decisions::Decision::Rejected);
    return db;
}

void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The same changes without a journal or a catalogue: write each turn in place, move each reject,
// rename each kept photo, then sync the folders.
void plain_loop(const fs::path& dir) {
    fs::create_directories(dir / "Rejected");
    int number = 1;
    for (int i = 0; i < kPhotos; ++i) {
        const fs::path path = dir / name_of(i);
        if (i < kTurned) (void)file_ops::write_exif_orientation(path.string(), 6);
        if (i >= kTurned && i < kTurned + kRejected) {
            ::rename(path.c_str(), (dir / "Rejected" / name_of(i)).c_str());
            continue;
        }
        char buf[32];
        std::snprintf(buf, sizeof buf, "Bench_%04d.jpg", number++);
        ::rename(path.c_str(), (dir / buf).c_str());
    }
    sync_dir(dir / "Rejected");
    sync_dir(dir);
}

void BM_FinishBesidePlainLoop(benchmark::State& state) {
    log::set_filter("error");
    for (auto _ : state) {
        state.PauseTiming();
        const auto shoot_dir = scratch("shoot");
        const auto db_dir = scratch("db");
        const auto loop_dir = scratch("loop");
        write_shoot(shoot_dir);
        write_shoot(loop_dir);
        auto db = catalogue(shoot_dir, db_dir);
        file_ops::RenameConfig rename;
        rename.session_name = "Bench";
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        auto done =
            finish::run(db, "shoot", {true, true, rename}, std::make_shared<std::atomic<bool>>(false), {});
        const auto t1 = std::chrono::steady_clock::now();
        plain_loop(loop_dir);
        const auto t2 = std::chrono::steady_clock::now();

        state.PauseTiming();
        if (!done) state.SkipWithError(done.error().text().c_str());
        const double finish_s = std::chrono::duration<double>(t1 - t0).count();
        const double loop_s = std::chrono::duration<double>(t2 - t1).count();
        state.counters["finish_s"] = finish_s;
        state.counters["loop_s"] = loop_s;
        state.counters["ratio"] = loop_s > 0 ? finish_s / loop_s : 0;
        db.reset();
        for (const auto& dir : {shoot_dir, db_dir, loop_dir})
            fs::remove_all(dir);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FinishBesidePlainLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// A finish of 600 photos (150 turned, 150 moved aside, every kept photo renamed, every photo rated
// and labelled) with the stars and labels for editors and without, each on its own copy of the
// shoot in the same run: every JPEG is given its XMP packet, which writes the file anew, or, when
// it holds a packet with padding, has it written in place. `on_s`, `off_s` and their `ratio` are
// the figures; `released_s` is how long the files the section replaced take to be closed after
// the run, which the photographer does not wait for; `section_s` the section's own span, from its
// opening to its last photo written. The arguments: photos, each picture's KiB
// (48 KiB as the bar is set on; 8 MiB as a camera's JPEG, on fewer photos), and the files: 0 JPEGs
// without a packet, 1 JPEGs with one, 2 RAW files without sidecars (the turns make 150, the marks
// the rest).
void BM_FinishWithStarsForEditors(benchmark::State& state) {
    log::set_filter("error");
    const int kMarkedPhotos = static_cast<int>(state.range(0));
    const size_t picture_bytes = static_cast<size_t>(state.range(1)) * 1024;
    // The middle of the rounds: one round alone swings with the disk's other work, and the first
    // of a process now and then takes much longer, the same for either variant.
    std::vector<double> rounds[2];
    std::vector<double> released;  // after the run with the section, until the files it replaced are closed
    std::vector<double> span;      // the section's photos, from its opening to its last
    for (auto _ : state) {
        state.PauseTiming();
        // Each variant goes first in every other round, and each starts on a file system with nothing
        // left to write: the section's syncs would otherwise pay for the other copy's writes and removal.
        const bool on_first = state.iterations() % 2 == 1;
        for (const bool marks : {on_first, !on_first}) {
            const auto shoot_dir = scratch(marks ? "marks-on" : "marks-off");
            const auto db_dir = scratch(marks ? "marks-on-db" : "marks-off-db");
            const bool raw = state.range(2) == 2;
            write_shoot(shoot_dir, kMarkedPhotos, picture_bytes, state.range(2) == 1, raw);
            auto db = catalogue(shoot_dir, db_dir, kMarkedPhotos, kMarkedPhotos / 4, kMarkedPhotos / 4, raw);
            std::vector<std::string> ids;
            for (int i = 0; i < kMarkedPhotos; ++i)
                ids.push_back("a" + std::to_string(i));
            for (uint8_t stars = 1; stars <= 5; ++stars) {
                std::vector<std::string> some;
                for (size_t i = stars - 1; i < ids.size(); i += 5)
                    some.push_back(ids[i]);
                (void)decisions::set_rating(*db, "shoot", some, stars);
                (void)decisions::set_color(*db, "shoot", some, static_cast<model::ColorLabel>(stars));
            }
            finish::FinishOptions options{true, true, file_ops::RenameConfig{}};
            options.rename->session_name = "Bench";
            options.editor_marks = marks;
            ::sync();
            state.ResumeTiming();
            const auto t0 = std::chrono::steady_clock::now();
            // The section's own span, from its opening to its last photo, beside the run's whole time.
            std::optional<std::chrono::steady_clock::time_point> opened, last;
            auto done = finish::run(db, "shoot", options, std::make_shared<std::atomic<bool>>(false),
                                    [&](const finish::FinishProgress& p) {
                                        if (p.section != finish::Section::Marks) return;
                                        last = std::chrono::steady_clock::now();
                                        if (!opened) opened = last;
                                    });
            rounds[marks ? 1 : 0].push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            state.PauseTiming();
            if (!done) state.SkipWithError(done.error().text().c_str());
            if (marks && opened) span.push_back(std::chrono::duration<double>(*last - *opened).count());
            if (marks) {
                const auto t1 = std::chrono::steady_clock::now();
                file_ops::wait_closed_later();
                released.push_back(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
            }
            db.reset();
            for (const auto& dir : {shoot_dir, db_dir})
                fs::remove_all(dir);
        }
        state.ResumeTiming();
    }
    const auto middle = [](std::vector<double> times) {
        if (times.empty()) return 0.0;
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };
    const double off = middle(rounds[0]);
    const double on = middle(rounds[1]);
    state.counters["off_s"] = off;
    state.counters["on_s"] = on;
    state.counters["ratio"] = off > 0 ? on / off : 0;
    state.counters["released_s"] = middle(released);
    state.counters["section_s"] = middle(span);
}
BENCHMARK(BM_FinishWithStarsForEditors)
    ->Args({600, 48, 0})
    ->Args({600, 48, 1})
    ->Args({600, 48, 2})
    ->Args({60, 8 * 1024, 0})
    ->Args({60, 8 * 1024, 1})
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

// The undo of a whole finish of 600 photos (150 turned, 150 moved aside, every kept photo renamed),
// as "Undo all" asks for it: every item moved to "undoing" before its file and back with the
// catalogue after. `undo_s` is the figure; the finish before it is not timed.
void BM_UndoOfAFinish(benchmark::State& state) {
    log::set_filter("error");
    constexpr int kUndoPhotos = 600;
    for (auto _ : state) {
        state.PauseTiming();
        const auto shoot_dir = scratch("undo-shoot");
        const auto db_dir = scratch("undo-db");
        write_shoot(shoot_dir, kUndoPhotos);
        auto db = catalogue(shoot_dir, db_dir, kUndoPhotos, 150, 150);
        file_ops::RenameConfig rename;
        rename.session_name = "Bench";
        auto done =
            finish::run(db, "shoot", {true, true, rename}, std::make_shared<std::atomic<bool>>(false), {});
        if (!done) state.SkipWithError(done.error().text().c_str());
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        auto undone =
            done ? finish::undo_run(db, "shoot", done->run_id, std::nullopt)
                 : Result<std::vector<finish::SectionUndo>>(AppError::make(AppErrorCode::InternalError, ""));
        const auto t1 = std::chrono::steady_clock::now();

        state.PauseTiming();
        if (done && !undone) state.SkipWithError(undone.error().text().c_str());
        uint64_t reverted = 0;
        if (undone) {
            for (const auto& section : *undone)
                reverted += section.reverted;
        }
        state.counters["undo_s"] = std::chrono::duration<double>(t1 - t0).count();
        state.counters["reverted"] = static_cast<double>(reverted);
        db.reset();
        for (const auto& dir : {shoot_dir, db_dir})
            fs::remove_all(dir);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_UndoOfAFinish)->Iterations(3)->Unit(benchmark::kMillisecond);
