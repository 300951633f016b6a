/*
 * Runs the library's root and navigation functions against real temporary folders and a catalogue
 * database, and checks results, stored rows and the exact text of refusals. The fixture makes
 * canonical folders under one `lib` directory, so a path held by a test can be compared byte for
 * byte with what add_root stored. A database case fills the catalogue with roots and then reads
 * them back through roots, list_roots, locate or list_subfolders. The mount table parser, the name
 * helpers and the crumbs work on plain strings and need neither disk nor database.
 */
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/library/navigation.hpp"
#include "corvane/core/library/roots.hpp"
#include "corvane/core/library/volumes.hpp"
#include "support.hpp"

using namespace corvane::core;
using namespace corvane::core::library;
namespace fs = std::filesystem;

namespace {

class Library : public ::testing::Test {
  protected:
    // Creates the folder and returns its canonical path. add_root stores a link as its target, so
    // if the temporary directory itself lay behind a link, an unresolved path would not equal the
    // stored one. A second call for the same folder just returns its path again, so expectations
    // can use it too.
    std::string dir(const std::string& relative) {
        const auto p = cat.dir.path() / "lib" / relative;
        fs::create_directories(p);
        return fs::canonical(p).string();
    }
    // Keeps the order in which roots returns the rows, so a test can check that order; one that
    // cares only about the set sorts the result first.
    std::vector<std::string> root_paths() {
        std::vector<std::string> out;
        auto stored = roots(*cat.db);
        EXPECT_TRUE(stored);
        for (const auto& r : *stored)
            out.push_back(r.path);
        return out;
    }
    // googletest builds a new fixture object for each test, so roots added by one test are not
    // seen by the next.
    corvane::test::Catalogue cat;
};

}  // namespace

TEST_F(Library, AddingARootRefusesFoldersAlreadyInsideAndNamesTheRoot) {
    const auto photos = dir("Photos");
    auto added = add_root(*cat.db, photos);
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->name, "Photos");
    EXPECT_EQ(added->id.size(), 36u);
    // A folder counts as lying inside itself, so adding the same one twice gets the same refusal
    // as adding a subfolder. In both cases the message names the root that already holds it, not
    // the folder asked for.
    EXPECT_EQ(add_root(*cat.db, photos).error().message,
              "This folder is already in the library, inside \"Photos\"");
    EXPECT_EQ(add_root(*cat.db, dir("Photos/2026")).error().message,
              "This folder is already in the library, inside \"Photos\"");
    EXPECT_TRUE(add_root(*cat.db, dir("Photos 2")));  // a sibling sharing the prefix text is not inside

    // A path that cannot be resolved is refused with the system's own error text after the colon.
    auto missing = add_root(*cat.db, cat.dir.str() + "/nowhere");
    EXPECT_EQ(missing.error().code, AppErrorCode::InvalidInput);
    EXPECT_EQ(missing.error().message, "Cannot open this folder: No such file or directory");
    // This path exists, so it gets past the check above and is refused for its kind instead.
    EXPECT_EQ(add_root(*cat.db, cat.dir.write("lib/file.jpg")).error().message,
              "Choose a folder, not a file");
}

// /proc/self is a folder like any other to the file calls, and would be stored as /proc/<pid>.
TEST_F(Library, FoldersTheKernelMakesUpAreNoRoots) {
    for (const std::string path : {"/proc/self", "/proc", "/sys", "/dev/pts"}) {
        // A container may not mount all of these, so an absent one is skipped, not failed.
        if (!fs::is_directory(path)) continue;
        const auto added = add_root(*cat.db, path);
        ASSERT_FALSE(added) << path << " was added as " << added->path;
        EXPECT_EQ(added.error().code, AppErrorCode::InvalidInput);
        EXPECT_TRUE(added.error().message.starts_with("This folder belongs to the system's own "))
            << added.error().message;
    }
    // The refusals must also leave no row behind.
    EXPECT_EQ(root_paths(), std::vector<std::string>{});
    // A memory file system mounted inside /dev holds files like any disk; the mount nearest the
    // folder decides, not the one below it.
    char in_memory[] = "/dev/shm/corvane-root-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the buffer has to be a writable
    // array, and it names the new folder afterwards. Where /dev/shm is missing or cannot be
    // written to, this half is passed over.
    if (fs::is_directory("/dev/shm") && ::mkdtemp(in_memory) != nullptr) {
        const auto added = add_root(*cat.db, in_memory);
        // Removed before the expectation, so the folder is gone whatever the outcome; add_root has
        // already returned its result.
        fs::remove(in_memory);
        EXPECT_TRUE(added) << added.error().text();
    }
}

