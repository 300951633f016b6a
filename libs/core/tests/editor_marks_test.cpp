// Stars, labels and rejects written for editors: the text changes, the finish's section with its
// journal and undo, and what exiftool reads from the files afterwards.
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/file_ops/marks.hpp"
#include "corvane/core/file_ops/recovery.hpp"
#include "corvane/core/file_ops/xmp_marks.hpp"
#include "corvane/core/file_ops/xmp_text.hpp"
#include "corvane/core/finish.hpp"
#include "exif_fixture.hpp"
#include "file_ops_fixture.hpp"
#include "run_program.hpp"

using namespace corvane::core;
using namespace corvane::test::exif_fixture;
using corvane::core::model::FileRole;
using corvane::test::PhotoFile;
using corvane::test::Photos;
namespace fs = std::filesystem;

namespace {

// Both constants are whole namespace declarations rather than bare URIs, so the tests can splice
// them straight into a start tag and compare the writer's output with them byte for byte.
const std::string kRdf = "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"";
const std::string kXmp = "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"";

// Wraps one or more descriptions in the smallest packet the tests need. It has no xpacket header
// or trailer and no run of spaces, so a JPEG that carries the result as it is has no spare bytes
// to absorb a longer value.
std::string packet(const std::string& description) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF " + kRdf + ">" + description +
           "</rdf:RDF></x:xmpmeta>";
}

}  // namespace

// Each case is checked four ways: the edit's text is the expected one, its splices replayed on the
// old text give the same, the inverse splices lead from the new text back to the old, and setting
// the same marks again yields no splices. The comparisons are of whole strings, so a changed space
// or reordered attribute fails too.
TEST(EditorMarksText, ChangesOnlyTheBytesOfTheMarksAndTakesThemBackExactly) {
    // A label of nullopt means that none may remain in the text, so an existing one has to be
    // removed. It does not mean that the label is left alone.
    struct Case {
        const char* name;
        std::string before;
        int rating;
        std::optional<std::string> label;
        std::string after;
    };
    // New attributes are expected directly after the tag name, before those already there, and the
    // namespace declaration is added just where no prefix is bound to it yet. In the xap case the
    // existing prefix is used and nothing is declared. A rating of 0 with no label on a text
    // without either gives no change, not an explicit zero.
    const std::vector<Case> cases = {
        {"attribute values replaced",
         packet("<rdf:Description rdf:about=\"\" " + kXmp + " xmp:Rating=\"2\" xmp:Label=\"Blue\"/>"), 5,
         "Red", packet("<rdf:Description rdf:about=\"\" " + kXmp + " xmp:Rating=\"5\" xmp:Label=\"Red\"/>")},
        {"element values replaced",
         packet("<rdf:Description rdf:about=\"\" " + kXmp +
                ">\n <xmp:Rating>2</xmp:Rating>\n <xmp:Label>Blue</xmp:Label>\n</rdf:Description>"),
         -1, "Green",
         packet("<rdf:Description rdf:about=\"\" " + kXmp +
                ">\n <xmp:Rating>-1</xmp:Rating>\n <xmp:Label>Green</xmp:Label>\n</rdf:Description>")},
        {"another prefix bound to the namespace, other namespaces and a comment kept",
         packet("<!-- darktable was here --><rdf:Description rdf:about=\"\" "
                "xmlns:xap=\"http://ns.adobe.com/xap/1.0/\" xmlns:darktable=\"http://darktable.sf.net/\" "
                "darktable:xmp_version=\"5\" xap:CreatorTool=\"dt\"><darktable:history><rdf:Seq/>"
                "</darktable:history></rdf:Description>"),
         3, "Purple",
         packet("<!-- darktable was here --><rdf:Description xap:Rating=\"3\" xap:Label=\"Purple\" "
                "rdf:about=\"\" "
                "xmlns:xap=\"http://ns.adobe.com/xap/1.0/\" xmlns:darktable=\"http://darktable.sf.net/\" "
                "darktable:xmp_version=\"5\" xap:CreatorTool=\"dt\"><darktable:history><rdf:Seq/>"
                "</darktable:history></rdf:Description>")},
        {"no rating yet: inserted with its declaration",
         packet("<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
                "tiff:Orientation=\"6\"/>"),
         4, std::nullopt,
         packet("<rdf:Description " + kXmp +
                " xmp:Rating=\"4\" rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
                "tiff:Orientation=\"6\"/>")},
        {"label attribute removed",
         packet("<rdf:Description rdf:about=\"\" " + kXmp + " xmp:Rating=\"1\" xmp:Label=\"Red\"/>"), 1,
         std::nullopt, packet("<rdf:Description rdf:about=\"\" " + kXmp + " xmp:Rating=\"1\"/>")},
        {"label element removed with its line",
         packet("<rdf:Description rdf:about=\"\" " + kXmp +
                ">\n <xmp:Label>Red</xmp:Label>\n <xmp:Rating>1</xmp:Rating>\n</rdf:Description>"),
         1, std::nullopt,
         packet("<rdf:Description rdf:about=\"\" " + kXmp +
                ">\n <xmp:Rating>1</xmp:Rating>\n</rdf:Description>")},
        {"unrated and unlabelled: nothing to write", packet("<rdf:Description rdf:about=\"\"/>"), 0,
         std::nullopt, packet("<rdf:Description rdf:about=\"\"/>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto edit = file_ops::xmp::set_marks(c.before, c.rating, c.label);
        ASSERT_TRUE(edit) << edit.error().text();
        EXPECT_EQ(edit->text, c.after);
        EXPECT_EQ(file_ops::xmp::apply_splices(c.before, edit->splices), c.after);
        // The splices' positions refer to the text they are applied to, so the inverse ones belong
        // to the new text, not the old. Applying them to the old text would cut at the wrong bytes
        // wherever a value changed length.
        EXPECT_EQ(file_ops::xmp::apply_splices(c.after, file_ops::xmp::inverse_splices(edit->splices)),
                  c.before);
        // Written once, the text says it: a second write changes nothing.
        const auto again = file_ops::xmp::set_marks(edit->text, c.rating, c.label);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->splices.empty());
    }
}

// A refusal has to come back as an error and not as a best guess: with two ratings, for instance,
// changing one would leave a text that contradicts itself.
TEST(EditorMarksText, RefusesFormsItDoesNotUnderstandWithTheReason) {
    struct Case {
        std::string text;
        std::string reason;
    };
    // The last case differs from the xap one above: there a foreign prefix is bound to the right
    // namespace and can be used, here the prefix xmp itself is bound to urn:other, so a plain
    // xmp:Rating would land in the wrong namespace.
    const std::vector<Case> cases = {
        {packet("<rdf:Description " + kXmp + "><xmp:Rating><b>5</b></xmp:Rating></rdf:Description>"),
         "rating element holds no single value"},
        {packet("<rdf:Description " + kXmp + " xmp:Rating=\"1\"/><rdf:Description " + kXmp +
                " xmp:Rating=\"2\"/>"),
         "more than one rating"},
        {packet("<rdf:Description " + kXmp +
                "><xmp:Label>a</xmp:Label><xmp:Label>b</xmp:Label>"
                "</rdf:Description>"),
         "more than one label"},
        {"<x:xmpmeta><rdf:RDF " + kRdf + "><rdf:Description", "not well-formed"},
        {packet("<rdf:Description xmlns:xmp=\"urn:other\"/>"), "binds the prefix xmp to another namespace"},
    };
    for (const auto& c : cases) {
        // The same valid marks are asked for in each case, so a refusal can come from the text
        // alone. The reason is looked for as a part of the message, which leaves the words around
        // it free.
        const auto edit = file_ops::xmp::set_marks(c.text, 5, "Red");
        ASSERT_FALSE(edit) << c.text;
        EXPECT_NE(edit.error().message.find(c.reason), std::string::npos) << edit.error().message;
    }
}

namespace {

// A JPEG with EXIF but no XMP packet. The name goes into the comment segment and into the scan, so
// two photos made with different names differ in bytes and in hash, and mixing up their files
// would show.
std::string picture(const std::string& who) {
    // The explicit length 3 keeps the leading zero byte. Built from the plain literal, the string
    // would end at that zero and be empty.
    return jpeg({exif_segment(tiff(true, {short_entry(256, 64), short_entry(274, 1)})), segment(0xFE, who),
                 segment(0xDA, std::string("\x00\x01\x02", 3)) + "scan data of " + who + "\xFF\xD9"});
}

std::string picture_with_packet(const std::string& who, const std::string& text) {
    // The identifier is 28 characters and a closing zero byte that belongs to it, hence the
    // explicit 29. Without the zero a reader would not recognise the segment as XMP. The packet
    // follows at once, with whatever padding the caller's text brings.
    return jpeg({exif_segment(tiff(true, {short_entry(256, 64), short_entry(274, 1)})),
                 segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + text), segment(0xFE, who),
                 segment(0xDA, std::string("\x00\x01\x02", 3)) + "scan data of " + who + "\xFF\xD9"});
}

// From the start of the scan on: the picture's own bytes.
std::string image_data(const std::string& bytes) {
    // Searches for the first start-of-scan marker. Since a longer packet moves the scan, two
    // versions of a file are compared from the marker on and not at a fixed offset. A file without
    // the marker gives an empty string.
    const auto at = bytes.find("\xFF\xDA");
    return at == std::string::npos ? std::string() : bytes.substr(at);
}

// It holds a rating of 1, no label and no orientation, and the tests lean on that: they build
// expected texts by replacing the one xmp:Rating="1", and read no orientation once a turn is
// undone. Changing the rating or the layout of the first start tag here changes what those tests
// expect.
const std::string kOtherProgram =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 4.4.0-Exiv2\">\n"
    " <!-- written by another program -->\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\"\n"
    "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
    "    xmlns:darktable=\"http://darktable.sf.net/\"\n"
    "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n"
    "    xmp:Rating=\"1\"\n"
    "    darktable:xmp_version=\"5\">\n"
    "   <dc:subject><rdf:Bag><rdf:li>harbour</rdf:li></rdf:Bag></dc:subject>\n"
    "  </rdf:Description>\n"
    " </rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end=\"w\"?>";

// Every test gets its own folder and catalogue through the shoot member, registered as session
// "s", the id that the later calls use. The tests compare snapshots of the whole folder, so a
// leftover or missing file fails them just as a changed one does.
class EditorMarks : public ::testing::Test {
  protected:
    EditorMarks() = default;
    explicit EditorMarks(const fs::path& base) : shoot(base) {}
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can take it that
        // session "s" exists.
        ASSERT_TRUE(corvane::test::add_folder_shoot(*shoot.db(), "s", shoot.root.str()));
    }
    // Takes three steps in order: the files and the asset are created, the asset joins the
    // session, and only then are its state, stars and colour set by SQL on the row that now
    // exists. The colour is the catalogue's lower-case word ("red"), while the files are expected
    // to say "Red"; "none" stands for no label.
    void photo(const std::string& id, const std::vector<PhotoFile>& files, const std::string& state,
               int rating, const std::string& label) {
        shoot.add(id, files);
        auto joined = shoot.db()->with_conn(
            [&](db::Connection& c) { return db::SessionRepository::add_assets_to_session(c, "s", {id}); });
        // ASSERT returns from this helper only, not from the calling test, which goes on with a
        // photo that has not joined the session.
        ASSERT_TRUE(joined) << joined.error().text();
        shoot.exec("UPDATE assets SET selection_state = '" + state + "', rating = " + std::to_string(rating) +
                   ", color_label = '" + label + "' WHERE id = '" + id + "'");
    }
    // A shoot of JPEGs with and without a packet, RAW files with and without a sidecar, a PNG.
    void a_mixed_shoot() {
        photo("j1", {{"IMG_1.jpg", picture("j1")}}, "picked", 5, "red");
        // The file already says four stars and Green, as the catalogue does. The photo is
        // rejected, though, and a reject is written as a rating of -1, so the rating alone has to
        // change.
        photo("j2",
              {{"IMG_2.jpg", picture_with_packet("j2", packet("<rdf:Description rdf:about=\"\" " + kXmp +
                                                              " xmp:Rating=\"4\" xmp:Label=\"Green\"/>"))}},
              "rejected", 4, "green");
        // A RAW file is not written itself. Its marks go into a sidecar of the same base name, so
        // IMG_3.xmp is created by the finish and has to be gone again after the undo.
        photo("r3", {{"IMG_3.CR2", "raw of r3", FileRole::Raw}}, "picked", 2, "blue");
        photo("r4",
              {{"IMG_4.CR2", "raw of r4", FileRole::Raw}, {"IMG_4.xmp", kOtherProgram, FileRole::Sidecar}},
              "picked", 4, "purple");
        // Rejected and without a colour, while the sidecar says Red: the finish has to add a
        // rating of -1 and take the label away in one edit.
        photo("r5",
              {{"IMG_5.CR2", "raw of r5", FileRole::Raw},
               {"IMG_5.xmp",
                packet("<rdf:Description rdf:about=\"\" " + kXmp +
                       "><xmp:Label>Red</xmp:Label></rdf:Description>"),
                FileRole::Sidecar}},
              "rejected", 0, "none");
        // The PNG has stars to write, so it is counted as skipped because of its kind, unlike j7
        // below, which has nothing to write.
        photo("p6", {{"IMG_6.png", "\x89PNG\r\n\x1a\nnot much of a png"}}, "picked", 3, "yellow");
        photo("j7", {{"IMG_7.jpg", picture("j7")}}, "picked", 0, "none");
    }
    // When the run fails, the failure is recorded and an empty result returned, in which marks_of
    // finds no section. Callers therefore check its pointer before they use it.
    finish::FinishResult run_marks(std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
        if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
        finish::FinishOptions options;
        options.editor_marks = true;
        auto got = finish::run(shoot.db(), "s", options, cancel, {});
        EXPECT_TRUE(got) << got.error().text();
        return got ? *got : finish::FinishResult{};
    }
    // Maps each file's path below the folder to a hash of its bytes. Comparing two such maps
    // catches changed bytes, files left behind and files lost in one step.
    std::map<std::string, std::string> disk() const { return corvane::test::hashes_under(shoot.root.path()); }
    Photos shoot;
};

