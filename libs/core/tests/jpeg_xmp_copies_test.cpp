// A JPEG can say how it is turned in several places: IFD0's first orientation entry (the one
// exiftool reads), its XMP packet, a second standard packet and extended XMP. A finish turns the
// entry exiftool reads and keeps the packet in agreement; while another copy holds an orientation
// the turn would leave behind, or cannot be read to tell, the photo is refused before anything is
// written. Every turn reported done is undone byte for byte.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "corvane/core/db/repository/library_root_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/exif.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/finish.hpp"
#include "exif_fixture.hpp"
#include "file_ops_fixture.hpp"

using namespace corvane::core;
using namespace corvane::test::exif_fixture;
using corvane::core::model::FileRole;
using corvane::test::Photos;
namespace fs = std::filesystem;

namespace {

// The standard packets built below name this GUID as their extended XMP; the other one stands for
// chunks that no packet refers to.
const std::string kGuid = "0123456789ABCDEF0123456789ABCDEF";
const std::string kOtherGuid = "FEDCBA9876543210FEDCBA9876543210";

// Builds XMP without the packet wrapper. A property can be given in either form that RDF allows,
// as an attribute of the description or as an element inside it; with nothing inside, the
// description closes itself.
std::string description(const std::string& attributes, const std::string& inside = "") {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
           "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
           "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\" "
           "xmlns:GDepth=\"http://ns.google.com/photos/1.0/depthmap/\"" +
           attributes + (inside.empty() ? "/>" : ">" + inside + "</rdf:Description>") +
           "</rdf:RDF></x:xmpmeta>";
}

// A standard packet as cameras and editors write it: wrapped, padded, naming its extended XMP.
std::string packet(const std::string& attributes) {
    // The three bytes in begin are the UTF-8 byte order mark, and the spaces before the closing
    // wrapper are the padding. The orientations used here are single digits, so packets for 1 and
    // 6 have the same length and differ in one byte.
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>" +
           description(" xmpNote:HasExtendedXMP=\"" + kGuid + "\"" + attributes) + std::string(200, ' ') +
           "<?xpacket end=\"w\"?>";
}

std::string orientation(uint16_t v) {
    return " tiff:Orientation=\"" + std::to_string(v) + "\"";
}

// A depth map, large enough to need three segments.
const std::string kDepthMap =
    description(" GDepth:Format=\"RangeInverse\" GDepth:Mime=\"image/png\" GDepth:Data=\"" +
                std::string(150000, 'A') + "\"");
// A JPEG segment holds at most 65535 bytes including its length field, so this leaves room for the
// chunk header. The depth map of a little over 150000 bytes splits into 65000, 65000 and the
// remainder.
constexpr size_t kChunk = 65000;

// Passes the orientation entries on in the order given, since which one comes first is what
// several cases turn on. An unrelated entry stands on either side of them.
std::string exif_with(std::vector<Entry> orientations) {
    std::vector<Entry> ifd0 = {short_entry(256, 64)};
    for (auto& e : orientations)
        ifd0.push_back(e);
    ifd0.push_back(short_entry(257, 48));
    return exif_segment(tiff(true, ifd0));
}

// One photo of its own shoot in a library root, picked with a quarter turn clockwise.
struct Shoot {
    // Failures are reported with EXPECT because the ASSERT macros return from the function, which
    // a constructor does not allow.
    explicit Shoot(const std::string& bytes) {
        EXPECT_TRUE(corvane::test::add_folder_shoot(*photos.db(), "s", photos.root.str()));
        library::LibraryRoot root{"r", fs::canonical(photos.root.path()).string(), "root", 1};
        auto added = photos.db()->with_conn(
            [&](db::Connection& conn) { return db::LibraryRootRepository::insert_absorbing(conn, root); });
        EXPECT_TRUE(added) << added.error().text();
        photos.add("p", {{"IMG_1.jpg", bytes, FileRole::Raster}});
        auto joined = photos.db()->with_conn([&](db::Connection& conn) {
            return db::SessionRepository::add_assets_to_session(conn, "s", {"p"});
        });
        EXPECT_TRUE(joined) << joined.error().text();
        // An intent of 90 takes a photo from orientation 1, upright, to 6, a quarter turn
        // clockwise.
        photos.exec("UPDATE assets SET selection_state = 'picked', rotation_intent = 90 WHERE id = 'p'");
    }
    std::string bytes() const { return corvane::test::read_file(photos.path("IMG_1.jpg")); }

