/*
 * Exercises the listing of a library folder against a temporary catalogue database and real files
 * on disk. Tests that use the fixture put files into one library folder, call list_folder, and
 * then check both the entries it returns and the rows it left in the database, read with plain
 * SQL. The first listing of a file registers it and later ones look it up, so most steps depend on
 * which listings ran before them. Several tests change disk or catalogue between two listings, and
 * some pass a KeptListings, which lets a folder's last result be given again. Two tests need no
 * folder: one compares the JSON writer with the JSON library's output, the other checks which kept
 * listings are evicted.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/library/entries.hpp"
#include "corvane/core/library/listing.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "exif_fixture.hpp"
#include "support.hpp"
#include "support_sql.hpp"

using namespace corvane::core;
using namespace corvane::core::library;
using namespace corvane::test::exif_fixture;
namespace fs = std::filesystem;

namespace {

// A JPEG shot at 2024-06-01 12:00:00+03:00, orientation `orientation`.
std::string exif_jpeg(uint32_t orientation) {
    // Tag 274 is the EXIF orientation. The last entry of the camera directory is overwritten
    // rather than a new one appended, so the directory keeps its number of entries.
    auto ifd0 = camera_ifd0();
    ifd0.back() = short_entry(274, orientation);
    return jpeg({exif_segment(tiff(true, ifd0, camera_exif()))});
}

// 12:00:00 at +03:00 is 09:00:00 UTC, 1717232400 in Unix seconds. Times are compared in
// milliseconds, so the half second adds 500.
constexpr int64_t kShotAt = 1717232400500;  // 2024-06-01T09:00:00.5Z

// Gives a test its own catalogue with one library root, "lib", and the folder "Day" inside it,
// which is the one listed.
class Listing : public ::testing::Test {
  protected:
    // The directory is made before fs::canonical, which throws on a path that does not exist. The
    // canonical form matters because tests compare this text with paths the catalogue stores and
    // logs, and a temporary directory reached through a link would read differently.
    void SetUp() override {
        folder = (cat.dir.path() / "lib" / "Day").string();
        fs::create_directories(folder);
        folder = fs::canonical(folder).string();
        ASSERT_TRUE(add_root(*cat.db, fs::path(folder).parent_path().string()));
    }
    // Writes a file at a path relative to the listed folder, making parent folders as needed;
    // "../Other/x" reaches a sibling folder. The returned path is joined but not normalised, so it
    // keeps any "..".
    std::string put(const std::string& name, const std::string& bytes = "data",
                    int64_t mtime_s = 1'600'000'000) {
        const auto p = fs::path(folder) / name;
        fs::create_directories(p.parent_path());
        // The temporary directory writes by a path relative to itself, so the joined path is
        // turned into one; fs::relative also resolves the ".." and any link on the way.
        cat.dir.write(fs::relative(p, cat.dir.path()).string(), bytes);
        // Access and modification time are both fixed, in whole seconds, so that dates derived
        // from the file can be checked exactly: 1'600'000'000 here is 1'600'000'000'000 in the
        // catalogue's milliseconds.
        const struct timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
        utimensat(AT_FDCWD, p.c_str(), times, 0);
        return p.string();
    }
    // Reads any single integer, not just counts. A failed query marks the test failed and gives
    // -1, a value no check here expects, so the comparison fails as well.
    int64_t count(const std::string& sql) {
        auto v = cat.db->with_read([&](db::Connection& c) { return corvane::test::scalar(c, sql); });
        EXPECT_TRUE(v);
        return v ? *v : -1;
    }
    // The catalogue refuses to register taken.jpg until the trigger `refuse` is dropped.
    void refuse_taken_jpg() {
        // A TEMP trigger exists only on the connection that created it, so this works because the
        // listing registers photos through the connection with_conn hands out. ABORT makes the
        // insert fail with an error and undoes what that statement did.
        ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) {
            return c.exec(
                "CREATE TEMP TRIGGER refuse BEFORE INSERT ON asset_files WHEN new.file_path GLOB "
                "'*/taken.jpg' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        }));
    }
    corvane::test::Catalogue cat;
    // Canonical absolute path without a trailing slash; tests append "/name" to it.
    std::string folder;
};

// Keeps the listing's order, so comparing the result checks sorting as well as content.
std::vector<std::string> names(const FolderListing& l) {
    std::vector<std::string> out;
    for (const auto& f : l.files)
        out.push_back(f.name);
    return out;
}

}  // namespace

