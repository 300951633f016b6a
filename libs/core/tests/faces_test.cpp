/*
 * Checks face_box against a full test catalogue, with the face inserted by plain SQL so that the
 * read does not depend on the code that saves scans. The outcomes kept apart are a stored box, an
 * empty optional for an unknown id, and an error when the table cannot be read.
 */
#include <gtest/gtest.h>

#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/faces.hpp"
#include "support.hpp"

namespace corvane::core::faces {
namespace {

TEST(FaceBox, ReadsTheStoredBox) {
    test::Catalogue cat;
    const auto asset = test::sample_asset("asset-1", 1000, "/photos/a.jpg");
    auto done = cat.db->with_conn([&](db::Connection& conn) -> Status {
        CV_TRY(db::AssetRepository::create_asset(conn, asset.asset, asset.files));
        CV_ASSIGN(auto stmt,
                  conn.prepare("INSERT INTO face_prints (id, asset_id, x, y, width, height, size_px, "
                               "image_aspect, confidence) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        // 0.2 has no exact binary form; the comparison with 0.2f below holds because the stored
        // double is narrowed back to a float.
        stmt.bind(1, "face-1").bind(2, "asset-1").bind(3, 0.25).bind(4, 0.5).bind(5, 0.125).bind(6, 0.2);
        stmt.bind(7, 96.0).bind(8, 1.5).bind(9, 0.9);
        return stmt.run();
    });
    ASSERT_TRUE(done) << done.error().text();

    auto found = cat.db->with_read([](db::Connection& conn) { return face_box(conn, "face-1"); });
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(**found, (FaceBox{"face-1", "asset-1", 0.25f, 0.5f, 0.125f, 0.2f, 1.5f, std::nullopt}));

    auto missing = cat.db->with_read([](db::Connection& conn) { return face_box(conn, "face-2"); });
    // Two layers: the result says that the query worked, the optional inside it that no such face
    // exists.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

TEST(FaceBox, DatabaseFailureIsAnError) {
    test::Catalogue cat;
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& conn) {
        return conn.exec("DROP TABLE face_exclusions; DROP TABLE face_prints");
    }));
    // A missing table must not look like a missing face, or callers would take a broken catalogue
    // for an empty answer.
    auto failed = cat.db->with_conn([](db::Connection& conn) { return face_box(conn, "face-1"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, AppErrorCode::DatabaseError);
}

}  // namespace
}  // namespace corvane::core::faces
