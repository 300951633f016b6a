/*
 * Exercises the catalogue database from opening to concurrent use, against real SQLite files in
 * temporary folders. Work is passed as a lambda: with_conn runs it on the single writer
 * connection, with_read on one lent from a small pool, and both hand back its result or an error.
 * The tests fail that work on purpose, by a returned error, a refused statement or a thrown
 * exception, then look at what the connection was left like. Others cover transactions, savepoints
 * and checkpoint holds, whose effect must end with their scope.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/migrations.hpp"
#include "corvane/core/db/savepoint.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "support.hpp"
#include "support_sql.hpp"
#include "thread_state.hpp"

using namespace corvane::core;
using corvane::test::Catalogue;
using corvane::test::TempDir;

using corvane::test::scalar;

TEST(Database, OpenCreatesTheFolderChainAndAMigratedCatalogue) {
    TempDir dir;
    const auto path = dir.path() / "a" / "b" / "c" / db::kCatalogueFileName;
    auto opened = db::Database::open(path.string());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(std::filesystem::exists(path));
    auto applied = (*opened)->with_read(
        [](db::Connection& c) { return scalar(c, "SELECT COUNT(*) FROM schema_migrations"); });
    ASSERT_TRUE(applied);
    // The count of rows in schema_migrations must match the list in the code, so a migration that
    // was skipped or recorded twice shows up here.
    EXPECT_EQ(*applied, static_cast<int64_t>(db::all_migrations().size()));
}

TEST(Database, OpenFailuresAreDatabaseOrIoErrors) {
    TempDir dir;
    // The explicit length 7 keeps the NUL byte and the text after it; built from the bare literal,
    // the string would stop at /x and name an ordinary file.
    auto nul = db::Database::open(dir.str() + std::string("/x\0y.db", 7));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().code, AppErrorCode::DatabaseError);

    // A parent that is a file cannot become a folder.
    const auto blocker = dir.write("blocker");
    auto blocked = db::Database::open(blocker + "/sub/" + db::kCatalogueFileName);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, AppErrorCode::IoError);
    EXPECT_EQ(blocked.error().message, "Filesystem I/O error occurred");

    // The file has content because SQLite takes an empty one for a new database; 4096 bytes of z
    // carry no SQLite header.
    auto not_a_db = db::Database::open(dir.write("garbage.db", std::string(4096, 'z')));
    ASSERT_FALSE(not_a_db);
    EXPECT_EQ(not_a_db.error().code, AppErrorCode::DatabaseError);
}

TEST(Database, AWriteOnAReaderFailsAndTheReaderGoesBack) {
    Catalogue cat;
    auto result = cat.db->with_read([](db::Connection& c) -> Status {
        return c.exec("INSERT INTO library_roots (id, path, name, added_at) VALUES ('r', '/p', 'p', 0)");
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, AppErrorCode::DatabaseError);
    EXPECT_EQ(result.error().message, "Database operation failed");
    // A reader is lent for the length of the work, so the full count shows that the failed one was
    // returned too.
    EXPECT_EQ(cat.db->readers()->idle_count(), db::kReaderCount);
}

TEST(Database, TheFourthReaderWaitsUntilOneIsGivenBack) {
    Catalogue cat;
    std::promise<void> release;
    // A shared future lets the three holders wait on the same promise; a plain future has one
    // owner.
    auto released = release.get_future().share();
    std::atomic<int> holding{0};
    std::vector<std::thread> holders;
    for (int i = 0; i < 3; ++i) {
        holders.emplace_back([&] {
            (void)cat.db->with_read([&](db::Connection&) -> Status {
                ++holding;
                released.wait();
                return ok();
            });
        });
    }
    // The fourth thread starts only when three lambdas are running, otherwise it could be lent a
    // connection before one of the holders.
    while (holding.load() < 3)
        std::this_thread::yield();

    std::atomic<bool> fourth_ran{false};
    std::atomic<pid_t> fourth_tid{0};
    std::thread fourth([&] {
        // The thread publishes its id before it asks for a reader, since afterwards it may be
        // asleep; 0 means it has not got this far.
        fourth_tid = gettid();
        (void)cat.db->with_read([&](db::Connection& c) -> Status {
            fourth_ran = true;
            return scalar(c, "SELECT COUNT(*) FROM assets").ok() ? ok() : AppError::database("read failed");
        });
    });
    while (fourth_tid.load() == 0)
        std::this_thread::yield();
    // Once the fourth sleeps on the pool's condition variable it waits for a connection; a pool that lent it
    // one would have let it run instead.
    corvane::test::wait_until_blocked_in(fourth_tid.load(), SYS_futex, [&] { return fourth_ran.load(); });
    EXPECT_FALSE(fourth_ran.load());
    // This must come before the joins: the holders wait for it, and the fourth waits for one of
    // them.
    release.set_value();
    fourth.join();
    for (auto& t : holders)
        t.join();
    EXPECT_TRUE(fourth_ran.load());
    EXPECT_EQ(cat.db->readers()->idle_count(), db::kReaderCount);
}

TEST(Database, AFailedOrFaultingWorkLeavesTheWriterUsable) {
    Catalogue cat;
    auto failed =
        cat.db->with_conn([](db::Connection&) -> Status { return AppError::not_found("Job", "j"); });
    EXPECT_EQ(failed.error().code, AppErrorCode::NotFound);

    // A fault inside an open transaction: its writes are rolled back and the lock is released.
    auto faulted = cat.db->with_conn([](db::Connection& c) -> Status {
        CV_TRY(c.exec("BEGIN DEFERRED"));
        CV_TRY(c.exec("INSERT INTO library_roots (id, path, name, added_at) VALUES ('r', '/p', 'p', 0)"));
        // The exception does not leave with_conn: it comes back as an InternalError whose details
        // are the exception's text.
        throw std::runtime_error("boom");
    });
    ASSERT_FALSE(faulted);
    EXPECT_EQ(faulted.error().code, AppErrorCode::InternalError);
    EXPECT_EQ(faulted.error().details, "boom");

    // This runs on the same writer connection, so a transaction left open by the fault would be
    // visible here. The count of 1 is row s alone; r went with the rollback.
    auto after = cat.db->with_conn([](db::Connection& c) -> Result<int64_t> {
        if (c.in_transaction()) return AppError::database("transaction left open");
        CV_TRY(c.exec("INSERT INTO library_roots (id, path, name, added_at) VALUES ('s', '/q', 'q', 0)"));
        return scalar(c, "SELECT COUNT(*) FROM library_roots");
    });
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(*after, 1);

    auto reader_fault = cat.db->with_read([](db::Connection&) -> Status { throw std::logic_error("bad"); });
    EXPECT_EQ(reader_fault.error().code, AppErrorCode::InternalError);
    EXPECT_EQ(cat.db->readers()->idle_count(), db::kReaderCount);
}

TEST(Transaction, ASavepointTakesBackOnlyTheWorkThatFailed) {
    Catalogue cat;
    auto insert = [](db::Connection& c, const char* id, const char* path) -> Status {
        CV_ASSIGN(auto stmt,
                  c.prepare("INSERT INTO library_roots (id, path, name, added_at) VALUES (?, ?, 'p', 0)"));
        stmt.bind(1, id).bind(2, path);
        return stmt.run();
    };
    auto result = cat.db->with_conn([&](db::Connection& c) -> Status {
        return db::transaction(c, [&]() -> Status {
            // A savepoint gives a result within a result: CV_ASSIGN leaves early if the savepoint
            // itself fails, while the inner Status tells how the work went and does not end the
            // transaction.
            CV_ASSIGN(const Status kept, db::savepoint(c, [&] { return insert(c, "r", "/p"); }));
            EXPECT_TRUE(kept);
            // The second statement fails on the path taken, so the first of the same work goes too.
            CV_ASSIGN(const Status failed, db::savepoint(c, [&]() -> Status {
                          CV_TRY(insert(c, "s", "/q"));
                          return insert(c, "t", "/p");
                      }));
            EXPECT_FALSE(failed);
            if (!c.in_transaction()) return AppError::database("the savepoint ended the transaction");
            // A further insert shows that the transaction still takes writes after the rollback to
            // the savepoint. The rows left are r and u: s was undone with t, whose path /p was
            // already taken by r.
            return insert(c, "u", "/u");
        });
    });
    ASSERT_TRUE(result) << result.error().text();
    auto ids = cat.db->with_conn([](db::Connection& c) -> Result<std::vector<std::string>> {
        CV_ASSIGN(auto stmt, c.prepare("SELECT id FROM library_roots ORDER BY id"));
        return db::collect_texts(stmt);
    });
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::string>{"r", "u"}));
}

TEST(Database, CheckpointHoldsNestAndTheLastGivesTheWriterItsOwnSettingBack) {
    Catalogue cat;
    // Reads the setting from the writer connection, the one the holds change; -1 stands for a
    // failed read.
    auto pages = [&] {
        auto v = cat.db->with_conn([](db::Connection& c) { return c.wal_autocheckpoint(); });
        EXPECT_TRUE(v) << v.error().text();
        return v ? *v : -1;
    };
    // A setting of the test's own, unlike SQLite's default of 1000, tells restoring the earlier
    // value from resetting to the default.
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) { return c.set_wal_autocheckpoint(777); }));
    {
        auto outer = cat.db->hold_checkpoints();
        ASSERT_TRUE(outer.holds());
        EXPECT_EQ(pages(), db::Database::kHeldCheckpointPages);
        {
            auto inner = cat.db->hold_checkpoints();
            // The moved-from hold must not count as a second release when it is destroyed, or
            // ending this block would also cancel the outer hold.
            auto moved = std::move(inner);
            EXPECT_FALSE(inner.holds());
            EXPECT_EQ(pages(), db::Database::kHeldCheckpointPages);
        }
        // The inner hold ending leaves the outer one in force.
        EXPECT_EQ(pages(), db::Database::kHeldCheckpointPages);
    }
    EXPECT_EQ(pages(), 777);
    // A second round starts from the setting given back, not from the held one.
    { auto again = cat.db->hold_checkpoints(); }
    EXPECT_EQ(pages(), 777);
}

TEST(Database, ReadersSeeCommittedWritesWhileTheWriterHoldsATransaction) {
    Catalogue cat;
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) {
        return c.exec("INSERT INTO library_roots (id, path, name, added_at) VALUES ('r', '/p', 'p', 0)");
    }));
    // The read is nested inside the writer's work, so it would hang if readers needed the writer's
    // lock. It sees 1 row, r, because s is not committed.
    auto seen = cat.db->with_conn([&](db::Connection& w) -> Result<int64_t> {
        CV_TRY(
            w.exec("BEGIN; INSERT INTO library_roots (id, path, name, added_at) VALUES ('s', '/q', 'q', 0)"));
        auto inside = cat.db->with_read(
            [](db::Connection& r) { return scalar(r, "SELECT COUNT(*) FROM library_roots"); });
        // The rollback runs before the read's result is looked at, so a failed read does not leave
        // the transaction open.
        CV_TRY(w.exec("ROLLBACK"));
        return inside;
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, 1);
}

TEST(Transaction, AFailedStatementRollsBackEverything) {
    Catalogue cat;
    auto result = cat.db->with_conn([](db::Connection& c) -> Status {
        return db::transaction(c, [&]() -> Status {
            CV_TRY(c.exec("INSERT INTO library_roots (id, path, name, added_at) VALUES ('r', '/p', 'p', 0)"));
            // The id is new but the path repeats, so it is the unique path that refuses the row.
            return c.exec("INSERT INTO library_roots (id, path, name, added_at) VALUES ('r2', '/p', 'p', 0)");
        });
    });
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().details->find("UNIQUE constraint failed: library_roots.path"),
              std::string::npos);
    auto rows = cat.db->with_conn([](db::Connection& c) -> Result<int64_t> {
        if (c.in_transaction()) return AppError::database("transaction left open");
        return scalar(c, "SELECT COUNT(*) FROM library_roots");
    });
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, 0);
}