    Photos photos;
};

// One builder supplies both the starting file, with v at 1, and the expected one, with v at 6.
// Whatever a case does not build from v is thereby required to come through the turn unchanged.
struct TurnCase {
    const char* name;
    // The file with its EXIF orientation (and its first packet's, where it has one) at v.
    std::function<std::string(uint16_t v)> file;
    std::string refusal = {};  // empty: turned from 1 to 6
};

// Finishes the case's photo, a quarter turn from 1, compares the file with what it must hold and
// undoes the finish.
void turn_and_undo(const TurnCase& c) {
    const std::string before = c.file(1);
    Shoot shoot(before);
    auto finished = finish::run(shoot.photos.db(), "s", {true, false, std::nullopt},
                                std::make_shared<std::atomic<bool>>(false), {});
    ASSERT_TRUE(finished) << finished.error().text();
    // A refused photo does not fail the run: the run still succeeds with one section and lists the
    // refusal among that section's failures.
    ASSERT_EQ(finished->sections.size(), 1u);
    const auto& turned = finished->sections[0];
    if (c.refusal.empty()) {
        EXPECT_EQ(turned.done, 1u);
        EXPECT_EQ(turned.failed, 0u);
        // Compares the whole file, so a changed byte anywhere outside the orientation values would
        // show up too.
        EXPECT_EQ(shoot.bytes(), c.file(6));
    } else {
        EXPECT_EQ(turned.done, 0u);
        ASSERT_EQ(turned.failures.size(), 1u);
        EXPECT_EQ(turned.failures[0].message, c.refusal);
        EXPECT_EQ(shoot.bytes(), before);
    }

    // The undo also runs after a refusal; it must then revert nothing, report no failure and leave
    // the file as it was.
    auto undone = finish::undo_run(shoot.photos.db(), "s", finished->run_id, std::nullopt);
    ASSERT_TRUE(undone) << undone.error().text();
    ASSERT_EQ(undone->size(), 1u);
    EXPECT_EQ(undone->front().reverted, c.refusal.empty() ? 1u : 0u);
    EXPECT_EQ(undone->front().failed, 0u);
    EXPECT_EQ(shoot.bytes(), before);
}

}  // namespace