TEST_F(Library, ALinkIsStoredAsItsTarget) {
    const auto target = dir("Real Shoots");
    fs::create_directory_symlink(target, cat.dir.path() / "link");
    auto added = add_root(*cat.db, (cat.dir.path() / "link").string());
    ASSERT_TRUE(added);
    // Path and display name both come from the target: the root shows as "Real Shoots", not as
    // "link".
    EXPECT_EQ(added->path, target);
    EXPECT_EQ(added->name, "Real Shoots");
}

TEST_F(Library, ARootAboveOthersAbsorbsExactlyThoseInsideIt) {
    // Case differs, a shared text prefix, and LIKE's own wildcard characters in names.
    for (const char* name : {"A/in", "a/in", "Ab", "A/deep/er", "100%_\\x/in", "100%_\\xy"}) {
        // None of the six lies inside another, so each is accepted as a root of its own before the
        // folders above them are added.
        ASSERT_TRUE(add_root(*cat.db, dir(name))) << name;
    }
    // Absorbs "A/in" and "A/deep/er". "a/in" differs in case and "Ab" only shares text, so both
    // stay.
    ASSERT_TRUE(add_root(*cat.db, dir("A")));
    // Absorbs only its own "/in"; the name ending in "xy" merely continues the last component. In
    // all, six roots go in, three are absorbed and two parents are added, which leaves five.
    ASSERT_TRUE(add_root(*cat.db, dir("100%_\\x")));
    auto left = root_paths();
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {dir("100%_\\x"), dir("100%_\\xy"), dir("A"), dir("Ab"), dir("a/in")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

TEST_F(Library, RootsComeInTheOrderAddedTiesByNameAndRemoveChecksTheId) {
    // Rows are inserted directly because the test has to choose added_at itself to produce a tie.
    // The paths need not exist, since roots reads only the table.
    ASSERT_TRUE(cat.db->with_conn([](db::Connection& c) {
        return c.exec(
            "INSERT INTO library_roots (id, path, name, added_at) VALUES "
            "('3', '/z', 'zeta', 5), ('2', '/b', 'beta', 5), ('1', '/late', 'alpha', 9)");
    }));
    // beta and zeta share time 5 and are ordered by name, although zeta was inserted first. alpha
    // would lead by name or by id, but its time of 9 puts it last.
    EXPECT_EQ(root_paths(), (std::vector<std::string>{"/b", "/z", "/late"}));
    EXPECT_EQ(remove_root(*cat.db, "nope").error(), AppError::not_found("Library root", "nope"));
    EXPECT_EQ(remove_root(*cat.db, "nope").error().message, "Library root with ID 'nope' was not found");
    ASSERT_TRUE(remove_root(*cat.db, "2"));
    EXPECT_EQ(root_paths(), (std::vector<std::string>{"/z", "/late"}));
}

TEST_F(Library, TheSidebarShowsAvailabilitySubfoldersAndTheVolume) {
    const auto present = dir("Present");
    dir("Present/Day 1");
    const auto gone = dir("Gone");
    ASSERT_TRUE(add_root(*cat.db, present));
    ASSERT_TRUE(add_root(*cat.db, gone));
    // Deleted only after it was added, because add_root refuses a missing folder. The row stays,
    // and the view has to report the root as unavailable instead of dropping it.
    fs::remove(gone);
    auto views = list_roots(*cat.db);
    ASSERT_TRUE(views);
    ASSERT_EQ(views->size(), 2u);
    // Added within the same millisecond or not, "Present" is the one that is there.
    if ((*views)[0].root.name != "Present") std::swap((*views)[0], (*views)[1]);
    EXPECT_TRUE((*views)[0].available);
    EXPECT_TRUE((*views)[0].has_subfolders);
    ASSERT_TRUE((*views)[0].volume.has_value());
    EXPECT_GT((*views)[0].volume->total_bytes, 0u);
    EXPECT_FALSE((*views)[1].available);
    EXPECT_FALSE((*views)[1].has_subfolders);
    EXPECT_FALSE((*views)[1].volume.has_value());
    const nlohmann::ordered_json json = (*views)[1];
    // ordered_json keeps keys in insertion order, so comparing the dumps pins the key order as
    // well as the values. A missing volume is written as null, not left out. The id and the time
    // come from the view because they are generated when the root is added.
    EXPECT_EQ(json.dump(), nlohmann::ordered_json::parse(
                               R"({"root":{"id":")" + (*views)[1].root.id + R"(","path":")" + gone +
                               R"(","name":"Gone","added_at":)" + std::to_string((*views)[1].root.added_at) +
                               R"(},"available":false,"has_subfolders":false,"volume":null})")
                               .dump());
}

