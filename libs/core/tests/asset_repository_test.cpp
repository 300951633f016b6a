/*
 * Stores photos through AssetRepository and reads them back, checking what is written together,
 * what is undone on failure, and how lists are ordered, split into chunks and limited to a shoot.
 * The tests work on a fresh catalogue through on_writer, which lends them one connection; rows the
 * typed calls would not produce are written with plain SQL. Two rules recur: an unknown id is an
 * empty result and not an error, and lists of assets come newest first with each photo's files in
 * role order. Batches and metadata lookups differ in how far a failure reaches, from one photo or
 * row to the whole call.
 */
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "support.hpp"
#include "support_sql.hpp"

using namespace corvane::core;
using namespace corvane::core::model;
using corvane::core::db::AssetRepository;
using corvane::test::sample_asset;

namespace {

class Assets : public ::testing::Test {
  protected:
    // The test body returns void because GoogleTest's ASSERT macros need that; the wrapper then
    // supplies the Status with_conn expects. A failed ASSERT inside f therefore leaves only f, is
    // recorded by GoogleTest, and still ends in ok() here.
    template <class F>
    void on_writer(F&& f) {
        auto r = cat.db->with_conn([&](db::Connection& c) -> Status {
            f(c);
            return ok();
        });
        ASSERT_TRUE(r) << r.error().text();
    }
    // n photos "p0000".."pNNNN", created at 0..n-1, through one transaction for speed.
    void add_many(db::Connection& c, int n) {
        for (int i = 0; i < n; ++i) {
            char id[16];
            // Five digits with leading zeros make the order of ids match the order of numbers and
            // of created_at, so "newest first" is simply the highest id first.
            std::snprintf(id, sizeof id, "p%05d", i);
            auto a = sample_asset(id, i, std::string("/lib/") + id + ".jpg");
            ASSERT_TRUE(AssetRepository::create_asset(c, a.asset, a.files));
        }
    }
    corvane::test::Catalogue cat;
};

// Keeps the order of the list, so comparing the result checks order as well as membership.
std::vector<std::string> ids_of(const std::vector<AssetWithFiles>& assets) {
    std::vector<std::string> out;
    for (const auto& a : assets)
        out.push_back(a.asset.id);
    return out;
}

}  // namespace

TEST_F(Assets, CreateAndReadBackWithFilesInRoleOrder) {
    on_writer([](db::Connection& c) {
        AssetWithFiles photo = sample_asset("a", 100, "/shoot/IMG_1.JPG");
        photo.asset.rating = 4;
        photo.asset.selection_state = SelectionState::Picked;
        photo.asset.color_label = ColorLabel::Blue;
        // 0.75 has an exact binary form, so the whole-asset comparison below can use plain
        // equality after the trip through the database.
        photo.asset.aspect_ratio = 0.75f;
        // Copying the first file brings its asset_id along; only the fields that must differ are
        // replaced, above all the id and the path.
        auto raw = photo.files[0];
        raw.id = "raw";
        raw.file_role = FileRole::Raw;
        raw.file_path = "/shoot/IMG_1.CR3";
        raw.file_hash = "0123456789abcdef";
        raw.width = 6000;
        raw.height = 4000;
        raw.orientation = 6;
        auto sidecar = photo.files[0];
        sidecar.id = "xmp";
        sidecar.file_role = FileRole::Sidecar;
        sidecar.file_path = "/shoot/IMG_1.xmp";
        // Stored as sidecar, RAW, raster, the reverse of what is expected back, so the order read
        // must come from the role and not from insertion.
        const std::vector<AssetFile> files = {sidecar, raw, photo.files[0]};
        ASSERT_TRUE(AssetRepository::create_asset(c, photo.asset, files));

        auto read = AssetRepository::get_asset(c, "a");
        ASSERT_TRUE(read && read->has_value());
        EXPECT_EQ((*read)->asset, photo.asset);
        ASSERT_EQ((*read)->files.size(), 3u);
        EXPECT_EQ((*read)->files[0], photo.files[0]);
        EXPECT_EQ((*read)->files[1], raw);
        EXPECT_EQ((*read)->files[2], sidecar);
        // Creating an asset marks it for the search index once, even with three files.
        EXPECT_EQ(*corvane::test::scalar(c, "SELECT COUNT(*) FROM asset_search_dirty WHERE asset_id = 'a'"),
                  1);

        // A missing asset is a successful read with nothing in it, so callers must test both the
        // result and the optional inside.
        EXPECT_FALSE(AssetRepository::get_asset(c, "ghost")->has_value());
        // An asset may have no files at all; the empty path goes unused because only the asset
        // part is passed.
        ASSERT_TRUE(AssetRepository::create_asset(c, sample_asset("bare", 1, "").asset, {}));
        EXPECT_TRUE((*AssetRepository::get_asset(c, "bare"))->files.empty());
    });
}

