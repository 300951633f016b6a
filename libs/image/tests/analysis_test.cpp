/*
 * Checks the sharpness score and the loading of images for analysis. The score is compared with
 * variances worked out by hand on tiny grey images, then with a blurred copy of a larger one. The
 * loader is given encoded files in temporary folders, and its result is judged by size and by
 * where a red corner ends up, which shows a wrong turn that the dimensions alone would miss.
 */
#include <gtest/gtest.h>

#include "corvane/image/analysis.hpp"
#include "support.hpp"

namespace corvane::image {
namespace {

Pixels grey(uint32_t w, uint32_t h, std::vector<uint8_t> data) {
    return Pixels{w, h, 1, std::move(data)};
}

TEST(LaplacianSharpness, MatchesHandComputedVariances) {
    std::vector<uint8_t> dot(25, 0);
    dot[12] = 255;
    // 4 x 3: interior pixels (1,1) = 10 and (2,1) = 50 over a border of zeros.
    // L(1,1) = 0 + 0 + 0 + 50 - 40 = 10; L(2,1) = 0 + 0 + 10 + 0 - 200 = -190.
    // mean = -90, mean of squares = (100 + 36100) / 2 = 18100, variance = 18100 - 8100 = 10000.
    std::vector<uint8_t> two = {0, 0, 0, 0, 0, 10, 50, 0, 0, 0, 0, 0};
    // The last three cases have too little to vary: one interior pixel gives a single value, whose
    // variance is 0 however bright it is, and an image under 3 pixels on a side has no interior.
    struct Case {
        const char* name;
        Pixels image;
        float expected;
    } cases[] = {
        // L = -1020 at the centre, 255 at its four neighbours among the 9 interior values:
        // sum 0, sum of squares 1,300,500, variance 1,300,500 / 9 = 144,500.
        {"single bright dot", grey(5, 5, dot), 144500.0f},
        {"two interior pixels", grey(4, 3, two), 10000.0f},
        {"uniform", grey(6, 6, std::vector<uint8_t>(36, 77)), 0.0f},
        {"one interior pixel", grey(3, 3, {1, 2, 3, 4, 200, 6, 7, 8, 9}), 0.0f},
        {"too narrow", grey(2, 100, std::vector<uint8_t>(200, 9)), 0.0f},
        {"too low", grey(100, 2, std::vector<uint8_t>(200, 9)), 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(calculate_laplacian_sharpness(c.image), c.expected);
    }
}

TEST(LaplacianSharpness, BlurredPhotoScoresLower) {
    test::TempDir dir;
    const std::string path = dir.write("sharp.png", test::encode(test::marked_pixels(400, 300, true), "png"));
    auto image = load_analysis_image(path, kAnalysisBound, {});
    ASSERT_TRUE(image);
    auto sharp = image->grey8();
    ASSERT_TRUE(sharp);
    // A box blur of the same pixels.
    Pixels blurred = *sharp;
    // Sums are read from `sharp` and written to `blurred`, so pixels already blurred do not feed
    // into the next ones. The border keeps its values, as it lacks a full 3 x 3 neighbourhood.
    for (uint32_t y = 1; y + 1 < sharp->height; ++y) {
        for (uint32_t x = 1; x + 1 < sharp->width; ++x) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    sum += sharp->at(x + dx, y + dy);
            blurred.data[static_cast<size_t>(y) * sharp->width + x] = static_cast<uint8_t>(sum / 9);
        }
    }
    EXPECT_GT(calculate_laplacian_sharpness(*sharp), 4 * calculate_laplacian_sharpness(blurred));
}

TEST(AnalysisImage, UprightAndBounded) {
    test::TempDir dir;
    const Pixels stored = test::marked_pixels(2000, 1500, true);
    // 2000 x 1500 bounded to 1024 is scaled by 0.512, giving 1024 x 768. Orientation 6 swaps those
    // sides and moves the top-left mark to the top right. The last case takes its turn from the
    // hint, and 300 x 200 is not enlarged towards 3072.
    struct Case {
        std::string name;
        test::Bytes bytes;
        uint32_t max;
        OrientationHint hint;
        uint32_t w, h;
        test::Corner corner;
    } cases[] = {
        {"wide.webp", test::encode(stored, "webp"), 1024, {}, 1024, 768, test::Corner::TopLeft},
        {"turned.jpg",
         test::with_exif_orientation(test::encode(stored, "jpg"), 6),
         1024,
         {},
         768,
         1024,
         test::Corner::TopRight},
        {"given.png",
         test::encode(test::marked_pixels(300, 200), "png"),
         3072,
         {true, 8},
         200,
         300,
         test::Corner::BottomLeft},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = load_analysis_image(dir.write(c.name, c.bytes), c.max, c.hint);
        ASSERT_TRUE(image) << image.error().message;
        auto pixels = image->rgb8();
        ASSERT_TRUE(pixels);
        EXPECT_EQ(pixels->width, c.w);
        EXPECT_EQ(pixels->height, c.h);
        EXPECT_EQ(test::red_corner(*pixels), c.corner);
    }
    auto failed = load_analysis_image(dir.write("broken.jpg", test::filler(3000)), 1024, {});
    ASSERT_FALSE(failed);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // decoder's own text open.
    EXPECT_EQ(failed.error().message.rfind("Failed to decode image for analysis: ", 0), 0u);
}

}  // namespace
}  // namespace corvane::image
