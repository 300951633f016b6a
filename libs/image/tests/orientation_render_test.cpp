// Every renderer, every raster kind, every EXIF orientation, above and below every bound: the
// output has the upright size and the marker lies where the photographer saw it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "corvane/image/orientation.hpp"
#include "corvane/image/thumbnail.hpp"
#include "support.hpp"

namespace corvane::image {
namespace {

using test::Bytes;
using test::Corner;

// Where the stored top-left marker is seen once the photo is turned upright.
Corner upright_corner(uint32_t orientation) {
    switch (orientation) {
        case 2:
            return Corner::TopRight;  // mirrored left to right
        case 3:
            return Corner::BottomRight;  // half turn
        case 4:
            return Corner::BottomLeft;  // mirrored top to bottom
        case 5:
            return Corner::TopLeft;  // transposed
        case 6:
            return Corner::TopRight;  // quarter turn clockwise
        case 7:
            return Corner::BottomRight;  // transversed
        case 8:
            return Corner::BottomLeft;  // quarter turn counter-clockwise
        default:
            return Corner::TopLeft;
    }
}

bool quarter_turned(uint32_t orientation) {
    return orientation >= 5 && orientation <= 8;
}

// The same scan the RAW renderers start from: a TIFF header with the orientation, filler, the
// camera's JPEG, filler.
// The camera's JPEG is padded with a comment segment so that even a small one is long enough to
// count as a preview.
Bytes synthetic_raw(const Bytes& jpeg, uint16_t orientation) {
    Bytes padded(jpeg.begin(), jpeg.begin() + 2);
    const uint16_t comment = 30000;
    padded.insert(padded.end(),
                  {0xFF, 0xFE, static_cast<uint8_t>(comment >> 8), static_cast<uint8_t>(comment & 0xFF)});
    const Bytes text = test::filler(comment - 2, 13);
    padded.insert(padded.end(), text.begin(), text.end());
    padded.insert(padded.end(), jpeg.begin() + 2, jpeg.end());
    Bytes raw = test::tiff_header_with_orientation(orientation, false);
    const Bytes head = test::filler(50000, 11);
    raw.insert(raw.end(), head.begin(), head.end());
    raw.insert(raw.end(), padded.begin(), padded.end());
    const Bytes tail = test::filler(70000, 12);
    raw.insert(raw.end(), tail.begin(), tail.end());
    return raw;
}

struct Kind {
    const char* name;
    std::optional<uint32_t> bound;  // none: the full-size image
};
constexpr Kind kKinds[] = {{"micro", 160}, {"grid", 480}, {"preview", 1920}, {"full", std::nullopt}};

struct Fixture {
    uint32_t w, h;
};
// Above every bound (and above the preview without a JPEG shrink-on-load reaching it), and below all.
constexpr Fixture kSizes[] = {{2400, 1600}, {120, 80}};

// The upright size a renderer must give for a stored w x h picture.
std::pair<uint32_t, uint32_t> expected_size(const Fixture& f, std::optional<uint32_t> bound,
                                            uint32_t orientation) {
    uint32_t w = f.w, h = f.h;
    if (bound && std::max(w, h) > *bound) {
        const double scale = static_cast<double>(*bound) / std::max(w, h);
        w = static_cast<uint32_t>(w * scale + 0.5);
        h = static_cast<uint32_t>(h * scale + 0.5);
    }
    if (quarter_turned(orientation)) std::swap(w, h);
    return {w, h};
}

// What the viewer draws: the full-size JPEG keeps the stored pixels and names their orientation
// in its EXIF, which the web view applies; a thumbnail must carry the upright pixels themselves.
Pixels as_shown(const Bytes& jpeg) {
    auto decoded = decode_bytes(jpeg);
    if (!decoded) return {};
    auto upright = apply_orientation(*decoded, read_exif_orientation_bytes(jpeg));
    if (!upright) return {};
    auto pixels = upright->rgb8();
    return pixels ? std::move(pixels).value() : Pixels{};
}

struct Format {
    std::string ext;
    bool raw = false;  // the picture travels inside a RAW file as its embedded JPEG
};

void check_format(const Format& format) {
    for (const Fixture& size : kSizes) {
        const Pixels stored = test::marked_pixels(size.w, size.h);
        Bytes encoded;
        try {
            encoded = test::encode(stored, format.raw || format.ext == "jpg" ? "jpg" : format.ext);
        } catch (const std::exception& e) {
            GTEST_SKIP() << "libvips here cannot write " << format.ext
                         << ", so there is no fixture: " << e.what();
        }
        test::TempDir dir;
        for (uint32_t orientation = 1; orientation <= 8; ++orientation) {
            // A JPEG and a RAW carry their orientation; the other kinds are told it, as the catalogue does.
            std::string path;
            OrientationHint hint;
            const std::string name = "o" + std::to_string(orientation) + "." + format.ext;
            if (format.raw) {
                path = dir.write(name, synthetic_raw(encoded, static_cast<uint16_t>(orientation)));
            } else if (format.ext == "jpg") {
                path =
                    dir.write(name, test::with_exif_orientation(encoded, static_cast<uint16_t>(orientation)));
            } else {
                path = dir.write(name, encoded);
                hint = {true, orientation};
            }
            for (const Kind& kind : kKinds) {
                // A RAW's full-size image is LibRaw's decode of the sensor data, which a scan fixture has
                // not.
                if (format.raw && !kind.bound) continue;
                SCOPED_TRACE(format.ext + " " + std::to_string(size.w) + "x" + std::to_string(size.h) +
                             " orientation " + std::to_string(orientation) + " " + kind.name);
                auto bytes = kind.bound ? generate_thumbnail_bytes(path, *kind.bound, hint)
                                        : generate_full_bytes(path, hint);
                ASSERT_TRUE(bytes) << bytes.error().message;
                if (kind.bound) {
                    EXPECT_EQ(read_exif_orientation_bytes(*bytes), 1u);
                }
                const Pixels shown = as_shown(*bytes);
                const auto [want_w, want_h] = expected_size(size, kind.bound, orientation);
                EXPECT_NEAR(static_cast<int>(shown.width), static_cast<int>(want_w), 1);
                EXPECT_NEAR(static_cast<int>(shown.height), static_cast<int>(want_h), 1);
                if (shown.width == 0) continue;
                EXPECT_EQ(test::red_corner(shown), upright_corner(orientation));
            }
        }
    }
}

void PrintTo(const Format& format, std::ostream* os) {
    *os << format.ext;
}

class EveryOrientation : public ::testing::TestWithParam<Format> {};

TEST_P(EveryOrientation, RendersUprightAtEveryBound) {
    check_format(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryOrientation,
                         ::testing::Values(Format{"jpg"}, Format{"png"}, Format{"tif"}, Format{"webp"},
                                           Format{"heic"}, Format{"nef", true}),
                         [](const auto& case_info) { return case_info.param.ext; });

}  // namespace
}  // namespace corvane::image
