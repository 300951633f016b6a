// The orientation a photo is turned by, listed with and rewritten in place must be the same
// whichever way the photo reaches the reader: as a file, as bytes already read, through the
// capture facts or through the in-place writer.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane/core/exif.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "exif_fixture.hpp"
#include "support.hpp"

using namespace corvane::core;
using namespace corvane::test::exif_fixture;
using corvane::test::TempDir;

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string oriented(bool le, std::vector<Entry> orientation) {
    std::vector<Entry> ifd0 = {short_entry(256, 640)};
    for (auto& e : orientation)
        ifd0.push_back(e);
    ifd0.push_back(short_entry(257, 480));
    return tiff(le, ifd0);
}

// An Exif segment holding only the TIFF header, its IFD0 lying in the bytes after the segment.
std::string ifd0_past_the_segment() {
    const auto t = oriented(true, {short_entry(274, 6)});
    return "\xFF\xD8" + exif_segment(t.substr(0, 8)) + t.substr(8) + segment(0xDA, "scan") + "\xFF\xD9";
}

// An Exif segment declaring more bytes than the file holds.
std::string segment_cut_by_the_end_of_the_file() {
    auto bytes = "\xFF\xD8" + exif_segment(oriented(false, {short_entry(274, 8)}));
    bytes[4] = '\x40';
    return bytes;
}

std::string ifd0_offset(uint32_t offset) {
    auto t = oriented(true, {short_entry(274, 6)});
    set32(t, 4, offset, true);
    return t;
}

}  // namespace