TEST_F(Listing, TheFirstListingRegistersAndTheSecondOnlyLooksUp) {
    put("IMG_1.CR3", "raw bytes");
    put("IMG_1.JPG", exif_jpeg(6));
    put("IMG_1.xmp", "<x/>");
    // These two share a name apart from case, but their extensions differ, so both files exist
    // even on a file system that ignores case.
    put("A.JPG", "first");
    put("a.jpeg", "second");
    put("clip.mov", "not really a movie", 1'650'000'000);
    put(".DS_Store");
    put("notes.txt");
    put("lone.xmp");
    // A directory named like a photo must come out as a folder, not be registered as a file.
    fs::create_directories(fs::path(folder) / "x.jpg");
    fs::create_directories(fs::path(folder) / "Selects");

    auto first = list_folder(*cat.db, folder);
    ASSERT_TRUE(first) << first.error().text();
    // The three assets are IMG_1, one of A.JPG and a.jpeg, and clip.mov. IMG_1 brings three files,
    // RAW, JPEG and sidecar, and the others one each, which makes five. The hidden file, the text
    // file and the sidecar without a photo add nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM asset_files"), 5);
    ASSERT_EQ(first->files.size(), 3u);
    auto pair_it = std::find_if(first->files.begin(), first->files.end(),
                                [](const auto& f) { return f.name == "IMG_1.JPG"; });
    ASSERT_NE(pair_it, first->files.end());
    const auto& pair = *pair_it;
    EXPECT_EQ(pair.formats, (std::vector<std::string>{"CR3", "JPG"}));
    EXPECT_TRUE(pair.is_pair);
    EXPECT_EQ(pair.capture_time, kShotAt);
    EXPECT_EQ(pair.camera, "Canon EOS R5");
    EXPECT_EQ(pair.preview_version, 6u);
    // The orientation and size of the EXIF land on both picture files, never on the sidecar.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM asset_files WHERE orientation = 6 AND width = 6000 AND height = 4000"),
        2);
    EXPECT_EQ(count("SELECT orientation FROM asset_files WHERE file_role = 'sidecar'"), 1);
    // The asset is dated by the EXIF capture time, not by the file's modification time that put()
    // set.
    EXPECT_EQ(count("SELECT created_at FROM assets a JOIN asset_files f ON f.asset_id = a.id "
                    "WHERE f.file_role = 'sidecar'"),
              kShotAt);

    auto video = std::find_if(first->files.begin(), first->files.end(),
                              [](const auto& f) { return f.kind == MediaKind::Video; });
    ASSERT_NE(video, first->files.end());
    // The bytes are no real movie, so the length stays absent instead of becoming 0, and the
    // aspect ratio is expected to be the fallback 1.77. SQL does that comparison and yields 1 for
    // true, which the integer helper can read.
    EXPECT_EQ(video->duration_ms, std::nullopt);
    EXPECT_EQ(
        count("SELECT aspect_ratio = CAST(1.77 AS REAL) OR abs(aspect_ratio - 1.77) < 1e-6 FROM assets a "
              "JOIN asset_files f ON f.asset_id = a.id WHERE f.file_role = 'video'"),
        1);
    // With no capture time to read, the video is dated by its file: 1'650'000'000 seconds times
    // 1000.
    EXPECT_EQ(count("SELECT created_at FROM assets a JOIN asset_files f ON f.asset_id = a.id WHERE "
                    "f.file_role = 'video'"),
              1'650'000'000'000);

    // Only one of two names that differ in case is catalogued, the first in directory order.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM asset_files WHERE file_path GLOB '*/a.jpeg' OR file_path GLOB '*/A.JPG'"),
        1);
    ASSERT_EQ(first->folders.size(), 2u);
    EXPECT_EQ(first->folders[0].name, "Selects");
    EXPECT_EQ(first->folders[1].name, "x.jpg");
    // One crumb for the root "lib" and one for "Day"; directories above the root are not shown.
    EXPECT_EQ(first->crumbs.size(), 2u);

    auto second = list_folder(*cat.db, folder);
    ASSERT_TRUE(second);
    // Unchanged counts show that the second listing found the rows by lookup and registered
    // nothing twice.
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 3);
    EXPECT_EQ(names(*second), names(*first));
    // Free space may change between the two; everything else is the same.
    EXPECT_EQ(nlohmann::ordered_json(*second)["files"].dump(),
              nlohmann::ordered_json(*first)["files"].dump());
}

