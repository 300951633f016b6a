/*
 * Drives the review decisions on photos (rating, kept or rejected, colour, rotation) and their
 * undo through a real catalogue. A change names a shoot and a list of photos; what really changes
 * is written to the asset rows and, under one batch id, to decision_history with the value before
 * and after. undo_last takes back the newest batch of a shoot and, called again, works backwards
 * until nothing is left. The tests call these functions and then read the tables with plain SQL,
 * so they check what is stored and not just what is answered.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/decision_history_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/decisions.hpp"
#include "support.hpp"
#include "support_sql.hpp"

using namespace corvane::core;
using namespace corvane::core::decisions;
using model::FileRole;

namespace {

// Gives each test a fresh catalogue with the shoot s. Its members cover the cases the rules tell
// apart: a plain JPEG, a JPEG with its raw file, a HEIC, a lone raw file and a video. The photo
// outsider is in the catalogue but not in the shoot.
class Decisions : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvane::test::add_folder_shoot(*cat.db, "s", "/shoot"));
        add("jpg", {{FileRole::Raster, "a.jpg"}}, 1);
        add("pair", {{FileRole::Raster, "b.JPG"}, {FileRole::Raw, "b.CR2"}}, 2);
        add("heic", {{FileRole::Raster, "c.heic"}}, 3);
        add("raw", {{FileRole::Raw, "d.NEF"}}, 4);
        add("clip", {{FileRole::Video, "e.mov"}}, 5);
        add("outsider", {{FileRole::Raster, "f.jpg"}}, 6, false);
    }
    // Creates one asset with a row per file, and adds it to the shoot unless member is false. File
    // ids are built from the asset id and the name, so pair gets pair/b.JPG and pair/b.CR2, both
    // pointing to the same asset.
    void add(const std::string& id, std::vector<std::pair<FileRole, std::string>> files, int64_t created_at,
             bool member = true) {
        model::Asset asset;
        asset.id = id;
        asset.created_at = created_at;
        std::vector<model::AssetFile> rows;
        for (auto& [role, name] : files) {
            model::AssetFile f;
            f.id = id + "/" + name;
            f.asset_id = id;
            f.file_role = role;
            f.file_path = "/shoot/" + name;
            rows.push_back(f);
        }
        ASSERT_TRUE(cat.db->with_conn([&](db::Connection& c) -> Status {
            CV_TRY(db::AssetRepository::create_asset(c, asset, rows));
            if (!member) return ok();
            return db::SessionRepository::add_assets_to_session(c, "s", {id});
        }));
    }
    int64_t count(const std::string& sql) {
        auto v = cat.db->with_read([&](db::Connection& c) { return corvane::test::scalar(c, sql); });
        EXPECT_TRUE(v) << (v ? "" : v.error().text());
        // On failure -1 is returned, which no COUNT can give, so the caller's comparison fails as
        // well instead of reading an empty result.
        return v ? *v : -1;
    }
    std::string text(const std::string& sql) {
        auto v = cat.db->with_read([&](db::Connection& c) { return corvane::test::scalar_text(c, sql); });
        EXPECT_TRUE(v);
        return v ? *v : "";
    }
    corvane::test::Catalogue cat;
};

}  // namespace

TEST_F(Decisions, AGestureIsOneBatchAndUnchangedPhotosAreLeftOut) {
    auto first = set_rating(*cat.db, "s", {"jpg", "pair"}, 4);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->batch_id);
    EXPECT_EQ(first->changed, (std::vector<std::string>{"jpg", "pair"}));
    // The photo pair already has 4 stars, so only raw is changed and recorded, from 0 to 4.
    auto second = set_rating(*cat.db, "s", {"pair", "raw"}, 4);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->changed, (std::vector<std::string>{"raw"}));
    EXPECT_EQ(count("SELECT COUNT(DISTINCT batch_id) FROM decision_history"), 2);
    EXPECT_EQ(text("SELECT before_value || '>' || after_value FROM decision_history WHERE asset_id = 'raw'"),
              "0>4");
    EXPECT_EQ(count("SELECT rating FROM assets WHERE id = 'raw'"), 4);

    // With nothing to change the call still succeeds, but it has no batch id; an empty batch would
    // give undo a step that does nothing.
    auto nothing = set_rating(*cat.db, "s", {"pair"}, 4);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->batch_id);
    EXPECT_EQ(nlohmann::ordered_json(*nothing).dump(), R"({"batch_id":null,"changed":[],"blocked":[]})");
    auto empty = set_color(*cat.db, "s", {}, model::ColorLabel::Red);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->batch_id);
    // Three rows in total: jpg and pair from the first gesture, raw from the second.
    EXPECT_EQ(count("SELECT COUNT(*) FROM decision_history"), 3);
}

TEST_F(Decisions, RefusalsWriteNothing) {
    struct Case {
        Result<DecisionChange> result;
        std::string message;
    };
    // The calls run while this array is being built, so the loop below only compares their
    // results. In two cases a valid jpg stands beside a refused entry, to show that one bad entry
    // refuses the whole gesture. The last id is 10 MiB long, and the message must carry just its
    // first 200 characters and an ellipsis.
    Case cases[] = {
        {set_rating(*cat.db, "s", {"jpg"}, 6), "A rating is 0 to 5 stars, got 6"},
        {rotate(*cat.db, "s", {"jpg"}, 45), "Rotation must be a multiple of 90 degrees, got 45"},
        {set_decision(*cat.db, "s", {"jpg", "jpg"}, Decision::Kept),
         "Photo jpg is not part of this shoot (or listed twice)"},
        {set_color(*cat.db, "s", {"jpg", "outsider"}, model::ColorLabel::Blue),
         "Photo outsider is not part of this shoot (or listed twice)"},
        {set_rating(*cat.db, "s", {"clip"}, 3), "clip is a video: videos are not reviewed"},
        {set_rating(*cat.db, "s", {std::string(10 * 1024 * 1024, 'x')}, 3),
         "Photo " + std::string(200, 'x') + "\u2026 is not part of this shoot (or listed twice)"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.message;
        EXPECT_EQ(c.result.error().code, AppErrorCode::InvalidInput);
        EXPECT_EQ(c.result.error().message, c.message);
    }
    // These counts cover the six calls together: no history row was added, and none of the three
    // columns left its default.
    EXPECT_EQ(count("SELECT COUNT(*) FROM decision_history"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE rating != 0 OR color_label != 'none' OR "
                    "selection_state != 'unreviewed'"),
              0);
}

TEST_F(Decisions, KeptIsStoredAsPickedAndUndoWritesTheStoredWordBack) {
    ASSERT_TRUE(set_decision(*cat.db, "s", {"jpg"}, Decision::Rejected));
    auto kept = set_decision(*cat.db, "s", {"jpg", "pair"}, Decision::Kept);
    ASSERT_TRUE(kept);
    EXPECT_EQ(text("SELECT selection_state FROM assets WHERE id = 'pair'"), "picked");
    // Ordering by id gives the rows as they were written: jpg had been rejected, pair was
    // untouched. Undo depends on these separate before values.
    EXPECT_EQ(text("SELECT group_concat(before_value || '>' || after_value) FROM "
                   "(SELECT * FROM decision_history WHERE batch_id = '" +
                   *kept->batch_id + "' ORDER BY id)"),
              "rejected>picked,unreviewed>picked");
    auto undone = undo_last(*cat.db, "s");
    ASSERT_TRUE(undone && undone->has_value());
    // Undo goes through the batch from its newest row, so the photos come back in reverse order.
    EXPECT_EQ(**undone, (UndoneBatch{*kept->batch_id, {"pair", "jpg"}}));
    EXPECT_EQ(text("SELECT selection_state FROM assets WHERE id = 'jpg'"), "rejected");
    auto older = undo_last(*cat.db, "s");
    ASSERT_TRUE(older && older->has_value());
    EXPECT_EQ(text("SELECT selection_state FROM assets WHERE id = 'jpg'"), "unreviewed");
    // With both batches undone there is nothing left, which is a success holding no value. A shoot
    // without history answers the same way.
    EXPECT_EQ(*undo_last(*cat.db, "s"), std::nullopt);
    EXPECT_EQ(*undo_last(*cat.db, "other-shoot"), std::nullopt);
}

TEST_F(Decisions, TurnsAddUpAndPhotosThatCannotTurnAreBlocked) {
    // The starting turn is set by direct SQL, so it has no history row and undo must stop at 270,
    // not at 0.
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) {
        return c.exec("UPDATE assets SET rotation_intent = 270 WHERE id = 'jpg'");
    }));
    auto turned = rotate(*cat.db, "s", {"jpg", "heic", "raw"}, 180);
    ASSERT_TRUE(turned) << turned.error().text();
    // The turn wraps at a full circle: 270 + 180 = 450, stored as 90. The HEIC is reported as
    // blocked with its reason and does not stop the others from turning.
    EXPECT_EQ(turned->changed, (std::vector<std::string>{"jpg", "raw"}));
    EXPECT_EQ(nlohmann::ordered_json(*turned)["blocked"].dump(), R"([["heic","format"]])");
    EXPECT_EQ(count("SELECT rotation_intent FROM assets WHERE id = 'jpg'"), 90);
    EXPECT_EQ(text("SELECT before_value || '>' || after_value FROM decision_history WHERE asset_id = 'jpg'"),
              "270>90");
    EXPECT_EQ(count("SELECT rotation_intent FROM assets WHERE id = 'heic'"), 0);

    // A turn of 360 leaves jpg at 90, so no batch is made, yet the HEIC is still reported as
    // blocked.
    auto full_circle = rotate(*cat.db, "s", {"jpg", "heic"}, 360);
    ASSERT_TRUE(full_circle);
    EXPECT_FALSE(full_circle->batch_id);
    EXPECT_EQ(full_circle->blocked.size(), 1u);

    // As the full circle left no batch, this takes back the turn by 180.
    ASSERT_TRUE(undo_last(*cat.db, "s"));
    EXPECT_EQ(count("SELECT rotation_intent FROM assets WHERE id = 'jpg'"), 270);
}

// Two key presses answered side by side: each change must read the value the other one wrote, so no
// turn is lost and every batch's "before" is what undo must put back.
TEST_F(Decisions, ChangesOfOnePhotoFromSeveralThreadsAreNeverLost) {
    constexpr int kThreads = 4;
    constexpr int kTurns = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTurns; ++i) {
                if (!rotate(*cat.db, "s", {"jpg"}, 90)) failed++;
                // Labels set to and fro by several threads: undo must find each batch's "before" right.
                if (!set_color(*cat.db, "s", {"pair"},
                               t % 2 ? model::ColorLabel::Red : model::ColorLabel::None))
                    failed++;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    ASSERT_EQ(failed.load(), 0);
    // The threads make 100 turns, 9000 degrees or 25 full circles, which would end at 0 like a
    // photo never turned. One more makes 9090 degrees, and 9090 % 360 = 90.
    ASSERT_TRUE(rotate(*cat.db, "s", {"jpg"}, 90));
    EXPECT_EQ(count("SELECT rotation_intent FROM assets WHERE id = 'jpg'"),
              (kThreads * kTurns + 1) * 90 % 360);
    EXPECT_EQ(count("SELECT COUNT(*) FROM decision_history WHERE asset_id = 'jpg'"), kThreads * kTurns + 1);
    // Each batch starts from the value the one before it left.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM decision_history h JOIN decision_history p ON p.asset_id = h.asset_id "
              "AND p.id = (SELECT MAX(id) FROM decision_history WHERE asset_id = h.asset_id AND id < h.id) "
              "WHERE h.before_value != p.after_value"),
        0);
    // Each undo uses up one batch, so the loop ends once the history is spent. Both photos must
    // then be back at their first values, which one wrong before value at the start of the chain
    // would prevent.
    while (true) {
        auto undone = undo_last(*cat.db, "s");
        ASSERT_TRUE(undone);
        if (!*undone) break;
    }
    EXPECT_EQ(count("SELECT rotation_intent FROM assets WHERE id = 'jpg'"), 0);
    EXPECT_EQ(text("SELECT color_label FROM assets WHERE id = 'pair'"), "none");
}

TEST_F(Decisions, UndoingAnAutomaticCullMarksItsRunUndone) {
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) -> Status {
        // Writes what a cull leaves behind: the new rating and its history row, in one transaction
        // so that neither exists without the other.
        CV_TRY(db::transaction(c, [&]() -> Status {
            CV_TRY(c.exec("UPDATE assets SET rating = 5 WHERE id = 'jpg'"));
            return db::DecisionHistoryRepository::record(c, "auto-cull:r1", "s",
                                                         {{"jpg", db::DecisionField::Rating, "0", "5"}});
        }));
        // The run carries the same batch id as the history row, and that shared id is what links
        // the two when the batch is undone.
        return c.exec(
            "INSERT INTO auto_cull_runs (id, session_id, created_at, algorithm_version, settings_json, "
            "batch_id) "
            "VALUES ('r1', 's', 1, 1, '{}', 'auto-cull:r1')");
    }));
    auto undone = undo_last(*cat.db, "s");
    ASSERT_TRUE(undone && undone->has_value());
    EXPECT_EQ((*undone)->batch_id, "auto-cull:r1");
    EXPECT_EQ(count("SELECT undone FROM auto_cull_runs WHERE id = 'r1'"), 1);
    EXPECT_EQ(count("SELECT rating FROM assets WHERE id = 'jpg'"), 0);
}

TEST_F(Decisions, SuggestedTurnsAreAdoptedOnlyWhenNoTurnIsPending) {
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) {
        // Just jpg qualifies. The others each miss one condition: pair already has a turn of 180
        // pending, raw has a suggestion of 0, and heic is of a format that cannot be turned. The
        // id ghost, passed below, has no asset at all.
        return c.exec(R"SQL(
            INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, status, created_at, updated_at,
                suggested_rotation) VALUES
                ('jpg', 'p', 'm', 'v', 'completed', 0, 0, 90),
                ('pair', 'p', 'm', 'v', 'completed', 0, 0, 90),
                ('raw', 'p', 'm', 'v', 'completed', 0, 0, 0),
                ('heic', 'p', 'm', 'v', 'completed', 0, 0, 90);
            UPDATE assets SET rotation_intent = 180 WHERE id = 'pair';
        )SQL");
    }));
    auto adopted = adopt_suggested_rotations(*cat.db, {"jpg", "pair", "raw", "heic", "ghost"});
    ASSERT_TRUE(adopted) << adopted.error().text();
    EXPECT_EQ(*adopted, 1u);
    EXPECT_EQ(count("SELECT rotation_intent FROM assets WHERE id = 'jpg'"), 90);
    EXPECT_EQ(count("SELECT rotation_intent FROM assets WHERE id = 'pair'"), 180);
    // Adopting a suggestion adds no history, so undo_last has no batch for it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM decision_history"), 0);
    EXPECT_EQ(*adopt_suggested_rotations(*cat.db, {}), 0u);
}

TEST_F(Decisions, TheShootsReviewStateLeavesOutVideos) {
    // Stores values the setters would not write, to show how reading copes: the rating 9 comes
    // back as 5, the unknown colour teal as None, and picked as Kept.
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) {
        return c.exec(
            "UPDATE assets SET rating = 9, color_label = 'teal', selection_state = 'picked' WHERE id = "
            "'raw'");
    }));
    auto items = shoot_decisions(*cat.db, "s");
    ASSERT_TRUE(items);
    std::vector<std::string> ids;
    for (const auto& i : *items)
        ids.push_back(i.asset_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"jpg", "pair", "heic", "raw"}));
    EXPECT_EQ(items->back(), (ItemDecision{"raw", Decision::Kept, 0, 0, 5, model::ColorLabel::None}));
}

TEST(DecisionUndo, AHistoryThatCannotBeReadIsADatabaseErrorNotNothingToUndo) {
    // Each case breaks the history at a later stage of reading it. In step the query prepares, but
    // json fails on malformed text when the row is computed; in row a row arrives, but its batch
    // id is the integer 7 where text is expected.
    const struct {
        const char* failing;
        const char* replacement;
    } cases[] = {
        {"prepare", ""},
        {"step",
         "CREATE VIEW decision_history AS SELECT json('{') AS batch_id, 's' AS session_id, 0 AS undone, "
         "1 AS id"},
        {"row",
         "CREATE VIEW decision_history AS SELECT 7 AS batch_id, 's' AS session_id, 0 AS undone, 1 AS id"},
    };
    for (const auto& c : cases) {
        // The renamed table stays renamed, so each case needs its own catalogue.
        corvane::test::Catalogue cat;
        ASSERT_TRUE(cat.db->with_conn([&](db::Connection& conn) -> Status {
            CV_TRY(conn.exec("ALTER TABLE decision_history RENAME TO decision_history_gone"));
            // A case without a replacement leaves no table or view named decision_history, so the
            // query cannot even be prepared.
            if (*c.replacement) CV_TRY(conn.exec(c.replacement));
            return ok();
        })) << c.failing;
        const auto undone = undo_last(*cat.db, "s");
        // A success has no error to inspect, so the failure is noted and the loop goes on to the
        // next case.
        if (undone) {
            ADD_FAILURE() << c.failing << ": answered as nothing to undo";
            continue;
        }
        EXPECT_EQ(undone.error().code, AppErrorCode::DatabaseError) << c.failing;
    }
}
