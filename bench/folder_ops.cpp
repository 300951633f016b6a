// Folder operations of the library: moving a folder of many catalogued photos within one volume
// (a rename plus the rewrite of every stored path below it, so the cost per photo is the figure),
// and moving a folder to another volume through the verified staging copy, both for large files
// (throughput, with `cp -r` followed by `xxhsum -H3` on the same files in the same run for the
// ratio) and for many small ones (the cost per file). The second volume is a tmpfs the benchmark
// mounts itself; where mounting is not allowed those benchmarks say so and are skipped.
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/library/roots.hpp"
#include "corvane/core/library_ops/cross_volume.hpp"
#include "corvane/core/library_ops/folders.hpp"
#include "corvane/core/log.hpp"
#include "patterned_bytes.hpp"
#include "run_program.hpp"

using namespace corvane::core;
namespace fs = std::filesystem;

namespace {

constexpr int kRenamePhotos = 10000;
constexpr int kLargeFiles = 100;
constexpr size_t kLargeSize = 5u * 1000u * 1000u;
constexpr int kSmallFiles = 5000;
constexpr size_t kSmallSize = 8 * 1024;

fs::path scratch_root() {
    static const fs::path root = [] {
        auto p =
            fs::temp_directory_path() / ("corvane-bench-folders-" + std::to_string(std::random_device{}()));
        fs::create_directories(p);
        return p;
    }();
    return root;
}

// A tmpfs standing for a card or an external disk; none where mounting is not allowed.
struct Volume {
    fs::path path;
    std::string refusal;
    Volume() {
        path = scratch_root() / "volume";
        fs::create_directories(path);
        if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4g,mode=0755") != 0) {
            refusal = std::string("cannot mount a tmpfs here (") + std::strerror(errno) +
                      "): the folder move to another volume is not measured";
        }
    }
    ~Volume() {
        if (refusal.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
};

// Unmounts and removes everything on the way out; declared first, so it goes last.
struct Cleanup {
    Cleanup() { (void)scratch_root(); }
    ~Cleanup() {
        std::error_code ec;
        fs::remove_all(scratch_root(), ec);
    }
} cleanup;

Volume& volume() {
    static Volume v;
    return v;
}

std::shared_ptr<db::Database> open_catalogue(const std::string& name) {
    auto opened = db::Database::open((scratch_root() / (name + ".db")).string());
    if (!opened) std::abort();
    return *opened;
}

// `count` catalogued photos of one file each in `folder`, spread over ten subfolders.
void make_photos(db::Database& db, const fs::path& folder, int count, size_t size) {
    std::string bytes = corvane::test::patterned(size, 11);
    for (int i = 0; i < count; ++i) {
        const std::string id = folder.filename().string() + "-" + std::to_string(i);
        const fs::path p =
            folder / ("Day " + std::to_string(i % 10)) / ("IMG_" + std::to_string(10000 + i) + ".CR3");
        fs::create_directories(p.parent_path());
        for (size_t k = 0; k < 8 && k < bytes.size(); ++k)
            bytes[k] = static_cast<char>((i >> (k % 4 * 8)) + k);
        std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        model::Asset asset;
        asset.id = id;
        model::AssetFile file;
        file.id = id + "-f";
        file.asset_id = id;
        file.file_role = model::FileRole::Raw;
        file.file_path = p.string();
        file.file_size = static_cast<int64_t>(size);
        if (!db.with_conn(
                [&](db::Connection& c) { return db::AssetRepository::create_asset(c, asset, {file}); })) {
            std::abort();
        }
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const file_ops::CancelFlag& never() {
    static const file_ops::CancelFlag flag = std::make_shared<std::atomic<bool>>(false);
    return flag;
}

double timed_move(db::Database& db, const fs::path& folder, const fs::path& into) {
    const auto start = std::chrono::steady_clock::now();
    auto moved = library_ops::move_folder(db, folder.string(), into.string(),
                                          library_ops::FolderClash::Refuse, never(), {});
    const double s = seconds_since(start);
    if (!moved || moved->done != 1 || !moved->errors.empty()) std::abort();
    return s;
}

void BM_SameVolumeFolderMove(benchmark::State& state) {
    log::set_filter("error");
    const fs::path lib = scratch_root() / "same";
    static const auto db = [&] {
        auto d = open_catalogue("same");
        fs::create_directories(lib / "Other");
        make_photos(*d, lib / "Shoot", kRenamePhotos, 16);
        if (!library::add_root(*d, fs::canonical(lib).string())) std::abort();
        return d;
    }();
    const fs::path root = fs::canonical(lib);
    double total = 0;
    bool there = false;
    for (auto _ : state) {
        const double s = there ? timed_move(*db, root / "Other/Shoot", root)
                               : timed_move(*db, root / "Shoot", root / "Other");
        there = !there;
        total += s;
        state.SetIterationTime(s);
    }
    state.counters["photos"] = kRenamePhotos;
    state.counters["us_per_photo"] = total / static_cast<double>(state.iterations()) / kRenamePhotos * 1e6;
}
BENCHMARK(BM_SameVolumeFolderMove)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

// A folder of `count` files moved onto the tmpfs (timed) and back (not timed), both through the
// verified staging copy.
struct AcrossSet {
    std::shared_ptr<db::Database> db;
    fs::path home;  // the folder's place on the first volume
    fs::path away;  // its place on the second
};

AcrossSet make_across(const std::string& name, int count, size_t size) {
    AcrossSet set;
    set.db = open_catalogue(name);
    const fs::path lib = scratch_root() / name;
    make_photos(*set.db, lib / "Shoot", count, size);
    const fs::path canonical_lib = fs::canonical(lib);
    const fs::path far = fs::canonical(volume().path);
    if (!library::add_root(*set.db, canonical_lib.string()) || !library::add_root(*set.db, far.string()))
        std::abort();
    set.home = canonical_lib / "Shoot";
    set.away = far / "Shoot";
    return set;
}

double move_away_and_back(const AcrossSet& set) {
    const double s = timed_move(*set.db, set.home, set.away.parent_path());
    auto back = library_ops::move_folder_across(*set.db, set.away, set.home, never(), {});
    if (!back || !back->errors.empty()) std::abort();
    return s;
}

double cp_and_xxhsum(const AcrossSet& set) {
    const fs::path copy = set.away.parent_path() / "ByTools";
    const auto start = std::chrono::steady_clock::now();
    if (!corvane::test::run_program(
            {"cp", "-r", "--preserve=timestamps", set.home.string(), copy.string()})) {
        std::abort();
    }
    std::vector<std::string> xxh = {"xxhsum", "-H3"};
    for (const auto& e : fs::recursive_directory_iterator(copy)) {
        if (e.is_regular_file()) xxh.push_back(e.path().string());
    }
    if (!corvane::test::run_program(xxh)) std::abort();
    const double s = seconds_since(start);
    fs::remove_all(copy);
    return s;
}

void BM_CrossVolumeFolderMoveLargeFiles(benchmark::State& state) {
    log::set_filter("error");
    if (!volume().refusal.empty()) {
        state.SkipWithError(volume().refusal.c_str());
        return;
    }
    static const AcrossSet set = make_across("large", kLargeFiles, kLargeSize);
    static const bool tools = corvane::test::run_program({"xxhsum", "--version"}).has_value();
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const double s = move_away_and_back(set);
        ours += s;
        if (tools) theirs += cp_and_xxhsum(set);
        state.SetIterationTime(s);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["files"] = kLargeFiles;
    state.counters["corvane_MBps"] = kLargeFiles * static_cast<double>(kLargeSize) / 1e6 / (ours / n);
    if (tools) {
        state.counters["cp_xxhsum_s"] = theirs / n;
        state.counters["ratio"] = ours / theirs;
    }
}
BENCHMARK(BM_CrossVolumeFolderMoveLargeFiles)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

void BM_CrossVolumeFolderMoveSmallFiles(benchmark::State& state) {
    log::set_filter("error");
    if (!volume().refusal.empty()) {
        state.SkipWithError(volume().refusal.c_str());
        return;
    }
    static const AcrossSet set = make_across("small", kSmallFiles, kSmallSize);
    double total = 0;
    for (auto _ : state) {
        const double s = move_away_and_back(set);
        total += s;
        state.SetIterationTime(s);
    }
    state.counters["files"] = kSmallFiles;
    state.counters["us_per_file"] = total / static_cast<double>(state.iterations()) / kSmallFiles * 1e6;
}
BENCHMARK(BM_CrossVolumeFolderMoveSmallFiles)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