// The photos on a tmpfs, which cannot shift a file's blocks: a JPEG without a packet is written anew
// through a temporary beside it. A finish refuses the system's own file systems (/dev), so the
// section is run alone.
class EditorMarksOnTmpfs : public EditorMarks {
  protected:
    EditorMarksOnTmpfs() : EditorMarks(tmpfs()) {}
    // The shared memory folder may be missing or be mounted from something else, so the file
    // system's type is checked first. Skipping here returns before the base SetUp and keeps the
    // test body from running.
    void SetUp() override {
        struct statfs st {};
        if (::statfs(tmpfs().c_str(), &st) != 0 || st.f_type != TMPFS_MAGIC) GTEST_SKIP() << "no tmpfs";
        EditorMarks::SetUp();
    }
    // Static because the constructor needs it for the base class's argument, before the object
    // itself exists.
    static fs::path tmpfs() { return "/dev/shm"; }
};

// The pointer leads into the result's own list of sections, so the result has to outlive it. Tests
// therefore keep the result in a named variable and do not pass a temporary. Null means that the
// run had no marks section.
const finish::SectionResult* marks_of(const finish::FinishResult& result) {
    for (const auto& s : result.sections)
        if (s.section == finish::Section::Marks) return &s;
    return nullptr;
}

// What exiftool reads of a file's XMP: the rating (none when absent) and the label.
std::pair<std::optional<int>, std::optional<std::string>> exiftool_reads(const fs::path& path) {
    // With -j exiftool prints an array with one object per file, so the first element is the file
    // asked for. Naming the XMP group keeps a rating held elsewhere in the file from being taken
    // for the packet's. Tags that are absent are left out of the object, which is how a missing
    // rating is told from a zero.
    const auto out =
        corvane::test::run_program({"exiftool", "-j", "-XMP:Rating", "-XMP:Label", path.string()});
    EXPECT_TRUE(out) << "exiftool failed on " << path;
    if (!out) return {};
    const auto parsed = nlohmann::json::parse(*out)[0];
    std::pair<std::optional<int>, std::optional<std::string>> got;
    if (parsed.contains("Rating")) got.first = parsed["Rating"].get<int>();
    if (parsed.contains("Label")) got.second = parsed["Label"].get<std::string>();
    return got;
}

}  // namespace

