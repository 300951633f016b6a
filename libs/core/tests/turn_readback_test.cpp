// A turn reported done is the turn exiftool reads, and an undo reported is the file back: each
// case is one photo of its own shoot, turned a quarter by a finish, read back with exiftool and
// undone, with what the finish and the undo said compared with what the files say.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane/core/db/repository/library_root_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/finish.hpp"
#include "corvane/core/text.hpp"
#include "exif_fixture.hpp"
#include "file_ops_fixture.hpp"
#include "run_program.hpp"

using namespace corvane::core;
using namespace corvane::test::exif_fixture;
using corvane::core::model::FileRole;
using corvane::test::Photos;
using corvane::test::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kOpen =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
const std::string kClose = "</rdf:RDF>\n</x:xmpmeta>\n";
const std::string kTiff = "http://ns.adobe.com/tiff/1.0/";

std::string described(const std::string& inside) {
    return kOpen + inside + kClose;
}

std::string tiff_attribute(const std::string& value) {
    return described(" <rdf:Description rdf:about=\"\" xmlns:tiff=\"" + kTiff + "\"\n   tiff:Orientation=\"" +
                     value + "\"/>\n");
}

std::string tiff_element(const std::string& value) {
    return described(" <rdf:Description rdf:about=\"\" xmlns:tiff=\"" + kTiff + "\">\n  <tiff:Orientation>" +
                     value + "</tiff:Orientation>\n </rdf:Description>\n");
}

// A description without any orientation, with something before it that only looks like one.
std::string mentioned_in(const std::string& mention) {
    return kOpen + mention + " <rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n" +
           "   xmp:Rating=\"3\"/>\n" + kClose;
}

// A JPEG with its EXIF orientation and, when given, an XMP packet after it.
std::string jpeg_with(uint16_t exif, const std::optional<std::string>& packet) {
    std::vector<std::string> segments = {
        exif_segment(tiff(true, {short_entry(256, 64), short_entry(274, exif)}))};
    if (packet)
        segments.push_back(segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + *packet));
    return jpeg(segments);
}

enum class Link { None, InsideRoot, OutsideRoot };

struct Case {
    const char* name;
    bool raw = true;                     // a RAW with a sidecar, else a JPEG
    std::optional<std::string> sidecar;  // the sidecar's text, or the JPEG's XMP packet; none: no file
    Link link = Link::None;              // the sidecar is a link to a file holding the text
    uint16_t exif = 1;                   // a JPEG's EXIF orientation
    // What must happen:
    bool done = true;
    std::string reason;  // the start of the failure's message when not done
    std::string reads;   // what exiftool reads after the finish ("" none); a JPEG's "EXIF/XMP"
};

// One shoot with one photo in a library root, turned a quarter clockwise.
class Shoot {
  public:
    explicit Shoot(const Case& c) {
        EXPECT_TRUE(corvane::test::add_folder_shoot(*photos.db(), "s", photos.root.str()));
        library::LibraryRoot root{"r", fs::canonical(photos.root.path()).string(), "root", 1};
        auto added = photos.db()->with_conn(
            [&](db::Connection& conn) { return db::LibraryRootRepository::insert_absorbing(conn, root); });
        EXPECT_TRUE(added) << added.error().text();
        if (c.raw) {
            photos.add("p", {{"IMG_1.CR2", "raw", FileRole::Raw}});
            if (c.sidecar) {
                if (c.link == Link::None) {
                    corvane::test::write_file(photos.path("IMG_1.xmp"), *c.sidecar);
                } else {
                    const fs::path target = c.link == Link::InsideRoot ? photos.path("shared/IMG_1.xmp")
                                                                       : elsewhere.path() / "IMG_1.xmp";
                    corvane::test::write_file(target, *c.sidecar);
                    fs::create_symlink(target, photos.path("IMG_1.xmp"));
                }
            }
            read_from = photos.path("IMG_1.xmp");
        } else {
            photos.add("p", {{"IMG_1.jpg", jpeg_with(c.exif, c.sidecar), FileRole::Raster}});
            read_from = photos.path("IMG_1.jpg");
        }
        auto joined = photos.db()->with_conn([&](db::Connection& conn) {
            return db::SessionRepository::add_assets_to_session(conn, "s", {"p"});
        });
        EXPECT_TRUE(joined) << joined.error().text();
        photos.exec("UPDATE assets SET selection_state = 'picked', rotation_intent = 90 WHERE id = 'p'");
    }

