/*
 * Checks the queries and edits on people found in photos, against a catalogue filled with two
 * shoots. The reading tests cover the list of people, the photos they share and the faces of one
 * photo. The editing tests merge, rename, remove and clear, then look at the tables directly,
 * because a good return value alone doesn't show which rows changed. The expected numbers follow
 * from the rows made in SetUp, so a row added there can shift counts in several tests.
 */
#include <gtest/gtest.h>

#include "corvane/core/faces.hpp"
#include "corvane/core/people.hpp"
#include "face_store_fixture.hpp"

namespace corvane::core::faces {
namespace {

using test_support::FaceStore;
using test_support::print_at;

// Two shoots; Anna on three photos of s1 (one missing), Bea on five, Cleo on three.
struct People : ::testing::Test {
    FaceStore s;
    void SetUp() override {
        s.session("s1");
        s.session("s2");
        for (int i = 1; i <= 8; ++i)
            s.asset("a" + std::to_string(i), i, "s1");
        // The missing photo carries Anna's largest face, so her photo count and her cover must
        // treat it differently.
        s.asset("m", 9, "s1", "original", "missing");
        s.asset("shared", 10, "s1");
        // The photo already belongs to s1, and this row puts it into s2 as well, which the test of
        // clearing a shoot needs.
        s.sql("INSERT INTO session_assets (session_id, asset_id, added_at) VALUES ('s2', 'shared', 0)", {});
        s.asset("b1", 1, "s2");
        s.person("anna", "s1", "Anna", 1);
        s.person("bea", "s1", std::nullopt, 2);
        s.person("cleo", "s1", std::nullopt, 3);
        s.person("dora", "s2", std::nullopt, 4);
        // Anna's face on a1 is added before Bea's but lies further right, 0.5 against 0.1, so
        // neither insertion order nor id order can pass for left to right.
        s.face({.id = "anna-1", .asset = "a1", .x = 0.5F, .size_px = 90, .person = "anna"});
        s.face({.id = "anna-2", .asset = "a2", .size_px = 90, .person = "anna"});
        s.face({.id = "anna-m", .asset = "m", .size_px = 300, .person = "anna"});
        for (int i = 1; i <= 5; ++i) {
            s.face({.id = "bea-" + std::to_string(i),
                    .asset = "a" + std::to_string(i),
                    .x = 0.1F,
                    .person = "bea"});
        }
        for (int i = 6; i <= 8; ++i)
            s.face({.id = "cleo-" + std::to_string(i),
                    .asset = "a" + std::to_string(i),
                    .size_px = 50,
                    .person = "cleo"});
        s.face({.id = "shared-face", .asset = "shared", .person = "cleo"});
        s.face({.id = "dora-1", .asset = "b1", .person = "dora"});
    }
    // min is the smallest photo count a person needs to be listed. A failed query is reported here
    // and then gives an empty list, so the caller's own size checks fail too.
    std::vector<PersonSummary> list(uint32_t min) {
        auto got = s.cat.db->with_read([&](db::Connection& conn) { return list_persons(conn, "s1", min); });
        EXPECT_TRUE(got) << got.error().text();
        return got ? *got : std::vector<PersonSummary>{};
    }
};

TEST_F(People, ListCountsOrderAndCover) {
    const auto all = list(1);
    ASSERT_EQ(all.size(), 3U);
    // The order is by falling photo count: five for Bea, four for Cleo with the shared photo, two
    // for Anna. Dora belongs to s2 and isn't listed.
    EXPECT_EQ(all[0].id, "bea");
    EXPECT_EQ(all[0].photo_count, 5U);
    EXPECT_EQ(all[1].id, "cleo");  // 4 photos
    EXPECT_EQ(all[2].id, "anna");
    EXPECT_EQ(all[2].photo_count, 2U) << "the missing photo does not count";
    EXPECT_EQ(all[2].label, "Anna");
    EXPECT_EQ(all[2].cover.id, "anna-m") << "the largest face, even on a missing photo";
    EXPECT_EQ(all[0].cover.id, "bea-1") << "equal sizes: the smaller id";
    // Anna would reach three if the missing photo counted, so this limit also tests that rule.
    const auto three = list(3);
    ASSERT_EQ(three.size(), 2U);
    EXPECT_EQ(three[1].id, "cleo");
}

TEST_F(People, AssetsWithAllChosenPeople) {
    auto get = [&](std::vector<std::string> ids) {
        auto got = s.cat.db->with_read([&](db::Connection& conn) { return assets_with_persons(conn, ids); });
        EXPECT_TRUE(got);
        return got ? *got : std::vector<std::string>{};
    };
    // A photo must show all the chosen people: Anna is on a1 and a2, Bea on a1 to a5, which leaves
    // the first two.
    EXPECT_EQ(get({"anna", "bea"}), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(get({"bea"}), (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5"}));
    // A repeated id must count once, or a photo would need two matches for Bea and none would be
    // found.
    EXPECT_EQ(get({"bea", "bea"}).size(), 5U);
    // No chosen people means no photos, not all of them.
    EXPECT_TRUE(get({}).empty());
    EXPECT_TRUE(get({"anna", "cleo"}).empty());
}

TEST_F(People, FacesOfAPhotoLeftToRight) {
    auto got = s.cat.db->with_read([](db::Connection& conn) { return faces_of_asset(conn, "a1"); });
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2U);
    EXPECT_EQ((*got)[0].id, "bea-1");
    EXPECT_EQ((*got)[1].id, "anna-1");
    EXPECT_EQ((*got)[1].person_id, "anna");
}

TEST_F(People, MergeKeepsOneAndFixesItsFaces) {
    ASSERT_TRUE(s.write([](db::Connection& conn) { return merge_persons(conn, "anna", "bea"); }));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM persons WHERE id = 'bea'"), 0);
    // Three faces of Anna and five of Bea make eight. Those that Anna had before the merge are
    // marked manual as well, as the next count shows.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_prints WHERE person_id = 'anna'"), 8);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_prints WHERE person_id = 'anna' AND manual = 0"), 0);
}

TEST_F(People, MergeIntoANamedPersonKeepsItsPicture) {
    ASSERT_TRUE(s.write([](db::Connection& conn) { return rename_person(conn, "cleo", "Cleo"); }));
    auto cover_of = [&](const std::string& id) -> std::string {
        for (const auto& p : list(1))
            if (p.id == id) return p.cover.id;
        return "";
    };
    // This is the starting point for the next steps: the shared face is larger than Cleo's others
    // of 50 px, so it is her cover before the merge.
    ASSERT_EQ(cover_of("cleo"), "shared-face");
    // Anna's largest face (300 px) is larger than any of Cleo's.
    ASSERT_TRUE(s.write([](db::Connection& conn) { return merge_persons(conn, "cleo", "anna"); }));
    EXPECT_EQ(cover_of("cleo"), "shared-face");
    // Once that face is no longer hers, she is shown by her largest face again.
    ASSERT_TRUE(s.write([](db::Connection& conn) { return remove_face_from_person(conn, "shared-face"); }));
    EXPECT_EQ(cover_of("cleo"), "anna-m");
}

TEST_F(People, MergeRefusals) {
    struct Case {
        const char* keep;
        const char* other;
        bool ok;
    };
    // Dora is in the other shoot and nobody doesn't exist, so neither can be merged into Anna. Two
    // equal ids succeed as a merge with nothing to do, even when the person is unknown.
    for (const auto& c : {Case{"anna", "dora", false}, Case{"anna", "nobody", false},
                          Case{"nobody", "nobody", true}, Case{"anna", "anna", true}}) {
        auto done = s.write([&](db::Connection& conn) { return merge_persons(conn, c.keep, c.other); });
        EXPECT_EQ(static_cast<bool>(done), c.ok) << c.keep << " " << c.other;
        if (!done) {
            EXPECT_EQ(done.error().code, AppErrorCode::InvalidInput);
            EXPECT_EQ(done.error().message, "Both people must be in the same scope");
        }
    }
    // Neither the refused merges nor those with equal ids may delete a person or mark a face as
    // manual.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM persons"), 4);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_prints WHERE manual = 1"), 0);
}

TEST_F(People, RenameTrimsOrClears) {
    struct Case {
        std::optional<std::string> label;
        std::optional<std::string> stored;
    };
    // The cases run in order on one row, so the blank label is seen to clear the name that the
    // first case stored. Trimming also takes the wide space U+3000 and leaves the space inside the
    // name.
    for (const auto& c : {Case{"  Bea Moss \u3000", "Bea Moss"}, Case{"   ", std::nullopt},
                          Case{std::nullopt, std::nullopt}, Case{"Bea", "Bea"}}) {
        ASSERT_TRUE(s.write([&](db::Connection& conn) { return rename_person(conn, "bea", c.label); }));
        EXPECT_EQ(s.one("SELECT label FROM persons WHERE id = 'bea'"), c.stored);
    }
    EXPECT_TRUE(s.write([](db::Connection& conn) { return rename_person(conn, "nobody", "X"); }));
}

TEST_F(People, RemoveFaceRecordsTheExclusionAndDropsAnEmptyPerson) {
    ASSERT_TRUE(s.write([](db::Connection& conn) { return remove_face_from_person(conn, "bea-1"); }));
    EXPECT_FALSE(s.person_of("bea-1"));
    // The face stays in the table without a person, marked manual, and the exclusion keeps the
    // pair of face and person that was rejected.
    EXPECT_EQ(s.count("SELECT manual FROM face_prints WHERE id = 'bea-1'"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_exclusions WHERE face_id = 'bea-1' AND person_id = 'bea'"),
              1);
    // Again, and on an unknown face: nothing changes.
    ASSERT_TRUE(s.write([](db::Connection& conn) { return remove_face_from_person(conn, "bea-1"); }));
    ASSERT_TRUE(s.write([](db::Connection& conn) { return remove_face_from_person(conn, "nobody"); }));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_exclusions"), 1);
    // The only face of a named person: the person goes.
    ASSERT_TRUE(s.write([](db::Connection& conn) { return remove_face_from_person(conn, "dora-1"); }));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM persons WHERE id = 'dora'"), 0);
}

TEST_F(People, ClearMakesTheShootPendingAndTakesSharedPhotosAlong) {
    ASSERT_TRUE(s.write([](db::Connection& conn) -> Status {
        // One photo gets a scan result and the shared one a failure, so both kinds of record are
        // there before the clear.
        CV_TRY(save_face_scan(conn, "a1", {}));
        return save_face_scan_failure(conn, "shared", "[X]: y");
    }));
    ASSERT_TRUE(s.write([](db::Connection& conn) { return clear_session_faces(conn, "s1"); }));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM persons WHERE session_id = 's1'"), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_scans"), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_prints"), 1);  // only dora's, not in s1
    auto pending =
        s.cat.db->with_read([](db::Connection& conn) { return pending_face_scan_ids(conn, "s1"); });
    ASSERT_TRUE(pending);
    // The photos a1 to a8 and the shared one make nine. The missing photo is not pending.
    EXPECT_EQ(pending->size(), 9U);
}

}  // namespace
}  // namespace corvane::core::faces