TEST_F(EditorMarks, EditorsReadTheCatalogueFromEveryFileAndTheUndoGivesBackEveryByte) {
    a_mixed_shoot();
    const auto before = disk();
    const auto j1_before = corvane::test::read_file(shoot.path("IMG_1.jpg"));
    const auto j2_before = corvane::test::read_file(shoot.path("IMG_2.jpg"));

    auto planned = finish::plan(shoot.db(), "s", std::nullopt);
    ASSERT_TRUE(planned);
    // The five are j1, j2, r3, r4 and r5. Together with the skipped PNG and the unchanged j7 they
    // account for the seven photos of the shoot.
    EXPECT_EQ(planned->marks.size(), 5u);
    ASSERT_EQ(planned->marks_skipped.size(), 1u);
    EXPECT_EQ(planned->marks_skipped[0].kind, "png");
    EXPECT_EQ(planned->marks_unchanged, 1u);  // j7: unrated and unlabelled, as its file says

    const auto result = run_marks();
    const auto* marks = marks_of(result);
    ASSERT_NE(marks, nullptr);
    EXPECT_EQ(marks->done, 5u);
    EXPECT_EQ(marks->failed, 0u);
    EXPECT_EQ(marks->skipped, 1u);

    struct Expect {
        std::string file;
        std::optional<int> rating;
        std::optional<std::string> label;
    };
    // A reject reads as -1 whatever its stars: j2 has four in the catalogue and reads -1, but
    // keeps its Green. IMG_5.xmp has lost its Red, and IMG_7.jpg still has neither tag, not a
    // rating of 0.
    for (const auto& e : std::vector<Expect>{{"IMG_1.jpg", 5, "Red"},
                                             {"IMG_2.jpg", -1, "Green"},
                                             {"IMG_3.xmp", 2, "Blue"},
                                             {"IMG_4.xmp", 4, "Purple"},
                                             {"IMG_5.xmp", -1, std::nullopt},
                                             {"IMG_7.jpg", std::nullopt, std::nullopt}}) {
        const auto [rating, label] = exiftool_reads(shoot.path(e.file));
        EXPECT_EQ(rating, e.rating) << e.file;
        EXPECT_EQ(label, e.label) << e.file;
    }
    // The pictures' own bytes are untouched; the other program's sidecar changed only in its marks.
    EXPECT_EQ(image_data(corvane::test::read_file(shoot.path("IMG_1.jpg"))), image_data(j1_before));
    EXPECT_EQ(image_data(corvane::test::read_file(shoot.path("IMG_2.jpg"))), image_data(j2_before));
    std::string expected = kOtherProgram;
    // The expected sidecar is the original with two edits: the 14 characters of xmp:Rating="1"
    // become as many with a 4, and the label goes in right after the 15 characters of the first
    // rdf:Description. Spacing, comment and keywords therefore have to survive as they were.
    expected.replace(expected.find("xmp:Rating=\"1\""), 14, "xmp:Rating=\"4\"");
    expected.insert(expected.find("rdf:Description") + 15, " xmp:Label=\"Purple\"");
    EXPECT_EQ(corvane::test::read_file(shoot.path("IMG_4.xmp")), expected);

    // A second finish finds every file saying it already.
    planned = finish::plan(shoot.db(), "s", std::nullopt);
    ASSERT_TRUE(planned);
    EXPECT_TRUE(planned->marks.empty());

    auto undone = finish::undo_run(shoot.db(), "s", result.run_id, finish::Section::Marks);
    ASSERT_TRUE(undone) << undone.error().text();
    ASSERT_EQ(undone->size(), 1u);
    EXPECT_EQ((*undone)[0].reverted, 5u);
    // The equal maps also show that the sidecars the finish made for RAW files are gone, since
    // their paths would otherwise be extra keys.
    EXPECT_EQ(disk(), before);
    EXPECT_EQ(corvane::test::read_file(shoot.path("IMG_1.jpg")), j1_before);
}

TEST_F(EditorMarks, TwoUndosAtOnceTakeEachFileBackOnce) {
    a_mixed_shoot();
    const auto before = disk();
    const auto result = run_marks();
    std::atomic<uint32_t> reverted{0};
    // One of the two undos may come back with an error or with nothing left to do, so an error is
    // not a failure here. What counts is the sum of both: 5, where 10 would mean that each file
    // was counted as taken back twice.
    auto undo = [&] {
        auto got = finish::undo_run(shoot.db(), "s", result.run_id, std::nullopt);
        if (!got) return;
        for (const auto& s : *got)
            reverted += s.reverted;
    };
    std::thread a(undo);
    std::thread b(undo);
    a.join();
    b.join();
    EXPECT_EQ(reverted.load(), 5u);
    EXPECT_EQ(disk(), before);
}

// Turns and stars of a RAW photo share one sidecar. Each section's undo therefore has to take out
// its own change and leave the other's, in whichever order the two are undone.
TEST_F(EditorMarks, WithTheTurnsTheyComposeAndEachUndoesAlone) {
    photo("r1", {{"IMG_1.CR2", "raw of r1", FileRole::Raw}, {"IMG_1.xmp", kOtherProgram, FileRole::Sidecar}},
          "picked", 3, "red");
    photo("r2", {{"IMG_2.CR2", "raw of r2", FileRole::Raw}}, "picked", 2, "none");
    // Without a WHERE clause this turns both photos: r1, whose sidecar exists already, and r2, for
    // which the run has to make one.
    shoot.exec("UPDATE assets SET rotation_intent = 90");
    const auto before = disk();
    finish::FinishOptions options;
    options.rotate = true;
    options.editor_marks = true;
    auto ran = finish::run(shoot.db(), "s", options, std::make_shared<std::atomic<bool>>(false), {});
    ASSERT_TRUE(ran) << ran.error().text();
    ASSERT_EQ(ran->sections.size(), 2u);
    // Kept so that the second run can be compared with it: after a complete undo the same options
    // have to give the same bytes again.
    const auto turned_and_marked = disk();
    EXPECT_EQ(exiftool_reads(shoot.path("IMG_1.xmp")).first, 3);

    // The marks alone, then the turns alone.
    auto marks = finish::undo_run(shoot.db(), "s", ran->run_id, finish::Section::Marks);
    ASSERT_TRUE(marks) << marks.error().text();
    EXPECT_EQ((*marks)[0].reverted, 2u);
    // The turn by 90 degrees is stored as orientation 6 and has to be still there once the marks
    // are gone.
    EXPECT_EQ(file_ops::xmp::read_orientation(corvane::test::read_file(shoot.path("IMG_1.xmp"))), 6);
    auto turns = finish::undo_run(shoot.db(), "s", ran->run_id, finish::Section::Rotate);
    ASSERT_TRUE(turns) << turns.error().text();
    EXPECT_EQ((*turns)[0].reverted, 2u);
    EXPECT_EQ(disk(), before);

    // And the whole of a second run, newest section first.
    ran = finish::run(shoot.db(), "s", options, std::make_shared<std::atomic<bool>>(false), {});
    ASSERT_TRUE(ran);
    EXPECT_EQ(disk(), turned_and_marked);
    // No section is named here, so the undo covers both, whereas the calls above each took back
    // the one they named.
    auto whole = finish::undo_run(shoot.db(), "s", ran->run_id, std::nullopt);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(disk(), before);

    // The turns alone while the stars stay in the sidecar the photographer's tool wrote, then the stars.
    ran = finish::run(shoot.db(), "s", options, std::make_shared<std::atomic<bool>>(false), {});
    ASSERT_TRUE(ran);
    turns = finish::undo_run(shoot.db(), "s", ran->run_id, finish::Section::Rotate);
    ASSERT_TRUE(turns) << turns.error().text();
    // In r1's sidecar the orientation can be taken out by itself. The sidecar of r2 exists because
    // of the turn but now holds the stars as well, so removing it would lose them: one photo
    // reverted, not two.
    EXPECT_EQ((*turns)[0].reverted, 1u) << "the sidecar the turn made is left to hold the stars";
    const auto kept = corvane::test::read_file(shoot.path("IMG_1.xmp"));
    EXPECT_EQ(file_ops::xmp::read_orientation(kept), std::nullopt);
    EXPECT_EQ(file_ops::xmp::read_editor_marks(kept)->rating, 3);
    marks = finish::undo_run(shoot.db(), "s", ran->run_id, finish::Section::Marks);
    ASSERT_TRUE(marks) << marks.error().text();
    // Both photos are counted now, including r2, whose sidecar the undo of the turns had left in
    // place.
    EXPECT_EQ((*marks)[0].reverted, 2u);
    EXPECT_EQ(corvane::test::read_file(shoot.path("IMG_1.xmp")), kOtherProgram);
}