    // Every entry under the root and the other folder: a link by where it leads, a file by its hash.
    std::map<std::string, std::string> disk() const {
        std::map<std::string, std::string> out;
        for (const auto* base : {&photos.root.path(), &elsewhere.path()}) {
            for (const auto& entry : fs::recursive_directory_iterator(*base)) {
                const std::string name = entry.path().string();
                if (entry.is_symlink()) {
                    out[name] = "link to " + fs::read_symlink(entry.path()).string();
                } else if (entry.is_regular_file()) {
                    out[name] = hash::compute_file_xxhash64(entry.path()).value_or("?");
                }
            }
        }
        return out;
    }

    Photos photos;
    TempDir elsewhere;
    fs::path read_from;
};

std::string exiftool_reads(const fs::path& path, const std::string& tag) {
    auto out = corvane::test::run_program({"exiftool", "-s3", "-n", tag, path.string()});
    return out ? std::string(text::trim(*out)) : std::string("(exiftool failed)");
}

std::string what_exiftool_reads(const Case& c, const fs::path& path) {
    if (c.raw) return exiftool_reads(path, "-XMP-tiff:Orientation");
    return exiftool_reads(path, "-IFD0:Orientation") + "/" + exiftool_reads(path, "-XMP-tiff:Orientation");
}

// Turns the case's photo by a finish, reads it back and undoes the finish.
void turn_and_undo(const Case& c) {
    Shoot shoot(c);
    const auto before = shoot.disk();
    const bool was_link = fs::is_symlink(shoot.photos.path("IMG_1.xmp"));

    auto finished = finish::run(shoot.photos.db(), "s", {true, false, std::nullopt},
                                std::make_shared<std::atomic<bool>>(false), {});
    ASSERT_TRUE(finished) << finished.error().text();
    ASSERT_EQ(finished->sections.size(), 1u);
    const auto& turned = finished->sections[0];
    EXPECT_EQ(turned.done, c.done ? 1u : 0u);
    EXPECT_EQ(turned.failed, c.done ? 0u : 1u);
    if (!c.done) {
        ASSERT_EQ(turned.failures.size(), 1u);
        EXPECT_EQ(turned.failures[0].message.substr(0, c.reason.size()), c.reason);
        // Refused before anything was touched.
        EXPECT_EQ(shoot.disk(), before);
    }
    EXPECT_EQ(what_exiftool_reads(c, shoot.read_from), c.reads);
    EXPECT_EQ(fs::is_symlink(shoot.photos.path("IMG_1.xmp")), was_link);

    auto undone = finish::undo_run(shoot.photos.db(), "s", finished->run_id, std::nullopt);
    ASSERT_TRUE(undone) << undone.error().text();
    ASSERT_EQ(undone->size(), 1u);
    const auto& back = undone->front();
    // Reverted only with every byte back; otherwise failed, with the reason.
    EXPECT_EQ(back.reverted, c.done ? 1u : 0u);
    EXPECT_EQ(back.failed, 0u);
    EXPECT_EQ(back.errors, std::vector<std::string>{});
    EXPECT_EQ(shoot.disk(), before);
    EXPECT_EQ(fs::is_symlink(shoot.photos.path("IMG_1.xmp")), was_link);
}

}  // namespace

