// Search by meaning over a large catalogue: loading 100,000 stored 768-value embeddings, and the
// dot-product scan of one query against all of them, measured apart.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/embedding_repository.hpp"
#include "corvane/core/log.hpp"

using namespace corvane::core;
using namespace corvane::core::db;

namespace {

// 100,000 x 768 is 76.8 million values: 153.6 MB as stored half floats, 307.2 MB as floats in
// memory. The byte counts of the benches rest on these two constants.
constexpr size_t kPhotos = 100'000;
constexpr size_t kDim = 768;
constexpr const char* kModel = "clip-vit-b";

struct Fixture {
    std::filesystem::path dir;
    std::shared_ptr<Database> db;
    std::vector<std::string> ids;

    Fixture() {
        log::set_filter("warn");
        // mkdtemp writes the folder's real name over the X's, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/corvane-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir = tmpl;
        auto opened = Database::open((dir / kCatalogueFileName).string());
        if (!opened) std::abort();
        db = std::move(opened).value();

        std::mt19937 rng(7);
        std::normal_distribution<float> normal;
        std::vector<float> v(kDim);
        auto filled = db->with_conn([&](Connection& conn) -> Status {
            // One transaction holds the whole filling; otherwise SQLite would commit each asset
            // insert by itself, which makes the set-up far slower.
            return transaction(conn, [&]() -> Status {
                // Prepared once and run for each asset. SQLite refuses new bindings on a statement
                // that was stepped and not reset, hence the reset at the top of the loop. ?2
                // stands twice, so both times get the value `i`.
                CV_ASSIGN(
                    auto insert,
                    conn.prepare("INSERT INTO assets (id, created_at, imported_at) VALUES (?1, ?2, ?2)"));
                for (size_t i = 0; i < kPhotos; ++i) {
                    ids.push_back("asset-" + std::to_string(i));
                    CV_TRY(insert.reset());
                    insert.bind(1, ids.back()).bind(2, static_cast<int64_t>(i));
                    CV_TRY(insert.run());
                    // The expected length is 0.036 x sqrt(768), about 0.998.
                    for (auto& x : v)
                        x = normal(rng) * 0.036f;  // about unit length, like a model's output
                    CV_TRY(EmbeddingRepository::save(conn, ids.back(), kModel, v));
                }
                return ok();
            });
        });
        if (!filled) std::abort();
        std::shuffle(ids.begin(), ids.end(), rng);  // a search scope arrives in no stored order
    }
    // The fixture lets go of the database before its folder is deleted, and the error_code form
    // keeps a failed deletion from throwing out of the destructor.
    ~Fixture() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The yardstick for the scan: a plain streaming read of the same bytes (a wide sum, no multiply),
// which is as close to the machine's single-thread read bandwidth as portable code gets.
__attribute__((target_clones("avx2", "default"))) float stream_sum(const float* data, size_t n) {
    // Separate sums leave the compiler free to use wide registers: it may not reorder the
    // additions of a single running float sum by default. 32 floats fill four 256-bit registers.
    constexpr size_t kLanes = 32;
    float acc[kLanes] = {};
    size_t i = 0;
    // Whole blocks only; the loop below takes the rest. With n = 70, i stops at 64 and six values
    // remain. The bench's 76.8 million values divide evenly into 2.4 million blocks.
    for (; i + kLanes <= n; i += kLanes) {
        for (size_t j = 0; j < kLanes; ++j)
            acc[j] += data[i + j];
    }
    float sum = 0;
    for (; i < n; ++i)
        sum += data[i];
    for (float a : acc)
        sum += a;
    return sum;
}

// The first load or scan bench to run pays for the filling, before its timed loop; the stream
// reference does without it.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_LoadIds(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto m =
            f.db->with_read([&](Connection& c) { return EmbeddingRepository::load_ids(c, kModel, f.ids); });
        // Each photo has one embedding under kModel, so any other row count means that the load
        // was incomplete.
        if (!m || m->rows() != kPhotos) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * kPhotos);
    state.SetBytesProcessed(state.iterations() * kPhotos * kDim * 2);  // stored half floats
}

// Passes no id list at all, in contrast to BM_LoadIds with its 100,000 shuffled ids, and expects
// the same number of rows.
void BM_LoadScope(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto m = f.db->with_read(
            [&](Connection& c) { return EmbeddingRepository::load_scope(c, kModel, std::nullopt); });
        if (!m || m->rows() != kPhotos) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * kPhotos);
    state.SetBytesProcessed(state.iterations() * kPhotos * kDim * 2);
}

void BM_Scan(benchmark::State& state) {
    auto& f = fixture();
    auto loaded =
        f.db->with_read([&](Connection& c) { return EmbeddingRepository::load_ids(c, kModel, f.ids); });
    if (!loaded) {
        state.SkipWithError("load failed");
        return;
    }
    const EmbeddingMatrix matrix = std::move(loaded).value();
    // The query is a copy of a stored row, and `scores` has one place per row before the loop
    // starts, so the passes reuse the same buffers.
    std::vector<float> query(matrix.row(0).begin(), matrix.row(0).end());
    std::vector<float> scores(matrix.rows());
    for (auto _ : state) {
        dot_products(matrix, query, scores);
        benchmark::DoNotOptimize(scores.data());
        // Makes the compiler treat the written scores as read, so that it cannot drop the stores.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * matrix.rows());
    state.SetBytesProcessed(state.iterations() * matrix.values.size() * sizeof(float));
}

void BM_StreamReference(benchmark::State& state) {
    // Writing a value to each element makes the system provide the memory here, before the timing.
    std::vector<float> values(kPhotos * kDim, 0.5f);
    for (auto _ : state)
        benchmark::DoNotOptimize(stream_sum(values.data(), values.size()));
    state.SetBytesProcessed(state.iterations() * values.size() * sizeof(float));
}

}  // namespace

// Registered first, so by default the yardstick is printed above the figures to be held against
// it. Real time makes the rates wall-clock rates.
BENCHMARK(BM_StreamReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadIds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadScope)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->UseRealTime();