// Photos are written in batches, one staged while the next is journalled and the one before synced
// and put in place: a kill as the first batch is recorded leaves the next staged (temporaries beside
// its files, packets with padding already written in place) and the one after journalled. Start-up
// recovery settles every photo by its files and removes the temporaries; the undo then gives back
// every byte.
TEST_F(EditorMarks, AFinishCutOffInTheMarksIsSettledAtTheStartAndUndoneWhole) {
    a_mixed_shoot();
    // The 300 spaces before the trailer are the padding that lets a packet grow without moving the
    // bytes behind it. The packet built by packet() alone has none.
    const std::string padded = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n" +
                               packet("<rdf:Description rdf:about=\"\" " + kXmp + " xmp:Rating=\"1\"/>") +
                               "\n" + std::string(300, ' ') + "\n<?xpacket end=\"w\"?>";
    constexpr int kMore = 100;  // past a batch
    for (int i = 0; i < kMore; ++i) {
        const std::string id = "m" + std::to_string(i);
        const std::string name = "MORE_" + std::to_string(i) + ".jpg";
        // Even numbers have no packet and odd ones a padded packet, so both ways of writing occur
        // within a batch. Each one needs a write: m5 gets 1 + 5 % 5 = 1 star, which its packet
        // already says, but the blue label is still missing there.
        photo(id, {{name, i % 2 == 0 ? picture(id) : picture_with_packet(id, padded)}}, "picked", 1 + i % 5,
              "blue");
    }
    const auto before = disk();
    // The child reports through this pipe that it has reached the chosen point, so the kill
    // depends on the progress made and not on a delay.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string catalogue = (shoot.cat.dir.path() / db::kCatalogueFileName).string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // The child opens the catalogue by its path and does not use the parent's shoot.db(), so
        // no open connection is shared across the fork.
        auto opened = db::Database::open(catalogue);
        // The child leaves through _exit on each path, which runs no destructors. A normal return
        // would carry on with the test in a second process and clean up the folder that the parent
        // still needs.
        if (!opened) ::_exit(3);
        auto db = std::move(opened).value();
        uint64_t seen = 0;
        finish::FinishOptions options;
        options.editor_marks = true;
        (void)finish::run(db, "s", options, std::make_shared<std::atomic<bool>>(false),
                          [&](const finish::FinishProgress& p) {
                              // Acts on the tenth report of the marks section. The callback then
                              // does not return, so the run cannot get past this report, while
                              // work handed to other threads may still go on. The pause sits in a
                              // loop because it returns after a handled signal.
                              if (p.section != finish::Section::Marks || ++seen != 10) return;
                              const char byte = 1;
                              (void)!::write(ready[1], &byte, 1);
                              for (;;)
                                  ::pause();
                          });
        ::_exit(4);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child has sent its byte. The parent has closed its own writing end before
    // this, so a child that exits early gives end of file and a result of 0, where the read would
    // otherwise wait forever.
    const auto got = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked only after the child has been killed and waited for, so that a failure here leaves
    // no process behind and nothing is still writing when the files are looked at.
    ASSERT_EQ(got, 1);
    bool staged = false;  // the next batch's temporaries were there
    for (const auto& [path, hash] : disk())
        staged = staged || path.find(".corvane-tmp") != std::string::npos;
    EXPECT_TRUE(staged);

    // Stands for the next start of the program: it has the journal in the catalogue and the files
    // on the disk to go by, and nothing of the killed process's memory.
    auto recovered = file_ops::FileOperationRecovery(shoot.db()).reconcile_interrupted_operations();
    ASSERT_TRUE(recovered) << recovered.error().text();
    for (const auto& [path, hash] : disk())
        EXPECT_EQ(path.find(".corvane-tmp"), std::string::npos) << path;
    // The finish never returned a result to this process, so it is read back from the catalogue.
    // Its run_id is also what the undo below needs.
    auto last = finish::last_run(shoot.db(), "s");
    ASSERT_TRUE(last && *last);
    const auto* marks = marks_of(**last);
    ASSERT_NE(marks, nullptr);
    // The first batch was written whole; of the next, only the packets written in place read as
    // written; the rest was not reached.
    const uint32_t to_write = 5 + kMore;
    EXPECT_GT(marks->done, 0u);
    EXPECT_LT(marks->done, to_write);
    // The 105 are the five of the mixed shoot and the hundred added here; the PNG and the
    // unchanged j7 are not among them. After recovery each photo has to be one or the other, done
    // or not reached, with none failed or lost from the count.
    EXPECT_EQ(marks->done + marks->not_reached, to_write);
    EXPECT_EQ(marks->failed, 0u);
    auto undone = finish::undo_run(shoot.db(), "s", (*last)->run_id, std::nullopt);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(disk(), before);
}

namespace {

// The files this process still holds open that were removed from under `folder`.
std::vector<std::string> removed_files_held(const fs::path& folder) {
    // Linux shows each open descriptor as a link to its file and adds " (deleted)" to the target
    // once the name is gone. A file replaced by a rename but still open is therefore visible here,
    // though not in the folder.
    std::vector<std::string> held;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // A descriptor may be closed between being listed and being read. The error code lets such
        // an entry be passed over where an exception would end the test.
        std::error_code ec;
        const auto target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && target.rfind(folder.string(), 0) == 0 && target.ends_with(" (deleted)"))
            held.push_back(target);
    }
    return held;
}

}  // namespace

// Another program's write while the section runs is kept: a file changed after its new bytes were
// staged is not replaced, one changed after it was journalled but before it was staged is not
// written; both photos fail with the reason, the others are written, and the undo leaves the other
// program's bytes alone. Their packets have no padding, so each is written anew through a temporary.
TEST_F(EditorMarks, AnotherProgramsWriteDuringTheSectionIsKept) {
    constexpr int kPhotos = 200;  // a few batches
    std::vector<std::string> names;
    for (int i = 0; i < kPhotos; ++i) {
        const std::string id = "m" + std::to_string(i);
        names.push_back("MORE_" + std::to_string(i) + ".jpg");
        photo(id,
              {{names.back(),
                picture_with_packet(id, packet("<rdf:Description rdf:about=\"\" " + kXmp + "/>"))}},
              "picked", 1 + i % 5, "red");
    }
    const auto before = disk();
    // The two photos are picked while the run is going, since which batch has got how far is not
    // known beforehand. Both stay empty until the first counted photo, and a filled staged_one
    // also keeps the callback from acting a second time.
    std::optional<std::string> staged_one;    // its new bytes staged, not yet in place
    std::optional<std::string> unstaged_one;  // journalled, not staged yet
    const auto changed_by_another = [&](const std::string& name) {
        // The stream is a temporary, so it is closed at the end of the statement and the bytes are
        // in the file before the run continues. Appending changes the size as well as the content
        // and leaves the JPEG in front readable.
        std::ofstream(shoot.path(name), std::ios::binary | std::ios::app) << "another program's bytes";
    };
    // True when the catalogue holds exactly one pending item for the file, that is, its write is
    // planned and recorded but not completed. A failed query counts as no.
    const auto journalled = [&](const std::string& name) {
        const auto n = shoot.db()->with_read([&](db::Connection& c) {
            return corvane::test::scalar(c,
                                         "SELECT COUNT(*) FROM file_operation_items WHERE state = 'pending' "
                                         "AND source_path = '" +
                                             shoot.path(name).string() + "'");
        });
        return n && *n == 1;
    };
    finish::FinishOptions options;
    options.editor_marks = true;
    auto result = finish::run(shoot.db(), "s", options, std::make_shared<std::atomic<bool>>(false),
                              [&](const finish::FinishProgress& p) {
                                  if (p.section != finish::Section::Marks || p.done == 0 || staged_one)
                                      return;
                                  std::set<std::string> with_temporary;
                                  for (const auto& entry : fs::directory_iterator(shoot.root.path())) {
                                      const auto name = entry.path().filename().string();
                                      // Cuts a temporary's name back to its photo's: of
                                      // "MORE_7.jpg." and what follows, the part up to .jpg is
                                      // kept, the 4 being the length of that ending.
                                      if (name.find(".corvane-tmp") != std::string::npos)
                                          with_temporary.insert(name.substr(0, name.find(".jpg.") + 4));
                                  }
                                  const auto now = corvane::test::hashes_under(shoot.root.path());
                                  for (const auto& name : names) {
                                      if (!staged_one && with_temporary.count(name)) staged_one = name;
                                      // Needs all three conditions. A file without a temporary may
                                      // also have been replaced already while its item is still
                                      // pending, which the comparison of hashes rules out, or not
                                      // have been journalled yet, which the query rules out.
                                      if (!unstaged_one && !with_temporary.count(name) &&
                                          now.at(name) == before.at(name) && journalled(name))
                                          unstaged_one = name;
                                  }
                                  // Returns from the callback alone, so the same condition is
                                  // asserted again in the test once the run is over.
                                  ASSERT_TRUE(staged_one && unstaged_one);
                                  changed_by_another(*staged_one);
                                  changed_by_another(*unstaged_one);
                              });
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_TRUE(staged_one && unstaged_one);
    const auto* marks = marks_of(*result);
    ASSERT_NE(marks, nullptr);
    EXPECT_EQ(marks->done, static_cast<uint32_t>(kPhotos - 2));
    EXPECT_EQ(marks->failed, 2u);
    std::string reasons;
    for (const auto& f : marks->failures)
        reasons += f.filename + ": " + f.message + "\n";
    EXPECT_NE(reasons.find(*staged_one), std::string::npos) << reasons;
    EXPECT_NE(reasons.find(*unstaged_one), std::string::npos) << reasons;
    EXPECT_NE(reasons.find("The file changed while the finish was running"), std::string::npos) << reasons;
    const auto after = disk();
    for (const auto& name : {*staged_one, *unstaged_one}) {
        // The appended bytes have to be at the end still, and no rating may be readable, so
        // neither file was replaced or partly written after the other program's change.
        EXPECT_EQ(corvane::test::read_file(shoot.path(name)).ends_with("another program's bytes"), true)
            << name;
        EXPECT_EQ(exiftool_reads(shoot.path(name)).first, std::nullopt) << name;
    }
    for (const auto& [path, hash] : after)
        EXPECT_EQ(path.find(".corvane-tmp"), std::string::npos) << path;
    // The files replaced are let go once the run is over, never kept open.
    file_ops::wait_closed_later();
    EXPECT_EQ(removed_files_held(shoot.root.path()), std::vector<std::string>{});

    auto undone = finish::undo_run(shoot.db(), "s", result->run_id, std::nullopt);
    ASSERT_TRUE(undone) << undone.error().text();
    // The two foreign files are compared with their state after the run, then taken out of both
    // maps. What is left has to match the state before the run, which covers the other 198 photos
    // and any stray file.
    auto now = disk();
    for (const auto& name : {*staged_one, *unstaged_one}) {
        EXPECT_EQ(now.at(name), after.at(name)) << name;
        now.erase(name);
    }
    auto was = before;
    was.erase(*staged_one);
    was.erase(*unstaged_one);
    EXPECT_EQ(now, was);
}

