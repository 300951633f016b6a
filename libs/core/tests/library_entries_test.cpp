/*
 * Checks how catalogue rows turn into library entries, detail views and video rows, on a temporary
 * catalogue with files on disk where a test needs them. The tests seed assets through the fixture
 * or plain SQL, then run the queries on the same database. Video data makes a round trip:
 * videos_to_probe picks the candidates, record_video stores what the probe gave, and video_rows,
 * file_entries and asset_details read it back.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/library/details.hpp"
#include "corvane/core/library/entries.hpp"
#include "support.hpp"
#include "support_sql.hpp"

using namespace corvane::core;
using namespace corvane::core::library;
using model::FileRole;

namespace {

// A new fixture, and so a new catalogue, is built for each test, which lets ids and file names
// repeat from one test to the next.
class Entries : public ::testing::Test {
  protected:
    // Stores an asset whose files are (role, name, size); files are created on disk unless `on_disk` is
    // false.
    void add(const std::string& id, std::vector<std::tuple<FileRole, std::string, int64_t>> files,
             bool on_disk = true, int64_t created_at = 1) {
        model::Asset asset;
        asset.id = id;
        asset.created_at = created_at;
        std::vector<model::AssetFile> rows;
        for (auto& [role, name, size] : files) {
            model::AssetFile f;
            // The row id is the asset id, a slash and the file name, as in pair/IMG_1.CR3, so SQL
            // in a test can address one file of an asset.
            f.id = id + "/" + name;
            f.asset_id = id;
            f.file_role = role;
            // Every asset shares the folder shoot, so two assets in one test need different file
            // names to have separate files.
            f.file_path = (cat.dir.path() / "shoot" / name).string();
            f.file_size = size;
            f.modified_at = 77;
            if (on_disk) cat.dir.write("shoot/" + name);
            rows.push_back(f);
        }
        // A failed ASSERT here ends add alone; the calling test is marked as failed but runs on.
        ASSERT_TRUE(cat.db->with_conn(
            [&](db::Connection& c) { return db::AssetRepository::create_asset(c, asset, rows); }));
    }
    void sql(const std::string& statement) {
        ASSERT_TRUE(cat.db->with_conn([&](db::Connection& c) { return c.exec(statement); }));
    }
    corvane::test::Catalogue cat;
};

}  // namespace

TEST_F(Entries, WhatEachKindOfAssetShows) {
    // The sidecar comes first and the raster last, so the expected name IMG_1.JPG cannot come from
    // simply taking the first row.
    add("pair",
        {{FileRole::Sidecar, "IMG_1.xmp", 5},
         {FileRole::Raw, "IMG_1.cr3", 30},
         {FileRole::Raster, "IMG_1.JPG", 10}},
        true, 3);
    add("raw", {{FileRole::Raw, "IMG_2.nef", -1}}, true, 2);
    add("movie", {{FileRole::Video, "clip.mov", 100}}, true, 1);
    add("sidecar-only", {{FileRole::Sidecar, "lone.xmp", 1}});
    sql("INSERT INTO asset_metadata (asset_id, camera_make, camera_model, lens, capture_date) "
        "VALUES ('pair', 'Acme', 'Acme X1', 'Zoom 24-70', 1234)");
    // Five ids give three entries: sidecar-only has no photo or video file and ghost has no asset.
    // They come back as pair, raw, movie, matching created_at 3, 2, 1 and not the order asked for.
    auto entries = file_entries(*cat.db, {"movie", "raw", "pair", "sidecar-only", "ghost"});
    ASSERT_TRUE(entries) << entries.error().text();
    ASSERT_EQ(entries->size(), 3u);
    const auto& pair = (*entries)[0];
    EXPECT_EQ(pair.name, "IMG_1.JPG");
    EXPECT_EQ(pair.formats, (std::vector<std::string>{"CR3", "JPG"}));
    // The raw's 30 and the raster's 10; the sidecar's 5 is not counted, just as XMP is missing
    // from the formats.
    EXPECT_EQ(pair.size_bytes, 40u);
    EXPECT_TRUE(pair.has_raw);
    EXPECT_TRUE(pair.is_pair);
    // The model already begins with the make, so the make is not put in front a second time.
    EXPECT_EQ(pair.camera, "Acme X1");
    EXPECT_EQ(pair.capture_time, 1234);
    EXPECT_EQ(pair.modified_at, 77);
    const auto& raw = (*entries)[1];
    EXPECT_TRUE(raw.has_raw);
    EXPECT_FALSE(raw.is_pair);
    // The stored size is -1, which an entry reports as 0.
    EXPECT_EQ(raw.size_bytes, 0u);
    EXPECT_EQ(raw.formats, (std::vector<std::string>{"NEF"}));
    const auto& movie = (*entries)[2];
    EXPECT_EQ(movie.kind, MediaKind::Video);
    EXPECT_EQ(movie.formats, (std::vector<std::string>{"MOV"}));
    EXPECT_EQ(movie.duration_ms, std::nullopt);
    const nlohmann::ordered_json json = movie;
    // The first 41 characters end right after the key "name", which fixes the order of the leading
    // keys and the spelling of the kind.
    EXPECT_EQ(json.dump().substr(0, 41), R"({"asset_id":"movie","kind":"video","name")");
    // A missing value is written as null and its key stays. Indexing a const json also requires
    // the key to exist.
    EXPECT_TRUE(json["camera"].is_null());
    EXPECT_EQ(json.size(), 14u);
}

TEST_F(Entries, EntriesOfKeepTheRequestedOrderAndOnlyFilesOnDisk) {
    add("a", {{FileRole::Raster, "a.jpg", 1}}, true, 1);
    add("b", {{FileRole::Raster, "b.jpg", 1}}, true, 2);
    add("gone", {{FileRole::Raster, "gone.jpg", 1}}, false, 3);
    auto entries = entries_of(*cat.db, {"b", "a", "gone", "b"});
    ASSERT_TRUE(entries);
    // The file of gone is not on disk, and b is listed once although it was asked for twice.
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].asset_id, "a");
    EXPECT_EQ((*entries)[1].asset_id, "b");
    // file_entries does not need the file on disk: the asset dropped above still gets its entry
    // here.
    EXPECT_EQ(file_entries(*cat.db, {"gone"})->size(), 1u);
}

TEST_F(Entries, VideoProbesAreRecordedOnceEvenWhenTheyFail) {
    add("ok", {{FileRole::Video, "a.mp4", 1}}, true, 1);
    add("broken", {{FileRole::Video, "b.mp4", 1}}, true, 2);
    add("missing", {{FileRole::Video, "c.mp4", 1}}, false, 3);
    add("photo", {{FileRole::Raster, "d.jpg", 1}}, true, 4);
    // The known date 42 is what the second recording for broken, further down, must leave alone.
    sql("INSERT INTO asset_metadata (asset_id, capture_date) VALUES ('broken', 42)");
    auto pending = videos_to_probe(*cat.db, {"ok", "broken", "missing", "photo"});
    ASSERT_TRUE(pending);
    // Just ok and broken qualify: missing has no file on disk and photo is not a video.
    ASSERT_EQ(pending->size(), 2u);

    model::VideoInfo info;
    info.duration_ms = 1500;
    info.width = 1920;  // no height: the stored size stays
    info.fps = 29.97;
    info.codec = "avc1";
    info.created_ms = 9'000;
    ASSERT_TRUE(record_video(*cat.db, "ok", info));
    // nullopt records a probe that failed. It still counts as probed, so the next query no longer
    // offers this video.
    ASSERT_TRUE(record_video(*cat.db, "broken", std::nullopt));
    EXPECT_TRUE(videos_to_probe(*cat.db, {"ok", "broken"})->empty());

    auto rows = video_rows(*cat.db, {"ok", "broken", "photo"});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 2u);
    EXPECT_EQ(rows->at("ok"), (VideoRow{1500, 29.97, "avc1"}));
    // A failed probe has a row with nothing in it, while photo, which was not probed, has no row.
    EXPECT_EQ(rows->at("broken"), (VideoRow{}));
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) -> Status {
        // Width and height are stored together or not at all: 1920 without a height leaves the 0.
        EXPECT_EQ(*corvane::test::scalar(c, "SELECT width FROM asset_files WHERE asset_id = 'ok'"), 0);
        EXPECT_EQ(*corvane::test::scalar(c, "SELECT created_at FROM assets WHERE id = 'ok'"), 9000);
        // No metadata row was inserted for ok, so record_video had to supply one to hold the date.
        EXPECT_EQ(*corvane::test::scalar(c, "SELECT capture_date FROM asset_metadata WHERE asset_id = 'ok'"),
                  9000);
        return ok();
    }));

    // A creation time never overwrites a capture date already known, but always dates the asset.
    info.created_ms = 5'000;
    info.height = 1080;
    // A later result may follow a failed one. With 1920 and 1080 both set, the size is now stored
    // too.
    ASSERT_TRUE(record_video(*cat.db, "broken", info));
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) -> Status {
        EXPECT_EQ(
            *corvane::test::scalar(c, "SELECT capture_date FROM asset_metadata WHERE asset_id = 'broken'"),
            42);
        EXPECT_EQ(*corvane::test::scalar(c, "SELECT created_at FROM assets WHERE id = 'broken'"), 5000);
        EXPECT_EQ(*corvane::test::scalar(c, "SELECT height FROM asset_files WHERE asset_id = 'broken'"),
                  1080);
        return ok();
    }));
    EXPECT_EQ((*file_entries(*cat.db, {"ok"}))[0].duration_ms, 1500);
}

TEST_F(Entries, ManyIdsAreReadInChunks) {
    std::vector<std::string> ids;
    ASSERT_TRUE(cat.db->with_conn([&](db::Connection& c) -> Status {
        // The ids are distinct, so a read split into parts must return exactly 1200 rows; a lost
        // part would show in the count.
        for (int i = 0; i < 1200; ++i) {
            const auto id = "v" + std::to_string(i);
            ids.push_back(id);
            CV_TRY(c.exec("INSERT INTO assets (id, created_at, imported_at) VALUES ('" + id +
                          "', 0, 0);"
                          "INSERT INTO asset_video (asset_id, probed_at) VALUES ('" +
                          id + "', 1)"));
        }
        return ok();
    }));
    EXPECT_EQ(video_rows(*cat.db, ids)->size(), 1200u);
    // An empty id list gives an empty result, not an error and not every row.
    EXPECT_TRUE(video_rows(*cat.db, {})->empty());
}

TEST_F(Entries, DetailsOfAPhotoAndAVideo) {
    add("pair", {{FileRole::Raw, "IMG_1.CR3", 30},
                 {FileRole::Raster, "IMG_1.JPG", -1},
                 {FileRole::Sidecar, "IMG_1.xmp", 2}});
    // The two images get different sizes, and just the raw gets an orientation, so the checks can
    // tell which file each value came from.
    sql("UPDATE asset_files SET width = 6000, height = 4000, orientation = 6 WHERE id = 'pair/IMG_1.CR3';"
        "UPDATE asset_files SET width = 1600, height = 1067 WHERE id = 'pair/IMG_1.JPG';"
        "INSERT INTO asset_metadata (asset_id, camera_make, camera_model, lens, iso, aperture) "
        "VALUES ('pair', 'Bexa', 'QX-7M3', 'Prime 50 ', 400, 'f/1.8')");
    auto d = asset_details(*cat.db, "pair");
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->kind, MediaKind::Photo);
    EXPECT_EQ(d->name, "IMG_1.JPG");
    EXPECT_EQ(d->folder, (cat.dir.path() / "shoot").string());
    // Raster, raw, sidecar, although the raw was added first; the raster's stored -1 reads as 0.
    EXPECT_EQ(d->files, (std::vector<DetailFile>{{"IMG_1.JPG", FileRole::Raster, 0},
                                                 {"IMG_1.CR3", FileRole::Raw, 30},
                                                 {"IMG_1.xmp", FileRole::Sidecar, 2}}));
    // The name comes from the raster but the size from the raw, 6000 x 4000 against 1600 x 1067.
    EXPECT_EQ(d->width, 6000u);
    EXPECT_EQ(d->height, 4000u);
    // The size as stored, with the orientation of the file it comes from: the page shows it turned.
    EXPECT_EQ(d->orientation, 6u);
    EXPECT_EQ((nlohmann::ordered_json(*d)["orientation"]), 6);
    // This model does not start with the make, so the two are joined.
    EXPECT_EQ(d->camera, "Bexa QX-7M3");
    EXPECT_EQ(d->lens, "Prime 50 ");
    EXPECT_EQ(d->duration_ms, std::nullopt);

    add("clip", {{FileRole::Video, "clip.mov", 9}});
    model::VideoInfo info;
    info.duration_ms = 2000;
    info.fps = 25.0;
    info.codec = "hvc1";
    ASSERT_TRUE(record_video(*cat.db, "clip", info));
    sql("INSERT INTO asset_metadata (asset_id, lens) VALUES ('clip', '   ')");
    auto v = asset_details(*cat.db, "clip");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind, MediaKind::Video);
    // A lens of blanks alone counts as none, whereas "Prime 50 " above keeps its trailing space.
    EXPECT_EQ(v->lens, std::nullopt);
    EXPECT_EQ(v->frame_rate, 25.0);
    // The probe gave no size, so both the size and the orientation are absent, not 0.
    EXPECT_EQ(v->width, std::nullopt);
    EXPECT_EQ(v->orientation, std::nullopt);
    const nlohmann::ordered_json json = *v;
    EXPECT_EQ(json["codec"], "hvc1");
    EXPECT_TRUE(json["camera"].is_null());

    add("lonely", {{FileRole::Sidecar, "x.xmp", 1}});
    // The two errors differ: lonely exists but has just a sidecar, while ghost has no asset row.
    EXPECT_EQ(asset_details(*cat.db, "lonely").error().message, "Asset file with ID 'lonely' was not found");
    EXPECT_EQ(asset_details(*cat.db, "ghost").error().message, "Asset with ID 'ghost' was not found");
}
