/*
 * Checks how a connection lends out cached prepared statements, using a table that holds 1, 2 and
 * 3. Comparing the raw SQLite handles shows whether a statement was reused or a second one was
 * made. A statement goes back to the cache when its holder leaves scope, so the inner blocks in
 * these tests matter.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "corvane/core/db/sqlite.hpp"

using namespace corvane::core::db;

namespace {

// An in-memory database belongs to its connection, so each call starts with a fresh table.
Connection memory() {
    auto conn = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
    return std::move(conn).value();
}

TEST(StatementCache, ALentStatementComesBackResetAndUnbound) {
    Connection conn = memory();
    sqlite3_stmt* first = nullptr;
    {
        auto stmt = conn.prepare_cached("SELECT v FROM t WHERE v >= ?1 ORDER BY v");
        ASSERT_TRUE(stmt);
        // Kept only to compare identities after the statement has gone back.
        first = (*stmt)->handle();
        (*stmt)->bind(1, 2);
        ASSERT_TRUE((*stmt)->step().value());
        EXPECT_EQ((*stmt)->row().i64(0), 2);
        // Left mid-way through its rows.
    }
    auto again = conn.prepare_cached("SELECT v FROM t WHERE v >= ?1 ORDER BY v");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->handle(), first);
    // The earlier binding is gone (NULL matches nothing) and the statement starts over.
    EXPECT_FALSE((*again)->step().value());
}

TEST(StatementCache, TwoUsersOfOneTextGetTwoStatements) {
    Connection conn = memory();
    auto outer = conn.prepare_cached("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(outer);
    ASSERT_TRUE((*outer)->step().value());
    {
        // The outer statement is still lent and stands on its first row. Sharing it would disturb
        // that position; with two statements the inner one reads 1 and the outer one goes on to 2.
        auto inner = conn.prepare_cached("SELECT v FROM t ORDER BY v");
        ASSERT_TRUE(inner);
        EXPECT_NE((*inner)->handle(), (*outer)->handle());
        ASSERT_TRUE((*inner)->step().value());
        EXPECT_EQ((*inner)->row().i64(0), 1);
    }
    ASSERT_TRUE((*outer)->step().value());
    EXPECT_EQ((*outer)->row().i64(0), 2);
}

TEST(StatementCache, FailuresAreDatabaseErrors) {
    Connection conn = memory();
    EXPECT_FALSE(conn.prepare_cached("SELECT nope FROM t"));
    // A default-built connection has no database open, and asking it for a statement must give an
    // error.
    Connection closed;
    EXPECT_FALSE(closed.prepare_cached("SELECT 1"));
}

TEST(StatementCache, SurvivesMovingTheConnection) {
    Connection conn = memory();
    { auto warm = conn.prepare_cached("SELECT COUNT(*) FROM t"); }
    // The statement was cached before the move, and the new owner must be able to lend the same
    // text.
    Connection moved = std::move(conn);
    auto stmt = moved.prepare_cached("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE((*stmt)->step().value());
    EXPECT_EQ((*stmt)->row().i64(0), 3);
}

}  // namespace
