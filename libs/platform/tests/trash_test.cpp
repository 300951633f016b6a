/*
 * Tests moving files, folders and links to the trash and back, on real folders. Most tests
 * redirect the home trash into a scratch folder and then compare three places: the original path,
 * the trashed item in files and its record in info. Others treat a scratch folder as the top of a
 * volume, or mount a real second file system where the rights allow it. Throughout, a name already
 * in use must never be overwritten, in either direction.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "corvane/platform/trash.hpp"
#include "support.hpp"

using namespace corvane::platform;
using corvane::test::read_text;
using corvane::test::ScopedEnv;
using corvane::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A scratch home trash: XDG_DATA_HOME inside the test's own folder, on the same volume as the
// photos the test trashes.
struct ScratchTrash {
    // Members are destroyed in reverse order, so XDG_DATA_HOME is restored before the folder it
    // points to is removed.
    TempDir dir;
    ScopedEnv env;
    fs::path files;
    fs::path info;

    ScratchTrash() {
        env.set("XDG_DATA_HOME", (dir.path() / "data").string());
        // These paths are only computed here. Creating the folders is left to the code under test.
        files = dir.path() / "data/Trash/files";
        info = dir.path() / "data/Trash/info";
    }
};

// Returns the Path value still percent-encoded. The pattern needs a line break before Path, so the
// entry cannot be the first line of the file. The text is kept in a named variable because the
// match results point into it.
std::string info_path_line(const fs::path& info_file) {
    const auto text = read_text(info_file);
    std::smatch m;
    const std::regex line("\\nPath=([^\\n]*)\\n");
    return std::regex_search(text, m, line) ? m[1].str() : "<no Path line>";
}

}  // namespace

TEST(Trash, FileGoesToTheHomeTrashWithItsInfo) {
    ScratchTrash t;
    const auto photo = t.dir.write("Shoot 1/IMG_0001.JPG", "jpeg bytes");

    const auto moved = move_to_trash(photo);
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(moved.value(), t.files / "IMG_0001.JPG");
    EXPECT_FALSE(fs::exists(photo));
    EXPECT_EQ(read_text(moved.value()), "jpeg bytes");

    const auto text = read_text(t.info / "IMG_0001.JPG.trashinfo");
    // regex_match must cover the whole text, so an extra line, a missing final line break or a
    // different order of entries fails.
    EXPECT_TRUE(
        std::regex_match(text, std::regex("\\[Trash Info\\]\\nPath=[^\\n]+\\n"
                                          "DeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\n")))
        << text;
    // The space in "Shoot 1" becomes %20, while the slashes remain as separators.
    EXPECT_EQ(info_path_line(t.info / "IMG_0001.JPG.trashinfo"),
              (t.dir.path() / "Shoot%201/IMG_0001.JPG").string());
}

TEST(Trash, InfoPathIsPercentEncoded) {
    ScratchTrash t;
    const auto photo = t.dir.write("a b%c/Ї#?.jpg");
    ASSERT_TRUE(move_to_trash(photo).ok());
    // Encoding works on UTF-8 bytes: "Ї" is the two bytes D0 87, and the literal percent sign
    // becomes %25. The name of the info file itself keeps the raw characters.
    EXPECT_EQ(info_path_line(t.info / "Ї#?.jpg.trashinfo"),
              (t.dir.path() / "a%20b%25c/%D0%87%23%3F.jpg").string());
}

TEST(Trash, NameClashesGetNumberedNamesAndReplaceNothing) {
    ScratchTrash t;
    struct Case {
        const char* source;
        const char* content;
        const char* expected_name;
    };
    // The rows share one trash and depend on their order. The number starts at 2 and goes before
    // the extension, giving IMG_0001.2.JPG, or at the end when there is no extension, giving
    // README.2.
    const Case cases[] = {
        {"a/IMG_0001.JPG", "first", "IMG_0001.JPG"},
        {"b/IMG_0001.JPG", "second", "IMG_0001.2.JPG"},
        {"c/IMG_0001.JPG", "third", "IMG_0001.3.JPG"},
        {"a/README", "r1", "README"},
        {"b/README", "r2", "README.2"},
    };
    for (const auto& c : cases) {
        const auto moved = move_to_trash(t.dir.write(c.source, c.content));
        ASSERT_TRUE(moved.ok()) << c.source << ": " << moved.error();
        EXPECT_EQ(moved.value(), t.files / c.expected_name) << c.source;
        EXPECT_TRUE(fs::exists(t.info / (std::string(c.expected_name) + ".trashinfo"))) << c.source;
    }
    // Read again only after all the moves, so that a later item overwriting an earlier one would
    // show.
    for (const auto& c : cases)
        EXPECT_EQ(read_text(t.files / c.expected_name), c.content) << c.source;
    // The record holds the original path, not the numbered name, since that is where the item
    // would be restored.
    EXPECT_EQ(info_path_line(t.info / "IMG_0001.2.JPG.trashinfo"),
              (t.dir.path() / "b/IMG_0001.JPG").string());
}

TEST(Trash, OrphanInTheTrashKeepsItsName) {
    ScratchTrash t;
    fs::create_directories(t.files);
    fs::create_directories(t.info);
    t.dir.write("data/Trash/files/x.jpg", "left without info");
    // The info name x.jpg.trashinfo is free but the name in files is taken. The move must go on to
    // number 2 and leave no record under the first name, which would wrongly describe the orphan.
    const auto moved = move_to_trash(t.dir.write("shoot/x.jpg", "new"));
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(moved.value(), t.files / "x.2.jpg");
    EXPECT_EQ(read_text(t.files / "x.jpg"), "left without info");
    EXPECT_FALSE(fs::exists(t.info / "x.jpg.trashinfo"));
}

TEST(Trash, FoldersAndLinks) {
    ScratchTrash t;
    t.dir.write("shoot/sub/a.jpg", "a");
    // With the trailing slash, the last component of the path is empty, yet the item must arrive
    // as "sub".
    const auto folder = move_to_trash(t.dir.path() / "shoot/sub/");
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ(folder.value(), t.files / "sub");
    EXPECT_EQ(read_text(t.files / "sub/a.jpg"), "a");

    // The link is trashed, its target stays.
    const auto target = t.dir.write("shoot/target.jpg", "target");
    const auto link = t.dir.path() / "shoot/link.jpg";
    fs::create_symlink(target, link);
    const auto moved = move_to_trash(link);
    ASSERT_TRUE(moved.ok());
    // is_symlink looks at the link itself, so this fails if the target had been moved or copied in
    // its place.
    EXPECT_TRUE(fs::is_symlink(moved.value()));
    EXPECT_EQ(read_text(target), "target");
}

TEST(Trash, Refusals) {
    ScratchTrash t;
    const auto missing = t.dir.path() / "missing.jpg";
    const auto gone = move_to_trash(missing);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), missing.string() + " does not exist");

    const auto dangling = t.dir.path() / "dangling.jpg";
    // The link itself exists, but its target does not, and the call is expected to report the link
    // as missing.
    fs::create_symlink(t.dir.path() / "nowhere", dangling);
    const auto link = move_to_trash(dangling);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error(), dangling.string() + " does not exist");

    // The C library would read only up to the NUL, and trash the folder "shoot".
    t.dir.write("shoot/keep.jpg");
    // The explicit length 12 (five letters, the NUL and "/x.jpg") is needed because a string built
    // from the bare literal would end at the NUL.
    const auto nul = move_to_trash(t.dir.path() / std::string("shoot\0/x.jpg", 12));
    ASSERT_FALSE(nul.ok());
    EXPECT_TRUE(nul.error().ends_with(" has a NUL byte in its name")) << nul.error();
    EXPECT_TRUE(fs::exists(t.dir.path() / "shoot/keep.jpg"));

    // A Trash that cannot be made reports the system's reason and moves nothing.
    t.dir.write("data/Trash", "a file, not a folder");
    // The plain file now occupies the path of the Trash folder, so the files and info folders
    // cannot be created below it.
    const auto photo = t.dir.write("shoot/a.jpg");
    const auto blocked = move_to_trash(photo);
    ASSERT_FALSE(blocked.ok());
    EXPECT_NE(blocked.error().find("os error"), std::string::npos) << blocked.error();
    EXPECT_TRUE(fs::exists(photo));
}

TEST(Trash, PutBackRestoresAndRemovesTheInfo) {
    ScratchTrash t;
    const auto photo = t.dir.write("shoot/IMG_0002.CR3", "raw");
    const auto moved = move_to_trash(photo);
    ASSERT_TRUE(moved.ok());

    // The result is an error code, so false means success.
    EXPECT_FALSE(put_back_from_trash(moved.value(), photo));
    EXPECT_EQ(read_text(photo), "raw");
    EXPECT_FALSE(fs::exists(moved.value()));
    // A leftover record would keep the name occupied and describe an item that is no longer in the
    // trash.
    EXPECT_FALSE(fs::exists(t.info / "IMG_0002.CR3.trashinfo"));
    // The name is free again for the next item.
    EXPECT_EQ(move_to_trash(photo).value(), t.files / "IMG_0002.CR3");
}

TEST(Trash, PutBackNeverReplacesANewFile) {
    ScratchTrash t;
    const auto photo = t.dir.write("shoot/IMG_0003.JPG", "old");
    const auto moved = move_to_trash(photo);
    ASSERT_TRUE(moved.ok());
    // A new file takes the old path while the first one lies in the trash.
    t.dir.write("shoot/IMG_0003.JPG", "new");

    const auto ec = put_back_from_trash(moved.value(), photo);
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(read_text(photo), "new");
    // After a refusal, both the trashed item and its record must remain, so that it can still be
    // put back elsewhere.
    EXPECT_EQ(read_text(moved.value()), "old");
    EXPECT_TRUE(fs::exists(t.info / "IMG_0003.JPG.trashinfo"));

    EXPECT_EQ(put_back_from_trash(t.files / "never-there", t.dir.path() / "x"),
              std::errc::no_such_file_or_directory);
}

TEST(Trash, VolumeTrashUsesPathsRelativeToItsTop) {
    TempDir volume;
    const auto uid = std::to_string(::getuid());
    const auto photo = volume.write("DCIM/100/IMG_0004.JPG", "on the card");

    // Passing the top folder directly lets an ordinary scratch folder stand for a volume, so no
    // mount is needed.
    const auto trash = volume_trash(volume.path());
    ASSERT_TRUE(trash.ok()) << trash.error();
    EXPECT_EQ(trash.value().files, volume.path() / (".Trash-" + uid) / "files");
    const auto moved = move_into_trash(photo, trash.value());
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(read_text(moved.value()), "on the card");
    // The path is recorded relative to the volume's top, so it stays correct when the volume is
    // mounted somewhere else.
    EXPECT_EQ(info_path_line(trash.value().info / "IMG_0004.JPG.trashinfo"), "DCIM/100/IMG_0004.JPG");
    struct stat st {};
    ASSERT_EQ(::stat((volume.path() / (".Trash-" + uid)).c_str(), &st), 0);
    // The mask drops the file-type bits. 0700 keeps the other users of the volume out of this
    // user's trash.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Trash, VolumeTrashPrefersASharedStickyTrash) {
    TempDir volume;
    const auto uid = std::to_string(::getuid());
    fs::create_directory(volume.path() / ".Trash");

    // Without the sticky bit the shared folder is not trusted.
    ::chmod((volume.path() / ".Trash").c_str(), 0777);
    EXPECT_EQ(volume_trash(volume.path()).value().files, volume.path() / (".Trash-" + uid) / "files");

    ::chmod((volume.path() / ".Trash").c_str(), 01777);
    // Only the sticky bit has changed since the previous call. In the shared folder each user gets
    // a subfolder named by uid, instead of the uid in the folder name.
    EXPECT_EQ(volume_trash(volume.path()).value().files, volume.path() / ".Trash" / uid / "files");
}

TEST(RenameNoReplace, MovesOnlyOntoFreeNames) {
    TempDir dir;
    const auto a = dir.write("a", "A");
    const auto b = dir.write("b", "B");
    // A plain rename would silently replace b here.
    EXPECT_EQ(rename_no_replace(a, b), std::errc::file_exists);
    EXPECT_EQ(read_text(b), "B");
    fs::create_directory(dir.path() / "empty");
    fs::create_directory(dir.path() / "full");
    dir.write("full/x");
    // A plain rename may also replace an empty folder with another folder, so this case needs its
    // own check.
    EXPECT_EQ(rename_no_replace(dir.path() / "full", dir.path() / "empty"), std::errc::file_exists);
    EXPECT_FALSE(rename_no_replace(a, dir.path() / "c"));
    // Finding "A" here also shows that the refused rename at the start left the source intact.
    EXPECT_EQ(read_text(dir.path() / "c"), "A");
}

TEST(Trash, RoundTripOnASecondFileSystem) {
    ScratchTrash home;
    TempDir scratch;
    const auto volume = scratch.path() / "card";
    fs::create_directories(volume);
    // Mounting normally needs root rights, so the test skips itself without them.
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                     << "); the second-volume trash is untested";
    }
    // Declared after the scratch folder and therefore destroyed first: the file system is detached
    // before the folder is deleted, also when an ASSERT leaves the test early. MNT_DETACH works
    // even if something on it is still open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{volume};

    const auto photo = volume / "DCIM" / "IMG_0100.JPG";
    fs::create_directories(photo.parent_path());
    { std::ofstream(photo) << "on another volume"; }
    const auto moved = move_to_trash(photo);
    ASSERT_TRUE(moved.ok()) << moved.error();
    // The trash must lie at the top of the mounted volume, since a rename cannot cross file
    // systems.
    const auto trash = volume / (".Trash-" + std::to_string(::getuid()));
    EXPECT_EQ(moved.value(), trash / "files" / "IMG_0100.JPG");
    EXPECT_EQ(info_path_line(trash / "info" / "IMG_0100.JPG.trashinfo"), "DCIM/IMG_0100.JPG");
    // The home trash is redirected too, so an item that wrongly went there would be found here.
    EXPECT_FALSE(fs::exists(home.files / "IMG_0100.JPG"));

    // Putting back also stays within the mounted volume, and must remove the record there.
    EXPECT_FALSE(put_back_from_trash(moved.value(), photo));
    EXPECT_EQ(read_text(photo), "on another volume");
    EXPECT_FALSE(fs::exists(trash / "info" / "IMG_0100.JPG.trashinfo"));
}
