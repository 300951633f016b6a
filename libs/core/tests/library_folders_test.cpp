/*
 * Checks creating, renaming, moving and merging library folders, on real files in a temporary
 * library with its catalogue. After a call the tests compare what has to agree: the tree on disk,
 * the paths stored in the catalogue and the journal in file_operations. An operation that changed
 * something returns an operation_id, which undo_operation takes to reverse it. Failures are
 * provoked with SQL triggers that reject a write, or with files and folders that take a name
 * before the operation gets to it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "corvane/core/library_ops/folders.hpp"
#include "corvane/core/library_ops/undo.hpp"
#include "library_ops_fixture.hpp"

using namespace corvane::core;
using namespace corvane::core::library_ops;
using namespace corvane::test;
using corvane::core::model::FileOperationType;

TEST(LibraryFolders, CreateAndRenameCases) {
    enum class Op { Create, Rename };
    // One row of the table. A refusal must match the error message exactly and leave everything as
    // it was; without one, expected names the folder that must exist afterwards.
    struct Case {
        const char* label;
        Op op;
        std::string where;  // relative to the library; "/" is the root itself, "@" a folder outside
        std::string name;
        std::string refusal;   // empty when it must succeed
        std::string expected;  // the folder's path after success, relative to the library
        // False when the call succeeds with nothing to do, in which case no operation may be
        // recorded.
        bool journalled = true;
    };
    // Names are trimmed before they are compared: " Select " creates Select, and "  Trip " is the
    // name Trip already has, so that rename does nothing. A file blocks a name just as a folder
    // does. A change of case alone is a real rename and is journalled.
    const Case cases[] = {
        {"create", Op::Create, "Trip", " Select ", "", "Trip/Select"},
        {"create at the root", Op::Create, "/", "New", "", "New"},
        {"create over a folder", Op::Create, "/", "Trip", "\u201cTrip\u201d already exists here", ""},
        {"create over a file", Op::Create, "/", "Notes", "\u201cNotes\u201d already exists here", ""},
        {"create a hidden name", Op::Create, "/", ".cache", "A folder name cannot start with a dot", ""},
        {"create outside the library", Op::Create, "@", "New", "This folder is not in the library", ""},
        {"rename", Op::Rename, "Trip", "Trip 2024", "", "Trip 2024"},
        {"rename, case only", Op::Rename, "Trip", "trip", "", "trip"},
        {"rename to itself", Op::Rename, "Trip", "  Trip ", "", "Trip", false},
        {"rename onto a sibling", Op::Rename, "Trip", "Other", "\u201cOther\u201d already exists here", ""},
        {"rename onto a file", Op::Rename, "Trip", "Notes", "\u201cNotes\u201d already exists here", ""},
        {"rename with a slash", Op::Rename, "Trip", "a/b", "A folder name cannot contain / or :", ""},
        {"create with a line end", Op::Create, "/", "New\nFolder",
         "A folder name cannot contain control characters", ""},
        {"rename with an escape", Op::Rename, "Trip", "Trip\x1b]0;x\x07",
         "A folder name cannot contain control characters", ""},
        {"rename the root", Op::Rename, "/", "Elsewhere",
         "A folder added to the library is renamed in the file manager, then added again", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from a new library, because a success changes the tree. The checks
        // count on it holding Trip/x.jpg, catalogued as p1, a file Notes and a folder Other.
        Library l;
        TempDir outside;
        // The root needs its own branch: appending "/" to a path replaces the whole path, so l.lib
        // / "/" would be the root of the file system.
        const fs::path where = c.where == "/" ? l.lib : c.where == "@" ? outside.path() : l.lib / c.where;
        const auto r = c.op == Op::Create ? create_folder(*l.db(), where.string(), c.name)
                                          : rename_folder(*l.db(), where.string(), c.name);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, AppErrorCode::InvalidInput);
            EXPECT_EQ(r.error().message, c.refusal);
            // A refusal leaves no journal row, so there is nothing to undo, and the files that
            // could have been hit keep their contents.
            EXPECT_EQ(l.count("SELECT COUNT(*) FROM file_operations"), 0);
            EXPECT_EQ(read_file(l.lib / "Trip/x.jpg"), "photo-x");
            EXPECT_EQ(read_file(l.lib / "Notes"), "notes");
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        const fs::path expected = l.lib / c.expected;
        EXPECT_EQ(r->path, expected.string());
        EXPECT_TRUE(fs::is_directory(expected));
        EXPECT_FALSE(r->cancelled);
        EXPECT_EQ(r->failed, 0u);
        if (!c.journalled) {
            // With nothing to do, the operation id is empty and both counts are 0, but the path is
            // still filled in for the caller.
            EXPECT_EQ(*r, (LibraryOpResult{"", 0, 0, {}, expected.string(), false}));
            EXPECT_EQ(l.count("SELECT COUNT(*) FROM file_operations"), 0);
            continue;
        }
        EXPECT_EQ(r->done, 1u);
        const auto op = l.operation(r->operation_id);
        EXPECT_EQ(op.status, model::FileOperationStatus::Completed);
        EXPECT_TRUE(op.finished_at.has_value());
        EXPECT_EQ(op.destination_dir, expected.string());
        EXPECT_EQ(l.text("SELECT section FROM file_operations"), "library");
        if (c.op == Op::Create) {
            EXPECT_EQ(op.operation_type, FileOperationType::LibraryCreateFolder);
            // A new folder has no place it came from; a rename below records the old path as its
            // source.
            EXPECT_EQ(op.source_dir, std::nullopt);
        } else {
            EXPECT_EQ(op.operation_type, FileOperationType::LibraryRenameFolder);
            EXPECT_EQ(op.source_dir, (l.lib / "Trip").string());
            // Both "Trip 2024" and "trip" sort after Other in byte order, so one expected list
            // serves each rename. It also shows that the old name is gone and the new case is
            // really on disk.
            EXPECT_EQ(names_in(l.lib), (std::vector<std::string>{"Notes", "Other", c.expected}));
            EXPECT_EQ(read_file(expected / "x.jpg"), "photo-x");
            EXPECT_EQ(l.catalogue_paths("p1"), std::vector<std::string>{(expected / "x.jpg").string()});
        }
    }
}

TEST(LibraryFolders, StoredPathsFollowARenameByExactPrefix) {
    Library l;
    // Neighbours that a textual or case-blind prefix test would drag along.
    l.add("p2", {{"TripX/y.jpg", "photo-y"}});
    // Differs from Trip in case alone, so it must stay put when Trip is renamed.
    l.add("p3", {{"trip/z.jpg", "photo-z"}});
    // In a LIKE pattern the underscore matches any single character, so this name is a trap for a
    // prefix test built on LIKE.
    l.add("p4", {{"Tri_/w.jpg", "photo-w"}});
    const std::string trip = (l.lib / "Trip").string();
    const std::string lib = l.lib.string();
    // The three sessions cover the folder itself, a neighbour that merely begins with the same
    // letters, and a path below the folder. The first and third must change, the second must not.
    l.exec(
        "INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) VALUES "
        "('s1', 'Trip', '" +
        trip + "', 1, 1), ('s2', 'TripX', '" + trip +
        "X', 1, 1), "
        "('s3', 'Deep', '" +
        trip + "/Select', 1, 1)");
    l.exec(
        "INSERT INTO file_operations (id, operation_type, status, source_dir, destination_dir, created_at) "
        "VALUES "
        "('old', 'move', 'completed', '" +
        trip + "', '" + trip +
        "/Select', 1), "
        "('kept', 'move', 'running', '" +
        trip + "', '" + trip + "', 1)");
    // In i1 both paths lie under Trip and change. In i2 neither does: one is in TripX, the other
    // in trip. i3 has paths that would change but belongs to the operation kept.
    l.exec(
        "INSERT INTO file_operation_items (id, operation_id, asset_id, file_role, source_path, "
        "destination_path, "
        "source_size, state, created_at, updated_at) VALUES "
        "('i1', 'old', 'p1', 'raster', '" +
        trip + "/x.jpg', '" + trip +
        "/Select/x.jpg', 1, 'completed', 1, 1), "
        "('i2', 'old', 'p2', 'raster', '" +
        trip + "X/y.jpg', '" + lib +
        "/trip/y.jpg', 1, 'completed', 1, 1), "
        "('i3', 'kept', 'p1', 'raster', '" +
        trip + "/x.jpg', '" + trip + "/x.jpg', 1, 'pending', 1, 1)");

    const std::string moved = (l.lib / "Trip 2024").string();
    // The last argument names an operation whose own record is left as written. The journal row of
    // a rename has to keep the old path as its source, or an undo could not tell where to go back
    // to.
    auto done = l.db()->with_conn([&](db::Connection& c) { return repath(c, trip, moved, "kept"); });
    ASSERT_TRUE(done) << done.error().text();

    EXPECT_EQ(l.catalogue_paths("p1"), std::vector<std::string>{moved + "/x.jpg"});
    EXPECT_EQ(l.catalogue_paths("p2"), std::vector<std::string>{trip + "X/y.jpg"});
    EXPECT_EQ(l.catalogue_paths("p3"), std::vector<std::string>{lib + "/trip/z.jpg"});
    EXPECT_EQ(l.text("SELECT group_concat(destination_dir, '|') FROM (SELECT destination_dir FROM sessions "
                     "ORDER BY id)"),
              moved + "|" + trip + "X|" + moved + "/Select");
    // Both forms of match in one row: the source equals the folder, the destination lies below it
    // and keeps its /Select.
    EXPECT_EQ(l.text("SELECT source_dir || '|' || destination_dir FROM file_operations WHERE id = 'old'"),
              moved + "|" + moved + "/Select");
    EXPECT_EQ(l.text("SELECT source_dir || '|' || destination_dir FROM file_operations WHERE id = 'kept'"),
              trip + "|" + trip);
    // The inner ORDER BY fixes the sequence i1, i2, i3, so the joined text can be compared as a
    // whole.
    EXPECT_EQ(l.text("SELECT group_concat(source_path || '>' || destination_path, '|') FROM "
                     "(SELECT * FROM file_operation_items ORDER BY id)"),
              moved + "/x.jpg>" + moved + "/Select/x.jpg|" + trip + "X/y.jpg>" + lib + "/trip/y.jpg|" + trip +
                  "/x.jpg>" + trip + "/x.jpg");

    // "_" is a plain character, and names outside ASCII are cut by characters, not bytes.
    l.add("p5", {{"Ї/v.jpg", "photo-v"}});
    // Ї is one character but two bytes in UTF-8. Cutting lib/Ї/v.jpg by the byte length of the
    // prefix would also remove the slash and give lib/Єваv.jpg.
    done = l.db()->with_conn([&](db::Connection& c) -> Status {
        CV_TRY(repath(c, lib + "/Tri_", lib + "/Tri-", ""));
        return repath(c, lib + "/Ї", lib + "/Єва", "");
    });
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(l.catalogue_paths("p4"), std::vector<std::string>{lib + "/Tri-/w.jpg"});
    // As a pattern, Tri_ followed by anything would match TripX too, so p2 is checked once more.
    EXPECT_EQ(l.catalogue_paths("p2"), std::vector<std::string>{trip + "X/y.jpg"});
    EXPECT_EQ(l.catalogue_paths("p5"), std::vector<std::string>{lib + "/Єва/v.jpg"});
}

TEST(LibraryFolders, CatalogueFailureTurnsTheRenameBack) {
    Library l;
    const std::string trip = (l.lib / "Trip").string();
    // The trigger below fires per updated row, so a session pointing at Trip is needed for the
    // rename to reach the failure at all.
    l.exec(
        "INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) VALUES "
        "('s1', 'Trip', '" +
        trip + "', 1, 1)");
    // The last of the rewrites fails, so the earlier ones must be rolled back with it.
    l.exec("CREATE TRIGGER refuse BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const auto r = rename_folder(*l.db(), trip, "Renamed");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, AppErrorCode::DatabaseError);
    // Disk and catalogue must agree again after the failure: the folder has its old name, the file
    // row its old path, and no journal row remains.
    EXPECT_EQ(read_file(l.lib / "Trip/x.jpg"), "photo-x");
    EXPECT_FALSE(fs::exists(l.lib / "Renamed"));
    EXPECT_EQ(l.catalogue_paths("p1"), std::vector<std::string>{trip + "/x.jpg"});
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM file_operations"), 0);
}

// What is checked when the rename is planned can change before it happens: a folder or file that
// appears at the target meanwhile is never replaced, not even an empty folder, which a plain
// rename would silently take over.
TEST(LibraryFolders, NameTakenAfterPlanningIsNeverReplaced) {
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "a folder appeared" : "a file appeared");
        Library l;
        // A second, larger file, so that the comparison of hashes covers more than one file of the
        // folder.
        l.add("p2", {{"Trip/y.cr3", std::string(70000, 'r'), model::FileRole::Raw}});
        const auto hashes = [&] {
            return std::vector<std::optional<std::string>>{hash::compute_file_xxhash64(l.lib / "Trip/x.jpg"),
                                                           hash::compute_file_xxhash64(l.lib / "Trip/y.cr3")};
        };
        const auto before = hashes();
        const fs::path target = l.lib / "Late";
        if (folder) {
            // The target exists before the call, and the call below goes straight to the step that
            // renames, without rename_folder. To that step it looks the same as a name taken after
            // planning.
            fs::create_directory(target);
        } else {
            write_file(target, "someone else's");
        }
        const auto r = rename_on_disk_and_db(*l.db(), (l.lib / "Trip").string(), target.string());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "\u201cLate\u201d already exists here");
        // The source folder keeps its files byte for byte, and the checks below show that the
        // newcomer is untouched too.
        EXPECT_EQ(hashes(), before);
        if (folder) {
            EXPECT_TRUE(fs::is_empty(target));
        } else {
            EXPECT_EQ(read_file(target), "someone else's");
        }
        EXPECT_EQ(l.catalogue_paths("p1"), std::vector<std::string>{(l.lib / "Trip/x.jpg").string()});
    }
}

TEST(LibraryFolders, MoveCasesWithClashPolicies) {
    // Expected and refusal together give three outcomes: a refusal, a move to expected, or, with
    // both empty, a success that changes nothing.
    struct Case {
        const char* label;
        std::string folder;  // relative; "/" is the root
        std::string target;
        FolderClash clash;
        std::vector<std::string> already;  // folders made in the target first ("=Trip": a file)
        std::string refusal;
        std::string expected;  // relative; empty: nothing changes
        // Set just for the name clash under Refuse. The other refusals must carry no details, so a
        // caller can tell this one apart.
        std::optional<std::string> details = std::nullopt;
    };
    // KeepBoth takes the first free number starting at 2: with Trip taken it picks Trip 2, with
    // Trip and Trip 2 taken it picks Trip 3. Moving a folder onto itself is refused even under
    // KeepBoth, while moving it to the parent it is already in succeeds and does nothing.
    const Case cases[] = {
        {"into a sibling", "Trip", "Other", FolderClash::Refuse, {}, "", "Other/Trip"},
        {"into its own subfolder",
         "Trip",
         "Trip/Deep",
         FolderClash::Refuse,
         {},
         "A folder cannot be moved into itself",
         ""},
        {"onto itself",
         "Trip",
         "Trip",
         FolderClash::KeepBoth,
         {},
         "A folder cannot be moved into itself",
         ""},
        {"into the folder it is in", "Trip", "/", FolderClash::Refuse, {}, "", ""},
        {"a root",
         "/",
         "Other",
         FolderClash::Refuse,
         {},
         "A folder added to the library is moved in the file manager, then added again",
         ""},
        {"name taken, refuse",
         "Trip",
         "Other",
         FolderClash::Refuse,
         {"Trip"},
         "\u201cTrip\u201d already exists in the target folder",
         "",
         "folder_exists"},
        {"name taken, keep both", "Trip", "Other", FolderClash::KeepBoth, {"Trip"}, "", "Other/Trip 2"},
        {"two names taken, keep both",
         "Trip",
         "Other",
         FolderClash::KeepBoth,
         {"Trip", "Trip 2"},
         "",
         "Other/Trip 3"},
        {"merge onto a file",
         "Trip",
         "Other",
         FolderClash::Merge,
         {"=Trip"},
         "\u201cTrip\u201d is a file there, not a folder",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Library l;
        // Trip/Deep exists in every case, so the move into the folder's own subfolder is refused
        // for being inside it and not for a missing target.
        fs::create_directories(l.lib / "Trip/Deep");
        for (const auto& name : c.already) {
            if (name.starts_with("=")) {
                // The leading = is a mark of the table, not part of the name, so it is cut off
                // before the file is written.
                write_file(l.lib / c.target / name.substr(1), "a file");
            } else {
                fs::create_directories(l.lib / c.target / name);
            }
        }
        // As in the table above, "/" cannot simply be appended, since that would discard the
        // library path.
        const auto rel = [&](const std::string& s) { return s == "/" ? l.lib : l.lib / s; };
        // The inode is read before the move. A rename within one file system keeps it, while a
        // copied folder would get another.
        struct stat before {};
        ASSERT_EQ(::stat((l.lib / "Trip").c_str(), &before), 0);
        const auto r =
            move_folder(*l.db(), rel(c.folder).string(), rel(c.target).string(), c.clash, flag(), {});
        if (!c.refusal.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, AppErrorCode::InvalidInput);
            EXPECT_EQ(r.error().message, c.refusal);
            EXPECT_EQ(r.error().details, c.details);
            EXPECT_EQ(read_file(l.lib / "Trip/x.jpg"), "photo-x");
            EXPECT_EQ(l.count("SELECT COUNT(*) FROM file_operations"), 0);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        if (c.expected.empty()) {
            EXPECT_EQ(*r, (LibraryOpResult{"", 0, 0, {}, (l.lib / "Trip").string(), false}));
            EXPECT_EQ(l.count("SELECT COUNT(*) FROM file_operations"), 0);
            continue;
        }
        const fs::path moved = l.lib / c.expected;
        // The id is not known beforehand, so it is taken from the result itself; the comparison
        // still pins the counts, the path and the absence of errors.
        EXPECT_EQ(*r, (LibraryOpResult{r->operation_id, 1, 0, {}, moved.string(), false}));
        EXPECT_FALSE(fs::exists(l.lib / "Trip"));
        struct stat st;
        ASSERT_EQ(::stat(moved.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, before.st_ino);  // a rename, not a copy
        EXPECT_EQ(l.catalogue_paths("p1"), std::vector<std::string>{(moved / "x.jpg").string()});
        const auto op = l.operation(r->operation_id);
        // A move is journalled under the same type as a rename: both are a change from one path to
        // another.
        EXPECT_EQ(op.operation_type, FileOperationType::LibraryRenameFolder);
        EXPECT_EQ(op.source_dir, (l.lib / "Trip").string());
        EXPECT_EQ(op.destination_dir, moved.string());

        // The undo renames it back, and the stored paths follow again.
        const auto undone = undo_operation(l.db(), Trash{}, r->operation_id);
        ASSERT_TRUE(undone) << undone.error().text();
        // The folder counts as one, however many files it holds.
        EXPECT_EQ(undone->reverted, 1u);
        EXPECT_EQ(read_file(l.lib / "Trip/x.jpg"), "photo-x");
        EXPECT_EQ(l.catalogue_paths("p1"), std::vector<std::string>{(l.lib / "Trip/x.jpg").string()});
    }
}

TEST(LibraryFolders, MergeMovesPhotosAsGroupsAndItsUndoPutsThemBack) {
    Library l;
    // The three files belong to one photo. Just IMG_1.JPG meets a file of the same name in the
    // target, but the raw and the sidecar must take the suffix as well, or the group would come
    // apart.
    l.add("p2", {{"Trip/IMG_1.JPG", "jpg"},
                 {"Trip/IMG_1.CR3", std::string(70000, 'r'), model::FileRole::Raw},
                 {"Trip/IMG_1.CR3.xmp", "xmp", model::FileRole::Sidecar}});
    // This file has no catalogue row, yet a merge has to carry it along like the others.
    write_file(l.lib / "Trip/Deep/README", "uncatalogued");
    write_file(l.lib / "Other/Trip/IMG_1.JPG", "theirs");
    write_file(l.lib / "Other/Trip/Deep/README", "theirs");
    // With README and README_2 both taken, the incoming file must become README_3.
    write_file(l.lib / "Other/Trip/Deep/README_2", "theirs");
    l.exec(
        "INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) VALUES ('s1', 'One', '/x', "
        "1, 1)");
    // Ties p2 to a session: the merge is expected to remove this link and the undo to bring it
    // back.
    l.exec("INSERT INTO session_assets (session_id, asset_id, added_at) VALUES ('s1', 'p2', 1)");
    // The two lists run in parallel: each name in ours ends up as the name at the same position in
    // merged. The suffix goes before the last extension, so IMG_1.CR3.xmp becomes IMG_1.CR3_2.xmp.
    const std::vector<std::string> ours = {"x.jpg", "IMG_1.JPG", "IMG_1.CR3", "IMG_1.CR3.xmp", "Deep/README"};
    const std::vector<std::string> merged = {"x.jpg", "IMG_1_2.JPG", "IMG_1_2.CR3", "IMG_1.CR3_2.xmp",
                                             "Deep/README_3"};
    const auto hashes = [&](const fs::path& base, const std::vector<std::string>& names) {
        std::vector<std::optional<std::string>> out;
        // The order of the names is kept, so hashes taken under the old names can be compared with
        // hashes taken under the new ones.
        for (const auto& n : names)
            out.push_back(hash::compute_file_xxhash64(base / n));
        return out;
    };
    const auto before = hashes(l.lib / "Trip", ours);

    // A stop before the first group moves nothing.
    auto stop = flag();
    stop->store(true);
    auto r = move_folder(*l.db(), (l.lib / "Trip").string(), (l.lib / "Other").string(), FolderClash::Merge,
                         stop, {});
    ASSERT_TRUE(r) << r.error().text();
    // A stop before any work is a success marked as cancelled, with no operation to undo, and the
    // path still names the intended target.
    EXPECT_EQ(*r, (LibraryOpResult{"", 0, 0, {}, (l.lib / "Other/Trip").string(), true}));
    EXPECT_EQ(hashes(l.lib / "Trip", ours), before);

    std::vector<file_ops::TransferProgress> seen;
    r = move_folder(*l.db(), (l.lib / "Trip").string(), (l.lib / "Other").string(), FolderClash::Merge,
                    flag(), [&](const file_ops::TransferProgress& t) { seen.push_back(t); });
    ASSERT_TRUE(r) << r.error().text();
    // The merge counts as one done item although five files moved; the files are counted in the
    // progress reports.
    EXPECT_EQ(*r, (LibraryOpResult{r->operation_id, 1, 0, {}, (l.lib / "Other/Trip").string(), false}));
    EXPECT_EQ(hashes(l.lib / "Other/Trip", merged), before);
    EXPECT_EQ(read_file(l.lib / "Other/Trip/IMG_1.JPG"), "theirs");
    // Once its contents have moved, the emptied source folder is removed along with its subfolder.
    EXPECT_FALSE(fs::exists(l.lib / "Trip"));
    ASSERT_FALSE(seen.empty());
    // x.jpg, the three files of IMG_1 and Deep/README make five.
    EXPECT_EQ(seen.back().files_done, 5u);
    EXPECT_EQ(l.catalogue_paths("p2"),
              (std::vector<std::string>{(l.lib / "Other/Trip/IMG_1_2.JPG").string(),
                                        (l.lib / "Other/Trip/IMG_1_2.CR3").string(),
                                        (l.lib / "Other/Trip/IMG_1.CR3_2.xmp").string()}));
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM session_assets"), 0);

    const auto undone = undo_operation(l.db(), Trash{}, r->operation_id);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(*undone, (LibraryUndo{r->operation_id, 1, 0, {}}));
    // The original names are back too, without the suffixes, and the contents are unchanged.
    EXPECT_EQ(hashes(l.lib / "Trip", ours), before);
    // What was in the target before the merge stays: Deep still holds their two README files, and
    // none of the renamed arrivals is left.
    EXPECT_EQ(names_in(l.lib / "Other/Trip"), (std::vector<std::string>{"Deep", "IMG_1.JPG"}));
    EXPECT_EQ(l.catalogue_paths("p2").front(), (l.lib / "Trip/IMG_1.JPG").string());
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM session_assets"), 1);
    // The operation is marked as undone, so a second attempt is refused instead of moving the
    // files again.
    const auto again = undo_operation(l.db(), Trash{}, r->operation_id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "This has already been undone");
}

// The catalogue refuses the write after a merged file came back (the row, or the journal item
// that says it came back): the file returns to the merged place, where the catalogue still names
// it, the merge stays open, and a later undo finishes it.
TEST(LibraryFolders, MergeUndoWhoseCatalogueWriteIsRefusedCanBeTriedAgain) {
    // The two triggers stop the undo at different writes: the first at the path of the file row,
    // the second at the journal item that is set to rolled_back.
    const char* const refusals[] = {
        "CREATE TRIGGER refuse BEFORE UPDATE ON asset_files BEGIN SELECT RAISE(ABORT, 'refused'); END",
        "CREATE TRIGGER refuse BEFORE UPDATE OF state ON file_operation_items WHEN NEW.state = 'rolled_back' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
    };
    for (const char* refusal : refusals) {
        SCOPED_TRACE(refusal);
        Library l;
        // A Trip already in the target makes the names clash, so the Merge policy comes into play.
        fs::create_directories(l.lib / "Other/Trip");
        const auto r = move_folder(*l.db(), (l.lib / "Trip").string(), (l.lib / "Other").string(),
                                   FolderClash::Merge, flag(), {});
        ASSERT_TRUE(r) << r.error().text();
        const std::string merged = (l.lib / "Other/Trip/x.jpg").string();
        ASSERT_EQ(l.catalogue_paths("p1"), std::vector<std::string>{merged});

        // Installed after the merge, because the merge updates the file rows itself and would be
        // refused too.
        l.exec(refusal);
        const auto refused = undo_operation(l.db(), Trash{}, r->operation_id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, AppErrorCode::DatabaseError);
        EXPECT_EQ(read_file(merged), "photo-x");
        EXPECT_FALSE(fs::exists(l.lib / "Trip/x.jpg"));
        EXPECT_EQ(l.catalogue_paths("p1"), std::vector<std::string>{merged});
        // Still Completed and not undone; otherwise the retry below would be turned away as
        // already undone.
        EXPECT_EQ(l.operation(r->operation_id).status, model::FileOperationStatus::Completed);

        // With the trigger gone, the same operation id works again and the undo runs to its end.
        l.exec("DROP TRIGGER refuse");
        const auto undone = undo_operation(l.db(), Trash{}, r->operation_id);
        ASSERT_TRUE(undone) << undone.error().text();
        EXPECT_EQ(*undone, (LibraryUndo{r->operation_id, 1, 0, {}}));
        EXPECT_EQ(read_file(l.lib / "Trip/x.jpg"), "photo-x");
        EXPECT_EQ(l.catalogue_paths("p1"), std::vector<std::string>{(l.lib / "Trip/x.jpg").string()});
    }
}

// A file that appears in the target while the merge runs is never replaced: the file meant for
// that name stays where it was and is reported.
TEST(LibraryFolders, MergeNeverReplacesAFileThatAppearsMeanwhile) {
    Library l;
    // b.jpg comes before x.jpg in tree order, so it has already moved when the other name gets
    // taken.
    write_file(l.lib / "Trip/b.jpg", "ours");
    fs::create_directories(l.lib / "Other/Trip");
    const auto late = l.lib / "Other/Trip/x.jpg";  // the second file in tree order
    const auto r = move_folder(*l.db(), (l.lib / "Trip").string(), (l.lib / "Other").string(),
                               FolderClash::Merge, flag(), [&](const file_ops::TransferProgress& t) {
                                   // The report after the first file is the moment between the two
                                   // moves: Other/Trip/x.jpg was free when the merge began and is
                                   // taken when its turn comes.
                                   if (t.files_done == 1) write_file(late, "someone else's");
                               });
    ASSERT_TRUE(r) << r.error().text();
    // One file that cannot move does not fail the call. It is counted as failed, with a message
    // giving its own path and the taken one, and the merge is not marked as cancelled.
    EXPECT_EQ(*r, (LibraryOpResult{r->operation_id,
                                   1,
                                   1,
                                   {(l.lib / "Trip/x.jpg").string() + ": " + late.string() + " is taken"},
                                   (l.lib / "Other/Trip").string(),
                                   false}));
    EXPECT_EQ(read_file(late), "someone else's");
    EXPECT_EQ(read_file(l.lib / "Trip/x.jpg"), "photo-x");
    EXPECT_EQ(read_file(l.lib / "Other/Trip/b.jpg"), "ours");
    // The catalogue must keep naming the old place, since that is where the file still is.
    EXPECT_EQ(l.catalogue_paths("p1"), std::vector<std::string>{(l.lib / "Trip/x.jpg").string()});
    EXPECT_EQ(l.operation(r->operation_id).status, model::FileOperationStatus::PartiallyCompleted);
}

// What a link points at is not the folder's to move: a merge of a folder holding one is refused
// before any file moves.
TEST(LibraryFolders, MergeRefusesAFolderHoldingALink) {
    Library l;
    fs::create_directories(l.lib / "Other/Trip");
    // The link points at a file in the same library, so the refusal does not depend on leading
    // outside it.
    fs::create_symlink(l.lib / "Notes", l.lib / "Trip/notes-link");
    const auto r = move_folder(*l.db(), (l.lib / "Trip").string(), (l.lib / "Other").string(),
                               FolderClash::Merge, flag(), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, (l.lib / "Trip/notes-link").string() +
                                     " is a link or a special file: move this folder in the file manager");
    EXPECT_EQ(read_file(l.lib / "Trip/x.jpg"), "photo-x");
    // The target stays empty and no operation is journalled, so the refusal leaves no
    // half-finished merge behind.
    EXPECT_TRUE(fs::is_empty(l.lib / "Other/Trip"));
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM file_operations"), 0);
}