// A relisting reads the folder's own files in one pass; every entry must be the one the lookup by
// asset id gives, whatever the asset's files and facts.
TEST_F(Listing, ARelistingGivesTheEntriesTheLookupByIdGives) {
    put("IMG_1.CR3", "raw bytes");
    put("IMG_1.JPG", exif_jpeg(6));
    put("IMG_1.xmp", "<x/>");
    put("lone.CR3", "raw only");
    put("clip.mov", "a movie");
    put("probed.mp4", "another movie");
    put("moved.jpg", exif_jpeg(1));
    put("nested.jpg", exif_jpeg(3));
    put("torn.jpg", exif_jpeg(1));
    put("gone.jpg");
    // Built from the parent folder rather than taken from put(), whose result would still contain
    // "..", because this text goes into the catalogue as the file's path.
    const auto elsewhere = (fs::path(folder).parent_path() / "Other" / "moved.CR3").string();
    put("../Other/moved.CR3", "raw elsewhere");
    put("RAW/nested.CR3", "raw in a subfolder");
    put("RAW/deeper.jpg", "a subfolder's own photo");
    // Both folders are listed before the catalogue is edited, so that the assets to be altered
    // exist. gone.jpg is removed only afterwards: its row stays behind, and the relisting must
    // still leave it out because the file is no longer on disk.
    ASSERT_TRUE(list_folder(*cat.db, folder));
    ASSERT_TRUE(list_folder(*cat.db, folder + "/RAW"));
    fs::remove(fs::path(folder) / "gone.jpg");

    // What a finish or a repair can leave behind: a photo's RAW in another folder or in a subfolder,
    // a video with its probed length, camera facts stored with a wrong type.
    const auto asset_of = [&](const std::string& name) {
        auto id = cat.db->with_read([&](db::Connection& c) -> Result<std::string> {
            CV_ASSIGN(auto stmt, c.prepare("SELECT asset_id FROM asset_files WHERE file_path = ?"));
            stmt.bind(1, name);
            CV_ASSIGN(const bool found, stmt.step());
            // A missing row becomes an error, so a mistyped name fails the test here instead of
            // passing an empty id on to the edits below.
            if (!found) return AppError::make(AppErrorCode::NotFound, name);
            return stmt.row().text(0);
        });
        EXPECT_TRUE(id) << name;
        return id ? *id : std::string();
    };
    const auto moved = asset_of(folder + "/moved.jpg");
    const auto nested = asset_of(folder + "/nested.jpg");
    const auto torn = asset_of(folder + "/torn.jpg");
    const auto probed = asset_of(folder + "/probed.mp4");
    const auto nested_raw = asset_of(folder + "/RAW/nested.CR3");
    // Listing the subfolder gave nested.CR3 an asset of its own. That asset is deleted first, so
    // that the RAW's path can then be added under the asset of nested.jpg.
    ASSERT_TRUE(cat.db->with_conn([&](db::Connection& c) -> Status {
        CV_ASSIGN(auto drop, c.prepare("DELETE FROM assets WHERE id = ?"));
        CV_TRY(drop.bind(1, nested_raw).run());
        CV_ASSIGN(auto add,
                  c.prepare("INSERT INTO asset_files (id, asset_id, file_role, file_path, file_size, "
                            "orientation, modified_at) VALUES (?, ?, 'raw', ?, ?, ?, 5)"));
        // The sizes match the bytes written above: "raw elsewhere" is 13 long and "raw in a
        // subfolder" is 18.
        CV_TRY(add.bind(1, "m").bind(2, moved).bind(3, elsewhere).bind(4, 13).bind(5, 8).run());
        // The same prepared statement is run twice, and it has to be reset before it takes new
        // values.
        CV_TRY(add.reset());
        CV_TRY(add.bind(1, "n")
                   .bind(2, nested)
                   .bind(3, folder + "/RAW/nested.CR3")
                   .bind(4, 18)
                   .bind(5, 1)
                   .run());
        // SQLite keeps text that does not convert to a number even in a numeric column, so the row
        // now holds a date that cannot be read as a time. The entry must then have no capture
        // time, while the listing still succeeds.
        CV_ASSIGN(auto tear, c.prepare("UPDATE asset_metadata SET capture_date = 'soon' WHERE asset_id = ?"));
        return tear.bind(1, torn).run();
    }));
    model::VideoInfo length;
    length.duration_ms = 1500;
    ASSERT_TRUE(record_video(*cat.db, probed, length));

    auto listing = list_folder(*cat.db, folder);
    ASSERT_TRUE(listing) << listing.error().text();
    std::vector<std::string> ids;
    for (const auto& e : listing->files)
        ids.push_back(e.asset_id);
    auto expected = file_entries(*cat.db, ids);
    ASSERT_TRUE(expected);
    // Lower-cased name first, then the exact name, then the asset id, so entries whose names tie
    // still have one fixed order.
    const auto key = [](const FileEntry& e) {
        return std::make_tuple(text::to_lower(e.name), e.name, e.asset_id);
    };
    std::sort(expected->begin(), expected->end(),
              [&](const FileEntry& a, const FileEntry& b) { return key(a) < key(b); });
    // gone.jpg is missing because its file is, deeper.jpg because it belongs to the subfolder. A
    // pair goes by the name of its JPEG, a RAW alone by its own.
    EXPECT_EQ(names(*listing), (std::vector<std::string>{"clip.mov", "IMG_1.JPG", "lone.CR3", "moved.jpg",
                                                         "nested.jpg", "probed.mp4", "torn.jpg"}));
    ASSERT_EQ(listing->files.size(), expected->size());
    for (size_t i = 0; i < expected->size(); ++i)
        EXPECT_EQ(nlohmann::ordered_json(listing->files[i]).dump(),
                  nlohmann::ordered_json((*expected)[i]).dump());
    // The cases the table is for, seen in the entries themselves.
    const auto entry = [&](const std::string& name) {
        return *std::find_if(listing->files.begin(), listing->files.end(),
                             [&](const FileEntry& e) { return e.name == name; });
    };
    // The CR3 half comes from the sibling folder, so the relisting has to look beyond the folder's
    // own files for this asset.
    EXPECT_EQ(entry("moved.jpg").formats, (std::vector<std::string>{"CR3", "JPG"}));
    EXPECT_TRUE(entry("nested.jpg").is_pair);
    EXPECT_EQ(entry("probed.mp4").duration_ms, 1500);
    EXPECT_EQ(entry("torn.jpg").capture_time, std::nullopt);
    EXPECT_EQ(entry("IMG_1.JPG").preview_version, 6u);
    EXPECT_EQ(entry("IMG_1.JPG").camera, "Canon EOS R5");
}