// Sidecars another program makes while the section makes new ones: a photo journalled before is
// failed and the other program's sidecar kept as it is, whether the photo's new sidecar was not yet
// written or written and waiting for its name (the batch after the one being counted is staged
// when a photo is counted); a photo planned after has its marks merged into that sidecar.
TEST_F(EditorMarks, ASidecarAnotherProgramMakesDuringTheSectionIsKept) {
    constexpr int kPhotos = 200;  // a few batches
    const auto name_of = [](int i) { return "RAW_" + std::to_string(i); };
    for (int i = 0; i < kPhotos; ++i)
        photo("r" + std::to_string(i), {{name_of(i) + ".CR2", "raw", FileRole::Raw}}, "picked", 1 + i % 5,
              "none");
    const auto before = disk();
    // Filled once, at the first counted photo. Being no longer empty, it stops later reports from
    // writing more sidecars.
    std::map<std::string, int> theirs;  // sidecar: the rating of its photo
    finish::FinishOptions options;
    options.editor_marks = true;
    auto result = finish::run(shoot.db(), "s", options, std::make_shared<std::atomic<bool>>(false),
                              [&](const finish::FinishProgress& p) {
                                  if (p.section != finish::Section::Marks || p.done == 0 || !theirs.empty())
                                      return;
                                  for (int i = 0; i < kPhotos; ++i) {
                                      const auto name = name_of(i) + ".xmp";
                                      // The photos whose sidecar already has its name are left
                                      // alone. For the others the foreign sidecar appears at
                                      // different moments: after the photo was journalled or
                                      // staged, or before it was even planned.
                                      if (fs::exists(shoot.path(name))) continue;
                                      corvane::test::write_file(shoot.path(name), kOtherProgram);
                                      theirs.emplace(name, 1 + i % 5);
                                  }
                              });
    ASSERT_TRUE(result) << result.error().text();
    const auto* marks = marks_of(*result);
    ASSERT_NE(marks, nullptr);
    // At least the batch staged when the first photo was counted.
    ASSERT_GE(marks->failed, 64u);
    std::set<std::string> failed;
    for (const auto& f : marks->failures) {
        EXPECT_EQ(f.message, "A sidecar appeared while the finish was running") << f.filename;
        // The failure may name the RAW file or its sidecar. Putting .xmp in place of the ending
        // gives the key used in theirs in both cases.
        failed.insert(fs::path(f.filename).replace_extension(".xmp").string());
    }
    for (const auto& [name, rating] : theirs) {
        // A failed photo's sidecar has to be the other program's text unchanged, while a later
        // photo's has its own stars merged in. RAW_7, if it was not failed, reads 1 + 7 % 5 = 3.
        // Its colour is none, so no label is expected.
        auto expected = kOtherProgram;
        if (!failed.count(name)) {
            const std::string one = "xmp:Rating=\"1\"";
            expected.replace(expected.find(one), one.size(), "xmp:Rating=\"" + std::to_string(rating) + "\"");
        }
        EXPECT_EQ(corvane::test::read_file(shoot.path(name)), expected) << name;
    }
    for (const auto& name : failed)
        EXPECT_EQ(theirs.count(name), 1u) << name;
    for (const auto& [path, hash] : disk())
        EXPECT_EQ(path.find(".corvane-tmp"), std::string::npos) << path;

    auto undone = finish::undo_run(shoot.db(), "s", result->run_id, std::nullopt);
    ASSERT_TRUE(undone) << undone.error().text();
    auto now = disk();
    for (const auto& [name, rating] : theirs) {
        // Holds for the failed and the merged ones alike: the undo takes the stars out again but
        // does not remove a sidecar that the finish did not make.
        EXPECT_EQ(corvane::test::read_file(shoot.path(name)), kOtherProgram) << name;
        now.erase(name);
    }
    EXPECT_EQ(now, before);
}

// Stopped in the middle, the section finishes the photos it has begun, and the rest, begun or not,
// are counted not reached with their files as they were; the undo takes back what was written.
TEST_F(EditorMarks, StoppingLeavesThePhotosNotReachedAsTheyAre) {
    constexpr uint32_t kPhotos = 300;  // a few batches
    std::vector<std::string> names;
    for (uint32_t i = 0; i < kPhotos; ++i) {
        const std::string id = "m" + std::to_string(i);
        names.push_back("MORE_" + std::to_string(i) + ".jpg");
        photo(id, {{names.back(), picture(id)}}, "picked", 1 + i % 5, "green");
    }
    const auto before = disk();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    finish::FinishOptions options;
    options.editor_marks = true;
    // The flag is raised from within the run, at the first counted photo, so the stop falls in the
    // middle of the section whatever the speed of the machine.
    auto result = finish::run(shoot.db(), "s", options, cancel, [&](const finish::FinishProgress& p) {
        if (p.section == finish::Section::Marks && p.done > 0) cancel->store(true);
    });
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->cancelled);
    const auto* marks = marks_of(*result);
    ASSERT_NE(marks, nullptr);
    EXPECT_GT(marks->done, 0u);
    EXPECT_GT(marks->not_reached, 0u);
    EXPECT_EQ(marks->failed, 0u);
    EXPECT_EQ(marks->done + marks->not_reached, kPhotos);
    const auto after = disk();
    uint32_t written = 0;
    uint32_t looked_at = 0;  // a few of those left as they were, as an editor reads them
    for (const auto& name : names) {
        if (after.at(name) != before.at(name)) {
            // The other branch starts exiftool for the first three unchanged files only, since
            // each reading is a process of its own. The hashes already cover the rest.
            ++written;
        } else if (looked_at++ < 3) {
            EXPECT_EQ(exiftool_reads(shoot.path(name)).first, std::nullopt) << name;
        }
    }
    // Ties the count to the disk: a photo counted as done but left unchanged, or changed but
    // counted as not reached, would make the two numbers differ.
    EXPECT_EQ(written, marks->done);
    auto undone = finish::undo_run(shoot.db(), "s", result->run_id, std::nullopt);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(disk(), before);
}

