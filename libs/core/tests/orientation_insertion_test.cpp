// A JPEG without an orientation entry (an export, a scan) is given one by writing it anew, and
// its undo gives back every byte; a turned JPEG of several gigabytes is put back in place with
// little memory.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/exif.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/file_ops/xmp.hpp"
#include "corvane/core/hash.hpp"
#include "exif_fixture.hpp"
#include "file_ops_fixture.hpp"
#include "support.hpp"

using namespace corvane::core;
using namespace corvane::core::file_ops;
using namespace corvane::test::exif_fixture;
using corvane::test::read_file;
using corvane::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Where the image data begins: the bytes from there on are the picture's.
size_t scan_start(const std::string& jpeg_bytes) {
    size_t at = 2;
    while (at + 4 <= jpeg_bytes.size() && static_cast<unsigned char>(jpeg_bytes[at]) == 0xFF &&
           static_cast<unsigned char>(jpeg_bytes[at + 1]) != 0xDA) {
        at += 2 + (static_cast<unsigned char>(jpeg_bytes[at + 2]) << 8 |
                   static_cast<unsigned char>(jpeg_bytes[at + 3]));
    }
    return at;
}

std::string packet_with(uint16_t orientation) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
           "tiff:Orientation=\"" +
           std::to_string(orientation) + "\"/></rdf:RDF></x:xmpmeta>";
}

const std::string kJfif = segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));

// The peak resident memory of the process since it was last reset, in KiB.
long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

bool reset_peak() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    return static_cast<bool>(refs.flush());
}

}  // namespace

