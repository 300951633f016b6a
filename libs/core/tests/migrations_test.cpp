/*
 * Runs the catalogue's migrations on temporary SQLite files and checks the schema, the rows
 * carried over, the log records and the triggers. The upgrade tests take one path: a raw
 * connection is migrated to an older version, rows are written in that version's shape, the
 * connection closes with its scope, and Database::open applies the rest. Checks inside a callback
 * use EXPECT, because ASSERT returns nothing and cannot be used in a function that returns a
 * Status; the test then asserts the callback's result.
 */
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/migrations.hpp"
#include "corvane/core/db/repository/search_index_repository.hpp"
#include "corvane/core/log.hpp"
#include "support.hpp"
#include "support_sql.hpp"

using namespace corvane::core;
using corvane::test::Catalogue;
using corvane::test::scalar;
using corvane::test::TempDir;

namespace {

// CREATE lets a test start from a path with no file yet. NOMUTEX leaves out SQLite's own lock on
// the connection, so one connection must not be used by two threads at once.
constexpr int kWriterFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Every table, index, trigger and view with its SQL, in a stable order.
std::string schema_dump(db::Connection& conn) {
    // The name filter leaves out SQLite's internal objects, such as automatic indexes. Sorting by
    // type and name, not by creation, lets dumps of different files be compared as plain text.
    auto stmt = conn.prepare(
        "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, "
        "name");
    EXPECT_TRUE(stmt);
    std::string out;
    while (*stmt->step()) {
        auto row = stmt->row();
        out += row.text(0) + " " + row.text(1) + " ON " + row.text(2) + "\n";
        // SQLite stores NULL as the SQL of an index it makes itself for a constraint, so NULL gets
        // a marker of its own and is not read as text.
        out += (row.is_null(3) ? std::string("(no sql)") : row.text(3)) + "\n\n";
    }
    return out;
}

// The directory is a macro fixed when the tests are built, and the literal is joined to it at run
// time.
std::string golden_path() {
    return std::string(CORVANE_TEST_DATA_DIR) + "/schema.sql";
}

// Collects the log lines of one target while alive.
class LogWatch {
  public:
    // The filter is lowered to "info" so that the records of successful migrations reach the
    // observer, not just the errors. The observer holds a pointer to this object, which therefore
    // must stay where it is; the mutex member already prevents a copy.
    LogWatch() {
        log::set_filter("info");
        log::set_observer([this](const log::Record& r) {
            // The observer runs wherever a record is logged, so the list is locked against a
            // records() call on another thread.
            std::lock_guard lock(mutex_);
            if (r.target == "corvane_core::db::migrations") records_.push_back(r);
        });
    }
    ~LogWatch() {
        // The observer goes first, because it points into this object. The filter is then set to
        // "warn", a fixed value and not the one found at construction, so two watches should not
        // overlap.
        log::set_observer({});
        log::set_filter("warn");
    }
    std::vector<log::Record> records() {
        // The copy is made under the lock, so the caller can walk through it while logging goes
        // on.
        std::lock_guard lock(mutex_);
        return records_;
    }

  private:
    std::mutex mutex_;
    std::vector<log::Record> records_;
};

// Opens the file without applying migrations, unlike Database::open, so a test can choose the
// version to stop at. The check is an EXPECT because the function has to return a connection.
db::Connection open_raw(const std::string& path) {
    auto conn = db::Connection::open(path, kWriterFlags);
    EXPECT_TRUE(conn);
    return std::move(conn).value();
}

}  // namespace