// An object without the key, as stored before by a caller that does not know the option, must not
// switch the writing on. In the array form the option is the fourth element, and the null before
// it has to be accepted.
TEST(EditorMarksOptions, AreOffUnlessTheOptionsNameThem) {
    auto old = finish::finish_options_from_json(nlohmann::json{{"rotate", true}, {"move_rejected", false}});
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->editor_marks);
    auto named = finish::finish_options_from_json(
        nlohmann::json{{"rotate", true}, {"move_rejected", false}, {"editor_marks", true}});
    ASSERT_TRUE(named);
    EXPECT_TRUE(named->editor_marks);
    auto listed = finish::finish_options_from_json(nlohmann::json::array({false, false, nullptr, true}));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->editor_marks);
}

TEST_F(EditorMarks, ASidecarInAFormTheWriterDoesNotUnderstandIsLeftWithItsReason) {
    const std::string twice = packet("<rdf:Description " + kXmp + " xmp:Rating=\"1\"/><rdf:Description " +
                                     kXmp + " xmp:Rating=\"2\"/>");
    photo("r1", {{"IMG_1.CR2", "raw of r1", FileRole::Raw}, {"IMG_1.xmp", twice, FileRole::Sidecar}},
          "picked", 5, "red");
    const auto planned = finish::plan(shoot.db(), "s", std::nullopt);
    ASSERT_TRUE(planned);
    ASSERT_EQ(planned->marks_refused.size(), 1u);
    // The plan's message starts with the file's name because it stands alone. The failure of the
    // run has a field for the name, so its message below is the same sentence without it.
    EXPECT_EQ(planned->marks_refused[0].message, "IMG_1.xmp: The sidecar holds more than one rating");
    const auto result = run_marks();
    const auto* marks = marks_of(result);
    ASSERT_NE(marks, nullptr);
    EXPECT_EQ(marks->failed, 1u);
    ASSERT_EQ(marks->failures.size(), 1u);
    EXPECT_EQ(marks->failures[0].filename, "IMG_1.xmp");
    EXPECT_EQ(marks->failures[0].message, "The sidecar holds more than one rating");
    EXPECT_EQ(corvane::test::read_file(shoot.path("IMG_1.xmp")), twice);
}

// One write to a file two photos of the shoot name (a hard link, one sidecar of two RAW files)
// would give both the marks of one, and a sidecar linked outside the library is not the library's
// to write: the plan says why, the run refuses them with the same words and writes the others.
TEST_F(EditorMarks, AFileTwoPhotosNameOrASidecarLinkedOutsideIsLeftWithItsReason) {
    corvane::test::TempDir outside;
    const std::string elsewhere = packet("<rdf:Description rdf:about=\"\" " + kXmp + " xmp:Rating=\"1\"/>");
    corvane::test::write_file(outside.path() / "kept.xmp", elsewhere);
    photo("a", {{"IMG_1.jpg", picture("a")}}, "picked", 5, "red");
    // The photo is first added with an empty file so that the catalogue has a row for it. That
    // file is then removed and its name made a hard link to IMG_1.jpg, so two photos share one
    // inode under two names.
    photo("b", {{"IMG_2.jpg", ""}}, "picked", 2, "none");
    ASSERT_EQ(::unlink(shoot.path("IMG_2.jpg").c_str()), 0);
    ASSERT_EQ(::link(shoot.path("IMG_1.jpg").c_str(), shoot.path("IMG_2.jpg").c_str()), 0);
    photo("c", {{"IMG_3.CR2", "raw of c", FileRole::Raw}}, "picked", 3, "none");
    // The two RAW files differ in their ending alone, so both lead to the sidecar IMG_3.xmp. It
    // does not exist yet, which means that the clash has to be found from the names and not from
    // an inode.
    photo("d", {{"IMG_3.NEF", "raw of d", FileRole::Raw}}, "picked", 4, "none");
    photo("e", {{"IMG_5.CR2", "raw of e", FileRole::Raw}}, "picked", 1, "blue");
    ASSERT_EQ(::symlink((outside.path() / "kept.xmp").c_str(), shoot.path("IMG_5.xmp").c_str()), 0);
    photo("f", {{"IMG_6.jpg", picture("f")}}, "picked", 4, "none");
    const auto jpeg = corvane::test::read_file(shoot.path("IMG_1.jpg"));
    const std::map<std::string, std::string> why = {
        {"a",
         "IMG_1.jpg: This file is also photo IMG_2.jpg of this shoot: writing the stars of one would "
         "write both"},
        {"b",
         "IMG_2.jpg: This file is also photo IMG_1.jpg of this shoot: writing the stars of one would "
         "write both"},
        {"c",
         "IMG_3.xmp: This file is also photo IMG_3.xmp of this shoot: writing the stars of one would "
         "write both"},
        {"d",
         "IMG_3.xmp: This file is also photo IMG_3.xmp of this shoot: writing the stars of one would "
         "write both"},
        {"e", "IMG_5.xmp: The sidecar is a link to a file outside the library: " +
                  (outside.path() / "kept.xmp").string()},
    };
    const auto planned = finish::plan(shoot.db(), "s", std::nullopt);
    ASSERT_TRUE(planned) << planned.error().text();
    std::map<std::string, std::string> refused;
    for (const auto& r : planned->marks_refused)
        refused[r.asset_id] = r.message;
    // Comparing the whole maps also shows that f, which shares nothing, is not refused.
    EXPECT_EQ(refused, why);
    ASSERT_EQ(planned->marks.size(), 1u);
    EXPECT_EQ(planned->marks[0].asset_id, "f");

    const auto result = run_marks();
    const auto* marks = marks_of(result);
    ASSERT_NE(marks, nullptr);
    EXPECT_EQ(marks->done, 1u);
    EXPECT_EQ(marks->failed, 5u);
    std::map<std::string, std::string> failed;
    // Keyed by file name, so c and d fall on the same entry, IMG_3.xmp. That both are refused
    // shows in the count of 5 and not in this map.
    for (const auto& f : marks->failures)
        failed[f.filename] = f.message;
    // Drops the leading "IMG_5.xmp: " by cutting after the first colon and space, since the run
    // reports the name apart from the reason.
    EXPECT_EQ(failed["IMG_5.xmp"], why.at("e").substr(why.at("e").find(": ") + 2));
    EXPECT_EQ(failed["IMG_1.jpg"], why.at("a").substr(why.at("a").find(": ") + 2));
    EXPECT_EQ(corvane::test::read_file(shoot.path("IMG_1.jpg")), jpeg);
    EXPECT_FALSE(fs::exists(shoot.path("IMG_3.xmp")));
    EXPECT_EQ(corvane::test::read_file(outside.path() / "kept.xmp"), elsewhere);
    EXPECT_EQ(exiftool_reads(shoot.path("IMG_6.jpg")).first, 4);
}

