/*
 * Exercises AutoCullRepository against a database that the fixture fills row by row: what is
 * loaded for the classifier, which embedding model counts, who made the last changes, and how
 * results are saved, read back and pruned. Much of the seeding is plain SQL, so a test can store
 * values that match no known category, colour or state and check how they are read. Order matters
 * when seeding: the photo and the run must both exist before a result can be saved for the pair.
 * Undone runs are passed over when results are read, but still count when old runs are pruned.
 */
#include <gtest/gtest.h>

#include "corvane/core/db/repository/auto_cull_repository.hpp"
#include "corvane/core/db/repository/embedding_repository.hpp"
#include "corvane/core/log.hpp"
#include "store_rows.hpp"

using namespace corvane::core;
using namespace corvane::core::db;
using auto_cull::AnalysisState;
using auto_cull::Category;
using auto_cull::EyeState;
using auto_cull::Reason;
using auto_cull::ReasonKind;
using model::ColorLabel;

namespace {

// Gives each test two shoots: "s" is the one asked about, and "other" holds rows that must not
// leak into its answers or be touched by its pruning.
class AutoCullStore : public corvane::test::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        shoot("s");
        shoot("other");
    }
    // `created` acts as the capture time that the tests sort by. An empty path leaves the photo
    // without any file row, which is how a test makes a photo that cannot be loaded or adds its
    // own kind of file instead.
    void shoot_photo(const std::string& id, int64_t created, const std::string& path,
                     const std::string& status = "available") {
        // The asset comes first because the file and membership rows refer to it by id.
        photo(id, created, status);
        if (!path.empty()) file(id, path);
        member("s", id);
    }
    // A null `batch` stands for a run that has no batch of changes to undo. The version and the
    // settings text are fixed, since these tests do not look at them.
    void cull_run(const std::string& id, int64_t created, const std::string& shoot_id = "s", int undone = 0,
                  const char* batch = nullptr) {
        auto stmt = conn.prepare(
            "INSERT INTO auto_cull_runs (id, session_id, created_at, algorithm_version, "
            "settings_json, batch_id, undone) VALUES (?, ?, ?, 1, '{}', ?, ?)");
        ASSERT_TRUE(stmt.ok());
        // Binding goes by position, so 5 can be set before 4. Position 4 is then bound in either
        // branch, to the batch or to NULL.
        stmt->bind(1, id).bind(2, shoot_id).bind(3, created).bind(5, undone);
        if (batch)
            stmt->bind(4, batch);
        else
            stmt->bind_null(4);
        ASSERT_TRUE(stmt->run().ok());
    }
    // Rows belong to shoot "s" and share created_at 0, so time cannot tell which of two decisions
    // is newer. The batch id says who made the change: the "auto-cull:" prefix marks the cull,
    // anything else the user.
    void decision(const std::string& asset, const std::string& field, const std::string& batch,
                  int undone = 0) {
        run("INSERT INTO decision_history (batch_id, session_id, asset_id, field, before_value, after_value, "
            "undone, "
            "created_at) VALUES (?, 's', ?, ?, '0', '1', ?, 0)",
            batch, asset, field, undone);
    }
    Status save(const std::vector<StoredCull>& rows) {
        return AutoCullRepository::save_results(conn, "s", rows);
    }
};

// Reasons stay empty and the written rating and colour stay unset unless the test fills them in.
StoredCull cull(const std::string& asset, const std::string& run, Category category, float score = 0.5f) {
    StoredCull out;
    out.asset_id = asset;
    out.run_id = run;
    out.category = category;
    out.score = score;
    return out;
}

// Each photo is placed by the path of the file chosen to represent it, so the choice of file is
// tested together with the order.
TEST_F(AutoCullStore, PhotosOfEqualCaptureTimeAreOrderedByPathThenId) {
    // By name IMG_1 would come first; by path the folder's own photo precedes its "Rejected" subfolder.
    shoot_photo("kept", 100, "/shoot/IMG_2.jpg");
    shoot_photo("moved", 100, "/shoot/Rejected/IMG_1.jpg");
    shoot_photo("with-clip", 100, "/shoot/IMG_3.jpg");
    // The clip's path would sort first of all, as "0" comes before "A". The photo must be placed
    // by its still picture instead.
    file("with-clip", "/shoot/0_IMG_3.mov", "video");
    shoot_photo("raw", 100, "/shoot/Rejected/IMG_0.JPG");
    // The raw file stands for the pair, although the JPEG was added first. By its JPEG path this
    // photo would come third, after IMG_3; by the raw path it comes first.
    file("raw", "/shoot/A_raw/IMG_0.CR3", "raw");

    auto loaded = AutoCullRepository::load_photos(conn, "s");
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    std::vector<std::string> order;
    for (const auto& p : *loaded)
        order.push_back(p.id + " " + p.file_path);
    EXPECT_EQ(order,
              (std::vector<std::string>{"raw /shoot/A_raw/IMG_0.CR3", "kept /shoot/IMG_2.jpg",
                                        "with-clip /shoot/IMG_3.jpg", "moved /shoot/Rejected/IMG_1.jpg"}));
    EXPECT_EQ((*loaded)[0].file_name, "IMG_0.CR3");
}

