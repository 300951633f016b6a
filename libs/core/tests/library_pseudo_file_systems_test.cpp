// A root at "/" holds the kernel's own file systems (/proc, /sys, /dev and what is mounted in them):
// what they hold is no photo and changes while it is read, and nothing may be made there. The test
// runs on the machine's real mounts, and only for those folders that are pseudo file systems here.
#include <sys/sysmacros.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/finish.hpp"
#include "corvane/core/library/listing.hpp"
#include "corvane/core/library/navigation.hpp"
#include "corvane/core/library/roots.hpp"
#include "corvane/core/library/scope.hpp"
#include "corvane/core/library/volumes.hpp"
#include "corvane/core/library_ops/folders.hpp"
#include "corvane/core/uuid.hpp"
#include "support.hpp"

using namespace corvane::core;
using namespace corvane::core::library;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names(const std::vector<FolderEntry>& folders) {
    std::vector<std::string> out;
    for (const auto& f : folders)
        out.push_back(f.name);
    return out;
}

}  // namespace

TEST(PseudoFileSystems, AreKnownByTheDeviceOfWhatTheyHold) {
    const auto mounts = parse_mountinfo(
        "22 1 8:1 / / rw - ext4 /dev/vda1 rw\n"
        "23 22 0:22 / /proc rw - proc proc rw\n"
        "24 22 0:5 / /dev rw - devtmpfs udev rw\n"
        "25 24 0:26 / /dev/shm rw - tmpfs tmpfs rw\n");
    ASSERT_EQ(mounts.size(), 4u);
    EXPECT_EQ(mounts[1].device, makedev(0, 22));
    const PseudoFileSystems pseudo(mounts);
    EXPECT_EQ(pseudo.type_of_device(makedev(0, 22)), "proc");
    EXPECT_EQ(pseudo.type_of_device(makedev(0, 5)), "devtmpfs");
    EXPECT_EQ(pseudo.type_of_device(makedev(0, 26)), std::nullopt) << "a tmpfs holds files like a disk";
    EXPECT_EQ(pseudo.type_of_device(makedev(8, 1)), std::nullopt);
}

TEST(PseudoFileSystems, ARootAtTheTopNeverEntersThem) {
    corvane::test::Catalogue cat;
    auto& db = *cat.db;
    ASSERT_TRUE(add_root(db, "/")) << "the test needs a root at /";
    const auto pseudo = PseudoFileSystems::mounted();
    std::vector<std::string> present;
    for (const std::string path : {"/proc", "/proc/self/fd", "/sys", "/sys/kernel", "/sys/fs/cgroup", "/dev",
                                   "/dev/pts", "/dev/shm"}) {
        if (fs::is_directory(path) && pseudo.first_below("/", path)) present.push_back(path);
    }
    if (present.empty()) GTEST_SKIP() << "no pseudo file system is mounted here";

    for (const auto& path : present) {
        SCOPED_TRACE(path);
        auto refused = [&](const auto& result) {
            ASSERT_FALSE(result) << "entered";
            EXPECT_EQ(result.error().code, AppErrorCode::InvalidInput);
            EXPECT_TRUE(result.error().message.starts_with("This folder is not available: "))
                << result.error().message;
            EXPECT_TRUE(result.error().message.ends_with(" file system, which holds no photos"))
                << result.error().message;
        };
        refused(list_folder(db, path));
        refused(list_subfolders(db, path));
        refused(scope_for_folder(db, path, true));
        // A name of this run's own, so that a folder made by mistake is known to be the test's.
        const auto name = "corvane-test-" + new_uuid_v4();
        refused(library_ops::create_folder(db, path, name));
        std::error_code ec;
        EXPECT_FALSE(fs::remove(fs::path(path) / name, ec)) << "made in " << path;
    }
    const auto item = locate_item(db, "/proc/self/status");
    EXPECT_FALSE(item) << "located as " << *item;
    if (!item) {
        EXPECT_TRUE(item.error().message.starts_with("This item is not available: ")) << item.error().message;
    }

    // The top folder shows its disk's folders only.
    const auto listing = list_folder(db, "/");
    ASSERT_TRUE(listing) << listing.error().text();
    const auto tree = list_subfolders(db, "/");
    ASSERT_TRUE(tree) << tree.error().text();
    for (const auto& shown : {names(listing->folders), names(tree.value())}) {
        for (const std::string top : {"proc", "sys", "dev"}) {
            if (!pseudo.type_of("/" + top)) continue;
            EXPECT_EQ(std::find(shown.begin(), shown.end(), top), shown.end()) << top << " is listed";
        }
    }
    for (const auto& path : present) {
        const auto shoot = db.with_read(
            [&](db::Connection& c) { return db::SessionRepository::find_folder_session(c, path); });
        ASSERT_TRUE(shoot);
        EXPECT_FALSE(shoot->has_value()) << "a shoot was made in " << path;
    }
}

// A shoot in /proc that a catalogue made before such folders were refused is not finished: its
// Rejected folder would be made there.
TEST(PseudoFileSystems, AShootInOneIsNotFinished) {
    if (!PseudoFileSystems::mounted().type_of("/proc")) GTEST_SKIP() << "/proc is no proc file system here";
    corvane::test::Catalogue cat;
    model::Session shoot;
    shoot.id = "s";
    shoot.name = "proc";
    shoot.destination_dir = "/proc";
    ASSERT_TRUE(cat.db->with_conn(
        [&](db::Connection& c) { return db::SessionRepository::create_folder_session(c, shoot); }));
    const auto plan = finish::plan(cat.db, "s", std::nullopt);
    ASSERT_FALSE(plan) << "planned";
    EXPECT_EQ(
        plan.error().message,
        "This shoot cannot be finished: /proc is the system's own proc file system, which holds no photos");
    const auto run =
        finish::run(cat.db, "s", {true, true, std::nullopt}, std::make_shared<std::atomic<bool>>(false), {});
    ASSERT_FALSE(run) << "finished";
    EXPECT_EQ(run.error().message, plan.error().message);
}