TEST_F(Assets, ACataloguedPathFailsTheWholeAsset) {
    on_writer([](db::Connection& c) {
        auto first = sample_asset("a", 1, "/shoot/a.jpg");
        ASSERT_TRUE(AssetRepository::create_asset(c, first.asset, first.files));
        auto second = sample_asset("b", 2, "/shoot/b.jpg");
        auto clash = first.files[0];
        // The copy gets its own id and owner so that the path is the only thing that collides with
        // the first photo.
        clash.id = "clash";
        clash.asset_id = "b";
        second.files.push_back(clash);
        auto failed = AssetRepository::create_asset(c, second.asset, second.files);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, AppErrorCode::DatabaseError);
        // The details name the column that refused the row, which shows that the path caused the
        // failure and not some other rule.
        EXPECT_NE(failed.error().details->find("asset_files.file_path"), std::string::npos);
        // The second photo's own file was valid, yet it is gone together with its asset: the one
        // file row left belongs to "a".
        EXPECT_FALSE(AssetRepository::get_asset(c, "b")->has_value());
        EXPECT_EQ(*corvane::test::scalar(c, "SELECT COUNT(*) FROM asset_files"), 1);
    });
}

TEST_F(Assets, UnknownWordsReadAsDefaultsAndOutOfRangeValuesFail) {
    on_writer([](db::Connection& c) {
        auto a = sample_asset("a", 1, "/shoot/a.jpg");
        ASSERT_TRUE(AssetRepository::create_asset(c, a.asset, a.files));
        // Plain SQL is needed because the enums cannot carry unknown words. Each such word reads
        // as a default, so the photo stays readable.
        ASSERT_TRUE(
            c.exec("UPDATE assets SET selection_state = 'kept', color_label = 'orange', status = 'lost'; "
                   "UPDATE asset_files SET file_role = 'jpeg'"));
        const auto read = **AssetRepository::get_asset(c, "a");
        EXPECT_EQ(read.asset.selection_state, SelectionState::Unreviewed);
        EXPECT_EQ(read.asset.color_label, ColorLabel::None);
        EXPECT_EQ(read.asset.status, AssetStatus::Available);
        EXPECT_EQ(read.files[0].file_role, FileRole::Raster);

        // SQLite stores all of these: text that is no number stays text in a number column, and a
        // blob stays a blob in a text column. The refusal must therefore happen when the row is
        // read.
        const char* breakers[] = {"UPDATE assets SET rating = 300", "UPDATE assets SET rating = 'five'",
                                  "UPDATE asset_files SET width = -1",
                                  "UPDATE asset_files SET file_path = x'00'"};
        for (const char* sql : breakers) {
            // Each breaker is undone before the next, otherwise a later read could fail because of
            // an earlier one. ROLLBACK TO leaves the savepoint open, so RELEASE is needed to end
            // it.
            ASSERT_TRUE(c.exec("SAVEPOINT s"));
            ASSERT_TRUE(c.exec(sql));
            auto broken = AssetRepository::get_asset(c, "a");
            ASSERT_FALSE(broken) << sql;
            EXPECT_EQ(broken.error().code, AppErrorCode::DatabaseError);
            // One unreadable asset fails the whole list here, unlike metadata_of, which leaves
            // unreadable rows out.
            EXPECT_FALSE(AssetRepository::get_assets_by_ids(c, {"a"})) << sql;
            ASSERT_TRUE(c.exec("ROLLBACK TO s; RELEASE s"));
        }
    });
}

