// Catalogue throughput: registering 100,000 photos with their files through the asset repository,
// listing them all in pages, and reading one by id.
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/log.hpp"

using namespace corvane::core;

namespace {

// The insert bench, the shared catalogue and the random draws in BM_GetAssetById take their count
// from here; the drawn ids run from 0 to kPhotos - 1, so filling and drawing have to keep using
// the same number.
constexpr int kPhotos = 100000;

// Whatever has the catalogue open must be destroyed before its Scratch, whose destructor deletes
// the folder with everything in it. Both users here declare the database after the Scratch for
// that reason.
struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        dir = std::filesystem::temp_directory_path() /
              ("corvane-bench-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
    std::string catalogue() const { return (dir / db::kCatalogueFileName).string(); }
};

// Everything follows from `i`: photo 12345 gets id "asset-12345", a creation time of
// 1,700,000,012,345 and the folder "shoot-12", since 12345 / 1000 is 12. The paths are plain text
// for the rows; no such picture is written.
model::AssetWithFiles photo(int i) {
    model::AssetWithFiles a;
    a.asset.id = "asset-" + std::to_string(i);
    a.asset.created_at = 1'700'000'000'000 + i;
    a.asset.imported_at = a.asset.created_at;
    // The extension is part of the file's id ("asset-7.CR3", "asset-7.JPG"), which keeps the raw
    // and the raster row of one photo apart.
    for (auto [role, ext] :
         {std::pair{model::FileRole::Raw, ".CR3"}, std::pair{model::FileRole::Raster, ".JPG"}}) {
        model::AssetFile f;
        f.id = a.asset.id + ext;
        f.asset_id = a.asset.id;
        f.file_role = role;
        f.file_path = "/photos/2026/shoot-" + std::to_string(i / 1000) + "/IMG_" + std::to_string(i) + ext;
        f.file_size = 25'000'000;
        f.width = 6000;
        f.height = 4000;
        f.modified_at = a.asset.created_at;
        a.files.push_back(std::move(f));
    }
    return a;
}

std::shared_ptr<db::Database> open_or_die(const std::string& path) {
    auto opened = db::Database::open(path);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().text().c_str());
        std::abort();
    }
    return *opened;
}

// The first failed insert ends the lambda and then the process, so no figure is reported for a
// partly filled catalogue.
void fill(db::Database& db, int count) {
    auto r = db.with_conn([&](db::Connection& c) -> Status {
        for (int i = 0; i < count; ++i) {
            const auto a = photo(i);
            CV_TRY(db::AssetRepository::create_asset(c, a.asset, a.files));
        }
        return ok();
    });
    if (!r) std::abort();
}

// Each photo is one transaction of its own, as registration during a folder listing makes them.
void BM_InsertAssetsWithFiles(benchmark::State& state) {
    log::set_filter("warn");
    for (auto _ : state) {
        // Each pass needs an empty catalogue because fill() makes the same ids again; opening it
        // stays out of the timing.
        state.PauseTiming();
        Scratch scratch;
        auto db = open_or_die(scratch.catalogue());
        state.ResumeTiming();
        fill(*db, kPhotos);
    }
    state.SetItemsProcessed(state.iterations() * kPhotos);
    state.counters["assets/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kPhotos), benchmark::Counter::kIsRate);
}
// One pass already makes 100,000 inserts, so the library need not look for an iteration count.
BENCHMARK(BM_InsertAssetsWithFiles)->Unit(benchmark::kMillisecond)->Iterations(1);

// Members are built in declared order and destroyed in reverse: the folder exists before the
// database opens in it, and outlives it.
struct Filled {
    Scratch scratch;
    std::shared_ptr<db::Database> db;
    Filled() : db(open_or_die(scratch.catalogue())) { fill(*db, kPhotos); }
};

// Filled on the first call and shared by the two reading benches, which call it ahead of their
// timed loops.
Filled& filled() {
    static Filled instance;
    return instance;
}

void BM_ListAllAssets(benchmark::State& state) {
    log::set_filter("warn");
    auto& f = filled();
    size_t listed = 0;
    for (auto _ : state) {
        auto all = f.db->with_read([](db::Connection& c) { return db::AssetRepository::list_all_assets(c); });
        if (!all) std::abort();
        listed = all->size();
        benchmark::DoNotOptimize(all->data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(listed));
    state.counters["assets/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * listed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListAllAssets)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_GetAssetById(benchmark::State& state) {
    log::set_filter("warn");
    auto& f = filled();
    // The fixed seed repeats the same sequence of ids from run to run.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, kPhotos - 1);
    for (auto _ : state) {
        const auto id = "asset-" + std::to_string(pick(rng));
        auto one = f.db->with_read([&](db::Connection& c) { return db::AssetRepository::get_asset(c, id); });
        // Both a failed read and an empty answer abort, since the drawn id is known to be stored.
        if (!one || !one->has_value()) std::abort();
        benchmark::DoNotOptimize(one->value().files.size());
    }
    state.counters["reads/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetAssetById)->Unit(benchmark::kMicrosecond);

}  // namespace
