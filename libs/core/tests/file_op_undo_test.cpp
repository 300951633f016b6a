/*
 * Checks taking back a finished move or copy. Transferred performs a real transfer of three files,
 * a test then disturbs the disk, the catalogue or the journal, and undo_operation has to revert
 * what it can and report the rest. What was undone is kept in the database: items turn rolled back
 * one by one, and the operation turns Cancelled once nothing is left to do, so an incomplete undo
 * can be repeated. Later tests cover refused operations, another volume, two undos at once and an
 * undo cut off by a crash.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/core/file_ops/recovery.hpp"
#include "corvane/core/file_ops/review.hpp"
#include "corvane/core/file_ops/undo.hpp"
#include "file_ops_fixture.hpp"

using namespace corvane::core;
using namespace corvane::core::file_ops;
using namespace corvane::core::model;
using namespace corvane::test;

namespace {

// Two photos moved or copied into Out.
struct Transferred : Photos {
    std::string op_id;
    // Two photos but three files, since a1 has a raw file and a JPEG; the undo counts below are in
    // files. If the transfer fails op_id stays empty, and the undos that follow fail too.
    explicit Transferred(bool copy) {
        add("a1", {{"s/A.CR3", "raw-a", FileRole::Raw}, {"s/A.JPG", "jpg-a"}});
        add("a2", {{"s/B.JPG", "jpg-b"}});
        auto done = move_assets(db(), {"a1", "a2"}, path("Out"), flag(), false, copy, {});
        EXPECT_TRUE(done && done->failed_files == 0);
        if (done) op_id = done->operation_id;
    }
    // Builds a new FileOperationUndo for each call, so repeated undos share nothing but the
    // database. The default flag is made anew at each call and is not set.
    Result<FileOpSummary> undo(const CancelFlag& cancel = flag()) {
        return FileOperationUndo(db()).undo_operation(op_id, cancel);
    }
};

}  // namespace

TEST(UndoFileOperation, MoveComesBackOnceAndOnlyOnce) {
    Transferred t(false);
    auto undone = t.undo();
    ASSERT_TRUE(undone) << undone.error().text();
    // This is the status of the undo itself. The move it took back is marked Cancelled, as checked
    // further down, and that mark makes the second attempt an error.
    EXPECT_EQ(undone->status, FileOperationStatus::Completed);
    EXPECT_EQ(undone->operation_type, FileOperationType::UndoMove);
    EXPECT_EQ(undone->reverted, 3u);
    EXPECT_EQ(undone->total, 3u);
    EXPECT_EQ(read_file(t.path("s/A.CR3")), "raw-a");
    EXPECT_EQ(read_file(t.path("s/B.JPG")), "jpg-b");
    EXPECT_TRUE(names_in(t.path("Out")).empty());
    EXPECT_EQ(t.catalogue_paths("a1"),
              (std::vector<std::string>{t.path("s/A.CR3").string(), t.path("s/A.JPG").string()}));
    const auto op = t.operation(t.op_id);
    EXPECT_EQ(op.status, FileOperationStatus::Cancelled);
    EXPECT_EQ(op.error_message, "Operation undone");

    auto again = t.undo();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, AppErrorCode::InvalidInput);
    EXPECT_EQ(again.error().message, "Operation has already been undone");
}

// Files changed since the move are listed and left; the operation stays open, and a later undo
// takes back only what is still to do.
TEST(UndoFileOperation, TamperedMovedFilesAreListedAndRetriedLater) {
    Transferred t(false);
    // Gives each of the three files a different obstacle: A.JPG was edited, the old place of B.JPG
    // is taken, and A.CR3 was renamed by hand, which neither journal nor catalogue noticed.
    write_file(t.path("Out/A.JPG"), "edited and longer");  // size changed
    write_file(t.path("s/B.JPG"), "a new file at the old place");
    fs::rename(t.path("Out/A.CR3"), t.path("Out/renamed.CR3"));

    auto undone = t.undo();
    ASSERT_TRUE(undone) << undone.error().text();
    // Failed because no file came back; with some back and some not, the status is
    // PartiallyCompleted, as in the retry below.
    EXPECT_EQ(undone->status, FileOperationStatus::Failed);
    EXPECT_THAT(undone->errors,
                testing::UnorderedElementsAre(
                    "Cannot undo move: the file is no longer at " + t.path("Out/A.CR3").string() +
                        " (moved or deleted after this; the journal does not say where it went)",
                    "Cannot undo move: destination file size changed: " + t.path("Out/A.JPG").string(),
                    "Cannot undo move: original source path already exists: " + t.path("s/B.JPG").string()));
    EXPECT_EQ(read_file(t.path("s/B.JPG")), "a new file at the old place");
    // The move is refused before the file is touched, so neither the new file at the old place nor
    // the moved one is lost.
    EXPECT_EQ(read_file(t.path("Out/B.JPG")), "jpg-b");
    // Still Completed, not Cancelled, so the operation can be undone again.
    EXPECT_EQ(t.operation(t.op_id).status, FileOperationStatus::Completed);

    // Clears two of the three obstacles. A.JPG stays edited, so the retry reverts 2 and fails 1.
    fs::remove(t.path("s/B.JPG"));
    fs::rename(t.path("Out/renamed.CR3"), t.path("Out/A.CR3"));
    auto retried = t.undo();
    ASSERT_TRUE(retried) << retried.error().text();
    EXPECT_EQ(retried->reverted, 2u);
    EXPECT_EQ(retried->failed, 1u);
    EXPECT_EQ(retried->status, FileOperationStatus::PartiallyCompleted);
    EXPECT_EQ(read_file(t.path("s/B.JPG")), "jpg-b");
    EXPECT_EQ(read_file(t.path("s/A.CR3")), "raw-a");
    EXPECT_EQ(t.operation(t.op_id).status, FileOperationStatus::Completed);
}

// A file a later move took away is not "missing": the undo says it was moved after this, and
// where it is now when the journal (a later journalled move) or the catalogue (a folder moved
// through the library) knows.
TEST(UndoFileOperation, AFileMovedOnSaysWhereItWent) {
    struct Case {
        const char* name;
        // True if the second move went through the journal; false if just the catalogue was told.
        bool journalled;
    };
    for (const auto& c : {Case{"moved again by a journalled move", true}, Case{"its folder moved", false}}) {
        SCOPED_TRACE(c.name);
        Transferred t(false);
        std::string expected;
        if (c.journalled) {
            // Moves a2 alone, so the first move's item for B.JPG now points to a place that a
            // later item starts from. That link gives the new path and the advice to undo the
            // later move first.
            auto later = move_assets(t.db(), {"a2"}, t.path("Later"), flag(), false, false, {});
            ASSERT_TRUE(later && later->failed_files == 0);
            expected = "Cannot undo move: the file was moved again after this, from " +
                       t.path("Out/B.JPG").string() + " to " + t.path("Later/B.JPG").string() +
                       "; undo that move first";
        } else {
            fs::create_directories(t.path("Moved"));
            fs::rename(t.path("Out/B.JPG"), t.path("Moved/B.JPG"));
            // Imitates a folder move: the catalogue follows the file but no item records it. The
            // message can then name the present place, but not a move to undo. Filtering by asset
            // is enough, as a2 has one file.
            t.exec("UPDATE asset_files SET file_path = '" + t.path("Moved/B.JPG").string() +
                   "' WHERE asset_id = 'a2'");
            expected = "Cannot undo move: the file was moved after this, from " +
                       t.path("Out/B.JPG").string() + "; it is now at " + t.path("Moved/B.JPG").string();
        }
        auto undone = t.undo();
        ASSERT_TRUE(undone) << undone.error().text();
        // The two files of a1 still come back; one file that moved on does not stop the others.
        EXPECT_EQ(undone->reverted, 2u);
        EXPECT_EQ(undone->errors, std::vector<std::string>{expected});
    }
}

TEST(UndoFileOperation, CopyDeletesOnlyUnchangedCopies) {
    Transferred t(true);
    // Both texts are 5 bytes long, so a check of the size would pass and the edited copy would be
    // deleted; the hash has to catch it.
    write_file(t.path("Out/A.JPG"), "jpg-X");  // same size, other bytes
    fs::remove(t.path("Out/B.JPG"));           // the user already deleted it

    auto undone = t.undo();
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(undone->operation_type, FileOperationType::UndoCopy);
    // A.CR3 was deleted by the undo and B.JPG was gone already. A missing copy counts as reverted,
    // since its absence is what the undo of a copy is after.
    EXPECT_EQ(undone->reverted, 2u);
    EXPECT_EQ(undone->errors, std::vector<std::string>{
                                  "Cannot undo copy: destination file hash mismatch (modified after copy): " +
                                  t.path("Out/A.JPG").string()});
    EXPECT_EQ(names_in(t.path("Out")), std::vector<std::string>{"A.JPG"});
    EXPECT_EQ(read_file(t.path("s/A.JPG")), "jpg-a");
    EXPECT_EQ(t.operation(t.op_id).status, FileOperationStatus::Completed);

    // With the edited copy gone too nothing blocks the undo any more, so the retry closes the
    // operation.
    fs::remove(t.path("Out/A.JPG"));
    auto retried = t.undo();
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->status, FileOperationStatus::Completed);
    EXPECT_EQ(t.operation(t.op_id).status, FileOperationStatus::Cancelled);
}

// A stop before the end leaves the operation open, so the rest can be taken back later.
TEST(UndoFileOperation, StoppedUndoLeavesTheOperationNotUndone) {
    Transferred t(false);
    auto cancel = flag();
    // Set before the undo starts, so it stops ahead of the first file; the full undo afterwards
    // still finds all 3 to take back.
    cancel->store(true);
    auto stopped = t.undo(cancel);
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_EQ(stopped->status, FileOperationStatus::Cancelled);
    EXPECT_EQ(t.operation(t.op_id).status, FileOperationStatus::Completed);
    auto full = t.undo();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->reverted, 3u);
}

TEST(UndoFileOperation, RefusedOperations) {
    Photos p;
    struct Case {
        FileOperationType type;
        FileOperationStatus status;
        std::string message;
    };
    // The type is enough to refuse library operations, undos and unknown types although they are
    // Completed. A Move is refused for being Cancelled, and a Copy without items because nothing
    // is left to take back.
    const std::vector<Case> cases = {
        {FileOperationType::LibraryMoveFolder, FileOperationStatus::Completed,
         "Library operations are undone through the library"},
        {FileOperationType::LibraryTrash, FileOperationStatus::Completed,
         "Library operations are undone through the library"},
        {FileOperationType::UndoMove, FileOperationStatus::Completed, "Cannot undo an undo operation"},
        {FileOperationType::Unknown, FileOperationStatus::Completed,
         "This operation type is not supported and cannot be undone"},
        {FileOperationType::Move, FileOperationStatus::Cancelled, "Operation has already been undone"},
        {FileOperationType::Copy, FileOperationStatus::Completed,
         "Operation has already been undone"},  // no items
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        FileOperation op;
        // The cases share one database, so each operation needs its own id.
        op.id = "op-" + std::to_string(n++);
        op.operation_type = c.type;
        op.status = c.status;
        op.created_at = 1;
        ASSERT_TRUE(p.db()->with_conn(
            [&](db::Connection& conn) { return db::FileOperationRepository::create_operation(conn, op); }));
        auto undone = FileOperationUndo(p.db()).undo_operation(op.id, flag());
        ASSERT_FALSE(undone);
        EXPECT_EQ(undone.error().code, AppErrorCode::InvalidInput);
        EXPECT_EQ(undone.error().message, c.message);
    }
    // An unknown id is NotFound, unlike the InvalidInput of an operation that exists but cannot be
    // undone.
    auto missing = FileOperationUndo(p.db()).undo_operation("nope", flag());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, AppErrorCode::NotFound);
    EXPECT_EQ(missing.error().message, "FileOperation with ID 'nope' was not found");
}

// The catalogue refuses the write after a file came back: the undo lists it and stays open; the
// next attempt finds the file at its old place and only writes the catalogue.
TEST(UndoFileOperation, RefusedCatalogueWriteIsFinishedByTheNextAttempt) {
    Transferred t(false);
    // Refuses just the write that marks an item rolled back. The files can still go back on disk,
    // which leaves disk and catalogue in disagreement.
    t.exec(
        "CREATE TRIGGER refuse BEFORE UPDATE OF state ON file_operation_items "
        "WHEN NEW.state = 'rolled_back' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto refused = t.undo();
    ASSERT_TRUE(refused) << refused.error().text();
    // All three count as failed although they lie at their old places, because the catalogue write
    // decides whether a file is done.
    EXPECT_EQ(refused->failed, 3u);
    EXPECT_EQ(read_file(t.path("s/B.JPG")), "jpg-b");
    EXPECT_EQ(t.operation(t.op_id).status, FileOperationStatus::Completed);

    t.exec("DROP TRIGGER refuse");
    auto finished = t.undo();
    ASSERT_TRUE(finished) << finished.error().text();
    // Files found at their old place with the write still owed count as reverted now, instead of
    // failing because the source path already exists.
    EXPECT_EQ(finished->reverted, 3u);
    EXPECT_EQ(t.catalogue_paths("a2"), std::vector<std::string>{t.path("s/B.JPG").string()});
    EXPECT_EQ(t.operation(t.op_id).status, FileOperationStatus::Cancelled);
}

TEST(UndoFileOperation, MoveAcrossVolumesComesBackByVerifiedCopy) {
    SecondVolume volume;
    // A rename cannot cross file systems, so the copying path needs a real second volume; without
    // one the test is skipped and not passed.
    if (!volume.mounted) GTEST_SKIP() << volume.reason << "; the cross-volume undo is untested";
    Photos p;
    p.add("a1", {{"Z.JPG", "jpg-z"}}, volume.path() / "card");
    auto moved = move_assets(p.db(), {"a1"}, p.path("Out"), flag(), false, false, {});
    ASSERT_TRUE(moved && moved->moved_files == 1);
    auto undone = FileOperationUndo(p.db()).undo_operation(moved->operation_id, flag());
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(undone->reverted, 1u);
    EXPECT_EQ(read_file(volume.path() / "card" / "Z.JPG"), "jpg-z");
    EXPECT_TRUE(names_in(p.path("Out")).empty());
    EXPECT_EQ(p.catalogue_paths("a1"), std::vector<std::string>{(volume.path() / "card" / "Z.JPG").string()});
}

// Two undos of one move or copy at once (two pages, a retry) take each file back once: their counts
// add up to the files moved, neither reports a failure that did not happen, and the catalogue and
// the disk agree.
TEST(UndoFileOperation, TwoUndosAtOnceTakeEachFileBackOnce) {
    for (const bool copy : {false, true}) {
        // A race does not show on each run, so move and copy get 20 rounds each, with 200 files to
        // make it likely that the two undos overlap.
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(std::string(copy ? "copy" : "move") + " round " + std::to_string(round));
            Photos p;
            std::vector<std::string> ids;
            for (int i = 0; i < 200; ++i) {
                const std::string id = "a" + std::to_string(i);
                p.add(id, {{"s/IMG_" + std::to_string(i) + ".JPG", "jpg-" + std::to_string(i)}});
                ids.push_back(id);
            }
            auto done = move_assets(p.db(), ids, p.path("Out"), flag(), false, copy, {});
            ASSERT_TRUE(done && done->failed_files == 0);
            // One slot per thread, so the threads write without a lock; the slots are read after
            // both joins.
            std::array<Result<FileOpSummary>, 2> answers{AppError::make(AppErrorCode::InternalError, ""),
                                                         AppError::make(AppErrorCode::InternalError, "")};
            std::atomic<int> ready{0};
            auto undo = [&](size_t k) {
                ready.fetch_add(1);
                // Holds each thread until the other has arrived, so that both undos start as close
                // together as possible.
                while (ready.load() < 2) {
                }
                answers[k] = FileOperationUndo(p.db()).undo_operation(done->operation_id, flag());
            };
            std::thread first(undo, 0), second(undo, 1);
            first.join();
            second.join();
            uint32_t reverted = 0;
            for (const auto& answer : answers) {
                // If one undo finishes before the other begins, the late one is refused. That is a
                // fair outcome and adds nothing to the sum.
                if (!answer) {
                    EXPECT_EQ(answer.error().message, "Operation has already been undone");
                    continue;
                }
                // A file that the other undo took back first must not be listed as a failure here.
                EXPECT_EQ(answer->failed, 0u) << (answer->errors.empty() ? "" : answer->errors[0]);
                reverted += answer->reverted;
            }
            // However the work is split the sum must be 200, for example 120 and 80, or 200 and a
            // refusal. More would mean that a file was counted twice.
            EXPECT_EQ(reverted, 200u);
            EXPECT_TRUE(names_in(p.path("Out")).empty());
            for (int i = 0; i < 200; ++i) {
                const auto at = p.path("s/IMG_" + std::to_string(i) + ".JPG");
                EXPECT_EQ(read_file(at), "jpg-" + std::to_string(i));
                EXPECT_EQ(p.catalogue_paths("a" + std::to_string(i)),
                          (std::vector<std::string>{at.string()}));
            }
            EXPECT_EQ(p.operation(done->operation_id).status, FileOperationStatus::Cancelled);
        }
    }
}

// An undo cut off after its file went back and before the catalogue followed: the next start
// finishes it, so the catalogue names where the photo is and the file counts as put back.
TEST(UndoFileOperation, AnUndoCutOffAfterTheFileWentBackIsFinishedAtTheNextStart) {
    Transferred t(false);
    const auto items = t.items(t.op_id);
    // Dereferenced without a check for the end, which relies on the fixture having moved s/B.JPG.
    // The reference points into items, so that vector has to stay alive and unchanged.
    const auto& jpeg = *std::find_if(items.begin(), items.end(), [](const FileOperationItem& i) {
        return i.source_path.ends_with("B.JPG");
    });
    // Builds the moment of the crash by hand: the item says undoing, the file is back at its
    // source, and the catalogue still names Out. The operation itself stays Completed, so recovery
    // has to notice the item and cannot go by Running operations alone.
    t.exec("UPDATE file_operation_items SET state = 'undoing' WHERE id = '" + jpeg.id + "'");
    fs::rename(*jpeg.destination_path, jpeg.source_path);

    auto recovered = FileOperationRecovery(t.db()).reconcile_interrupted_operations();
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(t.catalogue_paths("a2"), (std::vector<std::string>{t.path("s/B.JPG").string()}));
    const auto after = t.items(t.op_id);
    // Just the interrupted item is settled as rolled back. The other two stay Completed, since
    // start-up finishes what was begun and does not carry on with the undo.
    for (const auto& item : after)
        EXPECT_EQ(item.state, item.id == jpeg.id ? FileItemState::RolledBack : FileItemState::Completed);

    // The rest of the move is still undone whole, and the file put back is not counted failed.
    auto undone = t.undo();
    ASSERT_TRUE(undone) << undone.error().text();
    // Two and not three: the file that recovery settled is neither reverted again nor counted as
    // failed.
    EXPECT_EQ(undone->reverted, 2u);
    EXPECT_EQ(undone->failed, 0u);
    EXPECT_EQ(t.operation(t.op_id).status, FileOperationStatus::Cancelled);
}