TEST(Migrations, ANewCatalogueGetsEveryMigrationAndTheExactSchema) {
    Catalogue cat;
    auto checked = cat.db->with_conn([](db::Connection& c) -> Status {
        CV_ASSIGN(auto stmt,
                  c.prepare("SELECT version, name, applied_at FROM schema_migrations ORDER BY version"));
        // The stored rows come back ordered by version and are compared by position, so the list
        // of migrations has to be in version order too.
        const auto migrations = db::all_migrations();
        size_t i = 0;
        while (true) {
            CV_ASSIGN(const bool more, stmt.step());
            if (!more) break;
            auto row = stmt.row();
            EXPECT_LT(i, migrations.size());
            EXPECT_EQ(row.i64(0), migrations[i].version);
            EXPECT_EQ(row.text(1), migrations[i].name);
            EXPECT_GT(row.i64(2), 0);
            ++i;
        }
        // Catches a table that ends too early: with the last migration missing, each row read
        // would still match and only the count would differ.
        EXPECT_EQ(i, migrations.size());

        const auto dump = schema_dump(c);
        // Setting the variable, even to an empty value, rewrites the expected schema from this
        // run. The temporary stream closes at the end of the statement, so the read below sees the
        // whole new file and the comparison then passes; the change has to be checked by eye.
        if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path()) << dump;
        std::ifstream golden(golden_path());
        std::stringstream expected;
        expected << golden.rdbuf();
        EXPECT_EQ(dump, expected.str());
        return ok();
    });
    ASSERT_TRUE(checked) << checked.error().text();
}

TEST(Migrations, TheWriterPreludeIsInForce) {
    Catalogue cat;
    auto checked = cat.db->with_conn([](db::Connection& c) -> Status {
        // Foreign keys, the busy timeout and the synchronous mode belong to a connection and are
        // not kept in the file, so they must be read through the connection the database itself
        // uses. The cascades tested further down depend on foreign_keys being on. The timeout is
        // in milliseconds.
        CV_ASSIGN(auto foreign_keys, scalar(c, "PRAGMA foreign_keys"));
        CV_ASSIGN(auto timeout, scalar(c, "PRAGMA busy_timeout"));
        CV_ASSIGN(auto synchronous, scalar(c, "PRAGMA synchronous"));
        CV_ASSIGN(auto mode, corvane::test::scalar_text(c, "PRAGMA journal_mode"));
        EXPECT_EQ(foreign_keys, 1);
        EXPECT_EQ(timeout, 5000);
        EXPECT_EQ(synchronous, 1);  // NORMAL
        EXPECT_EQ(mode, "wal");
        return ok();
    });
    ASSERT_TRUE(checked) << checked.error().text();
}

TEST(Migrations, AnOldCatalogueUpgradesAndQueuesItsPhotosForTheWordIndex) {
    TempDir dir;
    const auto path = (dir.path() / db::kCatalogueFileName).string();
    {
        // The scope closes the raw connection before Database::open works on the same file.
        auto old = open_raw(path);
        ASSERT_TRUE(db::run_migrations_up_to(old, 20));
        // Both photos start with labels_version 2 and differ in the suggested turn, 90 for a1 and
        // 0 for a2, so the upgrade must tell them apart by that column alone.
        ASSERT_TRUE(
            old.exec("INSERT INTO assets (id, created_at, imported_at) VALUES ('a1', 1, 1), ('a2', 2, 2);"
                     "INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, created_at, "
                     "updated_at, suggested_rotation, labels_version) VALUES "
                     "('a1', 'p', 'm', 'v', 0, 0, 90, 2), ('a2', 'p', 'm', 'v', 0, 0, 0, 2)"));
    }
    // Created after the raw connection has done its part, so the first record it holds belongs to
    // version 21.
    LogWatch watch;
    auto opened = db::Database::open(path);
    ASSERT_TRUE(opened) << opened.error().text();

    const auto records = watch.records();
    const int last = db::all_migrations().back().version;
    // Each migration logs two records, one before and one after it runs. The pair for version v
    // starts at (v - 21) * 2, so version 22 has records 2 and 3. This counts on versions without
    // gaps.
    ASSERT_EQ(records.size(), static_cast<size_t>((last - 20) * 2));
    for (int v = 21; v <= last; ++v) {
        const auto& applying = records[static_cast<size_t>((v - 21) * 2)];
        const auto& applied = records[static_cast<size_t>((v - 21) * 2 + 1)];
        EXPECT_EQ(applying.message, "Applying database migration");
        EXPECT_EQ(applying.fields.at(0).value, std::to_string(v));
        EXPECT_EQ(applied.message, "Migration successfully applied");
    }

    auto checked = (*opened)->with_conn([](db::Connection& c) -> Status {
        // The photos were inserted before the upgrade, so both must be queued by the migrations
        // and not left for a later edit to trigger.
        CV_ASSIGN(auto queued, scalar(c, "SELECT COUNT(*) FROM asset_search_dirty"));
        EXPECT_EQ(queued, 2);
        // A turn that was suggested is checked again; a photo with no suggested turn keeps its labels.
        CV_ASSIGN(auto a1, scalar(c, "SELECT labels_version FROM asset_ai_analysis WHERE asset_id = 'a1'"));
        CV_ASSIGN(auto a2, scalar(c, "SELECT labels_version FROM asset_ai_analysis WHERE asset_id = 'a2'"));
        EXPECT_EQ(a1, 0);
        EXPECT_EQ(a2, 2);
        return ok();
    });
    ASSERT_TRUE(checked) << checked.error().text();

    // Upgraded and new catalogues end with the same schema.
    Catalogue fresh;
    std::string upgraded_dump, fresh_dump;
    // The callback returns only a Status, so the dump leaves it through a captured reference.
    ASSERT_TRUE((*opened)->with_conn([&](db::Connection& c) -> Status {
        upgraded_dump = schema_dump(c);
        return ok();
    }));
    ASSERT_TRUE(fresh.db->with_conn([&](db::Connection& c) -> Status {
        fresh_dump = schema_dump(c);
        return ok();
    }));
    EXPECT_EQ(upgraded_dump, fresh_dump);
}

