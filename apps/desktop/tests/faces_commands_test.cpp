/*
 * Drives the face and people commands by name through a test desktop and checks their replies,
 * their errors and the progress events they send. A test first fills the catalogue with shoot,
 * then calls commands through d, while the shared recorder collects what is emitted for progress()
 * to read back. Replies and events are often compared as text, so the order of members and the
 * spelling of numbers are part of what is held fixed.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "command_support.hpp"
#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/desktop/faces_json.hpp"
#include "corvane/desktop/state.hpp"

namespace corvane::desktop {
namespace {

using nlohmann::json;

// Keeps events in the order they arrive. The lock lets emit run on another thread while progress()
// reads.
struct Recorder : EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
    void emit(std::string_view event, const std::string& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
    }
};

class FacesCommands : public ::testing::Test {
  protected:
    // Has to stay above d: members are initialised in declaration order, and d takes this pointer
    // in its initialiser.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    test::Desktop d{{}, {}, recorder};

    // Registers photos p100, p101 and so on in session "s1"; shoot(45) ends at p144. Starting at
    // 100 keeps the ids at three digits, so text order equals number order. A failed ASSERT in
    // here leaves only this helper, not the test that called it.
    void shoot(int photos) {
        ASSERT_TRUE(test::add_folder_shoot(*d.catalogue.db, "s1", "/lib/shoot"));
        auto done = d.catalogue.db->with_conn([&](core::db::Connection& conn) -> core::Status {
            std::vector<std::string> ids;
            for (int i = 0; i < photos; ++i) {
                // Files that are not on disk: every photo's scan fails and is recorded, the run goes on.
                const auto id = "p" + std::to_string(100 + i);
                const auto asset = test::sample_asset(id, 1000 + i, "/lib/shoot/" + id + ".jpg");
                CV_TRY(core::db::AssetRepository::create_asset(conn, asset.asset, asset.files));
                ids.push_back(id);
            }
            return core::db::SessionRepository::add_assets_to_session(conn, "s1", ids);
        });
        ASSERT_TRUE(done) << done.error().text();
    }
    // Parsed keeping the members' order, which the page's payload fixes.
    std::vector<nlohmann::ordered_json> progress() {
        std::lock_guard lock(recorder->mutex);
        std::vector<nlohmann::ordered_json> out;
        for (const auto& [name, payload] : recorder->events) {
            // Other events are passed over, so the counts in the tests hold for scan progress
            // alone.
            if (name == "faces:progress") out.push_back(nlohmann::ordered_json::parse(payload));
        }
        return out;
    }
};

TEST_F(FacesCommands, BlankScopesAreRefusedWithoutTouchingAnything) {
    for (const char* name : {"faces_scan", "faces_status", "persons_list", "faces_clear"}) {
        // A scope of spaces and tabs counts as blank, just like an empty one.
        const auto error = d.failure(name, {{"sessionId", " \t "}});
        EXPECT_EQ(error["code"], "INVALID_INPUT") << name;
        EXPECT_EQ(error["message"], "No folder selected") << name;
    }
    EXPECT_TRUE(progress().empty());
}

TEST_F(FacesCommands, AScanOfFortyFivePhotosSendsFortySevenEventsAndASecondFindsNothing) {
    shoot(45);
    EXPECT_TRUE(d.ok("faces_cancel").is_null());  // a cancel before the scan is undone by the scan
    EXPECT_TRUE(d.ok("faces_scan", {{"sessionId", " s1 "}}).is_null());
    auto events = progress();
    // Two more than the photos: the first event reports 0 of 45 and the last 45 of 45 with done
    // set. The padded " s1 " comes back trimmed in both.
    ASSERT_EQ(events.size(), 47U);
    EXPECT_EQ(events.front().dump(),
              R"({"session_id":"s1","scanned":0,"total":45,"grouped":false,"done":false})");
    EXPECT_EQ(events[20]["grouped"], true);
    EXPECT_EQ(events[40]["grouped"], true);
    EXPECT_EQ(events.back().dump(),
              R"({"session_id":"s1","scanned":45,"total":45,"grouped":true,"done":true})");
    // A photo whose scan failed still counts as scanned, which is why a second scan has nothing
    // left to do.
    EXPECT_EQ(d.ok("faces_status", {{"sessionId", "s1"}}).dump(), R"({"photos":45,"scanned":45})");

    // Emptied so that the second run's events are counted alone.
    recorder->events.clear();
    EXPECT_TRUE(d.ok("faces_scan", {{"sessionId", "s1"}}).is_null());
    events = progress();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0]["done"], true);
    EXPECT_EQ(events[1]["grouped"], true);
}

TEST_F(FacesCommands, PeopleAndCorrections) {
    shoot(2);
    // With no picture on disk a scan could yield no faces, so people and prints are written
    // directly: anna has f1 on p100, bea has f2 on p101.
    auto done = d.catalogue.db->with_conn([&](core::db::Connection& conn) {
        return conn.exec(
            "INSERT INTO persons (id, session_id, label, created_at) VALUES ('anna', 's1', NULL, 1), "
            "('bea', 's1', NULL, 2);"
            "INSERT INTO face_prints (id, asset_id, x, y, width, height, size_px, image_aspect, confidence, "
            "person_id) "
            "VALUES ('f1', 'p100', 0.1, 0.2, 0.3, 0.25, 100, 1.5, 0.9, 'anna'), "
            "('f2', 'p101', 0.5, 0.2, 0.3, 0.25, 100, 1.5, 0.9, 'bea');");
    });
    ASSERT_TRUE(done) << done.error().text();
    auto reply = d.call("persons_list", {{"sessionId", "s1"}});
    EXPECT_EQ(
        reply.body,
        R"([{"id":"anna","label":null,"photo_count":1,"cover":{"id":"f1","asset_id":"p100","x":0.1,"y":0.2,)"
        R"("width":0.3,"height":0.25,"image_aspect":1.5,"person_id":"anna"}},{"id":"bea","label":null,)"
        R"("photo_count":1,"cover":{"id":"f2","asset_id":"p101","x":0.5,"y":0.2,"width":0.3,"height":0.25,)"
        R"("image_aspect":1.5,"person_id":"bea"}}])");
    // No people asked for gives an empty list, not an error.
    EXPECT_EQ(d.ok("persons_assets", {{"personIds", json::array()}}), json::array());
    EXPECT_EQ(d.ok("persons_assets", {{"personIds", {"anna"}}}), json::array({"p100"}));
    EXPECT_TRUE(d.ok("person_rename", {{"personId", "anna"}, {"label", "  Anna  "}}).is_null());
    EXPECT_EQ(d.ok("persons_list", {{"sessionId", "s1"}})[0]["label"], "Anna");
    // A null label takes the name away again, where the padded one above was stored trimmed.
    EXPECT_TRUE(d.ok("person_rename", {{"personId", "anna"}, {"label", nullptr}}).is_null());
    EXPECT_TRUE(d.ok("persons_list", {{"sessionId", "s1"}})[0]["label"].is_null());
    // Merging a person with themselves succeeds and must not remove them, since the later merge
    // still needs anna.
    EXPECT_TRUE(d.ok("persons_merge", {{"keepId", "anna"}, {"otherId", "anna"}}).is_null());
    const auto refused = d.failure("persons_merge", {{"keepId", "anna"}, {"otherId", "nobody"}});
    EXPECT_EQ(refused["message"], "Both people must be in the same scope");
    EXPECT_TRUE(d.ok("persons_merge", {{"keepId", "anna"}, {"otherId", "bea"}}).is_null());
    const auto people = d.ok("persons_list", {{"sessionId", "s1"}});
    ASSERT_EQ(people.size(), 1U);
    // One photo of anna's, p100, plus bea's p101.
    EXPECT_EQ(people[0]["photo_count"], 2);
    EXPECT_TRUE(d.ok("person_remove_face", {{"faceId", "f2"}}).is_null());
    const auto faces = d.ok("faces_of_asset", {{"assetId", "p101"}});
    ASSERT_EQ(faces.size(), 1U);
    // Taking a face off a person keeps the print: it is still listed for its photo, only without a
    // person.
    EXPECT_TRUE(faces[0]["person_id"].is_null());
    EXPECT_TRUE(d.ok("faces_clear", {{"sessionId", "s1"}}).is_null());
    EXPECT_EQ(d.ok("persons_list", {{"sessionId", "s1"}}), json::array());
    // Clearing drops people and scan results but leaves the photos in the shoot.
    EXPECT_EQ(d.ok("faces_status", {{"sessionId", "s1"}}).dump(), R"({"photos":2,"scanned":0})");
}

TEST(FacesJson, SinglesAreWrittenShortestAndNonFiniteAsNull) {
    struct Case {
        float value;
        const char* text;
    };
    // A float widened to double would be written with noise digits, 0.1F as 0.10000000149011612.
    // The shortest text that reads back as the same float is expected instead, with ".0" kept on
    // whole values. JSON has no infinity, so that becomes null.
    for (const auto& c : {Case{0.1F, "0.1"}, Case{1.0F, "1.0"}, Case{0.333333343F, "0.33333334"},
                          Case{std::numeric_limits<float>::infinity(), "null"}}) {
        EXPECT_EQ(f32_json(c.value).dump(), c.text) << c.text;
    }
}

}  // namespace
}  // namespace corvane::desktop
