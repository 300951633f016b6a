#include "corvane/core/model/picture_print.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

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

struct Shift {
    float correlation = -2.0f;
    int dx = 0;
    int dy = 0;
};

// A square grid of `Side` whole numbers with its sums over every rectangle from the top left (one row
// and column of zeros first), so that each shifted comparison reads the sums of its overlap at once and
// only the products are added up cell by cell, all in exact integers.
template <int Side>
struct Grid {
    static constexpr int kTable = (Side + 1) * (Side + 1);
    // Cells of at most 1020 (four grey cells, or an edge of at most 361): every sum, of squares too,
    // fits 32 bits.
    std::array<int32_t, Side * Side> v{};
    std::array<int32_t, kTable> sum{};
    std::array<int32_t, kTable> squares{};

    static constexpr size_t at(int y, int x) { return static_cast<size_t>(y * (Side + 1) + x); }
    void finish() {
        for (int y = 0; y < Side; ++y)
            for (int x = 0; x < Side; ++x) {
                const int32_t c = v[static_cast<size_t>(y * Side + x)];
                sum[at(y + 1, x + 1)] = c + sum[at(y, x + 1)] + sum[at(y + 1, x)] - sum[at(y, x)];
                squares[at(y + 1, x + 1)] =
                    c * c + squares[at(y, x + 1)] + squares[at(y + 1, x)] - squares[at(y, x)];
            }
    }
    // The sum over columns [x0, x1) and rows [y0, y1).
    static int32_t over(const std::array<int32_t, kTable>& table, int x0, int y0, int x1, int y1) {
        return table[at(y1, x1)] - table[at(y0, x1)] - table[at(y1, x0)] + table[at(y0, x0)];
    }
};

float from_sums(double n, double sa, double sb, double saa, double sbb, double sab) {
    const double var_a = saa - sa * sa / n;
    const double var_b = sbb - sb * sb / n;
    // A flat grid (a wall, a sky) correlates with a flat one only: nothing else lines up with it.
    const bool flat_a = var_a <= 1e-6 * n;
    const bool flat_b = var_b <= 1e-6 * n;
    if (flat_a || flat_b) return flat_a && flat_b ? 1.0f : 0.0f;
    return static_cast<float>((sab - sa * sb / n) / std::sqrt(var_a * var_b));
}

// The correlation of `a` and `b` where `b`, moved by (dx, dy), still covers `a`: `a`'s cell (x, y)
// against `b`'s (x - dx, y - dy).
template <int Side>
float correlation(const Grid<Side>& a, const Grid<Side>& b, int dx, int dy) {
    const int x0 = std::max(0, dx), x1 = std::min(Side, Side + dx);
    const int y0 = std::max(0, dy), y1 = std::min(Side, Side + dy);
    const auto n = static_cast<double>((x1 - x0) * (y1 - y0));
    const auto sa = static_cast<double>(Grid<Side>::over(a.sum, x0, y0, x1, y1));
    const auto saa = static_cast<double>(Grid<Side>::over(a.squares, x0, y0, x1, y1));
    const auto sb = static_cast<double>(Grid<Side>::over(b.sum, x0 - dx, y0 - dy, x1 - dx, y1 - dy));
    const auto sbb = static_cast<double>(Grid<Side>::over(b.squares, x0 - dx, y0 - dy, x1 - dx, y1 - dy));
    int64_t sab = 0;
    for (int y = y0; y < y1; ++y) {
        const int32_t* ra = a.v.data() + y * Side;
        const int32_t* rb = b.v.data() + (y - dy) * Side - dx;
        int32_t row = 0;
        for (int x = x0; x < x1; ++x)
            row += ra[x] * rb[x];
        sab += row;
    }
    return from_sums(n, sa, sb, saa, sbb, static_cast<double>(sab));
}

// The correlation with neither grid moved, from the cells alone.
template <int Side>
float in_place(const Grid<Side>& a, const Grid<Side>& b) {
    int64_t sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (size_t i = 0; i < a.v.size(); ++i) {
        sa += a.v[i];
        sb += b.v[i];
        saa += a.v[i] * a.v[i];
        sbb += b.v[i] * b.v[i];
        sab += a.v[i] * b.v[i];
    }
    return from_sums(static_cast<double>(a.v.size()), static_cast<double>(sa), static_cast<double>(sb),
                     static_cast<double>(saa), static_cast<double>(sbb), static_cast<double>(sab));
}

template <int Side>
Shift best_shift(const Grid<Side>& a, const Grid<Side>& b, int most) {
    Shift best;
    for (int dy = -most; dy <= most; ++dy)
        for (int dx = -most; dx <= most; ++dx) {
            const float r = correlation(a, b, dx, dy);
            if (r > best.correlation) best = {r, dx, dy};
        }
    return best;
}

struct Grids {
    Grid<kLayoutSide> layout;  // each cell the sum of four grey cells
    Grid<kEdgeSide> edges;     // each cell its edge strength, to the nearest whole number
};