TEST_F(Assets, ByIdsGoesChunkByChunkNewestFirstWithinEach) {
    on_writer([this](db::Connection& c) {
        add_many(c, 501);
        EXPECT_TRUE(AssetRepository::get_assets_by_ids(c, {})->empty());
        // 500 ids oldest first fill the first chunk; the oldest photo of all forms the second alone.
        std::vector<std::string> ids;
        for (int i = 1; i <= 500; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "p%05d", i);
            ids.push_back(id);
        }
        ids.push_back("p00000");
        auto found = AssetRepository::get_assets_by_ids(c, ids);
        ASSERT_TRUE(found);
        ASSERT_EQ(found->size(), 501u);
        // The first chunk went in as p00001 to p00500 and comes back reversed: its last id leads
        // and its first ends at index 499.
        EXPECT_EQ((*found)[0].asset.id, "p00500");
        EXPECT_EQ((*found)[499].asset.id, "p00001");
        EXPECT_EQ((*found)[500].asset.id, "p00000");
        // An unknown id is left out without an error and a repeated id gives one photo, so the
        // result can be shorter than the request and must not be matched to it by position.
        EXPECT_EQ(ids_of(*AssetRepository::get_assets_by_ids(c, {"ghost", "p00002", "p00003", "p00002"})),
                  (std::vector<std::string>{"p00003", "p00002"}));
        for (const auto& a : *found)
            ASSERT_EQ(a.files.size(), 1u) << a.asset.id;
    });
}

TEST_F(Assets, PagesAndTheWholeList) {
    on_writer([this](db::Connection& c) {
        add_many(c, 10001);
        auto page = AssetRepository::list_assets(c, 3, 2);
        ASSERT_TRUE(page);
        // The arguments are limit 3 and offset 2: of p10000, p09999, p09998 and so on, the first
        // two are skipped and three are taken.
        EXPECT_EQ(ids_of(*page), (std::vector<std::string>{"p09998", "p09997", "p09996"}));
        EXPECT_EQ((*page)[0].files.size(), 1u);
        auto all = AssetRepository::list_all_assets(c);
        ASSERT_TRUE(all);
        ASSERT_EQ(all->size(), 10001u);
        EXPECT_EQ(all->front().asset.id, "p10000");
        EXPECT_EQ(all->back().asset.id, "p00000");
        // In a complete list index k holds number 10000 - k, so a photo lost or repeated in the
        // first half would shift this one.
        EXPECT_EQ((*all)[5000].asset.id, "p05000");
    });
}

TEST_F(Assets, ScopeIsEveryPhotoOrTheShootsMembers) {
    on_writer([this](db::Connection& c) {
        add_many(c, 4);
        Session s;
        s.id = "s";
        s.name = "s";
        s.destination_dir = "/lib";
        ASSERT_TRUE(db::SessionRepository::create_folder_session(c, s));
        ASSERT_TRUE(db::SessionRepository::add_assets_to_session(c, "s", {"p00001", "p00003"}));
        // No shoot means every photo, a shoot id means its members, and an unknown shoot gives an
        // empty list, not an error.
        EXPECT_EQ(ids_of(*AssetRepository::list_assets_in_scope(c, std::nullopt)),
                  (std::vector<std::string>{"p00003", "p00002", "p00001", "p00000"}));
        EXPECT_EQ(ids_of(*AssetRepository::list_assets_in_scope(c, "s")),
                  (std::vector<std::string>{"p00003", "p00001"}));
        EXPECT_TRUE(AssetRepository::list_assets_in_scope(c, std::string("nope"))->empty());
    });
}

