/*
 * Runs the burst and job repositories against a test database and checks the rows they leave
 * behind. Burst tests save groups through BurstRepository, then look at them through its listing
 * or plain SQL, covering repeated saves, failed saves, sorting and deletion. Job tests start from
 * one stored job and follow which columns each status change touches. Both fixtures build on
 * StoreTest, whose SetUp has to run before they add their own rows.
 */
#include <gtest/gtest.h>

#include "corvane/core/db/repository/burst_repository.hpp"
#include "corvane/core/db/repository/job_repository.hpp"
#include "store_rows.hpp"

using namespace corvane::core;
using namespace corvane::core::db;
using model::JobStatus;

namespace {

class BurstStore : public corvane::test::StoreTest {
  protected:
    // Members refer to stored photos, so the four used as members must exist before a group is
    // saved; the id no-such-photo is left out on purpose to make a save fail.
    void SetUp() override {
        StoreTest::SetUp();
        for (const auto* id : {"a", "b", "c", "d"})
            photo(id);
    }
};

// Builds a group in shoot "s" unless a test names another one.
model::BurstGroup group(const std::string& id, int64_t created, std::optional<std::string> top,
                        std::vector<model::BurstMember> members, std::optional<std::string> shoot = "s") {
    return model::BurstGroup{id, std::move(shoot), created, std::move(top), std::move(members)};
}

// The second save reuses the id but passes another creation time, shoot, top pick and member list.
// Creation time 100 and shoot "s" stay from the first save, while the top pick, the count and the
// members come from the second, so photo c is no longer a member.
TEST_F(BurstStore, SavingAgainKeepsTheGroupAndReplacesItsMembers) {
    ASSERT_TRUE(BurstRepository::save_burst_group(
                    conn, group("burst-1", 100, "a",
                                {{"a", 0, 0.9f, true}, {"b", 1, 0.5f, false}, {"c", 2, 0.1f, false}}))
                    .ok());
    ASSERT_TRUE(
        BurstRepository::save_burst_group(
            conn, group("burst-1", 999, "b", {{"b", 0, 0.75f, true}, {"a", 1, 0.25f, false}}, "elsewhere"))
            .ok());
    EXPECT_EQ(
        text_of(
            "SELECT COUNT(*) || ' ' || session_id || ' ' || created_at || ' ' || top_pick_asset_id || ' ' || "
            "photo_count FROM burst_groups"),
        "1 s 100 b 2");
    auto listed = BurstRepository::list_session_groups_brief(conn, "s");
    ASSERT_TRUE(listed.ok());
    const std::vector<StoredBurstGroup> expected = {
        {"burst-1", 100, "b", {{"b", 0, 0.75f, true}, {"a", 1, 0.25f, false}}}};
    EXPECT_EQ(*listed, expected);
}

// The new list starts with a valid member and fails on the second one, so the save is already
// under way when it breaks. The old group must come back whole, with a as its member and top pick,
// and the connection must not be left inside a transaction.
TEST_F(BurstStore, AFailedSaveLeavesTheStoredGroupUnchanged) {
    const auto first = group("burst-1", 100, "a", {{"a", 0, 0.9f, true}});
    ASSERT_TRUE(BurstRepository::save_burst_group(conn, first).ok());
    auto failed = BurstRepository::save_burst_group(
        conn, group("burst-1", 100, "b", {{"b", 0, 0.5f, true}, {"no-such-photo", 1, 0.1f, false}}));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, AppErrorCode::DatabaseError);
    EXPECT_FALSE(conn.in_transaction());
    const std::vector<StoredBurstGroup> expected = {{"burst-1", 100, "a", {{"a", 0, 0.9f, true}}}};
    EXPECT_EQ(*BurstRepository::list_session_groups_brief(conn, "s"), expected);

    // Inside the caller's transaction it refuses to begin its own.
    sql("BEGIN");
    EXPECT_FALSE(BurstRepository::save_burst_group(conn, first).ok());
    sql("ROLLBACK");
}

