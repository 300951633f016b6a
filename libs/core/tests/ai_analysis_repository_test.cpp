/*
 * Checks what the AI analysis repository writes and reads, using a store fixture that supplies the
 * connection and the helpers for inserting rows. Tests typically insert photos, call the
 * repository, then compare the raw columns through SQL, often joined into one string. Stored
 * picture prints are also read back through the shoot analysis repository. Tables of cases pin
 * down the rotation arithmetic, which works in degrees modulo 360.
 */
#include <gtest/gtest.h>

#include "corvane/core/db/repository/ai_analysis_repository.hpp"
#include "corvane/core/db/repository/shoot_analysis_repository.hpp"
#include "store_rows.hpp"

using namespace corvane::core;
using namespace corvane::core::db;
using model::AiAnalysisStatus;
using model::EyeState;

namespace {

using Repo = AiAnalysisRepository;

class AnalysisStore : public corvane::test::StoreTest {};

// A completed analysis with fixed values. updated_at is one more than created_at so that a test
// can tell which of the two was stored, and the scores are exact binary fractions, so they print
// without rounding.
model::AiAnalysisRecord record(const std::string& asset, int64_t created) {
    model::AiAnalysisRecord r;
    r.asset_id = asset;
    r.provider = "local";
    r.model = "quality";
    r.model_version = "2.1";
    r.analysis_version = 3;
    r.status = AiAnalysisStatus::Completed;
    r.person_count = 2;
    r.face_count = 1;
    r.has_closed_eyes = true;
    r.sharpness_score = 0.75f;
    r.quality_score = 0.5f;
    r.created_at = created;
    r.updated_at = created + 1;
    return r;
}

TEST_F(AnalysisStore, StatusPlaceholderThenAnalysisKeepsTheFirstCreationTime) {
    photo("a");
    // No analysis row exists yet, so the status update has to create one with placeholder values.
    ASSERT_TRUE(Repo::update_status(conn, "a", AiAnalysisStatus::Analyzing, std::nullopt).ok());
    // The columns are joined without separators: "1.01" is model version "1.0" followed by
    // analysis version 1, and the 0 after the status is the person count. quote() turns a null
    // message into the text NULL; a bare null would make the whole concatenation null.
    EXPECT_EQ(
        text_of("SELECT provider || model || model_version || analysis_version || status || person_count || "
                "quote(error_message) FROM asset_ai_analysis"),
        "unknownunknown1.01analyzing0NULL");
    // Kept to show that the analysis below, whose own created_at is 5, does not replace the
    // placeholder's creation time, while its updated_at of 6 is stored.
    const auto created = text_of("SELECT created_at FROM asset_ai_analysis");

    model::FaceData face{"f1", "a", 0.1f, 0.2f, 0.25f, 0.4f, 0.9f, EyeState::Closed, EyeState::Uncertain,
                         0.5f};
    ASSERT_TRUE(Repo::write_analysis(conn, record("a", 5), {face}).ok());
    EXPECT_EQ(text_of("SELECT provider || '|' || model || '|' || status || '|' || has_closed_eyes || '|' || "
                      "sharpness_score || '|' || updated_at FROM asset_ai_analysis"),
              "local|quality|completed|1|0.75|6");
    EXPECT_EQ(text_of("SELECT created_at FROM asset_ai_analysis"), created);
    EXPECT_EQ(text_of("SELECT left_eye_state || right_eye_state || width FROM asset_faces"),
              "closeduncertain0.25");

    // Faces are replaced as a set, so an analysis with none removes the face stored before.
    ASSERT_TRUE(Repo::write_analysis(conn, record("a", 9), {}).ok());
    EXPECT_EQ(text_of("SELECT COUNT(*) FROM asset_faces"), "0");
}

TEST_F(AnalysisStore, ThePicturePrintIsStoredAndReadBackByTheBurstsAndTheReview) {
    photo("a");
    photo("b");
    auto printed = record("a", 5);
    printed.picture_print = model::PicturePrint{};
    // The top bit is set, so the value does not fit a signed 64-bit integer; losing that bit in
    // storage would fail the comparisons below.
    printed.picture_print->tone_hash = 0x8000000000000002ull;
    printed.picture_print->grey.fill(7);
    printed.picture_print->colour[3] = 200;
    ASSERT_TRUE(Repo::write_analysis(conn, printed, {}).ok());
    ASSERT_TRUE(Repo::write_analysis(conn, record("b", 5), {}).ok());  // a picture that could not be printed
    // The missing print is stored with length 0, not as null: a null length would make b's entry
    // null, and group_concat would skip it.
    EXPECT_EQ(text_of("SELECT group_concat(asset_id || length(picture_print), ',') FROM "
                      "(SELECT * FROM asset_ai_analysis ORDER BY asset_id)"),
              "a393,b0");
    // A status change keeps the print; the next analysis replaces it.
    ASSERT_TRUE(Repo::update_status(conn, "a", AiAnalysisStatus::Analyzing, std::nullopt).ok());
    EXPECT_EQ(text_of("SELECT length(picture_print) FROM asset_ai_analysis WHERE asset_id = 'a'"), "393");
    // The burst and review queries work on a session, so both photos need to be members of one.
    run("INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) VALUES ('s', 's', '/', 0, "
        "0)");
    run("INSERT INTO session_assets (session_id, asset_id, added_at) VALUES ('s', 'a', 0), ('s', 'b', 0)");
    auto bursts = ShootAnalysisRepository::burst_analysis(conn, "s");
    ASSERT_TRUE(bursts.ok());
    EXPECT_EQ(bursts->at("a").picture_print, printed.picture_print);
    // The zero-length value reads back as no print at all.
    EXPECT_FALSE(bursts->at("b").picture_print.has_value());
    auto review = ShootAnalysisRepository::review_analysis(conn, "s");
    ASSERT_TRUE(review.ok());
    EXPECT_EQ(review->at("a").picture_print, printed.picture_print);
}

TEST_F(AnalysisStore, UpdateStatusOverwritesTheErrorAlsoWithNone) {
    photo("a");
    ASSERT_TRUE(Repo::update_status(conn, "a", AiAnalysisStatus::Failed, std::string("decoder broke")).ok());
    EXPECT_EQ(text_of("SELECT error_message FROM asset_ai_analysis"), "decoder broke");
    // Passing no message clears the old one; it does not mean "leave as it was".
    ASSERT_TRUE(Repo::update_status(conn, "a", AiAnalysisStatus::Failed, std::nullopt).ok());
    EXPECT_EQ(text_of("SELECT quote(error_message) FROM asset_ai_analysis"), "NULL");
    // An id without a photo gets no placeholder row; the call reports a database error.
    auto unknown = Repo::update_status(conn, "nobody", AiAnalysisStatus::Queued, std::nullopt);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().code, AppErrorCode::DatabaseError);
}

