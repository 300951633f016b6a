/*
 * Turns photos through apply_rotations on real files and a catalogue database, then checks that
 * the places holding the result agree: the EXIF entry or XMP sidecar on disk, the asset and file
 * rows, and the operation with its items. The fixture creates shoot "s" first; photo() then writes
 * files, catalogues them and joins them to the shoot, and turn() sends the requests. The outcome
 * carries an operation id that leads to the stored operation and items. The cases run from plain
 * turns through refused requests, photos that cannot be turned and files changed during the run to
 * what outside tools read from a turned JPEG.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/file_ops/orientation_apply.hpp"
#include "corvane/core/file_ops/xmp.hpp"
#include "exif_fixture.hpp"
#include "file_ops_fixture.hpp"

using namespace corvane::core;
using namespace corvane::core::file_ops;
using namespace corvane::test::exif_fixture;
using corvane::core::model::FileItemState;
using corvane::core::model::FileOperationStatus;
using corvane::core::model::FileRole;
using corvane::test::PhotoFile;
using corvane::test::Photos;
namespace fs = std::filesystem;

namespace {

// Tag 256 is the image width and tag 274 the orientation, so the file already has an entry whose
// value a turn can replace.
std::string jpeg_with(uint16_t orientation) {
    return jpeg({exif_segment(tiff(true, {short_entry(256, 64), short_entry(274, orientation)}))});
}
// An orientation entry that holds no usable value: readers keep to it, so none can be added.
const std::string kJpegWithoutTag =
    jpeg({exif_segment(tiff(true, {short_entry(256, 64), short_entry(274, 0)}))});

// The photos of shoot "s" and what the tests read back about them.
struct Shoot : Photos {
    // A failed query is reported with its SQL and gives -1, which no test expects, so the caller's
    // own comparison fails too and an empty result is not dereferenced.
    int64_t number(const std::string& sql) const {
        auto got = cat.db->with_conn([&](db::Connection& c) { return corvane::test::scalar(c, sql); });
        EXPECT_TRUE(got) << sql;
        return got ? *got : -1;
    }
    // The id is pasted into the SQL text, so it must not contain a single quote.
    int64_t rotation_applied(const std::string& id) const {
        return number("SELECT rotation_applied FROM assets WHERE id = '" + id + "'");
    }
    Result<RotationOutcome> turn(std::vector<RotationRequest> requests,
                                 const RotationProgress& progress = {}) {
        return apply_rotations(cat.db, std::string("s"), requests, progress);
    }
};

}  // namespace

// add_folder_shoot takes the writer lock itself, so the shoot is made before the first photo.
class Rotations : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvane::test::add_folder_shoot(*shoot.db(), "s", shoot.root.str()));
    }
    // Joining the shoot is a separate step after cataloguing, and without it a turn is refused
    // because the photo is not part of the shoot. The ASSERT leaves only this helper, so a calling
    // test carries on after a failure here.
    void photo(const std::string& id, const std::vector<PhotoFile>& files) {
        shoot.add(id, files);
        auto joined = shoot.db()->with_conn(
            [&](db::Connection& c) { return db::SessionRepository::add_assets_to_session(c, "s", {id}); });
        ASSERT_TRUE(joined) << joined.error().text();
    }
    // GoogleTest builds a new fixture object for each test, so ids such as "j" and names such as
    // IMG_1.jpg can be reused between tests.
    Shoot shoot;
};

TEST_F(Rotations, TurnsAJpegInPlaceAndRecordsTheTurn) {
    photo("j", {{"IMG_1.jpg", jpeg_with(1)}});
    // Orientation 1 is upright and 6 means "show a quarter turn clockwise", so 1 turned by 90 must
    // read 6 in the file, in its row and in the item.
    const auto out = shoot.turn({{"j", 90}});
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->turned, std::vector<std::string>{"j"});
    EXPECT_EQ(out->files_done, 1u);
    EXPECT_EQ(out->files_failed, 0u);
    EXPECT_EQ(out->preview_versions, (std::vector<std::pair<std::string, uint32_t>>{{"j", 6}}));
    EXPECT_EQ(read_orientation_tag(shoot.path("IMG_1.jpg").string()), 6);
    EXPECT_EQ(shoot.rotation_applied("j"), 90);
    EXPECT_EQ(shoot.number("SELECT orientation FROM asset_files WHERE asset_id = 'j'"), 6);

    const auto op = shoot.operation(*out->operation_id);
    EXPECT_EQ(op.operation_type, model::FileOperationType::Orientation);
    EXPECT_EQ(op.status, FileOperationStatus::Completed);
    EXPECT_EQ(op.processed_assets, 1u);
    const auto items = shoot.items(op.id);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].state, FileItemState::Completed);
    EXPECT_EQ(items[0].orientation_before, 1);
    EXPECT_EQ(items[0].orientation_after, 6);
    EXPECT_EQ(items[0].file_role, FileRole::Raster);
    EXPECT_EQ(shoot.number("SELECT COUNT(*) FROM file_operations WHERE session_id = 's'"), 1);
}

TEST_F(Rotations, RawPhotoGetsANewSidecarAndItsCatalogueRow) {
    photo("r", {{"IMG_2.CR2", "raw bytes", FileRole::Raw}});
    // 270 degrees clockwise is a quarter turn the other way, orientation 8. The RAW bytes must
    // stay as they were, so the value goes into a new sidecar, while the RAW file's own row still
    // records 8.
    const auto out = shoot.turn({{"r", 270}});
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->turned, std::vector<std::string>{"r"});
    const auto sidecar = shoot.path("IMG_2.xmp");
    EXPECT_EQ(corvane::test::read_file(sidecar), xmp::sidecar_template(8));
    EXPECT_EQ(corvane::test::read_file(shoot.path("IMG_2.CR2")), "raw bytes");
    EXPECT_EQ(shoot.number("SELECT orientation FROM asset_files WHERE asset_id = 'r' AND file_role = 'raw'"),
              8);
    EXPECT_EQ(shoot.number("SELECT COUNT(*) FROM asset_files WHERE asset_id = 'r' AND file_role = 'sidecar'"),
              1);
    const auto items = shoot.items(*out->operation_id);
    // The item stands for the file that was written, which is the sidecar, so the untouched RAW
    // file has no item of its own.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].sidecar_change, "xmp:created");
    EXPECT_EQ(items[0].file_role, FileRole::Sidecar);
    EXPECT_EQ(shoot.rotation_applied("r"), 270);
}

// Two RAW files of one stem share one sidecar: it is written once and the photo is turned.
TEST_F(Rotations, SidecarSharedByTwoRawFilesIsChangedOnce) {
    photo("r2", {{"IMG_3.CR2", "a", FileRole::Raw}, {"IMG_3.NEF", "b", FileRole::Raw}});
    const auto out = shoot.turn({{"r2", 90}});
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->turned, std::vector<std::string>{"r2"});
    EXPECT_EQ(shoot.items(*out->operation_id).size(), 1u);
    EXPECT_EQ(xmp::read_orientation(corvane::test::read_file(shoot.path("IMG_3.xmp"))), 6);
}

TEST_F(Rotations, RequestsAreCheckedBeforeAnythingIsTouched) {
    photo("j", {{"IMG_1.jpg", jpeg_with(1)}});
    struct Case {
        std::vector<RotationRequest> requests;
        std::string message;
    };
    // In the first two cases a valid turn of "j" precedes the faulty request, which shows that one
    // bad entry holds back the whole list.
    const Case cases[] = {
        {{{"j", 90}, {"k", 45}}, "Rotation must be a multiple of 90 degrees, got 45"},
        {{{"j", 90}, {"j", 180}}, "Photo j is listed twice"},
        {{{"elsewhere", 90}}, "Photo elsewhere is not part of this shoot"},
    };
    for (const auto& c : cases) {
        const auto out = shoot.turn(c.requests);
        ASSERT_FALSE(out.ok()) << c.message;
        EXPECT_EQ(out.error().code, AppErrorCode::InvalidInput);
        EXPECT_EQ(out.error().message, c.message);
    }
    // 0 and 360 degrees leave a picture as it is, so such requests drop out and no operation is
    // made. "elsewhere" passes here although the same id is refused above with 90, so a photo with
    // nothing to do is not held to membership of the shoot.
    const auto nothing = shoot.turn({{"j", 0}, {"elsewhere", 360}});
    ASSERT_TRUE(nothing.ok());
    EXPECT_FALSE(nothing->operation_id.has_value());
    // These two checks cover all four calls above: no operation row was written and the JPEG still
    // reads 1.
    EXPECT_EQ(shoot.number("SELECT COUNT(*) FROM file_operations"), 0);
    EXPECT_EQ(read_orientation_tag(shoot.path("IMG_1.jpg").string()), 1);
}

TEST_F(Rotations, BlockedMissingAndUnturnablePhotos) {
    photo("heic", {{"IMG_4.heic", "x"}});
    photo("gone", {{"IMG_5.jpg", jpeg_with(1)}});
    // Only the catalogue row changes; the JPEG that photo() wrote is not removed, so it is the
    // stored status that keeps this photo from being turned.
    shoot.exec("UPDATE assets SET status = 'missing' WHERE id = 'gone'");
    photo("notag", {{"IMG_6.jpg", kJpegWithoutTag}, {"IMG_6.CR2", "raw", FileRole::Raw}});
    const std::string before = corvane::test::read_file(shoot.path("IMG_6.jpg"));
    const auto out = shoot.turn({{"heic", 90}, {"gone", 90}, {"notag", 90}});
    ASSERT_TRUE(out.ok()) << out.error().text();
    // One of the first two photos is counted as blocked, and neither adds an item or a failed
    // file. Both failed files and both items belong to "notag".
    EXPECT_EQ(out->blocked, 1u);
    EXPECT_TRUE(out->turned.empty());
    EXPECT_EQ(out->files_failed, 2u);
    const auto items = shoot.items(*out->operation_id);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].error_message, "File has no EXIF orientation tag to update");
    // The entry holds 0, outside the valid range 1 to 8, so there is no earlier orientation to
    // record.
    EXPECT_EQ(items[0].orientation_before, std::nullopt);
    EXPECT_EQ(items[1].error_message, "Not turned: another file of this photo cannot be turned");
    for (const auto& item : items)
        EXPECT_EQ(item.state, FileItemState::Failed);
    // A photo is turned whole or not at all: the RAW file could have had a sidecar, but its JPEG
    // cannot be turned, so no sidecar is left behind.
    EXPECT_FALSE(fs::exists(shoot.path("IMG_6.xmp")));
    EXPECT_EQ(corvane::test::read_file(shoot.path("IMG_6.jpg")), before);
    EXPECT_EQ(shoot.operation(*out->operation_id).status, FileOperationStatus::Failed);
    EXPECT_EQ(shoot.rotation_applied("notag"), 0);
}

// Another program changing a file while the turn runs: the photo is put back whole.
TEST_F(Rotations, AFileChangedWhileRunningPutsThePhotoBack) {
    photo("pair", {{"IMG_7.jpg", jpeg_with(1)}, {"IMG_7.CR2", "raw", FileRole::Raw}});
    photo("edited", {{"IMG_8.jpg", jpeg_with(1)}});
    photo("fine", {{"IMG_9.jpg", jpeg_with(3)}});
    const std::string sidecar = shoot.path("IMG_7.xmp").string();
    const std::string edited = shoot.path("IMG_8.jpg").string();
    const auto out = shoot.turn({{"pair", 90}, {"edited", 90}, {"fine", 180}},
                                [&](uint64_t, uint64_t, const std::string& current) {
                                    // The callback gets the path of a file before that file is
                                    // changed, so writing here plays the other program at the last
                                    // moment. The sidecar did not exist when the turn began, and
                                    // the JPEG goes from 1 to 8 behind the turn's back.
                                    if (current == sidecar) corvane::test::write_file(sidecar, "<x/>");
                                    if (current == edited) (void)write_exif_orientation(edited, 8);
                                });
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->turned, std::vector<std::string>{"fine"});
    // The JPEG of the pair was turned first and is back at 1; the other program's sidecar stays.
    EXPECT_EQ(read_orientation_tag(shoot.path("IMG_7.jpg").string()), 1);
    EXPECT_EQ(corvane::test::read_file(sidecar), "<x/>");
    // Putting back must not overwrite foreign work: the edited file keeps the other program's 8
    // and does not return to 1.
    EXPECT_EQ(read_orientation_tag(edited), 8);
    EXPECT_EQ(read_orientation_tag(shoot.path("IMG_9.jpg").string()), 1);

    const auto items = shoot.items(*out->operation_id);
    // Items follow the order of the requests: two for "pair", one for "edited", one for "fine".
    // Both items of "pair" carry the sidecar's message, although its JPEG had been turned without
    // trouble.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].error_message, "A sidecar appeared while the fix was running");
    EXPECT_EQ(items[1].error_message, "A sidecar appeared while the fix was running");
    EXPECT_EQ(items[2].error_message, "The file changed while the fix was running");
    EXPECT_EQ(items[3].state, FileItemState::Completed);
    const auto op = shoot.operation(*out->operation_id);
    // One photo of three was turned, which makes the operation partially completed, and
    // processed_assets counts that photo alone.
    EXPECT_EQ(op.status, FileOperationStatus::PartiallyCompleted);
    EXPECT_EQ(op.processed_assets, 1u);
    EXPECT_EQ(shoot.rotation_applied("pair"), 0);
    EXPECT_EQ(shoot.rotation_applied("fine"), 180);
}

// What other software sees: exiftool reads the new value and libvips turns the picture upright.
TEST_F(Rotations, ExiftoolAndLibvipsSeeTheTurnedJpeg) {
    if (!corvane::test::tool_exists("exiftool") || !corvane::test::tool_exists("vips")) {
        GTEST_SKIP() << "exiftool (libimage-exiftool-perl) or vips (libvips-tools) is not installed";
    }
    // 40x20: white left half, black right half; stored upright with an orientation entry of 1.
    std::string pgm = "P5\n40 20\n255\n";
    // Binary PGM holds one byte per pixel, row by row, so each row is 20 bytes of 255 followed by
    // 20 bytes of 0.
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 40; ++x)
            pgm.push_back(static_cast<char>(x < 20 ? 255 : 0));
    }
    const auto source = shoot.root.write("source.pgm", pgm);
    const std::string jpg = shoot.path("IMG_10.jpg").string();
    // The bracketed suffix is a libvips save option. High quality keeps the halves close to 255
    // and 0, which the brightness limits at the end rely on.
    ASSERT_TRUE(corvane::test::run_program({"vips", "copy", source, jpg + "[Q=95]"}).has_value());
    // The tag is written explicitly because a turn needs an orientation entry to update; the
    // ASSERT on reading 1 confirms the starting point before the photo is catalogued.
    ASSERT_TRUE(
        corvane::test::run_program({"exiftool", "-q", "-overwrite_original", "-n", "-Orientation=1", jpg})
            .has_value());
    ASSERT_EQ(read_orientation_tag(jpg), 1);
    photo("v", {{"IMG_10.jpg", corvane::test::read_file(jpg)}});

    const auto out = shoot.turn({{"v", 90}});
    ASSERT_TRUE(out.ok()) << out.error().text();
    ASSERT_EQ(out->turned, std::vector<std::string>{"v"});
    // With -s3 exiftool prints the bare value and with -n the number in place of its description,
    // hence exactly "6" and a newline.
    EXPECT_EQ(corvane::test::run_program({"exiftool", "-s3", "-n", "-Orientation", jpg}), "6\n");

    const std::string upright = shoot.path("upright.png").string();
    ASSERT_TRUE(corvane::test::run_program({"vips", "autorot", jpg, upright}).has_value());
    // autorot applies the orientation to the pixels, so the 40x20 picture becomes 20 wide and 40
    // high.
    EXPECT_EQ(corvane::test::run_program({"vipsheader", "-f", "width", upright}), "20\n");
    EXPECT_EQ(corvane::test::run_program({"vipsheader", "-f", "height", upright}), "40\n");
    // Turned a quarter clockwise, the white left half is now on top.
    const auto top = corvane::test::run_program({"vips", "getpoint", upright, "10", "5"});
    // Both points lie in the middle column, 15 rows from the border between the halves at row 20,
    // so JPEG blur along that edge does not affect them.
    const auto bottom = corvane::test::run_program({"vips", "getpoint", upright, "10", "35"});
    ASSERT_TRUE(top && bottom);
    EXPECT_GT(std::stoi(*top), 200) << *top;
    EXPECT_LT(std::stoi(*bottom), 50) << *bottom;
}
