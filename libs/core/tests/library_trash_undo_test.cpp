#include <gtest/gtest.h>

#include "corvane/core/fs_util.hpp"
#include "corvane/core/library_ops/folders.hpp"
#include "corvane/core/library_ops/transfer.hpp"
#include "corvane/core/library_ops/undo.hpp"
#include "library_ops_fixture.hpp"

using namespace corvane::core;
using namespace corvane::core::library_ops;
using namespace corvane::test;

namespace {

// A Trash folder of its own with a record beside each item, as the real one keeps; it refuses the
// files whose names end in `refuse`.
struct FakeTrash {
    TempDir dir;
    // No path in these tests ends in this control character, so nothing is refused by default. An
    // empty string would not do, because every path ends with it.
    std::string refuse = "\x01";
    int n = 0;

    // The first function captures `this`, so the FakeTrash has to outlive the returned port and
    // stay at the same address.
    Trash port() {
        return Trash{[this](const std::string& path) -> TrashMove {
                         // Refused before the file is touched, so the source is still where it
                         // was.
                         if (path.ends_with(refuse)) return {std::nullopt, "refused"};
                         // Like the real Trash: the item's own name, numbered only when taken.
                         auto place = dir.path() / fs::path(path).filename();
                         // Loops because a numbered name may be taken too. A second x.jpg becomes
                         // "1.x.jpg", then "2.x.jpg" if that exists.
                         while (fs::exists(place))
                             place = dir.path() /
                                     (std::to_string(++n) + "." + fs::path(path).filename().string());
                         if (auto ec = file_ops::rename_no_replace(path, place))
                             return {std::nullopt, ec.message()};
                         // The record holds the original path and is written only after the file
                         // has arrived, so a failed move leaves no record behind.
                         write_file(place.string() + ".trashinfo", path);
                         return {place.string(), ""};
                     },
                     [](const std::string& trashed, const std::string& original) -> std::error_code {
                         // The record goes only once the file is back. If the original place is
                         // occupied, both the item and its record stay.
                         if (auto ec = file_ops::rename_no_replace(trashed, original)) return ec;
                         fs::remove(trashed + ".trashinfo");
                         return {};
                     }};
    }
    size_t records() const {
        size_t count = 0;
        // Each comparison adds 0 or 1. Only the last extension counts, so "x.jpg.trashinfo" is a
        // record and "x.jpg" is not.
        for (const auto& e : fs::directory_iterator(dir.path()))
            count += e.path().extension() == ".trashinfo";
        return count;
    }
};

struct Trashing : Library {
    // Members are initialised in the order declared, so bin has to come before trash, which is
    // built from it.
    FakeTrash bin;
    Trash trash = bin.port();

    // p1 at Trip/x.jpg comes from the base fixture. All three photos share one shoot, so its
    // member list shows at once which of them left.
    Trashing() {
        add("p2", {{"Trip/y.jpg", "photo-y"}, {"Trip/y.cr3", std::string(70000, 'r'), model::FileRole::Raw}});
        add("p4", {{"Gone/w.jpg", "photo-w"}});
        exec(
            "INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) VALUES "
            "('s1', 'One', '/x', 1, 1)");
        exec(
            "INSERT INTO session_assets (session_id, asset_id, added_at) VALUES "
            "('s1', 'p1', 1), ('s1', 'p2', 1), ('s1', 'p4', 1)");
    }
    std::string at(const std::string& relative) const { return (lib / relative).string(); }
    std::string shoot() const {
        return text(
            "SELECT group_concat(asset_id, ' ') FROM (SELECT asset_id FROM session_assets ORDER BY "
            "asset_id)");
    }
};

}  // namespace