TEST(LibraryHelpers, HiddenFoldersAndPackagesAreNotSubfolders) {
    corvane::test::TempDir tmp;
    // A leading dot hides a folder, and the other three count as packages by their extension. The
    // upper-case LRDATA shows that the extension is compared without regard to case.
    for (const char* name : {".hidden", "Photos.photoslibrary", "Catalog.LRDATA", "App.app"}) {
        fs::create_directories(tmp.path() / "only-invisible" / name);
    }
    tmp.write("only-invisible/file.jpg");
    EXPECT_FALSE(has_subfolders((tmp.path() / "only-invisible").string()));
    fs::create_directories(tmp.path() / "elsewhere");
    // A link to a folder does count, so this single addition turns the answer to true.
    fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "only-invisible" / "linked");
    EXPECT_TRUE(has_subfolders((tmp.path() / "only-invisible").string()));
    // A folder that cannot be read has no subfolders; the caller gets false, not an error.
    EXPECT_FALSE(has_subfolders((tmp.path() / "missing").string()));
}

TEST(LibraryHelpers, NamesEscapesAndPrefixes) {
    EXPECT_EQ(folder_name("/a/Day 1"), "Day 1");
    EXPECT_EQ(folder_name("/a/b/"), "b");
    // With no ordinary last component, as in "/" or a path ending in "..", the whole path serves
    // as the name.
    EXPECT_EQ(folder_name("/"), "/");
    EXPECT_EQ(folder_name("/a/.."), "/a/..");
    // The byte 0xff is not valid UTF-8 and is replaced by U+FFFD. By default nlohmann's dump
    // throws on invalid UTF-8, so the raw byte could not go out as JSON.
    EXPECT_EQ(folder_name("/a/bad\xff"), "bad\uFFFD");
    // A backslash goes before each of %, _ and the backslash itself. Without the C++ escaping,
    // `100%_a\b` becomes `100\%\_a\\b`.
    EXPECT_EQ(escape_like("100%_a\\b"), "100\\%\\_a\\\\b");
    EXPECT_TRUE(is_package("Library.PhotosLibrary"));
    // The extension needs a dot: a folder called just "app" is an ordinary one.
    EXPECT_FALSE(is_package("app"));
    EXPECT_TRUE(is_component_prefix("/a", "/a"));
    EXPECT_TRUE(is_component_prefix("/a", "/a/b"));
    // The root directory already ends in a slash, so simply appending one before comparing would
    // give "//" and miss "/a".
    EXPECT_TRUE(is_component_prefix("/", "/a"));
    EXPECT_FALSE(is_component_prefix("/a", "/ab"));
    EXPECT_FALSE(is_component_prefix("/a/b", "/a"));
}

TEST(Volumes, MountTableParsingAndTheLongestMount) {
    // mountinfo writes a space in a path as the octal escape \040. Optional fields such as
    // "shared:1" may be absent, as in the third line, so type and source have to be found from the
    // lone hyphen and not by a fixed column.
    const std::string mountinfo =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
        "30 22 0:25 / /media/ann/SD\\040CARD rw,nosuid shared:7 - vfat /dev/sdb1 rw\n"
        "31 22 0:26 / /mnt/backup rw - ext4 /dev/sdc1 rw\n"
        "32 22 0:27 / /home rw - ext4 /dev/vda2 rw\n"
        "garbage line\n";
    const auto mounts = parse_mountinfo(mountinfo);
    // The malformed last line is dropped without failing the others.
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(mounts[1].mount_point, "/media/ann/SD CARD");
    EXPECT_EQ(mounts[1].source, "/dev/sdb1");
    EXPECT_EQ(mounts[1].fs_type, "vfat");
    struct Case {
        const char* path;
        const char* mount;
        bool removable;
    };
    // The longest mount point that matches by whole components wins. "/mnt" lies above
    // "/mnt/backup" and "/homework" only shares text with "/home", so both fall back to "/".
    // Removability is judged from the mount point alone.
    const Case cases[] = {{"/media/ann/SD CARD/DCIM", "/media/ann/SD CARD", true},
                          {"/mnt/backup", "/mnt/backup", true},
                          {"/mnt", "/", false},
                          {"/home/ann/Pictures", "/home", false},
                          {"/homework", "/", false}};
    for (const auto& c : cases) {
        const auto m = mount_for(c.path, mounts);
        ASSERT_TRUE(m) << c.path;
        EXPECT_EQ(m->mount_point, c.mount) << c.path;
        EXPECT_EQ(is_removable_mount(m->mount_point), c.removable) << c.path;
    }
}

