// Grouping faces into people: a shoot regrouped from scratch at 1,000 and 10,000 faces, and a grouped shoot
// that a scan grows by 20 photos (only the new faces are placed against the people's print sums), and the
// plain grouping the fast one is held to, at 1,000 faces.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "corvane/core/face_grouping.hpp"
#include "grouping_reference.hpp"

namespace {

using corvane::core::faces::GroupFace;
using corvane::core::faces::GroupPerson;

// `count` faces of `people` people, each print a person's direction plus a little noise, unit length.
std::vector<GroupFace> shoot(size_t count, size_t people, uint32_t seed, size_t first_photo = 0) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0F, 0.03F);
    std::vector<std::vector<float>> centres(people, std::vector<float>(128));
    std::mt19937 centre_rng(7);
    std::normal_distribution<float> any(0.0F, 1.0F);
    for (auto& c : centres) {
        for (auto& v : c)
            v = any(centre_rng);
    }
    std::vector<GroupFace> faces;
    faces.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        auto print = centres[i % people];
        double sum = 0;
        for (auto& v : print) {
            v += noise(rng) * 10;
            sum += static_cast<double>(v) * v;
        }
        for (auto& v : print)
            v /= static_cast<float>(std::sqrt(sum));
        faces.push_back({"face-" + std::to_string(first_photo + i),
                         "photo-" + std::to_string(first_photo + i), print, "sface_v1",
                         120.0F + static_cast<float>(i % 50)});
    }
    return faces;
}

void BM_RegroupShoot(benchmark::State& state) {
    const auto faces = shoot(static_cast<size_t>(state.range(0)), 60, 1);
    for (auto _ : state) {
        std::vector<GroupPerson> persons;
        benchmark::DoNotOptimize(corvane::core::faces::group_faces(persons, faces, {}));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RegroupShoot)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The plain grouping the fast one is held to, for comparison; 10,000 faces take it well over a minute.
void BM_RegroupShootPlain(benchmark::State& state) {
    const auto faces = shoot(static_cast<size_t>(state.range(0)), 60, 1);
    for (auto _ : state) {
        std::vector<GroupPerson> persons;
        benchmark::DoNotOptimize(corvane::core::faces::reference::group_faces(persons, faces, {}));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RegroupShootPlain)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_TwentyMorePhotos(benchmark::State& state) {
    std::vector<GroupPerson> grouped;
    (void)corvane::core::faces::group_faces(grouped, shoot(static_cast<size_t>(state.range(0)), 60, 1), {});
    const auto fresh = shoot(20, 60, 2, static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // The copy of the grouped shoot (thousands of photo names) is the bench's own doing, not the scan's.
        state.PauseTiming();
        auto persons = grouped;
        for (auto& p : persons)
            p.absorbed.clear();
        state.ResumeTiming();
        benchmark::DoNotOptimize(corvane::core::faces::group_faces(persons, fresh, {}));
    }
}
BENCHMARK(BM_TwentyMorePhotos)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
