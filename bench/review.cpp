// Reviewing a 10,000-photo shoot: a star or a decision set over the loopback host as the page pays
// for it (p50 and p99 per request), the whole review list, and the two computations behind its
// hints: burst detection and the automatic cull's classifier. The review list is also asked for
// over the loopback host as the page asks, at 1,000 and 10,000 photos whose files are on disk, so
// that a cost growing faster than the shoot shows.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "corvane/core/auto_cull/classifier.hpp"
#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/file_ops/burst.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/model/picture_print.hpp"
#include "corvane/core/shoot_review.hpp"
#include "corvane/desktop/loopback_host.hpp"
#include "http_client.hpp"

namespace {

using namespace corvane;

// The print of frame `frame` of burst `burst`: the burst's own light (a few soft blobs on a slope, as a
// photo's light is smooth at 16 x 16) and colour, the odd frames moved by a cell, and a little noise of
// each frame's own.
core::model::PicturePrint frame_print(int burst, int frame) {
    std::mt19937 scene(static_cast<uint32_t>(burst) + 1);
    std::mt19937 noise(static_cast<uint32_t>(burst * 5 + frame) + 100000);
    const auto uniform = [&](float lo, float hi) {
        return lo + (hi - lo) * static_cast<float>(scene() % 10000) / 10000.0f;
    };
    struct Blob {
        float x, y, radius, light;
    };
    std::vector<Blob> blobs;
    for (int k = 0; k < 4; ++k)
        blobs.push_back({uniform(0, 16), uniform(0, 16), uniform(2, 6), uniform(-80, 80)});
    const float slope_x = uniform(-4, 4);
    const float slope_y = uniform(-4, 4);
    core::model::PicturePrint p;
    const int side = static_cast<int>(core::model::kPrintGreySide);
    const float moved = static_cast<float>(frame % 2);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const float fx = static_cast<float>(x) + moved;
            const auto fy = static_cast<float>(y);
            float v = 128 + slope_x * (fx - 8) + slope_y * (fy - 8);
            for (const auto& b : blobs)
                v += b.light *
                     std::exp(-((fx - b.x) * (fx - b.x) + (fy - b.y) * (fy - b.y)) / (b.radius * b.radius));
            v += static_cast<float>(noise() % 7) - 3.0f;
            p.grey[static_cast<size_t>(y * side + x)] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
        }
    for (auto& c : p.colour)
        c = static_cast<uint8_t>(70 + scene() % 30);
    p.tone_hash = (static_cast<uint64_t>(scene()) << 32 | scene()) & ~uint64_t{1};
    return p;
}

constexpr int kPhotos = 10000;

// A shoot of 10,000 analysed photos, shot in bursts of five frames a minute apart.
struct Shoot {
    std::string dir;
    std::shared_ptr<core::db::Database> db;
    std::shared_ptr<desktop::EventHub> events = std::make_shared<desktop::EventHub>();
    std::unique_ptr<desktop::CommandHandler> handler;
    std::unique_ptr<desktop::LoopbackHost> host;
    uint16_t port = 0;
    std::vector<std::string> ids;

    // `printed`: each photo has the picture print its analysis made, the five frames of each burst one
    // scene a little moved; without, the photos were analysed before prints were made.
    explicit Shoot(int photos = kPhotos, bool files_on_disk = false, bool printed = true) {
        core::log::set_filter("off");
        char pattern[] = "/tmp/corvane-bench-review-XXXXXX";
        dir = mkdtemp(pattern);
        db = core::db::Database::open(dir + "/corvane_library.db").value();
        auto filled = db->with_conn([&](core::db::Connection& c) -> core::Status {
            core::model::Session s;
            s.id = "shoot";
            s.name = "Shoot";
            s.destination_dir = dir;
            CV_TRY(core::db::SessionRepository::create_folder_session(c, s));
            CV_TRY(c.exec("BEGIN"));
            CV_ASSIGN(auto asset,
                      c.prepare("INSERT INTO assets (id, created_at, imported_at) VALUES (?, ?, 0)"));
            CV_ASSIGN(auto file,
                      c.prepare("INSERT INTO asset_files (id, asset_id, file_role, file_path, file_size, "
                                "modified_at) VALUES (?, ?, 'raster', ?, 1, 0)"));
            CV_ASSIGN(
                auto member,
                c.prepare(
                    "INSERT INTO session_assets (session_id, asset_id, added_at) VALUES ('shoot', ?, 0)"));
            CV_ASSIGN(auto analysis,
                      c.prepare("INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, "
                                "status, sharpness_score, quality_score, created_at, updated_at, "
                                "picture_print) VALUES (?, 'p', 'm', 'v', 'completed', ?, ?, 0, 0, ?)"));
            std::mt19937 rng(5);
            for (int i = 0; i < photos; ++i) {
                const auto id = "p" + std::to_string(i);
                ids.push_back(id);
                const int64_t at = (i / 5) * 60'000 + (i % 5) * 300;
                CV_TRY(asset.reset());
                asset.bind(1, id).bind(2, at);
                CV_TRY(asset.run());
                CV_TRY(file.reset());
                const auto path = dir + "/IMG_" + std::to_string(i) + ".JPG";
                if (files_on_disk) std::ofstream(path, std::ios::binary) << "photo";
                file.bind(1, id + "-f").bind(2, id).bind(3, path);
                CV_TRY(file.run());
                CV_TRY(member.reset());
                member.bind(1, id);
                CV_TRY(member.run());
                CV_TRY(analysis.reset());
                analysis.bind(1, id)
                    .bind(2, static_cast<double>(rng() % 300))
                    .bind(3, static_cast<double>(rng() % 100));
                if (printed) {
                    const auto print = core::model::print_to_bytes(frame_print(i / 5, i % 5));
                    analysis.bind_blob(4, print.data(), print.size());
                } else {
                    analysis.bind_null(4);
                }
                CV_TRY(analysis.run());
            }
            return c.exec("COMMIT");
        });
        if (!filled) std::abort();
        handler = desktop::make_command_handler(desktop::Services{events, {}, {}, {}});
        handler->register_state(desktop::AppState::create(db, dir + "/thumbnails", "", ""));
        host =
            std::make_unique<desktop::LoopbackHost>(*handler, events, "bench", desktop::placeholder_page());
        port = host->start(0).value_or(0);
    }
    ~Shoot() {
        host->stop();
        std::filesystem::remove_all(dir);
    }
};