// A crash between a photo's two files (its RAW's sidecar written, its JPEG not yet) leaves the
// photo partly marked: recovery puts it back whole, as not reached, while a photo whose files were
// all written is done; the undo then gives back every byte.
TEST_F(EditorMarks, RecoveryPutsBackAPhotoACrashLeftBetweenItsFiles) {
    photo("p", {{"IMG_1.CR2", "raw of p", FileRole::Raw}, {"IMG_1.jpg", picture("p")}}, "picked", 3, "red");
    photo("q", {{"IMG_2.CR2", "raw of q", FileRole::Raw}, {"IMG_2.jpg", picture("q")}}, "picked", 2, "none");
    const auto before = disk();
    const auto result = run_marks();
    const auto* marks = marks_of(result);
    ASSERT_NE(marks, nullptr);
    // Counts photos, not files: four files were written for these two.
    ASSERT_EQ(marks->done, 2u);
    const std::string op = *marks->operation_id;
    const auto q_written = std::make_pair(corvane::test::read_file(shoot.path("IMG_2.jpg")),
                                          corvane::test::read_file(shoot.path("IMG_2.xmp")));
    // Back to the moment before the completing transaction, "p" with only its sidecar written.
    shoot.exec("UPDATE file_operations SET status = 'running' WHERE id = '" + op + "'");
    // Sets the journal back to what a crash would have left: the operation running and its items
    // pending. Recovery then has to judge by the files. The rows for the new sidecars are removed
    // too, as they would not have been recorded yet.
    shoot.exec("UPDATE file_operation_items SET state = 'pending' WHERE operation_id = '" + op + "'");
    shoot.exec("DELETE FROM asset_files WHERE file_path LIKE '%.xmp'");
    // The JPEG of p gets its old bytes back while IMG_1.xmp stays, which leaves the photo half
    // written. Both files of q keep their new bytes.
    corvane::test::write_file(shoot.path("IMG_1.jpg"), picture("p"));

    auto recovered = file_ops::FileOperationRecovery(shoot.db()).reconcile_interrupted_operations();
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_FALSE(fs::exists(shoot.path("IMG_1.xmp")));
    EXPECT_EQ(corvane::test::read_file(shoot.path("IMG_1.jpg")), picture("p"));
    EXPECT_EQ(std::make_pair(corvane::test::read_file(shoot.path("IMG_2.jpg")),
                             corvane::test::read_file(shoot.path("IMG_2.xmp"))),
              q_written);
    auto last = finish::last_run(shoot.db(), "s");
    ASSERT_TRUE(last && *last);
    const auto* settled = marks_of(**last);
    ASSERT_NE(settled, nullptr);
    // q is complete on the disk and so becomes done, and p, taken back, becomes not reached.
    // Neither counts as failed.
    EXPECT_EQ(settled->done, 1u);
    EXPECT_EQ(settled->not_reached, 1u);
    // The next finish writes "p" again, whole.
    const auto planned = finish::plan(shoot.db(), "s", std::nullopt);
    ASSERT_TRUE(planned);
    ASSERT_EQ(planned->marks.size(), 1u);
    EXPECT_EQ(planned->marks[0].asset_id, "p");

    // The run's id still works after recovery. Only q has anything left to undo, since p is
    // already as it was.
    auto undone = finish::undo_run(shoot.db(), "s", result.run_id, std::nullopt);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(disk(), before);
}