// Nine photos join the shoot and five come back. Left out are the one with only a video, the one
// without files and the missing one, while an offline photo stays. The photo outside the shoot is
// not seen.
TEST_F(AutoCullStore, LoadPhotosGathersEachFactAndSortsTheShoot) {
    shoot_photo("pair", 100, "/l/DSC_0001.JPG");
    file("pair", "/l/DSC_0001.ARW", "raw");
    file("pair", "/l/DSC_0001.ARW.xmp", "sidecar");
    shoot_photo("cover", 100, "/l/a/cover.jpg");
    // Same time and same file name, with ids in the opposite order to the paths: b-same comes
    // first because "/l" sorts before "/m", so the path outranks the id.
    shoot_photo("b-same", 50, "/l/x/IMG_7.jpg");
    shoot_photo("a-same", 50, "/m/IMG_7.jpg");
    shoot_photo("video", 10, "");
    file("video", "/l/clip.mov", "video");
    shoot_photo("bare", 10, "");
    shoot_photo("gone", 10, "/l/gone.jpg", "missing");
    shoot_photo("away", 200, "/v/away_3.jpg", "offline");
    photo("stranger", 1);
    file("stranger", "/l/stranger.jpg");

    // Stored values outside the known range are brought into it and not refused: rating 7 reads as
    // 5, and the unknown colour reads as None.
    sql("UPDATE assets SET selection_state = 'rejected', rating = 7, color_label = 'orange' WHERE id = "
        "'pair'");
    // The state must match "rejected" exactly, so the capitalised word does not reject the photo.
    // Rating -1 reads as 0.
    sql("UPDATE assets SET selection_state = 'Rejected', rating = -1, color_label = 'blue' WHERE id = "
        "'cover'");
    analysis("pair", "completed", 0.75, 0.5);
    // An analysis still under way counts as not analysed, even though scores are already stored.
    analysis("cover", "analyzing", 0.9, 0.9);
    analysis("away", "failed");
    // The face confidence is 1 in both rows and the eye confidence differs, so the check below
    // shows that FaceInput carries the eye confidence. f2 is inserted first but f1 is expected
    // first.
    run("INSERT INTO asset_faces (id, asset_id, x, y, width, height, confidence, left_eye_state, "
        "right_eye_state, "
        "eye_confidence) VALUES ('f2', 'pair', 0, 0, 0.25, 0.5, 1, 'closed', 'uncertain', 0.5), "
        "('f1', 'pair', 0, 0, 0.125, 0.25, 1, 'open', 'unknown', 0.75)");

    auto loaded = AutoCullRepository::load_photos(conn, "s");
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    std::vector<std::string> order;
    for (const auto& p : *loaded)
        order.push_back(p.id);
    // Times run 50, 50, 100, 100, 200. Within 100, "/l/DSC_0001.ARW" precedes "/l/a/cover.jpg"
    // because capitals sort before small letters.
    EXPECT_EQ(order, (std::vector<std::string>{"b-same", "a-same", "pair", "cover", "away"}));

    const auto& pair = (*loaded)[2];
    EXPECT_EQ(pair.file_name, "DSC_0001.ARW");
    // The frame number comes from the digits in the file name: DSC_0001 gives 1 and away_3 gives
    // 3, while cover.jpg has no digits and so no number.
    EXPECT_EQ(pair.sequence_number, 1u);
    EXPECT_TRUE(pair.rejected);
    EXPECT_EQ(pair.rating, 5);
    EXPECT_EQ(pair.color, ColorLabel::None);
    EXPECT_EQ(pair.analysis, AnalysisState::Completed);
    // 0.75 and 0.5 are exact in binary, so the values survive the change between double and float
    // and can be compared with EXPECT_EQ.
    EXPECT_EQ(pair.sharpness, 0.75f);
    EXPECT_EQ(pair.quality, 0.5f);
    ASSERT_EQ(pair.faces.size(), 2u);
    EXPECT_EQ(pair.faces[0], (auto_cull::FaceInput{0.125f, 0.25f, 0.75f, EyeState::Open, EyeState::Unknown}));
    // Both 'uncertain' here and 'unknown' in the other face read as EyeState::Unknown.
    EXPECT_EQ(pair.faces[1], (auto_cull::FaceInput{0.25f, 0.5f, 0.5f, EyeState::Closed, EyeState::Unknown}));
    EXPECT_FALSE(pair.embedding.has_value());

    const auto& cover = (*loaded)[3];
    EXPECT_EQ(cover.file_name, "cover.jpg");
    EXPECT_FALSE(cover.sequence_number.has_value());
    EXPECT_FALSE(cover.rejected);
    EXPECT_EQ(cover.rating, 0);
    EXPECT_EQ(cover.color, ColorLabel::Blue);
    EXPECT_EQ(cover.analysis, AnalysisState::NotAnalyzed);
    EXPECT_TRUE(cover.faces.empty());

    const auto& away = (*loaded)[4];
    EXPECT_EQ(away.analysis, AnalysisState::Failed);
    EXPECT_EQ(away.sequence_number, 3u);
    const auto& plain = (*loaded)[0];
    EXPECT_EQ(plain.analysis, AnalysisState::NotAnalyzed);
    EXPECT_EQ(plain.sharpness, 0.0f);
    EXPECT_EQ(plain.quality, 0.0f);
}