TEST_F(AnalysisStore, SceneLabelsReplaceAndRecordTheirVersion) {
    photo("a");
    analysis("a", "completed");
    ASSERT_TRUE(Repo::write_scene_labels(conn, "a", {{"beach", 0.5f}}, 1).ok());
    // The second write drops "beach" and raises the version. "dog" appears twice but leaves one
    // row with 0.75, here both the later and the higher value.
    ASSERT_TRUE(Repo::write_scene_labels(conn, "a", {{"dog", 0.25f}, {"sky", 0.5f}, {"dog", 0.75f}}, 2).ok());
    EXPECT_EQ(text_of("SELECT group_concat(label || '=' || confidence, ',') FROM "
                      "(SELECT * FROM asset_scene_labels ORDER BY label)"),
              "dog=0.75,sky=0.5");
    EXPECT_EQ(text_of("SELECT labels_version FROM asset_ai_analysis"), "2");
}

TEST_F(AnalysisStore, TurnStillNeededIsTheSuggestionLessWhatWasApplied) {
    struct Case {
        const char* suggested;  // SQL literal
        int applied;
        uint32_t turn;
    };
    // The turn is suggested minus applied, brought into 0 to 359. 90 - 270 = -180 gives 180, and
    // 720 - 90 = 630 gives 270. A null suggestion counts as 0, so 0 - 90 gives 270.
    const Case cases[] = {{"90", 270, 180}, {"NULL", 90, 270}, {"180", 90, 90},
                          {"0", 0, 0},      {"-90", 0, 270},   {"720", 90, 270}};
    photo("a");
    analysis("a", "completed");
    // The face count is the second half of the returned pair and stays 4 through all the cases.
    sql("UPDATE asset_ai_analysis SET face_count = 4");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.suggested) + " " + std::to_string(c.applied));
        sql(std::string("UPDATE asset_ai_analysis SET suggested_rotation = ") + c.suggested);
        run("UPDATE assets SET rotation_applied = ?", c.applied);
        auto got = Repo::upright_turn_and_faces(conn, "a");
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(*got, (std::pair<uint32_t, uint32_t>(c.turn, 4)));
    }
    // The rotation and face count are still in the row, but an analysis that has failed yields no
    // value. An unknown asset gives the same empty answer.
    sql("UPDATE asset_ai_analysis SET status = 'failed'");
    EXPECT_FALSE(Repo::upright_turn_and_faces(conn, "a")->has_value());
    EXPECT_FALSE(Repo::upright_turn_and_faces(conn, "nobody")->has_value());
}

