// The library's file work: the first listing of a folder of 10,000 small JPEGs with EXIF (every
// file registered), the repeated listing of the same folder (every file only looked up), each beside
// the plain directory walk with a stat per file that any listing pays, and hashing a 1 GiB file
// beside the xxhsum tool on the same file.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/hash.hpp"
#include "corvane/core/library/listing.hpp"
#include "corvane/core/log.hpp"
#include "exif_fixture.hpp"
#include "run_program.hpp"

using namespace corvane::core;
namespace fs = std::filesystem;

namespace {

constexpr int kPhotos = 10000;

// The scratch folder lives exactly as long as the program: created on first use, removed when the
// statics are destroyed, and removed as well before any abort. Nothing else may outlive it, so the
// path is owned here rather than by a second static that could be destroyed first.
class Scratch {
  public:
    Scratch()
        : root_(fs::temp_directory_path() /
                ("corvane-bench-library-" + std::to_string(std::random_device{}()))) {
        fs::create_directories(root_);
    }
    ~Scratch() { remove(); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& root() const { return root_; }
    void remove() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

  private:
    fs::path root_;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

const fs::path& scratch_root() {
    return scratch().root();
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "corvane_bench_library: %s\n", what);
    scratch().remove();
    std::abort();
}

const fs::path& photo_folder() {
    static const fs::path folder = [] {
        using namespace corvane::test::exif_fixture;
        const auto dir = scratch_root() / "library" / "Shoot";
        fs::create_directories(dir);
        const auto bytes = jpeg({exif_segment(tiff(true, camera_ifd0(), camera_exif()))});
        for (int i = 0; i < kPhotos; ++i) {
            std::ofstream(dir / ("IMG_" + std::to_string(10000 + i) + ".JPG"), std::ios::binary) << bytes;
        }
        return dir;
    }();
    return folder;
}

std::shared_ptr<db::Database> fresh_catalogue(const std::string& name) {
    const auto path = scratch_root() / name / db::kCatalogueFileName;
    fs::remove_all(path.parent_path());
    auto opened = db::Database::open(path.string());
    if (!opened) die("cannot open a catalogue");
    if (!library::add_root(**opened, photo_folder().parent_path().string()))
        die("cannot add the library root");
    return *opened;
}

void list_or_die(db::Database& db) {
    auto listing = library::list_folder(db, photo_folder().string());
    if (!listing || listing->files.size() != static_cast<size_t>(kPhotos)) die("the listing lost photos");
}

// The anchor of both listings: the directory read with one stat per entry, nothing catalogued.
size_t walk_folder(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) die("cannot open the photo folder");
    size_t files = 0;
    std::string path;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        path.assign(folder.native()).append("/").append(entry->d_name);
        struct stat info;
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ++files;
    }
    ::closedir(dir);
    return files;
}

void BM_ReaddirStat(benchmark::State& state) {
    const auto& folder = photo_folder();
    for (auto _ : state) {
        if (walk_folder(folder) != static_cast<size_t>(kPhotos)) die("the walk lost files");
    }
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kPhotos), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReaddirStat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstListing(benchmark::State& state) {
    log::set_filter("warn");
    for (auto _ : state) {
        state.PauseTiming();
        auto db = fresh_catalogue("first");
        state.ResumeTiming();
        list_or_die(*db);
    }
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kPhotos), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FirstListing)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_RepeatedListing(benchmark::State& state) {
    log::set_filter("warn");
    auto db = fresh_catalogue("repeat");
    list_or_die(*db);
    for (auto _ : state)
        list_or_die(*db);
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kPhotos), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RepeatedListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashOneGiB(benchmark::State& state) {
    constexpr size_t kSize = size_t{1} << 30;
    const auto file = scratch_root() / "one-gib.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        std::mt19937 rng(3);
        for (auto& c : block)
            c = static_cast<char>(rng());
        for (size_t written = 0; written < kSize; written += block.size())
            out.write(block.data(), block.size());
    }
    const bool have_tool =
        corvane::test::run_program({"xxhsum", "-H3", file.string()}).has_value();  // also warms the cache
    double ours = 0, tool = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto digest = hash::compute_file_xxhash64(file);
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!digest) die("hashing failed");
        state.PauseTiming();
        if (have_tool) {
            start = std::chrono::steady_clock::now();
            auto printed = corvane::test::run_program({"xxhsum", "-H3", file.string()});
            tool += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!printed || printed->find(*digest) == std::string::npos) die("xxhsum disagrees");
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    if (have_tool) state.counters["ours/xxhsum"] = ours / tool;
    std::error_code ec;
    fs::remove(file, ec);
}
BENCHMARK(BM_HashOneGiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
