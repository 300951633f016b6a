/*
 * Checks which capture facts are read from a photo, and what is left of them when parts of the
 * file are broken. Tests describe directory entries, the fixture lays them out as TIFF bytes,
 * wrapped in a JPEG where needed, and the result goes through a temporary file into the reader.
 * Two outcomes must be kept apart: no result at all when the container or IFD0 cannot be read, and
 * a result with single fields absent when only a value or the Exif directory is bad.
 */
#include <gtest/gtest.h>

#include "corvane/core/exif.hpp"
#include "exif_fixture.hpp"
#include "support.hpp"

using namespace corvane::core::exif;
using corvane::test::TempDir;
using namespace corvane::test::exif_fixture;

namespace {

// The file name has no extension, so the container can be told only from its bytes. The directory
// object outlives the read, because the return value is built before locals are destroyed.
std::optional<CaptureInfo> read_bytes(const std::string& bytes) {
    TempDir dir;
    return read_capture_info(dir.write("photo", bytes));
}

}  // namespace

// Each container carries the same entries and must give the same facts, compared as a whole
// struct. A fact added to the fixture's entries therefore has to be added to camera_info() too.
TEST(ExifReader, FullSetOfTagsInEveryContainer) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"little-endian TIFF", tiff(true, camera_ifd0(), camera_exif())},
        {"big-endian TIFF", tiff(false, camera_ifd0(), camera_exif())},
        {"JPEG, big-endian",
         jpeg({segment(0xE0, "JFIF\0"), exif_segment(tiff(false, camera_ifd0(), camera_exif()))})},
        {"JPEG after an XMP APP1", jpeg({segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>"),
                                         exif_segment(tiff(true, camera_ifd0(), camera_exif()))})},
    };
    for (const auto& c : cases) {
        const auto info = read_bytes(c.bytes);
        // Stops the test here, since the next line dereferences the result.
        ASSERT_TRUE(info.has_value()) << c.name;
        EXPECT_EQ(*info, camera_info()) << c.name;
    }
}

TEST(ExifReader, FilesWithoutCaptureFacts) {
    auto bad_magic = tiff(true, camera_ifd0());
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The last row keeps 40 bytes: 8 of header, 2 of entry count and 30 of entries, so the third
    // of five 12-byte entries is broken. The two whole entries before it are not reported either,
    // as IFD0 has to be complete.
    const Case cases[] = {
        {"empty", ""},
        {"one byte", "I"},
        {"PNG", "\x89PNG\r\n\x1a\n" + std::string(32, '\0')},
        {"TIFF header only", "II*"},
        {"RAW-like header with another magic number", tiff(true, camera_ifd0(), std::nullopt, 0x55)},
        {"JPEG whose Exif header has another magic",
         jpeg({exif_segment(tiff(false, camera_ifd0(), {}, 0x4f52))})},
        {"JPEG without Exif", jpeg({segment(0xE0, "JFIF\0"), segment(0xE1, "http://ns.adobe.com/xap/1.0/")})},
        {"JPEG with garbage between segments",
         "\xFF\xD8" + std::string("\x00\x00\x00\x10", 4) + exif_segment(tiff(true, camera_ifd0()))},
        {"JPEG segment length under 2", std::string("\xFF\xD8\xFF\xE0\x00\x01", 6) + std::string(16, '\0')},
        {"JPEG cut inside a segment header", std::string("\xFF\xD8\xFF\xE1\x00", 5)},
        {"JPEG cut after the Exif identifier",
         std::string("\xFF\xD8\xFF\xE1\x00\x40") + std::string("Exif\0\0", 6)},
        {"IFD0 offset past the end",
         [] {
             auto t = tiff(true, camera_ifd0());
             // Bytes 4 to 7 of the header hold the IFD0 offset. This value lies so near 2^32 that
             // adding 16 in 32 bits would wrap to 0 and could pass a careless range check.
             set32(t, 4, 0xFFFFFFF0u, true);
             return t;
         }()},
        {"IFD0 cut short", tiff(true, camera_ifd0()).substr(0, 40)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_bytes(c.bytes), std::nullopt) << c.name;
    }
    TempDir dir;
    // A path that cannot be read as a file, be it missing or a directory, gives an empty result
    // like a file without facts.
    EXPECT_EQ(read_capture_info(dir.path() / "missing.jpg"), std::nullopt);
    EXPECT_EQ(read_capture_info(dir.path()), std::nullopt);
}