TEST_F(AnalysisStore, ANewSuggestionMovesOnlyAPendingTurnThatFollowedTheOldOne) {
    struct Case {
        const char* what;
        int applied;
        const char* suggested;
        int intent;
        uint32_t turn;
        const char* after;  // "intent/suggested"
    };
    // The new suggestion is applied plus turn, modulo 360: 270 + 180 = 450 gives 90. The intent
    // follows it only if it equalled the old suggestion and differed from the applied rotation. In
    // the first case 180 matches and is pending, so it becomes 90; in the third, 90 matches the
    // suggestion but is already applied, so it stays.
    const Case cases[] = {
        {"pending turn followed the suggestion", 90, "180", 180, 0, "90/90"},
        {"pending turn the user chose", 90, "180", 270, 0, "270/90"},
        {"no pending turn", 90, "90", 90, 180, "90/270"},
        {"no earlier suggestion", 0, "NULL", 90, 90, "90/90"},
        {"wraps past a full turn", 270, "0", 0, 180, "90/90"},
        {"a chosen turn survives a wrap", 270, "0", 180, 180, "180/90"},
    };
    photo("a");
    analysis("a", "completed");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one photo, so each sets all three rotation columns afresh and does not
        // depend on the case before.
        sql(std::string("UPDATE asset_ai_analysis SET suggested_rotation = ") + c.suggested);
        run("UPDATE assets SET rotation_applied = ?, rotation_intent = ?", c.applied, c.intent);
        ASSERT_TRUE(Repo::set_suggested_rotation(conn, "a", c.turn).ok());
        EXPECT_EQ(text_of("SELECT a.rotation_intent || '/' || ai.suggested_rotation FROM assets a "
                          "JOIN asset_ai_analysis ai ON ai.asset_id = a.id"),
                  c.after);
    }
    // Without an analysis row nothing changes and nothing fails.
    photo("b");
    sql("UPDATE assets SET rotation_intent = 90 WHERE id = 'b'");
    ASSERT_TRUE(Repo::set_suggested_rotation(conn, "b", 90).ok());
    EXPECT_EQ(text_of("SELECT rotation_intent FROM assets WHERE id = 'b'"), "90");
}

TEST_F(AnalysisStore, PhotosWithoutTextAreAnalysedPresentAndNeverRead) {
    shoot("s");
    struct P {
        const char* id;
        int64_t created;
        const char* status;
        const char* analysed;
    };
    // Only "late" and "early" should be listed. An offline photo still counts, a missing one does
    // not, and an analysis that is merely queued is not enough. The creation times run against the
    // insertion order to show that the list is sorted by them.
    const P photos[] = {{"late", 30, "available", "completed"},      {"early", 10, "offline", "completed"},
                        {"read-empty", 5, "available", "completed"}, {"read", 6, "available", "completed"},
                        {"queued", 7, "available", "queued"},        {"gone", 8, "missing", "completed"}};
    for (const auto& p : photos) {
        photo(p.id, p.created, p.status);
        analysis(p.id, p.analysed);
        member("s", p.id);
    }
    // Analysed and unread, but not a member of the session; its creation time would put it first
    // if the session were ignored.
    photo("elsewhere", 1);
    analysis("elsewhere", "completed");
    sql("UPDATE assets SET rotation_applied = 90 WHERE id = 'late'");
    // Saved empty text means the photo was read and nothing was found, so it must not be offered
    // again.
    ASSERT_TRUE(Repo::save_photo_text(conn, "read-empty", "").ok());
    ASSERT_TRUE(Repo::save_photo_text(conn, "read", "EXIT 12").ok());
    // Saving text succeeds even for an id that has no photo here.
    ASSERT_TRUE(Repo::save_photo_text(conn, "no-row", "x").ok());

    auto listed = Repo::photos_without_text(conn, "s");
    ASSERT_TRUE(listed.ok());
    using Entry = std::pair<std::string, uint32_t>;
    // The number is the turn still needed: "late" has 90 applied and no suggestion, so it needs
    // 270 to come upright.
    EXPECT_EQ(*listed, (std::vector<Entry>{{"early", 0}, {"late", 270}}));
}

TEST_F(AnalysisStore, InterruptedAnalysesBecomeFailed) {
    // Each status doubles as the photo's id, so the joined result shows what became of every
    // starting status.
    const char* statuses[] = {"queued", "analyzing", "completed", "failed", "cancelled", "not_analyzed"};
    for (const char* status : statuses) {
        photo(status);
        analysis(status, status);
    }
    auto changed = Repo::mark_interrupted_as_recoverable(conn);
    ASSERT_TRUE(changed.ok());
    // Only "queued" and "analyzing" are unfinished work; the other four rows keep their status and
    // their empty message.
    EXPECT_EQ(*changed, 2u);
    EXPECT_EQ(
        text_of("SELECT group_concat(asset_id || '=' || status || '/' || coalesce(error_message, '-'), ',') "
                "FROM (SELECT * FROM asset_ai_analysis ORDER BY asset_id)"),
        "analyzing=failed/Interrupted by application restart,cancelled=cancelled/-,completed=completed/-,"
        "failed=failed/-,not_analyzed=not_analyzed/-,queued=failed/Interrupted by application restart");
}

}  // namespace
