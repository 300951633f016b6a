/*
 * Reduces a picture to a small fingerprint that can be compared with others: a 64-bit hash of its
 * coarse tones, a grid of normalised greys and a grid of colour shares. Pixels are checked,
 * enlarged if a side is under the averaging grid, then averaged once into cell means, and all
 * three parts are computed from those means, not from the pixels. The steps keep no state between
 * calls apart from a constant cosine table built on first use. The overload that takes an image
 * only fetches its 8-bit pixels and passes them on.
 */
#include "corvane/image/picture_print.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace corvane::image {

namespace {

using core::AppError;
using core::AppErrorCode;
using core::model::PicturePrint;

// The picture is first averaged down to this many cells a side: enough for the lowest frequencies and
// the layouts, and few enough that noise, grain and a few pixels' shift average out.
constexpr size_t kGrid = 32;
// Eight frequencies each way give 64 coefficients, one for each bit of the hash; a larger number
// would shift past the end of the uint64_t.
constexpr size_t kFrequencies = 8;

// Cell means on the 0 to 255 scale, stored row by row: the cell at column cx of row cy is at cy *
// kGrid + cx in each plane.
struct Small {
    std::array<float, kGrid * kGrid> r{};
    std::array<float, kGrid * kGrid> g{};
    std::array<float, kGrid * kGrid> b{};
    std::array<float, kGrid * kGrid> grey{};
};

// Each cell the mean of the pixels it covers, whole rows and columns of pixels to a cell.
Small averaged(const Pixels& rgb) {
    Small s;
    std::array<size_t, kGrid + 1> xs{};
    std::array<size_t, kGrid + 1> ys{};
    // The edges are rounded down, so neighbouring cells share an edge and no pixel is skipped or
    // counted twice. At width 100 the edges run 0, 3, 6, 9 and so on, and cells are 3 or 4 pixels
    // wide. Both sides must be at least kGrid, or some cells would be empty.
    for (size_t i = 0; i <= kGrid; ++i) {
        xs[i] = i * rgb.width / kGrid;
        ys[i] = i * rgb.height / kGrid;
    }
    // Running sums for one row of cells, three per cell, so that the pixels can be read line by
    // line in memory order.
    std::array<double, kGrid * 3> row{};
    for (size_t cy = 0; cy < kGrid; ++cy) {
        row.fill(0.0);
        for (size_t y = ys[cy]; y < ys[cy + 1]; ++y) {
            const uint8_t* line = rgb.data.data() + y * rgb.width * rgb.channels;
            for (size_t cx = 0; cx < kGrid; ++cx) {
                uint32_t r = 0, g = 0, b = 0;
                for (size_t x = xs[cx]; x < xs[cx + 1]; ++x) {
                    const uint8_t* p = line + x * rgb.channels;
                    r += p[0];
                    g += p[1];
                    b += p[2];
                }
                row[3 * cx] += r;
                row[3 * cx + 1] += g;
                row[3 * cx + 2] += b;
            }
        }
        for (size_t cx = 0; cx < kGrid; ++cx) {
            // The number of pixels in the cell, never zero because the caller enlarges small
            // pictures first.
            const double n = static_cast<double>((ys[cy + 1] - ys[cy]) * (xs[cx + 1] - xs[cx]));
            const size_t i = cy * kGrid + cx;
            s.r[i] = static_cast<float>(row[3 * cx] / n);
            s.g[i] = static_cast<float>(row[3 * cx + 1] / n);
            s.b[i] = static_cast<float>(row[3 * cx + 2] / n);
            // The weights add up to 1, so grey stays on the same scale as the colours.
            s.grey[i] = 0.299f * s.r[i] + 0.587f * s.g[i] + 0.114f * s.b[i];
        }
    }
    return s;
}

// Sets a bit for each coefficient above the median of all but the first. Being relative to the
// median, the hash does not change when every coefficient is scaled alike.
uint64_t tone_hash(const std::array<float, kGrid * kGrid>& grey) {
    // Only the lowest frequencies are wanted, so the transform is the 8 x 32 cosine table applied on
    // each side rather than a whole 32 x 32 transform.
    static const auto cosines = [] {
        std::array<float, kFrequencies * kGrid> c{};
        // Row u = 0 is all ones, which makes coefficient 0 the plain sum of the greys.
        for (size_t u = 0; u < kFrequencies; ++u)
            for (size_t x = 0; x < kGrid; ++x)
                c[u * kGrid + x] =
                    static_cast<float>(std::cos(std::numbers::pi * static_cast<double>(u) *
                                                (2.0 * static_cast<double>(x) + 1.0) / (2.0 * kGrid)));
        return c;
    }();
    std::array<float, kFrequencies * kGrid> rows{};  // [u][y]: each row transformed
    for (size_t y = 0; y < kGrid; ++y)
        for (size_t u = 0; u < kFrequencies; ++u) {
            float sum = 0;
            for (size_t x = 0; x < kGrid; ++x)
                sum += cosines[u * kGrid + x] * grey[y * kGrid + x];
            rows[u * kGrid + y] = sum;
        }
    std::array<float, kFrequencies * kFrequencies> coefficients{};
    for (size_t v = 0; v < kFrequencies; ++v)
        for (size_t u = 0; u < kFrequencies; ++u) {
            // The second pass runs down the columns of the first one's output, so v is the
            // vertical frequency and u the horizontal one.
            float sum = 0;
            for (size_t y = 0; y < kGrid; ++y)
                sum += cosines[v * kGrid + y] * rows[u * kGrid + y];
            coefficients[v * kFrequencies + u] = sum;
        }
    // The first coefficient carries only overall brightness and is left out. The median is sought
    // in a copy because nth_element reorders its input, while the bits below need the original
    // order.
    std::array<float, kFrequencies * kFrequencies - 1> ac{};
    std::copy(coefficients.begin() + 1, coefficients.end(), ac.begin());
    std::nth_element(ac.begin(), ac.begin() + ac.size() / 2, ac.end());
    const float median = ac[ac.size() / 2];
    uint64_t hash = 0;
    // Bit i stands for v * 8 + u, so v = 1, u = 0 is bit 8. Bit 0 stays clear, and as the median
    // is the 32nd of 63 values, at most 31 bits are set.
    for (size_t i = 1; i < coefficients.size(); ++i)
        if (coefficients[i] > median) hash |= uint64_t{1} << i;
    return hash;
}

uint8_t byte_of(float x) {
    return static_cast<uint8_t>(std::clamp(std::lround(x), 0L, 255L));
}

}  // namespace