// The folder's own files are told from its subfolders' by bytes: a name of several bytes per letter
// must not shift where the folder's part of a path ends.
TEST_F(Listing, AFolderWithANonAsciiNameIsRelistedWithoutRegisteringAgain) {
    // The folder's name is 12 characters long but 23 bytes in UTF-8, as its 11 letters take two
    // bytes each. A cut measured in one unit and applied in the other would land in the wrong
    // place.
    put("../Знімки осені/IMG_1.JPG", exif_jpeg(1));
    put("../Знімки осені/Вибране/IMG_2.JPG", exif_jpeg(1));
    const auto shoot = (fs::path(folder).parent_path() / "Знімки осені").string();
    // The subfolder is registered first, so its rows lie under the parent's path when the parent
    // is listed and have to be told apart from the parent's own.
    ASSERT_TRUE(list_folder(*cat.db, shoot + "/Вибране"));
    auto first = list_folder(*cat.db, shoot);
    ASSERT_TRUE(first);
    auto again = list_folder(*cat.db, shoot);
    ASSERT_TRUE(again);
    EXPECT_EQ(names(*again), std::vector<std::string>{"IMG_1.JPG"});
    EXPECT_EQ(again->files[0].asset_id, first->files[0].asset_id);
    EXPECT_EQ(again->files[0].camera, "Canon EOS R5");
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 2);
}

TEST_F(Listing, APhotoWithoutExifIsDatedByItsFile) {
    put("plain.jpg", "no exif here", 1'700'000'000);
    auto listing = list_folder(*cat.db, folder);
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->files.size(), 1u);
    // The file's time serves only as the asset's created_at; the entry does not present it as a
    // capture time.
    EXPECT_EQ(listing->files[0].capture_time, std::nullopt);
    EXPECT_EQ(count("SELECT created_at FROM assets"), 1'700'000'000'000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM asset_metadata"), 0);
    // Packs three columns into one number: 100 means width 0, height 0 and orientation 1.
    EXPECT_EQ(count("SELECT width + height * 10 + orientation * 100 FROM asset_files"), 100);
}

// RAW and JPEG are paired when they are registered together. Once the JPEG has its asset, a RAW
// that turns up later neither joins it nor gets an asset of its own, hence the single file row.
TEST_F(Listing, ANewRawBesideARegisteredJpegIsNotAddedToIt) {
    put("IMG_2.JPG");
    ASSERT_TRUE(list_folder(*cat.db, folder));
    put("IMG_2.CR3");
    auto listing = list_folder(*cat.db, folder);
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->files.size(), 1u);
    EXPECT_FALSE(listing->files[0].is_pair);
    EXPECT_EQ(count("SELECT COUNT(*) FROM asset_files"), 1);
}

