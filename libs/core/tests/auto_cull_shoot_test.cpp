/*
 * Takes a whole cull through a catalogue: photos with stored analyses go in, run classifies them,
 * writes ratings and colours, and stores the run with its results, and state reads the newest live
 * run back. Changes made by a run form one batch in the decision history, so the ordinary undo can
 * take them back, and a run that changes nothing has no batch. The tests check both the returned
 * summaries and the stored rows. Settings are also read from JSON, with their defaults and
 * refusals.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/auto_cull/shoot.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/decision_history_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/decisions.hpp"
#include "support.hpp"
#include "support_sql.hpp"

using namespace corvane::core;
using namespace corvane::core::auto_cull;
using nlohmann::json;

namespace {

// The catalogue and the photo counter are members, and the framework builds a new fixture for each
// test, so no test sees another's rows and the first photo is at time 0.
class ShootCull : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(corvane::test::add_folder_shoot(*cat.db, "s", "/shoot")); }
    // A photo an hour after the previous one, analysed with the given sharpness unless `analysed` is false.
    void photo(const std::string& id, float sharpness, bool analysed = true) {
        // An hour between photos keeps them from being stacked, so none becomes a duplicate.
        const int64_t at = static_cast<int64_t>(photos_++) * 3'600'000;
        auto a = corvane::test::sample_asset(id, at, "/shoot/" + id + ".jpg");
        ASSERT_TRUE(cat.db->with_conn([&](db::Connection& c) -> Status {
            CV_TRY(db::AssetRepository::create_asset(c, a.asset, a.files));
            CV_TRY(db::SessionRepository::add_assets_to_session(c, "s", {id}));
            // Leaving here writes no analysis row, which is what makes the photo count as not
            // analysed. The asset and its place in the shoot are already stored.
            if (!analysed) return ok();
            CV_ASSIGN(
                auto stmt,
                c.prepare("INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, status, "
                          "sharpness_score, quality_score, created_at, updated_at) "
                          "VALUES (?, 'p', 'm', 'v', 'completed', ?, 60, 0, 0)"));
            // Quality is 60 for all photos, so sharpness alone separates them.
            stmt.bind(1, id).bind(2, static_cast<double>(sharpness));
            return stmt.run();
        }));
    }
    // Reads a single number, so it also serves for a rating or for a comparison, which SQLite
    // gives as 0 or 1. A failed read is reported here as well as returned as -1, because a caller
    // that expects inequality would accept -1.
    int64_t count(const std::string& sql) {
        auto v = cat.db->with_read([&](db::Connection& c) { return corvane::test::scalar(c, sql); });
        EXPECT_TRUE(v) << (v ? "" : v.error().text());
        return v ? *v : -1;
    }
    // The mapping is left at its default.
    CullSettings settings(bool keep_own = true) {
        CullSettings s;
        s.strictness = Strictness::Standard;
        s.keep_own = keep_own;
        return s;
    }
    corvane::test::Catalogue cat;
    int photos_ = 0;
};

}  // namespace

// Both photos still get a result row, with empty written marks, and the run is stored without a
// batch.
TEST_F(ShootCull, NothingAnalysedChangesNothingButIsStillARun) {
    photo("a", 0, false);
    photo("b", 0, false);
    auto result = run(*cat.db, "s", settings());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->first.changed, 0u);
    EXPECT_EQ(result->first.counts.at(Category::NotSorted), 2u);
    EXPECT_FALSE(result->second.batch_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM auto_cull_runs WHERE batch_id IS NULL"), 1);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM asset_auto_cull WHERE written_rating IS NULL AND written_color IS NULL"),
        2);
    // ordered_json keeps the keys in the order they were added, where plain json would sort them.
    // Categories with no photos are listed with 0.
    EXPECT_EQ(
        nlohmann::ordered_json(result->first).dump(),
        R"({"counts":{"highlight":0,"selected":0,"blurry":0,"eyes_closed":0,"duplicate":0,"not_sorted":2},"protected":0,"changed":0})");
}

// The photos cover three outcomes: 300 becomes the five-star highlight, 20 is very soft and marked
// red, and 200 lies between.
TEST_F(ShootCull, ARunIsOneUndoableBatchAndTheStateFollowsIt) {
    photo("sharp", 300);
    photo("soft", 20);
    photo("fine", 200);
    auto preview_summary = preview(*cat.db, "s", settings());
    ASSERT_TRUE(preview_summary);
    // A preview reports the same number of changes as the run that follows, but stores no run.
    EXPECT_EQ(count("SELECT COUNT(*) FROM auto_cull_runs"), 0);

    auto first = run(*cat.db, "s", settings());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->first.changed, preview_summary->changed);
    ASSERT_TRUE(first->second.batch_id);
    // rfind with position 0 can match only at the start, so this tests the prefix that later
    // identifies the cull's own changes.
    EXPECT_EQ(first->second.batch_id->rfind("auto-cull:", 0), 0u);
    EXPECT_EQ(count("SELECT rating FROM assets WHERE id = 'sharp'"), 5);
    EXPECT_EQ(count("SELECT color_label = 'red' FROM assets WHERE id = 'soft'"), 1);

    // The marks already have the wanted values, so nothing is written and there is no batch, yet
    // the run itself is stored.
    auto again = run(*cat.db, "s", settings());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first.changed, 0u);
    EXPECT_FALSE(again->second.batch_id);

    auto shown = state(*cat.db, "s");
    ASSERT_TRUE(shown);
    ASSERT_TRUE(shown->settings);
    EXPECT_EQ(*shown->settings, settings());
    EXPECT_EQ(shown->photos.at("soft").category, Category::Blurry);
    // The score is dumped from the value itself, so the check does not depend on how a float is
    // printed.
    EXPECT_EQ(nlohmann::ordered_json(shown->photos.at("soft")).dump(),
              R"({"category":"blurry","reasons":[{"kind":"very_soft"}],"score":)" +
                  nlohmann::ordered_json(shown->photos.at("soft").score).dump() + R"(,"protected":false})");

    // The second run changed nothing, so the newest batch is the first run's; undoing it hides that run.
    auto undone = decisions::undo_last(*cat.db, "s");
    ASSERT_TRUE(undone && undone->has_value());
    EXPECT_EQ((*undone)->batch_id, *first->second.batch_id);
    EXPECT_EQ(count("SELECT rating FROM assets WHERE id = 'sharp'"), 0);
    auto after = state(*cat.db, "s");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->ran_at.has_value());  // the second run, never undone, is now the newest live one
}

// The three photos are marked in three ways: by the user with history, with no history at all, and
// by an earlier cull. The first two are protected. Only the last may be changed, because its
// newest changes carry the "auto-cull:" prefix.
TEST_F(ShootCull, KeepOwnProtectsWhatTheUserMarked) {
    photo("rated_by_user", 300);
    photo("coloured_only", 300);
    photo("marked_by_cull", 300);
    ASSERT_TRUE(decisions::set_rating(*cat.db, "s", {"rated_by_user"}, 4));
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) -> Status {
        // Written past the history on purpose: a mark whose origin is not recorded counts as the
        // user's own.
        CV_TRY(c.exec("UPDATE assets SET color_label = 'green' WHERE id = 'coloured_only'"));
        CV_TRY(c.exec("UPDATE assets SET rating = 1, color_label = 'red' WHERE id = 'marked_by_cull'"));
        return db::DecisionHistoryRepository::record(
            c, "auto-cull:old", "s",
            {{"marked_by_cull", db::DecisionField::Rating, "0", "1"},
             {"marked_by_cull", db::DecisionField::ColorLabel, "none", "red"}});
    }));
    auto kept = run(*cat.db, "s", settings(true));
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(kept->first.protected_count, 2u);
    EXPECT_EQ(kept->second.changed, (std::vector<std::string>{"marked_by_cull"}));
    EXPECT_EQ(count("SELECT rating FROM assets WHERE id = 'rated_by_user'"), 4);
    EXPECT_TRUE(state(*cat.db, "s")->photos.at("rated_by_user").protected_photo);

    // Without keep_own nothing is protected, and the user's four stars are replaced.
    auto overruled = run(*cat.db, "s", settings(false));
    ASSERT_TRUE(overruled);
    EXPECT_EQ(overruled->first.protected_count, 0u);
    EXPECT_NE(count("SELECT rating FROM assets WHERE id = 'rated_by_user'"), 4);
}

// Strictness is the one required key, in lower case. Unknown keys are ignored, keep_own defaults
// to true and a missing mapping takes the default one.
TEST_F(ShootCull, SettingsFromJson) {
    auto defaults = settings_from_json(json::parse(R"({"strictness":"more","extra":1})"));
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->strictness, Strictness::More);
    EXPECT_TRUE(defaults->keep_own);
    EXPECT_EQ(defaults->mapping, CullMapping{});
    EXPECT_FALSE(settings_from_json(json::parse(R"({"keep_own":false})")));
    EXPECT_FALSE(settings_from_json(json::parse(R"({"strictness":"Standard"})")));
    const auto mapping = R"({"strictness":"strict","keep_own":false,"mapping":{
        "highlight":{"rating":9,"color":"purple"},"selected":{"rating":2,"color":"none"},
        "blurry":{"rating":0,"color":"red"},"eyes_closed":{"rating":0,"color":"red"},
        "duplicate":{"rating":1,"color":"yellow"}}})";
    auto custom = settings_from_json(json::parse(mapping));
    ASSERT_TRUE(custom) << custom.error().message;
    EXPECT_EQ(custom->mapping.highlight, (Mark{5, model::ColorLabel::Purple}));  // never above five stars
    // Writing the settings out and reading them again must give the same mapping, including the
    // rating already lowered from 9 to 5.
    EXPECT_EQ(settings_from_json(json::parse(settings_to_json_text(*custom)))->mapping, custom->mapping);
    // A mapping must name all five categories; a partial one is refused and not filled up with
    // defaults.
    EXPECT_FALSE(settings_from_json(
        json::parse(R"({"strictness":"strict","mapping":{"highlight":{"rating":1,"color":"red"}}})")));
    // This mapping is complete, so the unknown colour alone causes the refusal. Stored rows are
    // treated more gently: there an unknown colour is read as none.
    EXPECT_FALSE(settings_from_json(
        json::parse(R"({"strictness":"strict","mapping":{"highlight":{"rating":1,"color":"teal"},
        "selected":{"rating":2,"color":"none"},"blurry":{"rating":0,"color":"red"},"eyes_closed":{"rating":0,"color":"red"},
        "duplicate":{"rating":1,"color":"yellow"}}})")));
}

// run prunes as it goes, so the eleventh run pushes out the first. With one photo per run, ten
// results are left as well. Runs that change nothing count towards the ten.
TEST_F(ShootCull, AShootKeepsItsTenNewestRuns) {
    photo("a", 300);
    for (int i = 0; i < 11; ++i)
        ASSERT_TRUE(run(*cat.db, "s", settings()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM auto_cull_runs"), 10);
    EXPECT_EQ(count("SELECT COUNT(*) FROM asset_auto_cull"), 10);
}
