/*
 * Moves and copies photos between real folders and checks that the disk, the catalogue, the
 * operation journal and the returned summary tell the same story. The first test covers the choice
 * of free names on its own; the others run move_assets from planning to the final message. Several
 * use the progress callback as a hook: it runs inside the call, after planning and between files,
 * so a test can raise the stop flag or plant a file at an exact moment. The last two need a second
 * mounted volume and are skipped without one.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "corvane/core/file_ops/collision.hpp"
#include "corvane/core/file_ops/review.hpp"
#include "file_ops_fixture.hpp"

using namespace corvane::core;
using namespace corvane::core::file_ops;
using namespace corvane::core::model;
using namespace corvane::test;

// All files of a photo take the same suffix, so a raw and its JPEG still pair up by name after the
// move. With A.JPG and A_2.JPG taken, suffix 2 fails for the JPEG, so both files become A_3 even
// though A_2.CR3 was free.
TEST(CollisionNames, PhotoFilesShareOneSuffix) {
    struct Case {
        const char* what;
        std::vector<std::string> sources;
        std::vector<std::string> on_disk;
        // Names already handed out in the same call but not yet on disk. They are compared without
        // regard to case, unlike names on disk, where the file system decides.
        std::vector<std::string> claimed;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"free names are kept", {"/a/A.CR3", "/a/A.JPG"}, {}, {}, {"A.CR3", "A.JPG"}},
        {"one taken name renames the pair", {"/a/A.CR3", "/a/A.JPG"}, {"A.JPG"}, {}, {"A_2.CR3", "A_2.JPG"}},
        {"the counter climbs past taken suffixes",
         {"/a/A.CR3", "/a/A.JPG"},
         {"A.JPG", "A_2.JPG"},
         {},
         {"A_3.CR3", "A_3.JPG"}},
        {"names given earlier in the call count, in any case",
         {"/b/IMG_1.JPG"},
         {},
         {"img_1.jpg"},
         {"IMG_1_2.JPG"}},
        {"disk decides case: another case is free here", {"/a/A.JPG"}, {"a.jpg"}, {}, {"A.JPG"}},
        {"no extension", {"/a/NOTES"}, {"NOTES"}, {}, {"NOTES_2"}},
        {"extension keeps its case", {"/a/x.Jpg"}, {"x.Jpg"}, {}, {"x_2.Jpg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const auto& n : c.on_disk)
            write_file(dir.path() / n, "x");
        // The sources are never created: the choice depends on their file names and on the
        // destination folder.
        std::vector<fs::path> sources(c.sources.begin(), c.sources.end());
        std::unordered_set<std::string> claimed(c.claimed.begin(), c.claimed.end());
        EXPECT_EQ(choose_destination_names(sources, dir.path(), claimed), c.expected);
    }
}

// The file already in Select pushes a1 to A_2 for both its files. That claims A_2.JPG, so the JPEG
// of a2, which has the same name, goes on to A_3.JPG. The catalogue must follow to these new
// names.
TEST(MoveAssets, MovesEveryFileAndTheCatalogueFollows) {
    Photos p;
    p.add("a1", {{"shoot/A.CR3", "raw-a", FileRole::Raw}, {"shoot/A.JPG", "jpg-a"}});
    p.add("a2", {{"other/A.JPG", "jpg-other"}});  // same name from another folder
    p.add("v1", {{"shoot/clip.mp4", "video", FileRole::Video}});
    const auto dest = p.path("Select");
    write_file(dest / "A.JPG", "already here");
    // A stale catalogue size: progress counts it, the journal records what is on disk.
    p.exec("UPDATE asset_files SET file_size = 100 WHERE id = 'a2-f0'");

    std::vector<TransferProgress> seen;
    auto moved = move_assets(p.db(), {"a1", "a2", "v1"}, dest, flag(), false, false,
                             [&](const TransferProgress& t) { seen.push_back(t); });
    ASSERT_TRUE(moved) << moved.error().text();
    // Assets and files are counted apart: two photos make three files, and the video left behind
    // is in neither count.
    EXPECT_EQ(moved->moved_assets, 2u);
    EXPECT_EQ(moved->moved_files, 3u);
    EXPECT_FALSE(moved->stopped);
    EXPECT_EQ(moved->message, "Moved 2 photos to Select folder.");

    EXPECT_EQ(read_file(dest / "A_2.CR3"), "raw-a");
    EXPECT_EQ(read_file(dest / "A_2.JPG"), "jpg-a");
    EXPECT_EQ(read_file(dest / "A_3.JPG"), "jpg-other");
    EXPECT_EQ(read_file(dest / "A.JPG"), "already here");
    EXPECT_FALSE(fs::exists(p.path("shoot/A.CR3")));
    EXPECT_TRUE(fs::exists(p.path("shoot/clip.mp4")));  // videos stay without include_videos
    EXPECT_EQ(p.catalogue_paths("a1"),
              (std::vector<std::string>{(dest / "A_2.CR3").string(), (dest / "A_2.JPG").string()}));
    EXPECT_EQ(p.catalogue_paths("a2"), std::vector<std::string>{(dest / "A_3.JPG").string()});

    const auto op = p.operation(moved->operation_id);
    EXPECT_EQ(op.operation_type, FileOperationType::Move);
    EXPECT_EQ(op.status, FileOperationStatus::Completed);
    EXPECT_EQ(op.processed_files, 3u);
    for (const auto& item : p.items(op.id)) {
        EXPECT_EQ(item.state, FileItemState::Completed) << item.id;
        // For a2 this is the 9 bytes of "jpg-other", not the 100 set in the catalogue above.
        EXPECT_EQ(item.source_size, static_cast<int64_t>(fs::file_size(*item.destination_path)));
    }

    // The two files of a1 have 5 bytes each, and a2 counts with its catalogue size of 100, which
    // makes 110.
    const uint64_t total = 5 + 5 + 100;
    // One report comes before the first file and one after each of the three files.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.front(), (TransferProgress{0, 3, 0, total}));
    // The bytes done end exactly at the total, although 19 bytes were really moved, because both
    // sides count catalogue sizes.
    EXPECT_EQ(seen.back(), (TransferProgress{3, 3, total, total}));
    EXPECT_EQ(progress_json_text(seen.back()),
              R"({"files_done":3,"files_total":3,"bytes_done":110,"bytes_total":110})");
}

TEST(MoveAssets, CopyLeavesSourcesAndCatalogueAndRecordsHashes) {
    Photos p;
    p.add("a1", {{"shoot/B.JPG", "jpg-b"}, {"shoot/B.XMP", "xmp", FileRole::Sidecar}});
    const auto dest = p.path("Backup");
    // The two booleans are include_videos and copy, in that order.
    auto copied = move_assets(p.db(), {"a1"}, dest, flag(), true, true, {});
    ASSERT_TRUE(copied) << copied.error().text();
    EXPECT_EQ(copied->message, "Copied 1 photo to Backup folder.");
    EXPECT_EQ(read_file(dest / "B.JPG"), "jpg-b");
    EXPECT_EQ(read_file(p.path("shoot/B.JPG")), "jpg-b");
    // The catalogue keeps pointing at the source, since a copy does not change where the photo
    // lives.
    EXPECT_EQ(p.catalogue_paths("a1")[0], p.path("shoot/B.JPG").string());
    for (const auto& item : p.items(copied->operation_id)) {
        EXPECT_EQ(item.state, FileItemState::Completed);
        // The recorded hash is compared with one computed afresh from the copy on disk.
        EXPECT_EQ(item.destination_hash, hash::compute_file_xxhash64(*item.destination_path));
    }
    EXPECT_EQ(p.operation(copied->operation_id).operation_type, FileOperationType::Copy);
}

// The flag is read only where a new photo begins, so a photo's files are never split.
TEST(MoveAssets, StopLandsBetweenPhotos) {
    struct Case {
        int set_after_files;  // progress calls with files done before the flag is set
        uint64_t moved_files;
        FileOperationStatus status;
        std::string message;
    };
    // In the first case the flag is raised after P1.CR3, in the middle of a1; P1.JPG still moves,
    // giving 2 files, and a2 is not begun. In the second the opening report raises it before any
    // photo starts, so nothing moves and the status is Cancelled instead of PartiallyCompleted.
    for (const Case& c :
         {Case{1, 2, FileOperationStatus::PartiallyCompleted, "Moved 1 photo to Out folder; stopped."},
          Case{0, 0, FileOperationStatus::Cancelled, "Moved 0 photos to Out folder; stopped."}}) {
        SCOPED_TRACE(c.set_after_files);
        Photos p;
        p.add("a1", {{"s/P1.CR3", "r1", FileRole::Raw}, {"s/P1.JPG", "j1"}});
        p.add("a2", {{"s/P2.CR3", "r2", FileRole::Raw}, {"s/P2.JPG", "j2"}});
        // The test keeps its own handle on the flag so that the callback can set it while
        // move_assets is running.
        auto cancel = flag();
        auto moved = move_assets(p.db(), {"a1", "a2"}, p.path("Out"), cancel, false, false,
                                 [&](const TransferProgress& t) {
                                     if (t.files_done == static_cast<uint64_t>(c.set_after_files))
                                         cancel->store(true);
                                 });
        ASSERT_TRUE(moved) << moved.error().text();
        EXPECT_TRUE(moved->stopped);
        EXPECT_EQ(moved->moved_files, c.moved_files);
        EXPECT_EQ(moved->cancelled_assets, c.moved_files == 0 ? 2u : 1u);
        EXPECT_EQ(moved->message, c.message);
        EXPECT_EQ(p.operation(moved->operation_id).status, c.status);
        // Each photo is wholly in one place.
        EXPECT_EQ(fs::exists(p.path("Out/P1.JPG")), fs::exists(p.path("Out/P1.CR3")));
        EXPECT_TRUE(fs::exists(p.path("s/P2.CR3")) && fs::exists(p.path("s/P2.JPG")));
        // Files that were never begun still have journal items, marked as cancelled with a reason,
        // so the record covers the whole plan. The items of a1 are not checked here because their
        // state differs between the two cases.
        for (const auto& item : p.items(moved->operation_id)) {
            if (item.asset_id == "a2") {
                EXPECT_EQ(item.state, FileItemState::Cancelled);
                EXPECT_EQ(item.error_message, "Operation cancelled by user");
            }
        }
    }
}

// An empty list of ids is an error, while ids that lead to no movable file are a success with zero
// files.
TEST(MoveAssets, RefusalsAndEmptyPlans) {
    Photos p;
    auto none = move_assets(p.db(), {}, p.path("Out"), flag(), false, false, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, AppErrorCode::InvalidInput);
    EXPECT_EQ(none.error().message, "No assets specified to move to Out");

    p.add("gone", {{"s/G.JPG", "g"}});
    // The catalogue row stays, so this asset is known but has nothing on disk to move.
    fs::remove(p.path("s/G.JPG"));
    p.add("clip", {{"s/C.mov", "c", FileRole::Video}});
    // Each id drops out for its own reason: a missing file, a video without include_videos, and an
    // id the catalogue does not hold.
    auto empty = move_assets(p.db(), {"gone", "clip", "unknown-id"}, p.path("Out"), flag(), false, false, {});
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(empty->message, "No files found to move to Out folder.");
    EXPECT_EQ(empty->moved_files, 0u);
    EXPECT_TRUE(fs::is_directory(p.path("Out")));
    // Neither call may leave an operation in the journal, as there was nothing to carry out.
    auto count = p.db()->with_conn(
        [](db::Connection& c) { return scalar(c, "SELECT COUNT(*) FROM file_operations"); });
    EXPECT_EQ(count.value(), 0);
}

// A file put at a planned name after planning and before the rename is never replaced: the
// initial progress report falls exactly in that window.
TEST(MoveAssets, NameTakenAfterPlanningIsNeverOverwritten) {
    for (const bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "copy" : "move");
        Photos p;
        p.add("a1", {{"s/R.JPG", "photo"}});
        p.add("a2", {{"s/Q.JPG", "other photo"}});
        const auto dest = p.path("Out");
        auto moved =
            move_assets(p.db(), {"a1", "a2"}, dest, flag(), false, copy, [&](const TransferProgress& t) {
                // Planning saw R.JPG as free and gave it to a1, so the file written here collides
                // at the transfer itself, where no new name is chosen.
                if (t.files_done == 0) write_file(dest / "R.JPG", "intruder");
            });
        ASSERT_TRUE(moved) << moved.error().text();
        EXPECT_EQ(read_file(dest / "R.JPG"), "intruder");
        EXPECT_EQ(read_file(p.path("s/R.JPG")), "photo");
        EXPECT_EQ(p.catalogue_paths("a1")[0], p.path("s/R.JPG").string());
        // One collision does not end the operation: a2 is still transferred, which makes the
        // status PartiallyCompleted.
        EXPECT_EQ(moved->moved_files, 1u);
        EXPECT_EQ(moved->failed_files, 1u);
        EXPECT_EQ(moved->message,
                  std::string(copy ? "Copied" : "Moved") + " 1 photo to Out folder; 1 failed.");
        EXPECT_EQ(p.operation(moved->operation_id).status, FileOperationStatus::PartiallyCompleted);
        const auto items = p.items(moved->operation_id);
        // The first item belongs to a1, because the journal lists files in the order the ids were
        // given.
        EXPECT_EQ(items[0].state, FileItemState::Failed);
        EXPECT_EQ(items[0].error_message,
                  std::string("Failed to ") + (copy ? "copy" : "move") +
                      " file: [IO_ERROR]: Destination already exists: " + (dest / "R.JPG").string());
        // The exact listing also shows that no temporary and no renamed R_2.JPG is left in the
        // folder.
        EXPECT_EQ(names_in(dest), (std::vector<std::string>{"Q.JPG", "R.JPG"}));
    }
}

// A rename cannot cross file systems, so the move becomes a copy, a comparison of hashes and then
// the removal of the source. The journal and the catalogue must end as they would for a plain
// rename.
TEST(MoveAssets, AcrossVolumesCopiesThenRemovesTheSource) {
    SecondVolume volume;
    if (!volume.mounted) GTEST_SKIP() << volume.reason << "; the cross-volume move is untested";
    Photos p;
    p.add("a1", {{"X.CR3", "raw-x", FileRole::Raw}, {"X.JPG", "jpg-x"}}, volume.path() / "card");
    auto moved = move_assets(p.db(), {"a1"}, p.path("Out"), flag(), false, false, {});
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(moved->moved_files, 2u);
    EXPECT_EQ(read_file(p.path("Out/X.CR3")), "raw-x");
    EXPECT_FALSE(fs::exists(volume.path() / "card" / "X.CR3"));
    for (const auto& item : p.items(moved->operation_id)) {
        EXPECT_EQ(item.destination_hash, item.source_hash);  // the copy was verified
    }
    EXPECT_EQ(p.catalogue_paths("a1")[0], p.path("Out/X.CR3").string());
}

// The source cannot be removed (a read-only card): the move fails with the reason and keeps both
// copies; nothing is deleted on a guess and the catalogue keeps the source.
TEST(MoveAssets, SourceThatCannotBeRemovedFailsAndKeepsBothCopies) {
    SecondVolume volume;
    if (!volume.mounted) GTEST_SKIP() << volume.reason << "; the read-only source is untested";
    Photos p;
    p.add("a1", {{"Y.JPG", "jpg-y"}}, volume.path() / "card");
    // The remount has to come after the photo is added, since the source file could not be written
    // to a read-only volume.
    if (!volume.make_read_only()) GTEST_SKIP() << "cannot remount the tmpfs read-only";
    auto moved = move_assets(p.db(), {"a1"}, p.path("Out"), flag(), false, false, {});
    ASSERT_TRUE(moved) << moved.error().text();
    // The copy arrived, yet the file counts as failed and not as moved, because a move is complete
    // once the source is gone.
    EXPECT_EQ(moved->moved_files, 0u);
    EXPECT_EQ(moved->failed_files, 1u);
    EXPECT_EQ(moved->message, "Moved 0 photos to Out folder; 1 failed.");
    EXPECT_EQ(read_file(volume.path() / "card" / "Y.JPG"), "jpg-y");
    EXPECT_EQ(read_file(p.path("Out/Y.JPG")), "jpg-y");
    EXPECT_EQ(p.catalogue_paths("a1")[0], (volume.path() / "card" / "Y.JPG").string());
    const auto items = p.items(moved->operation_id);
    EXPECT_EQ(items[0].state, FileItemState::Failed);
    // The message must name both the step that failed and the system's own reason. A missing
    // message becomes an empty string here, so it fails the check as well.
    EXPECT_NE(items[0].error_message.value_or("").find("source could not be removed"), std::string::npos);
    EXPECT_NE(items[0].error_message.value_or("").find("Read-only file system"), std::string::npos);
    // No file succeeded, so the operation is Failed and not PartiallyCompleted.
    EXPECT_EQ(p.operation(moved->operation_id).status, FileOperationStatus::Failed);
}
