// A catalogue with shoots, photos, people and faces written directly, for the face store tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/faces.hpp"
#include "support.hpp"

namespace corvane::core::faces::test_support {

// A unit print at `angle` radians from the first axis, in the plane of the first two axes (or of
// axes 2k and 2k+1 for `plane` k): two prints' cosine is the cosine of their angle difference.
inline std::vector<float> print_at(double angle, size_t plane = 0) {
    std::vector<float> v(kPrintDim, 0.0F);
    // The plane must leave both axes inside the print: 2 * plane + 1 has to be below kPrintDim.
    // Planes share no axis, so prints from different planes have a cosine of 0.
    v[2 * plane] = static_cast<float>(std::cos(angle));
    v[2 * plane + 1] = static_cast<float>(std::sin(angle));
    return v;
}

// A print whose cosine with print_at(0) is exactly `cosine` in single precision.
inline std::vector<float> print_with_cosine(float cosine) {
    std::vector<float> v(kPrintDim, 0.0F);
    v[0] = cosine;
    // Makes the length 1, so the cosine with print_at(0), which is 1 on the first axis, is simply
    // v[0]. For 0.55 this is about 0.835. The cosine must lie between -1 and 1, or the root is not
    // a number.
    v[1] = std::sqrt(1.0F - cosine * cosine);
    return v;
}

// Meant for designated initializers: a test names the fields it cares about, in the order declared
// here, and the rest describe an ordinary 100 px face that no one has placed.
struct FaceRow {
    std::string id;
    std::string asset;
    float x = 0.1F;
    float y = 0.1F;
    float w = 0.2F;
    float h = 0.2F;
    float size_px = 100;
    std::optional<std::vector<float>> print{};
    std::optional<std::string> person{};
    int manual = 0;
    std::string tag = "sface_v1";
    std::optional<std::vector<float>> context{};
};

// Rows go straight into the tables, past the library's own face code, so a test can set up any
// state. Add the session before its photos and people, and those before the faces that refer to
// them.
struct FaceStore {
    test::Catalogue cat;

    // Values are bound as text, with nullopt as NULL, so callers turn numbers into strings first.
    void sql(const std::string& text, const std::vector<std::optional<std::string>>& args) {
        auto done = cat.db->with_conn([&](db::Connection& conn) -> Status {
            CV_ASSIGN(auto stmt, conn.prepare(text));
            // SQLite numbers its parameters from 1.
            int i = 1;
            for (const auto& a : args)
                stmt.bind(i++, a);
            return stmt.run();
        });
        // A fatal failure leaves only this helper, not the test that called it, so the test runs
        // on without the row.
        ASSERT_TRUE(done) << done.error().text();
    }

    void session(const std::string& id) {
        sql("INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) VALUES (?, ?, '/d', 0, "
            "0)",
            {id, id});
    }
    void asset(const std::string& id, int64_t created, const std::string& session_id,
               const std::string& role = "original", const std::string& status = "available") {
        // A repeated id keeps the asset as first written, so a second call can link the same photo
        // to another session.
        sql("INSERT OR IGNORE INTO assets (id, created_at, imported_at, status) VALUES (?, ?, 0, ?)",
            {id, std::to_string(created), status});
        sql("INSERT OR IGNORE INTO asset_files (id, asset_id, file_role, file_path, file_size, modified_at) "
            "VALUES (?, ?, ?, ?, 1, 0)",
            {"file-" + id, id, role, "/photos/" + id});
        sql("INSERT INTO session_assets (session_id, asset_id, added_at) VALUES (?, ?, 0)", {session_id, id});
    }
    void person(const std::string& id, const std::string& session_id, std::optional<std::string> label = {},
                int64_t created = 0) {
        // A label of nullopt is stored as NULL, which is what makes the person unnamed.
        sql("INSERT INTO persons (id, session_id, label, created_at) VALUES (?, ?, ?, ?)",
            {id, session_id, label, std::to_string(created)});
    }
    void face(const FaceRow& f) {
        auto done = cat.db->with_conn([&](db::Connection& conn) -> Status {
            // The aspect 1.5 and confidence 0.9 are fixed in the text, which leaves twelve
            // parameters. The numbers in the binds below must follow any change to the columns.
            CV_ASSIGN(auto stmt,
                      conn.prepare("INSERT INTO face_prints (id, asset_id, x, y, width, height, size_px, "
                                   "image_aspect, confidence, embedding, person_id, manual, model_tag, "
                                   "context) VALUES (?, ?, ?, ?, ?, ?, ?, 1.5, 0.9, ?, ?, ?, ?, ?)"));
            stmt.bind(1, f.id)
                .bind(2, f.asset)
                .bind(3, static_cast<double>(f.x))
                .bind(4, static_cast<double>(f.y));
            stmt.bind(5, static_cast<double>(f.w)).bind(6, static_cast<double>(f.h));
            stmt.bind(7, static_cast<double>(f.size_px));
            // Declared outside the branch so that the bytes stay alive until the statement has
            // run.
            const auto print = f.print ? encode_embedding(*f.print) : std::vector<uint8_t>{};
            if (f.print) {
                stmt.bind_blob(8, print.data(), print.size());
            } else {
                // No print is stored as NULL rather than as an empty blob.
                stmt.bind_null(8);
            }
            stmt.bind(9, f.person).bind(10, f.manual).bind(11, f.tag);
            const auto ctx = f.context ? encode_embedding(*f.context) : std::vector<uint8_t>{};
            if (f.context) {
                stmt.bind_blob(12, ctx.data(), ctx.size());
            } else {
                stmt.bind_null(12);
            }
            return stmt.run();
        });
        ASSERT_TRUE(done) << done.error().text();
    }
    void exclusion(const std::string& face_id, const std::string& person_id) {
        sql("INSERT INTO face_exclusions (face_id, person_id) VALUES (?, ?)", {face_id, person_id});
    }

    // The first column of the first row, as text; none for no row or null.
    std::optional<std::string> one(const std::string& text, const std::vector<std::string>& args = {}) {
        auto got = cat.db->with_read([&](db::Connection& conn) -> Result<std::optional<std::string>> {
            CV_ASSIGN(auto stmt, conn.prepare(text));
            int i = 1;
            for (const auto& a : args)
                stmt.bind(i++, a);
            CV_ASSIGN(const bool found, stmt.step());
            if (!found) return std::optional<std::string>{};
            auto row = stmt.row();
            auto v = row.opt_text(0);
            CV_TRY(row.status());
            return v;
        });
        // A fatal assertion needs a void function, so a failed query is reported here and then
        // read as none.
        EXPECT_TRUE(got) << got.error().text();
        return got ? *got : std::nullopt;
    }
    // None can mean that the face has no person or that there is no such face.
    std::optional<std::string> person_of(const std::string& face_id) {
        return one("SELECT person_id FROM face_prints WHERE id = ?", {face_id});
    }
    int count(const std::string& text, const std::vector<std::string>& args = {}) {
        // The reader returns text, so the query is wrapped as a single value and cast. It must
        // therefore select one column and have no closing semicolon.
        auto v = one("SELECT CAST((" + text + ") AS TEXT)", args);
        // -1 can't be a real count, so an empty or failed query doesn't pass for 0.
        return v ? std::stoi(*v) : -1;
    }

    template <class F>
    auto write(F&& work) {
        // Hands back the work's own result, so a test can check both its value and its error.
        return cat.db->with_conn([&](db::Connection& conn) { return work(conn); });
    }
};

}  // namespace corvane::core::faces::test_support
