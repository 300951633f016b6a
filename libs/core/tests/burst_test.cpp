/*
 * Tests how photos are gathered into bursts, from pure grouping to a full run on a catalogue. The
 * grouping tests build photos in memory and check which ones join, how they score and which
 * becomes the top pick. The detection tests store photos and analysis rows, call
 * detect_and_group_bursts and check that a rerun keeps the same group until its membership
 * changes. A last test checks how stored eye results are read for ranking.
 */
#include <gtest/gtest.h>

#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/db/repository/shoot_analysis_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/file_ops/burst.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/model/auto_cull.hpp"
#include "support.hpp"
#include "support_sql.hpp"

using namespace corvane::core;
using namespace corvane::core::file_ops;

namespace {

// The frame number comes from the name, so names like "a.jpg" have none and can join by time gap
// alone, while IMG_0041.JPG and IMG_0042.JPG can also join as consecutive frames.
PhotoAssetInfo shot(const std::string& name, int64_t ms) {
    PhotoAssetInfo p;
    p.asset_id = name;
    p.name = name;
    p.frame_number = auto_cull::extract_trailing_sequence_number(name);
    p.capture_time = ms;
    return p;
}

// A print of scene `n`: a grid of light of its own, grey in colour.
model::PicturePrint scene(int n) {
    model::PicturePrint print;
    // The seed depends only on n, so equal scene numbers give identical prints and different ones
    // give unrelated grids. The unsigned arithmetic wraps at 32 bits by design.
    uint32_t state = 2654435761u * static_cast<uint32_t>(n + 1);
    for (auto& v : print.grey) {
        state = state * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of this kind of generator repeat after short
        // cycles.
        v = static_cast<uint8_t>(state >> 24);
    }
    // Colour is the same for every scene, which leaves the grey grid and the tone hash as the only
    // differences between two prints.
    print.colour.fill(85);
    print.tone_hash = state;
    return print;
}

PhotoAssetInfo shot_of(const std::string& name, int64_t ms, int scene_number) {
    auto p = shot(name, ms);
    p.picture_print = scene(scene_number);
    return p;
}

// Reduces groups to their sizes. Photos that join nothing form no group, which is why many cases
// expect an empty list and not a list of ones.
std::vector<size_t> sizes(const std::vector<std::vector<PhotoAssetInfo>>& groups) {
    std::vector<size_t> out;
    for (const auto& g : groups)
        out.push_back(g.size());
    return out;
}

}  // namespace