TEST(TurnReadBack, DoneIsWhatExiftoolReadsAndRevertedIsEveryByteBack) {
    if (!corvane::test::tool_exists("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    const std::string two_prefixes =
        described(" <rdf:Description rdf:about=\"\" xmlns:t=\"" + kTiff + "\" t:Orientation=\"6\"/>\n" +
                  " <rdf:Description rdf:about=\"\" xmlns:tiff=\"" + kTiff + "\" tiff:Make=\"Canon\"/>\n");
    const std::string tiff_elsewhere = described(
        " <rdf:Description rdf:about=\"\" xmlns:tiff=\"http://example.com/other/\" "
        "tiff:Orientation=\"6\"/>\n");
    const std::string two_values =
        described(" <rdf:Description rdf:about=\"\" xmlns:tiff=\"" + kTiff + "\" tiff:Orientation=\"6\"/>\n" +
                  " <rdf:Description rdf:about=\"\" xmlns:tiff=\"" + kTiff +
                  "\">\n  <tiff:Orientation>3</tiff:Orientation>\n" + " </rdf:Description>\n");
    const std::string packet_3 = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n" +
                                 tiff_attribute("3") + "<?xpacket end=\"w\"?>";
    const std::string packet_1 = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n" +
                                 tiff_attribute("1") + "<?xpacket end=\"w\"?>";
    const std::vector<Case> cases = {
        // Passed before.
        {"no sidecar", true, std::nullopt, Link::None, 1, true, "", "6"},
        {"attribute 1", true, tiff_attribute("1"), Link::None, 1, true, "", "6"},
        {"element 8", true, tiff_element("8"), Link::None, 1, true, "", "1"},
        {"no orientation", true, mentioned_in(""), Link::None, 1, true, "", "6"},
        {"old value in a comment", true,
         kOpen + "<!-- tiff:Orientation=\"1\" -->\n" + tiff_attribute("6").substr(kOpen.size()), Link::None,
         1, true, "", "3"},
        {"JPEG, EXIF and XMP agree", false, packet_1, Link::None, 1, true, "", "6/6"},
        {"JPEG without XMP", false, std::nullopt, Link::None, 3, true, "", "8/"},
        // Failed before.
        {"character reference", true, tiff_attribute("&#54;"), Link::None, 1, true, "", "3"},
        {"TIFF under another prefix", true, two_prefixes, Link::None, 1, true, "", "3"},
        {"tiff bound elsewhere", true, tiff_elsewhere, Link::None, 1, false,
         "The sidecar binds the prefix tiff to another namespace", ""},
        {"attribute 0", true, tiff_attribute("0"), Link::None, 1, false,
         "The sidecar's orientation \"0\" is not one of 1 to 8", "0"},
        {"attribute abc", true, tiff_attribute("abc"), Link::None, 1, false,
         "The sidecar's orientation \"abc\" is not one of 1 to 8", "abc"},
        {"element 0", true, tiff_element("0"), Link::None, 1, false,
         "The sidecar's orientation \"0\" is not one of 1 to 8", "0"},
        {"mentioned in a comment", true, mentioned_in("<!-- tiff:Orientation=\"3\" -->\n"), Link::None, 1,
         true, "", "6"},
        {"mentioned in an instruction", true, mentioned_in("<?note tiff:Orientation=\"3\"?>\n"), Link::None,
         1, true, "", "6"},
        {"link into the root", true, tiff_attribute("1"), Link::InsideRoot, 1, true, "", "6"},
        {"link out of the library", true, tiff_attribute("1"), Link::OutsideRoot, 1, false,
         "The sidecar is a link to a file outside the library", "1"},
        {"two orientations", true, two_values, Link::None, 1, false,
         "The sidecar holds more than one orientation", "6"},
        {"JPEG, EXIF 1 and XMP 3", false, packet_3, Link::None, 1, true, "", "6/6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        turn_and_undo(c);
    }
}

// An undo that cannot give every byte back fails the photo with its reason and leaves the file as
// it finds it: here another program edited the sidecar elsewhere after the finish.
TEST(TurnReadBack, AnUndoThatCannotGiveEveryByteBackFailsThePhoto) {
    const Case c{"edited after", true, tiff_attribute("1"), Link::None, 1, true, "", "6"};
    Shoot shoot(c);
    auto finished = finish::run(shoot.photos.db(), "s", {true, false, std::nullopt},
                                std::make_shared<std::atomic<bool>>(false), {});
    ASSERT_TRUE(finished) << finished.error().text();
    ASSERT_EQ(finished->sections.at(0).done, 1u);
    const std::string turned = corvane::test::read_file(shoot.read_from);
    const std::string edited = turned.substr(0, turned.size() - kClose.size()) + "<!-- rated -->\n" + kClose;
    corvane::test::write_file(shoot.read_from, edited);

    auto undone = finish::undo_run(shoot.photos.db(), "s", finished->run_id, std::nullopt);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(undone->front().reverted, 0u);
    EXPECT_EQ(undone->front().failed, 1u);
    ASSERT_EQ(undone->front().errors.size(), 1u);
    EXPECT_NE(undone->front().errors[0].find("changed after the fix in other places"), std::string::npos)
        << undone->front().errors[0];
    EXPECT_EQ(corvane::test::read_file(shoot.read_from), edited);
}
