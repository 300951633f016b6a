/*
 * Moves a catalogued folder to another place by copying it, then undoes such moves, with real
 * files and a database underneath. Tests enter through move_folder, which chooses between rename
 * and copy, or through move_folder_across, which takes the copying path directly and accepts
 * options for free space and step hooks. Progress callbacks double as the moment to edit files,
 * plant a destination or raise the cancel flag mid-move. The returned result, journal rows,
 * catalogue paths and folders on disk must then agree. The remaining tests cover the tree and
 * staging helpers, and an undo that finds both places on one volume.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "corvane/core/library_ops/cross_volume.hpp"
#include "corvane/core/library_ops/folders.hpp"
#include "corvane/core/library_ops/undo.hpp"
#include "cross_volume_fixture.hpp"

using namespace corvane::core;
using namespace corvane::core::library_ops;
using namespace corvane::test;
using corvane::core::model::FileItemState;
using corvane::core::model::FileOperationStatus;
using corvane::core::model::FileOperationType;

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body: inside
// a lambda or helper the test itself would run on. The caller's semicolon ends the statement, and
// an else right after it would bind to this if.
#define SKIP_WITHOUT_VOLUME(v) \
    if (!(v).volume.mounted)   \
    GTEST_SKIP() << (v).volume.reason << "; the choice of a copy over a rename is untested"

TEST(LibraryCrossVolume, MoveCopiesVerifiesRewritesAndItsUndoBringsItBack) {
    AcrossVolumes v;
    SKIP_WITHOUT_VOLUME(v);
    auto& l = v.l;
    const fs::path moved = v.far / "Trip";
    // A session that names the folder as its destination must follow the move and come back with
    // the undo, so its path is checked after both.
    l.exec(
        "INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) VALUES ('s1', 'Trip', '" +
        v.trip.string() + "', 1, 1)");

    std::vector<file_ops::TransferProgress> seen;
    // The target passed here is the parent folder; the folder keeps its own name below it, which
    // gives the path in moved.
    const auto r = move_folder(*l.db(), v.trip.string(), v.far.string(), FolderClash::Refuse, flag(),
                               [&](const file_ops::TransferProgress& t) { seen.push_back(t); });
    ASSERT_TRUE(r) << r.error().text();
    // The operation id is generated, so it is taken from the result itself and only the other
    // fields are really compared.
    EXPECT_EQ(*r, (LibraryOpResult{r->operation_id, 1, 0, {}, moved.string(), false}));
    v.expect_exactly_once_at(moved, v.trip);
    EXPECT_FALSE(fs::exists(v.trip));
    EXPECT_TRUE(fs::is_directory(moved / "Empty/Inner"));
    v.expect_no_staging();
    EXPECT_EQ(l.text("SELECT destination_dir FROM sessions WHERE id = 's1'"), moved.string());

    // The sizes are read from the moved copy because the source no longer exists at this point.
    uint64_t total = 0;
    for (const auto& [rel, hash] : v.hashes)
        total += fs::file_size(moved / rel);
    // One report comes before the first file and one after each file, so n files give n + 1
    // reports, running from 0 of n to n of n.
    ASSERT_EQ(seen.size(), v.hashes.size() + 1);
    EXPECT_EQ(seen.front(), (file_ops::TransferProgress{0, v.hashes.size(), 0, total}));
    EXPECT_EQ(seen.back(), (file_ops::TransferProgress{v.hashes.size(), v.hashes.size(), total, total}));

    // The journal keeps where each file came from and where it went, with the copy's hash.
    const auto op = l.operation(r->operation_id);
    EXPECT_EQ(op.operation_type, FileOperationType::LibraryMoveFolder);
    EXPECT_EQ(op.status, FileOperationStatus::Completed);
    EXPECT_EQ(op.error_message, std::nullopt);
    EXPECT_EQ(op.source_dir, v.trip.string());
    EXPECT_EQ(op.destination_dir, moved.string());
    EXPECT_EQ(op.total_files, v.hashes.size());
    EXPECT_EQ(op.total_bytes, total);
    EXPECT_EQ(op.processed_files, v.hashes.size());
    const auto items = l.items(r->operation_id);
    // Only files get journal items: the empty directories were moved too, but add nothing to this
    // count.
    ASSERT_EQ(items.size(), v.hashes.size());
    for (const auto& item : items) {
        // The path relative to the source ties an item to its expected hash; at() throws if the
        // journal names a file that was never in the folder.
        const auto rel = fs::relative(item.source_path, v.trip).string();
        SCOPED_TRACE(rel);
        EXPECT_EQ(item.state, FileItemState::Completed);
        EXPECT_EQ(item.destination_path, (moved / rel).string());
        EXPECT_EQ(item.destination_hash, v.hashes.at(rel));
        EXPECT_EQ(item.destination_size, item.source_size);
    }

    const auto undone = undo_operation(l.db(), Trash{}, r->operation_id);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(*undone, (LibraryUndo{r->operation_id, 1, 0, {}}));
    v.expect_exactly_once_at(v.trip, moved);
    EXPECT_TRUE(fs::is_directory(v.trip / "Empty/Inner"));
    v.expect_no_staging();
    EXPECT_EQ(l.text("SELECT destination_dir FROM sessions WHERE id = 's1'"), v.trip.string());
    // The first row must leave the completed state, otherwise the count below would find two
    // completed moves instead of the one made by the undo.
    EXPECT_EQ(l.operation(r->operation_id).status, FileOperationStatus::Cancelled);
    // The way back was a verified move of its own.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM file_operations WHERE operation_type = 'library_move_folder' "
                      "AND status = 'completed'"),
              1);
    const auto again = undo_operation(l.db(), Trash{}, r->operation_id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "This has already been undone");
}

// Everything that makes the move give up before the copy takes its name leaves the folder where
// it was, whole, with the catalogue pointing at it and no copy left behind.
TEST(LibraryCrossVolume, GivingUpLeavesTheFolderWhereItWas) {
    // Refused means an error before anything is journalled. Failed means an error plus one failed
    // row. Stopped means a successful result with its stopped flag set, and still one failed row.
    enum class Expect { Refused, Failed, Stopped };
    struct Case {
        const char* label;
        // Changes things while the move runs: told the progress after each file.
        std::function<void(AcrossVolumes&, const file_ops::TransferProgress&, file_ops::CancelFlag&)> during;
        // Runs on the fresh fixture before the move starts, for trees that must be wrong from the
        // outset.
        std::function<void(AcrossVolumes&)> before;
        // When unset, the option stays untouched and the move finds out the free space for itself.
        std::optional<uint64_t> free_bytes;
        Expect expect;
        // Left empty for the Stopped cases, which return a result and so have no error text to
        // compare.
        std::function<std::string(const AcrossVolumes&)> message;
        // Replaces the default check that nothing exists at the destination, for cases that put
        // something there themselves.
        std::function<void(const AcrossVolumes&)> also = {};
    };
    const auto dest = [](const AcrossVolumes& v) { return v.far / "Trip"; };
    // Written out as a sum, 510031 bytes, because the table is built before any fixture exists to
    // measure. It has to follow the fixture's file sizes, or the case one byte short of the margin
    // misses its boundary.
    const uint64_t total = 7 + 300000 + 90000 + 120000 + 24;  // x.jpg, IMG_2.*, b.jpg, notes.txt
    const Case cases[] = {
        {"a link in the tree",
         {},
         [](AcrossVolumes& v) { fs::create_symlink("/etc/hostname", v.trip / "Deep/link"); },
         std::nullopt,
         Expect::Refused,
         [](const AcrossVolumes& v) {
             return (v.trip / "Deep/link").string() +
                    " is a link or a special file: move this folder in the file manager";
         }},
        {"one byte short of the margin",
         {},
         {},
         total + kFreeSpaceMargin - 1,
         Expect::Refused,
         [](const AcrossVolumes&) {
             return std::string("Not enough free space there: the folder needs 1 MB");
         }},
        {"stopped before the first file", {}, {}, std::nullopt, Expect::Stopped, {}},
        {"stopped after the second file",
         [](AcrossVolumes&, const file_ops::TransferProgress& t, file_ops::CancelFlag& stop) {
             // Raised from inside the callback, so the move has to look at the flag again between
             // files and not only at the start.
             if (t.files_done == 2) stop->store(true);
         },
         {},
         std::nullopt,
         Expect::Stopped,
         {}},
        {"a file changed while copying",
         [](AcrossVolumes& v, const file_ops::TransferProgress& t, file_ops::CancelFlag&) {
             if (t.files_done == 1) {  // b.jpg, the first in tree order, is copied already
                 write_file(v.trip / "b.jpg", "edited meanwhile");
                 // The expected hash follows the edit: after the failure the source must hold the
                 // edited bytes, not the ones first read.
                 v.hashes["b.jpg"] = *hash::compute_file_xxhash64(v.trip / "b.jpg");
             }
         },
         {},
         std::nullopt,
         Expect::Failed,
         [](const AcrossVolumes&) {
             return std::string("The folder changed while it was being copied: it stays where it was");
         }},
        // A tool that rewrites a file in place and puts its modification time back (exiftool -P
        // changing a rating in a sidecar): same size, same time, other bytes.
        {"a file rewritten with its size and time kept",
         [](AcrossVolumes& v, const file_ops::TransferProgress& t, file_ops::CancelFlag&) {
             if (t.files_done == 1) {  // b.jpg, the first in tree order, is copied already
                 const fs::path b = v.trip / "b.jpg";
                 struct stat before {};
                 // A failed ASSERT here leaves only this lambda; the move and the checks after it
                 // still run.
                 ASSERT_EQ(::stat(b.c_str(), &before), 0);
                 std::string edited = read_file(b);
                 // XOR with a non-zero value always changes the byte, while the length stays the
                 // same.
                 edited[100] = static_cast<char>(edited[100] ^ 0x5a);
                 write_file(b, edited);
                 // Both times were taken before the write and are put back after it, so comparing
                 // size and modification time alone would not notice the edit.
                 const struct timespec times[2] = {before.st_atim, before.st_mtim};
                 ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
                 v.hashes["b.jpg"] = *hash::compute_file_xxhash64(b);
             }
         },
         {},
         std::nullopt,
         Expect::Failed,
         [](const AcrossVolumes&) {
             return std::string("The folder changed while it was being copied: it stays where it was");
         }},
        {"a file not copied intact",
         [](AcrossVolumes& v, const file_ops::TransferProgress& t, file_ops::CancelFlag&) {
             if (t.files_done == 2) {  // x.jpg is next, and no longer of the size that was read
                 // The file grows from 7 to 31 bytes before its turn to be copied, so the failure
                 // names this file instead of reporting a changed folder.
                 write_file(v.trip / "x.jpg", "grown since the folder was read");
                 v.hashes["x.jpg"] = *hash::compute_file_xxhash64(v.trip / "x.jpg");
             }
         },
         {},
         std::nullopt,
         Expect::Failed,
         [](const AcrossVolumes& v) { return (v.trip / "x.jpg").string() + " did not copy intact"; }},
        // Between planning and the final rename someone makes the destination: an empty folder,
        // which a plain rename would silently replace, or a file.
        {"a folder appeared at the destination",
         [&](AcrossVolumes& v, const file_ops::TransferProgress& t, file_ops::CancelFlag&) {
             if (t.files_done == 1) fs::create_directory(dest(v));
         },
         {},
         std::nullopt,
         Expect::Failed,
         [&](const AcrossVolumes& v) {
             return dest(v).string() + " appeared meanwhile: the folder stays where it was";
         },
         [&](const AcrossVolumes& v) { EXPECT_TRUE(fs::is_empty(dest(v))); }},
        {"a file appeared at the destination",
         [&](AcrossVolumes& v, const file_ops::TransferProgress& t, file_ops::CancelFlag&) {
             if (t.files_done == 3) write_file(dest(v), "someone else's");
         },
         {},
         std::nullopt,
         Expect::Failed,
         [&](const AcrossVolumes& v) {
             return dest(v).string() + " appeared meanwhile: the folder stays where it was";
         },
         [&](const AcrossVolumes& v) { EXPECT_EQ(read_file(dest(v)), "someone else's"); }},
        // A stop that comes too late to stop anything, followed by a real failure: the user is
        // told of the failure, not of a stop.
        {"a stop during the last file, then a failure",
         [&](AcrossVolumes& v, const file_ops::TransferProgress& t, file_ops::CancelFlag& stop) {
             if (t.files_done == t.files_total) {
                 stop->store(true);
                 fs::create_directory(dest(v));
             }
         },
         {},
         std::nullopt,
         Expect::Failed,
         [&](const AcrossVolumes& v) {
             return dest(v).string() + " appeared meanwhile: the folder stays where it was";
         },
         [&](const AcrossVolumes& v) { EXPECT_TRUE(fs::is_empty(dest(v))); }},
    };
    // Each case gets its own fixture, since a case may edit the source, the destination and the
    // journal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AcrossVolumes v;
        if (c.before) c.before(v);
        auto stop = flag();
        // A Stopped case without a callback has nothing to raise the flag later, so it is raised
        // before the move begins.
        if (c.expect == Expect::Stopped && !c.during) stop->store(true);
        FolderMoveOptions options;
        if (c.free_bytes) options.available_bytes = [&](const fs::path&) { return c.free_bytes; };
        // Calling the copying path directly leaves out the choice between rename and copy, so no
        // separately mounted volume is needed and nothing is skipped.
        const auto r = move_folder_across(
            *v.l.db(), v.trip, dest(v), stop,
            [&](const file_ops::TransferProgress& t) {
                // Calling an empty std::function throws, hence the test for cases that change
                // nothing during the move.
                if (c.during) c.during(v, t, stop);
            },
            options);

        std::optional<std::string> recorded;
        if (c.expect == Expect::Stopped) {
            ASSERT_TRUE(r) << r.error().text();
            // A stop returns no operation id and gives the source as the folder's place, even
            // though a journal row was written.
            EXPECT_EQ(*r, (LibraryOpResult{"", 0, 0, {}, v.trip.string(), true}));
            recorded = "Stopped: the folder stayed where it was";
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.message(v));
            if (c.expect == Expect::Failed) recorded = c.message(v) + ": the folder stayed where it was";
        }
        if (recorded) {
            ASSERT_EQ(v.l.count("SELECT COUNT(*) FROM file_operations"), 1);
            EXPECT_EQ(v.l.text("SELECT status || '|' || error_message FROM file_operations"),
                      "failed|" + *recorded);
        } else {
            // A refusal comes before the journal is opened, so it leaves no row at all.
            EXPECT_EQ(v.l.count("SELECT COUNT(*) FROM file_operations"), 0);
        }
        for (const auto& [rel, hash] : v.hashes) {
            EXPECT_EQ(hash::compute_file_xxhash64(v.trip / rel), std::optional<std::string>(hash)) << rel;
        }
        for (const auto& [rel, asset] : v.catalogued) {
            const auto paths = v.l.catalogue_paths(asset);
            // Exactly one entry at the old path: zero would mean the catalogue had followed the
            // abandoned copy, two a duplicate.
            EXPECT_EQ(std::count(paths.begin(), paths.end(), (v.trip / rel).string()), 1) << rel;
        }
        v.expect_no_staging();
        if (c.also) {
            c.also(v);
        } else {
            EXPECT_FALSE(fs::exists(dest(v)));
        }
    }
}

TEST(LibraryCrossVolume, ExactlyTheMarginIsEnoughAndLateStopsDoNotStop) {
    AcrossVolumes v;
    uint64_t total = 0;
    for (const auto& [rel, hash] : v.hashes)
        total += fs::file_size(v.trip / rel);
    FolderMoveOptions options;
    options.available_bytes = [&](const fs::path&) {
        // The counterpart of the case one byte short: total + margin - 1 is refused and total +
        // margin is accepted, so the limit is inclusive.
        return std::optional<uint64_t>(total + kFreeSpaceMargin);
    };
    auto stop = flag();
    const fs::path moved = v.far / "Trip";
    const auto r = move_folder_across(
        *v.l.db(), v.trip, moved, stop,
        [&](const file_ops::TransferProgress& t) {
            // By the last report all files are copied; a stop raised then is ignored and the
            // result is not marked as stopped.
            if (t.files_done == t.files_total) stop->store(true);
        },
        options);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, (LibraryOpResult{r->operation_id, 1, 0, {}, moved.string(), false}));
    v.expect_exactly_once_at(moved, v.trip);
}

// A file that appears in the source once the copy has its name is not the move's: it stays, and
// the result says so.
TEST(LibraryCrossVolume, AFileAddedAtTheLastMomentStaysBehind) {
    AcrossVolumes v;
    const fs::path moved = v.far / "Trip";
    FolderMoveOptions options;
    options.on_step = [&](FolderMoveStep step, uint64_t) {
        // The hook fires after the copy has taken its final name and before the source is cleared,
        // the gap in which a new file can still slip in.
        if (step == FolderMoveStep::StagingRenamed) write_file(v.trip / "Deep/late.jpg", "late");
    };
    const auto r = move_folder_across(*v.l.db(), v.trip, moved, flag(), {}, options);
    ASSERT_TRUE(r) << r.error().text();
    const std::string stayed =
        "Some files stayed in " + v.trip.string() + ": they changed while the folder was moving";
    EXPECT_EQ(*r, (LibraryOpResult{r->operation_id, 1, 0, {stayed}, moved.string(), false}));
    EXPECT_EQ(read_file(v.trip / "Deep/late.jpg"), "late");
    // The originals that were moved are gone from the source; Deep survives only because it still
    // holds the late file.
    EXPECT_EQ(names_in(v.trip), std::vector<std::string>{"Deep"});
    v.expect_exactly_once_at(moved, v.trip);
    const auto op = v.l.operation(r->operation_id);
    EXPECT_EQ(op.status, FileOperationStatus::Completed);
    // The note is stored in error_message although the operation counts as completed, so that
    // field alone does not signal failure.
    EXPECT_EQ(op.error_message, stayed);
}

TEST(LibraryCrossVolume, TreesAndStagingNames) {
    TempDir d;
    d.write("b/2.jpg");
    d.write("b/1.jpg");
    d.write("a/z.jpg");
    d.write("B.jpg");
    fs::create_directories(d.path() / "c/empty");
    const auto tree = read_tree(d.path());
    ASSERT_TRUE(tree) << tree.error().text();
    // Byte order within a folder; subfolders entered last-found first.
    EXPECT_EQ(tree->dirs, (std::vector<fs::path>{"a", "b", "c", "c/empty"}));
    std::vector<std::string> files;
    for (const auto& f : tree->files)
        files.push_back(f.relative.string());
    // The root gives B.jpg and finds a, b and c. Folder c is entered first and has no files, then
    // b gives 1.jpg before 2.jpg, and a comes last with z.jpg. Directories are listed as they are
    // found, so c/empty follows c.
    EXPECT_EQ(files, (std::vector<std::string>{"B.jpg", "b/1.jpg", "b/2.jpg", "a/z.jpg"}));
    // Two readings of an untouched tree must be equal, or comparing a before and an after would
    // report changes that never happened.
    const auto again = read_tree(d.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *tree);

    // Staging is a hidden sibling of the destination, so taking the final name is a rename within
    // one directory; the id keeps the names of two operations apart.
    EXPECT_EQ(staging_for("/Volumes/Card/Trip", "0f8e2a3c-1b2d-4e5f-8a9b-0c1d2e3f4a5b"),
              fs::path("/Volumes/Card/.Trip.corvane-0f8e2a3c-1b2d-4e5f-8a9b-0c1d2e3f4a5b"));

    fs::create_directories(d.path() / "c/empty/deeper");
    // Emptiness is judged from the bottom up: c holds only nested empty folders, so the whole
    // chain goes, including c itself.
    remove_empty_dirs(d.path() / "c");
    EXPECT_FALSE(fs::exists(d.path() / "c"));
    remove_empty_dirs(d.path() / "b");
    EXPECT_TRUE(fs::exists(d.path() / "b/1.jpg"));
}

// The undo of a move to another disk when both places are on one volume by now (the disk was
// copied over, say): a rename back, not a copy; and its refusals.
TEST(LibraryCrossVolume, UndoOfAMoveAcrossVolumes) {
    struct Case {
        const char* label;
        bool folder_there;
        bool old_taken;
        std::string refusal;  // "{new}" and "{old}" stand for the paths
    };
    const Case cases[] = {
        {"renamed back on one volume", true, false, ""},
        {"the folder is gone", false, false, "{new} is not there any more"},
        {"the old place is taken", true, true, "{old} exists again: nothing moved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Library l;
        const fs::path old = l.lib / "Trip";
        const fs::path now = l.lib / "Other/Trip";
        if (c.folder_there) fs::rename(old, now);
        // Where the folder was never renamed, old still exists and this does nothing. That case
        // therefore has the new place missing and the old one taken, and the missing folder is
        // what gets reported.
        if (c.old_taken || !c.folder_there) fs::create_directories(old);
        if (c.folder_there) {
            l.exec("UPDATE asset_files SET file_path = '" + (now / "x.jpg").string() + "'");
        }
        // No move ran here, so the journal row is built by hand and marked completed, without any
        // item rows.
        auto op = new_operation(FileOperationType::LibraryMoveFolder, old.string(), now.string(), 0, 1);
        op.status = FileOperationStatus::Completed;
        ASSERT_TRUE(write_journal(*l.db(), op));
        struct stat before {};
        ::stat(now.c_str(), &before);

        const auto undone = undo_operation(l.db(), Trash{}, op.id);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(undone);
            std::string message = c.refusal;
            // Both placeholders are five characters long, which is the length replaced.
            if (message.starts_with("{new}")) message.replace(0, 5, now.string());
            if (message.starts_with("{old}")) message.replace(0, 5, old.string());
            EXPECT_EQ(undone.error().message, message);
            // A refused undo leaves the operation completed, not cancelled.
            EXPECT_EQ(l.operation(op.id).status, FileOperationStatus::Completed);
            continue;
        }
        ASSERT_TRUE(undone) << undone.error().text();
        EXPECT_EQ(*undone, (LibraryUndo{op.id, 1, 0, {}}));
        struct stat after {};
        ASSERT_EQ(::stat(old.c_str(), &after), 0);
        // A rename keeps the inode, whereas a copy would have created a new directory with another
        // one.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(read_file(old / "x.jpg"), "photo-x");
        EXPECT_EQ(l.catalogue_paths("p1"), std::vector<std::string>{(old / "x.jpg").string()});
        // Unlike the undo that copies back, a rename back adds no journal row of its own.
        EXPECT_EQ(l.count("SELECT COUNT(*) FROM file_operations"), 1);
    }
}
