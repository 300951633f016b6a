/*
 * Checks what start-up recovery makes of file operations that were cut off. Interrupted writes a
 * journal entry by hand, a test then shapes the disk to match one moment of the crash, and
 * reconcile_interrupted has to bring item, operation, catalogue and disk back into agreement.
 * Other tests cover operations without items, folder moves handed to a callback, the names of
 * temporary copies, and a real transfer whose catalogue writes are made to fail by a trigger.
 */
#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "corvane/core/file_ops/recovery.hpp"
#include "corvane/core/file_ops/review.hpp"
#include "corvane/core/file_ops/service.hpp"
#include "corvane/core/uuid.hpp"
#include "file_ops_fixture.hpp"

using namespace corvane::core;
using namespace corvane::core::file_ops;
using namespace corvane::core::model;
using namespace corvane::test;

namespace {

// The length matters as well as the content: one row puts 17 other bytes at the destination, so
// that size alone cannot tell the two files apart.
const std::string kPhoto = "the photo's bytes";

// One photo of one file, journalled as the transfer writes it before touching the file.
struct Interrupted : Photos {
    std::string op_id = "op-1";
    fs::path src = path("Shoot/IMG_1.JPG");
    fs::path dst = path("Out/IMG_1.JPG");
    std::string photo_hash;

    // Leaves the state just before any file is touched: the photo at src, an empty Out folder and
    // a Running operation with one item. The photo is not moved here; the caller does that to
    // match the crash it wants.
    Interrupted(FileOperationType type, FileItemState state) {
        add("a1", {{"Shoot/IMG_1.JPG", kPhoto}});
        fs::create_directories(dst.parent_path());
        // Taken while the photo is still at src, since a test may rename it later. Both the
        // journal item and copies() rely on this value.
        photo_hash = hash::compute_file_xxhash64(src).value();
        FileOperation op;
        op.id = op_id;
        op.operation_type = type;
        op.status = FileOperationStatus::Running;
        op.destination_dir = dst.parent_path().string();
        op.total_files = 1;
        op.created_at = 5;
        FileOperationItem item;
        item.id = op_id + "_0";
        item.operation_id = op_id;
        item.asset_id = "a1";
        item.file_id = "a1-f0";
        item.source_path = src.string();
        item.destination_path = dst.string();
        item.source_size = static_cast<int64_t>(kPhoto.size());
        item.destination_size = item.source_size;
        item.source_hash = photo_hash;
        item.state = state;
        item.created_at = 5;
        auto written = db()->with_conn([&](db::Connection& c) -> Status {
            CV_TRY(db::FileOperationRepository::create_operation(c, op));
            return db::FileOperationRepository::create_items(c, {item});
        });
        // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns from the function
        // and cannot be used in a constructor.
        EXPECT_TRUE(written);
    }

    // How many places hold the photo's bytes.
    int copies() const {
        // Compares content, not mere presence, so a stranger's file at dst adds nothing. A
        // finished move has to give 1 and a finished copy 2; 0 would mean that the photo was lost.
        int n = 0;
        for (const auto& p : {src, dst})
            n += fs::exists(p) && hash::compute_file_xxhash64(p) == photo_hash;
        return n;
    }
};

// Which of the two paths the catalogue has to name after recovery.
enum class At { Source, Destination };

}  // namespace

