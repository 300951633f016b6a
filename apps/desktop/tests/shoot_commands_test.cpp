/*
 * Drives the commands of a shoot through the desktop's command layer, on a catalogue with one
 * shoot of two photos and a video. Ratings, decisions, colours and turns are made, read back as
 * items and undone one batch at a time; the automatic cull is previewed, run and read back. The
 * other tests pin how commands say no: arguments that can't be read are Rejected with plain text,
 * while an operation that refuses is Failed with the error as JSON.
 */
#include <gtest/gtest.h>

#include "command_support.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/text.hpp"

namespace corvane::desktop {
namespace {

using nlohmann::json;

// A shoot "s" of two JPEG photos and one video.
class ShootCommands : public ::testing::Test {
  protected:
    // The shoot and the photos must be stored before the last call, which ties them together by
    // id. A failure at any step leaves through CV_TRY and fails the assertion around it.
    void SetUp() override {
        ASSERT_TRUE(d.catalogue.db->with_conn([&](core::db::Connection& c) -> core::Status {
            core::model::Session s;
            s.id = "s";
            s.name = "Shoot";
            s.destination_dir = d.catalogue.dir.str();
            CV_TRY(core::db::SessionRepository::create_folder_session(c, s));
            int64_t at = 0;
            for (const auto& [id, name, role] : {std::tuple{"a", "a.jpg", core::model::FileRole::Raster},
                                                 std::tuple{"b", "b.jpg", core::model::FileRole::Raster},
                                                 std::tuple{"v", "v.mov", core::model::FileRole::Video}}) {
                // The number rises with each asset, 60000, 120000 and 180000, so no two share it.
                auto asset = test::sample_asset(id, at += 60'000, d.catalogue.dir.write(name));
                // The role is what makes "v" a video; the sample asset is otherwise built the same
                // way for all three.
                asset.files[0].file_role = role;
                CV_TRY(core::db::AssetRepository::create_asset(c, asset.asset, asset.files));
            }
            return core::db::SessionRepository::add_assets_to_session(c, "s", {"a", "b", "v"});
        }));
    }
    test::Desktop d;
};

TEST_F(ShootCommands, DecisionsAndTheirUndoThroughTheCommands) {
    // The spaces around the shoot's id are trimmed. Both photos are rated in one call, which makes
    // one batch to undo, not two.
    auto rated = d.ok("review_set_rating", {{"sessionId", "  s "}, {"assetIds", {"a", "b"}}, {"rating", 4}});
    EXPECT_EQ(rated["changed"], json({"a", "b"}));
    auto kept = d.ok("review_set_decision", {{"sessionId", "s"}, {"assetIds", {"a"}}, {"decision", "kept"}});
    ASSERT_TRUE(kept["batch_id"].is_string());
    auto coloured = d.ok("review_set_color", {{"sessionId", "s"}, {"assetIds", {"b"}}, {"color", "purple"}});
    EXPECT_EQ(coloured["changed"], json({"b"}));
    auto turned = d.ok("review_rotate", {{"sessionId", "s"}, {"assetIds", {"a"}}, {"clockwise", 270}});
    EXPECT_EQ(turned["blocked"], json::array());

    // The changes add up: "a" carries its rating, decision and turn together, and "b" has its
    // colour.
    auto items = d.ok("review_items", {{"sessionId", "s"}});
    ASSERT_EQ(items.size(), 2u);  // the video is not reviewed
    EXPECT_EQ(items[0]["asset_id"], "a");
    EXPECT_EQ(items[0]["decision"], "kept");
    EXPECT_EQ(items[0]["rating"], 4);
    EXPECT_EQ(items[0]["rotation_intent"], 270);
    EXPECT_EQ(items[1]["color_label"], "purple");

    // Undo takes the newest batch first: the turn, the colour, the decision, then the rating. Four
    // changes need four calls, and the fifth finds nothing left and answers null.
    EXPECT_EQ(d.ok("review_undo_decision", {{"sessionId", "s"}})["asset_ids"], json({"a"}));  // the turn
    d.ok("review_undo_decision", {{"sessionId", "s"}});
    d.ok("review_undo_decision", {{"sessionId", "s"}});
    d.ok("review_undo_decision", {{"sessionId", "s"}});
    EXPECT_TRUE(d.ok("review_undo_decision", {{"sessionId", "s"}}).is_null());
}

TEST_F(ShootCommands, RefusalsBeforeAndInsideTheOperation) {
    struct Case {
        const char* command;
        json args;
        Reply::Kind kind;
        std::string text;  // the AppError message, or the start of the plain text
    };
    // The kind shows how far a call got. A rating of 6 can be read as an argument and is refused
    // by the operation, so it is Failed; 256 and 2.5 don't fit the argument at all and are
    // Rejected. In the same way a turn of 45 is Failed and one of -90 is Rejected.
    const Case cases[] = {
        {"review_set_rating",
         {{"sessionId", "   "}, {"assetIds", {"a"}}, {"rating", 3}},
         Reply::Kind::Failed,
         "No shoot selected"},
        {"review_set_rating",
         {{"sessionId", "s"}, {"assetIds", {"a"}}, {"rating", 6}},
         Reply::Kind::Failed,
         "A rating is 0 to 5 stars, got 6"},
        {"review_set_rating",
         {{"sessionId", "s"}, {"assetIds", {"a"}}, {"rating", 256}},
         Reply::Kind::Rejected,
         "invalid args `rating` for command `review_set_rating`"},
        {"review_set_rating",
         {{"sessionId", "s"}, {"assetIds", {"a"}}, {"rating", 2.5}},
         Reply::Kind::Rejected,
         "invalid args `rating` for command `review_set_rating`"},
        {"review_rotate",
         {{"sessionId", "s"}, {"assetIds", {"a"}}, {"clockwise", 45}},
         Reply::Kind::Failed,
         "Rotation must be a multiple of 90 degrees, got 45"},
        {"review_rotate",
         {{"sessionId", "s"}, {"assetIds", {"a"}}, {"clockwise", -90}},
         Reply::Kind::Rejected,
         "invalid args `clockwise` for command `review_rotate`"},
        {"review_set_decision",
         {{"sessionId", "s"}, {"assetIds", {"a"}}, {"decision", "picked"}},
         Reply::Kind::Rejected,
         "invalid args `decision` for command `review_set_decision`"},
        {"review_set_color",
         {{"sessionId", "s"}, {"assetIds", {"a"}}, {"color", "teal"}},
         Reply::Kind::Rejected,
         "invalid args `color` for command `review_set_color`"},
        {"review_set_decision",
         {{"sessionId", "s"}, {"assetIds", {"a", "a"}}, {"decision", "kept"}},
         Reply::Kind::Failed,
         "Photo a is not part of this shoot (or listed twice)"},
        {"review_set_decision",
         {{"sessionId", "s"}, {"assetIds", {"v"}}, {"decision", "kept"}},
         Reply::Kind::Failed,
         "v is a video: videos are not reviewed"},
        {"auto_cull_run",
         {{"sessionId", "s"}, {"settings", {{"keep_own", true}}}},
         Reply::Kind::Rejected,
         "invalid args `settings` for command `auto_cull_run`"},
    };
    for (const auto& c : cases) {
        const auto reply = d.call(c.command, c.args);
        EXPECT_EQ(reply.kind, c.kind) << c.command << " " << c.args.dump() << ": " << reply.body;
        // The message of a Failed reply must match in full, a Rejected one just at its start,
        // since the rest is left open here.
        if (c.kind == Reply::Kind::Failed) {
            EXPECT_EQ(json::parse(reply.body)["message"], c.text) << c.args.dump();
        } else {
            EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
        }
    }
    // None of the refused ratings may have reached the photo.
    EXPECT_TRUE(d.ok("review_items", {{"sessionId", "s"}})[0]["rating"] == 0);
}

// A command that changes a shoot, a scope or a person it cannot find says so, unless finding nothing to
// change is an answer of its own: no batch left to undo, a person or face already gone.
TEST_F(ShootCommands, ChangesToAShootOrScopeThatIsNotThereAnswerNotFound) {
    // An id of 8 MiB: the message must repeat only its first part, up to kEchoLimit, and mark the
    // cut with an ellipsis.
    const std::string huge(8 << 20, 'x');
    struct Case {
        const char* command;
        json args;
        std::optional<std::string> not_found;  // none: answered null
    };
    // The face commands say "Session" where the others say "Shoot". Ids are trimmed before they
    // are repeated, as " nope " shows. Shoot "s" exists but has no batch yet, so its undo is
    // answered with null and not with an error.
    const Case cases[] = {
        {"review_undo_decision", {{"sessionId", " nope "}}, "Shoot with ID 'nope' was not found"},
        {"review_analyze", {{"sessionId", "nope"}}, "Shoot with ID 'nope' was not found"},
        {"review_read_text", {{"sessionId", "nope"}}, "Shoot with ID 'nope' was not found"},
        {"faces_scan", {{"sessionId", "nope"}}, "Session with ID 'nope' was not found"},
        {"faces_clear", {{"sessionId", "nope"}}, "Session with ID 'nope' was not found"},
        {"review_undo_decision",
         {{"sessionId", huge}},
         "Shoot with ID '" + huge.substr(0, core::text::kEchoLimit) + "\u2026' was not found"},
        {"review_undo_decision", {{"sessionId", "s"}}, std::nullopt},
        {"faces_clear", {{"sessionId", "s"}}, std::nullopt},
        {"person_rename", {{"personId", "nobody"}, {"label", "Anna"}}, std::nullopt},
        {"person_remove_face", {{"faceId", "no-face"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Cut to 64 characters, as the huge id would otherwise fill the test's output.
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump().substr(0, 64));
        const auto reply = d.call(c.command, c.args);
        if (c.not_found) {
            ASSERT_EQ(reply.kind, Reply::Kind::Failed) << reply.body.substr(0, 64);
            // The whole object is compared, so an extra field or details other than null would
            // fail as well.
            EXPECT_EQ(json::parse(reply.body),
                      json({{"code", "NOT_FOUND"}, {"details", nullptr}, {"message", *c.not_found}}));
        } else {
            ASSERT_EQ(reply.kind, Reply::Kind::Ok) << reply.body;
            EXPECT_EQ(reply.body, "null");
        }
    }
}

TEST_F(ShootCommands, AnAutomaticCullIsPreviewedRunAndUndoneLikeAnyBatch) {
    const json settings = {{"strictness", "standard"}};
    auto preview = d.ok("auto_cull_preview", {{"sessionId", "s"}, {"settings", settings}});
    // The count is 2 and not 3: the video is left out.
    EXPECT_EQ(preview["counts"]["not_sorted"], 2);  // nothing analysed: nothing judged
    auto run = d.ok("auto_cull_run", {{"sessionId", "s"}, {"settings", settings}});
    ASSERT_TRUE(run.is_array());
    // A run answers with a pair: the same summary the preview gave for these settings, then the
    // change it made. Nothing could be judged, so nothing changed and there is no batch id.
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[0], preview);
    EXPECT_TRUE(run[1]["batch_id"].is_null());
    // The state gives back the settings the run was made with, and each photo's category under its
    // id.
    auto state = d.ok("auto_cull_state", {{"sessionId", "s"}});
    EXPECT_EQ(state["settings"]["strictness"], "standard");
    EXPECT_EQ(state["photos"]["a"]["category"], "not_sorted");
}

}  // namespace
}  // namespace corvane::desktop
