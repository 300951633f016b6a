/*
 * Tests get_disk_space against a direct statvfs call on the same volume, and
 * disk_space_from_blocks with fixed numbers. The paths tried include files, missing descendants
 * and ~ paths that lead into a temporary home folder.
 */
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "corvane/platform/disk.hpp"
#include "support.hpp"

using namespace corvane::platform;
using corvane::test::ScopedEnv;
using corvane::test::TempDir;

namespace {

// Shares its arithmetic with disk_space_from_blocks, so comparing with it tests how a path is
// resolved; the sums have their own test below.
DiskSpaceInfo direct(const std::filesystem::path& p) {
    struct statvfs s {};
    EXPECT_EQ(::statvfs(p.c_str(), &s), 0);
    return disk_space_from_blocks(s.f_frsize, s.f_bsize, s.f_blocks, s.f_bavail);
}

}  // namespace

TEST(DiskSpace, ExistingPathsAndTheirMissingDescendants) {
    TempDir dir;
    const auto file = dir.write("shoot/a.jpg");
    ScopedEnv env;
    // home_folder reads USERPROFILE before HOME, so a value left there would send "~" elsewhere.
    env.set("USERPROFILE", std::nullopt);
    env.set("HOME", dir.path().string());
    const std::string inputs[] = {
        dir.path().string(),
        file,
        (dir.path() / "not/yet/created").string(),
        (dir.path() / "shoot/a.jpg/below-a-file").string(),
        "~/shoot",
        "~/missing/deeper",
    };
    const auto expected = direct(dir.path());
    for (const auto& input : inputs) {
        const auto space = get_disk_space(input);
        ASSERT_TRUE(space.ok()) << input;
        // The free space may change between two calls, the size of the volume may not.
        EXPECT_EQ(space.value().total_bytes, expected.total_bytes) << input;
        EXPECT_LE(space.value().available_bytes, space.value().total_bytes) << input;
        EXPECT_GT(space.value().total_bytes, 0u) << input;
    }
}

TEST(DiskSpace, Failures) {
    // A missing absolute path is answered by an ancestor, but a relative one must fail and hand
    // back the text as given.
    const auto relative = get_disk_space("corvane-no-such-folder-4e1b/inside");
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error().kind, DiskSpaceError::Kind::NotFound);
    EXPECT_EQ(relative.error().text, "corvane-no-such-folder-4e1b/inside");

    // The explicit length keeps the NUL and what follows: 4 + 1 + 2 = 7 bytes. Without it the view
    // would end at "/tmp", a valid path.
    const auto nul = get_disk_space(std::string_view("/tmp\0/x", 7));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().kind, DiskSpaceError::Kind::InvalidPath);
}

TEST(DiskSpace, BlockSizeFallsBackToBsize) {
    struct Case {
        uint64_t frsize, bsize, blocks, available;
        DiskSpaceInfo expected;
    };
    // 100 blocks of 4096 bytes make 409600; with a fragment size of 0 the block size of 8192 takes
    // over and makes 819200.
    const Case cases[] = {
        {4096, 8192, 100, 25, {409600, 102400}},
        {0, 8192, 100, 25, {819200, 204800}},
        // Sizes past 4 GiB need 64-bit products.
        {4096, 4096, 1u << 30, 1u << 29, {4398046511104ull, 2199023255552ull}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(disk_space_from_blocks(c.frsize, c.bsize, c.blocks, c.available), c.expected);
    }
}
