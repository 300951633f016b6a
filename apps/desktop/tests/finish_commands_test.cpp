/*
 * Runs the finish commands against real files in a scratch folder and checks what moves, what is
 * renamed and what an undo brings back. Each test marks photos as rejected, calls finish_run, and
 * hands the returned run_id to finish_undo, which takes back one section or, with a null section,
 * whatever is left. The finish_step seam lets a test act in the middle of a run, and the sink
 * shows which events had been sent by then. Two tests set commands against each other on one
 * shoot, where only one change may go through at a time.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "command_support.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"

namespace corvane::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Keeps events in the order they arrive. The lock is let go when emit returns, which matters
// because a finish_step callback takes the same mutex.
struct RecordedEvents : EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    void emit(std::string_view event, const std::string& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
    }
};

// A folder shoot "s" with two photos in the catalogue's folder.
class FinishCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(d.catalogue.db->with_conn([&](core::db::Connection& c) -> core::Status {
            core::model::Session s;
            s.id = "s";
            s.name = "Shoot";
            s.destination_dir = d.catalogue.dir.str();
            CV_TRY(core::db::SessionRepository::create_folder_session(c, s));
            int64_t at = 0;
            for (const auto& [id, name] : {std::pair{"a", "a.jpg"}, std::pair{"b", "b.jpg"}}) {
                // The files are written to disk as well as registered, because a finish moves and
                // renames them. The running value gives a 60000 and b 120000, so the two photos
                // have distinct, rising times.
                auto asset = test::sample_asset(id, at += 60'000, d.catalogue.dir.write(name));
                CV_TRY(core::db::AssetRepository::create_asset(c, asset.asset, asset.files));
            }
            return core::db::SessionRepository::add_assets_to_session(c, "s", {"a", "b"});
        }));
    }
    // Has to stay above d, whose initialiser takes this pointer.
    std::shared_ptr<RecordedEvents> sink = std::make_shared<RecordedEvents>();
    test::Desktop d{{}, {}, sink};
};

TEST_F(FinishCommands, PlanRunProgressAndUndoOfOneSection) {
    // Only a is rejected, so the plan below holds one move and one rename.
    d.ok("review_set_decision", {{"sessionId", "s"}, {"assetIds", {"a"}}, {"decision", "rejected"}});
    const json rename = {
        {"template", {{"type", "SessionNumber"}}}, {"session_name", "Trip"}, {"start_number", 1}};
    auto plan = d.ok("finish_plan", {{"sessionId", " s "}, {"rename", rename}});
    EXPECT_EQ(plan["reject"], json::parse(R"([{"asset_id":"a","filename":"a.jpg"}])"));
    // The rejected photo uses up no number: b gets start number 1, written as 0001, and keeps its
    // extension.
    EXPECT_EQ(plan["rename"], json::parse(R"([{"asset_id":"b","from":"b.jpg","to":"Trip_0001.jpg"}])"));
    // A null rename plans no renames at all, though b is still there to be renamed.
    EXPECT_EQ(d.ok("finish_plan", {{"sessionId", "s"}, {"rename", nullptr}})["rename"], json::array());

    d.state->finish_cancel_flag->store(true);  // a stop left from before is cleared by the run
    // A test's hold on the run comes after each step the page is told of.
    int steps = 0;
    d.state->seams.finish_step = [&] {
        std::lock_guard lock(sink->mutex);
        // The first call must find one event and the second two, which shows that each event goes
        // out before its step callback runs.
        EXPECT_EQ(sink->events.size(), static_cast<size_t>(++steps));
    };
    auto run = d.ok(
        "finish_run",
        {{"sessionId", "s"}, {"options", {{"rotate", true}, {"move_rejected", true}, {"rename", rename}}}});
    EXPECT_FALSE(run["cancelled"].get<bool>());
    // Rotation was asked for too, yet the answer lists only the two sections expected here, reject
    // before rename.
    ASSERT_EQ(run["sections"].size(), 2u);
    EXPECT_EQ(run["sections"][0]["section"], "reject");
    EXPECT_EQ(run["sections"][0]["done"], 1);
    EXPECT_EQ(run["sections"][0]["failures"], json::array());
    EXPECT_EQ(run["sections"][1]["section"], "rename");
    EXPECT_TRUE(d.state->analysis_cancel_flag->load()) << "a finish stops a running analysis";
    EXPECT_TRUE(fs::exists(d.catalogue.dir.path() / "Rejected" / "a.jpg"));
    EXPECT_TRUE(fs::exists(d.catalogue.dir.path() / "Trip_0001.jpg"));
    {
        // The block ends the lock before the next command; an event emitted while the test still
        // held the mutex would block for good.
        std::lock_guard lock(sink->mutex);
        ASSERT_EQ(sink->events.size(), 2u);
        EXPECT_EQ(steps, 2);
        EXPECT_EQ(sink->events[0].first, "finish:progress");
        EXPECT_EQ(sink->events[0].second, R"({"section":"reject","done":1,"total":1,"current":""})");
        // The rename event names the new file without its extension, while the reject event leaves
        // current empty.
        EXPECT_EQ(sink->events[1].second, R"({"section":"rename","done":1,"total":1,"current":"Trip_0001"})");
    }

    const std::string run_id = run["run_id"];
    // The plan names the run from the journal alone, as a page opened after a restart asks for it.
    EXPECT_EQ(plan["last_run"], nullptr);
    auto last = d.ok("finish_plan", {{"sessionId", "s"}, {"rename", nullptr}})["last_run"];
    ASSERT_TRUE(last.is_object()) << last;
    EXPECT_EQ(last["run_id"], run_id);
    ASSERT_EQ(last["sections"].size(), 2u);
    EXPECT_EQ(last["sections"][0]["section"], "reject");
    EXPECT_EQ(last["sections"][0]["done"], 1);
    EXPECT_EQ(last["sections"][1]["section"], "rename");

    // Takes back the move only; b stays Trip_0001.jpg until the second undo further down.
    auto undone = d.ok("finish_undo", {{"sessionId", "s"}, {"runId", run_id}, {"section", "reject"}});
    EXPECT_EQ(undone, json::parse(R"([{"section":"reject","reverted":1,"failed":0,"errors":[]}])"));
    EXPECT_TRUE(fs::exists(d.catalogue.dir.path() / "a.jpg"));
    EXPECT_FALSE(fs::exists(d.catalogue.dir.path() / "Rejected")) << "the run made it, the undo emptied it";
    // Undoing the same section twice is an error, not a success with zero files.
    EXPECT_EQ(
        d.failure("finish_undo", {{"sessionId", "s"}, {"runId", run_id}, {"section", "reject"}})["message"],
        "Nothing of this Finish is left to undo");
    // A section that was taken back drops out of last_run, which leaves the rename.
    EXPECT_EQ(d.ok("finish_plan", {{"sessionId", "s"}, {"rename", nullptr}})["last_run"]["sections"].size(),
              1u);
    // A null section means everything still open, here the one rename. After that the run is no
    // longer offered as last_run.
    EXPECT_EQ(d.ok("finish_undo", {{"sessionId", "s"}, {"runId", run_id}, {"section", nullptr}}).size(), 1u);
    EXPECT_TRUE(fs::exists(d.catalogue.dir.path() / "b.jpg"));
    EXPECT_EQ(d.ok("finish_plan", {{"sessionId", "s"}, {"rename", nullptr}})["last_run"], nullptr);
}

// While a finish of the shoot runs, a second finish and any undo of the shoot are answered BUSY at
// once, touching nothing, and a Stop pressed for the first is not cleared by the refused second.
TEST_F(FinishCommands, OneChangeOfAShootRunsAtATime) {
    d.ok("review_set_decision", {{"sessionId", "s"}, {"assetIds", {"a"}}, {"decision", "rejected"}});
    const json options = {{"rotate", true}, {"move_rejected", true}, {"rename", nullptr}};
    // This finish moves a and supplies a run that could be undone. Rejecting b afterwards gives
    // the second finish a step of its own, during which the refusals are tried.
    auto first = d.ok("finish_run", {{"sessionId", "s"}, {"options", options}});
    const std::string run_id = first["run_id"];
    d.ok("review_set_decision", {{"sessionId", "s"}, {"assetIds", {"b"}}, {"decision", "rejected"}});

    std::vector<json> refused;
    // Called from inside the second finish, so these commands arrive while the shoot is taken. The
    // check on refused limits the attempt to the first step.
    d.state->seams.finish_step = [&] {
        if (!refused.empty()) return;
        // Stands for a pressed Stop. A finish that starts clears this flag, so a refused one that
        // got that far would be caught below. It is lowered again at the end so the second finish
        // can complete.
        d.state->finish_cancel_flag->store(true);
        refused.push_back(
            d.failure("finish_undo", {{"sessionId", "s"}, {"runId", run_id}, {"section", nullptr}}));
        refused.push_back(
            d.failure("finish_undo", {{"sessionId", "s"}, {"runId", run_id}, {"section", "reject"}}));
        refused.push_back(d.failure("finish_run", {{"sessionId", "s"}, {"options", options}}));
        EXPECT_TRUE(d.state->finish_cancel_flag->load()) << "the refused finish cleared the first one's Stop";
        d.state->finish_cancel_flag->store(false);
    };
    auto second = d.ok("finish_run", {{"sessionId", "s"}, {"options", options}});
    // The callback refers to locals of this test and must not stay installed after they are gone.
    d.state->seams.finish_step = {};
    ASSERT_EQ(refused.size(), 3u);
    for (const auto& r : refused) {
        EXPECT_EQ(r["code"], "BUSY");
        EXPECT_EQ(r["message"], "Another change of this shoot is running");
    }
    // Had either undo got through, a.jpg would be back in the shoot's folder.
    EXPECT_TRUE(fs::exists(d.catalogue.dir.path() / "Rejected" / "a.jpg")) << "the refused undo took it back";
    EXPECT_TRUE(fs::exists(d.catalogue.dir.path() / "Rejected" / "b.jpg"));

    // Once the finish has answered, the shoot is free again.
    auto undone = d.ok("finish_undo", {{"sessionId", "s"}, {"runId", run_id}, {"section", nullptr}});
    ASSERT_EQ(undone.size(), 1u);
    // The run id is that of the first finish, so just its one move is reverted.
    EXPECT_EQ(undone[0]["reverted"], 1);
    EXPECT_TRUE(fs::exists(d.catalogue.dir.path() / "a.jpg"));
}

// Two undos of one finish sent together (a double click, two pages, a retry): one takes the run
// back and reports what the finish did, the other is answered BUSY or finds nothing left; never
// two passes, never a failure that did not happen.
TEST_F(FinishCommands, TwoUndosSentTogetherTakeTheRunBackOnce) {
    std::vector<std::string> ids;
    ASSERT_TRUE(d.catalogue.db->with_conn([&](core::db::Connection& c) -> core::Status {
        for (int i = 0; i < 300; ++i) {
            const std::string id = "p" + std::to_string(i);
            auto asset = test::sample_asset(id, 1'000'000 + i * 1000,
                                            d.catalogue.dir.write("IMG_" + std::to_string(100 + i) + ".jpg"));
            CV_TRY(core::db::AssetRepository::create_asset(c, asset.asset, asset.files));
            ids.push_back(id);
        }
        return core::db::SessionRepository::add_assets_to_session(c, "s", ids);
    }));
    const json rename = {
        {"template", {{"type", "SessionNumber"}}}, {"session_name", "Trip"}, {"start_number", 1}};
    // Directory iteration has no fixed order, so the relative paths are sorted to make two
    // listings comparable. Folders are left out; only files count.
    const auto listed = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(d.catalogue.dir.path()))
            if (entry.is_regular_file())
                names.push_back(fs::relative(entry.path(), d.catalogue.dir.path()).string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = listed();
    // Whether the two undos really overlap is up to the scheduler, and both ways of losing are
    // accepted. Repeating the round gives the overlap more chances to occur.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        d.ok("review_set_decision",
             {{"sessionId", "s"},
              {"assetIds", json(std::vector<std::string>(ids.begin(), ids.begin() + 100))},
              {"decision", "rejected"}});
        auto run = d.ok("finish_run",
                        {{"sessionId", "s"},
                         {"options", {{"rotate", true}, {"move_rejected", true}, {"rename", rename}}}});
        // Total of files handled over all sections, the number the winning undo has to report as
        // reverted.
        uint32_t done = 0;
        for (const auto& section : run["sections"])
            done += section["done"].get<uint32_t>();
        ASSERT_GT(done, 0u);
        const json args = {{"sessionId", "s"}, {"runId", run["run_id"]}, {"section", nullptr}};
        // Each thread writes only its own slot, and the slots are read after both joins, so no
        // lock is needed.
        std::array<Reply, 2> replies;
        std::atomic<int> ready{0};
        // Each thread counts itself in and spins until both have arrived, so that the two calls
        // leave as close together as possible.
        auto send = [&](size_t k) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            replies[k] = d.call("finish_undo", args);
        };
        std::thread first(send, 0), second(send, 1);
        first.join();
        second.join();
        int took = 0;
        for (const auto& reply : replies) {
            // With exceptions turned off, a body that is not JSON gives a discarded value, and the
            // checks below report it instead of a throw ending the test.
            const auto body = json::parse(reply.body, nullptr, false);
            if (reply.kind == Reply::Kind::Ok) {
                ++took;
                uint32_t reverted = 0;
                for (const auto& section : body) {
                    EXPECT_EQ(section["failed"], 0) << section;
                    reverted += section["reverted"].get<uint32_t>();
                }
                // The winner must account for the whole run; two undos that shared the work would
                // each report less.
                EXPECT_EQ(reverted, done);
                continue;
            }
            ASSERT_EQ(reply.kind, Reply::Kind::Failed) << reply.body;
            EXPECT_TRUE(body["code"] == "BUSY" || body["message"] == "Nothing of this Finish is left to undo")
                << reply.body;
        }
        // Exactly one may succeed: 0 would mean the run was never taken back, 2 that it was
        // reported twice.
        EXPECT_EQ(took, 1);
        // The same files under the same names as before the first round, which is also what the
        // next round starts from.
        EXPECT_EQ(listed(), before);
        // Sets the first 100 photos back to kept, so the next round's rejection is a change again.
        d.ok("review_set_decision",
             {{"sessionId", "s"},
              {"assetIds", json(std::vector<std::string>(ids.begin(), ids.begin() + 100))},
              {"decision", "kept"}});
    }
}

// Two ways of saying no are kept apart. Rejected means the arguments did not have the right form,
// and the body is plain text. Failed means the command itself refused, and the body is JSON with a
// message.
TEST_F(FinishCommands, RefusalsAndTheStop) {
    struct Case {
        const char* command;
        json args;
        Reply::Kind kind;
        std::string text;
    };
    // The table also fixes what may be left out: options without rename and an undo without
    // section get past the argument check, while options without move_rejected do not. An unknown
    // run id gets the same answer as a run already taken back.
    const Case cases[] = {
        {"finish_plan", {{"sessionId", "  "}}, Reply::Kind::Failed, "No shoot selected"},
        {"finish_plan", {{"sessionId", "nope"}}, Reply::Kind::Failed, "Shoot with ID 'nope' was not found"},
        {"finish_plan",
         {{"sessionId", "s"}, {"rename", {{"session_name", "x"}}}},
         Reply::Kind::Rejected,
         "invalid args `rename` for command `finish_plan`"},
        {"finish_run",
         {{"sessionId", "s"}, {"options", {{"rotate", true}}}},
         Reply::Kind::Rejected,
         "invalid args `options` for command `finish_run`"},
        {"finish_run",
         {{"sessionId", "s"}},
         Reply::Kind::Rejected,
         "invalid args `options` for command `finish_run`"},
        {"finish_run",
         {{"sessionId", " "}, {"options", {{"rotate", true}, {"move_rejected", true}}}},
         Reply::Kind::Failed,
         "No shoot selected"},
        {"finish_undo",
         {{"sessionId", "s"}, {"runId", "r"}, {"section", "sideways"}},
         Reply::Kind::Rejected,
         "invalid args `section` for command `finish_undo`"},
        {"finish_undo",
         {{"sessionId", "s"}, {"runId", "r"}},
         Reply::Kind::Failed,
         "Nothing of this Finish is left to undo"},
    };
    for (const auto& c : cases) {
        const auto reply = d.call(c.command, c.args);
        EXPECT_EQ(reply.kind, c.kind) << c.command << " " << c.args.dump() << ": " << reply.body;
        if (c.kind == Reply::Kind::Failed) {
            EXPECT_EQ(json::parse(reply.body)["message"], c.text) << c.args.dump();
        } else {
            // Only the beginning is compared, so whatever detail follows the argument's name is
            // left open.
            EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
        }
    }
    EXPECT_TRUE(d.ok("finish_cancel").is_null());
    // A stop is recorded even when no finish is running; the next run clears it, as the first test
    // shows.
    EXPECT_TRUE(d.state->finish_cancel_flag->load());
}

}  // namespace
}  // namespace corvane::desktop