TEST(ExifReader, DirectoryEntryCap) {
    // Builds n - 1 filler entries and puts Make last, so n must be at least 1.
    auto entries = [](size_t n) {
        std::vector<Entry> out(n - 1, short_entry(700, 1));
        out.push_back(ascii_entry(271, "Sony"));
        return out;
    };
    // Reading "Sony" proves that the walk reached entry 1000. With one entry more the whole
    // directory is refused, not just the surplus.
    const auto thousand = read_bytes(tiff(false, entries(1000)));
    ASSERT_TRUE(thousand.has_value());
    EXPECT_EQ(thousand->make, "Sony");
    EXPECT_EQ(read_bytes(tiff(false, entries(1001))), std::nullopt);
}

// IFD0 has been read in full by itself, so a bad Exif pointer costs only the facts of the Exif
// directory, such as the ISO value.
TEST(ExifReader, BrokenExifDirectoryKeepsTheIfd0Facts) {
    struct Case {
        const char* name;
        uint32_t exif_offset;
    };
    const Case cases[] = {
        {"past the end", 0xFFFFFFFFu},
        {"into garbage", 0},  // offset 0 reads "II" as a count of 18761 entries
        {"into the last bytes", 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto t = tiff(true, camera_ifd0(), camera_exif());
        // The Exif pointer is the last IFD0 entry; its value field ends 4 bytes before the link.
        const size_t pointer_field = 8 + 2 + 12 * 6 - 4;
        // The third offset depends on the size of the built file, hence the loop by index. It
        // leaves a single byte where the two-byte entry count should be.
        const uint32_t offset = i == 2 ? static_cast<uint32_t>(t.size() - 1) : cases[i].exif_offset;
        set32(t, pointer_field, offset, true);
        const auto info = read_bytes(t);
        ASSERT_TRUE(info.has_value()) << cases[i].name;
        EXPECT_EQ(info->make, "Canon") << cases[i].name;
        EXPECT_EQ(info->width, 6000u) << cases[i].name;
        EXPECT_EQ(info->orientation, 6) << cases[i].name;
        EXPECT_EQ(info->iso, std::nullopt) << cases[i].name;
    }
}

// A pointer back to IFD0 must neither loop nor spoil what was read. The exposure time stays absent
// because the real Exif directory is no longer reached.
TEST(ExifReader, ExifDirectoryPointingBackAtIfd0IsReadOnce) {
    auto t = tiff(true, camera_ifd0(), camera_exif());
    // The pointer's value field is at 8 + 2 + 72 - 4 = 78, and 8 is the offset of IFD0.
    set32(t, 8 + 2 + 12 * 6 - 4, 8, true);
    const auto info = read_bytes(t);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->make, "Canon");
    EXPECT_EQ(info->exposure_time, std::nullopt);
}

TEST(ExifReader, ValuesOutsideTheExifSegmentAreNotRead) {
    // The Make's text lies past the end of the APP1 segment, in the image data that follows.
    auto t = tiff(false, {ascii_entry(271, "Nikon Corporation"), ascii_entry(272, "Z 8")});
    // Offsets in a TIFF count from its header, so the size of the structure is also the offset
    // just past the segment. The empty 0xDA segment takes 4 bytes, which puts the planted text at
    // this size plus 4.
    const auto in_segment = t.size();
    const std::string bytes = "\xFF\xD8" + exif_segment(t) + segment(0xDA, "") + "ACME Tampered Make\0";
    std::string moved = bytes;
    // Position in the JPEG of the first entry's value field: 2 for the start marker, 4 for the
    // segment's marker and length, 6 for the Exif identifier, 8 for the TIFF header, 2 for the
    // entry count and 8 for the entry's tag, type and count, 30 in all.
    const size_t field = 2 + 4 + 6 + 8 + 2 + 8;
    set32(moved, field, static_cast<uint32_t>(in_segment + 4), false);
    const auto info = read_bytes(moved);
    ASSERT_TRUE(info.has_value());
    // The text is inside the file, so a bound taken from the file's size would let it through. The
    // model fits in its value field and is still read.
    EXPECT_EQ(info->make, std::nullopt);
    EXPECT_EQ(info->model, "Z 8");
}