TEST(LibraryTrash, APhotoGoesWhollyOrNotAtAllAndComesBackOnUndo) {
    Trashing t;
    // Only the RAW of p2 is refused, which puts the photo in danger of being split between the
    // Trash and its folder.
    t.bin.refuse = "y.cr3";
    const auto y = hash::compute_file_xxhash64(t.at("Trip/y.jpg"));
    fs::remove(t.at("Gone/w.jpg"));  // folder stays, the file is gone

    const auto r = move_to_trash(*t.db(), t.trash, {"p1", "p2", "p1", "p4"});
    ASSERT_TRUE(r) << r.error().text();
    // p1 is done, and once only although named twice. p2 has failed as a whole. p4, whose file is
    // already missing, counts as neither.
    EXPECT_EQ(*r, (LibraryOpResult{
                      r->operation_id, 1, 1, {t.at("Trip/y.cr3") + ": refused"}, std::nullopt, false}));
    // The JPEG went first, then came back when the RAW was refused.
    EXPECT_EQ(hash::compute_file_xxhash64(t.at("Trip/y.jpg")), y);
    EXPECT_TRUE(fs::exists(t.at("Trip/y.cr3")));
    EXPECT_FALSE(fs::exists(t.at("Trip/x.jpg")));
    // One record, for p1: the JPEG's record went away when that file was taken back.
    EXPECT_EQ(t.bin.records(), 1u);
    // While in the Trash a photo stays catalogued, with its path pointing at the Trash copy.
    const auto trashed = t.catalogue_paths("p1");
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(read_file(trashed[0]), "photo-x");
    EXPECT_EQ(t.shoot(), "p2 p4");  // only the trashed photo left its shoot
    EXPECT_EQ(t.operation(r->operation_id).status, model::FileOperationStatus::PartiallyCompleted);
    for (const auto& item : t.items(r->operation_id)) {
        // Both files of p2 are marked failed, including the JPEG that had moved for a moment. p4
        // stays pending because nothing was attempted on it.
        const auto expected = item.asset_id == "p1"   ? model::FileItemState::Completed
                              : item.asset_id == "p2" ? model::FileItemState::Failed
                                                      : model::FileItemState::Pending;
        EXPECT_EQ(item.state, expected) << item.source_path;
    }

    const auto undone = undo_operation(t.db(), t.trash, r->operation_id);
    ASSERT_TRUE(undone) << undone.error().text();
    // Only p1 had gone to the Trash, so it is the only photo to take back. p2 and p4 are not
    // failures here.
    EXPECT_EQ(*undone, (LibraryUndo{r->operation_id, 1, 0, {}}));
    EXPECT_EQ(read_file(t.at("Trip/x.jpg")), "photo-x");
    EXPECT_EQ(t.catalogue_paths("p1"), std::vector<std::string>{t.at("Trip/x.jpg")});
    EXPECT_EQ(t.bin.records(), 0u);
    EXPECT_EQ(t.shoot(), "p1 p2 p4");
    const auto again = undo_operation(t.db(), t.trash, r->operation_id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "This has already been undone");
}

TEST(LibraryTrash, UndoListsWhatCannotComeBackAndCanBeRetried) {
    Trashing t;
    const auto r = move_to_trash(*t.db(), t.trash, {"p1", "p2"});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->done, 2u);
    const auto p1_place = t.catalogue_paths("p1")[0];
    const auto emptied = t.catalogue_paths("p2")[0];  // raster first: y.jpg
    // Two obstacles are set up: the JPEG of p2 vanishes from the Trash, and a new file takes the
    // old place of p1.
    fs::remove(emptied);
    write_file(t.at("Trip/x.jpg"), "a new photo");

    auto undone = undo_operation(t.db(), t.trash, r->operation_id);
    ASSERT_TRUE(undone) << undone.error().text();
    // Counts are per photo, not per file: p2 counts as failed although its RAW comes back, as
    // checked below.
    EXPECT_EQ(undone->reverted, 0u);
    EXPECT_EQ(undone->failed, 2u);
    EXPECT_EQ(undone->errors,
              (std::vector<std::string>{t.at("Trip/x.jpg") + " exists again: the Trash copy stays",
                                        emptied + " is no longer in the Trash"}));
    EXPECT_EQ(read_file(t.at("Trip/x.jpg")), "a new photo");
    EXPECT_EQ(read_file(p1_place), "photo-x");
    EXPECT_TRUE(fs::exists(t.at("Trip/y.cr3")));  // the part that could come back did

    // Once the place is free again, the next attempt takes back only what is still in the Trash.
    fs::remove(t.at("Trip/x.jpg"));
    undone = undo_operation(t.db(), t.trash, r->operation_id);
    ASSERT_TRUE(undone) << undone.error().text();
    // p1 now returns, while p2 still fails because its JPEG is gone for good.
    EXPECT_EQ(undone->reverted, 1u);
    EXPECT_EQ(undone->failed, 1u);
    EXPECT_EQ(read_file(t.at("Trip/x.jpg")), "photo-x");
    // Cancelled is the status of a completed undo, so it must not appear while something is
    // outstanding.
    EXPECT_NE(t.operation(r->operation_id).status, model::FileOperationStatus::Cancelled);
}

