#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/library/listing.hpp"
#include "corvane/core/log.hpp"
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
    auto ifd0 = camera_ifd0();
    ifd0.back() = short_entry(274, orientation);
    return jpeg({exif_segment(tiff(true, ifd0, camera_exif()))});
}

constexpr int64_t kShotAt = 1717232400500;  // 2024-06-01T09:00:00.5Z

class Listing : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = (cat.dir.path() / "lib" / "Day").string();
        fs::create_directories(folder);
        folder = fs::canonical(folder).string();
        ASSERT_TRUE(add_root(*cat.db, fs::path(folder).parent_path().string()));
    }
    std::string put(const std::string& name, const std::string& bytes = "data",
                    int64_t mtime_s = 1'600'000'000) {
        const auto p = fs::path(folder) / name;
        fs::create_directories(p.parent_path());
        cat.dir.write(fs::relative(p, cat.dir.path()).string(), bytes);
        const struct timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
        utimensat(AT_FDCWD, p.c_str(), times, 0);
        return p.string();
    }
    int64_t count(const std::string& sql) {
        auto v = cat.db->with_read([&](db::Connection& c) { return corvane::test::scalar(c, sql); });
        EXPECT_TRUE(v);
        return v ? *v : -1;
    }
    corvane::test::Catalogue cat;
    std::string folder;
};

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
    put("A.JPG", "first");
    put("a.jpeg", "second");
    put("clip.mov", "not really a movie", 1'650'000'000);
    put(".DS_Store");
    put("notes.txt");
    put("lone.xmp");
    fs::create_directories(fs::path(folder) / "x.jpg");
    fs::create_directories(fs::path(folder) / "Selects");

    auto first = list_folder(*cat.db, folder);
    ASSERT_TRUE(first) << first.error().text();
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
    EXPECT_EQ(count("SELECT created_at FROM assets a JOIN asset_files f ON f.asset_id = a.id "
                    "WHERE f.file_role = 'sidecar'"),
              kShotAt);

    auto video = std::find_if(first->files.begin(), first->files.end(),
                              [](const auto& f) { return f.kind == MediaKind::Video; });
    ASSERT_NE(video, first->files.end());
    EXPECT_EQ(video->duration_ms, std::nullopt);
    EXPECT_EQ(
        count("SELECT aspect_ratio = CAST(1.77 AS REAL) OR abs(aspect_ratio - 1.77) < 1e-6 FROM assets a "
              "JOIN asset_files f ON f.asset_id = a.id WHERE f.file_role = 'video'"),
        1);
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
    EXPECT_EQ(first->crumbs.size(), 2u);

    auto second = list_folder(*cat.db, folder);
    ASSERT_TRUE(second);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 3);
    EXPECT_EQ(names(*second), names(*first));
    // Free space may change between the two; everything else is the same.
    EXPECT_EQ(nlohmann::ordered_json(*second)["files"].dump(),
              nlohmann::ordered_json(*first)["files"].dump());
}

TEST_F(Listing, APhotoWithoutExifIsDatedByItsFile) {
    put("plain.jpg", "no exif here", 1'700'000'000);
    auto listing = list_folder(*cat.db, folder);
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->files.size(), 1u);
    EXPECT_EQ(listing->files[0].capture_time, std::nullopt);
    EXPECT_EQ(count("SELECT created_at FROM assets"), 1'700'000'000'000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM asset_metadata"), 0);
    EXPECT_EQ(count("SELECT width + height * 10 + orientation * 100 FROM asset_files"), 100);
}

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
    const auto inside = put("Selects/kept.jpg");
    fs::create_symlink(inside, fs::path(folder) / "alias.jpg");
    std::vector<log::Record> warnings;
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
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) {
        return c.exec(
            "CREATE TEMP TRIGGER refuse BEFORE INSERT ON asset_files WHEN new.file_path GLOB '*/taken.jpg' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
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
    EXPECT_EQ(warnings[0].fields[0].value, "taken");
    EXPECT_EQ(warnings[0].fields[1].value, "[DATABASE_ERROR]: Database operation failed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 1);
}

TEST_F(Listing, AListingThatFailsAfterRegisteringKeepsThePhotosAndGivesTheCheckpointSettingBack) {
    put("old.jpg");
    ASSERT_TRUE(list_folder(*cat.db, folder));
    // A stored row the catalogue cannot read makes the listing fail once the new photo is in.
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) -> Status {
        CV_TRY(c.set_wal_autocheckpoint(777));
        return c.exec("UPDATE assets SET rating = 999");
    }));
    put("new.jpg");
    auto listing = list_folder(*cat.db, folder);
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().code, AppErrorCode::DatabaseError);
    EXPECT_EQ(count("SELECT COUNT(*) FROM asset_files WHERE file_path GLOB '*/new.jpg'"), 1);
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
        auto v = cat.db->with_read(
            [](db::Connection& c) { return corvane::test::scalar(c, "PRAGMA data_version"); });
        EXPECT_TRUE(v);
        return v ? *v : -1;
    };
    const auto before = version();
    ASSERT_TRUE(list_folder(*cat.db, folder));
    EXPECT_EQ(version(), before);
    put("c.jpg");
    ASSERT_TRUE(list_folder(*cat.db, folder));
    EXPECT_NE(version(), before);
}

TEST_F(Listing, FoldersThatCannotBeListed) {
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
    EXPECT_EQ(warnings[0].fields[1].value, "2");
}
