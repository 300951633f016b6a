/*
 * Checks how folder permissions are reported, by pointing the process at folders in known states
 * and reading the resulting summary row by row. The tests of the standard folders unset
 * USERPROFILE and set HOME to a scratch or absent folder, so the outcome does not depend on the
 * account that runs them. Library roots and the JSON text are tested on summaries built by hand.
 * The refusal test changes the mode of a folder and, under root, needs a child process with fewer
 * rights.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/platform/permissions.hpp"
#include "support.hpp"

using namespace corvane::platform;
using corvane::test::ScopedEnv;
using corvane::test::TempDir;

namespace {

// The returned reference points into the summary, so the summary must outlive it. An unknown id
// throws, so a renamed row fails loudly instead of passing for another one.
const FolderPermissionItem& row(const PermissionsSummary& s, const std::string& id) {
    for (const auto& item : s.items) {
        if (item.id == id) return item;
    }
    throw std::runtime_error("no row " + id);
}

}  // namespace

TEST(FolderPermissions, StandardFoldersInTheirOrderWithUnexpandedPaths) {
    // One home holds three states at once: Documents and Pictures are real folders, Desktop is a
    // plain file, and Downloads is absent.
    TempDir home;
    std::filesystem::create_directories(home.path() / "Documents");
    std::filesystem::create_directories(home.path() / "Pictures");
    home.write("Desktop", "a file where a folder should be");
    ScopedEnv env;
    env.set("USERPROFILE", std::nullopt);
    env.set("HOME", home.path().string());

    const auto s = check_folder_permissions();
    // This has to be an ASSERT: the loop below indexes five rows and would read past the end of a
    // shorter list.
    ASSERT_EQ(s.items.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"volumes", removable_volumes_folder()},
        {"documents", "~/Documents"},
        {"pictures", "~/Pictures"},
        {"desktop", "~/Desktop"},
        {"downloads", "~/Downloads"},
    };
    // Comparing by index fixes the order as well as the content. The paths must keep their tilde
    // although HOME has a value here.
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(s.items[i].id, expected[i].first);
        EXPECT_EQ(s.items[i].path, expected[i].second);
    }
    EXPECT_EQ(s.items[1].name, "Папка «Документи»");
    EXPECT_EQ(s.items[4].description, "Для імпорту завантажених фотоархівів");

    EXPECT_TRUE(row(s, "documents").accessible);
    // No Downloads folder: readable when the home folder can be listed to make one.
    EXPECT_TRUE(row(s, "downloads").accessible);
    EXPECT_FALSE(row(s, "downloads").denied);
    // A file in the folder's place cannot be listed, but nothing was refused.
    EXPECT_FALSE(row(s, "desktop").accessible);
    EXPECT_FALSE(row(s, "desktop").denied);
    // The unreadable Desktop alone is enough to clear all_granted. any_denied stays false because
    // it follows refusals, not rows that merely cannot be listed.
    EXPECT_FALSE(s.all_granted);
    EXPECT_FALSE(s.any_denied);
}

TEST(FolderPermissions, MissingHomeCountsAsAccessible) {
    ScopedEnv env;
    env.set("USERPROFILE", std::nullopt);
    // Neither this folder nor its parent exists, so there is no home to list, unlike the missing
    // Downloads folder above; the rows must still come out accessible and not denied.
    env.set("HOME", "/corvane-no-such-home/x");
    const auto s = request_folder_permissions();
    for (const auto& id : {"documents", "pictures", "desktop", "downloads"}) {
        EXPECT_TRUE(row(s, id).accessible) << id;
        EXPECT_FALSE(row(s, id).denied) << id;
    }
}

TEST(FolderPermissions, RefusedFolderIsDenied) {
    TempDir home;
    // Documents gets mode 0, while the home gets 0755 so that another user can still list it.
    // Pictures is left out on purpose: the probe expects it to be accessible through that listable
    // home.
    std::filesystem::create_directories(home.path() / "Documents");
    ::chmod(home.path().c_str(), 0755);
    ::chmod((home.path() / "Documents").c_str(), 0);
    ScopedEnv env;
    env.set("USERPROFILE", std::nullopt);
    env.set("HOME", home.path().string());

    // File permissions do not bind root: as root, probe from a child that has become "nobody".
    auto probe = [] {
        // All conditions are folded into one bool, because the child below can hand back no more
        // than an exit status.
        const auto s = check_folder_permissions();
        const auto& d = row(s, "documents");
        return !d.accessible && d.denied && !s.all_granted && s.any_denied && row(s, "pictures").accessible;
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(probe());
        ::chmod((home.path() / "Documents").c_str(), 0700);
        return;
    }
    // Changing the ids in a child leaves the test process itself as root for the tests that
    // follow.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since a process that has given up root can no longer change its
        // group. Exit codes: 2 means the ids could not be changed, 1 that the probe failed, 0 that
        // it passed. _exit skips destructors, so the child does not remove the folder the parent
        // still uses.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(probe() ? 0 : 1);
    }
    int status = 0;
    // The mode is restored right after the wait and before the asserts, because a failed ASSERT
    // leaves the test at once.
    const pid_t waited = ::waitpid(child, &status, 0);
    ::chmod((home.path() / "Documents").c_str(), 0700);
    ASSERT_EQ(waited, child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FolderPermissions, JsonMembersInFieldOrder) {
    PermissionsSummary s;
    s.all_granted = false;
    s.any_denied = true;
    s.items.push_back({"documents", "Папка «Документи»", "d", "~/Documents", false, true});
    // The whole text is compared, so a reordered member, added whitespace or escaped Cyrillic
    // letters would fail.
    EXPECT_EQ(
        to_json_text(s),
        R"({"all_granted":false,"any_denied":true,"items":[{"id":"documents","name":"Папка «Документи»",)"
        R"("description":"d","path":"~/Documents","accessible":false,"denied":true}]})");
}

TEST(FolderPermissions, PrivacySettingsDoNotExistHere) {
    // A returned value is the failure message; here the call is expected to fail.
    const auto message = open_system_privacy_settings();
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(message->starts_with("Failed to open System Settings: ")) << *message;
}

TEST(FolderPermissions, LibraryRootsFollowTheStandardFolders) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "Shoots");
    const struct {
        std::string path;
        bool accessible;
        bool denied;
    } cases[] = {
        {(dir.path() / "Shoots").string(), true, false},
        // An unmounted drive: nothing to read until the user mounts it.
        {(dir.path() / "Unplugged" / "Card").string(), false, true},
    };
    for (const auto& c : cases) {
        // The summary starts with one accessible row, so the flags checked at the end are decided
        // by the added root: "Shoots" must give all_granted true and any_denied false, and
        // "Unplugged/Card" the reverse. A missing library root counts as denied, whereas a missing
        // standard folder does not.
        PermissionsSummary s;
        s.items.push_back({"pictures", "p", "d", "~/Pictures", true, false});
        add_library_folders(s, {{"Shoots", c.path}});
        ASSERT_EQ(s.items.size(), 2u) << c.path;
        EXPECT_EQ(s.items[1].id, "library");
        EXPECT_EQ(s.items[1].name, "Shoots");
        EXPECT_EQ(s.items[1].path, c.path);
        EXPECT_EQ(s.items[1].accessible, c.accessible) << c.path;
        EXPECT_EQ(s.items[1].denied, c.denied) << c.path;
        EXPECT_EQ(s.all_granted, c.accessible) << c.path;
        EXPECT_EQ(s.any_denied, c.denied) << c.path;
    }
}
