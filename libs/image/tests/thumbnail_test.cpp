#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "corvane/image/analysis.hpp"
#include "corvane/image/orientation.hpp"
#include "corvane/image/thumbnail.hpp"
#include "render_chain.hpp"
#include "support.hpp"
#include "vips_support.hpp"

namespace corvane::image {
namespace {

using test::Bytes;
using test::Corner;

// A RAW file as far as the embedded-preview scan is concerned: a TIFF header, filler, the
// camera's JPEG, more filler.
Bytes synthetic_raw(const Bytes& jpeg, uint16_t orientation = 1) {
    Bytes raw = test::tiff_header_with_orientation(orientation, false);
    const Bytes head = test::filler(50000, 11);
    raw.insert(raw.end(), head.begin(), head.end());
    raw.insert(raw.end(), jpeg.begin(), jpeg.end());
    const Bytes tail = test::filler(70000, 12);
    raw.insert(raw.end(), tail.begin(), tail.end());
    return raw;
}

Pixels rendered(const Bytes& jpeg) {
    return test::decode_pixels(jpeg);
}

TEST(RenderingSources, EverySourceTurnsOrientationSixUpright) {
    test::TempDir dir;
    const Pixels stored = test::marked_pixels(800, 600, true);
    const Bytes jpeg = test::encode(stored, "jpg");
    struct Case {
        detail::Source source;
        std::string file;
    } cases[] = {
        {detail::Source::System, dir.write("photo.jpg", jpeg)},
        {detail::Source::Embedded, dir.write("photo.cr2", synthetic_raw(jpeg))},
        {detail::Source::Builtin, dir.write("photo.png", test::encode(stored, "png"))},
        {detail::Source::LastResort, dir.write("photo.tif", test::encode(stored, "tiff"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(detail::source_name(c.source));
        auto decoded = detail::load_from(c.source, c.file, 480);
        ASSERT_TRUE(decoded) << decoded.error().message;
        auto upright = detail::finish(decoded->image, 6, 480);
        ASSERT_TRUE(upright);
        auto pixels = upright->rgb8();
        ASSERT_TRUE(pixels);
        EXPECT_EQ(pixels->width, 360u);
        EXPECT_EQ(pixels->height, 480u);
        // Stored top left is the photo's top right once turned a quarter clockwise.
        EXPECT_EQ(test::red_corner(*pixels), Corner::TopRight);
    }
}

TEST(GenerateThumbnail, RendersEveryFormatUprightAndBounded) {
    test::TempDir dir;
    const Pixels stored = test::marked_pixels(800, 600, true);
    const Bytes jpeg = test::encode(stored, "jpg");
    struct Case {
        std::string name;
        Bytes bytes;
        OrientationHint hint;
    } cases[] = {
        // The JPEG carries its orientation; the others are told it, as the catalogue does.
        {"exif6.jpg", test::with_exif_orientation(jpeg, 6), {}},
        {"photo.png", test::encode(stored, "png"), {true, 6}},
        {"photo.webp", test::encode(stored, "webp"), {true, 6}},
        {"embedded.nef", synthetic_raw(jpeg, 6), {}},
        // An unknown extension still reads through the loaders that look at content.
        {"photo.data", jpeg, {true, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = generate_thumbnail_bytes(dir.write(c.name, c.bytes), 480, c.hint);
        ASSERT_TRUE(bytes) << bytes.error().message;
        const Pixels out = rendered(*bytes);
        EXPECT_EQ(out.width, 360u);
        EXPECT_EQ(out.height, 480u);
        EXPECT_EQ(test::red_corner(out), Corner::TopRight);
        // The turned pixels carry no orientation of their own, or the web view would turn them again.
        EXPECT_EQ(read_exif_orientation_bytes(*bytes), 1u);
    }
}

// Upright, the system thumbnailer's JPEG is the answer as it is; turned, it is encoded anew.
TEST(GenerateThumbnail, UprightSystemThumbnailIsReturnedUnchanged) {
    test::TempDir dir;
    const Pixels stored = test::marked_pixels(1200, 800, true);
    const std::string upright = dir.write("upright.jpg", test::encode(stored, "jpg"));
    const std::string turned =
        dir.write("turned.jpg", test::with_exif_orientation(test::encode(stored, "jpg"), 6));
    for (uint32_t max : {160u, 480u}) {
        SCOPED_TRACE(max);
        auto system = system_thumbnail_jpeg(upright, max);
        ASSERT_TRUE(system);
        auto bytes = generate_thumbnail_bytes(upright, max, {});
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_TRUE(*bytes == *system) << "the system thumbnail was re-encoded";

        auto system_turned = system_thumbnail_jpeg(turned, max);
        ASSERT_TRUE(system_turned);
        auto turned_bytes = generate_thumbnail_bytes(turned, max, {});
        ASSERT_TRUE(turned_bytes);
        const Pixels a = rendered(*system_turned);
        const Pixels b = rendered(*turned_bytes);
        EXPECT_EQ(a.width, b.height);
        EXPECT_EQ(a.height, b.width);
        EXPECT_EQ(test::red_corner(b), Corner::TopRight);
    }
}

TEST(GenerateThumbnail, HeicWhenTheLoaderIsPresent) {
    test::TempDir dir;
    Bytes heic;
    try {
        heic = test::encode(test::marked_pixels(800, 600), "heic");
    } catch (const std::exception& e) {
        GTEST_SKIP() << "libvips here cannot write HEIC, so there is no fixture: " << e.what();
    }
    auto bytes = generate_thumbnail_bytes(dir.write("photo.heic", heic), 480, {true, 6});
    ASSERT_TRUE(bytes) << bytes.error().message;
    const Pixels out = rendered(*bytes);
    EXPECT_EQ(out.width, 360u);
    EXPECT_EQ(out.height, 480u);
    EXPECT_EQ(test::red_corner(out), Corner::TopRight);
}

TEST(GenerateThumbnail, NeverEnlargesAndKeepsTheAspect) {
    test::TempDir dir;
    struct Case {
        std::string name;
        uint32_t w, h, max, want_w, want_h;
    } cases[] = {
        {"small.png", 100, 50, 480, 100, 50},
        {"wide.webp", 2000, 1500, 480, 480, 360},
        {"tall.jpg", 300, 1200, 160, 40, 160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string format = std::filesystem::path(c.name).extension().string().substr(1);
        auto bytes = generate_thumbnail_bytes(
            dir.write(c.name, test::encode(test::marked_pixels(c.w, c.h), format)), c.max, {});
        ASSERT_TRUE(bytes) << bytes.error().message;
        const Pixels out = rendered(*bytes);
        EXPECT_EQ(out.width, c.want_w);
        EXPECT_EQ(out.height, c.want_h);
        EXPECT_EQ(test::red_corner(out), Corner::TopLeft);
    }
}

TEST(GenerateThumbnail, FailuresNameTheDecoderError) {
    test::TempDir dir;
    struct Case {
        std::string name;
        Bytes bytes;
        std::string part;
    } cases[] = {
        {"garbage.jpg", test::filler(5000), "Failed to decode image: "},
        {"missing.png", {}, "Failed to decode image: "},
        {"tiny.cr2", test::filler(1023), "Failed to decode image: "},
        // Above 200 megapixels nothing decodes it: the photo gets the placeholder.
        {"huge.png", test::blank_png(20000, 10001), "200 megapixels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.bytes.empty() ? dir.file(c.name) : dir.write(c.name, c.bytes);
        auto bytes = generate_thumbnail_bytes(path, 480, {});
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().code, core::AppErrorCode::InternalError);
        EXPECT_NE(bytes.error().message.find(c.part), std::string::npos) << bytes.error().message;
    }
    // Just under the limit is a size the decoders accept (its header is all there is to read).
    EXPECT_TRUE(detail::check_decode_size(20000, 10000));
}

TEST(EmbeddedPreview, PicksTheLongestSegmentInTheFirstEightMebibytes) {
    const Bytes a30 = test::fake_jpeg_segment(30000, 1);
    const Bytes b30 = test::fake_jpeg_segment(30000, 2);
    const Bytes c45 = test::fake_jpeg_segment(45000, 3);
    const Bytes short19999 = test::fake_jpeg_segment(19999, 4);
    // A 50000-byte JPEG with an FF D9 10000 bytes in (the end of its own thumbnail).
    Bytes nested = test::fake_jpeg_segment(50000, 5);
    nested[9998] = 0xFF;
    nested[9999] = 0xD9;
    // A longer lossless stream (SOF3, how many cameras store the sensor data) is not a preview.
    Bytes lossless = test::fake_jpeg_segment(60000, 6);
    lossless[3] = 0xC3;
    lossless[4] = 0x00;
    lossless[5] = 0x11;
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out = test::filler(2000, 9);
        for (const auto& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
            const Bytes gap = test::filler(100, 10);
            out.insert(out.end(), gap.begin(), gap.end());
        }
        return out;
    };
    struct Case {
        const char* name;
        Bytes file;
        std::optional<Bytes> expected;
    } cases[] = {
        {"shorter first", join({a30, c45}), c45},
        {"longer first", join({c45, a30}), c45},
        {"equal lengths keep the first", join({a30, b30}), a30},
        {"too short alone", join({short19999}), std::nullopt},
        {"sensor data is passed over", join({a30, lossless}), a30},
        {"nested end marker cuts the segment short", join({nested}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = find_embedded_jpeg(c.file.data(), c.file.size());
        if (c.expected) {
            ASSERT_TRUE(found) << found.error().message;
            EXPECT_EQ(*found, *c.expected);
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().message, "No suitable embedded JPEG found in RAW");
        }
    }
    const Bytes tiny = test::filler(1023);
    auto too_small = find_embedded_jpeg(tiny.data(), tiny.size());
    ASSERT_FALSE(too_small);
    EXPECT_EQ(too_small.error().message, "RAW file too small for embedded preview");

    // Only the first 8 MiB are read: a preview that ends past them is not found.
    test::TempDir dir;
    Bytes big = test::filler(8 * 1024 * 1024 - 30000, 13);
    const Bytes across = test::fake_jpeg_segment(60000, 14);
    big.insert(big.end(), across.begin(), across.end());
    auto past = extract_embedded_raw_preview(dir.write("past.cr2", big));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "No suitable embedded JPEG found in RAW");
    auto missing = extract_embedded_raw_preview(dir.file("none.cr2"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, core::AppErrorCode::NotFound);
}

TEST(IsRawFormat, ByLowerCasedExtension) {
    for (const char* raw :
         {"a.cr2", "b.CR3", "c.Nef", "d.arw", "e.dng", "f.raf", "g.rw2", "h.pef", "i.orf", "j.SRW"}) {
        EXPECT_TRUE(is_raw_format(raw)) << raw;
    }
    for (const char* other : {"a.jpg", "cr2", "a.cr2.jpg", "a.", "folder.cr2/photo", "a.x3f"}) {
        EXPECT_FALSE(is_raw_format(other)) << other;
    }
}

TEST(RawPlaceholder, SizeAndDrawing) {
    struct Case {
        uint32_t max, w, h;
    } cases[] = {{160, 160, 106}, {40, 80, 53}, {80, 80, 53}, {480, 480, 320}, {1920, 480, 320}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max);
        const Pixels out = rendered(generate_raw_placeholder("label", c.max));
        ASSERT_EQ(out.width, c.w);
        ASSERT_EQ(out.height, c.h);
        auto near = [](uint8_t got, int want) { return std::abs(int(got) - want) <= 12; };
        // Centre: the inner card; a quarter in: the background. (JPEG blurs the one-pixel frame.)
        EXPECT_TRUE(near(out.at(c.w / 2, c.h / 2, 0), 30) && near(out.at(c.w / 2, c.h / 2, 2), 59));
        EXPECT_TRUE(near(out.at(c.w / 8, c.h / 2, 0), 15) && near(out.at(c.w / 8, c.h / 2, 2), 42));
        EXPECT_GT(out.at(0, c.h / 2, 2), 120);
    }
}

TEST(FullSize, KeepsStoredPixelsAndWritesTheOrientation) {
    test::TempDir dir;
    const std::string path = dir.write("photo.jpg", test::encode(test::marked_pixels(640, 480), "jpg"));
    struct Case {
        uint32_t given, written;
    } cases[] = {{6, 6}, {1, 1}, {0, 1}, {9, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto bytes = generate_full_bytes(path, {true, c.given});
        ASSERT_TRUE(bytes) << bytes.error().message;
        const Pixels out = rendered(*bytes);
        EXPECT_EQ(out.width, 640u);
        EXPECT_EQ(out.height, 480u);
        EXPECT_EQ(test::red_corner(out), Corner::TopLeft);
        EXPECT_EQ(read_exif_orientation_bytes(*bytes), c.written);
    }
    // Not given: the file's own orientation is the one written.
    const std::string tagged = dir.write(
        "tagged.jpg", test::with_exif_orientation(test::encode(test::marked_pixels(64, 48), "jpg"), 8));
    auto bytes = generate_full_bytes(tagged, {});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(read_exif_orientation_bytes(*bytes), 8u);
    EXPECT_FALSE(generate_full_bytes(dir.file("missing.jpg"), {}));
}

TEST(FaceCrop, GeometryMatchesHandComputedValues) {
    struct Case {
        const char* name;
        uint32_t w, h;
        float x, y, bw, bh;
        CropRect expected;
    } cases[] = {
        // side = min(max(300, 400) * 1.6, 2000) = 640; left = 0.45 * 3000 - 320 = 1030; top = 0.4 * 2000 -
        // 320 = 480
        {"centred", 3000, 2000, 0.4f, 0.3f, 0.1f, 0.2f, {1030, 480, 640}},
        // side = max(150, 200) * 1.6 = 320; centre 2925 - 160 = 2765 is moved in to 3000 - 320 = 2680;
        // top = 0.45 * 2000 - 160 = 740
        {"touching the right edge", 3000, 2000, 0.95f, 0.4f, 0.05f, 0.1f, {2680, 740, 320}},
        // side = min(3200, 2000) = 2000; left = 1500 - 1000 = 500; top = 1000 - 1000 = 0
        {"whole image", 3000, 2000, 0.0f, 0.0f, 1.0f, 1.0f, {500, 0, 2000}},
        // side = max(0, 1) = 1; left = round(0.5 * 3000 - 0.5) = round(1499.5) = 1500; top = round(999.5) =
        // 1000
        {"empty box", 3000, 2000, 0.5f, 0.5f, 0.0f, 0.0f, {1500, 1000, 1}},
        {"top-left corner", 1000, 1000, 0.0f, 0.0f, 0.1f, 0.1f, {0, 0, 160}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CropRect got = face_crop_rect(c.w, c.h, c.x, c.y, c.bw, c.bh);
        EXPECT_EQ(got.left, c.expected.left);
        EXPECT_EQ(got.top, c.expected.top);
        EXPECT_EQ(got.side, c.expected.side);
    }
    const CropRect nan = face_crop_rect(300, 200, std::nanf(""), 0.1f, 0.1f, 0.1f);
    EXPECT_LE(nan.left + nan.side, 300u);
}

// Every renderer ends in a libvips shrink, and the decode threads and the analysis run them side by
// side. Thousands of small shrinks of many sizes on eight threads at once: with the vector kernels
// libvips would compile for each, the heap was corrupted (the process ended) within about a second.
TEST(Rendering, ShrinksOnManyThreadsAtOnceLeaveTheHeapWhole) {
    detail::ensure_vips();
    // A 48x48 picture shrunk vertically by `shrink`, read back as pixels.
    auto shrunk = [](double shrink) -> core::Result<Pixels> {
        VipsImage* out = nullptr;
        CV_ASSIGN(Image black, detail::wrap(vips_black(&out, 48, 48, "bands", 3, nullptr), out, "black"));
        CV_ASSIGN(Image photo, detail::wrap(vips_cast_uchar(black.get(), &out, nullptr), out, "cast"));
        CV_ASSIGN(Image small, detail::wrap(vips_reducev(photo.get(), &out, shrink, nullptr), out, "reduce"));
        return small.rgb8();
    };
    constexpr int kThreads = 8;
    constexpr int kShrinks = 2000;
    std::vector<int> failed(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failed, &shrunk] {
            for (int i = 0; i < kShrinks; ++i) {
                const auto pixels = shrunk(1.1 + ((t * 7919 + i) % 200) / 50.0);
                if (!pixels || pixels->width != 48 || pixels->data.size() != size_t{48} * 3 * pixels->height)
                    ++failed[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failed[t], 0) << "thread " << t;
}

TEST(FaceCrop, CutsTheSquareFromTheUprightPhoto) {
    test::TempDir dir;
    // Stored 600 x 400 with orientation 6: upright it is 400 x 600, and the stored red top-left
    // quarter (150 x 100) is the upright top-right 100 x 150, from (300, 0). A face box centred on
    // that marker's lower-left corner (300, 150) has the red in the top right of its crop.
    const std::string path = dir.write("photo.jpg", test::encode(test::marked_pixels(600, 400), "jpg"));
    auto bytes = generate_face_crop(path, 200, {true, 6}, 0.7f, 0.2f, 0.1f, 0.1f);
    ASSERT_TRUE(bytes) << bytes.error().message;
    const Pixels out = rendered(*bytes);
    EXPECT_EQ(out.width, 200u);
    EXPECT_EQ(out.height, 200u);
    EXPECT_EQ(test::red_corner(out), Corner::TopRight);
    // A tiny face is enlarged to the asked size.
    auto small = generate_face_crop(path, 160, {true, 1}, 0.5f, 0.5f, 0.0f, 0.0f);
    ASSERT_TRUE(small);
    EXPECT_EQ(rendered(*small).width, 160u);
    EXPECT_FALSE(generate_face_crop(dir.file("missing.jpg"), 160, {}, 0.1f, 0.1f, 0.1f, 0.1f));
}

}  // namespace
}  // namespace corvane::image
