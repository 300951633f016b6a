/*
 * Runs the library commands that change files on disk: creating, renaming, moving, copying,
 * trashing, undoing and cancelling. The tests check the reply and then the files themselves, and
 * for transfers also the progress events gathered by RecordedEvents. Assets are listed first to
 * get their ids, and the operation_id in a reply is what a later undo takes. A shared stop flag
 * links library_cancel to the transfers, which must clear it when they start.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "command_support.hpp"
#include "file_ops_fixture.hpp"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Desktop;

TEST(LibraryOpCommands, CreateThenRenameAFolderAndSeeTheRefusals) {
    Desktop d;
    test::TempDir photos;
    const auto root = fs::canonical(photos.path()).string();
    d.ok("library_add_root", {{"path", root}});

    // The reply carries an operation id even for a new folder, and `done` counts that folder as 1.
    const auto created = d.ok("library_create_folder", {{"parent", root}, {"name", "Trip"}});
    EXPECT_EQ(created["path"], root + "/Trip");
    EXPECT_EQ(created["done"], 1);
    EXPECT_FALSE(created["operation_id"].get<std::string>().empty());
    EXPECT_TRUE(fs::is_directory(root + "/Trip"));

    const auto again = d.failure("library_create_folder", {{"parent", root}, {"name", "Trip"}});
    EXPECT_EQ(again["code"], "INVALID_INPUT");
    EXPECT_EQ(again["message"], "\u201cTrip\u201d already exists here");

    // call() is used in place of ok() to get the raw body, so the comparison below fixes the order
    // of the fields and their exact text, not just their values.
    const auto renamed =
        d.call("library_rename_folder", {{"path", root + "/Trip"}, {"newName", "Trip 2024"}});
    ASSERT_EQ(renamed.kind, Reply::Kind::Ok) << renamed.body;
    const auto id = json::parse(renamed.body)["operation_id"].get<std::string>();
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(renamed.body, R"({"operation_id":")" + id + R"(","done":1,"failed":0,"errors":[],"path":")" +
                                root + R"(/Trip 2024","cancelled":false})");
    EXPECT_TRUE(fs::is_directory(root + "/Trip 2024"));
    EXPECT_FALSE(fs::exists(root + "/Trip"));

    // A taken name is refused unless the page says how to settle it.
    fs::create_directories(root + "/Other/Trip 2024");
    const auto taken =
        d.failure("library_move_folder", {{"path", root + "/Trip 2024"}, {"target", root + "/Other"}});
    EXPECT_EQ(taken["details"], "folder_exists");
    const auto kept =
        d.ok("library_move_folder",
             {{"path", root + "/Trip 2024"}, {"target", root + "/Other"}, {"clash", "keep_both"}});
    // With keep_both the moved folder takes the next free name, "Trip 2024" becoming "Trip 2024
    // 2", and the folder already there stays.
    EXPECT_EQ(kept["path"], root + "/Other/Trip 2024 2");
    // An unknown variant is turned down while the arguments are read, so the body is plain text
    // and not the JSON error object that failure() reads.
    EXPECT_EQ(
        d.call("library_move_folder", {{"path", root + "/Other"}, {"target", root}, {"clash", "replace"}})
            .body,
        "invalid args `clash` for command `library_move_folder`: unknown variant `replace`, expected one of "
        "`refuse`, `keep_both`, `merge`");
    // Brings the folder back to the root under its old name, the path that the next request gives.
    d.ok("library_undo_operation", {{"operationId", kept["operation_id"]}});

    // The page's key is newName; a missing one is the frame's argument error, not a rename.
    EXPECT_EQ(d.call("library_rename_folder", {{"path", root + "/Trip 2024"}, {"new_name", "X"}}).kind,
              Reply::Kind::Rejected);
    // The arguments are valid this time, so the refusal comes from the command itself: a root
    // cannot be renamed through it.
    const auto root_rename = d.failure("library_rename_folder", {{"path", root}, {"newName", "X"}});
    EXPECT_EQ(root_rename["message"],
              "A folder added to the library is renamed in the file manager, then added again");
}

// A file that cannot be opened reads as an empty string, so comparing with the expected text also
// fails when the file is missing.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the events in the order they were sent. emit() may run on another thread than the test, so
// readers of `seen` must take the mutex too. The event name is copied because a string_view does
// not own its text.
struct RecordedEvents : EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;
    void emit(std::string_view event, const std::string& payload) override {
        std::lock_guard lock(mutex);
        seen.emplace_back(std::string(event), payload);
    }
};

TEST(LibraryOpCommands, MoveAndCopySendProgressAndClearAStaleStop) {
    auto events = std::make_shared<RecordedEvents>();
    Desktop d({}, {}, events);
    test::TempDir photos;
    // The text is 6 bytes long, which is the bytes_total expected in the progress events.
    photos.write("Trip/A.JPG", "jpeg-a");
    const auto root = fs::canonical(photos.path()).string();
    d.ok("library_add_root", {{"path", root}});
    const auto listing = d.ok("library_list_folder", {{"path", root + "/Trip"}});
    ASSERT_EQ(listing["files"].size(), 1u);
    const auto id = listing["files"][0]["asset_id"].get<std::string>();
    d.ok("library_create_folder", {{"parent", root}, {"name", "Select"}});

    // A stop asked for after the last transfer must not stop the next one.
    d.ok("library_cancel");
    const auto copied = d.ok("library_copy", {{"assetIds", {id}}, {"target", root + "/Select"}});
    EXPECT_EQ(copied["done"], 1);
    EXPECT_EQ(copied["cancelled"], false);
    // The copy itself lowered the flag that library_cancel had raised; if it had honoured the
    // flag, `cancelled` would be true and nothing copied.
    EXPECT_FALSE(d.state->transfer_cancel_flag->load());
    EXPECT_TRUE(fs::exists(root + "/Trip/A.JPG"));
    EXPECT_TRUE(fs::exists(root + "/Select/A.JPG"));
    {
        // The lock must end with this block: emit() takes the same mutex, so holding it across the
        // next command would block the sender.
        std::lock_guard lock(events->mutex);
        // Just the first and last events are fixed, at 0 of 6 and 6 of 6 bytes; a transfer may
        // report more in between.
        ASSERT_GE(events->seen.size(), 2u);
        EXPECT_EQ(
            events->seen.front(),
            (std::pair<std::string, std::string>{
                "library:progress", R"({"files_done":0,"files_total":1,"bytes_done":0,"bytes_total":6})"}));
        EXPECT_EQ(events->seen.back().second,
                  R"({"files_done":1,"files_total":1,"bytes_done":6,"bytes_total":6})");
        // Emptied so that the check at the end can pass only on events sent by the move.
        events->seen.clear();
    }

    // The copy took the name, so the moved photo gets one of its own; nothing is replaced.
    const auto moved = d.ok("library_move", {{"assetIds", {id}}, {"target", root + "/Select"}});
    EXPECT_EQ(moved["done"], 1);
    EXPECT_EQ(moved["path"], root + "/Select");
    EXPECT_FALSE(fs::exists(root + "/Trip/A.JPG"));
    EXPECT_EQ(read_text(root + "/Select/A.JPG"), "jpeg-a");
    // Select/A.JPG is the earlier copy, so the moved photo becomes A_2.JPG. Both hold the same
    // text, and the two names together show that neither file was lost.
    EXPECT_EQ(read_text(root + "/Select/A_2.JPG"), "jpeg-a");
    std::lock_guard lock(events->mutex);
    EXPECT_FALSE(events->seen.empty());
}

// The real Trash, kept inside the test's own folder so that nothing lands in the user's.
TEST(LibraryOpCommands, TrashAPhotoAndUndoItTwice) {
    test::TempDir photos;
    // XDG_DATA_HOME is where the desktop Trash standard places the user's Trash. The folder lies
    // beside Library, outside the root, and is set before Desktop is built.
    const std::string data_home = photos.str() + "/data";
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    Desktop d;
    photos.write("Library/Trip/A.JPG", "jpeg-a");
    const auto root = fs::canonical(photos.path() / "Library").string();
    d.ok("library_add_root", {{"path", root}});
    const auto listing = d.ok("library_list_folder", {{"path", root + "/Trip"}});
    ASSERT_EQ(listing["files"].size(), 1u);
    const auto id = listing["files"][0]["asset_id"].get<std::string>();

    const auto trashed = d.ok("library_trash", {{"assetIds", {id}}});
    EXPECT_EQ(trashed["done"], 1);
    // A trashed photo has no target folder in the library, so the path is null, where a move gives
    // its target.
    EXPECT_EQ(trashed["path"], nullptr);
    EXPECT_FALSE(fs::exists(root + "/Trip/A.JPG"));
    // The standard keeps the file under files/ and a matching .trashinfo record under info/; a
    // complete trashing leaves both.
    EXPECT_EQ(read_text(data_home + "/Trash/files/A.JPG"), "jpeg-a");
    EXPECT_TRUE(fs::exists(data_home + "/Trash/info/A.JPG.trashinfo"));

    const auto op = trashed["operation_id"].get<std::string>();
    {
        // An undo of it already running: a second is answered at once and takes nothing back.
        const auto running =
            core::ChangeLocks::try_hold(d.state->change_locks, core::operation_change_key(op));
        // Holding the operation's change lock stands in for an undo in progress. It is released at
        // the end of the block, and without that the real undo below would be answered BUSY as
        // well.
        ASSERT_TRUE(running);
        const auto busy = d.failure("library_undo_operation", {{"operationId", op}});
        EXPECT_EQ(busy["code"], "BUSY");
        EXPECT_EQ(busy["message"], "This change is already being undone");
        EXPECT_FALSE(fs::exists(root + "/Trip/A.JPG"));
    }
    const auto undone = d.call("library_undo_operation", {{"operationId", op}});
    ASSERT_EQ(undone.kind, Reply::Kind::Ok) << undone.body;
    EXPECT_EQ(undone.body, R"({"operation_id":")" + op + R"(","reverted":1,"failed":0,"errors":[]})");
    EXPECT_EQ(read_text(root + "/Trip/A.JPG"), "jpeg-a");
    // The undo clears the Trash record along with restoring the photo, so no entry is left
    // pointing at a file that has gone.
    EXPECT_FALSE(fs::exists(data_home + "/Trash/info/A.JPG.trashinfo"));
    // An operation can be undone once; the lock is free by now, so this refusal comes from the
    // recorded state and has a different message from BUSY.
    const auto again = d.failure("library_undo_operation", {{"operationId", op}});
    EXPECT_EQ(again["message"], "This has already been undone");
    ::unsetenv("XDG_DATA_HOME");
}

// A folder moved onto another file system goes through the verified staging copy: the command
// reports progress file by file, the catalogue follows, and the undo copies it back.
TEST(LibraryOpCommands, MoveAFolderToAnotherVolumeAndBack) {
    test::SecondVolume volume("256m");
    // Without a second file system the move would not cross volumes, so the test is skipped with
    // the reason instead of passing on the wrong path.
    if (!volume.mounted) GTEST_SKIP() << volume.reason << "; a folder move across volumes is untested here";
    auto events = std::make_shared<RecordedEvents>();
    Desktop d({}, {}, events);
    test::TempDir photos;
    photos.write("Trip/A.JPG", "jpeg-a");
    // This file is 7 bytes and the other 6, which gives the 13 in the progress events.
    photos.write("Trip/Day 2/B.JPG", "jpeg-bb");
    const auto root = fs::canonical(photos.path()).string();
    const auto card = fs::canonical(volume.path()).string();
    d.ok("library_add_root", {{"path", root}});
    d.ok("library_add_root", {{"path", card}});
    // Both levels are listed so that their photos are catalogued before the move; the id taken
    // from the inner one is compared again afterwards.
    d.ok("library_list_folder", {{"path", root + "/Trip"}});
    const auto listed = d.ok("library_list_folder", {{"path", root + "/Trip/Day 2"}});
    ASSERT_EQ(listed["files"].size(), 1u);
    const auto id = listed["files"][0]["asset_id"].get<std::string>();

    d.ok("library_cancel");  // a stale stop must not stop this move
    const auto moved = d.ok("library_move_folder", {{"path", root + "/Trip"}, {"target", card}});
    // Counts the folder as one item, while files_total in the events counts the 2 photos inside
    // it.
    EXPECT_EQ(moved["done"], 1);
    EXPECT_EQ(moved["cancelled"], false);
    EXPECT_EQ(moved["errors"], json::array());
    EXPECT_EQ(moved["path"], card + "/Trip");
    EXPECT_FALSE(fs::exists(root + "/Trip"));
    EXPECT_EQ(read_text(card + "/Trip/A.JPG"), "jpeg-a");
    EXPECT_EQ(read_text(card + "/Trip/Day 2/B.JPG"), "jpeg-bb");
    // The moved folder must be the one name on the volume, so a staging folder left behind would
    // fail here.
    EXPECT_EQ(test::names_in(card), std::vector<std::string>{"Trip"});
    {
        std::lock_guard lock(events->mutex);
        // One event at the start and one after each of the two files make exactly 3.
        ASSERT_EQ(events->seen.size(), 3u);
        EXPECT_EQ(events->seen.front().second,
                  R"({"files_done":0,"files_total":2,"bytes_done":0,"bytes_total":13})");
        EXPECT_EQ(events->seen.back().second,
                  R"({"files_done":2,"files_total":2,"bytes_done":13,"bytes_total":13})");
    }
    const auto details = d.ok("library_list_folder", {{"path", card + "/Trip/Day 2"}});
    ASSERT_EQ(details["files"].size(), 1u);
    EXPECT_EQ(details["files"][0]["asset_id"], id);  // the same photo, not a new one

    // The undo crosses the volumes again in the other direction; the nested photo is read back to
    // show that the whole tree returned.
    d.ok("library_undo_operation", {{"operationId", moved["operation_id"]}});
    EXPECT_EQ(read_text(root + "/Trip/Day 2/B.JPG"), "jpeg-bb");
    EXPECT_FALSE(fs::exists(card + "/Trip"));
}

TEST(LibraryOpCommands, CancelSetsTheSharedStopFlag) {
    Desktop d;
    // Starts from a known false, so the first command must be what raises the flag. The second
    // call finds it already raised and must leave it so, which rules out a toggle.
    d.state->transfer_cancel_flag->store(false);
    EXPECT_EQ(d.ok("library_cancel"), json(nullptr));
    EXPECT_TRUE(d.state->transfer_cancel_flag->load());
    EXPECT_EQ(d.ok("library_cancel"), json(nullptr));
    EXPECT_TRUE(d.state->transfer_cancel_flag->load());
}

}  // namespace
}  // namespace corvane::desktop