// Plain byte order would put C.mov before a2.cr3, since capitals sort first. After lower-casing,
// "a.jpg" still precedes "a2.cr3" because '.' sorts before '2'.
TEST_F(Listing, EntriesAreSortedByLowerCasedName) {
    for (const char* name : {"b.jpg", "C.mov", "A.jpg", "a2.cr3"})
        put(name);
    auto listing = list_folder(*cat.db, folder);
    ASSERT_TRUE(listing);
    EXPECT_EQ(names(*listing), (std::vector<std::string>{"A.jpg", "a2.cr3", "b.jpg", "C.mov"}));
}

TEST_F(Listing, LinksAreFollowedOnlyIntoTheLibrary) {
    corvane::test::TempDir outside;
    const auto secret = outside.write("secret.jpg", "outside the library");
    fs::create_symlink(secret, fs::path(folder) / "leak.jpg");
    // The target lies in a subfolder of the same root, so the link to it is allowed and is listed
    // under the link's own name, alias.jpg.
    const auto inside = put("Selects/kept.jpg");
    fs::create_symlink(inside, fs::path(folder) / "alias.jpg");
    std::vector<log::Record> warnings;
    // The observer holds a reference to the local vector, so it is removed right after the
    // listing, before an ASSERT can leave the test and destroy what it points to.
    log::set_observer([&](const log::Record& r) {
        if (r.level == log::Level::Warn) warnings.push_back(r);
    });
    auto listing = list_folder(*cat.db, folder);
    log::set_observer({});
    ASSERT_TRUE(listing);
    EXPECT_EQ(names(*listing), (std::vector<std::string>{"alias.jpg"}));
    // The link left out is said, with the folder that holds it.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "Skipped links that lead outside the library");
    EXPECT_EQ(warnings[0].fields[0].value, folder);
    EXPECT_EQ(warnings[0].fields[1].value, "1");
}

TEST_F(Listing, ARegistrationFailureIsLoggedAndLeftOut) {
    put("taken.jpg");
    put("fine.jpg");
    refuse_taken_jpg();
    std::vector<log::Record> warnings;
    log::set_observer([&](const log::Record& r) {
        if (r.level == log::Level::Warn) warnings.push_back(r);
    });
    auto listing = list_folder(*cat.db, folder);
    log::set_observer({});
    ASSERT_TRUE(listing);
    EXPECT_EQ(names(*listing), (std::vector<std::string>{"fine.jpg"}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "Could not register a photo");
    // The warning names the photo by its stem, without the extension, and carries the general
    // database error rather than the trigger's own text.
    EXPECT_EQ(warnings[0].fields[0].value, "taken");
    EXPECT_EQ(warnings[0].fields[1].value, "[DATABASE_ERROR]: Database operation failed");
    // The refusal comes at the insert into asset_files, yet no asset without files may be left
    // behind: only fine.jpg has one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 1);
}

TEST_F(Listing, AListingThatFailsAfterRegisteringKeepsThePhotosAndGivesTheCheckpointSettingBack) {
    put("old.jpg");
    ASSERT_TRUE(list_folder(*cat.db, folder));
    // A stored row the catalogue cannot read makes the listing fail once the new photo is in: the old
    // photo's RAW lies in another folder, so its asset is read by id.
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) -> Status {
        // An unusual value, so that finding it again at the end shows the setting was restored and
        // not just left at a default.
        CV_TRY(c.set_wal_autocheckpoint(777));
        CV_TRY(
            c.exec("INSERT INTO asset_files (id, asset_id, file_role, file_path, file_size, modified_at) "
                   "SELECT 'raw-elsewhere', id, 'raw', '/elsewhere/old.cr2', 1, 0 FROM assets"));
        return c.exec("UPDATE assets SET rating = 999");
    }));
    put("new.jpg");
    auto listing = list_folder(*cat.db, folder);
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().code, AppErrorCode::DatabaseError);
    // The failed reading must not undo the registration that came before it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM asset_files WHERE file_path GLOB '*/new.jpg'"), 1);
    // The checkpoint setting belongs to a connection, not to the database file, so it is read back
    // through with_conn, where it was set.
    auto pages = cat.db->with_conn([](db::Connection& c) { return c.wal_autocheckpoint(); });
    ASSERT_TRUE(pages);
    EXPECT_EQ(*pages, 777);
}

