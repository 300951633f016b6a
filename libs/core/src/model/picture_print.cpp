#include "corvane/core/model/picture_print.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <span>

namespace corvane::core::model {

namespace {

constexpr uint8_t kPrintVersion = 1;
constexpr size_t kStoredSize =
    1 + 8 + kPrintGreySide * kPrintGreySide + 2 * kPrintColourSide * kPrintColourSide;

constexpr int kGreySide = static_cast<int>(kPrintGreySide);
constexpr int kLayoutSide = kGreySide / 2;
constexpr int kEdgeSide = kGreySide - 2;
constexpr int kColourSide = static_cast<int>(kPrintColourSide);

// The weights and the bound were chosen on the survey of near-duplicates and different scenes
// (libs/ai/tests/print_survey.cpp, whose header gives the figures): the bound lies 14 % below the
// nearest two different scenes of the survey (two portraits on one backdrop), and keeps 96 % of its
// pairs of one scene.
constexpr float kToneWeight = 0.2f;
constexpr float kLayoutWeight = 0.2f;
constexpr float kEdgeWeight = 0.2f;
constexpr float kColourWeight = 0.4f;
constexpr float kSameSceneBound = 0.26f;

struct Shift {
    float correlation = -2.0f;
    int dx = 0;
    int dy = 0;
};

// The correlation of two square grids of `side` cells where `b`, moved by (dx, dy), still covers `a`.
float correlation(std::span<const float> a, std::span<const float> b, int side, int dx, int dy) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    int n = 0;
    for (int y = std::max(0, dy); y < std::min(side, side + dy); ++y)
        for (int x = std::max(0, dx); x < std::min(side, side + dx); ++x) {
            const double va = a[static_cast<size_t>(y * side + x)];
            const double vb = b[static_cast<size_t>((y - dy) * side + (x - dx))];
            sa += va;
            sb += vb;
            saa += va * va;
            sbb += vb * vb;
            sab += va * vb;
            ++n;
        }
    const double cov = sab - sa * sb / n;
    const double var_a = saa - sa * sa / n;
    const double var_b = sbb - sb * sb / n;
    // A flat grid (a wall, a sky) correlates with a flat one only: nothing else lines up with it.
    const bool flat_a = var_a <= 1e-6 * n;
    const bool flat_b = var_b <= 1e-6 * n;
    if (flat_a || flat_b) return flat_a && flat_b ? 1.0f : 0.0f;
    return static_cast<float>(cov / std::sqrt(var_a * var_b));
}

Shift best_shift(std::span<const float> a, std::span<const float> b, int side, int most) {
    Shift best;
    for (int dy = -most; dy <= most; ++dy)
        for (int dx = -most; dx <= most; ++dx) {
            const float r = correlation(a, b, side, dx, dy);
            if (r > best.correlation) best = {r, dx, dy};
        }
    return best;
}

struct Grids {
    std::array<float, kPrintGreySide * kPrintGreySide> grey{};
    std::array<float, kLayoutSide * kLayoutSide> layout{};
    std::array<float, kEdgeSide * kEdgeSide> edges{};
};

Grids grids_of(const PicturePrint& p) {
    Grids g;
    for (size_t i = 0; i < g.grey.size(); ++i)
        g.grey[i] = p.grey[i];
    for (int y = 0; y < kGreySide; ++y)
        for (int x = 0; x < kGreySide; ++x)
            g.layout[static_cast<size_t>((y / 2) * kLayoutSide + x / 2)] +=
                g.grey[static_cast<size_t>(y * kGreySide + x)] / 4.0f;
    const auto at = [&](int x, int y) { return g.grey[static_cast<size_t>(y * kGreySide + x)]; };
    for (int y = 1; y + 1 < kGreySide; ++y)
        for (int x = 1; x + 1 < kGreySide; ++x)
            g.edges[static_cast<size_t>((y - 1) * kEdgeSide + (x - 1))] =
                std::hypot(at(x + 1, y) - at(x - 1, y), at(x, y + 1) - at(x, y - 1));
    return g;
}

float colour_difference(const PicturePrint& a, const PicturePrint& b, int dx, int dy) {
    int sum = 0;
    int n = 0;
    for (int y = std::max(0, dy); y < std::min(kColourSide, kColourSide + dy); ++y)
        for (int x = std::max(0, dx); x < std::min(kColourSide, kColourSide + dx); ++x) {
            const auto i = static_cast<size_t>(2 * (y * kColourSide + x));
            const auto j = static_cast<size_t>(2 * ((y - dy) * kColourSide + (x - dx)));
            sum += std::abs(int{a.colour[i]} - int{b.colour[j]}) +
                   std::abs(int{a.colour[i + 1]} - int{b.colour[j + 1]});
            n += 2;
        }
    return std::min(1.0f, static_cast<float>(sum) / (static_cast<float>(n) * 25.5f));
}

}  // namespace

PrintDistance print_distance(const PicturePrint& a, const PicturePrint& b) {
    PrintDistance d;
    d.tone = static_cast<float>(std::popcount(a.tone_hash ^ b.tone_hash)) / 63.0f;
    const auto ga = grids_of(a);
    const auto gb = grids_of(b);
    const auto aligned = best_shift(ga.grey, gb.grey, kGreySide, 2);
    d.layout = 1.0f - best_shift(ga.layout, gb.layout, kLayoutSide, 1).correlation;
    d.edges = 1.0f - best_shift(ga.edges, gb.edges, kEdgeSide, 2).correlation;
    // The colour grid has half the grey grid's cells a side.
    d.colour = colour_difference(a, b, aligned.dx / 2, aligned.dy / 2);
    d.combined =
        kToneWeight * d.tone + kLayoutWeight * d.layout + kEdgeWeight * d.edges + kColourWeight * d.colour;
    return d;
}

bool same_scene(const PicturePrint& a, const PicturePrint& b) {
    return print_distance(a, b).combined <= kSameSceneBound;
}

std::vector<uint8_t> print_to_bytes(const PicturePrint& print) {
    std::vector<uint8_t> out;
    out.reserve(kStoredSize);
    out.push_back(kPrintVersion);
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(print.tone_hash >> (8 * i)));
    out.insert(out.end(), print.grey.begin(), print.grey.end());
    out.insert(out.end(), print.colour.begin(), print.colour.end());
    return out;
}

std::optional<PicturePrint> print_from_bytes(const std::vector<uint8_t>& bytes) {
    if (bytes.size() != kStoredSize || bytes[0] != kPrintVersion) return std::nullopt;
    PicturePrint print;
    size_t at = 1;
    for (int i = 0; i < 8; ++i)
        print.tone_hash |= static_cast<uint64_t>(bytes[at++]) << (8 * i);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), print.grey.size(), print.grey.begin());
    at += print.grey.size();
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), print.colour.size(), print.colour.begin());
    return print;
}

}  // namespace corvane::core::model