TEST(Volumes, AFolderOnTheStartVolume) {
    corvane::test::TempDir tmp;
    const auto info = volume_info(tmp.str());
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->name.empty());
    EXPECT_GE(info->total_bytes, info->available_bytes);
    EXPECT_FALSE(volume_info(tmp.str() + "/missing"));
}

TEST_F(Library, LocateProvesMembershipBeforeTheFolderTest) {
    const auto root = dir("Root");
    dir("Root/Day");
    ASSERT_TRUE(add_root(*cat.db, root));
    fs::create_directory_symlink(root + "/Day", cat.dir.path() / "outside-link");

    // The link lies outside the root but its target lies inside, so it is accepted; the result
    // carries the resolved path.
    auto via_link = locate(*cat.db, (cat.dir.path() / "outside-link").string());
    ASSERT_TRUE(via_link) << via_link.error().text();
    EXPECT_EQ(via_link->path, root + "/Day");
    EXPECT_EQ(via_link->root.path, root);

    struct Case {
        std::string path;
        std::string message;
    };
    // The rows fix the order of the checks: the path must open, then belong to a root, then be a
    // folder. The file outside.jpg fails the last two, and the message about the library shows
    // that membership is tested first.
    const Case cases[] = {
        {root + "/missing", "Cannot open this folder: No such file or directory"},
        {cat.dir.write("lib/Root/a.jpg"), "This is not a folder"},
        {cat.dir.write("lib/outside.jpg"), "This folder is not in the library"},
        {dir("Elsewhere"), "This folder is not in the library"},
    };
    for (const auto& c : cases) {
        auto r = locate(*cat.db, c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().code, AppErrorCode::InvalidInput);
        EXPECT_EQ(r.error().message, c.message);
    }
    // locate_item accepts a plain file; a.jpg was written while the table above was built.
    EXPECT_EQ(*locate_item(*cat.db, root + "/a.jpg"), root + "/a.jpg");
    EXPECT_EQ(locate_item(*cat.db, root + "/b.jpg").error().message,
              "Cannot open this item: No such file or directory");
    EXPECT_EQ(locate_item(*cat.db, cat.dir.str() + "/lib/outside.jpg").error().message,
              "This item is not in the library");
}

TEST_F(Library, SubfoldersAreVisibleFoldersSortedByName) {
    const auto root = dir("Root");
    for (const char* name : {"zeta", "Alpha", "beta", ".hidden", "X.lrdata", "beta/inner"})
        dir(std::string("Root/") + name);
    cat.dir.write("lib/Root/photo.jpg");
    // The link leads to a folder outside the root and is still listed, while the link to a photo
    // is not.
    fs::create_directory_symlink(dir("Target"), root + "/Linked");
    fs::create_symlink(root + "/photo.jpg", root + "/file-link");
    ASSERT_TRUE(add_root(*cat.db, root));
    auto listed = list_subfolders(*cat.db, root);
    ASSERT_TRUE(listed) << listed.error().text();
    std::vector<std::string> names;
    for (const auto& e : *listed)
        names.push_back(e.name);
    // The sort ignores case: byte order would put "Linked" before "beta".
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Linked", "zeta"}));
    // "beta" is the entry that has a visible folder of its own, "inner", so its flag is true.
    EXPECT_EQ((*listed)[1], (FolderEntry{"beta", root + "/beta", true}));
    EXPECT_FALSE((*listed)[0].has_subfolders);
    EXPECT_EQ(nlohmann::ordered_json((*listed)[0]).dump(),
              R"({"name":"Alpha","path":")" + root + R"(/Alpha","has_subfolders":false})");
}

TEST(Crumbs, FromTheRootDownToTheFolder) {
    const LibraryRoot root{"id", "/home/ann/Photos", "Photos", 0};
    EXPECT_EQ(crumbs(root, "/home/ann/Photos"), (std::vector<Crumb>{{"Photos", "/home/ann/Photos"}}));
    EXPECT_EQ(crumbs(root, "/home/ann/Photos/2026/June/Day 1"),
              (std::vector<Crumb>{{"Photos", "/home/ann/Photos"},
                                  {"2026", "/home/ann/Photos/2026"},
                                  {"June", "/home/ann/Photos/2026/June"},
                                  {"Day 1", "/home/ann/Photos/2026/June/Day 1"}}));
    // A folder that is not under the root yields just the root's crumb. "PhotosX" continues the
    // root's text but is another component, so it counts as outside too.
    EXPECT_EQ(crumbs(root, "/elsewhere").size(), 1u);
    EXPECT_EQ(crumbs(root, "/home/ann/PhotosX").size(), 1u);
}