TEST(JpegXmpCopies, AFinishTurnsWhatExiftoolReadsOrRefusesThePhoto) {
    const std::string oriented = description(orientation(6));
    // Rounding the chunk size up gives exactly three chunks. For 601 bytes it is 201, split as
    // 201, 201 and 199, whereas a plain third of 200 would leave a fourth chunk of one byte.
    const auto ext = extended_xmp_segments(oriented, kGuid, oriented.size() / 3 + 1);
    const auto depth = extended_xmp_segments(kDepthMap, kGuid, kChunk);
    const TurnCase cases[] = {
        // IFD0's first orientation entry is the one that counts.
        {"usable, then out of range",
         [](uint16_t v) {
             // Only the first entry follows v; the second must still hold 9 after the turn.
             return jpeg({exif_with({short_entry(274, v), short_entry(274, 9)})});
         }},
        {"zero, then usable",
         [](uint16_t v) {
             // Valid orientations run from 1 to 8. The first entry is unusable, and the good one
             // after it is not taken in its place.
             return jpeg({exif_with({short_entry(274, 0), short_entry(274, v)})});
         },
         "File has no EXIF orientation tag to update"},
        {"nine, then usable",
         [](uint16_t v) {
             return jpeg({exif_with({short_entry(274, 9), short_entry(274, v)})});
         },
         "File has no EXIF orientation tag to update"},
        {"two values, then usable",
         [](uint16_t v) {
             // An orientation is a single value, so an entry that holds two is unusable even
             // though each of them is a valid 6.
             return jpeg({exif_with({Entry{274, 3, 2, {6, 6}, {}}, short_entry(274, v)})});
         },
         "File has no EXIF orientation tag to update"},
        // Every other XMP copy of the orientation.
        {"one packet",
         [](uint16_t v) {
             return jpeg({exif_with({short_entry(274, v)}), xmp_segment(packet(orientation(v)))});
         }},
        {"a second packet without an orientation",
         [](uint16_t v) {
             // The extra packet says nothing about orientation, so a second packet alone is no
             // reason to refuse.
             return jpeg({exif_with({short_entry(274, v)}), xmp_segment(packet(orientation(v))),
                          xmp_segment(packet(" xmpNote:Other=\"x\""))});
         }},
        {"a second packet with the orientation",
         [](uint16_t v) {
             // The second packet agrees with the entry before the turn and is refused all the
             // same, because it would disagree afterwards.
             return jpeg({exif_with({short_entry(274, v)}), xmp_segment(packet(orientation(v))),
                          xmp_segment(packet(orientation(v)))});
         },
         "The file holds a second XMP packet with an orientation, which a turn would leave as it is"},
        {"a second packet that is no XML",
         [](uint16_t v) {
             return jpeg({exif_with({short_entry(274, v)}), xmp_segment(packet(orientation(v))),
                          xmp_segment("<x:xmpmeta")});
         },
         "The file holds a second XMP packet that cannot be read to tell whether it holds an orientation"},
        {"the orientation only in a second packet",
         [](uint16_t v) {
             // The packet that comes first has no orientation, so looking at that one alone would
             // miss the copy in the second.
             return jpeg({xmp_segment(packet("")), exif_with({short_entry(274, v)}),
                          xmp_segment(description(orientation(v)))});
         },
         "The file holds a second XMP packet with an orientation, which a turn would leave as it is"},
        {"extended XMP with the orientation",
         [&](uint16_t v) {
             // The chunks are stored out of order, so the text has to be put together by offset
             // before the orientation in it can be found.
             return jpeg({exif_with({short_entry(274, v)}), xmp_segment(packet(orientation(v))), ext[1],
                          ext[0], ext[2]});
         },
         "The file's extended XMP holds an orientation, which a turn would leave as it is"},
        {"extended XMP with the orientation, under a GUID the packet does not name",
         [](uint16_t v) {
             // Here the orientation is written as an element instead of an attribute, and the GUID
             // is one the packet does not mention; neither may hide it.
             const auto other = extended_xmp_segments(
                 description("", "<tiff:Orientation>6</tiff:Orientation>"), kOtherGuid, 64);
             std::vector<std::string> segments = {exif_with({short_entry(274, v)}),
                                                  xmp_segment(packet(orientation(v)))};
             segments.insert(segments.end(), other.begin(), other.end());
             return jpeg(segments);
         },
         "The file's extended XMP holds an orientation, which a turn would leave as it is"},
        {"extended XMP missing a chunk",
         [&](uint16_t v) {
             // The depth map holds no orientation, but with its middle chunk gone nobody can tell,
             // so the photo is refused.
             return jpeg(
                 {exif_with({short_entry(274, v)}), xmp_segment(packet(orientation(v))), depth[0], depth[2]});
         },
         "The file's extended XMP cannot be read to tell whether it holds an orientation"},
        {"a depth map in extended XMP",
         [&](uint16_t v) {
             // The same depth map with all its chunks is accepted: extended XMP stands in the way
             // only if it holds an orientation or cannot be read.
             return jpeg({exif_with({short_entry(274, v)}), xmp_segment(packet(orientation(v))), depth[0],
                          depth[1], depth[2]});
         }},
        {"a packet past bytes that are no marker",
         [](uint16_t v) {
             // Put together by hand because the stray bytes have to lie between two segments. The
             // explicit length of 6 keeps the two leading NULs, which would otherwise end the
             // string at once.
             return "\xFF\xD8" + exif_with({short_entry(274, v)}) + std::string("\0\0junk", 6) +
                    xmp_segment(packet(orientation(v))) + segment(0xDA, "scan") + "\xFF\xD9";
         },
         "The file's XMP cannot be read up to its image data to tell whether it holds an orientation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        turn_and_undo(c);
    }
}

// Looks at the collected XMP directly instead of through a finish: the packets, the extended texts
// joined per GUID, and whether the walk over the segments reached the image data with everything
// readable.
TEST(JpegXmpCopies, EveryXmpOfAJpegAsTheFileHoldsIt) {
    const std::string first = packet(orientation(6));
    const std::string second = description(" xmpNote:Other=\"x\"");
    const std::string text = description("", "<tiff:Orientation>6</tiff:Orientation>");
    const std::string other = kDepthMap;
    const size_t third = text.size() / 3 + 1;
    const auto chunks = extended_xmp_segments(text, kGuid, third);
    const auto other_chunks = extended_xmp_segments(other, kOtherGuid, kChunk);
    ASSERT_EQ(chunks.size(), 3u);
    const auto exif = exif_with({short_entry(274, 1)});
    // The same chunks, but declaring a total one byte longer than the text; one of them mixed in
    // with the true ones makes the lengths disagree.
    const auto longer = extended_xmp_segments(text, kGuid, third, static_cast<uint32_t>(text.size() + 1));
    // All three chunks agree on a total close to the 32-bit limit, which they come nowhere near
    // filling. The text must be given up without trusting that number.
    const auto beyond = extended_xmp_segments(text, kGuid, third, 0xFFFFFFF0u);

    using Extended = std::vector<std::pair<std::string, std::optional<std::string>>>;
    struct Case {
        const char* name;
        std::string bytes;
        // In file order. A packet cut off by the end of the file is listed with what is left of
        // it: of 100 segment bytes, 4 are marker and length and 29 the identifier with its NUL,
        // leaving 67.
        std::vector<std::string> packets;
        // One entry per GUID, in the order in which the GUIDs first appear. No text means that
        // chunks were seen but could not be joined, being absent, repeated or contradictory.
        Extended extended;
        // Becomes false when the walk stops before the image data or a chunk header is cut short.
        // A missing chunk does not change it, since that shows in the extended entry.
        bool complete = true;
    };
    const Case cases[] = {
        {"packets and chunks in any order",
         jpeg({chunks[2], exif, xmp_segment(first), chunks[0], xmp_segment(second), chunks[1]}),
         {first, second},
         {{kGuid, text}}},
        {"two GUIDs, interleaved",
         jpeg({exif, other_chunks[0], chunks[0], chunks[1], other_chunks[1], chunks[2], other_chunks[2]}),
         {},
         {{kOtherGuid, other}, {kGuid, text}}},
        {"a chunk missing", jpeg({exif, chunks[0], chunks[2]}), {}, {{kGuid, std::nullopt}}},
        {"a chunk twice",
         jpeg({exif, chunks[0], chunks[1], chunks[1], chunks[2]}),
         {},
         {{kGuid, std::nullopt}}},
        {"lengths that disagree", jpeg({exif, chunks[0], longer[1], chunks[2]}), {}, {{kGuid, std::nullopt}}},
        {"a length beyond the chunks",
         jpeg({exif, beyond[0], beyond[1], beyond[2]}),
         {},
         {{kGuid, std::nullopt}}},
        {"a chunk header cut short",
         jpeg({exif, segment(0xE1, std::string("http://ns.adobe.com/xmp/extension/\0", 35) + kGuid)}),
         {},
         {},
         false},
        {"an identifier without its NUL is no packet",
         jpeg({exif, segment(0xE1, "http://ns.adobe.com/xap/1.0"), xmp_segment(first)}),
         {first},
         {}},
        {"bytes that are no marker before the image data",
         "\xFF\xD8" + exif + xmp_segment(first) + "junk" + xmp_segment(second) + segment(0xDA, "scan"),
         {first},
         {},
         false},
        {"the end of the file before the image data",
         "\xFF\xD8" + exif + xmp_segment(first),
         {first},
         {},
         false},
        {"a packet cut short by the end of the file",
         "\xFF\xD8" + exif + xmp_segment(first).substr(0, 100),
         {first.substr(0, 100 - 4 - 29)},
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only a view of the bytes; the case table owns them and outlives the reader built on
        // them.
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                             c.bytes.size());
        auto tiff = exif::Tiff::over_bytes(bytes);
        ASSERT_TRUE(tiff);
        const auto all = tiff->all_xmp();
        ASSERT_TRUE(all);
        std::vector<std::string> packets;
        for (const auto& p : all->packets) {
            // The position counts from the start of the file, not of the segment, so cutting the
            // file there must give the packet's text exactly.
            EXPECT_EQ(c.bytes.substr(p.position, p.text.size()), p.text);
            packets.push_back(p.text);
        }
        EXPECT_EQ(packets, c.packets);
        Extended extended;
        for (const auto& e : all->extended)
            extended.emplace_back(e.guid, e.text);
        EXPECT_EQ(extended, c.extended);
        EXPECT_EQ(all->complete, c.complete);
    }

    // A bare TIFF opens, but has no JPEG segments to walk, so it gives no result at all. That
    // differs from a JPEG without standard packets, which gives a result with an empty list.
    const auto as_tiff = tiff(true, {short_entry(274, 6)});
    auto plain = exif::Tiff::over_bytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(as_tiff.data()), as_tiff.size()));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->all_xmp());
}