// The word index folds look-alike letters into Latin now: a photo indexed before is queued and indexed
// again, so that the search finds its sign read in Cyrillic look-alikes by the word typed in Latin.
TEST(Migrations, AnOldCatalogueIndexesItsPhotosAgainForTheLookAlikeFold) {
    TempDir dir;
    const auto path = (dir.path() / db::kCatalogueFileName).string();
    {
        auto old = open_raw(path);
        // Stops at 36 so that the migration that queues photos for the new fold is still to come.
        ASSERT_TRUE(db::run_migrations_up_to(old, 36));
        // The letters are Cyrillic but look like TAXI. The queue is emptied after the photo is
        // written, so an entry found after the upgrade comes from a migration and not from these
        // inserts. The index row takes its rowid from asset_search_keys, which ties it to the
        // photo.
        ASSERT_TRUE(old.exec(
            "INSERT INTO assets (id, created_at, imported_at) VALUES ('sign', 1, 1);"
            "INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, created_at, "
            "updated_at, photo_text) VALUES ('sign', 'p', 'm', 'v', 0, 0, '\u0422\u0410\u0425\u0406');"
            "DELETE FROM asset_search_dirty;"
            "INSERT INTO asset_search_keys (asset_id) VALUES ('sign');"
            "INSERT INTO asset_search (rowid, name, tags, people, text) "
            "SELECT id, '', '', '', '\u0422\u0410\u0425\u0406' FROM asset_search_keys;"));
    }
    auto opened = db::Database::open(path);
    ASSERT_TRUE(opened) << opened.error().text();
    auto checked = (*opened)->with_conn([](db::Connection& c) -> Status {
        // The upgrade only queues the photo. Its index row is unchanged until reindex runs, so the
        // Latin word finds nothing yet.
        CV_ASSIGN(const auto before, db::SearchIndexRepository::search(c, "taxi", std::nullopt, 10));
        EXPECT_TRUE(before.empty()) << "the old index row holds the old fold";
        CV_ASSIGN(const auto queued, db::SearchIndexRepository::dirty(c, 10));
        EXPECT_EQ(queued, std::vector<std::string>{"sign"});
        // No tag gives a word, and the photo has no file or person, so a hit below can come only
        // from the text in the photo.
        const db::TagWords no_tags = [](const std::string&) { return std::vector<std::string>{}; };
        for (const auto& id : queued)
            CV_TRY(db::SearchIndexRepository::reindex(c, id, no_tags));
        // The query is folded like the indexed text: Latin in either case and the Cyrillic
        // look-alikes in lower case must all find the same photo.
        for (const char* query : {"taxi", "TAXI", "\u0442\u0430\u0445\u0456"}) {
            CV_ASSIGN(const auto hits, db::SearchIndexRepository::search(c, query, std::nullopt, 10));
            std::vector<std::string> ids;
            for (const auto& hit : hits)
                ids.push_back(hit.asset_id);
            EXPECT_EQ(ids, std::vector<std::string>{"sign"}) << query;
        }
        return ok();
    });
    ASSERT_TRUE(checked) << checked.error().text();
}