core::Result<PicturePrint> make_picture_print(const Pixels& rgb) {
    // At least 8 pixels a side and three channels are needed, and the buffer must hold every pixel
    // the sizes promise, since the loops below index it unchecked. Channels after the third are
    // ignored.
    if (rgb.channels < 3 || rgb.width < kGrid / 4 || rgb.height < kGrid / 4 ||
        rgb.data.size() < static_cast<size_t>(rgb.width) * rgb.height * rgb.channels) {
        return AppError::make(AppErrorCode::InvalidInput, "The picture is too small for a picture print");
    }
    // A picture smaller than the grid repeats its pixels into it.
    Pixels source = rgb;
    if (rgb.width < kGrid || rgb.height < kGrid) {
        const uint32_t w = std::max<uint32_t>(rgb.width, kGrid);
        const uint32_t h = std::max<uint32_t>(rgb.height, kGrid);
        source = Pixels{w, h, rgb.channels, std::vector<uint8_t>(static_cast<size_t>(w) * h * rgb.channels)};
        // Nearest-pixel enlargement: at width 8 each source column fills four of the 32. A side
        // that is already long enough keeps its size.
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                for (uint32_t c = 0; c < rgb.channels; ++c)
                    source.data[(static_cast<size_t>(y) * w + x) * rgb.channels + c] =
                        rgb.at(x * rgb.width / w, y * rgb.height / h, c);
    }
    const Small s = averaged(source);
    PicturePrint print;
    print.tone_hash = tone_hash(s.grey);

    // Light: the 16 x 16 grid from 2 x 2 cells each, set to mean 128 and 32 a standard deviation.
    constexpr size_t kGreySpan = kGrid / core::model::kPrintGreySide;
    std::array<float, core::model::kPrintGreySide * core::model::kPrintGreySide> grey{};
    for (size_t y = 0; y < kGrid; ++y)
        for (size_t x = 0; x < kGrid; ++x)
            grey[(y / kGreySpan) * core::model::kPrintGreySide + x / kGreySpan] += s.grey[y * kGrid + x];
    float mean = 0;
    for (float& v : grey) {
        v /= static_cast<float>(kGreySpan * kGreySpan);
        mean += v;
    }
    mean /= static_cast<float>(grey.size());
    float spread = 0;
    for (const float v : grey)
        spread += (v - mean) * (v - mean);
    spread = std::sqrt(spread / static_cast<float>(grey.size()));
    // Subtracting the mean and dividing by the spread cancels changes of brightness and contrast:
    // 10 levels above the mean at a spread of 20 gives 144. A nearly flat picture gets 128
    // throughout, which avoids magnifying noise or dividing by zero.
    for (size_t i = 0; i < grey.size(); ++i)
        print.grey[i] = spread < 0.5f ? 128 : byte_of(128.0f + 32.0f * (grey[i] - mean) / spread);

    constexpr size_t kColourSpan = kGrid / core::model::kPrintColourSide;
    for (size_t cy = 0; cy < core::model::kPrintColourSide; ++cy)
        for (size_t cx = 0; cx < core::model::kPrintColourSide; ++cx) {
            float r = 0, g = 0, b = 0;
            for (size_t y = cy * kColourSpan; y < (cy + 1) * kColourSpan; ++y)
                for (size_t x = cx * kColourSpan; x < (cx + 1) * kColourSpan; ++x) {
                    r += s.r[y * kGrid + x];
                    g += s.g[y * kGrid + x];
                    b += s.b[y * kGrid + x];
                }
            // Near black a cell's colour is noise: the small constant pulls it towards grey.
            const float n = static_cast<float>(kColourSpan * kColourSpan);
            // Adds 8 levels to each channel's mean, hence 24 to the total. A black cell gives 85
            // and 85, a pure red one 240 and 7. Blue is not stored, being what the other two
            // shares leave.
            const float sum = r + g + b + 3.0f * 8.0f * n;
            const size_t cell = cy * core::model::kPrintColourSide + cx;
            print.colour[2 * cell] = byte_of(255.0f * (r + 8.0f * n) / sum);
            print.colour[2 * cell + 1] = byte_of(255.0f * (g + 8.0f * n) / sum);
        }
    return print;
}

core::Result<PicturePrint> make_picture_print(const Image& image) {
    CV_ASSIGN(auto rgb, image.rgb8());
    return make_picture_print(rgb);
}

}  // namespace corvane::image