TEST(BurstGrouping, ByTimeGapOrByConsecutiveFrames) {
    struct Case {
        const char* what;
        std::vector<PhotoAssetInfo> photos;
        std::vector<size_t> groups;
    };
    // Two photos join when at most 2000 ms apart, or at most 5000 ms apart when the frame number
    // goes up by exactly one. The gap is measured from the last member: d at 4500 ms joins c at
    // 3000 ms although it is far from a, while e at 9000 ms is 4500 ms after d and stays out.
    // Prints can only split what time or frames would join; a matching scene one minute later does
    // not.
    const Case cases[] = {
        {"2000 ms joins", {shot("a.jpg", 0), shot("b.jpg", 2000)}, {2}},
        {"2001 ms does not", {shot("a.jpg", 0), shot("b.jpg", 2001)}, {}},
        {"next frame within 5 s", {shot("IMG_0041.JPG", 0), shot("IMG_0042.JPG", 4000)}, {2}},
        {"next frame at exactly 5 s", {shot("IMG_0041.JPG", 0), shot("IMG_0042.JPG", 5000)}, {2}},
        {"next frame too late", {shot("IMG_0041.JPG", 0), shot("IMG_0042.JPG", 5001)}, {}},
        {"frames going down", {shot("IMG_0042.JPG", 0), shot("IMG_0041.JPG", 4000)}, {}},
        {"a frame skipped", {shot("IMG_0041.JPG", 0), shot("IMG_0043.JPG", 4000)}, {}},
        {"a chain against the last member",
         {shot("a", 0), shot("b", 1500), shot("c", 3000), shot("d", 4500), shot("e", 9000)},
         {4}},
        {"two groups", {shot("a", 0), shot("b", 10), shot("c", 10000), shot("d", 10100)}, {2, 2}},
        // Where both photos have prints, they join only when the prints show one scene.
        {"one scene", {shot_of("a", 0, 1), shot_of("b", 500, 1), shot_of("c", 1000, 1)}, {3}},
        {"two scenes half a second apart", {shot_of("a", 0, 1), shot_of("b", 500, 2)}, {}},
        {"next frames of ten scenes",
         {shot_of("IMG_2001.JPG", 0, 1), shot_of("IMG_2002.JPG", 1000, 2), shot_of("IMG_2003.JPG", 2000, 3),
          shot_of("IMG_2004.JPG", 3000, 4), shot_of("IMG_2005.JPG", 4000, 5),
          shot_of("IMG_2006.JPG", 5000, 6), shot_of("IMG_2007.JPG", 6000, 7),
          shot_of("IMG_2008.JPG", 7000, 8), shot_of("IMG_2009.JPG", 8000, 9),
          shot_of("IMG_2010.JPG", 9000, 10)},
         {}},
        {"a burst, then another scene",
         {shot_of("a", 0, 1), shot_of("b", 300, 1), shot_of("c", 600, 1), shot_of("d", 900, 2),
          shot_of("e", 1200, 2)},
         {3, 2}},
        {"one scene one minute apart", {shot_of("a", 0, 1), shot_of("b", 60000, 1)}, {}},
        // A photo not printed yet stacks by time, as nothing says it shows another scene.
        {"one of the two not printed", {shot_of("a", 0, 1), shot("b", 500)}, {2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sizes(group_photos(c.photos, kDefaultBurstGapMs)), c.groups) << c.what;
}

TEST(BurstGrouping, ScoresAndTheTopPick) {
    auto unanalysed = shot("a", 0);
    auto analysed = shot("b", 1);
    analysed.sharpness = 60;
    analysed.quality = 80;
    // A photo without analysis gets 87.5, so it can outrank an analysed one. Sharpness 60 and
    // quality 80 give 70, a face raises that to 80, and closed eyes bring it down to 30.
    EXPECT_FLOAT_EQ(burst_score(unanalysed), 87.5f);
    EXPECT_FLOAT_EQ(burst_score(analysed), 70.0f);
    analysed.face_count = 1;
    EXPECT_FLOAT_EQ(burst_score(analysed), 80.0f);
    analysed.eyes_closed = true;
    EXPECT_FLOAT_EQ(burst_score(analysed), 30.0f);

    // Here b scores 30 while a and c both get 87.5. The winner sits at index 1, so the top pick
    // follows the score and not the first position.
    const auto group = build_burst_group({analysed, unanalysed, shot("c", 2)}, "s");
    EXPECT_EQ(group.group.top_pick_asset_id, "a");  // c ties with a; the earlier one stays
    EXPECT_TRUE(group.group.members[1].is_top_pick);
    EXPECT_FALSE(group.group.members[2].is_top_pick);
    EXPECT_EQ(group.group.id.rfind("burst-", 0), 0u);
    // After the prefix come 36 characters, the length of a UUID written as text.
    EXPECT_EQ(group.group.id.size(), 6u + 36u);
}

TEST(BurstDetection, RejectedAndMissingPhotosNeitherJoinNorBreakAGroup) {
    corvane::test::Catalogue cat;
    ASSERT_TRUE(corvane::test::add_folder_shoot(*cat.db, "s", "/shoot"));
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) -> Status {
        // p1 and p2 are exactly 2000 ms apart, the largest gap that still joins. The rejected and
        // the missing photo lie between them and must be passed over, whereas an offline photo
        // still counts, and "alone" is too late for any group.
        const struct {
            const char* id;
            int64_t at;
            const char* state;
            const char* status;
        } photos[] = {{"p1", 0, "unreviewed", "available"},
                      {"rejected", 1000, "rejected", "available"},
                      {"missing", 1500, "unreviewed", "missing"},
                      {"p2", 2000, "picked", "offline"},
                      {"alone", 60000, "unreviewed", "available"}};
        std::vector<std::string> ids;
        for (const auto& p : photos) {
            auto a = corvane::test::sample_asset(p.id, p.at, std::string("/shoot/") + p.id + ".jpg");
            a.asset.selection_state = model::from_word_or(p.state, model::SelectionState::Unreviewed);
            a.asset.status = model::from_word_or(p.status, model::AssetStatus::Available);
            CV_TRY(db::AssetRepository::create_asset(c, a.asset, a.files));
            ids.push_back(p.id);
        }
        CV_TRY(db::SessionRepository::add_assets_to_session(c, "s", ids));
        // Only p2 gets an analysis row. Its scores of 99 must lift it above p1, which has none,
        // even though the row is marked failed.
        return c.exec(
            "INSERT INTO asset_ai_analysis (asset_id, provider, model, model_version, status, "
            "sharpness_score, quality_score, created_at, updated_at) VALUES ('p2', 'p', 'm', 'v', 'failed', "
            "99, 99, 0, 0)");
    }));

    // The records are captured by an observer, and the filter has to be at info for the length of
    // both runs so that the burst records reach it.
    std::vector<log::Record> logged;
    log::set_filter("info");
    log::set_observer([&](const log::Record& r) {
        if (r.target == "corvane_core::file_ops::burst") logged.push_back(r);
    });
    auto first = detect_and_group_bursts(*cat.db, "s");
    auto second = detect_and_group_bursts(*cat.db, "s");
    // The observer holds a reference to the local vector, so it is removed before anything can
    // leave the test. Doing this ahead of the ASSERT lines matters, since a failing ASSERT returns
    // at once.
    log::set_observer({});
    log::set_filter("warn");
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(second);
    ASSERT_EQ(first->groups_count, 1u);
    EXPECT_EQ(first->total_burst_photos, 2u);
    const auto& group = first->groups[0].group;
    EXPECT_EQ(group.members[0].asset_id, "p1");
    EXPECT_EQ(group.members[1].asset_id, "p2");
    EXPECT_EQ(group.top_pick_asset_id, "p2");  // its analysis counts whatever its status
    // With the same members as before, the second run must hand back the stored group, with its id
    // and creation time, and not create another.
    EXPECT_EQ(second->groups[0].group.id, group.id);
    EXPECT_EQ(second->groups[0].group.created_at, group.created_at);
    ASSERT_EQ(logged.size(), 2u);
    // This field is true for the run that made the group and false for the rerun that found it
    // unchanged.
    EXPECT_EQ(logged[0].fields.at(2).value, "true");
    EXPECT_EQ(logged[1].fields.at(2).value, "false");

    // A changed membership makes a new group.
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) {
        return c.exec("UPDATE assets SET selection_state = 'unreviewed' WHERE id = 'rejected'");
    }));
    auto third = detect_and_group_bursts(*cat.db, "s");
    ASSERT_TRUE(third);
    ASSERT_EQ(third->groups_count, 1u);
    // With the rejection lifted, the photo at 1000 ms joins p1 and p2; the missing one still stays
    // out.
    EXPECT_EQ(third->groups[0].group.members.size(), 3u);
    EXPECT_NE(third->groups[0].group.id, group.id);
    ASSERT_TRUE(cat.db->with_read([&](db::Connection& c) -> Status {
        // The new group must replace the old one in the store, so one row with three photos
        // remains and not two rows.
        EXPECT_EQ(*corvane::test::scalar(c, "SELECT COUNT(*) FROM burst_groups"), 1);
        EXPECT_EQ(*corvane::test::scalar(c, "SELECT photo_count FROM burst_groups"), 3);
        return ok();
    }));
}