TEST(ExifOrientationShapes, EveryReaderAndTheWriterAgree) {
    const std::string xmp = segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33));
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<uint16_t> expected;  // the usable orientation
        std::optional<uint16_t> listed;    // the capture facts' orientation
    };
    const Case cases[] = {
        {"JPEG, little-endian", jpeg({exif_segment(oriented(true, {short_entry(274, 6)}))}), 6, 6},
        {"JPEG, big-endian", jpeg({exif_segment(oriented(false, {short_entry(274, 8)}))}), 8, 8},
        {"TIFF, little-endian", oriented(true, {short_entry(274, 3)}), 3, 3},
        {"TIFF, big-endian", oriented(false, {short_entry(274, 5)}), 5, 5},
        {"no orientation in IFD0", jpeg({exif_segment(oriented(true, {}))}), std::nullopt, std::nullopt},
        {"orientation only in the Exif directory",
         tiff(true, {short_entry(256, 640)}, std::vector<Entry>{short_entry(274, 6)}), std::nullopt,
         std::nullopt},
        // Only the first orientation entry counts, as exiftool reads it: one after it never turns
        // the photo, nor lists it as turned.
        {"out of range, then usable", oriented(true, {short_entry(274, 9), short_entry(274, 3)}),
         std::nullopt, 9},
        {"zero, then usable", oriented(false, {short_entry(274, 0), short_entry(274, 6)}), std::nullopt, 0},
        {"two values, then usable", oriented(true, {Entry{274, 3, 2, {3, 3}, {}}, short_entry(274, 6)}),
         std::nullopt, std::nullopt},
        {"a rational, then usable", oriented(true, {rational_entry(274, 6, 1), short_entry(274, 6)}),
         std::nullopt, std::nullopt},
        {"JPEG, out of range, then usable",
         jpeg({exif_segment(oriented(false, {short_entry(274, 9), short_entry(274, 6)}))}), std::nullopt, 9},
        {"usable, then out of range", oriented(true, {short_entry(274, 6), short_entry(274, 9)}), 6, 6},
        {"usable, then another usable", oriented(false, {short_entry(274, 8), short_entry(274, 3)}), 8, 8},
        {"two values", oriented(true, {Entry{274, 3, 2, {6, 6}, {}}}), std::nullopt, std::nullopt},
        {"a LONG whose low half is an orientation", oriented(true, {long_entry(274, 0x00010006u)}),
         std::nullopt, std::nullopt},
        {"XMP APP1 before the Exif one", jpeg({xmp, exif_segment(oriented(true, {short_entry(274, 3)}))}), 3,
         3},
        {"APP1 too short for an identifier before the Exif one",
         jpeg({segment(0xE1, "ab"), exif_segment(oriented(false, {short_entry(274, 7)}))}), 7, 7},
        {"two Exif APP1 segments: the first counts",
         jpeg({exif_segment(oriented(true, {short_entry(274, 8)})),
               exif_segment(oriented(true, {short_entry(274, 3)}))}),
         8, 8},
        {"fill byte before a marker",
         "\xFF\xD8\xFF" + exif_segment(oriented(true, {short_entry(274, 6)})) + segment(0xDA, "scan"), 6, 6},
        {"marker without a length before the Exif segment",
         "\xFF\xD8\xFF\xD0" + exif_segment(oriented(true, {short_entry(274, 6)})) + segment(0xDA, "scan"), 6,
         6},
        {"APP1 \"Exif\" holding no TIFF header", jpeg({segment(0xE1, std::string("Exif\0\0JUNKJUNK", 14))}),
         std::nullopt, std::nullopt},
        {"Exif segment after the image data",
         std::string("\xFF\xD8") + segment(0xDA, "scan") +
             exif_segment(oriented(true, {short_entry(274, 6)})),
         std::nullopt, std::nullopt},
        {"Exif segment cut short by the end of the file", segment_cut_by_the_end_of_the_file(), 8, 8},
        {"IFD0 outside the Exif segment", ifd0_past_the_segment(), std::nullopt, std::nullopt},
        {"IFD0 offset past the end", ifd0_offset(0xFFFFFFF0u), std::nullopt, std::nullopt},
        {"IFD0 offset inside the header", ifd0_offset(4), std::nullopt, std::nullopt},
        // The walk stops at the first entry it cannot read; the capture facts need all of IFD0.
        {"IFD0 cut after the orientation entry",
         oriented(true, {short_entry(274, 6)}).substr(0, 8 + 2 + 24 + 6), 6, std::nullopt},
        {"IFD0 cut inside the orientation entry",
         oriented(true, {short_entry(274, 6)}).substr(0, 8 + 2 + 12 + 9), std::nullopt, std::nullopt},
        {"neither JPEG nor TIFF", "\x89PNG\r\n\x1a\n", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("photo" + std::to_string(n++) + ".jpg", c.bytes);
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                             c.bytes.size());
        EXPECT_EQ(exif::read_orientation(path), c.expected);
        EXPECT_EQ(exif::read_orientation(bytes), c.expected);
        EXPECT_EQ(file_ops::read_orientation_tag(path), c.expected);
        const auto info = exif::read_capture_info(path);
        EXPECT_EQ(info ? info->orientation : std::nullopt, c.listed);

        const auto written = file_ops::write_exif_orientation(path, 2);
        ASSERT_TRUE(written) << written.error().message;
        EXPECT_EQ(*written, c.expected);
        if (c.expected) {
            EXPECT_EQ(exif::read_orientation(path), 2);
            EXPECT_EQ(read_all(path).size(), c.bytes.size());
        } else {
            EXPECT_EQ(read_all(path), c.bytes);
        }
    }
}

TEST(ExifOrientationShapes, BytesOutsideTheSpanAreNeverRead) {
    // The same photo read from a window of a larger buffer: the bytes after it form a usable
    // orientation entry that a reader running past the end would find.
    const auto whole = oriented(true, {short_entry(274, 6)});
    const size_t cut = 8 + 2 + 12 + 4;  // IFD0 cut inside the orientation entry
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(whole.data()), whole.size());
    EXPECT_EQ(exif::read_orientation(bytes), 6);
    EXPECT_EQ(exif::read_orientation(bytes.first(cut)), std::nullopt);
}