// A shoot larger than one statement's 500 ids: the whole shoot newest first (ties by id), each
// photo with its own files in role order, its turns read with it, and photos of other shoots out.
TEST_F(Assets, AShootsPhotosComeNewestFirstWithTheirFilesAndTurns) {
    on_writer([](db::Connection& c) {
        Session s;
        s.id = "s";
        s.name = "s";
        s.destination_dir = "/lib";
        ASSERT_TRUE(db::SessionRepository::create_folder_session(c, s));
        std::vector<std::string> members;
        for (int i = 0; i < 1203; ++i) {
            char id[16];
            // 7919 shares no factor with 1203, so each number comes up once, in scattered order: i
            // = 1 gives 701. Photos i = 0, 401 and 802 share time 0 and are stored as p00000,
            // p00802, p00401, so only sorting by id gives p00000, p00401, p00802.
            std::snprintf(id, sizeof id, "p%05d", (i * 7919) % 1203);
            // Three photos share each capture time, so that the order of ties shows.
            auto a = sample_asset(id, (i % 401) * 1000, std::string("/lib/") + id + ".jpg");
            // 401 leaves a remainder of 2 when divided by 3, so each group of equal times holds
            // exactly one photo with three files beside two with one.
            if (i % 3 == 0) {
                // Stored RAW and sidecar first: the raster file must still lead.
                auto raster = a.files[0];
                auto raw = raster;
                raw.id = a.asset.id + "-raw";
                raw.file_role = FileRole::Raw;
                raw.file_path = "/lib/" + a.asset.id + ".CR3";
                auto sidecar = raw;
                sidecar.id = a.asset.id + "-xmp";
                sidecar.file_role = FileRole::Sidecar;
                sidecar.file_path = "/lib/" + a.asset.id + ".xmp";
                a.files = {sidecar, raw, raster};
            }
            ASSERT_TRUE(AssetRepository::create_asset(c, a.asset, a.files));
            // Leaves 120 photos out and 1083 in, which needs three rounds of at most 500 ids.
            if (i % 10 != 9) members.push_back(a.asset.id);
        }
        ASSERT_TRUE(db::SessionRepository::add_assets_to_session(c, "s", members));
        // p00042 is made at i = 345, so it is a member and has three files. The two turns differ
        // so that mixing up the columns would show.
        ASSERT_TRUE(
            c.exec("UPDATE assets SET rotation_intent = 90, rotation_applied = 270 WHERE id = 'p00042'"));

        auto listed = AssetRepository::list_assets_in_scope(c, "s");
        ASSERT_TRUE(listed) << listed.error().text();
        ASSERT_EQ(listed->size(), members.size());
        auto by_id = AssetRepository::get_assets_by_ids(c, members);
        ASSERT_TRUE(by_id);
        // get_assets_by_ids sorts only within a chunk, so its photos are looked up by id and not
        // compared by position. They are moved into the map, and by_id is not used after that.
        std::map<std::string, AssetWithFiles> expected;
        for (auto& a : *by_id)
            expected.emplace(a.asset.id, std::move(a));
        for (size_t i = 0; i < listed->size(); ++i) {
            const auto& a = (*listed)[i];
            SCOPED_TRACE(a.asset.id);
            if (i > 0) {
                // Each photo must come strictly after the one before it, which also rules out
                // repeats. Together with the equal count and the lookup below, this proves that
                // the list holds exactly the members.
                const auto& before = (*listed)[i - 1].asset;
                EXPECT_TRUE(before.created_at > a.asset.created_at ||
                            (before.created_at == a.asset.created_at && before.id < a.asset.id));
            }
            // Must stop the test on a foreign photo, since at() would throw for an id that is not
            // in the map.
            ASSERT_TRUE(expected.contains(a.asset.id));
            EXPECT_EQ(a.asset, expected.at(a.asset.id).asset);
            std::vector<FileRole> roles;
            for (const auto& f : a.files) {
                EXPECT_EQ(f.asset_id, a.asset.id);
                roles.push_back(f.file_role);
            }
            if (a.files.size() == 3) {
                EXPECT_EQ(roles, (std::vector<FileRole>{FileRole::Raster, FileRole::Raw, FileRole::Sidecar}));
            } else {
                EXPECT_EQ(roles, std::vector<FileRole>{FileRole::Raster});
            }
            EXPECT_EQ(a.files, expected.at(a.asset.id).files);
        }
        const auto turned = std::find_if(listed->begin(), listed->end(),
                                         [](const AssetWithFiles& a) { return a.asset.id == "p00042"; });
        ASSERT_NE(turned, listed->end());
        EXPECT_EQ(turned->asset.rotation_intent, 90u);
        EXPECT_EQ(turned->asset.rotation_applied, 270u);
    });
}