TEST(BurstDetection, RanksOnlyAnEyeJudgedClosedAsClosed) {
    corvane::test::Catalogue cat;
    ASSERT_TRUE(corvane::test::add_folder_shoot(*cat.db, "s", "/shoot"));
    // The stored eye summary: 0 none closed, 1 one closed, 2 none closed but one uncertain.
    const struct {
        const char* id;
        int summary;
        bool closed;
    } cases[] = {{"open", 0, false}, {"shut", 1, true}, {"uncertain", 2, false}};
    ASSERT_TRUE(cat.db->with_conn([&](db::Connection& c) -> Status {
        std::vector<std::string> ids;
        for (const auto& p : cases) {
            auto a = corvane::test::sample_asset(p.id, 0, std::string("/shoot/") + p.id + ".jpg");
            CV_TRY(db::AssetRepository::create_asset(c, a.asset, a.files));
            CV_ASSIGN(auto stmt, c.prepare("INSERT INTO asset_ai_analysis (asset_id, provider, model, "
                                           "model_version, status, face_count, has_closed_eyes, created_at, "
                                           "updated_at) VALUES (?, 'p', 'm', 'v', 'completed', 1, ?, 0, 0)"));
            // Binding counts from 1 and covers just the two placeholders, the photo id and the eye
            // summary; the face count is fixed at 1 in the statement.
            stmt.bind(1, p.id).bind(2, p.summary);
            CV_TRY(stmt.run());
            ids.push_back(p.id);
        }
        return db::SessionRepository::add_assets_to_session(c, "s", ids);
    }));
    auto read = cat.db->with_read(
        [](db::Connection& c) { return db::ShootAnalysisRepository::burst_analysis(c, "s"); });
    ASSERT_TRUE(read) << read.error().text();
    for (const auto& p : cases) {
        SCOPED_TRACE(p.id);
        // at() throws for an absent key, so presence is asserted first.
        ASSERT_TRUE(read->count(p.id));
        EXPECT_EQ(read->at(p.id).eyes_closed, p.closed);
    }
}
