/*
 * Makes small JPEG and TIFF files byte by byte in a temporary folder and checks that their
 * orientation is read, rewritten and combined with a turn. with_orientation builds the TIFF block
 * that the fixture's helpers can wrap into a JPEG, so the reader and writer tests share one source
 * of input. The writer tests compare file contents before and after, since a write must change the
 * value in place and keep the length. The last two tests create no files and work from numbers and
 * paths alone.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/file_ops/xmp.hpp"
#include "exif_fixture.hpp"
#include "support.hpp"

using namespace corvane::core;
using namespace corvane::core::file_ops;
using namespace corvane::test::exif_fixture;
using corvane::test::TempDir;

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Entry 256 stands first, so the reader has to step over another entry before it meets an
// orientation. The extra entries keep the caller's order, and without them the block has no
// orientation at all.
std::string with_orientation(bool le, std::vector<Entry> extra = {}) {
    std::vector<Entry> ifd0 = {short_entry(256, 640)};
    for (auto& e : extra)
        ifd0.push_back(e);
    return tiff(le, ifd0);
}

}  // namespace

TEST(OrientationReader, ReadsTheFirstOrientationEntryOfIfd0) {
    TempDir dir;
    // The identifier's 28 characters, its closing NUL and the four of <x/> make 33. Without the
    // explicit length the string would end at the NUL.
    const std::string xmp = segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33));
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<uint16_t> expected;
    };
    // An unusable first entry ends the search: 9 followed by 3 gives nothing, not 3. Type and
    // count matter too, since a LONG 6 is read as 6 while a RATIONAL 6/1 or a pair of SHORTs is
    // refused. In scan-first the EXIF segment follows the start of scan, where the reader no
    // longer looks. The truncated case keeps 14 bytes, too few for an 8-byte header, a 2-byte
    // count and two 12-byte entries.
    const Case cases[] = {
        {"jpeg-le", jpeg({exif_segment(with_orientation(true, {short_entry(274, 6)}))}), 6},
        {"jpeg-be", jpeg({exif_segment(with_orientation(false, {short_entry(274, 8)}))}), 8},
        {"xmp-first", jpeg({xmp, exif_segment(with_orientation(true, {short_entry(274, 3)}))}), 3},
        {"scan-first",
         std::string("\xFF\xD8") + segment(0xDA, "scan") +
             exif_segment(with_orientation(true, {short_entry(274, 6)})),
         std::nullopt},
        {"tiff-be", with_orientation(false, {short_entry(274, 5)}), 5},
        // Only the first orientation entry of IFD0 counts.
        {"bad-then-good", with_orientation(true, {short_entry(274, 9), short_entry(274, 3)}), std::nullopt},
        {"zero-then-good", with_orientation(false, {short_entry(274, 0), short_entry(274, 6)}), std::nullopt},
        {"two-values-then-good", with_orientation(true, {Entry{274, 3, 2, {6, 6}, {}}, short_entry(274, 6)}),
         std::nullopt},
        {"good-then-good", with_orientation(true, {short_entry(274, 8), short_entry(274, 6)}), 8},
        {"zero-only", with_orientation(true, {short_entry(274, 0)}), std::nullopt},
        {"long-be", with_orientation(false, {long_entry(274, 6)}), 6},
        {"rational", with_orientation(true, {rational_entry(274, 6, 1)}), std::nullopt},
        {"two-values", with_orientation(true, {Entry{274, 3, 2, {6, 6}, {}}}), std::nullopt},
        {"no-entry", jpeg({exif_segment(with_orientation(true))}), std::nullopt},
        {"raw-magic", tiff(true, {short_entry(274, 6)}, std::nullopt, 0x4F52), std::nullopt},
        {"truncated", with_orientation(true, {short_entry(274, 6)}).substr(0, 14), std::nullopt},
        {"not-an-image", "hello", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto path = dir.write(c.name, c.bytes);
        EXPECT_EQ(read_orientation_tag(path), c.expected) << c.name;
        // This function has no way to say that a value is absent: it gives 1 instead, for a
        // missing file as well.
        EXPECT_EQ(read_exif_orientation(path), c.expected.value_or(1)) << c.name;
    }
    EXPECT_EQ(read_exif_orientation(dir.file("missing")), 1);
}

TEST(OrientationWriter, RewritesTwoBytesInPlace) {
    TempDir dir;
    const auto before = with_orientation(false, {short_entry(274, 1)});
    const auto path = dir.write("photo.tif", before);
    auto previous = write_exif_orientation(path, 6);
    ASSERT_TRUE(previous) << previous.error().message;
    EXPECT_EQ(*previous, 1);
    const auto after = read_all(path);
    // Equal length must hold before the loop, which indexes the old bytes with positions of the
    // new ones.
    ASSERT_EQ(after.size(), before.size());
    size_t differing = 0;
    for (size_t i = 0; i < after.size(); ++i)
        differing += after[i] != before[i];
    EXPECT_EQ(differing, 1u);  // big-endian: 00 01 becomes 00 06
    EXPECT_EQ(read_exif_orientation(path), 6);

    // Here the TIFF block lies inside a JPEG segment, so the entry's position counts from the
    // start of the block, not of the file.
    const auto jpg =
        dir.write("photo.jpg", jpeg({exif_segment(with_orientation(true, {short_entry(274, 6)}))}));
    EXPECT_EQ(*write_exif_orientation(jpg, 3), 6);
    EXPECT_EQ(read_exif_orientation(jpg), 3);
}

TEST(OrientationWriter, NeverInsertsNeverTouchesRawAndChecksTheEntry) {
    TempDir dir;
    // Adding an entry would move the bytes behind it, so a file without one is left alone. The
    // call still succeeds, with an empty previous value.
    const auto untagged_bytes = jpeg({exif_segment(with_orientation(true))});
    const auto untagged = dir.write("plain.jpg", untagged_bytes);
    auto none = write_exif_orientation(untagged, 6);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_EQ(read_all(untagged), untagged_bytes);

    // Both letter cases are refused. Getting this message and not NotFound shows that the name is
    // checked before the file is looked for.
    for (const char* raw : {"IMG_1.NEF", "IMG_2.cr3"}) {
        auto refused = write_exif_orientation(dir.file(raw), 6);  // never opened: the files do not exist
        ASSERT_FALSE(refused) << raw;
        EXPECT_EQ(refused.error().message, "RAW files are never modified");
    }
    for (uint16_t bad : {0, 9}) {
        EXPECT_EQ(write_exif_orientation(untagged, bad).error().message,
                  "Invalid EXIF orientation " + std::to_string(bad));
    }
    // An orientation stored as a LONG would be half-overwritten by a two-byte write.
    const auto as_long = with_orientation(true, {long_entry(274, 6)});
    // The reader accepts a LONG orientation, as its long-be case shows, so a value can be readable
    // and still be refused here.
    const auto odd = dir.write("odd.tif", as_long);
    EXPECT_FALSE(write_exif_orientation(odd, 3));
    EXPECT_EQ(read_all(odd), as_long);
    EXPECT_EQ(write_exif_orientation(dir.file("gone.jpg"), 3).error().code, AppErrorCode::NotFound);
}

// A JPEG that carries an XMP packet beside its EXIF: the packet's tiff:Orientation follows the
// EXIF value in place, so programs that prefer XMP show the photo turned too, and writing the old
// value back gives the file back byte for byte. A packet without a valid orientation is left.
TEST(OrientationWriter, TheXmpPacketOfAJpegFollowsTheExifValue) {
    TempDir dir;
    const std::string description =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
        "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"";
    const std::string end = "</rdf:RDF></x:xmpmeta>" + std::string(40, ' ');
    struct Case {
        const char* name;
        std::string packet;        // "{v}" where the value stands
        std::string held, turned;  // the value before and after the turn to 8
        bool packet_first = false;
    };
    // The padded value shows how the length is kept: " +01 " becomes " +08 ", five characters both
    // times. The look-alike inside the XML comment must stay 1 while the real attribute becomes 8.
    // As "up" is no number, it stays, yet the EXIF entry still changes.
    const Case cases[] = {
        {"attribute", description + " tiff:Orientation=\"{v}\"/>" + end, "1", "8"},
        {"element", description + "><tiff:Orientation>{v}</tiff:Orientation></rdf:Description>" + end, "1",
         "8"},
        {"padded value", description + " tiff:Orientation=\"{v}\"/>" + end, " +01 ", " +08 "},
        {"look-alike in a comment first",
         "<!-- tiff:Orientation=\"1\" -->" + description + " tiff:Orientation=\"{v}\"/>" + end, "1", "8"},
        {"packet before the exif", description + " tiff:Orientation=\"{v}\"/>" + end, "1", "8", true},
        {"unreadable value kept", description + " tiff:Orientation=\"{v}\"/>" + end, "up", "up"},
        {"no orientation", description + "/>" + end, "", ""},
    };
    // Input and expected output come from the same code, so they differ just in the EXIF value and
    // the packet's value, and the comparison catches a stray change anywhere else.
    auto file = [](const Case& c, uint16_t exif, const std::string& value) {
        std::string packet = c.packet;
        if (const auto at = packet.find("{v}"); at != std::string::npos) packet.replace(at, 3, value);
        const auto xmp = segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet);
        const auto ex = exif_segment(with_orientation(true, {short_entry(274, exif)}));
        return c.packet_first ? jpeg({xmp, ex}) : jpeg({ex, xmp});
    };
    for (const auto& c : cases) {
        const auto before = file(c, 1, c.held);
        const auto path = dir.write(std::string(c.name) + ".jpg", before);
        const auto previous = write_exif_orientation(path, 8);
        ASSERT_TRUE(previous) << c.name << ": " << previous.error().message;
        EXPECT_EQ(*previous, 1) << c.name;
        EXPECT_EQ(read_all(path), file(c, 8, c.turned)) << c.name;
        ASSERT_TRUE(write_exif_orientation(path, 1)) << c.name;
        EXPECT_EQ(read_all(path), before) << c.name;
    }
}

TEST(Orientation, ComposingWithATurn) {
    struct Case {
        uint16_t orientation;
        uint32_t clockwise;
        std::optional<uint16_t> expected;
    };
    // Quarter turns clockwise run through two rings of four: 1, 6, 3, 8 and, for mirrored photos,
    // 2, 7, 4, 5. So 7 turned by 270 goes three steps, over 4 and 5, to 2. Full circles drop out:
    // 450 is 360 plus 90, which takes 4 to 5. Other angles than multiples of 90, and orientations
    // outside 1 to 8, give nullopt.
    const Case cases[] = {{1, 90, 6},
                          {6, 90, 3},
                          {8, 90, 1},
                          {3, 180, 1},
                          {2, 90, 7},
                          {5, 90, 2},
                          {7, 270, 2},
                          {4, 450, 5},
                          {1, 0, 1},
                          {1, 45, std::nullopt},
                          {0, 90, std::nullopt},
                          {9, 90, std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(compose_orientation(c.orientation, c.clockwise), c.expected)
            << c.orientation << "+" << c.clockwise;
    }
}

TEST(Orientation, WhichPhotosCanBeTurnedAndWhereTheirSidecarIs) {
    auto photo = [](std::vector<std::pair<model::FileRole, std::string>> files) {
        model::AssetWithFiles a;
        for (size_t i = 0; i < files.size(); ++i) {
            model::AssetFile f;
            f.id = "f" + std::to_string(i);
            f.file_role = files[i].first;
            f.file_path = files[i].second;
            a.files.push_back(f);
        }
        return a;
    };
    using R = model::FileRole;
    struct Case {
        model::AssetWithFiles asset;
        bool blocked;
    };
    // A JPEG raster can be turned, and so can a RAW file that stands without a raster. A HEIC or
    // PNG blocks the turn even when a RAW lies beside it.
    const Case cases[] = {
        {photo({{R::Raster, "/a/IMG_1.JPG"}, {R::Raw, "/a/IMG_1.CR2"}}), false},
        {photo({{R::Raster, "/a/IMG_1.Jpeg"}}), false},
        {photo({{R::Raw, "/a/IMG_3.ARW"}, {R::Sidecar, "/a/IMG_3.xmp"}}), false},
        {photo({{R::Raster, "/a/IMG_2.heic"}}), true},
        {photo({{R::Raster, "/a/IMG_2.png"}, {R::Raw, "/a/IMG_2.DNG"}}), true},
        {photo({{R::Raster, "/a/noextension"}}), true},
        {photo({{R::Video, "/a/clip.mov"}}), true},
        {photo({}), true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(rotation_block(cases[i].asset).has_value(), cases[i].blocked) << "case " << i;
    }

    // With no sidecar listed, the path is the RAW file's with .xmp as its extension, and the empty
    // second half says that no listed file belongs to it.
    const auto bare = photo({{R::Raw, "/a/IMG_4.CR2"}});
    EXPECT_EQ(sidecar_path(bare, "/a/IMG_4.CR2"),
              (std::pair<std::string, std::optional<std::string>>{"/a/IMG_4.xmp", std::nullopt}));
    // A listed XMP file wins over the formed name, so its spelling .XMP is kept and its id f2
    // comes along. The .pp3 file before it is passed over.
    const auto listed =
        photo({{R::Raw, "/a/IMG_4.CR2"}, {R::Sidecar, "/a/IMG_4.pp3"}, {R::Sidecar, "/a/IMG_4.XMP"}});
    EXPECT_EQ(sidecar_path(listed, "/a/IMG_4.CR2"),
              (std::pair<std::string, std::optional<std::string>>{"/a/IMG_4.XMP", "f2"}));
}