TEST_F(Listing, ListingAKnownFolderAgainCommitsNothing) {
    put("a.jpg", exif_jpeg(1));
    put("b.mov");
    ASSERT_TRUE(list_folder(*cat.db, folder));
    // data_version moves on a connection whenever another one commits.
    auto version = [&] {
        // The value can only be compared with an earlier one from the same connection, and that
        // connection's own commits do not move it. It is therefore read on the reading side, which
        // sees the commits of the writing one.
        auto v = cat.db->with_read(
            [](db::Connection& c) { return corvane::test::scalar(c, "PRAGMA data_version"); });
        EXPECT_TRUE(v);
        return v ? *v : -1;
    };
    const auto before = version();
    ASSERT_TRUE(list_folder(*cat.db, folder));
    EXPECT_EQ(version(), before);
    // The counter-check: a new file does have to be registered, so the version must move. Without
    // this, an unchanging version would prove nothing.
    put("c.jpg");
    ASSERT_TRUE(list_folder(*cat.db, folder));
    EXPECT_NE(version(), before);
}

TEST_F(Listing, FoldersThatCannotBeListed) {
    // The temporary directory is the parent of the root "lib", so it lies outside the library. The
    // file in the next check lies inside, gets past that test and is refused for not being a
    // folder.
    EXPECT_EQ(list_folder(*cat.db, cat.dir.str()).error().message, "This folder is not in the library");
    EXPECT_EQ(list_folder(*cat.db, put("file.jpg")).error().message, "This is not a folder");
}