// A packet with the padding writers leave (exiftool, editors, cameras) takes up the change: the
// JPEG is written in place, never anew, and its undo gives back every byte. A kill in the middle
// of that write leaves the changed bytes part old, part new: recovery puts them back as they were.
TEST_F(EditorMarks, APacketWithPaddingIsWrittenInPlaceAndAWriteCutShortIsPutBack) {
    const std::string padded = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n" +
                               packet("<rdf:Description rdf:about=\"\" " + kXmp + " xmp:Rating=\"1\"/>") +
                               "\n" + std::string(300, ' ') + "\n<?xpacket end=\"w\"?>";
    photo("j", {{"IMG_1.jpg", picture_with_packet("j", padded)}}, "picked", 5, "red");
    const auto before = corvane::test::read_file(shoot.path("IMG_1.jpg"));
    // A file written anew and renamed into place gets another inode, so an unchanged number shows
    // that the bytes were written into the file itself.
    struct stat was {};
    ASSERT_EQ(::stat(shoot.path("IMG_1.jpg").c_str(), &was), 0);
    const auto result = run_marks();
    const auto* marks = marks_of(result);
    ASSERT_NE(marks, nullptr);
    ASSERT_EQ(marks->done, 1u);
    const auto after = corvane::test::read_file(shoot.path("IMG_1.jpg"));
    struct stat now {};
    ASSERT_EQ(::stat(shoot.path("IMG_1.jpg").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    // The rating keeps its length, but the label's ` xmp:Label="Red"` adds 16 bytes. The padding
    // has to give up as many for the size to stay the same and the scan to stay where it is.
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(image_data(after), image_data(before));
    EXPECT_EQ(exiftool_reads(shoot.path("IMG_1.jpg")),
              std::make_pair(std::optional<int>(5), std::optional<std::string>("Red")));

    auto undone = finish::undo_run(shoot.db(), "s", result.run_id, std::nullopt);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(corvane::test::read_file(shoot.path("IMG_1.jpg")), before);
    ASSERT_EQ(::stat(shoot.path("IMG_1.jpg").c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);

    // Again, cut off with the first half of the changed bytes written.
    const auto again = run_marks();
    ASSERT_EQ(corvane::test::read_file(shoot.path("IMG_1.jpg")), after);
    const std::string op = *marks_of(again)->operation_id;
    shoot.exec("UPDATE file_operations SET status = 'running' WHERE id = '" + op + "'");
    shoot.exec("UPDATE file_operation_items SET state = 'pending' WHERE operation_id = '" + op + "'");
    // Finds the range that differs: first is its first byte and last is one past its end. Both
    // versions have the same size, so one index serves both, and they do differ, so the loops
    // stop.
    size_t first = 0;
    while (before[first] == after[first])
        ++first;
    size_t last = before.size();
    while (before[last - 1] == after[last - 1])
        --last;
    std::string torn = before;
    // The first half of the range is taken from the new file and the rest stays old. With a range
    // of 100 to 140, half is 120 and the bytes 100 to 119 are new. The two checks below make sure
    // that the result is really neither version.
    const size_t half = first + (last - first) / 2;
    torn.replace(first, half - first, after.substr(first, half - first));
    ASSERT_NE(torn, before);
    ASSERT_NE(torn, after);
    {
        // Opening for reading as well keeps the file from being truncated. The torn bytes, of the
        // same length, overwrite it in place, as a write cut short would have left it.
        std::ofstream out(shoot.path("IMG_1.jpg"), std::ios::binary | std::ios::in);
        out.seekp(0);
        out << torn;
    }
    auto recovered = file_ops::FileOperationRecovery(shoot.db()).reconcile_interrupted_operations();
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(corvane::test::read_file(shoot.path("IMG_1.jpg")), before);
    const auto cancelled = shoot.db()->with_conn([&](db::Connection& c) {
        return corvane::test::scalar(c, "SELECT COUNT(*) FROM file_operation_items WHERE operation_id = '" +
                                            op + "' AND state = 'cancelled'");
    });
    ASSERT_TRUE(cancelled);
    // The item has to end as cancelled and not as completed, since the file no longer holds the
    // marks.
    EXPECT_EQ(*cancelled, 1);
}

namespace {

// A JPEG without a packet whose new segment's place is past the first block and not at a block's
// start, with picture bytes over several blocks after it.
std::string camera_picture() {
    // More than 4096 bytes of letters put the place of the new segment beyond the first block.
    // Letters also keep a marker from turning up by chance in front of the one that the tests
    // search for.
    std::string filler;
    for (int i = 0; i < 5000; ++i)
        filler += static_cast<char>('a' + i % 26);
    std::string scan;
    // The values run from 0 to 250 and so never reach 0xFF, which would look like the start of a
    // marker. The 20000 bytes fill several blocks, so there is something behind the new segment to
    // shift.
    for (int i = 0; i < 20000; ++i)
        scan += static_cast<char>(i * 7 % 251);
    return jpeg({segment(0xE0, std::string("JFIF\0", 5) + filler),
                 exif_segment(tiff(true, {short_entry(256, 64), short_entry(274, 1)})),
                 segment(0xFE, "camera"), segment(0xDA, std::string("\x00\x01\x02", 3)) + scan + "\xFF\xD9"});
}

// The file as the finish gives it five red stars: the new segment, its packet padded before its end
// to whole blocks of 4096 bytes, after the leading segments.
std::string with_new_segment(const std::string& before) {
    std::string text = file_ops::xmp::marks_template(5, "Red");
    const std::string id("http://ns.adobe.com/xap/1.0/\0", 29);
    const size_t bare = 4 + id.size() + text.size();
    // Blocks can be inserted only in whole numbers, so the segment is rounded up to a multiple of
    // 4096. If marker, length, identifier and text take 500 bytes, 4096 - 500 = 3596 spaces are
    // added; exactly 4096 would need none. They go before the trailer, where padding belongs.
    text.insert(text.rfind("<?xpacket end"), (bare + 4095) / 4096 * 4096 - bare, ' ');
    // A JPEG segment's length counts its own two bytes but not the marker. A segment of 4096 bytes
    // in all therefore says 4094, stored high byte first as 0x0F and 0xFE.
    const size_t length = 2 + id.size() + text.size();
    const std::string segment_bytes = std::string("\xFF\xE1", 2) + static_cast<char>(length >> 8) +
                                      static_cast<char>(length & 0xFF) + id + text;
    const size_t at = before.find(std::string("\xFF\xFE", 2));  // after the APP0 and the EXIF
    return before.substr(0, at) + segment_bytes + before.substr(at);
}

// Callers compare the number before and after a write to tell a change in place from a
// replacement. If the file cannot be read, the failure is recorded and 0 returned.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

}  // namespace

// A JPEG without a packet gets its new segment in place: the file's later blocks are shifted, not
// copied, so it keeps its inode, and the next finish changes the padded packet in place. The
// journal keeps the padding as a count, and the undo gives back every byte.
TEST_F(EditorMarks, ANewPacketGoesInPlaceAndLaterFinishesChangeItInPlace) {
    const std::string before = camera_picture();
    photo("j", {{"IMG_1.jpg", before}}, "picked", 5, "red");
    const auto file = shoot.path("IMG_1.jpg");
    const ino_t inode = inode_of(file);
    const auto first = run_marks();
    ASSERT_EQ(marks_of(first)->done, 1u);
    const auto written = corvane::test::read_file(file);
    // The comparison is exact, so the place, the length field and the number of padding spaces all
    // have to be as with_new_segment works them out.
    EXPECT_EQ(written, with_new_segment(before));
    EXPECT_EQ(inode_of(file), inode);
    EXPECT_EQ(exiftool_reads(file), std::make_pair(std::optional<int>(5), std::optional<std::string>("Red")));
    // Looks for a long run of spaces, written in hexadecimal, in the undo records. The padding can
    // be nearly a whole block per photo, which would bloat the journal if it were stored byte by
    // byte.
    const auto records = shoot.db()->with_read([&](db::Connection& c) {
        return corvane::test::scalar(c,
                                     "SELECT COUNT(*) FROM file_operation_items WHERE undo_record LIKE "
                                     "'%2020202020202020202020202020202020202020%'");
    });
    ASSERT_TRUE(records);
    EXPECT_EQ(*records, 0);

    shoot.exec("UPDATE assets SET rating = 2, color_label = 'blue'");
    const auto second = run_marks();
    ASSERT_EQ(marks_of(second)->done, 1u);
    EXPECT_EQ(inode_of(file), inode);
    // Blue is one letter longer than Red, and the padding takes that up, so this time no blocks
    // are shifted.
    EXPECT_EQ(corvane::test::read_file(file).size(), written.size());
    EXPECT_EQ(exiftool_reads(file),
              std::make_pair(std::optional<int>(2), std::optional<std::string>("Blue")));

    // The runs are undone newest first: the second undo record describes the file as the first run
    // left it, so this leads back to written and only then can the first run's record lead back to
    // before.
    auto undone = finish::undo_run(shoot.db(), "s", second.run_id, std::nullopt);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(corvane::test::read_file(file), written);
    undone = finish::undo_run(shoot.db(), "s", first.run_id, std::nullopt);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(corvane::test::read_file(file), before);
}

// A kill in the middle of the insert leaves the new blocks part written, whichever of its writes
// reached the disk: recovery puts the file back as it was, in place.
TEST_F(EditorMarks, ANewPacketAKillCutShortIsPutBack) {
    const std::string before = camera_picture();
    photo("j", {{"IMG_1.jpg", before}}, "picked", 5, "red");
    const auto file = shoot.path("IMG_1.jpg");
    // A complete run comes first, to get a real journal record and the finished bytes. The cases
    // below then rebuild the partly written states from those two.
    const auto result = run_marks();
    ASSERT_EQ(marks_of(result)->done, 1u);
    const std::string op = *marks_of(result)->operation_id;
    const auto written = corvane::test::read_file(file);
    const size_t at = before.find(std::string("\xFF\xFE", 2));
    const size_t length = written.size() - before.size();
    // Rounds down to the start of the block, as blocks can be inserted only there: a place at 5100
    // gives 5100 - 1004 = 4096. The head is what lies between the two; it moves with the blocks,
    // though in the finished file it belongs before the segment and has to be copied back.
    const size_t block_at = at - at % 4096;
    const std::string head = before.substr(block_at, at - block_at);
    const std::string segment_bytes = written.substr(at, length);
    struct Torn {
        const char* name;
        std::vector<std::pair<size_t, std::string>> writes;  // after the blocks are inserted
    };
    // The cases follow the order in which parts may reach the disk. The last is the hardest: the
    // segment's end has overwritten the shifted head, and the copy in front is not there yet, so
    // the head's bytes are nowhere in the file.
    for (const auto& torn : std::vector<Torn>{
             {"blocks inserted", {}},
             {"head copied", {{block_at, head}}},
             {"half the segment", {{block_at, head + segment_bytes.substr(0, length / 2)}}},
             {"the segment's end before the head", {{at + length / 2, segment_bytes.substr(length / 2)}}},
         }) {
        SCOPED_TRACE(torn.name);
        corvane::test::write_file(file, before);
        // Taken after the file is rewritten, so that the later comparison concerns what recovery
        // does and not how the test restores the file.
        const ino_t inode = inode_of(file);
        {
            const int fd = ::open(file.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            // Inserts a gap at block_at and moves everything behind it up by length. Offset and
            // length have to be multiples of the file system's block size, and the file system has
            // to support the call, or this assertion fails.
            ASSERT_EQ(::fallocate(fd, FALLOC_FL_INSERT_RANGE, static_cast<off_t>(block_at),
                                  static_cast<off_t>(length)),
                      0);
            for (const auto& [where, bytes] : torn.writes)
                ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(where)),
                          static_cast<ssize_t>(bytes.size()));
            ::close(fd);
        }
        shoot.exec("UPDATE file_operations SET status = 'running' WHERE id = '" + op + "'");
        // The same journal entry serves all cases. The previous round left it cancelled, so it is
        // set back to pending for recovery to take it up again.
        shoot.exec("UPDATE file_operation_items SET state = 'pending' WHERE operation_id = '" + op + "'");
        auto recovered = file_ops::FileOperationRecovery(shoot.db()).reconcile_interrupted_operations();
        ASSERT_TRUE(recovered) << recovered.error().text();
        EXPECT_EQ(corvane::test::read_file(file), before);
        EXPECT_EQ(inode_of(file), inode);
        const auto cancelled = shoot.db()->with_read([&](db::Connection& c) {
            return corvane::test::scalar(
                c, "SELECT COUNT(*) FROM file_operation_items WHERE operation_id = '" + op +
                       "' AND state = 'cancelled'");
        });
        ASSERT_TRUE(cancelled);
        EXPECT_EQ(*cancelled, 1);
    }
}

// Where the file system cannot shift a file's blocks, the JPEG is written anew with the same bytes.
TEST_F(EditorMarksOnTmpfs, ANewPacketWrittenAnewHasTheSameBytes) {
    const std::string before = camera_picture();
    photo("j", {{"IMG_1.jpg", before}}, "picked", 5, "red");
    const auto file = shoot.path("IMG_1.jpg");
    const ino_t inode = inode_of(file);
    const auto asset =
        shoot.db()->with_read([](db::Connection& c) { return db::AssetRepository::get_asset(c, "j"); });
    ASSERT_TRUE(asset && *asset);
    // Called directly with the marks as the file shall say them, hence "Red" with a capital, where
    // the catalogue holds "red". No finish translates them here.
    const auto outcome = file_ops::apply_marks(shoot.db(), {{**asset, {5, "Red"}}}, {}, {}, nullptr, {});
    ASSERT_TRUE(outcome) << outcome.error().text();
    ASSERT_EQ(outcome->photos_done, 1u);
    EXPECT_EQ(corvane::test::read_file(file), with_new_segment(before));
    // A different inode shows that the file really took the other way, through a temporary, so
    // that the equal bytes above compare two ways of writing and not one with itself.
    EXPECT_NE(inode_of(file), inode);
    const auto items = shoot.db()->with_read(
        [&](db::Connection& c) { return db::FileOperationRepository::get_items(c, *outcome->operation_id); });
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    // There is no finish run to undo here, so the file is taken back from its journal item. The
    // path, the file's role and the undo record are enough to restore each byte.
    const auto back = file_ops::revert_marks(file.string(), FileRole::Raster, (*items)[0].undo_record);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(corvane::test::read_file(file), before);
}