// The first case gives the less used model the newer time, so that count must outrank age. The
// second makes the counts equal, and only then does age decide.
TEST_F(AutoCullStore, TheMainModelIsTheMostUsedThenTheNewest) {
    struct Case {
        const char* what;
        int first_count;
        int second_count;
        int64_t first_time;
        int64_t second_time;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"more embeddings win", 40, 30, 1, 9, "first"},
        {"a tie goes to the newer", 30, 30, 1, 9, "second"},
        {"none", 0, 0, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The photo ids are used again in each case, so the rows of the previous case have to go
        // first.
        sql("DELETE FROM assets");
        for (int i = 0; i < c.first_count + c.second_count; ++i) {
            const auto id = "p" + std::to_string(i);
            shoot_photo(id, i, "/l/" + id + ".jpg");
            const bool first = i < c.first_count;
            ASSERT_TRUE(EmbeddingRepository::save(conn, id, first ? "first" : "second",
                                                  std::vector<float>{1.0f, 0.5f})
                            .ok());
            // save() takes no time, so the creation time is set afterwards to control which model
            // is newer.
            run("UPDATE asset_embeddings SET created_at = ? WHERE asset_id = ?",
                first ? c.first_time : c.second_time, id);
        }
        // Embeddings outside the shoot do not count.
        photo("x", 0);
        // Fifty embeddings outnumber both models of the shoot, so "elsewhere" would win in every
        // case if the query were not limited to the shoot.
        for (int i = 0; i < 50; ++i) {
            photo("x" + std::to_string(i), 0);
            ASSERT_TRUE(EmbeddingRepository::save(conn, "x" + std::to_string(i), "elsewhere",
                                                  std::vector<float>{1.0f})
                            .ok());
        }
        EXPECT_EQ(*AutoCullRepository::main_model(conn, "s"), c.expected);

        auto photos = AutoCullRepository::load_photos(conn, "s");
        ASSERT_TRUE(photos.ok());
        for (const auto& p : *photos) {
            // A photo gets its embedding only if it was made by the main model. With 40 and 30,
            // p39 has one and p40 has none; in the tie it is the reverse, p29 without and p30
            // with.
            const bool of_main =
                c.expected && ((std::stoi(p.id.substr(1)) < c.first_count) == (*c.expected == "first"));
            EXPECT_EQ(p.embedding.has_value(), of_main) << p.id;
            if (of_main) {
                EXPECT_EQ(*p.embedding, (std::vector<float>{1.0f, 0.5f}));
            }
        }
    }
}

