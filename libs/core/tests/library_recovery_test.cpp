// Crash tests of the library's long folder operations: a child process runs the real operation on
// the same catalogue and is killed at a chosen point, so nothing it had in memory, no clean-up and
// no destructor survives, exactly as a crash or a forced quit leaves things. Start-up recovery then
// runs as the next start would, and each case walks a row of the state table at the top of
// library_ops.cpp.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>

#include "corvane/core/file_ops/service.hpp"
#include "corvane/core/library_ops/cross_volume.hpp"
#include "corvane/core/library_ops/folders.hpp"
#include "corvane/core/library_ops/merge.hpp"
#include "corvane/core/library_ops/recovery.hpp"
#include "corvane/core/library_ops/undo.hpp"
#include "cross_volume_fixture.hpp"

using namespace corvane::core;
using namespace corvane::core::library_ops;
using namespace corvane::test;
using corvane::core::model::FileItemState;
using corvane::core::model::FileOperationStatus;
using corvane::core::model::FileOperationType;

namespace {

// Runs `work` in a child process on its own connection to the catalogue; `die` kills the child on
// the spot. True when the child was killed, as the test meant it to be.
template <class Work>
bool killed_in_child(const fs::path& catalogue, Work&& work) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto db = db::Database::open(catalogue.string());
        if (!db) ::_exit(2);
        work(**db, [] { ::kill(::getpid(), SIGKILL); });
        ::_exit(0);  // the operation ended without reaching the point
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

fs::path catalogue_of(const Library& l) {
    return l.cat.dir.path() / db::kCatalogueFileName;
}

file_ops::RecoveryReport start_up(const Library& l) {
    auto report = file_ops::FileOpService(l.db(), recover_folder_operation).reconcile_interrupted();
    EXPECT_TRUE(report) << report.error().text();
    return report ? *report : file_ops::RecoveryReport{};
}

}  // namespace

