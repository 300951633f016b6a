/*
 * Checks the session repository against a scratch catalogue that already holds the photos a, b and
 * c. Each test does its work inside one on_writer call, so its statements share a connection and
 * see each other's rows. Plain SQL puts in states that the repository calls used here do not
 * produce, such as an import or a rejected photo. The tests then read back folder lookups,
 * membership lists and counts.
 */
#include <gtest/gtest.h>

#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "support.hpp"

using namespace corvane::core;
using namespace corvane::core::model;
using corvane::core::db::SessionRepository;

namespace {

// Both timestamps take the same value, so one call can also build the whole Session that a row
// read back is compared with.
Session shoot(const std::string& id, const std::string& folder, int64_t created_at) {
    Session s;
    s.id = id;
    s.name = "Shoot " + id;
    s.destination_dir = folder;
    s.orientation_applied = true;  // never written: new shoots start unturned
    s.created_at = created_at;
    s.updated_at = created_at;
    return s;
}

class Shoots : public ::testing::Test {
  protected:
    void SetUp() override {
        // The photos have to be registered before a test adds them to a shoot: the membership test
        // expects an id without an asset to be refused.
        ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) -> Status {
            for (const char* id : {"a", "b", "c"}) {
                auto asset = corvane::test::sample_asset(id, 1, std::string("/shoot/") + id + ".jpg");
                CV_TRY(db::AssetRepository::create_asset(c, asset.asset, asset.files));
            }
            return ok();
        }));
    }
    template <class F>
    void on_writer(F&& f) {
        // An ASSERT that fails inside f leaves only f, so the lambda still returns ok. The check
        // on r therefore speaks for with_conn itself, while failures in f are recorded by their
        // own assertions.
        auto r = cat.db->with_conn([&](db::Connection& c) -> Status {
            f(c);
            return ok();
        });
        ASSERT_TRUE(r) << r.error().text();
    }
    corvane::test::Catalogue cat;
};

}  // namespace

TEST_F(Shoots, FolderShootsAreFoundByTheirExactFolderNewestFirst) {
    on_writer([](db::Connection& c) {
        ASSERT_TRUE(SessionRepository::create_folder_session(c, shoot("old", "/L/Day", 10)));
        ASSERT_TRUE(SessionRepository::create_folder_session(c, shoot("new", "/L/Day", 20)));
        // The newest of the three rows for this folder, at 30, but an import. The lookup below
        // must still answer "new", created at 20, so being newest counts only among folder shoots.
        ASSERT_TRUE(
            c.exec("INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) "
                   "VALUES ('import', 'i', '/L/Day', 30, 30)"));
        EXPECT_EQ(*SessionRepository::find_folder_session(c, "/L/Day"), "new");
        // The match respects case and a trailing slash. Finding nothing is a successful result
        // that holds nullopt, not an error.
        EXPECT_EQ(*SessionRepository::find_folder_session(c, "/L/day"), std::nullopt);
        EXPECT_EQ(*SessionRepository::find_folder_session(c, "/L/Day/"), std::nullopt);
        EXPECT_EQ(*SessionRepository::kind(c, "new"), "folder");
        EXPECT_EQ(*SessionRepository::kind(c, "import"), "import");
        EXPECT_EQ(*SessionRepository::kind(c, "nope"), std::nullopt);

        auto read = SessionRepository::get_session(c, "new");
        // Two separate questions: whether the read worked, and whether it found a session.
        ASSERT_TRUE(read && read->has_value());
        auto expected = shoot("new", "/L/Day", 20);
        // shoot() sets the flag to true and the repository stores false, so the expected value is
        // corrected before the whole structs are compared.
        expected.orientation_applied = false;
        EXPECT_EQ(**read, expected);

        // A stored 2 must read as false, so the flag is not simply "anything but zero".
        ASSERT_TRUE(c.exec("UPDATE sessions SET orientation_applied = 2 WHERE id = 'old'"));
        EXPECT_FALSE((*SessionRepository::get_session(c, "old"))->orientation_applied);

        // The folder differs, so the repeated id alone causes the refusal. The failed call must
        // also leave no transaction open, or later statements on this connection would run inside
        // it.
        auto duplicate = SessionRepository::create_folder_session(c, shoot("new", "/elsewhere", 40));
        EXPECT_EQ(duplicate.error().code, AppErrorCode::DatabaseError);
        EXPECT_FALSE(c.in_transaction());
    });
}

