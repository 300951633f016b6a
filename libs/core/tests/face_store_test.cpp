/*
 * Checks how detected faces are kept for a photo: the byte form of an embedding, the matching of a
 * fresh box against stored boxes, and the rescan that applies such matching to the database. The
 * database tests fill a FaceStore with a session, an asset and faces, run save_face_scan or
 * save_face_scan_failure through write, and then query the tables directly. The last tests cover
 * the reading side: which photos still wait for a scan, the progress numbers and the box of a
 * single face.
 */
#include <gtest/gtest.h>

#include "corvane/core/faces.hpp"
#include "face_store_fixture.hpp"

namespace corvane::core::faces {
namespace {

using test_support::FaceRow;
using test_support::FaceStore;

TEST(FaceBlobs, RoundTripLittleEndian) {
    const std::vector<float> values{1.0F, -0.5F, 3.25F};
    const auto bytes = encode_embedding(values);
    ASSERT_EQ(bytes.size(), 12U);
    // 1.0F has to come out as 00 00 80 3F, lowest byte first, and three floats of four bytes give
    // the 12.
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[3], 0x3F);  // 1.0f = 0x3F800000, last byte most significant
    EXPECT_EQ(decode_floats(bytes), values);
}

struct MatchCase {
    const char* name;
    StoredBox fresh;
    std::vector<StoredBox> stored;
    // Runs parallel to stored and marks faces that are already claimed. Most rows leave it empty
    // although stored has entries, so a shorter list has to read as nothing claimed.
    std::vector<bool> taken;
    // An index into stored, not a face id; nullopt means that no stored face fits.
    std::optional<size_t> expected;
};

class RescanMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RescanMatch, PicksTheStoredFace) {
    const auto& c = GetParam();
    EXPECT_EQ(match_stored_face(c.fresh, c.stored, c.taken), c.expected) << c.name;
}