TEST(Migrations, ReopeningAppliesNothing) {
    TempDir dir;
    const auto path = (dir.path() / db::kCatalogueFileName).string();
    ASSERT_TRUE(db::Database::open(path));
    // Starts after the first open has applied everything, so a single record here would mean that
    // the second open ran a migration again.
    LogWatch watch;
    auto again = db::Database::open(path);
    ASSERT_TRUE(again);
    EXPECT_TRUE(watch.records().empty());
}

TEST(Migrations, AColumnAddedOutsideTheMigrationsFailsEveryStartAndNamesTheMigration) {
    TempDir dir;
    const auto path = (dir.path() / db::kCatalogueFileName).string();
    {
        auto old = open_raw(path);
        // Version 7 is the last one before the migration that adds this same column, so version 8
        // meets a column that is already there.
        ASSERT_TRUE(db::run_migrations_up_to(old, 7));
        ASSERT_TRUE(
            old.exec("ALTER TABLE sessions ADD COLUMN orientation_applied INTEGER NOT NULL DEFAULT 0"));
    }
    // The second attempt shows that the failure is not recorded as done: version 8 is tried again
    // and fails in the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        LogWatch watch;
        auto opened = db::Database::open(path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, AppErrorCode::DatabaseError);
        // Only SQLite's own phrase is searched for, so the wording around it may change.
        EXPECT_NE(opened.error().details->find("duplicate column name"), std::string::npos);
        const auto records = watch.records();
        ASSERT_FALSE(records.empty());
        // The last record is the error, since opening stops at the failed migration. Its first
        // field is the version and its second the name.
        EXPECT_EQ(records.back().level, log::Level::Error);
        EXPECT_EQ(records.back().fields.at(0).value, "8");
        EXPECT_EQ(records.back().fields.at(1).value, "session_orientation_applied");
    }
    // The failed migration left no record; the ones before it stay applied.
    auto conn = open_raw(path);
    EXPECT_EQ(*scalar(conn, "SELECT MAX(version) FROM schema_migrations"), 7);
}

