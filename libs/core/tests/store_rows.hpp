// Rows for the store tests, written with plain SQL so these tests stand apart from the asset store.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "corvane/core/db/migrations.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "support.hpp"

namespace corvane::test {

// A migrated catalogue on one read-write connection, with foreign keys on as the catalogue has them.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = core::db::Connection::open((dir.path() / "catalogue.db").string(),
                                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(opened.ok());
        conn = std::move(opened).value();
        // The row helpers below insert into tables that the migrations create, so this has to
        // succeed first.
        auto migrated = core::db::run_migrations(conn);
        ASSERT_TRUE(migrated.ok()) << migrated.error().text();
    }

    // A failed ASSERT here ends only this helper; the test that called it goes on. The same holds
    // for run().
    void sql(const std::string& text) {
        auto done = conn.exec(text);
        ASSERT_TRUE(done.ok()) << text << ": " << done.error().details.value_or("");
    }

    // Binds the values in order to a statement with "?" placeholders and runs it.
    template <class... Values>
    void run(const std::string& text, const Values&... values) {
        auto stmt = conn.prepare(text);
        ASSERT_TRUE(stmt.ok()) << text << ": " << stmt.error().details.value_or("");
        // SQLite numbers parameters from 1, hence the increment before use. The fold over the
        // comma operator binds from left to right, so values meet the placeholders in the order
        // given.
        int index = 0;
        (stmt->bind(++index, values), ...);
        auto done = stmt->run();
        ASSERT_TRUE(done.ok()) << text << ": " << done.error().details.value_or("");
    }

    // Returns the first column of the first row. Errors, an empty result and NULL come back as
    // marker texts, so a failed comparison shows which of them happened.
    std::string text_of(const std::string& query) {
        auto stmt = conn.prepare(query);
        if (!stmt) return "<error>";
        auto stepped = stmt->step();
        if (!stepped || !*stepped) return "<no row>";
        auto row = stmt->row();
        if (row.is_null(0)) return "<null>";
        // SQLite owns this text and frees it with the statement, so it is copied into the returned
        // string before stmt ends. Numbers are converted to text, which lets a COUNT be read this
        // way.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->handle(), 0));
        return text != nullptr ? text : "";
    }

    // created_at also serves as the import time.
    void photo(const std::string& id, int64_t created_at = 1000, const std::string& status = "available") {
        run("INSERT INTO assets (id, created_at, imported_at, status) VALUES (?, ?, ?, ?)", id, created_at,
            created_at, status);
    }
    // The path doubles as the row's id, so two calls with one path would produce the same id.
    void file(const std::string& asset_id, const std::string& path, const std::string& role = "raster") {
        run("INSERT INTO asset_files (id, asset_id, file_role, file_path, file_size, modified_at) "
            "VALUES (?, ?, ?, ?, 1, 0)",
            path, asset_id, role, path);
    }
    // The id doubles as the name, and shoots made here share the folder '/d'.
    void shoot(const std::string& id) {
        run("INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) VALUES (?, ?, '/d', 0, "
            "0)",
            id, id);
    }
    // Call shoot() and photo() for the two ids first: the row refers to both.
    void member(const std::string& shoot_id, const std::string& asset_id) {
        run("INSERT INTO session_assets (session_id, asset_id, added_at) VALUES (?, ?, 0)", shoot_id,
            asset_id);
    }
    // Scores that are left out are stored as 0, not as NULL.
    void analysis(const std::string& asset_id, const std::string& status, double sharpness = 0,
                  double quality = 0) {
        run("INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, status, "
            "sharpness_score, "
            "quality_score, created_at, updated_at) VALUES (?, 'p', 'm', '1', ?, ?, ?, 0, 0)",
            asset_id, status, sharpness, quality);
    }

    // Declared before conn so that it is destroyed after it: the connection closes before its
    // folder is removed.
    TempDir dir;
    core::db::Connection conn;
};

}  // namespace corvane::test
