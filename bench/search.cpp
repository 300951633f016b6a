// Search over a catalogue of 100,000 photos, through the loopback host as the page pays it: words
// (a rare word, two words, a word in every photo) and meaning (the query embedded by a real ONNX
// text tower, then an exhaustive scan of 512-wide vectors). The scan's throughput is measured next
// to a plain streaming read of the same bytes in the same run, so the two numbers compare.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/ai/embedding.hpp"
#include "corvane/ai/search.hpp"
#include "corvane/ai/search_models.hpp"
#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/embedding_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/loopback_host.hpp"
#include "corvane/desktop/state.hpp"
#include "http_client.hpp"
#include "run_program.hpp"

namespace {

using namespace corvane;

constexpr int kPhotos = 100'000;
// Shared by the towers' spec, the stored vectors and the scan's query, which must all have the
// same width.
constexpr int kDim = 512;

// Draws from the caller's generator, so successive calls differ while a fixed seed repeats the
// whole sequence. Normally distributed components, once scaled to unit length, favour no
// direction.
std::vector<float> random_unit(std::mt19937& rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> v(kDim);
    for (auto& x : v)
        x = n(rng);
    ai::normalize_unit(v);
    return v;
}

// The catalogue, its command handler and the host in front of it, built whole by the constructor.
// When error is set, the later members may still be null, so callers check it before they touch
// state or port.
struct Served {
    std::string dir;
    std::shared_ptr<desktop::EventHub> events = std::make_shared<desktop::EventHub>();
    // Declared before host, which is built on it, so that host is destroyed first.
    std::unique_ptr<desktop::CommandHandler> handler;
    std::shared_ptr<desktop::AppState> state;
    std::unique_ptr<desktop::LoopbackHost> host;
    uint16_t port = 0;
    std::string error;