TEST_F(Assets, UnanalysedPhotosLeaveOutVideosRejectsMissingAndDoneWork) {
    on_writer([](db::Connection& c) {
        struct Case {
            const char* id;
            const char* role;
            const char* state;
            const char* status;
            const char* analysis;  // status and labels_version, or nullptr
            int labels;
            bool printed;  // the picture print made (an empty one: the picture could not be printed)
            bool listed;
        };
        // The labels version that counts as done is 2 here. An offline photo is still listed while
        // a missing one is not, and a failed analysis is listed again even though its labels and
        // print are in place.
        const Case cases[] = {
            {"fresh", "raster", "unreviewed", "available", nullptr, 0, false, true},
            {"video", "video", "unreviewed", "available", nullptr, 0, false, false},
            {"reject", "raster", "rejected", "available", nullptr, 0, false, false},
            {"missing", "raw", "picked", "missing", nullptr, 0, false, false},
            {"offline", "raw", "picked", "offline", nullptr, 0, false, true},
            {"failed", "raster", "unreviewed", "available", "failed", 2, true, true},
            {"old_labels", "raster", "unreviewed", "available", "completed", 1, true, true},
            {"done", "raster", "unreviewed", "available", "completed", 2, true, false},
            // Analysed before photos were printed: analysed again, for the print.
            {"unprinted", "raster", "unreviewed", "available", "completed", 2, false, true},
        };
        for (const auto& k : cases) {
            auto a = sample_asset(k.id, 1, std::string("/lib/") + k.id);
            a.asset.selection_state = from_word_or(k.state, SelectionState::Unreviewed);
            a.asset.status = from_word_or(k.status, AssetStatus::Available);
            a.files[0].file_role = from_word_or(k.role, FileRole::Raster);
            ASSERT_TRUE(AssetRepository::create_asset(c, a.asset, a.files));
            if (k.analysis) {
                // CASE without ELSE gives NULL when no print was made, whereas X'' is an empty
                // value that is not NULL. That difference separates "unprinted", which is listed
                // again, from "done", which is not.
                auto stmt = c.prepare(
                    "INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, "
                    "status, labels_version, created_at, updated_at, picture_print) "
                    "VALUES (?, 'p', 'm', 'v', ?, ?, 0, 0, CASE WHEN ? THEN X'' END)");
                stmt->bind(1, k.id).bind(2, k.analysis).bind(3, k.labels).bind(4, k.printed);
                ASSERT_TRUE(stmt->run());
            }
        }
        auto listed = AssetRepository::list_unanalyzed_photo_ids(c, std::nullopt);
        ASSERT_TRUE(listed);
        // All photos share one creation time, so the ids are sorted to compare the set without
        // relying on an order.
        std::sort(listed->begin(), listed->end());
        EXPECT_EQ(*listed,
                  (std::vector<std::string>{"failed", "fresh", "offline", "old_labels", "unprinted"}));

        Session s;
        s.id = "s";
        s.name = "s";
        s.destination_dir = "/lib";
        ASSERT_TRUE(db::SessionRepository::create_folder_session(c, s));
        ASSERT_TRUE(db::SessionRepository::add_assets_to_session(c, "s", {"fresh", "done"}));
        // Both filters apply together: "done" is a member but finished, and the other waiting
        // photos are not members.
        EXPECT_EQ(*AssetRepository::list_unanalyzed_photo_ids(c, "s"), (std::vector<std::string>{"fresh"}));
        EXPECT_TRUE(AssetRepository::list_unanalyzed_photo_ids(c, "nope")->empty());
    });
}