TEST_F(Listing, NamesThatAreNotUtf8AreSkippedWithAWarningNamingTheFolder) {
    // Both would be stored as "bad\uFFFD.jpg", a path that exists nowhere, and merged into one photo.
    put("bad\xff.jpg", "one");
    put("bad\xfe.jpg", "two");
    put("good.jpg");
    std::vector<log::Record> warnings;
    log::set_observer([&](const log::Record& r) {
        if (r.level == log::Level::Warn) warnings.push_back(r);
    });
    auto listing = list_folder(*cat.db, folder);
    log::set_observer({});
    ASSERT_TRUE(listing) << listing.error().text();
    EXPECT_EQ(names(*listing), (std::vector<std::string>{"good.jpg"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM asset_files"), 1);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "Skipped files whose names are not valid UTF-8");
    EXPECT_EQ(warnings[0].fields[0].value, folder);
    // Both files are counted in a single warning for the folder, not reported one by one.
    EXPECT_EQ(warnings[0].fields[1].value, "2");
}

// The page reads the listing's answer as the JSON library would have written it: text that needs
// escaping, text that is not valid UTF-8, absent facts and an empty folder all come out the same.
TEST(ListingJson, IsTheTextOfTheTreesDump) {
    FileEntry plain;
    plain.asset_id = "a1";
    plain.name = "IMG_1.JPG";
    plain.path = "/lib/Day/IMG_1.JPG";
    plain.formats = {"CR3", "JPG"};
    // The largest 64-bit unsigned value, which a signed conversion would turn into -1. The
    // negative time and the preview version above the signed 32-bit limit of 2'147'483'647 test
    // the other number types in the same way.
    plain.size_bytes = 18'446'744'073'709'551'615ull;
    plain.modified_at = -5;
    plain.capture_time = kShotAt;
    plain.camera = "Canon EOS R5";
    plain.has_raw = true;
    plain.is_pair = true;
    plain.preview_version = 4'000'000'000u;
    FolderListing listing;
    listing.root_id = "root";
    listing.path = "/lib/Day";
    listing.crumbs = {{"lib", "/lib"}, {"Day \"1\"", "/lib/Day"}};
    listing.folders = {{"Sub", "/lib/Day/Sub", true}};
    listing.files = {plain};
    // Each text on its own, so that one wrongly written kind of character shows.
    for (const std::string text : {"say \"hi\".mov", "back\\slash.mov", "tab\t.mov", "\x01.mov", "\x7f.mov",
                                   "\xff\xfe bad.mov", "Кадр ✓.mov", ""}) {
        FileEntry awkward;
        awkward.asset_id = text;
        awkward.kind = MediaKind::Video;
        awkward.name = text;
        awkward.path = "/lib/Day/" + text;
        awkward.formats = {text};
        awkward.lens = text;
        // A length of 0 is a present value and must be written differently from the absent one in
        // the first entry.
        awkward.duration_ms = 0;
        listing.files.push_back(awkward);
    }
    const auto tree_dump = [](const FolderListing& l) {
        const nlohmann::ordered_json tree = l;
        // Compact output with non-ASCII text left as it is. Invalid UTF-8 is replaced by U+FFFD;
        // with the library's default handler the dump would throw on the "\xff\xfe" name.
        return tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    EXPECT_EQ(listing_json(listing), tree_dump(listing));
    // The listing is compared once without a volume and once with one, since the field is
    // optional.
    listing.volume = VolumeInfo{"Card", "/media/card", true, 64, 32};
    EXPECT_EQ(listing_json(listing), tree_dump(listing));
    EXPECT_EQ(listing_json(FolderListing{}), tree_dump(FolderListing{}));
}

// The entries of the photos a first listing registers are made from the rows it just wrote; they
// are the entries that reading those rows back gives, by the folder or by the assets' ids.
TEST_F(Listing, AFirstListingsEntriesAreThoseReadBack) {
    put("IMG_1.CR3", "raw bytes");
    put("IMG_1.JPG", exif_jpeg(6));
    put("IMG_1.xmp", "<x/>");
    put("IMG_2.JPG", exif_jpeg(3), 1'610'000'000);
    put("plain.jpeg", "no exif at all");
    put("lone.NEF", "raw only", 1'620'000'000);
    put("clip.mp4", "not really a movie");

    auto first = list_folder(*cat.db, folder);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(first->files.size(), 5u);
    auto second = list_folder(*cat.db, folder);
    ASSERT_TRUE(second);
    // Compares whole entries and their order, not only names.
    EXPECT_EQ(second->files, first->files);
    std::vector<std::string> ids;
    for (const auto& f : first->files)
        ids.push_back(f.asset_id);
    // The result is compared without sorting, so entries_of must answer in the order of the ids it
    // was given.
    auto by_ids = entries_of(*cat.db, ids);
    ASSERT_TRUE(by_ids);
    EXPECT_EQ(*by_ids, first->files);
}

// A folder opened again is given from its last listing only while the walk finds the same media
// files and nothing a listing shows has changed in the catalogue; every other change makes it read
// anew, and what it gives is always what a listing without kept listings gives.
TEST_F(Listing, AKeptListingIsGivenAgainOnlyWhileNothingItShowsHasChanged) {
    put("IMG_1.CR3", "raw bytes");
    put("IMG_1.JPG", exif_jpeg(6));
    put("a.jpg", exif_jpeg(1));
    put("b.jpg", exif_jpeg(1));
    put("clip.mov", "a movie");
    // Returns the change as a function to be run later in the loop. The SQL is captured by value
    // because the parameter is gone by then.
    const auto exec = [&](const std::string& sql) {
        return
            [this, sql] { ASSERT_TRUE(cat.db->with_conn([&](db::Connection& c) { return c.exec(sql); })); };
    };
    // Looked up when the case runs: the asset does not exist until the first listing has
    // registered the clip.
    const auto asset_of_clip = [&] {
        auto id = cat.db->with_read([&](db::Connection& c) -> Result<std::string> {
            CV_ASSIGN(auto stmt,
                      c.prepare("SELECT asset_id FROM asset_files WHERE file_path GLOB '*/clip.mov'"));
            CV_ASSIGN(const bool found, stmt.step());
            if (!found) return AppError::make(AppErrorCode::NotFound, "clip.mov");
            return stmt.row().text(0);
        });
        EXPECT_TRUE(id);
        return id ? *id : std::string();
    };
    struct Case {
        std::string change;
        std::function<void()> make;
        bool given_again;
    };
    // The cases run in this order and build on one another: c.jpg is added and then removed, and
    // b.jpg becomes d.jpg, which a later case deletes from the catalogue. Its file is still on
    // disk, so the listing after that registers it anew.
    const std::vector<Case> cases = {
        {"nothing", [] {}, true},
        {"a photo added on disk", [&] { put("c.jpg", exif_jpeg(1)); }, false},
        {"a photo gone from disk", [&] { fs::remove(fs::path(folder) / "c.jpg"); }, false},
        {"a photo renamed on disk",
         [&] { fs::rename(fs::path(folder) / "b.jpg", fs::path(folder) / "d.jpg"); }, false},
        {"a file turned in the catalogue",
         exec("UPDATE asset_files SET orientation = 8 WHERE file_path GLOB '*/a.jpg'"), false},
        {"a file's row moved in the catalogue",
         exec("UPDATE asset_files SET file_size = file_size + 1 WHERE file_path GLOB '*/IMG_1.CR3'"), false},
        {"camera facts changed", exec("UPDATE asset_metadata SET lens = 'RF 50mm'"), false},
        {"a video's length recorded",
         [&] {
             model::VideoInfo length;
             length.duration_ms = 2500;
             ASSERT_TRUE(record_video(*cat.db, asset_of_clip(), length));
         },
         false},
        {"a photo forgotten by the catalogue",
         exec("DELETE FROM assets WHERE id IN (SELECT asset_id FROM asset_files WHERE file_path GLOB "
              "'*/d.jpg')"),
         false},
        {"a hash the listing does not show", exec("UPDATE asset_files SET file_hash = 'h'"), true},
        {"a pixel size the listing does not show", exec("UPDATE asset_files SET width = 10, height = 10"),
         true},
    };

    KeptListings kept;
    auto last = list_folder(*cat.db, folder, {}, &kept);
    ASSERT_TRUE(last);
    ASSERT_NE(last->files_json, nullptr);
    // What the first listing registered is what the catalogue then holds: it is kept as well.
    auto second = list_folder(*cat.db, folder, {}, &kept);
    ASSERT_TRUE(second);
    // Compares pointers, not text: equality means that the very same kept JSON was handed out
    // again.
    EXPECT_EQ(second->files_json, last->files_json);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        c.make();
        auto listing = list_folder(*cat.db, folder, {}, &kept);
        ASSERT_TRUE(listing) << listing.error().text();
        EXPECT_EQ(listing->files_json == last->files_json, c.given_again);
        // Made without kept listings, so it is read in full and serves as the reference; its
        // files_json stays null.
        auto fresh = list_folder(*cat.db, folder);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->files_json, nullptr);
        EXPECT_EQ(listing->files, fresh->files);
        // Free space may change between the two; everything else is written the same.
        listing->volume.reset();
        fresh->volume.reset();
        EXPECT_EQ(listing_json(*listing), listing_json(*fresh));
        // What was read anew is kept in turn.
        auto again = list_folder(*cat.db, folder, {}, &kept);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->files_json, listing->files_json);
        // The next case is judged against this listing. The move comes last because the check
        // above still needs it.
        last = std::move(listing);
    }
    EXPECT_EQ(names(*last), (std::vector<std::string>{"a.jpg", "clip.mov", "d.jpg", "IMG_1.JPG"}));
}

// A photo the catalogue refused is tried again at the next opening, even though nothing changed.
TEST_F(Listing, AListingMissingAPhotoItCouldNotRegisterIsNotKept) {
    put("taken.jpg");
    put("fine.jpg");
    refuse_taken_jpg();
    KeptListings kept;
    for (int i = 0; i < 2; ++i) {
        auto listing = list_folder(*cat.db, folder, {}, &kept);
        ASSERT_TRUE(listing);
        EXPECT_EQ(names(*listing), (std::vector<std::string>{"fine.jpg"}));
    }
    // Removing the trigger changes neither the folder nor any row a listing shows. Had the
    // incomplete listing been kept, it would be given again here and taken.jpg would stay missing.
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) { return c.exec("DROP TRIGGER temp.refuse"); }));
    auto listing = list_folder(*cat.db, folder, {}, &kept);
    ASSERT_TRUE(listing);
    EXPECT_EQ(names(*listing), (std::vector<std::string>{"fine.jpg", "taken.jpg"}));
}