// Boxes are x, y, width, height. In the row with ratio two the centres are (0.625, 0.625) and
// (0.7, 0.625), so 0.075 apart, and the areas are 0.0625 and 0.03125. The overlap of 0.01875 over
// a union of 0.075 gives an IoU of 0.25, so the distance has to carry the match. With a stored
// height of 0.1 the ratio becomes 2.5 and the match fails. In the row for the largest IoU the
// first box reaches about 0.67 and the second 1, hence index 1.
INSTANTIATE_TEST_SUITE_P(
    Table, RescanMatch,
    ::testing::Values(
        MatchCase{"moved a little", {0.11F, 0.1F, 0.2F, 0.2F}, {{0.1F, 0.1F, 0.2F, 0.2F}}, {}, 0},
        MatchCase{"nothing near", {0.7F, 0.7F, 0.1F, 0.1F}, {{0.1F, 0.1F, 0.1F, 0.1F}}, {}, std::nullopt},
        // Four times the area, centres 0.05 apart, IoU 0.25: the area ratio 0.25 rules it out.
        MatchCase{
            "four times larger", {0.15F, 0.2F, 0.2F, 0.2F}, {{0.0F, 0.0F, 0.4F, 0.4F}}, {}, std::nullopt},
        // Close centres and an area ratio of exactly 2 qualify although the IoU is below 0.4.
        MatchCase{
            "ratio two by distance", {0.5F, 0.5F, 0.25F, 0.25F}, {{0.6F, 0.5625F, 0.25F, 0.125F}}, {}, 0},
        MatchCase{
            "ratio above two", {0.5F, 0.5F, 0.25F, 0.25F}, {{0.6F, 0.5625F, 0.25F, 0.1F}}, {}, std::nullopt},
        MatchCase{"largest IoU wins",
                  {0.1F, 0.1F, 0.2F, 0.2F},
                  {{0.14F, 0.1F, 0.2F, 0.2F}, {0.1F, 0.1F, 0.2F, 0.2F}},
                  {},
                  1},
        MatchCase{
            "taken is skipped", {0.1F, 0.1F, 0.2F, 0.2F}, {{0.1F, 0.1F, 0.2F, 0.2F}}, {true}, std::nullopt},
        MatchCase{"exact tie goes to the later one",
                  {0.1F, 0.1F, 0.2F, 0.2F},
                  {{0.1F, 0.1F, 0.2F, 0.2F}, {0.1F, 0.1F, 0.2F, 0.2F}},
                  {},
                  1}),
    [](const auto& case_info) {
        // GoogleTest takes only letters, digits and underscores in these names, so "moved a
        // little" becomes "moved_a_little". Names must stay unique after the replacement.
        std::string n = case_info.param.name;
        for (auto& ch : n) {
            // The cast matters because std::isalnum is undefined for a negative char.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

// Faces built here share one embedding and differ by box alone, so position decides which stored
// face they match.
NewFacePrint new_face(float x, float y, float w = 0.2F, float h = 0.2F) {
    NewFacePrint f;
    f.x = x;
    f.y = y;
    f.width = w;
    f.height = h;
    f.size_px = 120;
    f.image_aspect = 1.5F;
    f.confidence = 0.9F;
    f.embedding = test_support::print_at(0);
    return f;
}

struct RescanCase {
    const char* name;
    std::optional<std::string> label;
    int manual;
    // A matched face keeps its person if the person has a name or the face was set by hand; an
    // automatic link to an unnamed person is dropped.
    bool keeps_person;
};

class RescanKeeps : public ::testing::TestWithParam<RescanCase> {};

TEST_P(RescanKeeps, IdManualAndPerson) {
    const auto& c = GetParam();
    FaceStore s;
    s.session("s1");
    s.asset("a1", 1, "s1");
    s.person("p1", "s1", c.label);
    s.face({.id = "f1", .asset = "a1", .person = "p1", .manual = c.manual});
    ASSERT_TRUE(
        s.write([](db::Connection& conn) { return save_face_scan(conn, "a1", {new_face(0.11F, 0.1F)}); }));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_prints"), 1);
    EXPECT_EQ(s.count("SELECT manual FROM face_prints WHERE id = 'f1'"), c.manual);
    EXPECT_EQ(s.person_of("f1"), c.keeps_person ? std::optional<std::string>("p1") : std::nullopt) << c.name;
    // The row keeps its id but takes the new box. The tolerance is needed because 0.11F widened to
    // a double is not exactly 0.11.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_prints WHERE id = 'f1' AND abs(x - 0.11) < 0.0001"), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, RescanKeeps,
                         ::testing::Values(RescanCase{"unnamed_auto", std::nullopt, 0, false},
                                           RescanCase{"named_auto", "Anna", 0, true},
                                           RescanCase{"unnamed_manual", std::nullopt, 1, true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(SaveFaceScan, LostFacesGoUnlessManualAndTheRecordCounts) {
    FaceStore s;
    s.session("s1");
    s.asset("a1", 1, "s1");
    s.face({.id = "auto", .asset = "a1", .x = 0.7F});
    s.face({.id = "hand", .asset = "a1", .x = 0.4F, .manual = 1});
    auto face = new_face(0.05F, 0.6F, 0.1F, 0.1F);
    // Without a tag on the face, the save has to fill in its own, which the query for model_tag
    // below checks.
    face.model_tag.reset();
    ASSERT_TRUE(s.write([&](db::Connection& conn) { return save_face_scan(conn, "a1", {face}); }));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_prints WHERE id = 'auto'"), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_prints WHERE id = 'hand'"), 1);
    EXPECT_EQ(s.one("SELECT model_tag FROM face_prints WHERE id NOT IN ('hand')"), "sface_v1");
    EXPECT_EQ(s.one("SELECT status FROM face_scans WHERE asset_id = 'a1'"), "completed");
    // The record counts the faces this scan found, so it says 1 although the photo now has two
    // rows, the new face and the one set by hand.
    EXPECT_EQ(s.count("SELECT face_count FROM face_scans WHERE asset_id = 'a1'"), 1);

    // A failed scan overwrites the photo's scan record but leaves its faces alone: the count of
    // rows stays at 2.
    ASSERT_TRUE(
        s.write([](db::Connection& conn) { return save_face_scan_failure(conn, "a1", "[IO_ERROR]: gone"); }));
    EXPECT_EQ(s.one("SELECT status FROM face_scans"), "failed");
    EXPECT_EQ(s.count("SELECT face_count FROM face_scans"), 0);
    EXPECT_EQ(s.one("SELECT error_message FROM face_scans"), "[IO_ERROR]: gone");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_prints"), 2);

    // A successful scan that finds nothing is different from a failure: it removes the remaining
    // automatic face, keeps the manual one and clears the old error message.
    ASSERT_TRUE(s.write([](db::Connection& conn) { return save_face_scan(conn, "a1", {}); }));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_prints"), 1);
    EXPECT_FALSE(s.one("SELECT error_message FROM face_scans").has_value());
}

TEST(SaveFaceScan, TwoNewFacesForOneStoredFace) {
    FaceStore s;
    s.session("s1");
    s.asset("a1", 1, "s1");
    s.face({.id = "f1", .asset = "a1"});
    // One stored face can be claimed once per scan. The face at 0.1 takes over f1, and the one at
    // 0.12 gets a row of its own instead of overwriting it.
    ASSERT_TRUE(s.write([](db::Connection& conn) {
        return save_face_scan(conn, "a1", {new_face(0.1F, 0.1F), new_face(0.12F, 0.1F)});
    }));
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_prints"), 2);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_prints WHERE id = 'f1' AND abs(x - 0.1) < 0.0001"), 1);
}

TEST(SaveFaceScan, DatabaseFailureRollsBack) {
    FaceStore s;
    s.session("s1");
    s.asset("a1", 1, "s1");
    s.face({.id = "f1", .asset = "a1", .x = 0.8F});
    // With the record's table gone the save cannot finish. A completed scan would have deleted f1,
    // which lies far from the new face, and added a row, so finding f1 alone afterwards shows that
    // neither change stayed.
    ASSERT_TRUE(s.write([](db::Connection& conn) { return conn.exec("DROP TABLE face_scans"); }));
    auto failed =
        s.write([](db::Connection& conn) { return save_face_scan(conn, "a1", {new_face(0.1F, 0.1F)}); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, AppErrorCode::DatabaseError);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_prints WHERE id = 'f1'"), 1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_prints"), 1);
}

TEST(PendingAndStatus, VideosAndMissingPhotosAreLeftOut) {
    FaceStore s;
    s.session("s1");
    s.session("s2");
    s.asset("b", 2, "s1");
    s.asset("a", 2, "s1");
    s.asset("first", 1, "s1");
    // The clip and the missing photo sort before the others, so they would lead the list if they
    // were not filtered out.
    s.asset("clip", 0, "s1", "video");
    s.asset("gone", 0, "s1", "original", "missing");
    s.asset("other", 0, "s2");
    s.asset("failed", 3, "s1");
    s.asset("done", 4, "s1");
    ASSERT_TRUE(s.write([](db::Connection& conn) -> Status {
        CV_TRY(save_face_scan_failure(conn, "failed", "[X]: y"));
        return save_face_scan(conn, "done", {});
    }));
    // A completed scan by analyzer version 9 does not settle the photo: "a" is still expected
    // among the pending ones.
    s.sql(
        "INSERT INTO face_scans (asset_id, analyzer_version, status, scanned_at) VALUES ('a', 9, "
        "'completed', 0)",
        {});
    auto pending =
        s.cat.db->with_read([](db::Connection& conn) { return pending_face_scan_ids(conn, "s1"); });
    ASSERT_TRUE(pending);
    // Ordered by the asset's number and then by id: "first" has 1, while "a" and "b" share 2
    // although "b" was added earlier. The failed photo is not offered again.
    EXPECT_EQ(*pending, (std::vector<std::string>{"first", "a", "b"}));
    auto status = s.cat.db->with_read([](db::Connection& conn) { return scan_status(conn, "s1"); });
    ASSERT_TRUE(status);
    // Five photos of s1 count, without the clip, the missing photo and the one in s2; five less
    // the three pending leaves 2.
    EXPECT_EQ(*status, (FaceScanStatus{5, 2}));
    // An unknown session gives zeros, not an error.
    auto empty = s.cat.db->with_read([](db::Connection& conn) { return scan_status(conn, "nobody"); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (FaceScanStatus{0, 0}));
}

TEST(FaceBox, ReadsTheStoredBoxOrNone) {
    FaceStore s;
    s.session("s1");
    s.asset("a1", 1, "s1");
    // These fractions are exact in binary, so the box can be compared with plain equality after
    // its trip through the database.
    s.face({.id = "f1", .asset = "a1", .x = 0.25F, .y = 0.5F, .w = 0.125F, .h = 0.25F});
    auto found = s.cat.db->with_read([](db::Connection& conn) { return face_box(conn, "f1"); });
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(**found, (FaceBox{"f1", "a1", 0.25F, 0.5F, 0.125F, 0.25F, 1.5F, std::nullopt}));
    auto missing = s.cat.db->with_read([](db::Connection& conn) { return face_box(conn, "f2"); });
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace corvane::core::faces
