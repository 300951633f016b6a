// A new photo's size comes from its JPEG frame header, read from the first bytes of the file. The
// header may lie far in, behind colour profiles and previews the camera put first; wherever it is,
// the size is the one the picture has, and a file that ends before it has none.
#include <gtest/gtest.h>

#include <string>

#include "corvane/image/thumbnail.hpp"
#include "support.hpp"

namespace corvane::image {
namespace {

// The JPEG with `segments` application segments of nearly 64 KiB each between its start and the
// rest of its markers.
Bytes with_segments_before_frame(const Bytes& jpeg, size_t segments) {
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (size_t i = 0; i < segments; ++i) {
        out.insert(out.end(), {0xFF, 0xE2, 0xFF, 0xFF});
        out.insert(out.end(), 0xFFFD, static_cast<uint8_t>(i));
    }
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

TEST(JpegHeaderSize, IsThePictureSizeWhereverTheFrameHeaderLies) {
    const Bytes jpeg = test::encode(test::marked_pixels(97, 61), "jpg");
    struct Case {
        const char* name;
        size_t segments;
    };
    // Near the start, beyond the first 64 KiB, and beyond the first MiB.
    for (const Case& c : {Case{"near.jpg", 0}, Case{"behind-profile.jpg", 2}, Case{"far.jpg", 20}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const auto size = read_image_size(dir.write(c.name, with_segments_before_frame(jpeg, c.segments)));
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, (std::pair<uint32_t, uint32_t>{97, 61}));
    }
}

TEST(JpegHeaderSize, AFileThatEndsBeforeTheFrameHeaderHasNone) {
    const Bytes whole = with_segments_before_frame(test::encode(test::marked_pixels(97, 61), "jpg"), 2);
    test::TempDir dir;
    EXPECT_FALSE(read_image_size(dir.write("cut.jpg", Bytes(whole.begin(), whole.begin() + 100000))));
}

}  // namespace
}  // namespace corvane::image