TEST(Migrations, DeletingAPhotoCascadesAndQueuesItForTheWordIndex) {
    Catalogue cat;
    auto checked = cat.db->with_conn([](db::Connection& c) -> Status {
        // The last two statements matter most: the queue is emptied and then the photo deleted, so
        // what is queued afterwards comes from the delete. The number 7 is the only link between
        // the index row and the photo, through asset_search_keys. The exclusion hangs on the face
        // and not on the photo, so it goes only if the cascade runs two levels deep.
        CV_TRY(c.exec(R"SQL(
            INSERT INTO assets (id, created_at, imported_at) VALUES ('a', 0, 0), ('b', 0, 0);
            INSERT INTO asset_files (id, asset_id, file_role, file_path, file_size, modified_at)
                VALUES ('f', 'a', 'raster', '/p/a.jpg', 1, 0);
            INSERT INTO asset_metadata (asset_id) VALUES ('a');
            INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) VALUES ('s', 's', '/p', 0, 0);
            INSERT INTO session_assets (session_id, asset_id, added_at) VALUES ('s', 'a', 0);
            INSERT INTO burst_groups (id, session_id, created_at, top_pick_asset_id, photo_count)
                VALUES ('g', 's', 0, 'a', 2);
            INSERT INTO burst_group_members (burst_group_id, asset_id, position) VALUES ('g', 'a', 0), ('g', 'b', 1);
            INSERT INTO persons (id, session_id, created_at) VALUES ('p', 's', 0);
            INSERT INTO face_prints (id, asset_id, x, y, width, height, size_px, image_aspect, confidence, person_id)
                VALUES ('fp', 'a', 0, 0, 1, 1, 10, 1.5, 0.9, 'p');
            INSERT INTO face_exclusions (face_id, person_id) VALUES ('fp', 'p');
            INSERT INTO asset_tags (asset_id, tag_id, score, taxonomy_version) VALUES ('a', 't', 0.5, 1);
            INSERT INTO asset_search_keys (id, asset_id) VALUES (7, 'a');
            INSERT INTO asset_search (rowid, name, tags, people, text) VALUES (7, 'a.jpg', '', '', '');
            DELETE FROM asset_search_dirty;
            DELETE FROM assets WHERE id = 'a';
        )SQL"));
        const char* gone[] = {"asset_files",     "asset_metadata", "session_assets",    "face_prints",
                              "face_exclusions", "asset_tags",     "asset_search_keys", "asset_search"};
        for (const char* table : gone) {
            CV_ASSIGN(auto left, scalar(c, std::string("SELECT COUNT(*) FROM ") + table));
            EXPECT_EQ(left, 0) << table;
        }
        // Only a's place in the group goes, so b's row is the one left. The group itself stays,
        // with its top pick set to NULL.
        CV_ASSIGN(auto members, scalar(c, "SELECT COUNT(*) FROM burst_group_members"));
        CV_ASSIGN(auto top_pick_cleared, scalar(c, "SELECT top_pick_asset_id IS NULL FROM burst_groups"));
        // The queue still names a after its row is gone, so an entry must not depend on the photo
        // existing. An exact "a" also shows that b, which shared the group, was not queued.
        CV_ASSIGN(auto queued,
                  corvane::test::scalar_text(c, "SELECT group_concat(asset_id) FROM asset_search_dirty"));
        EXPECT_EQ(members, 1);
        EXPECT_EQ(top_pick_cleared, 1);
        EXPECT_EQ(queued, "a");
        return ok();
    });
    ASSERT_TRUE(checked) << checked.error().text();
}

TEST(Migrations, QueueTriggersFireOnlyForWhatTheWordIndexShows) {
    Catalogue cat;
    auto checked = cat.db->with_conn([](db::Connection& c) -> Status {
        // Empties the queue before the statement, so the result holds only what that statement
        // queued. The inner ORDER BY gives "a,b" a fixed order, and COALESCE turns the NULL that
        // group_concat gives for no rows into an empty string.
        auto queued_after = [&](const std::string& sql) -> Result<std::string> {
            CV_TRY(c.exec("DELETE FROM asset_search_dirty"));
            CV_TRY(c.exec(sql));
            return corvane::test::scalar_text(c,
                                              "SELECT COALESCE(group_concat(asset_id, ','), '') FROM "
                                              "(SELECT asset_id FROM asset_search_dirty ORDER BY asset_id)");
        };
        CV_TRY(c.exec(R"SQL(
            INSERT INTO assets (id, created_at, imported_at) VALUES ('a', 0, 0), ('b', 0, 0);
            INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) VALUES ('s', 's', '/p', 0, 0);
            INSERT INTO persons (id, session_id, created_at) VALUES ('p', 's', 0);
        )SQL"));
        struct Case {
            const char* sql;
            const char* queued;
        };
        // The cases run in order and build on each other, so they cannot be moved freely. File f
        // goes from a to b, which queues both the old and the new owner. Face fp is on b, so
        // naming or deleting person p queues b. After that delete the face has no person, and
        // removing it queues nothing.
        const Case cases[] = {
            {"INSERT INTO asset_files (id, asset_id, file_role, file_path, file_size, modified_at) "
             "VALUES ('f', 'a', 'raster', '/p/a.jpg', 1, 0)",
             "a"},
            {"UPDATE asset_files SET file_size = 2, file_hash = 'h', orientation = 6 WHERE id = 'f'", ""},
            {"UPDATE asset_files SET asset_id = 'b' WHERE id = 'f'", "a,b"},
            {"INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, created_at, "
             "updated_at) "
             "VALUES ('a', 'p', 'm', 'v', 0, 0)",
             ""},
            {"UPDATE asset_ai_analysis SET photo_text = 'hello' WHERE asset_id = 'a'", "a"},
            {"INSERT INTO face_prints (id, asset_id, x, y, width, height, size_px, image_aspect, confidence) "
             "VALUES ('fp', 'b', 0, 0, 1, 1, 10, 1.5, 0.9)",
             ""},
            {"UPDATE face_prints SET person_id = 'p' WHERE id = 'fp'", "b"},
            {"UPDATE persons SET label = 'Ann' WHERE id = 'p'", "b"},
            {"DELETE FROM persons WHERE id = 'p'", "b"},
            {"DELETE FROM face_prints WHERE id = 'fp'", ""},
        };
        for (const auto& k : cases) {
            CV_ASSIGN(auto queued, queued_after(k.sql));
            // An empty expected value means the statement must queue nothing, as with a changed
            // file size, hash or orientation.
            EXPECT_EQ(queued, k.queued) << k.sql;
        }
        return ok();
    });
    ASSERT_TRUE(checked) << checked.error().text();
}