// Taking one side alone would mix two sizes: with only x given, 1600 would stand beside the 4000
// of IFD0. Both tags must be present and readable, or the IFD0 pair stays.
TEST(ExifReader, PixelDimensionsReplaceTheSizeOnlyAsAPair) {
    struct Case {
        const char* name;
        std::vector<Entry> exif;
        uint32_t width, height;
    };
    const Case cases[] = {
        {"both", {short_entry(40962, 1600), long_entry(40963, 1200)}, 1600, 1200},
        {"only x", {short_entry(40962, 1600)}, 6000, 4000},
        {"y of a wrong type", {short_entry(40962, 1600), ascii_entry(40963, "12")}, 6000, 4000},
    };
    for (const auto& c : cases) {
        const auto info = read_bytes(tiff(true, camera_ifd0(), c.exif));
        ASSERT_TRUE(info.has_value()) << c.name;
        EXPECT_EQ(info->width, c.width) << c.name;
        EXPECT_EQ(info->height, c.height) << c.name;
    }
}

TEST(ExifReader, TagValueRules) {
    struct Case {
        const char* name;
        std::vector<Entry> ifd0;
        std::vector<Entry> exif;
        // Receives the facts once per byte order; its expectations report under the row's name
        // through the trace set in the loop.
        std::function<void(const CaptureInfo&)> check;
    };
    // Rows spell an entry out in braces where its count or value field must disagree with its
    // data, which the fixture's helpers would not allow.
    const Case cases[] = {
        {"make padded with NULs and blanks",
         {{271, 2, 12, {}, std::string("  Canon \0\0  \0", 12)}},
         {},
         [](const CaptureInfo& i) { EXPECT_EQ(i.make, "Canon"); }},
        {"make of blanks and NULs",
         {{271, 2, 8, {}, std::string("   \0\0 \0\0", 8)}},
         {},
         [](const CaptureInfo& i) { EXPECT_EQ(i.make, std::nullopt); }},
        {"ASCII count above 256",
         {{271, 2, 300, {}, std::string(299, 'a') + std::string(1, '\0')}},
         {},
         [](const CaptureInfo& i) { EXPECT_EQ(i.make, std::nullopt); }},
        {"ASCII count of 256",
         {{271, 2, 256, {}, std::string(255, 'a') + std::string(1, '\0')}},
         {},
         [](const CaptureInfo& i) { EXPECT_EQ(i.make, std::string(255, 'a')); }},
        {"ASCII count of 0",
         {{271, 2, 0, {}, std::string("Leic")}},
         {},
         [](const CaptureInfo& i) { EXPECT_EQ(i.make, std::nullopt); }},
        {"four-byte text in the value field and five through an offset",
         {ascii_entry(271, "Sig"), ascii_entry(272, "ABCD")},
         {},
         [](const CaptureInfo& i) {
             // With its terminator "Sig" takes four bytes and fits the value field, while "ABCD"
             // takes five and is stored elsewhere.
             EXPECT_EQ(i.make, "Sig");
             EXPECT_EQ(i.model, "ABCD");
         }},
        {"invalid UTF-8 is replaced",
         {ascii_entry(271, "Ca\xffon")},
         {},
         [](const CaptureInfo& i) { EXPECT_EQ(i.make, "Ca\xef\xbf\xbdon"); }},
        {"text offset past the end",
         {{271, 2, 20, {}, {}, 0x7FFFFFF0u}},
         {},
         [](const CaptureInfo& i) { EXPECT_EQ(i.make, std::nullopt); }},
        {"orientation as LONG, and out of range values as read",
         {long_entry(274, 6), long_entry(256, 0x00012345u), short_entry(257, 9)},
         {},
         [](const CaptureInfo& i) {
             // The width exceeds 65535, so a LONG must not be cut to 16 bits here, unlike the
             // orientation. In big-endian order the SHORT 9 fills the first two bytes of its
             // field; read as four bytes it would be 589824.
             EXPECT_EQ(i.orientation, 6);
             EXPECT_EQ(i.width, 0x12345u);
             EXPECT_EQ(i.height, 9u);
         }},
        {"orientation LONG keeps its low 16 bits",
         {long_entry(274, 0x00010009u)},
         {},
         [](const CaptureInfo& i) { EXPECT_EQ(i.orientation, 9); }},
        {"orientation 0",
         {short_entry(274, 0)},
         {},
         [](const CaptureInfo& i) { EXPECT_EQ(i.orientation, 0); }},
        {"orientation of a wrong type",
         {rational_entry(274, 6, 1)},
         {},
         [](const CaptureInfo& i) { EXPECT_EQ(i.orientation, std::nullopt); }},
        {"a repeated tag replaces the earlier one, also when it fails",
         {ascii_entry(271, "First"),
          ascii_entry(272, "M1"),
          {271, 2, 300, {}, std::string(300, 'b')},
          ascii_entry(272, "M2")},
         {},
         [](const CaptureInfo& i) {
             // The later Make is too long to be read and still wipes out "First". Orientation
             // follows the opposite rule in the next rows: its first entry counts.
             EXPECT_EQ(i.make, std::nullopt);
             EXPECT_EQ(i.model, "M2");
         }},
        {"a repeated orientation: the first is listed, usable or not",
         {short_entry(274, 6), short_entry(274, 3)},
         {},
         [](const CaptureInfo& i) { EXPECT_EQ(i.orientation, 6); }},
        {"an out of range orientation is listed as stored, not the usable one after it",
         {short_entry(274, 9), short_entry(274, 6)},
         {},
         [](const CaptureInfo& i) { EXPECT_EQ(i.orientation, 9); }},
        {"zero denominator and signed rational",
         {},
         {rational_entry(33434, 1, 0), rational_entry(33437, 28, 10, 10), rational_entry(37386, 35, 1)},
         [](const CaptureInfo& i) {
             // A signed rational is refused for its type, even though 28/10 is positive; the plain
             // 35/1 beside it is read.
             EXPECT_EQ(i.exposure_time, std::nullopt);
             EXPECT_EQ(i.f_number, std::nullopt);
             EXPECT_EQ(i.focal_length, (Rational{35, 1}));
         }},
        {"rational of count 0 and one pointing past the end",
         {},
         {{33434, 5, 0, {1, 100}, {}}, {33437, 5, 1, {}, {}, 0xFFFFFFFCu}},
         [](const CaptureInfo& i) {
             // The count of 0 rules the first value out although 1/100 is stored. For the second,
             // 0xFFFFFFFC plus the 8 bytes of a rational wraps to 4 in 32 bits, so the range check
             // must not overflow.
             EXPECT_EQ(i.exposure_time, std::nullopt);
             EXPECT_EQ(i.f_number, std::nullopt);
         }},
        {"ISO as LONG, Exif tags in IFD0 are not read",
         {ascii_entry(42036, "Lens in IFD0")},
         {long_entry(34855, 12800)},
         [](const CaptureInfo& i) {
             EXPECT_EQ(i.iso, 12800u);
             EXPECT_EQ(i.lens_model, std::nullopt);
         }},
        {"missing tags stay absent",
         {ascii_entry(272, "X100V")},
         {},
         [](const CaptureInfo& i) {
             // Comparing the whole struct also catches a field that was filled without a tag for
             // it.
             CaptureInfo expected;
             expected.model = "X100V";
             EXPECT_EQ(i, expected);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool le : {true, false}) {
            // An empty list is passed as no Exif directory; handed on as it is, it would add a
            // pointer and a directory of zero entries.
            const auto info =
                read_bytes(tiff(le, c.ifd0, c.exif.empty() ? std::nullopt : std::optional(c.exif)));
            ASSERT_TRUE(info.has_value());
            c.check(*info);
        }
    }
}

// A readable directory with zero entries is a success with each fact absent, unlike the empty
// result for a file that cannot be read.
TEST(ExifReader, EmptyDirectoryGivesEmptyFacts) {
    const auto info = read_bytes(tiff(true, {}));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, CaptureInfo{});
}
