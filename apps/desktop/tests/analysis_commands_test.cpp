/*
 * Drives the photo analysis, text reading, cull and search commands through the desktop's command
 * handler and checks replies, progress events and database rows. Most tests put a fake vision
 * behind the commands, which counts calls, can fail for chosen photos and can run a hook in the
 * middle of a run. The tests on real photos load the platform's vision and skip themselves when
 * models or sample pictures are not installed. In either case the analysis service in the state is
 * replaced before the first command, and analysis comes before text reading, which fills in the
 * rows the analysis made.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "command_support.hpp"
#include "corvane/ai/linux_vision.hpp"
#include "corvane/ai/service.hpp"
#include "corvane/core/db/repository/ai_analysis_repository.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/job_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/model/analysis.hpp"
#include "corvane/core/text.hpp"
#include "corvane/desktop/lib.hpp"
#include "corvane/image/analysis.hpp"
#include "corvane/image/orientation.hpp"
#include "fake_vision.hpp"

namespace corvane::desktop {
namespace {

using nlohmann::json;

// Every event the commands sent, in order.
class RecordedEvents final : public EventSink {
  public:
    // Keeps the analysis progress events alone, so an empty list says that no such event came, not
    // that nothing was sent. The lock lets worker threads emit while the test reads.
    void emit(std::string_view event, const std::string& payload) override {
        std::lock_guard lock(mutex_);
        if (event == kAnalysisProgress) progress_.push_back(json::parse(payload));
    }
    // Returns a copy made under the lock, so a test can walk through it while further events
    // arrive.
    std::vector<json> progress() {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        progress_.clear();
    }

  private:
    std::mutex mutex_;
    std::vector<json> progress_;
};

// A shoot "s" of `count` small photos behind the commands, analysed by the test's own vision.
struct AnalysedShoot {
    // Declared before the desktop because members are initialised in order of declaration, and the
    // desktop takes this pointer in its initialiser.
    std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
    test::Desktop d{{}, {}, events};
    std::shared_ptr<test::FakeVision> vision = std::make_shared<test::FakeVision>();
    std::vector<std::string> ids;

    // Puts the fake vision in place, then creates the shoot, its photos and the links between them
    // in one database call. Every photo has the same picture bytes; they differ in id, number and
    // file.
    explicit AnalysedShoot(size_t count) {
        use_vision();
        const auto bytes = test::photo_bytes(40, 30, true);
        auto made = d.catalogue.db->with_conn([&](core::db::Connection& c) -> core::Status {
            core::model::Session s;
            s.id = "s";
            s.name = "Shoot";
            s.destination_dir = d.catalogue.dir.str();
            CV_TRY(core::db::SessionRepository::create_folder_session(c, s));
            for (size_t i = 0; i < count; ++i) {
                // Starting at 1000 gives ids of one width, so that sorting them as text keeps
                // their order: the first of 200 is p1000 and the last p1199.
                const std::string id = "p" + std::to_string(1000 + i);
                const auto photo = test::sample_asset(id, static_cast<int64_t>(i + 1),
                                                      d.catalogue.dir.write(id + ".jpg", bytes));
                CV_TRY(core::db::AssetRepository::create_asset(c, photo.asset, photo.files));
                ids.push_back(id);
            }
            return core::db::SessionRepository::add_assets_to_session(c, "s", ids);
        });
        // EXPECT and not ASSERT, which returns from the function and so cannot be used in a
        // constructor.
        EXPECT_TRUE(made.ok());
    }
    // Replaces the service that the desktop was created with. The new one knows nothing of the
    // search models, so they are handed over again.
    void use_vision() {
        d.state->ai = std::make_shared<ai::AiAnalysisService>(d.state->db, vision, 3);
        d.state->ai->with_search(d.state->search_models);
    }
    // Number of photos of the shoot that the next analysis would take up. A failed query is
    // reported as a test failure and counted as 0.
    size_t pending() {
        auto listed = d.catalogue.db->with_read([&](core::db::Connection& c) {
            return core::db::AssetRepository::list_unanalyzed_photo_ids(c, std::string("s"));
        });
        EXPECT_TRUE(listed.ok());
        return listed.ok() ? listed->size() : 0;
    }
    // Runs a query whose first row has an integer in its first column, such as a COUNT(*). It
    // returns -1 on failure, which no count can equal, so the caller's comparison fails too.
    int64_t count(const std::string& sql) {
        auto n = d.catalogue.db->with_read([&](core::db::Connection& c) -> core::Result<int64_t> {
            CV_ASSIGN(auto stmt, c.prepare(sql));
            CV_TRY(stmt.step());
            return stmt.row().i64(0);
        });
        EXPECT_TRUE(n.ok()) << sql;
        return n.ok() ? *n : -1;
    }
};

// Two kinds of refusal are kept apart: a blank id has the right type and gives a structured
// INVALID_INPUT error, while a missing id or a number fails earlier, when the arguments are read,
// and gives plain text.
TEST(AnalysisCommands, RefuseABlankShootAndArgumentsOfTheWrongKind) {
    AnalysedShoot s(1);
    struct Case {
        const char* command;
        json args;
        bool failed;  // an AppError; otherwise a plain-text refusal
        const char* text;
    };
    const std::vector<Case> cases = {
        {"review_analyze", {{"sessionId", ""}}, true, "No shoot selected"},
        {"review_analyze", {{"sessionId", " \t "}}, true, "No shoot selected"},
        {"review_read_text", {{"sessionId", "  "}}, true, "No shoot selected"},
        {"review_analyze", json::object(), false, "invalid args `sessionId`"},
        {"review_read_text", {{"sessionId", 7}}, false, "invalid args `sessionId`"},
    };
    for (const auto& c : cases) {
        auto reply = s.d.call(c.command, c.args);
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        if (c.failed) {
            ASSERT_EQ(reply.kind, Reply::Kind::Failed);
            const auto error = json::parse(reply.body);
            EXPECT_EQ(error["code"], "INVALID_INPUT");
            EXPECT_EQ(error["message"], c.text);
        } else {
            ASSERT_EQ(reply.kind, Reply::Kind::Rejected);
            // Just the beginning is compared, so the wording after the argument's name is free to
            // change.
            EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
        }
    }
    // The refusals must come before any photo reaches the vision.
    EXPECT_EQ(s.vision->analysed.load(), 0);
    EXPECT_EQ(s.vision->read.load(), 0);
}

// Fixes the order inside the command: the stop flag is cleared first and the shoot id is checked
// after that, so even a refused call clears it.
TEST(AnalysisCommands, ABlankShootStillLiftsAnEarlierStop) {
    AnalysedShoot s(1);
    EXPECT_TRUE(s.d.ok("review_cancel_analysis").is_null());
    EXPECT_TRUE(s.d.state->analysis_cancel_flag->load());
    s.d.failure("review_analyze", {{"sessionId", " "}});
    EXPECT_FALSE(s.d.state->analysis_cancel_flag->load());
}

// An id is the page's to choose: one of megabytes goes into no log line whole, neither for a shoot
// that is there (the text reading, the face scan, the cull, the finish) nor for one that is not.
TEST(AnalysisCommands, AShootIdOfMegabytesIsCutInEveryLogLine) {
    test::Desktop d;
    // The shoot stays empty: the commands still run to their end and write their log lines,
    // without any photo to work on.
    d.state->ai =
        std::make_shared<ai::AiAnalysisService>(d.state->db, std::make_shared<test::FakeVision>(), 1);
    // 1 << 20 is 1,048,576 characters, far above the limit for echoed text.
    const std::string id(1 << 20, 's');
    ASSERT_TRUE(d.catalogue.db->with_conn([&](core::db::Connection& c) {
        core::model::Session s;
        s.id = id;
        s.name = "Shoot";
        s.destination_dir = d.catalogue.dir.str();
        return core::db::SessionRepository::create_folder_session(c, s);
    }));
    // The observer may be called from whichever thread writes the log line, so what it collects is
    // guarded.
    std::mutex mutex;
    std::vector<std::string> messages;
    size_t longest = 0;
    // The messages looked for below would not be seen under the "warn" filter that the test sets
    // again at its end.
    core::log::set_filter("info");
    // Holds references to this function's locals, so it has to be removed before they go out of
    // scope. It records each message and the length of the longest field value.
    core::log::set_observer([&](const core::log::Record& r) {
        std::lock_guard lock(mutex);
        messages.push_back(r.message);
        for (const auto& field : r.fields)
            longest = std::max(longest, field.value.size());
    });
    const json finish = {{"rotate", true}, {"move_rejected", true}};
    EXPECT_TRUE(d.ok("review_read_text", {{"sessionId", id}}).is_null());
    EXPECT_TRUE(d.ok("faces_scan", {{"sessionId", id}}).is_null());
    d.ok("auto_cull_run", {{"sessionId", id}, {"settings", {{"strictness", "standard"}}}});
    d.ok("finish_run", {{"sessionId", id}, {"options", finish}});
    // The echoed id counts the added x towards the limit: one x and kEchoLimit - 1 times s,
    // followed by the ellipsis that marks the cut.
    EXPECT_EQ(d.failure("finish_run", {{"sessionId", "x" + id}, {"options", finish}})["message"],
              "Shoot with ID 'x" + id.substr(0, core::text::kEchoLimit - 1) + "…' was not found");
    core::log::set_observer({});
    core::log::set_filter("warn");
    // Shows that the lines were really written; without them the length check below would pass on
    // nothing. "Finish started" is expected twice because the finish of the unknown shoot logs it
    // too before it fails, whereas "Finish run" comes from the successful one alone.
    for (const char* message : {"Read the text on the shoot's photos", "Face scan started",
                                "Face scan finished", "Auto-cull run", "Finish started", "Finish run"})
        EXPECT_EQ(std::count(messages.begin(), messages.end(), message),
                  message == std::string("Finish started") ? 2 : 1)
            << message;
    // The ellipsis takes three bytes in UTF-8, and size() counts bytes, so it is added as a string
    // and not as 1.
    EXPECT_LE(longest, core::text::kEchoLimit + std::string("…").size());
}

// Text reading obeys the stop flag but does not clear it; an analysis does clear it. The test
// walks through both halves of that rule.
TEST(AnalysisCommands, AStopStaysInForceSoAFollowingTextReadingReadsNothing) {
    AnalysedShoot s(3);
    // Has to finish first: it creates the three rows whose photo_text is then seen to stay NULL.
    EXPECT_TRUE(s.d.ok("review_analyze", {{"sessionId", "s"}}).is_null());
    s.d.ok("review_cancel_analysis");
    EXPECT_TRUE(s.d.ok("review_read_text", {{"sessionId", "s"}}).is_null());
    // A stopped reading still answers null like a successful one, so the vision's counter and the
    // NULL columns are what tell the two apart.
    EXPECT_EQ(s.vision->read.load(), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM asset_ai_analysis WHERE photo_text IS NULL"), 3);

    // The next analysis lifts the stop; it has nothing left to analyse, and the text is read after it.
    s.events->clear();
    EXPECT_TRUE(s.d.ok("review_analyze", {{"sessionId", "s"}}).is_null());
    EXPECT_TRUE(s.events->progress().empty()) << "nothing pending: no job, no event";
    EXPECT_TRUE(s.d.ok("review_read_text", {{"sessionId", "s"}}).is_null());
    // Three photos, three readings: the earlier, stopped call added none.
    EXPECT_EQ(s.vision->read.load(), 3);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM asset_ai_analysis WHERE photo_text = 'ЛЬВІВ street'"), 3);
}

// Makes a race repeatable by holding the analysis lock in the test. The order is: command starts,
// clears the flag, waits for the lock; stop is set; lock is released; command sees the stop and
// ends.
TEST(AnalysisCommands, TheAnalysisWaitsForTheLockAndAStopMeanwhileEndsItBeforeAnyWork) {
    AnalysedShoot s(2);
    // A unique_lock, since it must be released in the middle of the test and not at its end.
    std::unique_lock held(*s.d.state->analysis_lock);
    // Raised beforehand so that its clearing can be watched; a flag that was down already would
    // say nothing about how far the command has come.
    s.d.state->analysis_cancel_flag->store(true);
    // Carries the reply over from the thread that runs the command. The callback refers to this
    // local, so the test must wait for the answer before it returns.
    std::promise<Reply> answered;
    // invoke has to hand the command to another thread: run on this one, it would wait for a lock
    // that this very thread holds.
    s.d.handler->invoke("review_analyze", json{{"sessionId", "s"}}.dump(),
                        [&](Reply r) { answered.set_value(std::move(r)); });
    // The command clears the flag before it asks for the lock: once it is clear, the analysis is
    // on its way to the lock this test holds.
    while (s.d.state->analysis_cancel_flag->load())
        std::this_thread::yield();
    // The cancel command takes no lock, so it is answered while the analysis waits.
    s.d.ok("review_cancel_analysis");
    held.unlock();
    // get() waits for the command to end, so the checks after it see the final state. A stop is no
    // error: the reply is the same null as after a full run.
    EXPECT_EQ(answered.get_future().get(), Reply::ok_json("null"));
    EXPECT_EQ(s.vision->analysed.load(), 0);
    EXPECT_EQ(s.pending(), 2u);
}

// The whole road of a 200-photo shoot: a stop part-way, a crash, the repair at the next start and
// a second run that finishes; the automatic cull then judges from the results.
TEST(AnalysisCommands, AShootIsAnalysedAcrossAStopAndARestartAndTheCullUsesIt) {
    // Large enough that a stop at the 60th photo leaves plenty undone, even with photos in work on
    // the other two workers.
    AnalysedShoot s(200);
    const json cull = {{"sessionId", "s"}, {"settings", {{"strictness", "standard"}}}};
    // Before any analysis the cull has nothing to judge by, so all 200 photos count as unsorted.
    // The same request is repeated at the end for comparison.
    EXPECT_EQ(s.d.ok("auto_cull_preview", cull)["counts"]["not_sorted"], 200);

    // The user stops the analysis while its 60th photo is being looked at.
    s.vision->on_analyze = [&](int n) {
        if (n == 60) (void)s.d.call("review_cancel_analysis");
    };
    // The fake suggests a quarter turn for each photo, which makes the adopted turns countable in
    // the assets table.
    s.vision->orientation = 90;
    EXPECT_TRUE(s.d.ok("review_analyze", {{"sessionId", "s"}}).is_null());
    auto first = s.events->progress();
    // The last event is the closing one, and at least one must come before it for the loop below
    // to check anything.
    ASSERT_GE(first.size(), 2u);
    // Goes over all events but the last. The processed numbers must rise by exactly one, 1, 2, 3
    // and so on, even though several workers finish photos side by side.
    for (size_t i = 0; i + 1 < first.size(); ++i) {
        EXPECT_EQ(first[i]["processed"], i + 1);
        EXPECT_EQ(first[i]["status"], "analyzing");
        EXPECT_EQ(first[i]["total"], 200);
    }
    const auto& stopped = first.back();
    EXPECT_EQ(stopped["status"], "cancelled");
    // Taken from the closing event because the exact number varies: photos already in work when
    // the stop comes may still be finished. All later numbers are derived from it.
    const int done = stopped["processed"];
    EXPECT_GE(done, 60);
    EXPECT_LT(done, 200);
    // Finished and pending photos add up to the shoot. If 62 were done, 138 are pending here.
    EXPECT_EQ(s.pending(), 200u - done);
    // The photos analysed so far took their suggested turn.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM assets WHERE rotation_intent = 90"), done);

    // A crash in a later run leaves its job running and a photo mid-analysis (one analysed before,
    // being analysed again); the next start repairs both, and that photo is listed again.
    const std::string crashed_photo = first.front()["current_asset_id"];
    // Writes the traces of a crash straight into the database: a job still marked as running and a
    // photo still marked as being analysed.
    ASSERT_TRUE(s.d.catalogue.db->with_conn([&](core::db::Connection& c) -> core::Status {
        core::model::Job job;
        job.id = "crashed";
        job.status = core::model::JobStatus::Running;
        job.total_items = 140;
        job.created_at = 1;
        CV_TRY(core::db::JobRepository::create_job(c, job));
        return core::db::AiAnalysisRepository::update_status(
            c, crashed_photo, core::model::AiAnalysisStatus::Analyzing, std::nullopt);
    }));
    // Called directly here to stand for the next start. One running job was left behind, and 1 is
    // the result expected.
    auto repaired = s.d.state->ai->reconcile_interrupted_jobs();
    ASSERT_TRUE(repaired.ok());
    EXPECT_EQ(*repaired, 1u);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM jobs WHERE id = 'crashed' AND status = 'failed'"), 1);
    // The repaired photo joins those never reached: with 62 done, 138 + 1 = 139.
    EXPECT_EQ(s.pending(), 200u - done + 1);

    // Needed so that front() below is the first event of the second run and not of the stopped
    // one.
    s.events->clear();
    // Takes the stop away, so that nothing interrupts the second run.
    s.vision->on_analyze = {};
    EXPECT_TRUE(s.d.ok("review_analyze", {{"sessionId", "s"}}).is_null());
    auto second = s.events->progress();
    ASSERT_FALSE(second.empty());
    // The run takes up just what is pending, 139 in the example with 62 done, and its counter
    // starts afresh instead of going on from the first run.
    EXPECT_EQ(second.front()["total"], 200 - done + 1);
    EXPECT_EQ(second.back()["status"], "completed");
    EXPECT_EQ(second.back()["processed"], 200 - done + 1);
    EXPECT_EQ(s.pending(), 0u);
    // Of the jobs so far, the first was cancelled and the crashed one was set to failed, so the
    // second run's is the single completed one.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM jobs WHERE status = 'completed'"), 1);

    // Every photo now has its analysis (closed eyes, by the test's vision): none is left unsorted.
    auto judged = s.d.ok("auto_cull_preview", cull);
    EXPECT_EQ(judged["counts"]["not_sorted"], 0) << judged.dump();
}

// Failures of photos do not fail the command: it answers null as usual, and the outcome is told by
// the closing event.
TEST(AnalysisCommands, ARunWhoseEveryPhotoFailsEndsWithAFailedEvent) {
    AnalysedShoot s(3);
    for (const auto& id : s.ids)
        s.vision->failing.insert(id);
    EXPECT_TRUE(s.d.ok("review_analyze", {{"sessionId", "s"}}).is_null());
    const auto events = s.events->progress();
    // One event for each of the three photos, failed or not, and one that closes the run.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events.back()["status"], "failed");
    EXPECT_EQ(s.pending(), 3u) << "failed photos are analysed again next time";
}

}  // namespace
}  // namespace corvane::desktop

namespace corvane::desktop {
namespace {

// The real vision on a small real shoot: the astronaut portrait as taken, the same photo stored
// turned a quarter to the right, and a sign with English and Ukrainian text.
TEST(AnalysisCommandsOnRealPhotos, FindTheFaceSuggestTheTurnBackAndReadTheSign) {
    // A system path, so the test depends on the machine; where the picture is missing it is
    // skipped and not failed.
    const std::filesystem::path astronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
    if (!std::filesystem::exists(astronaut))
        GTEST_SKIP() << "python3-skimage's astronaut.png is not installed";
    auto vision = ai::default_vision_provider();
    if (!vision) GTEST_SKIP() << "the vision models are not available: " << vision.error().text();

    auto events = std::make_shared<RecordedEvents>();
    test::Desktop d{{}, {}, events};
    // Uses the same number of workers as the state does when the application creates it, unlike
    // the fixed three of the fake shoots.
    d.state->ai = std::make_shared<ai::AiAnalysisService>(d.state->db, *vision, kAnalysisWorkers);
    d.state->ai->with_search(d.state->search_models);

    auto upright = image::load_analysis_image(astronaut.string(), 1024, {});
    ASSERT_TRUE(upright.ok());
    // 6 is the EXIF orientation whose correction is a clockwise quarter turn. Applying it to a
    // picture that is already upright leaves it lying on its side: the top edge ends up on the
    // right.
    auto turned = image::apply_orientation(*upright, 6);  // stored turned 90 degrees clockwise
    ASSERT_TRUE(turned.ok());
    auto upright_jpeg = image::encode_jpeg(*upright, 92);
    auto turned_jpeg = image::encode_jpeg(*turned, 92);
    ASSERT_TRUE(upright_jpeg.ok() && turned_jpeg.ok());
    std::vector<std::pair<std::string, std::string>> photos = {
        {"up", d.catalogue.dir.write("up.jpg", *upright_jpeg)},
        {"turned", d.catalogue.dir.write("turned.jpg", *turned_jpeg)}};
    const auto sign = d.catalogue.dir.file("sign.png");
    // The sign is optional. Without the tool or when it fails, the list keeps two photos, and the
    // text check at the end is left out.
    if (test::tool_exists("convert")) {
        const auto made = test::run_program(
            {"convert", "-size", "900x300", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "72", "-fill",
             "black", "-annotate", "+40+120", "OPEN DAILY", "-annotate", "+40+240", "ВІДЧИНЕНО", sign});
        if (made) photos.emplace_back("sign", sign);
    }
    ASSERT_TRUE(d.catalogue.db->with_conn([&](core::db::Connection& c) -> core::Status {
        core::model::Session s;
        s.id = "s";
        s.name = "Shoot";
        s.destination_dir = d.catalogue.dir.str();
        CV_TRY(core::db::SessionRepository::create_folder_session(c, s));
        std::vector<std::string> ids;
        // Gives each photo a number of its own, counted from 1 in list order.
        int64_t at = 0;
        for (const auto& [id, path] : photos) {
            const auto photo = test::sample_asset(id, ++at, path);
            CV_TRY(core::db::AssetRepository::create_asset(c, photo.asset, photo.files));
            ids.push_back(id);
        }
        return core::db::SessionRepository::add_assets_to_session(c, "s", ids);
    }));

    // Answers after the run has ended, so the events and rows can be read right away.
    EXPECT_TRUE(d.ok("review_analyze", {{"sessionId", "s"}}).is_null());
    const auto progress = events->progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["status"], "completed");
    // Two or three, depending on whether the sign could be made.
    EXPECT_EQ(progress.back()["processed"], photos.size());

    // Reads the stored analysis of one photo as JSON. A photo without a row gives null, and so
    // does a failed query, which is reported as well.
    auto row = [&](const std::string& id) {
        auto read = d.catalogue.db->with_read([&](core::db::Connection& c) -> core::Result<json> {
            CV_ASSIGN(auto stmt,
                      c.prepare("SELECT status, face_count, has_closed_eyes, suggested_rotation, provider "
                                "FROM asset_ai_analysis WHERE asset_id = ?1"));
            stmt.bind(1, id);
            CV_ASSIGN(const bool found, stmt.step());
            if (!found) return json();
            auto r = stmt.row();
            // The turn may be NULL in the table, and that is kept as null here: "no suggestion
            // stored" must not look like a suggested turn of 0.
            return json{{"status", r.text(0)},
                        {"faces", r.i64(1)},
                        {"closed", r.i64(2)},
                        {"turn", r.is_null(3) ? json() : json(r.i64(3))},
                        {"provider", r.text(4)}};
        });
        EXPECT_TRUE(read.ok());
        return read.ok() ? *read : json();
    };
    const auto up = row("up");
    EXPECT_EQ(up["status"], "completed");
    EXPECT_EQ(up["provider"], std::string(ai::kLinuxVisionProvider));
    EXPECT_EQ(up["faces"], 1) << up.dump();
    EXPECT_EQ(up["closed"], 0) << "her eyes are open";
    // An actual 0 is required, meaning that the photo was judged to be upright; a null would fail.
    EXPECT_EQ(up["turn"], 0);
    // Stored turned clockwise, the photo needs a quarter turn back, counter-clockwise: 270. The guess is
    // cautious (a wrong turn would reach the file at the next finish), so it may also offer none; never
    // another turn, and what it offers is adopted.
    const auto back = row("turned");
    // 90 or 180 would turn the photo the wrong way, so the two accepted values are named and not a
    // range.
    EXPECT_TRUE(back["turn"] == 270 || back["turn"] == 0) << back.dump();
    // Asks for the shoot as the page does, to see that the suggestion in the analysis row has
    // reached the photo's own rotation_intent.
    auto items = d.ok("review_items", {{"sessionId", "s"}});
    for (const auto& item : items) {
        if (item["asset_id"] != "turned") continue;
        EXPECT_EQ(item["rotation_intent"], back["turn"]) << "the turn was adopted";
    }

    EXPECT_TRUE(d.ok("review_read_text", {{"sessionId", "s"}}).is_null());
    // Three photos mean that the sign was made.
    if (photos.size() == 3) {
        auto text = d.catalogue.db->with_read([&](core::db::Connection& c) -> core::Result<std::string> {
            CV_ASSIGN(auto stmt,
                      c.prepare("SELECT photo_text FROM asset_ai_analysis WHERE asset_id = 'sign'"));
            CV_TRY(stmt.step());
            return stmt.row().text(0);
        });
        ASSERT_TRUE(text.ok());
        // Looks for the words inside the text and not for an exact match, so line breaks and small
        // misreadings elsewhere on the sign do not matter.
        EXPECT_NE(text->find("OPEN"), std::string::npos) << *text;
        EXPECT_NE(text->find("ВІДЧИНЕНО"), std::string::npos) << *text;
    }
}

}  // namespace
}  // namespace corvane::desktop

namespace corvane::desktop {
namespace {

// The text of a shoot on real photos: the sign on a building's front is stored and found by its word; a
// motion-blurred page and a street photo without text are read as having none.
TEST(AnalysisCommandsOnRealPhotos, StoreTheSignsWordAndNothingFromABlurOrAPhotoWithoutText) {
    const std::filesystem::path data = "/usr/share/doc/opencv-doc/examples/data";
    // One picture stands for the whole sample set; the building photo used below comes from the
    // same directory.
    if (!std::filesystem::exists(data / "text_motion.jpg"))
        GTEST_SKIP() << "opencv-doc's sample photos are not installed";
    auto vision = ai::default_vision_provider();
    if (!vision) GTEST_SKIP() << "the vision models are not available: " << vision.error().text();

    test::Desktop d;
    d.state->ai = std::make_shared<ai::AiAnalysisService>(d.state->db, *vision, kAnalysisWorkers);
    const auto sign = d.catalogue.dir.file("sign.jpg");
    // A returned text is the reason why the sign could not be made, and nullopt means success; the
    // reason becomes the skip message.
    if (auto why = test::make_sign_photo(sign, "ВІДЧИНЕНО")) GTEST_SKIP() << *why;
    const auto blurred = d.catalogue.dir.file("blurred.jpg");
    const auto street = d.catalogue.dir.file("street.jpg");
    // Copies go into the shoot's own directory, the folder that the search at the end is limited
    // to.
    std::filesystem::copy_file(data / "text_motion.jpg", blurred);
    std::filesystem::copy_file(data / "building.jpg", street);
    const std::vector<std::pair<std::string, std::string>> photos = {
        {"sign", sign}, {"blurred", blurred}, {"street", street}};
    ASSERT_TRUE(test::add_folder_shoot(*d.catalogue.db, "s", d.catalogue.dir.str()));
    ASSERT_TRUE(d.catalogue.db->with_conn([&](core::db::Connection& c) -> core::Status {
        std::vector<std::string> ids;
        int64_t at = 0;
        for (const auto& [id, path] : photos) {
            const auto photo = test::sample_asset(id, ++at, path);
            CV_TRY(core::db::AssetRepository::create_asset(c, photo.asset, photo.files));
            ids.push_back(id);
        }
        return core::db::SessionRepository::add_assets_to_session(c, "s", ids);
    }));

    EXPECT_TRUE(d.ok("review_analyze", {{"sessionId", "s"}}).is_null());
    EXPECT_TRUE(d.ok("review_read_text", {{"sessionId", "s"}}).is_null());
    // An empty string is a result here: the photo was read and has no text.
    for (const auto& [id, expected] : std::vector<std::pair<std::string, std::string>>{
             {"sign", "ВІДЧИНЕНО"}, {"blurred", ""}, {"street", ""}}) {
        SCOPED_TRACE(id);
        auto text = d.catalogue.db->with_read([&](core::db::Connection& c) -> core::Result<std::string> {
            CV_ASSIGN(auto stmt, c.prepare("SELECT photo_text FROM asset_ai_analysis WHERE asset_id = ?1"));
            stmt.bind(1, id);
            CV_ASSIGN(const bool found, stmt.step());
            // NULL means that no reading took place. Turning it into a text of its own keeps it
            // from passing for the empty string expected of the blurred and street photos.
            if (!found || stmt.row().is_null(0)) return std::string("(not read)");
            return stmt.row().text(0);
        });
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, expected);
    }
    // Typed in small letters while the sign has capitals, so the search must ignore case for
    // Cyrillic too.
    const auto found = d.ok("search_words", {{"seq", 1},
                                             {"scope", {{"kind", "folder"}, {"path", d.catalogue.dir.str()}}},
                                             {"text", "відчинено"}});
    // ASSERT, because the next line takes the first hit. Exactly one is allowed: the two photos
    // without text must not turn up.
    ASSERT_EQ(found["hits"].size(), 1u) << found.dump();
    EXPECT_EQ(found["hits"][0]["assetId"], "sign");
}

// A board in two languages on a real photo, read by the analysis: every word of it is found by a words
// search typed in its own alphabet, however its look-alike letters could be read, and no other board is.
TEST(AnalysisCommandsOnRealPhotos, FindEveryWordOfABilingualBoardInItsOwnAlphabet) {
    auto vision = ai::default_vision_provider();
    if (!vision) GTEST_SKIP() << "the vision models are not available: " << vision.error().text();

    test::Desktop d;
    d.state->ai = std::make_shared<ai::AiAnalysisService>(d.state->db, *vision, kAnalysisWorkers);
    // Chosen for letters that look alike: each letter of ТАКСІ has a Latin twin, and a reader
    // could take it for TAKCI. "taxi" has the Latin word alone and "taksi" has both, so a mix-up
    // of alphabets shows as a wrong set of hits.
    const std::vector<std::pair<std::string, std::vector<std::string>>> boards = {
        {"open", {"ВІДЧИНЕНО", "OPEN DAILY"}}, {"taxi", {"TAXI"}},
        {"taksi", {"ТАКСІ", "TAXI"}},          {"kava", {"КАВА / COFFEE"}},
        {"hotel", {"HOTEL", "ГОТЕЛЬ"}},
    };
    ASSERT_TRUE(test::add_folder_shoot(*d.catalogue.db, "s", d.catalogue.dir.str()));
    std::vector<std::pair<std::string, std::string>> photos;
    for (const auto& [id, lines] : boards) {
        const auto path = d.catalogue.dir.file(id + ".jpg");
        // One board that cannot be made skips the whole test, since the expected hits below count
        // on all five.
        if (auto why = test::make_board_photo(path, lines)) GTEST_SKIP() << *why;
        photos.emplace_back(id, path);
    }
    ASSERT_TRUE(d.catalogue.db->with_conn([&](core::db::Connection& c) -> core::Status {
        std::vector<std::string> ids;
        int64_t at = 0;
        for (const auto& [id, path] : photos) {
            const auto photo = test::sample_asset(id, ++at, path);
            CV_TRY(core::db::AssetRepository::create_asset(c, photo.asset, photo.files));
            ids.push_back(id);
        }
        return core::db::SessionRepository::add_assets_to_session(c, "s", ids);
    }));

    EXPECT_TRUE(d.ok("review_analyze", {{"sessionId", "s"}}).is_null());
    EXPECT_TRUE(d.ok("review_read_text", {{"sessionId", "s"}}).is_null());
    // Each line is stored in its own alphabet.
    for (const auto& [id, lines] : boards) {
        SCOPED_TRACE(id);
        // Rebuilds the stored form, with lines joined by a line break and none in front: the taksi
        // board gives ТАКСІ, a break, then TAXI. This exact comparison also catches a letter
        // stored in the wrong alphabet, which looks the same on screen.
        std::string expected;
        for (const auto& line : lines)
            expected += (expected.empty() ? "" : "\n") + line;
        auto text = d.catalogue.db->with_read([&](core::db::Connection& c) -> core::Result<std::string> {
            CV_ASSIGN(auto stmt, c.prepare("SELECT photo_text FROM asset_ai_analysis WHERE asset_id = ?1"));
            stmt.bind(1, id);
            CV_ASSIGN(const bool found, stmt.step());
            // Keeps an unread board apart from one that was read as empty, so the failure message
            // tells which it was.
            if (!found || stmt.row().is_null(0)) return std::string("(not read)");
            return stmt.row().text(0);
        });
        ASSERT_TRUE(text.ok());
        EXPECT_EQ(*text, expected);
    }
    // The expected ids are listed in alphabetical order, because the hits are sorted before they
    // are compared. "taxi" must find both boards that carry the Latin word, but "таксі" just the
    // one with the Cyrillic word; "TAXI" repeats the search in capitals.
    const struct {
        const char* word;
        std::vector<std::string> ids;
    } searches[] = {
        {"відчинено", {"open"}},     {"open", {"open"}},   {"daily", {"open"}},
        {"taxi", {"taksi", "taxi"}}, {"таксі", {"taksi"}}, {"кава", {"kava"}},
        {"coffee", {"kava"}},        {"hotel", {"hotel"}}, {"готель", {"hotel"}},
        {"TAXI", {"taksi", "taxi"}},
    };
    // Each search sends a higher number than the one before, from 1 to 10.
    int seq = 0;
    for (const auto& s : searches) {
        SCOPED_TRACE(s.word);
        const auto found =
            d.ok("search_words", {{"seq", ++seq},
                                  {"scope", {{"kind", "folder"}, {"path", d.catalogue.dir.str()}}},
                                  {"text", s.word}});
        std::vector<std::string> ids;
        for (const auto& hit : found["hits"])
            ids.push_back(hit["assetId"]);
        // The order of hits is not under test, so it is evened out before the comparison.
        // Comparing the whole list catches extra hits as well as missing ones.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, s.ids) << found.dump();
    }
}

}  // namespace
}  // namespace corvane::desktop
