// A finish turns JPEGs that have no orientation entry (exports, scans) by giving them one, as
// exiftool reads it; its undo gives every byte back, a folder that cannot take the rewrite is
// known at planning, and a crash between the temporary and its rename leaves the old file.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/file_ops/recovery.hpp"
#include "corvane/core/finish.hpp"
#include "corvane/core/text.hpp"
#include "exif_fixture.hpp"
#include "file_ops_fixture.hpp"
#include "run_program.hpp"

using namespace corvane::core;
using namespace corvane::core::finish;
using namespace corvane::test::exif_fixture;
using corvane::test::PhotoFile;
using corvane::test::Photos;
namespace fs = std::filesystem;

namespace {

const std::string kExport =
    jpeg({exif_segment(tiff(true, {short_entry(256, 64), ascii_entry(271, "Maker")}))});

// Where the image data begins: the bytes from there on are the picture's.
size_t scan_start(const std::string& bytes) {
    size_t at = 2;
    while (at + 4 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xFF &&
           static_cast<unsigned char>(bytes[at + 1]) != 0xDA) {
        at +=
            2 + (static_cast<unsigned char>(bytes[at + 2]) << 8 | static_cast<unsigned char>(bytes[at + 3]));
    }
    return at;
}

std::optional<std::string> exiftool(std::vector<std::string> args) {
    args.insert(args.begin(), "exiftool");
    return corvane::test::run_program(args);
}

// Every tag exiftool reads from the file but those of the file itself, by group and name.
std::map<std::string, std::string> tags(const fs::path& path) {
    std::map<std::string, std::string> out;
    const auto listed = exiftool({"-j", "-a", "-G1", "-n", path.string()});
    if (!listed) return out;
    const auto parsed = nlohmann::json::parse(*listed, nullptr, false);
    if (!parsed.is_array() || parsed.empty()) return out;
    for (const auto& [key, value] : parsed[0].items()) {
        if (key == "SourceFile" || key.starts_with("System:") || key.starts_with("File:") ||
            key.starts_with("ExifTool:"))
            continue;
        out[key] = value.dump();
    }
    return out;
}

class OrientationEntries : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvane::test::add_folder_shoot(*shoot.db(), "s", shoot.root.str()));
    }
    void photo(const std::string& id, const std::vector<PhotoFile>& files, uint32_t intent,
               const fs::path& base = {}) {
        shoot.add(id, files, base);
        auto joined = shoot.db()->with_conn(
            [&](db::Connection& c) { return db::SessionRepository::add_assets_to_session(c, "s", {id}); });
        ASSERT_TRUE(joined) << joined.error().text();
        shoot.exec("UPDATE assets SET selection_state = 'picked', rotation_intent = " +
                   std::to_string(intent) + " WHERE id = '" + id + "'");
    }
    int64_t number(const std::string& sql) const {
        auto got = shoot.db()->with_conn([&](db::Connection& c) { return corvane::test::scalar(c, sql); });
        EXPECT_TRUE(got) << sql;
        return got ? *got : -1;
    }
    FinishPlan plan_now() {
        auto got = plan(shoot.db(), "s", std::nullopt);
        EXPECT_TRUE(got) << got.error().text();
        return got ? *got : FinishPlan{};
    }
    FinishResult turn_now() {
        auto got =
            run(shoot.db(), "s", {true, false, std::nullopt}, std::make_shared<std::atomic<bool>>(false), {});
        EXPECT_TRUE(got) << got.error().text();
        return got ? *got : FinishResult{};
    }
    std::map<std::string, std::string> disk() const { return corvane::test::hashes_under(shoot.root.path()); }
    Photos shoot;
};

}  // namespace