    Served() {
        core::log::set_filter("off");
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/corvane-bench-XXXXXX";
        dir = mkdtemp(pattern);
        const auto pack = dir + "/pack";
        // One seeded stream feeds the words, the colours and then the photos. An extra draw
        // anywhere shifts every vector after it.
        std::mt19937 rng(7);
        nlohmann::json spec;
        spec["model_id"] = "bench-clip";
        spec["dim"] = kDim;
        spec["seq_len"] = 16;
        spec["image_size"] = 32;
        spec["words"] = {{"sunset", random_unit(rng)}, {"beach", random_unit(rng)}};
        spec["colour"] = {random_unit(rng), random_unit(rng), random_unit(rng)};
        if (!test::run_program({CORVANE_PYTHON, CORVANE_TINY_TOWERS_SCRIPT, pack, spec.dump()})) {
            error = "python3-onnx could not build the towers";
            return;
        }
        auto db = core::db::Database::open(dir + "/corvane_library.db").value();
        // Names carry the words the queries look for: "holiday" in every photo, "kite" in 1%, and
        // "zanzibar" in one.
        // Each photo is its own transaction (the repository opens one); the vectors go 1000 at a time.
        auto filled = db->with_conn([&](core::db::Connection& conn) -> core::Status {
            // Photos created but still without a vector; emptied after each batch.
            std::vector<std::string> ids;
            for (int i = 0; i < kPhotos; ++i) {
                {
                    core::model::Asset asset;
                    // Starting at 100000 keeps every id six digits long, from a100000 to a199999.
                    asset.id = "a" + std::to_string(100000 + i);
                    asset.created_at = asset.imported_at = 1000 + i;
                    core::model::AssetFile file;
                    file.id = asset.id + "-f";
                    file.asset_id = asset.id;
                    file.file_role = core::model::FileRole::Raster;
                    std::string name = "holiday_" + std::to_string(i);
                    // Multiples of 100 give 1,000 kites among the 100,000 photos. Photo 4242 is
                    // not one of them, so its name is holiday_4242_zanzibar.
                    if (i % 100 == 0) name += "_kite";
                    if (i == 4242) name += "_zanzibar";
                    file.file_path = "/lib/f" + std::to_string(i % 50) + "/" + name + ".jpg";
                    file.file_size = 100;
                    CV_TRY(core::db::AssetRepository::create_asset(conn, asset, {file}));
                    ids.push_back(asset.id);
                }
                // The second test saves a last batch that falls short. With 100,000 photos it
                // coincides with the hundredth full batch, but a count such as 100,500 would
                // otherwise lose 500 vectors.
                if (ids.size() == 1000 || i + 1 == kPhotos) {
                    CV_TRY(core::db::transaction(conn, [&]() -> core::Status {
                        for (const auto& id : ids)
                            CV_TRY(core::db::EmbeddingRepository::save(conn, id, "bench-clip",
                                                                       random_unit(rng)));
                        return {};
                    }));
                    // Without this the size would pass 1000 and the first test would not hold
                    // again.
                    ids.clear();
                }
            }
            return {};
        });
        if (!filled) {
            error = filled.error().text();
            return;
        }
        handler = desktop::make_command_handler(desktop::Services{events, {}, {}, {}});
        state = desktop::AppState::create(db, dir + "/thumbnails", pack, dir);
        handler->register_state(state);
        // Runs before the host starts, so no request comes ahead of the indexing. A failure here
        // does not return: the host still starts, and the benchmarks skip on the error.
        if (auto indexed = ai::reindex_dirty(*db); !indexed) error = indexed.error().text();
        host =
            std::make_unique<desktop::LoopbackHost>(*handler, events, "bench", desktop::placeholder_page());
        port = host->start(0).value_or(0);
    }
    ~Served() {
        // The host stops before its files go. It is null when the constructor returned early.
        if (host) host->stop();
        std::filesystem::remove_all(dir);
    }
};

// Built on the first call and shared by every benchmark here, so whichever runs first pays for the
// filling, outside its timed loop. A failed build is kept too, and each later benchmark skips with
// the same error.
Served& served() {
    static Served s;
    return s;
}

// Sends the same command once per iteration and keeps each latency, since the library's own figure
// is an average and would hide the slow tail.
void round_trips(benchmark::State& state, const char* command, const std::string& body) {
    auto& s = served();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const std::vector<std::pair<std::string, std::string>> headers = {{"X-Corvane-Token", "bench"}};
    const std::string path = std::string("/invoke/") + command;
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto answer = desktop::http_request(s.port, "POST", path, headers, body);
        const auto end = std::chrono::steady_clock::now();
        if (answer.status != 200) {
            state.SkipWithError("the command failed");
            // SkipWithError does not leave the loop by itself.
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    // A failure on the first request leaves nothing to rank, and size() - 1 below would wrap
    // around.
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    // Picks by rank from the sorted times: of 300 samples p50 is index 150 and p99 index 297; of
    // 100 samples p99 is index 99, the slowest. The min keeps q = 1 inside the vector.
    auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

std::string body(const std::string& text) {
    // The doubled braces around kind make scope an object; a single pair would make it an array of
    // two strings.
    return nlohmann::json{{"seq", 1}, {"scope", {{"kind", "library"}}}, {"text", text}}.dump();
}

void BM_WordsRare(benchmark::State& state) {
    round_trips(state, "search_words", body("zanzibar"));
}
void BM_WordsOnePercent(benchmark::State& state) {
    round_trips(state, "search_words", body("kite"));
}
void BM_WordsTwo(benchmark::State& state) {
    round_trips(state, "search_words", body("holiday kite"));
}
void BM_WordsEveryPhoto(benchmark::State& state) {
    round_trips(state, "search_words", body("holiday"));
}
void BM_MeaningRare(benchmark::State& state) {
    round_trips(state, "search_meaning", body("zanzibar"));
}
void BM_MeaningTwo(benchmark::State& state) {
    // These are the two words given vectors of their own in the spec; the other meaning queries
    // use words absent from it.
    round_trips(state, "search_meaning", body("sunset beach"));
}
void BM_MeaningEveryPhoto(benchmark::State& state) {
    round_trips(state, "search_meaning", body("holiday"));
}

// The exhaustive scan alone on the cached matrix, and a plain read of the same floats.
std::shared_ptr<const core::db::EmbeddingMatrix> cached_matrix(benchmark::State& state) {
    auto& s = served();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return nullptr;
    }
    auto ids = s.state->search->scope_ids(std::nullopt);
    // A failed id lookup passes its error on, so the one test below covers both steps.
    auto m = ids ? s.state->search->matrix(*ids, "bench-clip") : ids.error();
    if (!m) {
        state.SkipWithError(m.error().text().c_str());
        return nullptr;
    }
    return *m;
}

void BM_MeaningScan(benchmark::State& state) {
    // Fetched ahead of the loop, so the time covers the scan and not the loading.
    const auto m = cached_matrix(state);
    if (!m) return;
    // A seed other than the catalogue's: with 7, this first draw would equal the vector of
    // "sunset".
    std::mt19937 rng(11);
    const auto query = random_unit(rng);
    for (auto _ : state)
        benchmark::DoNotOptimize(ai::top_k(*m, query, m->rows()));
    // With all 100,000 rows of 512 four-byte floats, one pass counts 204,800,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * m->values.size() * sizeof(float));
}

void BM_StreamingRead(benchmark::State& state) {
    const auto m = cached_matrix(state);
    if (!m) return;
    for (auto _ : state) {
        // The 0.0f makes the sum a float; a plain 0 would truncate to int at each step.
        float sum = std::accumulate(m->values.begin(), m->values.end(), 0.0f);
        // Nothing else uses the sum, so without this the read could be optimised away.
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * m->values.size() * sizeof(float));
}

// Fixed counts set how many samples the percentiles rest on.
BENCHMARK(BM_WordsRare)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WordsOnePercent)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WordsTwo)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WordsEveryPhoto)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeaningRare)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeaningTwo)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeaningEveryPhoto)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeaningScan)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingRead)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