// Each shape of EXIF, and none at all: the entry is added where readers find it, every other
// fact and the picture's bytes stay as they were, and the undo gives back every byte.
TEST(OrientationInsertion, TheEntryIsAddedAndTakenOutAgainByteForByte) {
    const std::vector<Entry> around = {short_entry(256, 640), ascii_entry(271, "Scanner Maker"),
                                       ascii_entry(272, "Flatbed 9000"), short_entry(296, 2)};
    struct Case {
        const char* name;
        std::string bytes;
        bool packet = false;
    };
    const Case cases[] = {
        {"little-endian, entries on both sides, an Exif directory",
         jpeg({kJfif, exif_segment(tiff(true, around, camera_exif()))})},
        {"big-endian", jpeg({exif_segment(tiff(false, around, camera_exif()))})},
        // An odd length puts the new directory one byte further, on a word boundary.
        {"odd TIFF length", jpeg({exif_segment(tiff(true, {ascii_entry(271, "Odd maker")}) + "!")})},
        {"only entries after the orientation's tag", jpeg({exif_segment(tiff(true, {short_entry(296, 2)}))})},
        {"no EXIF, after the JFIF segment", jpeg({kJfif, segment(0xFE, "a scan")})},
        {"no EXIF nor JFIF", jpeg({segment(0xDB, std::string(65, '\1'))})},
        {"an XMP packet that follows", jpeg({kJfif, xmp_segment(packet_with(1))}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.write("scan.jpg", c.bytes);
        const auto facts = exif::read_capture_info(path);
        ASSERT_EQ(read_orientation_tag(path), std::nullopt);
        EXPECT_EQ(insertion_refusal(path), std::nullopt);
        const auto record = exif_undo_record(path);
        ASSERT_TRUE(record) << record.error().message;
        ASSERT_TRUE(inserts_orientation(*record));

        ASSERT_TRUE(insert_exif_orientation(path, 6, *record));
        const auto turned = read_file(path);
        EXPECT_EQ(read_orientation_tag(path), 6);
        EXPECT_EQ(read_packet_orientation(path), c.packet ? std::optional<uint16_t>(6) : std::nullopt);
        EXPECT_EQ(turned.substr(scan_start(turned)), c.bytes.substr(scan_start(c.bytes)));
        if (facts) {
            auto now = exif::read_capture_info(path);
            ASSERT_TRUE(now);
            now->orientation.reset();
            EXPECT_EQ(*now, *facts);
        }
        EXPECT_TRUE(exif_turn_on_disk(path, 6, *record));
        // The temporary took the photo's place: nothing is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

        auto undone = undo_exif_turn(path, 1, 6, *record);
        ASSERT_TRUE(undone) << undone.error().message;
        EXPECT_EQ(*undone, ExifUndo::Reverted);
        EXPECT_EQ(read_file(path), c.bytes);
        undone = undo_exif_turn(path, 1, 6, *record);
        ASSERT_TRUE(undone) << undone.error().message;
        EXPECT_EQ(*undone, ExifUndo::AlreadyBack);
    }
}

// What the record keeps for the undo is what the write does; a file edited since the plan, or
// since the turn, is left as it is with the reason.
TEST(OrientationInsertion, AFileChangedBeforeTheWriteOrBeforeTheUndoIsLeftAlone) {
    TempDir dir;
    const std::string original = jpeg({exif_segment(tiff(true, {short_entry(256, 640)}))});
    const auto path = dir.write("IMG_1.jpg", original);
    const auto record = exif_undo_record(path);
    ASSERT_TRUE(record);

    const std::string edited = jpeg({exif_segment(tiff(true, {short_entry(256, 320)}))});
    std::ofstream(path, std::ios::binary | std::ios::trunc) << edited;
    const auto refused = insert_exif_orientation(path, 6, *record);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The file changed while the fix was running");
    EXPECT_EQ(read_file(path), edited);

    std::ofstream(path, std::ios::binary | std::ios::trunc) << original;
    ASSERT_TRUE(insert_exif_orientation(path, 6, *record));
    // Someone turns the photo again in another program.
    ASSERT_TRUE(write_exif_orientation(path, 3));
    const auto after_edit = read_file(path);
    const auto undone = undo_exif_turn(path, 1, 6, *record);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().message, "Orientation was changed after the fix; left as is");
    EXPECT_EQ(read_file(path), after_edit);
    // Another edit beside an entry the turn added: the undo would not give the old bytes back.
    ASSERT_TRUE(write_exif_orientation(path, 6));
    auto bytes = read_file(path);
    bytes[bytes.size() - 3] = '\x56';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const auto again = undo_exif_turn(path, 1, 6, *record);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "The file was changed after the fix; left as is");
    EXPECT_EQ(read_file(path), bytes);
}

// A crash between the temporary's creation and its rename leaves the old file whole beside a
// temporary of our own name: only that is removed, never a file that merely looks alike.
TEST(OrientationInsertion, OnlyOurOwnTemporariesAreRemoved) {
    TempDir dir;
    const auto path = dir.write("IMG_1.jpg", jpeg({segment(0xFE, "x")}));
    const auto ours = temporary_name(path, ".jpg.corvane-tmp");
    std::ofstream(ours) << "half";
    const std::string alike[] = {dir.write("IMG_1.jpg.0123456789abcdeg.jpg.corvane-tmp", "theirs"),
                                 dir.write("IMG_2.jpg.0123456789abcdef.jpg.corvane-tmp", "another photo's"),
                                 dir.write("IMG_1.jpg.0123456789abcdef.xmp.corvane-tmp", "a sidecar's")};
    EXPECT_EQ(remove_jpeg_temporaries(path), 1u);
    EXPECT_FALSE(fs::exists(ours));
    for (const auto& kept : alike)
        EXPECT_TRUE(fs::exists(kept)) << kept;
}