Shoot& shoot() {
    static Shoot s;
    return s;
}

// The same shoot with the state before prints were made: the bursts and the cull by time alone.
Shoot& shoot_of(bool printed) {
    if (printed) return shoot();
    static Shoot s(kPhotos, false, false);
    return s;
}

void percentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

// One gesture on one photo, alternating values so that every request writes a batch.
void gestures(benchmark::State& state, const char* command, const std::vector<std::string>& values,
              const char* key) {
    auto& s = shoot();
    const std::vector<std::pair<std::string, std::string>> headers = {{"X-Corvane-Token", "bench"}};
    std::vector<double> micros;
    size_t n = 0;
    for (auto _ : state) {
        const auto& id = s.ids[(n * 7919) % s.ids.size()];
        const std::string body = std::string(R"({"sessionId":"shoot","assetIds":[")") + id + R"("],")" + key +
                                 "\":" + values[n % values.size()] + "}";
        ++n;
        const auto start = std::chrono::steady_clock::now();
        auto answer = desktop::http_request(s.port, "POST", std::string("/invoke/") + command, headers, body);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (answer.status != 200) {
            state.SkipWithError(answer.body.c_str());
            break;
        }
    }
    percentiles(state, micros);
}

void BM_SetRatingOverLoopback(benchmark::State& state) {
    gestures(state, "review_set_rating", {"3", "4"}, "rating");
}
void BM_SetDecisionOverLoopback(benchmark::State& state) {
    gestures(state, "review_set_decision", {"\"kept\"", "\"rejected\""}, "decision");
}
BENCHMARK(BM_SetRatingOverLoopback)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetDecisionOverLoopback)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_ReviewItems(benchmark::State& state) {
    auto& s = shoot_of(state.range(0) != 0);
    // The first list of a shoot reads its files cold; the figure is the warm one the photographer
    // waits for when coming back to the shoot, and the cold one is reported beside it.
    const auto cold_start = std::chrono::steady_clock::now();
    if (auto first = core::shoot_review::items(*s.db, "shoot"); !first) {
        state.SkipWithError("review list failed");
        return;
    }
    state.counters["first_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cold_start).count();
    for (auto _ : state) {
        auto items = core::shoot_review::items(*s.db, "shoot");
        if (!items || items->size() != static_cast<size_t>(kPhotos)) {
            state.SkipWithError("review list failed");
            break;
        }
    }
    state.counters["photos/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kPhotos), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReviewItems)->ArgName("printed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor of the review list: one plain statement stepping through the shoot's photos with their
// files, the least any list of the shoot reads.
void BM_ShootRowsAnchor(benchmark::State& state) {
    auto& s = shoot();
    for (auto _ : state) {
        auto rows = s.db->with_read([](core::db::Connection& c) -> core::Result<size_t> {
            CV_ASSIGN(auto stmt,
                      c.prepare_cached("SELECT a.id, a.created_at, a.rating, f.file_path, f.file_role "
                                       "FROM session_assets m JOIN assets a ON a.id = m.asset_id "
                                       "JOIN asset_files f ON f.asset_id = a.id WHERE m.session_id = ?"));
            stmt->bind(1, std::string("shoot"));
            size_t n = 0;
            while (true) {
                CV_ASSIGN(const bool more, stmt->step());
                if (!more) return n;
                ++n;
            }
        });
        if (!rows || *rows != static_cast<size_t>(kPhotos)) {
            state.SkipWithError("shoot rows failed");
            break;
        }
    }
    state.counters["photos/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kPhotos), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShootRowsAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The list as the page receives it: the same items written out as the reply's JSON text.
void BM_ReviewItemsJson(benchmark::State& state) {
    auto& s = shoot();
    size_t bytes = 0;
    for (auto _ : state) {
        auto items = core::shoot_review::items(*s.db, "shoot");
        if (!items) {
            state.SkipWithError("review list failed");
            break;
        }
        bytes = core::shoot_review::items_json(*items).size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReviewItemsJson)->Unit(benchmark::kMillisecond)->UseRealTime();

// Whether two frames show one scene, as the bursts and the cull ask it for each two frames taken together
// and again each time the review list is made (the answers are kept, so this is the price of asking
// again), and what a new pair's comparison costs when the frames do not line up as they are.
constexpr size_t kComparedFrames = 1000;

std::vector<core::model::PicturePrint> burst_frame_prints() {
    std::vector<core::model::PicturePrint> prints;
    for (size_t i = 0; i < kComparedFrames; ++i)
        prints.push_back(frame_print(static_cast<int>(i / 5), static_cast<int>(i % 5)));
    return prints;
}

void BM_PrintDistance(benchmark::State& state) {
    const auto prints = burst_frame_prints();
    size_t n = 0;
    float sum = 0;
    for (auto _ : state) {
        sum += core::model::print_distance(prints[n % kComparedFrames], prints[(n + 1) % kComparedFrames])
                   .combined;
        ++n;
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PrintDistance)->Unit(benchmark::kMicrosecond);

void BM_SameScene(benchmark::State& state) {
    const auto prints = burst_frame_prints();
    size_t n = 0;
    size_t same = 0;
    for (auto _ : state) {
        same += core::model::same_scene(prints[n % kComparedFrames], prints[(n + 1) % kComparedFrames]);
        ++n;
    }
    benchmark::DoNotOptimize(same);
}
BENCHMARK(BM_SameScene)->Unit(benchmark::kMicrosecond);

void BM_BurstDetection(benchmark::State& state) {
    auto& s = shoot_of(state.range(0) != 0);
    for (auto _ : state) {
        auto found = core::file_ops::detect_and_group_bursts(*s.db, "shoot");
        if (!found || found->groups_count != static_cast<size_t>(kPhotos / 5)) {
            state.SkipWithError("burst detection failed");
            break;
        }
    }
}
BENCHMARK(BM_BurstDetection)
    ->ArgName("printed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Classifier(benchmark::State& state) {
    std::vector<core::auto_cull::CullInput> inputs;
    std::mt19937 rng(9);
    for (int i = 0; i < kPhotos; ++i) {
        core::auto_cull::CullInput in;
        in.asset_id = "p" + std::to_string(i);
        in.capture_time = (i / 5) * 60'000 + (i % 5) * 300;
        in.sharpness = static_cast<float>(rng() % 300);
        in.quality = static_cast<float>(rng() % 100);
        in.analysis_state = core::auto_cull::AnalysisState::Completed;
        if (state.range(0) == 0) {
            std::vector<float> e(768);
            for (auto& x : e)
                x = static_cast<float>(rng() % 1000) / 1000.0f;
            in.embedding = std::move(e);
        } else {
            in.picture_print = frame_print(i / 5, i % 5);
        }
        inputs.push_back(std::move(in));
    }
    for (auto _ : state) {
        auto results = core::auto_cull::classify(inputs, core::auto_cull::Strictness::Standard);
        benchmark::DoNotOptimize(results.data());
    }
    state.counters["photos/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kPhotos), benchmark::Counter::kIsRate);
}
// By the search pack's embeddings (0) or, with no pack, by the picture prints (1).
BENCHMARK(BM_Classifier)->ArgName("prints")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The list as the page asks for it, over the loopback host, warm: the shoot's files are on disk
// and the first list is made before the timing.
void BM_ReviewItemsOverLoopback(benchmark::State& state) {
    static std::map<int64_t, std::unique_ptr<Shoot>> shoots;
    auto& slot = shoots[state.range(0)];
    if (!slot) slot = std::make_unique<Shoot>(static_cast<int>(state.range(0)), true);
    auto& s = *slot;
    const std::vector<std::pair<std::string, std::string>> headers = {{"X-Corvane-Token", "bench"}};
    const std::string body = R"({"sessionId":"shoot"})";
    if (desktop::http_request(s.port, "POST", "/invoke/review_items", headers, body).status != 200) {
        state.SkipWithError("review list failed");
        return;
    }
    for (auto _ : state) {
        const auto answer = desktop::http_request(s.port, "POST", "/invoke/review_items", headers, body);
        if (answer.status != 200) {
            state.SkipWithError("review list failed");
            break;
        }
    }
    state.counters["photos/s"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReviewItemsOverLoopback)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