TEST_F(Shoots, MembershipIsAllOrNothingAndKeepsTheFirstAddedAt) {
    on_writer([](db::Connection& c) {
        ASSERT_TRUE(SessionRepository::create_folder_session(c, shoot("s", "/shoot", 1)));
        ASSERT_TRUE(SessionRepository::add_assets_to_session(c, "s", {"b", "b"}));
        // Gives b a known first time, 5, to keep when it is added again. The list is then expected
        // as b, a, which is not the order of the ids.
        ASSERT_TRUE(c.exec("UPDATE session_assets SET added_at = 5"));
        ASSERT_TRUE(SessionRepository::add_assets_to_session(c, "s", {"b", "a"}));
        auto ids = SessionRepository::get_session_asset_ids(c, "s");
        ASSERT_TRUE(ids);
        EXPECT_EQ(*ids, (std::vector<std::string>{"b", "a"}));

        // c is a registered photo and comes before the unknown one. A size that stays at 2 shows
        // that c was not kept when "ghost" failed.
        auto unknown = SessionRepository::add_assets_to_session(c, "s", {"c", "ghost"});
        EXPECT_EQ(unknown.error().code, AppErrorCode::DatabaseError);
        EXPECT_EQ(SessionRepository::get_session_asset_ids(c, "s")->size(), 2u);
        EXPECT_TRUE(SessionRepository::get_session_asset_ids(c, "nope")->empty());
        EXPECT_TRUE(SessionRepository::add_assets_to_session(c, "s", {}));
    });
}

TEST_F(Shoots, StatisticsCountOnlyFinishedWorkOfTheShoot) {
    on_writer([](db::Connection& c) {
        ASSERT_TRUE(SessionRepository::create_folder_session(c, shoot("s", "/shoot", 1)));
        EXPECT_EQ(*SessionRepository::stats(c, "s"), (SessionStats{0, 0, 0, 0}));
        ASSERT_TRUE(SessionRepository::add_assets_to_session(c, "s", {"a", "b", "c"}));
        ASSERT_TRUE(c.exec("UPDATE assets SET selection_state = 'rejected' WHERE id IN ('a', 'b')"));
        struct Op {
            const char* id;
            FileOperationType type;
            FileOperationStatus status;
            const char* destination;
            uint32_t processed;
        };
        // Completed and partly completed turns give 2 + 1 = 3, and the finished move into the
        // shoot's own folder gives 4. The 9 of the failed turn, the 7 moved to /shoot/Rejected and
        // the 8 of the cancelled move must stay out. With three photos and two rejected, the
        // result is {3, 3, 4, 2}.
        const Op ops[] = {
            {"turn1", FileOperationType::Orientation, FileOperationStatus::Completed, "/shoot", 2},
            {"turn2", FileOperationType::Orientation, FileOperationStatus::PartiallyCompleted, "/shoot", 1},
            {"turn3", FileOperationType::Orientation, FileOperationStatus::Failed, "/shoot", 9},
            {"in", FileOperationType::Move, FileOperationStatus::Completed, "/shoot", 4},
            {"aside", FileOperationType::Move, FileOperationStatus::Completed, "/shoot/Rejected", 7},
            {"stopped", FileOperationType::Move, FileOperationStatus::Cancelled, "/shoot", 8},
        };
        for (const auto& o : ops) {
            FileOperation op;
            op.id = o.id;
            op.operation_type = o.type;
            op.status = o.status;
            op.destination_dir = o.destination;
            op.processed_assets = o.processed;
            // The operation must exist before it can be linked to the shoot by its id.
            ASSERT_TRUE(db::FileOperationRepository::create_operation(c, op));
            ASSERT_TRUE(db::FileOperationRepository::set_session(c, o.id, "s"));
        }
        EXPECT_EQ(*SessionRepository::stats(c, "s"), (SessionStats{3, 3, 4, 2}));
        // An unknown shoot gives zeros, exactly like an empty one, so the counts cannot tell the
        // two apart.
        EXPECT_EQ(*SessionRepository::stats(c, "nope"), (SessionStats{0, 0, 0, 0}));
    });
}
