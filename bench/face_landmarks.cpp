// Face boxes and landmarks on one core: the detector alone, and detector plus landmarks, on
// python3-skimage's astronaut (one face in 512 x 512) and on a 1024 x 512 picture of two faces.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "corvane/ai/face_landmarks.hpp"

namespace {

using corvane::ai::FaceLandmarker;
using corvane::image::Pixels;

// Gives the picture repeated `copies` times from left to right, or nothing when the file is
// missing or cannot be decoded. Two copies of 512 x 512 make 1024 x 512.
std::optional<Pixels> astronaut(uint32_t copies) {
    std::ifstream in("/usr/lib/python3/dist-packages/skimage/data/astronaut.png", std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto img = corvane::image::decode_bytes(bytes);
    if (!img) return std::nullopt;
    auto px = img->rgb8();
    if (!px) return std::nullopt;
    Pixels out{px->width * copies, px->height, 3,
               std::vector<uint8_t>(size_t{px->width} * copies * px->height * 3)};
    // Copy k starts k picture widths into the row: with two copies, the second one's first byte is
    // at (0 x 1024 + 512) x 3 = 1536. The size_t widens the row offset before it is multiplied.
    for (uint32_t k = 0; k < copies; ++k)
        for (uint32_t y = 0; y < px->height; ++y)
            for (uint32_t x = 0; x < px->width; ++x)
                for (uint32_t c = 0; c < 3; ++c)
                    out.data[(size_t{y} * out.width + k * px->width + x) * 3 + c] = px->at(x, y, c);
    return out;
}

// Created once and shared by the three benches. A failed creation is kept as well, so later calls
// return null without another try.
std::shared_ptr<FaceLandmarker> landmarker() {
    static auto made = FaceLandmarker::create();
    return made ? *made : nullptr;
}

// The argument is the number of copies. Picture and models are ready before the loop, which times
// detection alone.
void BM_DetectFaces(benchmark::State& state) {
    auto px = astronaut(static_cast<uint32_t>(state.range(0)));
    auto lm = landmarker();
    if (!px || !lm) {
        state.SkipWithError("python3-skimage's astronaut or the face models are missing");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(lm->detect_faces(*px));
}
BENCHMARK(BM_DetectFaces)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// One pass of the detector: a picture no larger than its square, so that no smaller squares are looked at.
void BM_DetectOneSquare(benchmark::State& state) {
    auto px = astronaut(1);
    auto lm = landmarker();
    if (!px || !lm) {
        state.SkipWithError("python3-skimage's astronaut or the face models are missing");
        return;
    }
    // Takes one pixel in four each way, without averaging: (127, 127) comes from (508, 508), so
    // the source must be at least 509 pixels wide and high.
    Pixels small{128, 128, 3, std::vector<uint8_t>(128 * 128 * 3)};
    for (uint32_t y = 0; y < 128; ++y)
        for (uint32_t x = 0; x < 128; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                small.data[(size_t{y} * 128 + x) * 3 + c] = px->at(x * 4, y * 4, c);
    for (auto _ : state)
        benchmark::DoNotOptimize(lm->detect_faces(small));
}
BENCHMARK(BM_DetectOneSquare)->Unit(benchmark::kMillisecond);

void BM_FindFacesWithLandmarks(benchmark::State& state) {
    auto px = astronaut(static_cast<uint32_t>(state.range(0)));
    auto lm = landmarker();
    if (!px || !lm) {
        state.SkipWithError("python3-skimage's astronaut or the face models are missing");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(lm->find_faces(*px));
    // The number of faces put into the picture, one per copy, and not a count of what was found.
    state.counters["faces"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FindFacesWithLandmarks)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