TEST(Migrations, AFileIsStillFoundByItsHashThroughAnIndexThatHoldsOnlyHashedFiles) {
    Catalogue cat;
    auto plan = cat.db->with_conn([](db::Connection& c) -> Result<std::string> {
        // One file has a hash and the other has NULL, so one entry is expected below.
        CV_TRY(
            c.exec("INSERT INTO assets (id, created_at, imported_at) VALUES ('a', 1, 1);"
                   "INSERT INTO asset_files (id, asset_id, file_role, file_path, file_size, file_hash, "
                   "modified_at) VALUES ('f1', 'a', 'raster', '/p/1.jpg', 1, 'h1', 0), "
                   "('f2', 'a', 'raw', '/p/1.cr3', 1, NULL, 0)"));
        // INDEXED BY makes SQLite refuse the statement if the index is missing or cannot serve it,
        // rather than scan the table. The NOT NULL condition is what lets a partial index on
        // hashed files be used.
        CV_ASSIGN(auto entries, scalar(c,
                                       "SELECT COUNT(*) FROM asset_files INDEXED BY idx_asset_files_hash "
                                       "WHERE file_hash IS NOT NULL"));
        EXPECT_EQ(entries, 1);
        // This query has no NOT NULL condition. Equality is never true for NULL, so SQLite can
        // still choose the partial index. The parameter stays unbound because only the plan is
        // read.
        CV_ASSIGN(auto stmt, c.prepare("EXPLAIN QUERY PLAN SELECT id FROM asset_files WHERE file_hash = ?"));
        std::string detail;
        while (true) {
            CV_ASSIGN(const bool more, stmt.step());
            if (!more) return detail;
            auto row = stmt.row();
            // Column 3 of a query plan row is its readable text, which names the index in use. A
            // plan may have several rows, so they are joined.
            detail += row.text(3);
        }
    });
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_NE(plan->find("idx_asset_files_hash"), std::string::npos) << *plan;
}