TEST_F(Assets, Metadata) {
    on_writer([](db::Connection& c) {
        auto a = sample_asset("a", 1, "/lib/a");
        ASSERT_TRUE(AssetRepository::create_asset(c, a.asset, a.files));
        // An asset without a metadata row gives an empty optional, not an error.
        EXPECT_FALSE(AssetRepository::get_metadata(c, "a")->has_value());
        ASSERT_TRUE(c.exec(
            "INSERT INTO asset_metadata (asset_id, camera_make, camera_model, iso, aperture, capture_date) "
            "VALUES ('a', 'Acme', 'X1', 200, 'f/2', 1700000000000)"));
        auto m = AssetRepository::get_metadata(c, "a");
        ASSERT_TRUE(m && m->has_value());
        EXPECT_EQ((*m)->camera_label(), "Acme X1");
        EXPECT_EQ((*m)->iso, 200u);
        // The INSERT names no lens, so the column is NULL and must read as absent, not as an empty
        // text.
        EXPECT_EQ((*m)->lens, std::nullopt);
        EXPECT_EQ((*m)->capture_date, 1700000000000);
        // Needs no WHERE because this is the only metadata row. A single lookup reports the
        // unreadable value as an error.
        ASSERT_TRUE(c.exec("UPDATE asset_metadata SET iso = -5"));
        EXPECT_EQ(AssetRepository::get_metadata(c, "a").error().code, AppErrorCode::DatabaseError);
    });
}

TEST_F(Assets, MetadataOfManyPhotosSkipsOnlyTheUnreadableRows) {
    on_writer([this](db::Connection& c) {
        add_many(c, 501);
        ASSERT_TRUE(
            c.exec("INSERT INTO asset_metadata (asset_id, camera_make, iso) "
                   "SELECT id, 'Acme', 100 FROM assets"));
        // One row past the first chunk of 500 and one inside it cannot be read.
        ASSERT_TRUE(c.exec("UPDATE asset_metadata SET iso = -5 WHERE asset_id IN ('p00007', 'p00500')"));
        std::vector<std::string> ids;
        for (int i = 0; i <= 500; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "p%05d", i);
            ids.push_back(id);
        }
        ids.push_back("ghost");
        auto found = AssetRepository::metadata_of(c, ids);
        ASSERT_TRUE(found) << found.error().text();
        // 501 photos have metadata and two rows are unreadable, which leaves 499; the unknown id
        // adds nothing.
        EXPECT_EQ(found->size(), 499u);
        EXPECT_FALSE(found->contains("p00007"));
        EXPECT_FALSE(found->contains("p00500"));
        EXPECT_FALSE(found->contains("ghost"));
        // p00499 is the last id of the first chunk, so an unreadable row in the same chunk must
        // not take its neighbours with it.
        ASSERT_TRUE(found->contains("p00499"));
        EXPECT_EQ(found->at("p00499").camera_make, "Acme");
        EXPECT_EQ(found->at("p00499").iso, 100u);
        EXPECT_TRUE(AssetRepository::metadata_of(c, {})->empty());
    });
}