TEST(LibraryRecovery, InterruptedCrossVolumeMovesReachTheirEndStates) {
    enum class End { StayedAtSource, FinishedAtDestination };
    struct Case {
        const char* label;
        FolderMoveStep step;
        uint64_t count;
        End end;
        std::optional<std::string> message;
        // Done by hand between the crash and the next start.
        std::function<void(AcrossVolumes&)> meanwhile = {};
    };
    const Case cases[] = {
        {"after the first file", FolderMoveStep::FileCopied, 1, End::StayedAtSource,
         "Interrupted while copying: the folder stayed where it was"},
        {"after the last file, before the rename", FolderMoveStep::FileCopied, 5, End::StayedAtSource,
         "Interrupted while copying: the folder stayed where it was"},
        {"after the staging rename", FolderMoveStep::StagingRenamed, 0, End::FinishedAtDestination,
         std::nullopt},
        {"after the catalogue update", FolderMoveStep::PathsRewritten, 0, End::FinishedAtDestination,
         std::nullopt},
        {"after the first original was removed", FolderMoveStep::OriginalRemoved, 1,
         End::FinishedAtDestination, std::nullopt},
        // A crash while giving up: the copy was removed, the record not yet closed.
        {"after the first file, the copy gone", FolderMoveStep::FileCopied, 1, End::StayedAtSource,
         "Interrupted before the copy was complete: the folder stayed where it was",
         [](AcrossVolumes& v) {
             for (const auto& name : names_in(v.far))
                 fs::remove_all(v.far / name);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AcrossVolumes v;
        auto& l = v.l;
        const fs::path moved = v.far / "Trip";
        ASSERT_EQ(v.hashes.size(), 5u);
        const bool killed = killed_in_child(catalogue_of(l), [&](db::Database& db, auto die) {
            FolderMoveOptions options;
            options.on_step = [&](FolderMoveStep step, uint64_t n) {
                if (step == c.step && n == c.count) die();
            };
            (void)move_folder_across(db, v.trip, moved, flag(), {}, options);
        });
        ASSERT_TRUE(killed);
        ASSERT_EQ(l.count("SELECT COUNT(*) FROM file_operations WHERE status = 'running'"), 1);
        const std::string id = l.text("SELECT id FROM file_operations");
        if (c.meanwhile) c.meanwhile(v);

        const auto report = start_up(l);
        EXPECT_EQ(report.inspected, 1u);
        const auto op = l.operation(id);
        if (c.end == End::StayedAtSource) {
            EXPECT_EQ(op.status, FileOperationStatus::Failed);
            EXPECT_EQ(op.error_message, c.message);
            v.expect_exactly_once_at(v.trip, moved);
            EXPECT_TRUE(fs::is_directory(v.trip / "Empty/Inner"));
        } else {
            EXPECT_EQ(op.status, FileOperationStatus::Completed);
            EXPECT_EQ(op.error_message, std::nullopt);
            v.expect_exactly_once_at(moved, v.trip);
            EXPECT_FALSE(fs::exists(v.trip));
            EXPECT_TRUE(fs::is_directory(moved / "Empty/Inner"));
            // The journal still says where the files came from, so the move can be undone.
            for (const auto& item : l.items(id))
                EXPECT_TRUE(item.source_path.starts_with(v.trip.string()));
            const auto undone = undo_operation(l.db(), Trash{}, id);
            ASSERT_TRUE(undone) << undone.error().text();
            EXPECT_EQ(undone->reverted, 1u);
            v.expect_exactly_once_at(v.trip, moved);
        }
        v.expect_no_staging();
        // Settled once: the next start finds nothing to do.
        EXPECT_EQ(start_up(l).inspected, 0u);
    }
}

// After the copy took its name, a source whose bytes are not the ones copied, or whose copy no
// longer holds them, is not deleted: that file stays in the source folder, and the move is
// finished for everything else.
TEST(LibraryRecovery, ASourceOrCopyChangedBeforeTheNextStartKeepsTheSource) {
    for (const bool edit_copy : {false, true}) {
        SCOPED_TRACE(edit_copy ? "the copy changed" : "the source changed");
        AcrossVolumes v;
        auto& l = v.l;
        const fs::path moved = v.far / "Trip";
        ASSERT_TRUE(killed_in_child(catalogue_of(l), [&](db::Database& db, auto die) {
            FolderMoveOptions options;
            options.on_step = [&](FolderMoveStep step, uint64_t) {
                if (step == FolderMoveStep::StagingRenamed) die();
            };
            (void)move_folder_across(db, v.trip, moved, flag(), {}, options);
        }));
        // Same size, other bytes: only the hash tells.
        const fs::path changed = (edit_copy ? moved : v.trip) / "b.jpg";
        std::string edited = read_file(changed);
        edited[100] = static_cast<char>(edited[100] ^ 0x5a);
        write_file(changed, edited);
        const std::string id = l.text("SELECT id FROM file_operations");

        start_up(l);
        const auto op = l.operation(id);
        EXPECT_EQ(op.status, FileOperationStatus::Completed);
        EXPECT_EQ(op.error_message,
                  "Some files stayed in " + v.trip.string() + ": they changed while the folder was moving");
        EXPECT_EQ(names_in(v.trip), std::vector<std::string>{"b.jpg"});
        EXPECT_EQ(read_file(changed), edited);
        const fs::path kept = (edit_copy ? v.trip : moved) / "b.jpg";
        EXPECT_EQ(hash::compute_file_xxhash64(kept), v.hashes.at("b.jpg"));
        EXPECT_EQ(l.catalogue_paths("p3"), std::vector<std::string>{(moved / "b.jpg").string()});
        EXPECT_EQ(l.catalogue_paths("p1"), std::vector<std::string>{(moved / "x.jpg").string()});
    }
}

// The disk of the destination fails in the middle of the copy (here it turns read-only, as a
// file system does after an I/O error; a pulled cable is the same): the move gives up but cannot
// remove its copy there. The hidden copy is not left behind for good: once the disk is back,
// the next start removes it and closes the record.
TEST(LibraryRecovery, ACopyThatCouldNotBeRemovedWhenTheMoveGaveUpGoesAtTheNextStart) {
    AcrossVolumes v;
    if (!v.volume.mounted) GTEST_SKIP() << v.volume.reason << "; a failing destination disk is untested";
    auto& l = v.l;
    const fs::path moved = v.far / "Trip";
    const auto r =
        move_folder_across(*l.db(), v.trip, moved, flag(), [&](const file_ops::TransferProgress& t) {
            if (t.files_done == 2) {
                ASSERT_TRUE(v.volume.make_read_only());
            }
        });
    ASSERT_FALSE(r);
    ASSERT_TRUE(v.volume.make_writable());
    const std::string id = l.text("SELECT id FROM file_operations");

    start_up(l);
    const auto op = l.operation(id);
    EXPECT_EQ(op.status, FileOperationStatus::Failed);
    EXPECT_EQ(op.error_message, "Interrupted while copying: the folder stayed where it was");
    v.expect_exactly_once_at(v.trip, moved);
    v.expect_no_staging();
    EXPECT_EQ(start_up(l).inspected, 0u);
}

TEST(LibraryRecovery, MovesThatCannotBeSettledYet) {
    Library l;
    const auto add = [&](const std::string& id, std::optional<std::string> from,
                         std::optional<std::string> to, uint32_t files = 0,
                         FileOperationType type = FileOperationType::LibraryMoveFolder) {
        auto op = new_operation(type, from, to, 0, files);
        op.id = id;
        ASSERT_TRUE(write_journal(*l.db(), op));
    };
    // A disk that is not connected: the entry waits, whichever side it is on.
    add("offline-source", "/nonexistent-disk/Trip", (l.lib / "Trip").string());
    add("offline-destination", (l.lib / "Trip").string(), "/nonexistent-disk/Trip");
    add("half", std::nullopt, (l.lib / "Trip").string());
    // The record was written but its items were not (the journal write is not one transaction):
    // nothing was copied or moved, and a folder of the same name that is there by now is not the
    // copy, so the catalogue must not be pointed at its files.
    write_file(l.lib / "Other/Trip/x.jpg", "someone else's");
    add("no-items", (l.lib / "Trip").string(), (l.lib / "Other/Trip").string(), 1);
    add("merge-no-items", (l.lib / "Trip").string(), (l.lib / "Other/Trip").string(), 1,
        FileOperationType::LibraryMergeFolder);
    start_up(l);
    EXPECT_EQ(l.operation("offline-source").status, FileOperationStatus::Running);
    EXPECT_EQ(l.operation("offline-destination").status, FileOperationStatus::Running);
    EXPECT_EQ(l.operation("half").status, FileOperationStatus::Failed);
    EXPECT_EQ(l.operation("half").error_message, "The move was not journaled whole");
    EXPECT_EQ(l.operation("no-items").status, FileOperationStatus::Failed);
    EXPECT_EQ(l.operation("no-items").error_message, "The move was not journaled whole");
    EXPECT_EQ(l.operation("merge-no-items").status, FileOperationStatus::Failed);
    EXPECT_EQ(l.operation("merge-no-items").error_message, "The merge was not journaled whole");
    EXPECT_EQ(read_file(l.lib / "Other/Trip/x.jpg"), "someone else's");
    EXPECT_EQ(read_file(l.lib / "Trip/x.jpg"), "photo-x");
    EXPECT_EQ(l.catalogue_paths("p1"), std::vector<std::string>{(l.lib / "Trip/x.jpg").string()});
}

// A merge cut short after file k moved (its catalogue row not yet written) is finished for the
// files that moved, failed for the rest, and every photo is where the catalogue says.
TEST(LibraryRecovery, InterruptedMergesSettleFileByFile) {
    struct Case {
        const char* label;
        uint64_t die_after;  // files moved when the process dies
        FileOperationStatus status;
        // Done by hand between the crash and the next start: a verified copy whose source was not
        // removed yet, as a copy across volumes leaves it.
        bool copied_not_removed = false;
    };
    const Case cases[] = {
        {"after the second file", 2, FileOperationStatus::Failed},
        {"after the last file", 4, FileOperationStatus::Completed},
        {"after the second file, the third copied", 2, FileOperationStatus::Failed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Library l;
        l.add("p2",
              {{"Trip/IMG_1.JPG", "jpg"}, {"Trip/IMG_1.CR3", std::string(70000, 'r'), model::FileRole::Raw}});
        write_file(l.lib / "Trip/Deep/README", "uncatalogued");
        write_file(l.lib / "Other/Trip/IMG_1.JPG", "theirs");
        l.exec(
            "INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) VALUES ('s1', 'One', "
            "'/x', 1, 1)");
        l.exec(
            "INSERT INTO session_assets (session_id, asset_id, added_at) VALUES ('s1', 'p2', 1), ('s1', "
            "'p1', 1)");
        const fs::path from = l.lib / "Trip";
        const fs::path into = l.lib / "Other/Trip";
        const std::map<std::string, std::string> contents = {{"IMG_1.JPG", "jpg"},
                                                             {"IMG_1.CR3", std::string(70000, 'r')},
                                                             {"Deep/README", "uncatalogued"},
                                                             {"x.jpg", "photo-x"}};

        ASSERT_TRUE(killed_in_child(catalogue_of(l), [&](db::Database& db, auto die) {
            (void)merge_folder(db, from.string(), into.string(), flag(),
                               [&](const file_ops::TransferProgress& t) {
                                   if (t.files_done == c.die_after) die();
                               });
        }));
        const std::string id = l.text("SELECT id FROM file_operations");
        const auto items = l.items(id);
        ASSERT_EQ(items.size(), 4u);
        if (c.copied_not_removed) {
            const auto& third = items[c.die_after];
            fs::copy_file(third.source_path, *third.destination_path);
        }
        // What a verified copy cut short leaves beside a destination goes; the user's own file
        // of a similar name stays.
        for (const auto& item : items) {
            const fs::path dest(*item.destination_path);
            if (item.state == FileItemState::Pending && fs::is_directory(dest.parent_path()) &&
                !fs::exists(dest)) {
                write_file(dest.parent_path() /
                               ("." + dest.filename().string() + ".0f8e2a3c-1b2d-4e5f-8a9b-0c1d2e3f4a5b.tmp"),
                           "half a copy");
            }
        }
        write_file(into / ".notes.tmp", "the user's own");

        start_up(l);
        const auto op = l.operation(id);
        EXPECT_EQ(op.status, c.status);
        EXPECT_EQ(op.error_message, "Interrupted operation reconciled on startup");
        const uint64_t moved = c.die_after + (c.copied_not_removed ? 1 : 0);
        uint64_t completed = 0;
        std::set<std::string> moved_photos;
        for (const auto& item : l.items(id)) {
            SCOPED_TRACE(item.source_path);
            const bool done = item.state == FileItemState::Completed;
            completed += done;
            const fs::path at = done ? fs::path(*item.destination_path) : fs::path(item.source_path);
            const fs::path not_at = done ? fs::path(item.source_path) : fs::path(*item.destination_path);
            EXPECT_EQ(read_file(at), contents.at(fs::relative(item.source_path, from).string()));
            EXPECT_FALSE(fs::exists(not_at));
            if (!item.asset_id.empty()) {
                const auto paths = l.catalogue_paths(item.asset_id);
                EXPECT_EQ(std::count(paths.begin(), paths.end(), at.string()), 1);
                if (done) moved_photos.insert(item.asset_id);
            }
        }
        EXPECT_EQ(completed, moved);
        EXPECT_EQ(read_file(into / "IMG_1.JPG"), "theirs");
        EXPECT_EQ(read_file(into / ".notes.tmp"), "the user's own");
        for (const auto& name : names_in(into))
            EXPECT_FALSE(name.ends_with("5b.tmp")) << name;
        // The photos that moved left their shoot, remembered for the undo; the others stayed.
        EXPECT_EQ(l.count("SELECT COUNT(*) FROM session_assets"),
                  static_cast<int64_t>(2 - moved_photos.size()));
        EXPECT_EQ(l.count("SELECT COUNT(*) FROM operation_memberships"),
                  static_cast<int64_t>(moved_photos.size()));

        // The undo takes back what moved and puts the photos back in their shoot.
        const auto undone = undo_operation(l.db(), Trash{}, id);
        ASSERT_TRUE(undone) << undone.error().text();
        EXPECT_EQ(undone->failed, 0u);
        for (const auto& [rel, content] : contents)
            EXPECT_EQ(read_file(from / rel), content) << rel;
        EXPECT_EQ(l.count("SELECT COUNT(*) FROM session_assets"), 2);
        EXPECT_EQ(names_in(into), (std::vector<std::string>{".notes.tmp", "IMG_1.JPG"}));
    }
}
