#include <gtest/gtest.h>

#include "corvane/image/orientation.hpp"
#include "support.hpp"

namespace corvane::image {
namespace {

using test::Bytes;

TEST(ReadExifOrientation, ReadsJpegAndTiffInBothByteOrders) {
    test::TempDir dir;
    const Bytes jpeg = test::encode(test::marked_pixels(32, 24), "jpg");
    // A copied-off start of a photo: its Exif segment declares more bytes than are there.
    Bytes cut = test::with_exif_orientation(jpeg, 6, true);
    cut.resize(2 + 4 + 6 + 38);
    cut[4] = 0x7F;
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t expected;
    } cases[] = {
        {"plain.jpg", jpeg, 1},
        {"le6.jpg", test::with_exif_orientation(jpeg, 6, false), 6},
        {"be8.jpg", test::with_exif_orientation(jpeg, 8, true), 8},
        {"le3.cr2", test::tiff_header_with_orientation(3, false), 3},
        {"be5.nef", test::tiff_header_with_orientation(5, true), 5},
        {"long.dng", test::tiff_header_with_orientation(6, false, 4), 6},
        // Malformed or unknown tags are doubts, and a doubt reads upright.
        {"out-of-range.cr2", test::tiff_header_with_orientation(9, false), 1},
        {"zero.cr2", test::tiff_header_with_orientation(0, false), 1},
        {"rational.cr2", test::tiff_header_with_orientation(6, false, 5), 1},
        {"count2.cr2", test::tiff_header_with_orientation(6, false, 3, 2), 1},
        {"png.png", test::encode(test::marked_pixels(8, 8), "png"), 1},
        {"empty.jpg", Bytes{}, 1},
        {"cut-exif.jpg", cut, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_exif_orientation(dir.write(c.name, c.bytes)), c.expected);
        EXPECT_EQ(read_exif_orientation_bytes(c.bytes), c.expected);
    }
    EXPECT_EQ(read_exif_orientation(dir.file("missing.jpg")), 1u);
}

TEST(ReadExifOrientation, SurvivesTruncationAnywhere) {
    // Every prefix of a valid file must read without touching bytes past its end.
    const Bytes full = test::with_exif_orientation(test::encode(test::marked_pixels(16, 16), "jpg"), 6);
    for (size_t n = 0; n < 80; ++n) {
        const Bytes prefix(full.begin(), full.begin() + static_cast<long>(n));
        const uint32_t got = read_exif_orientation_bytes(prefix);
        EXPECT_TRUE(got == 1 || got == 6) << n;
    }
    const Bytes tiff = test::tiff_header_with_orientation(6, true);
    // The entries end at byte 34; any shorter prefix lacks the orientation entry.
    for (size_t n = 0; n < 34; ++n) {
        EXPECT_EQ(read_exif_orientation_bytes(std::span(tiff.data(), n)), 1u) << n;
    }
    // An IFD offset pointing far past the end.
    Bytes bad = tiff;
    bad[4] = 0x7F;
    EXPECT_EQ(read_exif_orientation_bytes(bad), 1u);
}

TEST(ApplyOrientation, TurnsEachOrientationUpright) {
    // A photo taken with orientation N is stored so that applying N brings the red marker back to
    // the top left. Store the upright picture transformed by the inverse, then apply N.
    auto upright = Image::from_pixels(test::marked_pixels(80, 40));
    ASSERT_TRUE(upright);
    struct Case {
        uint32_t orientation;
        test::Corner corner;
        bool swapped;
    } cases[] = {
        {0, test::Corner::TopLeft, false},    {1, test::Corner::TopLeft, false},
        {2, test::Corner::TopRight, false},   {3, test::Corner::BottomRight, false},
        {4, test::Corner::BottomLeft, false}, {5, test::Corner::TopLeft, true},
        {6, test::Corner::TopRight, true},    {7, test::Corner::BottomRight, true},
        {8, test::Corner::BottomLeft, true},  {9, test::Corner::TopLeft, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        auto turned = apply_orientation(*upright, c.orientation);
        ASSERT_TRUE(turned);
        EXPECT_EQ(turned->width(), c.swapped ? 40u : 80u);
        auto pixels = turned->rgb8();
        ASSERT_TRUE(pixels) << pixels.error().message;
        EXPECT_EQ(test::red_corner(*pixels), c.corner);
    }
}

}  // namespace
}  // namespace corvane::image