// The first flag is about the rating and the second about the colour: true for the cull, false for
// the user, empty when no live change exists.
TEST_F(AutoCullStore, LastChangesTellWhoMadeTheNewestLiveChange) {
    for (const auto* id : {"a", "b", "c", "d"})
        shoot_photo(id, 1, std::string("/l/") + id);
    decision("a", "rating", "auto-cull:0b6f6d5e-9a57-4b8e-8d7e-6a3c2a1f0e9d");
    decision("a", "rating", "user-1", /*undone=*/1);  // taken back: the cull's change is the newest again
    decision("a", "color_label", "user-2");
    decision("b", "color_label", "auto-cull:1");
    decision("c", "rating", "user-3");
    // A change of the selection state sets neither flag, so the cull's batch here leaves the
    // colour of "c" empty.
    decision("c", "selection_state", "auto-cull:2");
    // The only change to "d" was undone, so it has no entry at all, not one with two empty flags.
    decision("d", "rating", "user-4", 1);

    auto changes = AutoCullRepository::last_changes(conn, "s");
    ASSERT_TRUE(changes.ok());
    const std::map<std::string, LastChanges> expected = {
        {"a", {true, false}},
        {"b", {std::nullopt, true}},
        {"c", {false, std::nullopt}},
    };
    EXPECT_EQ(*changes, expected);
}

// Five runs compete. The newest by time is in another shoot, the next is undone, and two share
// time 200, so "twin" is the run whose results must be shown.
TEST_F(AutoCullStore, ResultsComeFromTheNewestLiveRunAndSkipUnreadableRows) {
    for (const auto* id : {"a", "b", "c", "d", "e"})
        shoot_photo(id, 1, std::string("/l/") + id);
    // A shoot that was never culled gives an empty map, not an error.
    EXPECT_TRUE(AutoCullRepository::results(conn, "s")->empty());
    cull_run("old", 100);
    cull_run("newest-undone", 300, "s", 1);
    cull_run("live", 200, "s", 0, "auto-cull:x");
    cull_run("twin", 200);  // same time, inserted later: it is the newer
    cull_run("elsewhere", 900, "other");

    auto a = cull("a", "twin", Category::Highlight, 0.875f);
    a.reasons = {Reason::soft(40), Reason::in_stack(3, "b")};
    a.written_rating = 4;
    a.written_color = ColorLabel::Green;
    // Photo "a" also has a result in "live", the run just before. If rows of several runs were
    // mixed, its Blurry could replace the expected Highlight.
    ASSERT_TRUE(save({a, cull("b", "twin", Category::Blurry), cull("c", "twin", Category::Selected),
                      cull("d", "twin", Category::Duplicate), cull("e", "twin", Category::NotSorted),
                      cull("a", "live", Category::Blurry)})
                    .ok());
    // An unknown category, an unknown reason kind or broken JSON makes a row unreadable, and the
    // row is skipped. Bad written marks do not: "d" is kept with 9 read as 5 and the unknown
    // colour left empty. "e" is skipped for its reasons, whatever its rating.
    sql("UPDATE asset_auto_cull SET category = 'maybe' WHERE asset_id = 'b'");
    sql("UPDATE asset_auto_cull SET reasons = '[{\"kind\":\"sideways\"}]' WHERE asset_id = 'c'");
    sql("UPDATE asset_auto_cull SET written_color = 'orange', written_rating = 9 WHERE asset_id = 'd'");
    sql("UPDATE asset_auto_cull SET reasons = '[] trailing', written_rating = -3 WHERE asset_id = 'e'");

    std::vector<std::string> skipped;
    // The observer filters by level, target, message and field, so other log lines do not disturb
    // the list.
    log::set_observer([&](const log::Record& r) {
        if (r.level == log::Level::Warn && r.target == "corvane_core::db::repository::auto_cull_repo" &&
            r.message == "Unreadable auto-cull row skipped" && r.fields.size() == 1 &&
            r.fields[0].key == "asset_id") {
            skipped.push_back(r.fields[0].value);
        }
    });
    auto results = AutoCullRepository::results(conn, "s");
    // The lambda holds a reference to the local `skipped`, so the observer must be removed before
    // this test returns, or a later log call would write to a dead vector.
    log::set_observer({});
    ASSERT_TRUE(results.ok()) << results.error().text();

    // Sorting makes the check independent of the order in which rows are read.
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{"b", "c", "e"}));
    ASSERT_EQ(results->size(), 2u);
    EXPECT_EQ(results->at("a"), a);
    const auto& d = results->at("d");
    EXPECT_EQ(d.category, Category::Duplicate);
    EXPECT_EQ(d.written_rating, 5);
    EXPECT_FALSE(d.written_color.has_value());

    auto latest = AutoCullRepository::latest_run(conn, "s");
    ASSERT_TRUE(latest.ok() && latest->has_value());
    EXPECT_EQ((*latest)->id, "twin");
    // "live" has a batch and "twin" has none, so an empty batch id confirms which of the two was
    // picked.
    EXPECT_FALSE((*latest)->batch_id.has_value());
    // With all runs of the shoot undone there is no latest run, and the results are empty although
    // their rows are still stored.
    sql("UPDATE auto_cull_runs SET undone = 1 WHERE session_id = 's'");
    EXPECT_FALSE(AutoCullRepository::latest_run(conn, "s")->has_value());
    EXPECT_TRUE(AutoCullRepository::results(conn, "s")->empty());
}