// Groups and members are saved in the opposite order to the one expected back: burst-a was created
// at 1 and burst-b at 2, and within burst-b position 1 comes before position 5.
TEST_F(BurstStore, ListingSortsGroupsAndMembersAndKeepsEmptiedGroups) {
    ASSERT_TRUE(BurstRepository::save_burst_group(
                    conn, group("burst-b", 2, "c", {{"d", 5, 0.1f, false}, {"c", 1, 0.2f, true}}))
                    .ok());
    ASSERT_TRUE(
        BurstRepository::save_burst_group(conn, group("burst-a", 1, "a", {{"a", 3, 0.3f, true}})).ok());
    ASSERT_TRUE(BurstRepository::save_burst_group(
                    conn, group("burst-x", 1, std::nullopt, {{"b", 0, 0.3f, false}}, "other"))
                    .ok());
    // A stored flag of 7 must read back as true, so the reader may not compare with 1.
    sql("UPDATE burst_group_members SET is_top_pick = 7 WHERE asset_id = 'c'");
    sql("DELETE FROM assets WHERE id = 'a'");  // takes the member row and the top pick with it

    auto listed = BurstRepository::list_session_groups_brief(conn, "s");
    ASSERT_TRUE(listed.ok());
    const std::vector<StoredBurstGroup> expected = {
        {"burst-a", 1, std::nullopt, {}},
        {"burst-b", 2, "c", {{"c", 1, 0.2f, true}, {"d", 5, 0.1f, false}}},
    };
    EXPECT_EQ(*listed, expected);

    ASSERT_TRUE(BurstRepository::delete_session_groups(conn, "s").ok());
    EXPECT_TRUE(BurstRepository::list_session_groups_brief(conn, "s")->empty());
    EXPECT_EQ(BurstRepository::list_session_groups_brief(conn, "other")->size(), 1u);
    // Three member rows are left before the delete: c and d in burst-b, and b in burst-x. Deleting
    // shoot "s" must take the first two along with their group.
    EXPECT_EQ(text_of("SELECT COUNT(*) FROM burst_group_members"), "1");
}

// The job starts with a finish time of 7 and the error "old" already set, so that a status change
// which overwrites or clears either of them shows up.
class JobStore : public corvane::test::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        model::Job job;
        job.id = "job-1";
        job.job_type = model::JobType::AiAnalysis;
        job.total_items = 12;
        job.created_at = 5;
        job.finished_at = 7;
        job.error_message = "old";
        ASSERT_TRUE(JobRepository::create_job(conn, job).ok());
    }
    // Packs the job into one line that does not depend on the clock. A start time above 1000
    // prints as 1 and a null one as "-", because a comparison with null stays null. A finish time
    // above 1000 prints as "now", while the planted 7 prints as itself.
    std::string row() {
        return text_of(
            "SELECT job_type || ' ' || status || ' ' || total_items || ' ' || processed_items || ' ' || "
            "coalesce(error_message, '-') || ' ' || created_at || ' ' || "
            "coalesce(started_at > 1000, '-') || ' ' || CASE WHEN finished_at IS NULL THEN '-' WHEN "
            "finished_at > 1000 THEN 'now' ELSE finished_at END "
            "FROM jobs");
    }
};

TEST_F(JobStore, EachStatusStampsOnlyWhatItMeans) {
    EXPECT_EQ(row(), "ai_analysis queued 12 0 old 5 - 7");
    struct Step {
        JobStatus status;
        std::optional<std::string> error;
        const char* after;
    };
    // The steps run in order on the same job, so each expected line carries over what earlier
    // steps left. Running stamps the start but ignores the error passed with it and keeps the old
    // finish time. Failed stores its error and stamps the finish, and Completed clears the error.
    const Step steps[] = {
        {JobStatus::Running, "dropped", "ai_analysis running 12 0 old 5 1 7"},
        {JobStatus::CompletedWithErrors, "dropped", "ai_analysis completed_with_errors 12 0 old 5 1 7"},
        {JobStatus::Paused, std::nullopt, "ai_analysis paused 12 0 old 5 1 7"},
        {JobStatus::Failed, "boom", "ai_analysis failed 12 0 boom 5 1 now"},
        {JobStatus::Completed, std::nullopt, "ai_analysis completed 12 0 - 5 1 now"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.after);
        ASSERT_TRUE(JobRepository::update_status(conn, "job-1", s.status, s.error).ok());
        EXPECT_EQ(row(), s.after);
    }
    ASSERT_TRUE(JobRepository::update_progress(conn, "job-1", 9).ok());
    EXPECT_EQ(text_of("SELECT processed_items FROM jobs"), "9");
}

// An update for an id with no row must come back as a not-found error. Running and Paused are both
// tried because they touch different columns.
TEST_F(JobStore, UnknownJobsAreNotFound) {
    for (auto result : {JobRepository::update_status(conn, "job-x", JobStatus::Running, std::nullopt),
                        JobRepository::update_status(conn, "job-x", JobStatus::Paused, std::nullopt),
                        JobRepository::update_progress(conn, "job-x", 1)}) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), AppError::not_found("Job", "job-x"));
        EXPECT_EQ(result.error().message, "Job with ID 'job-x' was not found");
    }
}

}  // namespace