// Many photos share one transaction, yet each is still stored whole or not at all: the one whose
// rows are refused leaves nothing behind, and those before and after it stay.
TEST_F(Assets, AssetsStoredTogetherFailOneByOne) {
    on_writer([](db::Connection& c) {
        model::AssetMetadata facts;
        facts.camera_make = "Acme";
        std::vector<AssetRepository::NewAsset> batch;
        for (const char* id : {"a", "refused", "b", "same-path", "c"}) {
            auto photo = sample_asset(id, 1, std::string("/lib/") + id + ".jpg");
            facts.asset_id = id;
            // facts is copied into the batch with the current photo's id, so the one object can
            // serve all five photos.
            batch.push_back({photo.asset, photo.files, facts});
        }
        // Facts naming no catalogued asset, and a file path another photo of the batch took.
        batch[1].metadata->asset_id = "nobody";
        batch[3].files[0].file_path = "/lib/a.jpg";
        auto outcomes = AssetRepository::create_assets(c, batch);
        // The call as a whole succeeds although two photos are refused; the refusals appear only
        // in the outcomes, which follow the order of the batch.
        ASSERT_TRUE(outcomes) << outcomes.error().text();
        std::vector<bool> stored;
        for (const auto& outcome : *outcomes)
            stored.push_back(outcome.ok());
        EXPECT_EQ(stored, (std::vector<bool>{true, false, true, false, true}));
        // The shared transaction must be closed on return, even after refusals, so that the
        // connection is ready for the next caller.
        EXPECT_FALSE(c.in_transaction());
        EXPECT_EQ(*corvane::test::scalar_text(
                      c, "SELECT group_concat(id, ',') FROM (SELECT id FROM assets ORDER BY id)"),
                  "a,b,c");
        // One file and one metadata row remain for each of a, b and c, so the refused photos left
        // no partial rows behind their missing assets.
        EXPECT_EQ(*corvane::test::scalar(c, "SELECT COUNT(*) FROM asset_files"), 3);
        EXPECT_EQ(*corvane::test::scalar(c, "SELECT COUNT(*) FROM asset_metadata"), 3);
    });
}

TEST_F(Assets, APhotoWithCameraFactsIsStoredWholeOrNotAtAll) {
    on_writer([](db::Connection& c) {
        auto kept = sample_asset("a", 1, "/lib/a.jpg");
        model::AssetMetadata facts;
        facts.asset_id = "a";
        facts.camera_make = "Acme";
        facts.capture_date = 1700000000000;
        ASSERT_TRUE(AssetRepository::create_photo(c, kept.asset, kept.files, facts));
        EXPECT_EQ((*AssetRepository::get_metadata(c, "a"))->capture_date, 1700000000000);
        auto bare = sample_asset("b", 2, "/lib/b.jpg");
        // Without facts no metadata row is made, so the later lookup finds nothing instead of a
        // row of empty values.
        ASSERT_TRUE(AssetRepository::create_photo(c, bare.asset, bare.files, std::nullopt));
        EXPECT_FALSE(AssetRepository::get_metadata(c, "b")->has_value());

        // Facts that cannot be stored (they name no catalogued asset) take the asset with them.
        auto lost = sample_asset("c", 3, "/lib/c.jpg");
        facts.asset_id = "nobody";
        // The asset and its file are valid on their own, so only the facts can cause this failure,
        // and neither the asset nor the file row may remain.
        ASSERT_FALSE(AssetRepository::create_photo(c, lost.asset, lost.files, facts));
        EXPECT_FALSE(AssetRepository::get_asset(c, "c")->has_value());
        EXPECT_EQ(*corvane::test::scalar(c, "SELECT COUNT(*) FROM asset_files WHERE asset_id = 'c'"), 0);
    });
}
