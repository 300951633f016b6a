// Photo transfers: copying 1,000 files of 25 MB into another folder through the journalled,
// verified copy, beside `cp` followed by `xxhsum -H3` of the sources and of the copies (the
// verified copy hashes both) on the same files in the same run (the ratio is the figure that
// matters), and copying 10,000 small files (the cost per file). Beside them the content hash
// itself on a 2 GB file in the page cache, beside `xxhsum -H3` on the same file.
//
// CORVANE_BENCH_LARGE_FILES sets the number of large files; without enough free space in the
// temporary folder for the sources and one set of copies the number is scaled down, and the
// counter `files` says how many were used.
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include <benchmark/benchmark.h>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/file_ops/review.hpp"
#include "corvane/core/hash.hpp"
#include "corvane/core/log.hpp"
#include "patterned_bytes.hpp"
#include "run_program.hpp"

using namespace corvane::core;
namespace fs = std::filesystem;

namespace {

constexpr size_t kLargeSize = 25u * 1000u * 1000u;
constexpr int kLargeDefault = 1000;
constexpr int kSmallFiles = 10000;
constexpr size_t kSmallSize = 8 * 1024;

fs::path scratch_root() {
    static const fs::path root = [] {
        auto p =
            fs::temp_directory_path() / ("corvane-bench-fileops-" + std::to_string(std::random_device{}()));
        fs::create_directories(p);
        return p;
    }();
    return root;
}

// Takes the root first, so the path outlives this and is still there to be removed.
struct Cleanup {
    Cleanup() { (void)scratch_root(); }
    ~Cleanup() {
        std::error_code ec;
        fs::remove_all(scratch_root(), ec);
    }
} cleanup;

int large_count() {
    int wanted = kLargeDefault;
    if (const char* env = std::getenv("CORVANE_BENCH_LARGE_FILES")) wanted = std::max(1, std::atoi(env));
    struct statvfs vfs {};
    if (::statvfs(scratch_root().c_str(), &vfs) == 0) {
        const double free_bytes = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
        // Sources plus one set of copies, with a tenth to spare.
        const int fits = static_cast<int>(free_bytes / (2.2 * static_cast<double>(kLargeSize)));
        wanted = std::min(wanted, std::max(1, fits));
    }
    return wanted;
}

// A catalogue of `count` photos of one file each in `folder`, the files written here.
struct PhotoSet {
    std::shared_ptr<db::Database> db;
    std::vector<std::string> ids;
    std::vector<std::string> paths;
    fs::path folder;
};

PhotoSet make_set(const std::string& name, int count, size_t size) {
    PhotoSet set;
    set.folder = scratch_root() / name / "Shoot";
    fs::create_directories(set.folder);
    auto opened = db::Database::open((scratch_root() / name / db::kCatalogueFileName).string());
    if (!opened) std::abort();
    set.db = *opened;
    std::string bytes = corvane::test::patterned(size, 7);
    for (int i = 0; i < count; ++i) {
        const std::string id = "asset-" + std::to_string(i);
        const fs::path p = set.folder / ("IMG_" + std::to_string(10000 + i) + ".CR3");
        // A different head per file, so no two files are alike.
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
        if (!set.db->with_conn(
                [&](db::Connection& c) { return db::AssetRepository::create_asset(c, asset, {file}); })) {
            std::abort();
        }
        set.ids.push_back(id);
        set.paths.push_back(p.string());
    }
    return set;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double copy_with_move_assets(const PhotoSet& set, const fs::path& dest) {
    fs::remove_all(dest);
    const auto start = std::chrono::steady_clock::now();
    auto done = file_ops::move_assets(set.db, set.ids, dest, std::make_shared<std::atomic<bool>>(false),
                                      false, true, {});
    const double s = seconds_since(start);
    if (!done || done->moved_files != set.ids.size()) std::abort();
    return s;
}

double copy_with_cp_and_xxhsum(const PhotoSet& set, const fs::path& dest) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> cp = {"cp", "--preserve=timestamps"};
    cp.insert(cp.end(), set.paths.begin(), set.paths.end());
    cp.push_back(dest.string());
    if (!corvane::test::run_program(cp)) std::abort();
    // The verified copy reads each source for its hash and each copy to check it: so does the anchor.
    std::vector<std::string> xxh = {"xxhsum", "-H3"};
    for (const auto& p : set.paths) {
        xxh.push_back(p);
        xxh.push_back((dest / fs::path(p).filename()).string());
    }
    if (!corvane::test::run_program(xxh)) std::abort();
    return seconds_since(start);
}

void BM_LargeFilesVerifiedCopyVersusCpAndXxhsum(benchmark::State& state) {
    log::set_filter("error");
    static const PhotoSet set = make_set("large", large_count(), kLargeSize);
    const auto ours_dest = scratch_root() / "large" / "Copied";
    const auto tool_dest = scratch_root() / "large" / "ByTools";
    double ours = 0, tools = 0;
    for (auto _ : state) {
        const double a = copy_with_move_assets(set, ours_dest);
        fs::remove_all(ours_dest);
        const double b = copy_with_cp_and_xxhsum(set, tool_dest);
        fs::remove_all(tool_dest);
        ours += a;
        tools += b;
        state.SetIterationTime(a);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["files"] = static_cast<double>(set.ids.size());
    state.counters["corvane_s"] = ours / n;
    state.counters["cp_xxhsum_s"] = tools / n;
    state.counters["ratio"] = ours / tools;
    state.counters["corvane_MBps"] = static_cast<double>(set.ids.size()) * kLargeSize / 1e6 / (ours / n);
}
BENCHMARK(BM_LargeFilesVerifiedCopyVersusCpAndXxhsum)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

constexpr size_t kHashedSize = 2ull * 1024 * 1024 * 1024;

// One 2 GB file, written in 64 MiB pieces whose heads differ, and read once so it is in the page
// cache before any timing.
const fs::path& hashed_file() {
    static const fs::path path = [] {
        const fs::path p = scratch_root() / "hashed.bin";
        std::string piece = corvane::test::patterned(64u * 1024 * 1024, 11);
        std::ofstream out(p, std::ios::binary);
        for (size_t written = 0, n = 0; written < kHashedSize; written += piece.size(), ++n) {
            std::memcpy(piece.data(), &n, sizeof n);
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
        out.close();
        (void)hash::compute_file_xxhash64(p);
        return p;
    }();
    return path;
}

// The digest xxhsum prints: "XXH3 (path) = 0123456789abcdef".
std::optional<std::string> xxhsum_digest(const fs::path& path) {
    const auto printed = corvane::test::run_program({"xxhsum", "-H3", path.string()});
    if (!printed) return std::nullopt;
    const auto equals = printed->rfind("= ");
    if (equals == std::string::npos || printed->size() < equals + 2 + 16) return std::nullopt;
    return printed->substr(equals + 2, 16);
}

// Paired in every iteration: ours, then the tool; the digests must agree. The ratio is the
// median of the pairs' ratios.
void BM_ContentHash2GB_vs_xxhsum(benchmark::State& state) {
    const fs::path& path = hashed_file();
    if (!xxhsum_digest(path)) {
        state.SkipWithError("xxhsum not installed");
        return;
    }
    std::vector<double> ours, tools, ratios;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto digest = hash::compute_file_xxhash64(path);
        const double a = seconds_since(start);
        start = std::chrono::steady_clock::now();
        const auto tool = xxhsum_digest(path);
        const double b = seconds_since(start);
        if (!digest || digest != tool) {
            state.SkipWithError("the digest differs from xxhsum's");
            break;
        }
        state.SetIterationTime(a);
        ours.push_back(a);
        tools.push_back(b);
        ratios.push_back(a / b);
    }
    if (ratios.empty()) return;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["corvane_GBps"] = kHashedSize / 1e9 / median(ours);
    state.counters["xxhsum_GBps"] = kHashedSize / 1e9 / median(tools);
    state.counters["ratio_p50"] = median(ratios);
}
BENCHMARK(BM_ContentHash2GB_vs_xxhsum)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

void BM_SmallFilesVerifiedCopy(benchmark::State& state) {
    log::set_filter("error");
    static const PhotoSet set = make_set("small", kSmallFiles, kSmallSize);
    const auto dest = scratch_root() / "small" / "Copied";
    double total = 0;
    for (auto _ : state) {
        const double s = copy_with_move_assets(set, dest);
        total += s;
        state.SetIterationTime(s);
    }
    fs::remove_all(dest);
    state.counters["us_per_file"] = total / static_cast<double>(state.iterations()) / kSmallFiles * 1e6;
    state.SetItemsProcessed(state.iterations() * kSmallFiles);
}
BENCHMARK(BM_SmallFilesVerifiedCopy)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