TEST(LibraryTrash, AFileBackFromTheTrashReturnsThereWhenTheCatalogueCannotFollow) {
    Trashing t;
    const auto r = move_to_trash(*t.db(), t.trash, {"p1"});
    ASSERT_TRUE(r) << r.error().text();
    const auto place = t.catalogue_paths("p1")[0];
    // Created after the move to the Trash, which itself has to change the stored path. From here
    // the file can still be moved, but the catalogue refuses its new path.
    t.exec("CREATE TRIGGER refuse BEFORE UPDATE ON asset_files BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const auto undone = undo_operation(t.db(), t.trash, r->operation_id);
    // A catalogue failure fails the whole call, unlike a file that cannot come back, which is only
    // listed.
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().code, AppErrorCode::DatabaseError);
    EXPECT_FALSE(fs::exists(t.at("Trip/x.jpg")));
    EXPECT_EQ(t.catalogue_paths("p1"), std::vector<std::string>{place});
    EXPECT_EQ(read_file(place), "photo-x");
    // The restore had deleted the record, so its presence shows that the file went back through
    // the Trash function and was not just renamed into the directory.
    EXPECT_TRUE(fs::exists(place + ".trashinfo"));
}

TEST(LibraryTrash, Refusals) {
    Trashing t;
    const auto none = move_to_trash(*t.db(), t.trash, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "Nothing to move to the Trash");
    // p1 is valid and comes first, yet stays in place: the unknown id is found before any file
    // moves.
    const auto unknown = move_to_trash(*t.db(), t.trash, {"p1", "nope"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Asset with ID 'nope' was not found");
    EXPECT_TRUE(fs::exists(t.at("Trip/x.jpg")));
}

TEST(LibraryUndo, FoldersCreatedOrRenamedAreTakenBack) {
    // What happens to the folder between the operation and its undo.
    enum class Then { Nothing, FillIt, DeleteIt, RetakeOldName };
    struct Case {
        const char* label;
        bool rename;
        std::string name;
        Then then;
        // An entry in its errors leaves the undo successful but incomplete. Rows with a refusal
        // expect the whole call to fail and leave this value unused.
        LibraryUndo expected;  // id filled in
        std::string refusal;
    };
    // In names of files "@" stands for the library path, which is known only once a case has its
    // own fixture. A created folder that the user has since deleted counts as reverted, because
    // nothing is left to remove.
    const Case cases[] = {
        {"created", false, "New", Then::Nothing, {"", 1, 0, {}}, ""},
        {"created, then deleted by the user", false, "New", Then::DeleteIt, {"", 1, 0, {}}, ""},
        {"created, then filled",
         false,
         "New",
         Then::FillIt,
         {"", 0, 1, {"@/New is no longer empty: it stays"}},
         ""},
        {"renamed", true, "Trip 2024", Then::Nothing, {"", 1, 0, {}}, ""},
        {"renamed, case only", true, "trip", Then::Nothing, {"", 1, 0, {}}, ""},
        {"renamed, old name taken again",
         true,
         "Trip 2024",
         Then::RetakeOldName,
         {},
         "@/Trip exists again: nothing renamed"},
        {"renamed, then deleted", true, "Trip 2024", Then::DeleteIt, {}, "@/Trip 2024 is not there any more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new library for each row, so folders and operations of one case cannot affect the
        // next.
        Library l;
        const auto lib = l.lib.string();
        const auto with_root = [&](std::string s) {
            if (s.starts_with("@")) s = lib + s.substr(1);
            return s;
        };
        const auto done =
            c.rename ? rename_folder(*l.db(), lib + "/Trip", c.name) : create_folder(*l.db(), lib, c.name);
        ASSERT_TRUE(done) << done.error().text();
        const fs::path made = lib + "/" + c.name;
        switch (c.then) {
            case Then::Nothing:
                break;
            case Then::FillIt:
                write_file(made / "a.jpg", "a");
                break;
            case Then::DeleteIt:
                // remove_all is needed because a renamed folder still holds x.jpg.
                fs::remove_all(made);
                break;
            case Then::RetakeOldName:
                fs::create_directory(lib + "/Trip");
                break;
        }
        // Folder operations put nothing in the Trash, so a default port is passed.
        const auto undone = undo_operation(l.db(), Trash{}, done->operation_id);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(undone);
            EXPECT_EQ(undone.error().message, with_root(c.refusal));
            // After a refusal nothing was undone, so the checks for a closed operation below do
            // not apply.
            continue;
        }
        ASSERT_TRUE(undone) << undone.error().text();
        auto expected = c.expected;
        expected.operation_id = done->operation_id;
        for (auto& e : expected.errors)
            e = with_root(e);
        EXPECT_EQ(*undone, expected);
        const bool closed = expected.failed == 0;
        // The operation is closed exactly when nothing failed. For the filled folder it has to
        // stay open, which makes the retry below possible.
        EXPECT_EQ(l.operation(done->operation_id).status == model::FileOperationStatus::Cancelled, closed);
        if (c.rename) {
            // Comparing the listed names catches a rename that differs only in case, and the
            // catalogue path has to follow the folder back.
            EXPECT_EQ(names_in(l.lib), (std::vector<std::string>{"Notes", "Other", "Trip"}));
            EXPECT_EQ(l.catalogue_paths("p1"), std::vector<std::string>{lib + "/Trip/x.jpg"});
        } else if (closed) {
            EXPECT_FALSE(fs::exists(made));
        } else {
            // With the added file gone the folder is empty again, and the same undo now succeeds
            // and closes the operation.
            fs::remove(made / "a.jpg");
            const auto retried = undo_operation(l.db(), Trash{}, done->operation_id);
            ASSERT_TRUE(retried) << retried.error().text();
            EXPECT_EQ(retried->reverted, 1u);
            EXPECT_FALSE(fs::exists(made));
        }
        const auto again = undo_operation(l.db(), Trash{}, done->operation_id);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, "This has already been undone");
    }
}

TEST(LibraryUndo, MovedPhotosComeBackIntoTheirShootsAndCopiesGo) {
    Library l;
    l.add("p2", {{"Trip/y.cr3", std::string(70000, 'r'), model::FileRole::Raw}});
    l.exec(
        "INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) VALUES ('s1', 'One', '/x', "
        "1, 1)");
    l.exec(
        "INSERT INTO session_assets (session_id, asset_id, added_at) VALUES ('s1', 'p1', 1), ('s1', 'p2', "
        "1)");
    const auto trip = (l.lib / "Trip").string();
    const auto other = (l.lib / "Other").string();
    const auto before = std::vector{hash::compute_file_xxhash64(trip + "/x.jpg"),
                                    hash::compute_file_xxhash64(trip + "/y.cr3")};

    const auto copied = copy_to_folder(l.db(), {"p1"}, other, flag(), {});
    ASSERT_TRUE(copied) << copied.error().text();
    auto undone = undo_operation(l.db(), Trash{}, copied->operation_id);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(*undone, (LibraryUndo{copied->operation_id, 1, 0, {}}));
    // Undoing a copy deletes the copy and leaves the source alone.
    EXPECT_FALSE(fs::exists(other + "/x.jpg"));
    EXPECT_TRUE(fs::exists(trip + "/x.jpg"));

    // The name x.jpg is free in "Other" again because the copy was undone first.
    const auto moved = move_to_folder(l.db(), {"p1", "p2"}, other, flag(), {});
    ASSERT_TRUE(moved) << moved.error().text();
    // Both photos leave the shoot with the move, so their return below comes from the memberships
    // noted for the operation.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM session_assets"), 0);
    undone = undo_operation(l.db(), Trash{}, moved->operation_id);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(*undone, (LibraryUndo{moved->operation_id, 2, 0, {}}));
    EXPECT_EQ((std::vector{hash::compute_file_xxhash64(trip + "/x.jpg"),
                           hash::compute_file_xxhash64(trip + "/y.cr3")}),
              before);
    EXPECT_EQ(l.text("SELECT group_concat(asset_id, ' ') FROM (SELECT asset_id FROM session_assets ORDER BY "
                     "asset_id)"),
              "p1 p2");
    const auto again = undo_operation(l.db(), Trash{}, moved->operation_id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "This has already been undone");
}

TEST(LibraryUndo, OnlyLibraryOperationsThatExist) {
    Library l;
    // The row sets no section, whereas library operations are stored with the section "library".
    // It is refused although it exists and is completed.
    l.exec(
        "INSERT INTO file_operations (id, operation_type, status, created_at) VALUES ('fin', 'move', "
        "'completed', 1)");
    const auto finishing = undo_operation(l.db(), Trash{}, "fin");
    ASSERT_FALSE(finishing);
    EXPECT_EQ(finishing.error().message, "This is not a library operation");
    const auto unknown = undo_operation(l.db(), Trash{}, "nope");
    ASSERT_FALSE(unknown);
    // An id with no row gives a different error code, so callers can tell it from an operation
    // that may not be undone here.
    EXPECT_EQ(unknown.error().code, AppErrorCode::NotFound);
    EXPECT_EQ(unknown.error().message, "FileOperation with ID 'nope' was not found");
}