// With a budget of 10, a listing of three files costs 4. "/a" and "/b" take 8, and adding "/c"
// makes 12, so one has to go. Looking up "/a" counts as use, which leaves "/b" as the oldest.
TEST(KeptListings, TheListingsUsedLeastRecentlyGoFirstPastTheBudget) {
    const auto of = [](size_t files) {
        auto listing = std::make_shared<KeptListing>();
        listing->files = std::make_shared<const std::vector<FileEntry>>(files);
        return listing;
    };
    // Each listing counts its files and one more.
    KeptListings kept(10);
    kept.keep("/a", of(3));
    kept.keep("/b", of(3));
    EXPECT_NE(kept.find("/a"), nullptr);
    kept.keep("/c", of(3));
    EXPECT_EQ(kept.find("/b"), nullptr);
    EXPECT_NE(kept.find("/a"), nullptr);
    EXPECT_NE(kept.find("/c"), nullptr);
    // A folder's newer listing takes the place of its last one.
    kept.keep("/c", of(1));
    // The new "/c" costs 2 instead of 4, so the total is 4 + 2 + 2 = 8 and "/a" survives. If the
    // replaced listing still counted, the total would be 12 and "/a", the least recently used,
    // would be dropped.
    kept.keep("/d", of(1));
    EXPECT_NE(kept.find("/a"), nullptr);
    EXPECT_EQ(kept.find("/c")->files->size(), 1u);
    // One larger than the whole budget is not kept, and takes its folder's last one with it.
    kept.keep("/a", of(10));
    EXPECT_EQ(kept.find("/a"), nullptr);
    EXPECT_NE(kept.find("/d"), nullptr);
}
