// The page's folder chooser: any folder of the disk with its visible subfolders, and the reason a
// typed folder could not be added as a root.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/library/browse.hpp"
#include "support.hpp"

using namespace corvane::core;
using namespace corvane::core::library;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names(const BrowsedFolder& folder) {
    std::vector<std::string> out;
    for (const auto& f : folder.folders)
        out.push_back(f.name);
    return out;
}

}  // namespace

TEST(BrowseFolder, ListsTheVisibleSubfoldersOfAFolderOutsideTheLibrary) {
    corvane::test::TempDir dir;
    dir.write("Shoots/wedding/IMG_0001.JPG");
    dir.write("Shoots/Autumn/.keep");
    dir.write("Shoots/.cache/x");
    dir.write("Shoots/Old.photoslibrary/x");
    dir.write("Shoots/notes.txt");
    // A name that is not UTF-8 could only be offered mangled, and would then not open.
    fs::create_directory(dir.path() / "Shoots" / "Scans \xff");
    const auto shoots = fs::canonical(dir.path() / "Shoots").string();
    // Asked through a link and a "..", it answers the folder's own name.
    fs::create_symlink(shoots, dir.path() / "link");
    const auto browsed = browse_folder(dir.str() + "/link/wedding/..");
    EXPECT_EQ(browsed.refusal, std::nullopt);
    EXPECT_EQ(browsed.path, shoots);
    EXPECT_EQ(browsed.parent, fs::canonical(dir.path()).string());
    EXPECT_EQ(names(browsed), (std::vector<std::string>{"Autumn", "wedding"}));
    EXPECT_EQ(browsed.folders[1].path, shoots + "/wedding");
    EXPECT_FALSE(browsed.folders[1].has_subfolders);

    const auto top = browse_folder("/");
    EXPECT_EQ(top.path, "/");
    EXPECT_EQ(top.parent, std::nullopt);
    EXPECT_EQ(top.refusal, std::nullopt);
}

TEST(BrowseFolder, SaysWhyATypedFolderCannotBeAdded) {
    corvane::test::TempDir dir;
    const auto file = dir.write("Shoot/IMG_0001.JPG");
    const struct {
        std::string path;
        std::optional<FolderRefusal> refusal;
    } cases[] = {
        {dir.str() + "/Shoot", std::nullopt},
        {dir.str() + "/Nowhere", FolderRefusal::Missing},
        {dir.str() + "/Nowhere/deeper", FolderRefusal::Missing},
        {file, FolderRefusal::NotFolder},
        {file + "/inside", FolderRefusal::Missing},
        {"/proc/self", FolderRefusal::System},
        {"/sys", FolderRefusal::System},
    };
    for (const auto& c : cases) {
        if (c.refusal == FolderRefusal::System && !fs::is_directory(c.path)) continue;
        const auto browsed = browse_folder(c.path);
        EXPECT_EQ(browsed.refusal, c.refusal) << c.path;
        if (c.refusal) {
            EXPECT_TRUE(browsed.folders.empty()) << c.path;
        }
    }
    // The missing folder is answered as typed, without its "..".
    EXPECT_EQ(browse_folder(dir.str() + "/Nowhere/../Gone").path, dir.str() + "/Gone");
}

// File permissions do not bind root: as root the folder is browsed from a child that has become
// "nobody".
TEST(BrowseFolder, AFolderThatCannotBeReadIsRefusedAsUnreadable) {
    corvane::test::TempDir dir;
    dir.write("Locked/Inner/x");
    dir.write("Closed/Inner/x");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir.path() / "Locked").c_str(), 0311);  // searchable, not listable
    ::chmod((dir.path() / "Closed").c_str(), 0);     // neither
    const auto base = dir.str();
    auto browse = [&] {
        return browse_folder(base + "/Locked").refusal == FolderRefusal::Unreadable &&
               browse_folder(base + "/Closed/Inner").refusal == FolderRefusal::Unreadable;
    };
    bool refused = false;
    if (::geteuid() != 0) {
        refused = browse();
    } else {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            ::_exit(browse() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        refused = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ::chmod((dir.path() / "Locked").c_str(), 0700);
    ::chmod((dir.path() / "Closed").c_str(), 0700);
    EXPECT_TRUE(refused);
}

// The page tells the refusals apart by these words (FolderRefusal in web/src/api/types.ts).
TEST(BrowseFolder, JsonNamesTheRefusalInTheWordsOfThePage) {
    BrowsedFolder folder{"/a/b", "/a", {FolderEntry{"c", "/a/b/c", true}}, std::nullopt};
    EXPECT_EQ(
        nlohmann::ordered_json(folder).dump(),
        R"({"path":"/a/b","parent":"/a","folders":[{"name":"c","path":"/a/b/c","has_subfolders":true}],)"
        R"("refusal":null})");
    const std::pair<FolderRefusal, const char*> words[] = {{FolderRefusal::Missing, "missing"},
                                                           {FolderRefusal::NotFolder, "not_folder"},
                                                           {FolderRefusal::Unreadable, "unreadable"},
                                                           {FolderRefusal::System, "system"}};
    for (const auto& [refusal, word] : words) {
        const BrowsedFolder refused{"/x", std::nullopt, {}, refusal};
        EXPECT_EQ(nlohmann::ordered_json(refused).dump(),
                  std::string(R"({"path":"/x","parent":null,"folders":[],"refusal":")") + word + "\"}");
    }
}