// Real pictures: one whose EXIF (with GPS and a thumbnail in IFD1) lacks the entry, one with no
// EXIF at all. exiftool and libvips read the orientation the finish planned, exiftool every other
// tag as before and nothing more to warn about; the picture's bytes stay; the undo gives back
// every byte.
TEST_F(OrientationEntries, ExiftoolReadsTheAddedEntryAndTheUndoGivesBackEveryByte) {
    const fs::path data = "/usr/share/doc/opencv-doc/examples/data";
    if (!corvane::test::tool_exists("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    if (!fs::exists(data / "HappyFish.jpg") || !fs::exists(data / "LinuxLogo.jpg"))
        GTEST_SKIP() << "opencv-doc's example pictures are not installed";
    photo("a", {{"IMG_1.jpg", corvane::test::read_file(data / "HappyFish.jpg")}}, 90);
    photo("b", {{"IMG_2.jpg", corvane::test::read_file(data / "HappyFish.jpg")}}, 270);
    const auto exported = shoot.path("IMG_1.jpg").string();
    ASSERT_TRUE(
        exiftool({"-q", "-overwrite_original", "-Make=Corvane", "-Model=Flatbed",
                  "-DateTimeOriginal=2024:01:02 03:04:05", "-GPSLatitude=50.45", "-GPSLatitudeRef=N",
                  "-ThumbnailImage<=" + (data / "LinuxLogo.jpg").string(), "-Orientation=", exported}));
    const auto bare = shoot.path("IMG_2.jpg").string();
    ASSERT_TRUE(exiftool({"-q", "-overwrite_original", "-all=", bare}));
    ASSERT_FALSE(file_ops::read_orientation_tag(exported));
    ASSERT_FALSE(file_ops::read_orientation_tag(bare));
    ASSERT_EQ(exiftool({"-s3", "-IFD1:ThumbnailLength", exported}),
              std::to_string(fs::file_size(data / "LinuxLogo.jpg")) + "\n");
    const auto before = disk();
    const auto tags_before = tags(exported);
    const auto exported_bytes = corvane::test::read_file(exported);
    const auto warned_before = exiftool({"-validate", "-warning", "-a", "-s3", exported});
    const corvane::test::TempDir elsewhere;
    const auto by_exiftool = elsewhere.write("by_exiftool.jpg", corvane::test::read_file(bare));
    ASSERT_TRUE(exiftool({"-q", "-overwrite_original", "-n", "-Orientation=8", by_exiftool}));

    const auto planned = plan_now();
    ASSERT_EQ(planned.rotate.size(), 2u);
    for (const auto& p : planned.rotate)
        EXPECT_EQ(p.reason, std::nullopt) << p.filename;
    const auto result = turn_now();
    ASSERT_EQ(result.sections.size(), 1u);
    EXPECT_EQ(result.sections[0].done, 2u);
    EXPECT_EQ(result.sections[0].failed, 0u);
    EXPECT_EQ(number("SELECT rotation_applied FROM assets WHERE id = 'b'"), 270);

    EXPECT_EQ(exiftool({"-s3", "-n", "-Orientation", exported}), "6\n");
    auto now = tags(exported);
    EXPECT_EQ(now["IFD0:Orientation"], "6");
    now.erase("IFD0:Orientation");
    EXPECT_EQ(now, tags_before);
    const auto bytes = corvane::test::read_file(exported);
    EXPECT_EQ(bytes.substr(scan_start(bytes)), exported_bytes.substr(scan_start(exported_bytes)));
    EXPECT_EQ(exiftool({"-validate", "-warning", "-a", "-s3", exported}), warned_before);
    // Where the JPEG had no EXIF, it is what exiftool itself makes of it.
    EXPECT_EQ(corvane::test::read_file(bare), corvane::test::read_file(by_exiftool));
    EXPECT_EQ(exiftool({"-validate", "-warning", "-a", "-s3", bare}), "OK\n");
    if (corvane::test::tool_exists("vipsheader")) {
        EXPECT_EQ(corvane::test::run_program({"vipsheader", "-f", "orientation", exported}), "6\n");
        EXPECT_EQ(corvane::test::run_program({"vipsheader", "-f", "orientation", bare}), "8\n");
    }

    ASSERT_TRUE(undo_run(shoot.db(), "s", result.run_id, std::nullopt));
    EXPECT_EQ(disk(), before);
    EXPECT_EQ(number("SELECT rotation_applied FROM assets WHERE id = 'b'"), 0);
}

// A folder the photo cannot be written anew in (a read-only card) is known when the finish is
// planned: the photo is listed with the reason, and the run records it failed so, touching
// nothing.
TEST_F(OrientationEntries, AFolderThatCannotTakeTheRewriteIsRefusedAtPlanning) {
    corvane::test::SecondVolume card;
    if (!card.mounted) GTEST_SKIP() << card.reason << "; a read-only folder is untested";
    photo("a", {{"IMG_1.jpg", kExport}}, 90, card.dir.path());
    photo("b", {{"IMG_2.jpg", kExport}}, 90);
    if (!card.make_read_only()) GTEST_SKIP() << "cannot remount the tmpfs read-only";
    const std::string reason =
        "The file's folder cannot be written, and the file must be written anew there to give it an "
        "orientation: Read-only file system (os error 30)";
    const auto planned = plan_now();
    ASSERT_EQ(planned.rotate.size(), 2u);
    EXPECT_EQ(planned.rotate[0].reason, reason);
    EXPECT_EQ(planned.rotate[1].reason, std::nullopt);
    nlohmann::ordered_json shown = planned;
    EXPECT_EQ(shown["rotate"][0]["reason"], reason);
    EXPECT_TRUE(shown["rotate"][1]["reason"].is_null());

    const auto result = turn_now();
    ASSERT_EQ(result.sections.size(), 1u);
    EXPECT_EQ(result.sections[0].done, 1u);
    ASSERT_EQ(result.sections[0].failures.size(), 1u);
    EXPECT_EQ(result.sections[0].failures[0], (SectionFailure{"IMG_1.jpg", reason}));
    EXPECT_EQ(corvane::test::read_file(card.dir.path() / "IMG_1.jpg"), kExport);
    EXPECT_EQ(file_ops::read_orientation_tag(shoot.path("IMG_2.jpg").string()), 6);
}

// A kill between the temporary's creation and its rename leaves the old file and the temporary:
// recovery removes the temporary and fails the turn, the file whole as it was. A kill after the
// rename, before the journal heard of it: recovery completes the turn, and its undo gives every
// byte back.
TEST_F(OrientationEntries, RecoveryAfterAKillOnEitherSideOfTheRename) {
    photo("a", {{"IMG_1.jpg", kExport}}, 90);
    photo("b", {{"IMG_2.jpg", kExport + std::string(3, 'b')}}, 180);
    const auto before = disk();
    const auto result = turn_now();
    ASSERT_EQ(result.sections.size(), 1u);
    ASSERT_EQ(result.sections[0].done, 2u);
    const std::string op = *result.sections[0].operation_id;
    const auto turned_b = corvane::test::read_file(shoot.path("IMG_2.jpg"));
    // Back to the moment before the completing transactions; "a" as it was before its rename.
    shoot.exec("UPDATE file_operations SET status = 'running' WHERE id = '" + op + "'");
    shoot.exec("UPDATE file_operation_items SET state = 'pending' WHERE operation_id = '" + op + "'");
    shoot.exec("UPDATE assets SET rotation_applied = 0");
    shoot.exec("UPDATE asset_files SET orientation = 1");
    const auto half = file_ops::temporary_name(shoot.path("IMG_1.jpg"), ".jpg.corvane-tmp");
    corvane::test::write_file(half, corvane::test::read_file(shoot.path("IMG_1.jpg")).substr(0, 40));
    corvane::test::write_file(shoot.path("IMG_1.jpg"), kExport);

    auto recovered = file_ops::FileOperationRecovery(shoot.db()).reconcile_interrupted_operations();
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(recovered->orphan_cleaned, 1u);
    EXPECT_FALSE(fs::exists(half));
    EXPECT_EQ(corvane::test::read_file(shoot.path("IMG_1.jpg")), kExport);
    EXPECT_EQ(corvane::test::read_file(shoot.path("IMG_2.jpg")), turned_b);
    EXPECT_EQ(number("SELECT rotation_applied FROM assets WHERE id = 'a'"), 0);
    EXPECT_EQ(number("SELECT rotation_applied FROM assets WHERE id = 'b'"), 180);
    EXPECT_EQ(number("SELECT orientation FROM asset_files WHERE asset_id = 'b'"), 3);

    ASSERT_TRUE(undo_run(shoot.db(), "s", result.run_id, std::nullopt));
    EXPECT_EQ(disk(), before);
    EXPECT_EQ(number("SELECT rotation_applied FROM assets WHERE id = 'b'"), 0);
}