// A result is identified by its photo and run together: saving the pair again overwrites the row,
// and a pair with an unknown half is refused.
TEST_F(AutoCullStore, SaveResultsReplacesAPairAndRefusesUnknownRunsAndPhotos) {
    shoot_photo("a", 1, "/l/a");
    cull_run("r", 1);
    EXPECT_TRUE(save({}).ok());
    EXPECT_EQ(text_of("SELECT COUNT(*) FROM asset_auto_cull"), "0");

    ASSERT_TRUE(save({cull("a", "r", Category::Blurry)}).ok());
    auto again = cull("a", "r", Category::Highlight, 0.25f);
    again.reasons = {Reason::of(ReasonKind::RejectedByYou)};
    ASSERT_TRUE(save({again}).ok());
    // quote() turns a NULL rating into the text NULL. Without it, joining with || would make the
    // whole string NULL.
    EXPECT_EQ(text_of("SELECT COUNT(*) || ' ' || category || ' ' || reasons || ' ' || session_id || ' ' || "
                      "quote(written_rating) FROM asset_auto_cull"),
              R"(1 highlight [{"kind":"rejected_by_you"}] s NULL)");

    for (const auto& bad :
         {cull("a", "no-such-run", Category::Blurry), cull("nobody", "r", Category::Blurry)}) {
        auto saved = save({bad});
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().code, AppErrorCode::DatabaseError);
    }
    auto unwritable = cull("a", "r", Category::Blurry);
    // A lone 0xff byte is not valid UTF-8, so the reasons cannot be written as JSON. That is
    // reported as an internal error, while a refused row is a database error.
    unwritable.reasons = {Reason::in_stack(2, "\xff")};
    auto saved = save({unwritable});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().code, AppErrorCode::InternalError);
}

// `keep` of 0 deletes all runs of the shoot, while a negative value deletes none.
TEST_F(AutoCullStore, PruneKeepsTheNewestRunsOfTheShootOnly) {
    struct Case {
        int runs;
        int64_t keep;
        uint64_t deleted;
    };
    const Case cases[] = {{12, 10, 2}, {3, 10, 0}, {4, 0, 4}, {4, -1, 0}};
    shoot_photo("a", 1, "/l/a");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runs);
        // Removing runs takes their results along, which is why the result count further down can
        // start from zero in each case.
        sql("DELETE FROM auto_cull_runs");
        for (int i = 0; i < c.runs; ++i) {
            // Two runs share each time; the later inserted counts as newer. The oldest are undone
            // and still count.
            const auto id = "r" + std::to_string(i);
            cull_run(id, i / 2, "s", i < 2 ? 1 : 0);
            ASSERT_TRUE(save({cull("a", id, Category::Selected)}).ok());
        }
        // Time -5 makes this run older than all the others, so it would be the first to go if
        // pruning looked beyond the shoot.
        cull_run("other-run", -5, "other");
        auto pruned = AutoCullRepository::prune_runs(conn, "s", c.keep);
        ASSERT_TRUE(pruned.ok());
        EXPECT_EQ(*pruned, c.deleted);
        // Each run has exactly one result, so the same number must remain in both tables; a higher
        // result count would mean orphaned rows.
        const auto kept = std::to_string(c.runs - c.deleted);
        EXPECT_EQ(text_of("SELECT COUNT(*) FROM auto_cull_runs WHERE session_id = 's'"), kept);
        EXPECT_EQ(text_of("SELECT COUNT(*) FROM asset_auto_cull"), kept);
        EXPECT_EQ(text_of("SELECT COUNT(*) FROM auto_cull_runs WHERE session_id = 'other'"), "1");
        // The lowest id left shows that the oldest went: with 12 runs and 10 kept, r0 and r1 are
        // gone and r2 is the lowest. When no run is left, MIN has nothing to return, so that case
        // is passed over.
        if (c.deleted > 0 && c.runs > static_cast<int>(c.deleted)) {
            EXPECT_EQ(
                text_of(
                    "SELECT MIN(CAST(substr(id, 2) AS INTEGER)) FROM auto_cull_runs WHERE session_id = 's'"),
                std::to_string(c.deleted));
        }
    }
}

}  // namespace