// Each row builds the disk of one state of the table at the top of recovery.cpp.
TEST(FileOperationRecovery, EveryInterruptedStateEndsWithThePhotoOnceAndCatalogued) {
    struct Row {
        const char* state;
        FileOperationType type;
        // The state in the journal before recovery; settled is the one expected after it.
        FileItemState item_state;
        std::function<void(Interrupted&)> disk;
        FileItemState settled;
        At catalogue;
        int copies;
        uint32_t orphans;
    };
    const auto untouched = [](Interrupted&) {};
    // The destination's content decides, not the journalled state. If it holds the photo's bytes
    // the item ends Completed, even one marked Failed, and a move also loses its leftover source,
    // so two copies become one. If it is absent or differs, the photo stays at the source and the
    // item ends Cancelled or Failed. A copy leaves the catalogue at the source in either case.
    const std::vector<Row> rows = {
        {"crash before the file was touched", FileOperationType::Move, FileItemState::Pending, untouched,
         FileItemState::Cancelled, At::Source, 1, 0},
        {"stopped before the file", FileOperationType::Move, FileItemState::Cancelled, untouched,
         FileItemState::Cancelled, At::Source, 1, 0},
        {"crash inside a verified copy", FileOperationType::Move, FileItemState::Pending,
         [](Interrupted& t) {
             // A copy cut off after 6 of its 17 bytes. The name follows the pattern of a temporary
             // copy, so recovery removes the file and counts it as the row's one orphan.
             write_file(t.dst.parent_path() / (".IMG_1.JPG." + new_uuid_v4() + ".tmp"), "the ph");
         },
         FileItemState::Cancelled, At::Source, 1, 1},
        {"crash after the rename", FileOperationType::Move, FileItemState::Pending,
         [](Interrupted& t) { fs::rename(t.src, t.dst); }, FileItemState::Completed, At::Destination, 1, 0},
        {"crash after the copy, before the source went", FileOperationType::Move, FileItemState::Pending,
         [](Interrupted& t) { fs::copy_file(t.src, t.dst); }, FileItemState::Completed, At::Destination, 1,
         0},
        {"source could not be removed after the copy", FileOperationType::Move, FileItemState::Failed,
         [](Interrupted& t) { fs::copy_file(t.src, t.dst); }, FileItemState::Completed, At::Destination, 1,
         0},
        {"another file of the same size at the destination", FileOperationType::Move, FileItemState::Pending,
         [](Interrupted& t) { write_file(t.dst, std::string(kPhoto.size(), 'z')); }, FileItemState::Failed,
         At::Source, 1, 0},
        {"crash after the catalogue and item were written", FileOperationType::Move, FileItemState::Completed,
         [](Interrupted& t) {
             fs::rename(t.src, t.dst);
             // Needs no WHERE, as the catalogue holds a single file. Disk, item and catalogue
             // already agree here, so just the operation is left to close.
             t.exec("UPDATE asset_files SET file_path = '" + t.dst.string() + "'");
         },
         FileItemState::Completed, At::Destination, 1, 0},
        {"copy before its item was written", FileOperationType::Copy, FileItemState::Pending,
         [](Interrupted& t) { fs::copy_file(t.src, t.dst); }, FileItemState::Completed, At::Source, 2, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.state);
        Interrupted t(row.type, row.item_state);
        row.disk(t);
        // Hidden and ending in .tmp like a temporary copy, but without the photo's name and a
        // UUID. Recovery has to leave it in place and out of the orphan count.
        write_file(t.dst.parent_path() / ".notes.tmp", "the user's own");

        auto report = FileOpService(t.db()).reconcile_interrupted();
        ASSERT_TRUE(report) << report.error().text();
        EXPECT_EQ(*report, (RecoveryReport{1, 1, row.orphans}));

        const auto items = t.items(t.op_id);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].state, row.settled);
        // Not reached ("cancelled") or failed, the item says why; one the run had stopped keeps its own word.
        const bool left = row.settled == FileItemState::Failed || row.settled == FileItemState::Cancelled;
        if (left && row.item_state == FileItemState::Pending) {
            EXPECT_EQ(items[0].error_message, "Operation was interrupted before file copy completed");
        }
        const auto op = t.operation(t.op_id);
        EXPECT_EQ(op.status, left ? FileOperationStatus::Recoverable : FileOperationStatus::Completed);
        EXPECT_EQ(op.error_message, "Interrupted operation reconciled on startup");

        EXPECT_EQ(t.copies(), row.copies);
        const auto catalogued = t.catalogue_paths("a1").at(0);
        EXPECT_EQ(catalogued, (row.catalogue == At::Source ? t.src : t.dst).string());
        // Reads through the path in the catalogue, so a right path with the wrong content behind
        // it fails as well.
        EXPECT_EQ(hash::compute_file_xxhash64(catalogued), t.photo_hash);
        EXPECT_EQ(read_file(t.dst.parent_path() / ".notes.tmp"), "the user's own");
        for (const auto& name : names_in(t.dst.parent_path()))
            EXPECT_EQ(name.find(".IMG_1.JPG."), std::string::npos);
    }
}

TEST(FileOperationRecovery, OperationsWithoutItemsFolderMovesAndNothingToDo) {
    Photos p;
    auto empty_report = FileOpService(p.db()).reconcile_interrupted();
    ASSERT_TRUE(empty_report);
    EXPECT_EQ(*empty_report, RecoveryReport{});

    // The ASSERT inside leaves this lambda and not the test, so a failed insert shows up again in
    // the later checks.
    auto add_op = [&](const std::string& id, FileOperationType type, int64_t created) {
        FileOperation op;
        op.id = id;
        op.operation_type = type;
        op.status = FileOperationStatus::Running;
        op.created_at = created;
        ASSERT_TRUE(p.db()->with_conn(
            [&](db::Connection& c) { return db::FileOperationRepository::create_operation(c, op); }));
    };
    add_op("no-items", FileOperationType::Copy, 1);
    add_op("folder-ok", FileOperationType::LibraryMoveFolder, 2);
    add_op("folder-offline", FileOperationType::LibraryMoveFolder, 3);

    std::vector<std::string> handed;
    // Stands in for the library. It records which operations it is given, refuses folder-offline
    // and closes the other one itself, since recovery leaves the status of a folder move to this
    // callback.
    FolderMoveRecovery recover = [&](const std::shared_ptr<db::Database>& db,
                                     const FileOperation& op) -> Status {
        handed.push_back(op.id);
        if (op.id == "folder-offline") return AppError::make(AppErrorCode::NotFound, "disk not connected");
        return db->with_conn([&](db::Connection& c) {
            return db::FileOperationRepository::move_operation(c, op.id, op.status,
                                                               FileOperationStatus::Completed, std::nullopt);
        });
    };
    auto report = FileOpService(p.db(), recover).reconcile_interrupted();
    ASSERT_TRUE(report) << report.error().text();
    // All three operations count in both numbers, even folder-offline, whose callback returned an
    // error. One refusal does not make the whole run fail.
    EXPECT_EQ(*report, (RecoveryReport{3, 3, 0}));
    EXPECT_EQ(handed, (std::vector<std::string>{"folder-ok", "folder-offline"}));
    // With no items there is nothing to check on disk, so the operation ends Failed and is not
    // handed to the callback.
    EXPECT_EQ(p.operation("no-items").status, FileOperationStatus::Failed);
    EXPECT_EQ(p.operation("folder-ok").status, FileOperationStatus::Completed);
    EXPECT_EQ(p.operation("folder-offline").status, FileOperationStatus::Running);

    // Without the library's recovery the folder move simply waits for the next start.
    auto waiting = FileOpService(p.db()).reconcile_interrupted();
    ASSERT_TRUE(waiting);
    // The other two were closed by the run before, so one Running operation remains to be looked
    // at.
    EXPECT_EQ(*waiting, (RecoveryReport{1, 1, 0}));
    EXPECT_EQ(p.operation("folder-offline").status, FileOperationStatus::Running);
}