Grids grids_of(const PicturePrint& p) {
    Grids g;
    const auto at = [&](int x, int y) {
        return static_cast<int32_t>(p.grey[static_cast<size_t>(y * kGreySide + x)]);
    };
    for (int y = 0; y < kGreySide; ++y)
        for (int x = 0; x < kGreySide; ++x)
            g.layout.v[static_cast<size_t>((y / 2) * kLayoutSide + x / 2)] += at(x, y);
    for (int y = 1; y + 1 < kGreySide; ++y)
        for (int x = 1; x + 1 < kGreySide; ++x) {
            const int32_t dx = at(x + 1, y) - at(x - 1, y);
            const int32_t dy = at(x, y + 1) - at(x, y - 1);
            g.edges.v[static_cast<size_t>((y - 1) * kEdgeSide + (x - 1))] =
                static_cast<int32_t>(std::sqrt(static_cast<float>(dx * dx + dy * dy)) + 0.5f);
        }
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

namespace {

float weighed(const PrintDistance& d) {
    return kToneWeight * d.tone + kLayoutWeight * d.layout + kEdgeWeight * d.edges + kColourWeight * d.colour;
}

// The parts with neither grid moved: each at least its value at the best shift, so a pair that is one
// scene here is one scene after the search too.
PrintDistance at_rest(const PicturePrint& a, const PicturePrint& b, const Grids& ga, const Grids& gb) {
    PrintDistance d;
    d.tone = static_cast<float>(std::popcount(a.tone_hash ^ b.tone_hash)) / 63.0f;
    d.layout = 1.0f - in_place(ga.layout, gb.layout);
    d.edges = 1.0f - in_place(ga.edges, gb.edges);
    d.colour = colour_difference(a, b, 0, 0);
    d.combined = weighed(d);
    return d;
}

// `ga` and `gb` gain their sums' tables here: only the search needs them.
PrintDistance searched(const PicturePrint& a, const PicturePrint& b, Grids& ga, Grids& gb) {
    for (auto* g : {&ga, &gb}) {
        g->layout.finish();
        g->edges.finish();
    }
    PrintDistance d;
    d.tone = static_cast<float>(std::popcount(a.tone_hash ^ b.tone_hash)) / 63.0f;
    d.layout = 1.0f - best_shift(ga.layout, gb.layout, 1).correlation;
    const auto edges = best_shift(ga.edges, gb.edges, 2);
    d.edges = 1.0f - edges.correlation;
    // The colour grid has half the grey grid's cells a side; the colour is read where the edges line up,
    // or in place where that reads closer.
    d.colour = std::min(colour_difference(a, b, edges.dx / 2, edges.dy / 2), colour_difference(a, b, 0, 0));
    d.combined = weighed(d);
    return d;
}

}  // namespace

PrintDistance print_distance(const PicturePrint& a, const PicturePrint& b) {
    auto ga = grids_of(a);
    auto gb = grids_of(b);
    return searched(a, b, ga, gb);
}

namespace {

// A 64-bit digest of a print, word by word.
uint64_t digest(const PicturePrint& p) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ p.tone_hash;
    const auto mix = [&](const uint8_t* bytes, size_t size) {
        for (size_t i = 0; i + 8 <= size; i += 8) {
            uint64_t w = 0;
            std::memcpy(&w, bytes + i, 8);
            h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
            h ^= h >> 31;
        }
    };
    mix(p.grey.data(), p.grey.size());
    mix(p.colour.data(), p.colour.size());
    return h;
}

bool compare(const PicturePrint& a, const PicturePrint& b) {
    auto ga = grids_of(a);
    auto gb = grids_of(b);
    // Frames of a burst mostly line up as they are: the search over shifts is made only for the rest.
    if (at_rest(a, b, ga, gb).combined <= kSameSceneDistance) return true;
    return searched(a, b, ga, gb).combined <= kSameSceneDistance;
}

// The answers already given: the review list compares the same frames each time it is made, and a
// digest costs a small part of a comparison. Bounded; a full memo starts again.
struct Answers {
    std::mutex mutex;
    std::unordered_map<uint64_t, bool> known;
};
constexpr size_t kMostAnswers = 1 << 18;

}  // namespace

bool same_scene(const PicturePrint& a, const PicturePrint& b) {
    static Answers answers;
    const uint64_t da = digest(a);
    const uint64_t db = digest(b);
    // The order of the two does not matter to the answer, so it does not to the key.
    const uint64_t key = std::min(da, db) * 0x94d049bb133111ebull ^ std::max(da, db);
    {
        std::lock_guard lock(answers.mutex);
        if (const auto it = answers.known.find(key); it != answers.known.end()) return it->second;
    }
    const bool same = compare(a, b);
    std::lock_guard lock(answers.mutex);
    if (answers.known.size() >= kMostAnswers) answers.known.clear();
    answers.known.emplace(key, same);
    return same;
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