// An undo of a turn a crash cut off was marked "running" before undos had a state of their own: it
// arrives "undoing", for recovery to finish; a move's item is not an undo and stays as it was.
TEST(Migrations, AnOldCatalogueKeepsItsInterruptedUndosOfTurns) {
    TempDir dir;
    const auto path = (dir.path() / db::kCatalogueFileName).string();
    {
        auto old = open_raw(path);
        ASSERT_TRUE(db::run_migrations_up_to(old, 33));
        // The items differ in one condition each: t1 is a running turn, t2 a turn already
        // completed, and m1 is running but belongs to a move. Only t1 meets both conditions and
        // may change.
        ASSERT_TRUE(
            old.exec("INSERT INTO file_operations (id, operation_type, status, created_at) VALUES "
                     "('turn', 'orientation', 'completed', 0), ('move', 'move', 'running', 0);"
                     "INSERT INTO file_operation_items (id, operation_id, asset_id, file_role, source_path, "
                     "source_size, "
                     "state, created_at, updated_at) VALUES "
                     "('t1', 'turn', 'a', 'raster', '/p/a.jpg', 1, 'running', 0, 0),"
                     "('t2', 'turn', 'b', 'raster', '/p/b.jpg', 1, 'completed', 0, 0),"
                     "('m1', 'move', 'c', 'raster', '/p/c.jpg', 10, 'running', 0, 0)"));
    }
    auto opened = db::Database::open(path);
    ASSERT_TRUE(opened) << opened.error().text();
    auto checked = (*opened)->with_conn([](db::Connection& c) -> Status {
        for (const auto& [id, state] : std::vector<std::pair<std::string, std::string>>{
                 {"t1", "undoing"}, {"t2", "completed"}, {"m1", "running"}}) {
            CV_ASSIGN(auto stmt, c.prepare("SELECT state FROM file_operation_items WHERE id = ?"));
            // Parameters are numbered from 1, while the columns of a row are numbered from 0.
            stmt.bind(1, id);
            CV_ASSIGN(const bool found, stmt.step());
            EXPECT_TRUE(found);
            EXPECT_EQ(stmt.row().text(0), state) << id;
        }
        return ok();
    });
    ASSERT_TRUE(checked) << checked.error().text();
}

// A turn's orientations and what it did to a sidecar move out of the file columns into their own:
// an older catalogue keeps every undo it had, and its move items are left as they were.
TEST(Migrations, AnOldCatalogueKeepsTheOrientationsOfItsTurns) {
    TempDir dir;
    const auto path = (dir.path() / db::kCatalogueFileName).string();
    {
        auto old = open_raw(path);
        ASSERT_TRUE(db::run_migrations_up_to(old, 34));
        // In this version a turn's item keeps the orientation before it in source_size, the one
        // after it in destination_size, and what happened to the sidecar in source_hash. A move
        // uses the same columns for real sizes and a real hash, so the upgrade has to go by the
        // type of the operation.
        ASSERT_TRUE(
            old.exec("INSERT INTO file_operations (id, operation_type, status, created_at) VALUES "
                     "('turn', 'orientation', 'completed', 0), ('move', 'move', 'completed', 0);"
                     "INSERT INTO file_operation_items (id, operation_id, asset_id, file_role, source_path, "
                     "source_size, "
                     "source_hash, destination_size, state, created_at, updated_at) VALUES "
                     "('jpeg', 'turn', 'a', 'raster', '/p/a.jpg', 1, NULL, 6, 'completed', 0, 0),"
                     "('side', 'turn', 'b', 'sidecar', '/p/b.xmp', 3, 'xmp:replaced', 8, 'completed', 0, 0),"
                     "('none', 'turn', 'c', 'raster', '/p/c.jpg', 0, NULL, NULL, 'failed', 0, 0),"
                     "('moved', 'move', 'd', 'raster', '/p/d.jpg', 4096, '00000000000000aa', 4096, "
                     "'completed', 0, 0)"));
    }
    auto opened = db::Database::open(path);
    ASSERT_TRUE(opened) << opened.error().text();
    auto checked = (*opened)->with_conn([](db::Connection& c) -> Status {
        // Optional members stand for columns that may be NULL, so a NULL is not taken for a 0 or
        // an empty string.
        struct Row {
            std::string id;
            std::optional<int64_t> before, after;
            std::optional<std::string> change, hash;
            int64_t size;
            std::optional<int64_t> destination_size;
        };
        // For "jpeg", 1 and 6 move to the orientation columns, leaving a size of 0 and no
        // destination size. For "none", a source size of 0 means no known orientation and becomes
        // NULL, not 0. The moved file keeps 4096 in both sizes and its hash.
        for (const auto& want : std::vector<Row>{
                 {"jpeg", 1, 6, std::nullopt, std::nullopt, 0, std::nullopt},
                 {"side", 3, 8, "xmp:replaced", std::nullopt, 0, std::nullopt},
                 {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt},
                 {"moved", std::nullopt, std::nullopt, std::nullopt, "00000000000000aa", 4096, 4096}}) {
            CV_ASSIGN(auto stmt, c.prepare("SELECT orientation_before, orientation_after, sidecar_change, "
                                           "source_hash, source_size, destination_size "
                                           "FROM file_operation_items WHERE id = ?"));
            stmt.bind(1, want.id);
            CV_ASSIGN(const bool found, stmt.step());
            EXPECT_TRUE(found) << want.id;
            auto row = stmt.row();
            EXPECT_EQ(row.opt_i64(0), want.before) << want.id;
            EXPECT_EQ(row.opt_i64(1), want.after) << want.id;
            EXPECT_EQ(row.opt_text(2), want.change) << want.id;
            EXPECT_EQ(row.opt_text(3), want.hash) << want.id;
            EXPECT_EQ(row.i64(4), want.size) << want.id;
            EXPECT_EQ(row.opt_i64(5), want.destination_size) << want.id;
        }
        return ok();
    });
    ASSERT_TRUE(checked) << checked.error().text();
}