TEST(FileOperationRecovery, TemporaryNames) {
    const std::string uuid = "0f8e2a3c-1b2d-4e5f-8a9b-0c1d2e3f4a5b";
    // The general check wants a dot, the file's name, a dot, a lowercase UUID and .tmp. The name
    // may be empty, as in the next line, but an uppercase UUID is refused.
    EXPECT_TRUE(is_copy_temporary(".IMG_1.JPG." + uuid + ".tmp"));
    EXPECT_TRUE(is_copy_temporary(".." + uuid + ".tmp"));
    EXPECT_TRUE(is_copy_temporary("x.corvane_tmp"));
    EXPECT_FALSE(is_copy_temporary(".notes.tmp"));
    EXPECT_FALSE(is_copy_temporary(".IMG_1.JPG.0F8E2A3C-1B2D-4E5F-8A9B-0C1D2E3F4A5B.tmp"));
    // With the file's name known, the middle part may be anything; another photo's temporary file
    // still does not match.
    EXPECT_TRUE(is_copy_temporary_for(".IMG_1.JPG.anything.tmp", "IMG_1.JPG"));
    EXPECT_FALSE(is_copy_temporary_for(".IMG_2.JPG.anything.tmp", "IMG_1.JPG"));
}

// A real transfer whose catalogue writes fail after the files moved: the files count as failed,
// the operation stays for start-up, and recovery points the catalogue at the moved files.
TEST(FileOperationRecovery, TransferWhoseCatalogueWriteFailedIsFinishedAtStart) {
    Photos p;
    p.add("a1", {{"s/K.CR3", "raw-k", FileRole::Raw}, {"s/K.JPG", "jpg-k"}});
    // RAISE(ABORT) makes SQLite refuse the one write that would mark an item completed. Other
    // writes still succeed, so the journal exists and the files really move.
    p.exec(
        "CREATE TRIGGER fail_completion BEFORE UPDATE OF state ON file_operation_items "
        "WHEN NEW.state = 'completed' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto moved = move_assets(p.db(), {"a1"}, p.path("Out"), std::make_shared<std::atomic<bool>>(false), false,
                             false, {});
    ASSERT_TRUE(moved) << moved.error().text();
    // A file whose catalogue write failed counts as failed even though it already lies in Out,
    // because the catalogue does not know it there.
    EXPECT_EQ(moved->moved_files, 0u);
    EXPECT_EQ(moved->failed_files, 2u);
    EXPECT_EQ(moved->message, "Moved 0 photos to Out folder; 2 failed.");
    EXPECT_EQ(p.operation(moved->operation_id).status, FileOperationStatus::Running);
    EXPECT_EQ(p.catalogue_paths("a1")[0], p.path("s/K.CR3").string());  // rolled back with the item

    // While the catalogue still refuses, recovery closes nothing and moves nothing.
    auto refused = FileOpService(p.db()).reconcile_interrupted();
    // The call succeeds although the catalogue refused the write; the operation stays Running,
    // which is what lets the next start pick it up again.
    ASSERT_TRUE(refused) << refused.error().text();
    EXPECT_EQ(p.operation(moved->operation_id).status, FileOperationStatus::Running);
    EXPECT_EQ(read_file(p.path("Out/K.JPG")), "jpg-k");

    p.exec("DROP TRIGGER fail_completion");
    auto report = FileOpService(p.db()).reconcile_interrupted();
    ASSERT_TRUE(report) << report.error().text();
    // Counts the one operation, not its two files.
    EXPECT_EQ(*report, (RecoveryReport{1, 1, 0}));
    EXPECT_EQ(p.catalogue_paths("a1"),
              (std::vector<std::string>{p.path("Out/K.CR3").string(), p.path("Out/K.JPG").string()}));
    EXPECT_EQ(read_file(p.path("Out/K.CR3")), "raw-k");
    EXPECT_FALSE(fs::exists(p.path("s/K.CR3")));
    EXPECT_EQ(p.operation(moved->operation_id).status, FileOperationStatus::Completed);
}