TEST(OrientationInsertion, FilesThatCannotBeGivenTheEntryAreRefusedWithTheReason) {
    TempDir dir;
    // Room for little more than the segment's header: the new directory would pass 64 KiB.
    const std::string full = tiff(true, {ascii_entry(271, "x")}) + std::string(65535 - 2 - 6 - 26 - 4, 'f');
    const auto linked = dir.write("linked.jpg", jpeg({exif_segment(tiff(true, {short_entry(256, 64)}))}));
    ASSERT_EQ(::link(linked.c_str(), dir.file("second name.jpg").c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"a full segment", dir.write("full.jpg", jpeg({exif_segment(full)})),
         "The file's EXIF segment has no room for an orientation entry within its 64 KiB"},
        {"an unusable entry", dir.write("zero.jpg", jpeg({exif_segment(tiff(true, {short_entry(274, 0)}))})),
         std::string(kNoOrientationEntry)},
        {"no JPEG", dir.write("text.jpg", "not a picture"),
         "The file is not a JPEG, which alone is given an orientation entry"},
        {"a hard link", linked,
         "The file has other names (hard links), from which writing it anew to give it an orientation would "
         "part it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = read_file(c.path);
        EXPECT_EQ(insertion_refusal(c.path), c.reason);
        const auto record = exif_undo_record(c.path);
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error().message, c.reason);
        EXPECT_EQ(read_file(c.path), before);
    }
    // Other readers step over bytes that are no marker and might find EXIF past them.
    EXPECT_EQ(insertion_refusal(dir.write("broken.jpg", std::string("\xFF\xD8\x00\x01", 4))),
              "The file's JPEG segments cannot be read up to its image data");
}

// A volume without room for the copy: refused before anything is written, where a full disk
// in the middle of the write would leave the turn half planned.
TEST(OrientationInsertion, AVolumeWithoutRoomForTheCopyIsRefused) {
    corvane::test::SecondVolume card("1m");
    if (!card.mounted) GTEST_SKIP() << card.reason << "; a full volume is untested";
    // Bytes after the end of the image make the file large; readers stop before them.
    const std::string photo =
        jpeg({exif_segment(tiff(true, {short_entry(256, 64)}))}) + std::string(300000, 'p');
    const auto path = (card.dir.path() / "IMG_1.jpg").string();
    std::ofstream(path, std::ios::binary) << photo;
    EXPECT_EQ(insertion_refusal(path), std::nullopt);
    std::ofstream(card.dir.path() / "filler", std::ios::binary) << std::string(600000, 'f');
    EXPECT_EQ(insertion_refusal(path),
              "There is not enough free space beside the file for the copy that gives it an orientation");
}

// A turned JPEG of over 4 GiB (a real picture followed by a sparse hole, which readers step over
// after its end-of-image marker) is put back by its undo in place: every byte back, the memory
// at its peak no larger than a few blocks, and the file's offsets past 32 bits.
TEST(OrientationUndo, AHugeJpegIsPutBackInPlaceWithLittleMemory) {
    TempDir dir;
    const std::string small = jpeg(
        {exif_segment(tiff(true, {short_entry(256, 64), short_entry(274, 1)})), xmp_segment(packet_with(1))});
    const auto path = dir.write("IMG_1.jpg", small);
    constexpr off_t kHuge = (off_t{4} << 30) + 4097;
    ASSERT_EQ(::truncate(path.c_str(), kHuge), 0);
    const auto record = exif_undo_record(path);
    ASSERT_TRUE(record) << record.error().message;
    const auto before = hash_of(*record);
    ASSERT_TRUE(write_exif_orientation(path, 6));
    ASSERT_EQ(read_packet_orientation(path), 6);

    if (!reset_peak()) GTEST_SKIP() << "the peak memory cannot be reset here";
    const long peak_before = peak_kib();
    const auto undone = undo_exif_turn(path, 1, 6, *record);
    const long peak_after = peak_kib();
    ASSERT_TRUE(undone) << undone.error().message;
    EXPECT_EQ(*undone, ExifUndo::Reverted);
    EXPECT_LT(peak_after - peak_before, 32 * 1024) << "KiB more at the peak";
    EXPECT_EQ(hash::compute_file_xxhash64(path), before);
    EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(kHuge));
    EXPECT_EQ(read_orientation_tag(path), 1);
    EXPECT_EQ(read_packet_orientation(path), 1);
}