// The photos catalogued before the marks editors leave in their files were read wait for their
// folder's next listing to read them: those with a sidecar or a JPEG, and never decided.
TEST(Migrations, AnOldCatalogueQueuesItsUndecidedPhotosForTheMarksInTheirFiles) {
    TempDir dir;
    const auto path = (dir.path() / db::kCatalogueFileName).string();
    {
        auto old = open_raw(path);
        ASSERT_TRUE(db::run_migrations_up_to(old, 37));
        // The photo "raw" qualifies by its sidecar alone and "png" has neither a sidecar nor a
        // JPEG. The extension in capitals, A.JPG, must count as a JPEG. The rating of "decided"
        // was undone, yet still counts as a decision, while the rotation of "turned" does not.
        ASSERT_TRUE(old.exec(
            "INSERT INTO assets (id, created_at, imported_at) VALUES ('jpeg', 1, 1), ('decided', 1, 1), "
            "('png', 1, 1), ('raw', 1, 1), ('turned', 1, 1);"
            "INSERT INTO asset_files (id, asset_id, file_role, file_path, file_size, modified_at) VALUES "
            "('f1', 'jpeg', 'raster', '/p/A.JPG', 1, 0), ('f2', 'decided', 'raster', '/p/B.jpeg', 1, 0), "
            "('f3', 'png', 'raster', '/p/C.png', 1, 0), ('f4', 'raw', 'raw', '/p/D.CR3', 1, 0), "
            "('f5', 'raw', 'sidecar', '/p/D.xmp', 1, 0), ('f6', 'turned', 'raster', '/p/E.jpg', 1, 0);"
            "INSERT INTO decision_history (batch_id, session_id, asset_id, field, before_value, after_value, "
            "undone, created_at) VALUES ('b', 's', 'decided', 'rating', '0', '3', 1, 0), "
            "('b', 's', 'turned', 'rotation', '0', '90', 0, 0);"));
    }
    auto opened = db::Database::open(path);
    ASSERT_TRUE(opened) << opened.error().text();
    // The ids are sorted in the inner query, so the joined text can be compared as a whole: a
    // photo queued wrongly fails the test just as a missing one does.
    auto queued = (*opened)->with_read([](db::Connection& c) {
        return corvane::test::scalar_text(c,
                                          "SELECT group_concat(asset_id, ' ') FROM (SELECT asset_id FROM "
                                          "asset_marks_unread ORDER BY asset_id)");
    });
    ASSERT_TRUE(queued) << queued.error().text();
    EXPECT_EQ(*queued, "jpeg raw turned");
}
