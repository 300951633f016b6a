/*
 * Checks safe_stream_copy on real files: the bytes, size, hash and modification time of a finished
 * copy, and the state of the folders after a copy that was stopped or failed. The copy writes to a
 * temporary file beside the destination and renames it at the end, so after each outcome the tests
 * list the destination folder to see that no temporary stayed behind. The callback passed in is
 * asked between blocks whether to stop; true ends the copy.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane/core/file_ops/safe_copy.hpp"
#include "file_ops_fixture.hpp"
#include "patterned_bytes.hpp"

using namespace corvane::core;
using namespace corvane::core::file_ops;
using namespace corvane::test;

namespace {

// UTIME_OMIT leaves the access time alone, so just the modification time changes. The odd
// nanoseconds used below show whether a copy keeps more than whole seconds.
void set_mtime(const fs::path& p, time_t seconds, long nanos) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

struct timespec mtime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim;
}

}  // namespace

// Sizes around the 1 MiB block: the check runs once before the first block and after each block.
TEST(SafeCopy, CopiesWholeVerifiedAndDated) {
    // The number of checks is one plus the number of blocks: an empty file gives 1, a full block
    // gives 2, one byte more gives 3, and three blocks with 17 bytes over give 1 + 4 = 5.
    struct Case {
        size_t size;
        int checks;
    };
    for (const Case c : {Case{0, 1}, Case{1, 2}, Case{kCopyBufferSize, 2}, Case{kCopyBufferSize + 1, 3},
                         Case{3 * kCopyBufferSize + 17, 5}}) {
        SCOPED_TRACE(c.size);
        TempDir dir;
        const auto src = dir.path() / "IMG_1.CR3";
        write_file(src, patterned(c.size));
        set_mtime(src, 1'600'000'000, 123456789);
        // Neither folder exists yet, so the copy has to create both.
        const auto dst = dir.path() / "new" / "deeper" / "IMG_1.CR3";
        int checks = 0;
        // The comma expression counts the call and then answers false, which lets the copy go on.
        auto copied = safe_stream_copy(src, dst, [&] { return ++checks, false; });
        ASSERT_TRUE(copied) << copied.error().text();
        EXPECT_EQ(copied->size, c.size);
        EXPECT_EQ(copied->hash, hash::compute_file_xxhash64(src).value());
        EXPECT_EQ(read_file(dst), read_file(src));
        EXPECT_EQ(checks, c.checks);
        EXPECT_EQ(mtime_of(dst).tv_sec, 1'600'000'000);
        EXPECT_EQ(mtime_of(dst).tv_nsec, 123456789);
        EXPECT_EQ(names_in(dst.parent_path()), std::vector<std::string>{"IMG_1.CR3"});
    }
}

TEST(SafeCopy, FailuresLeaveNoTemporaryAndNoDestination) {
    TempDir dir;
    const auto src = dir.path() / "a" / "IMG_2.JPG";
    write_file(src, patterned(3 * kCopyBufferSize));
    const auto out = dir.path() / "out";

    {
        SCOPED_TRACE("stop between blocks");
        // The second check comes after the first block, so there is already written data to clear
        // away when the copy stops.
        int checks = 0;
        auto copied = safe_stream_copy(src, out / "IMG_2.JPG", [&] { return ++checks == 2; });
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().code, AppErrorCode::InternalError);
        EXPECT_EQ(copied.error().message, "Copy operation cancelled by user");
        EXPECT_TRUE(names_in(out).empty());
    }
    {
        SCOPED_TRACE("stop before the first block");
        auto copied = safe_stream_copy(src, out / "IMG_2.JPG", [] { return true; });
        ASSERT_FALSE(copied);
        EXPECT_TRUE(names_in(out).empty());
    }
    {
        SCOPED_TRACE("missing source");
        auto copied = safe_stream_copy(dir.path() / "nope.jpg", out / "x.jpg", [] { return false; });
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().code, AppErrorCode::NotFound);
        EXPECT_EQ(copied.error().message,
                  "Source file does not exist: " + (dir.path() / "nope.jpg").string());
    }
    {
        // The copy itself succeeds here and the last step fails, because a file cannot be renamed
        // over a folder. The temporary must go and the folder must keep its contents.
        SCOPED_TRACE("rename onto a folder that is not empty");
        write_file(out / "busy" / "keep.txt", "k");
        auto copied = safe_stream_copy(src, out / "busy", [] { return false; });
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().message, "Failed to atomically rename temporary file to destination");
        EXPECT_EQ(names_in(out), std::vector<std::string>{"busy"});
        EXPECT_EQ(read_file(out / "busy" / "keep.txt"), "k");
    }
    {
        SCOPED_TRACE("source that reads longer than it says");
        // /proc files report size 0 and yield bytes: the written count cannot match.
        auto copied = safe_stream_copy("/proc/self/status", out / "status", [] { return false; });
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().message, "File size mismatch after copy");
        EXPECT_NE(copied.error().details.value_or("").find("Expected 0 bytes, wrote "), std::string::npos);
        EXPECT_EQ(names_in(out), std::vector<std::string>{"busy"});
    }
}

TEST(SafeCopy, ExistingDestinationIsReplacedOnlyWhenAllowed) {
    TempDir dir;
    const auto src = dir.path() / "IMG_3.JPG";
    write_file(src, "new bytes");
    const auto dst = dir.path() / "out" / "IMG_3.JPG";
    write_file(dst, "someone's photo");

    // A refusal has to leave both the old bytes and the folder listing as they were.
    auto refused = safe_stream_copy(
        src, dst, [] { return false; }, ExistingDestination::Refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Destination already exists: " + dst.string());
    EXPECT_EQ(read_file(dst), "someone's photo");
    EXPECT_EQ(names_in(dst.parent_path()), std::vector<std::string>{"IMG_3.JPG"});

    auto replaced = safe_stream_copy(
        src, dst, [] { return false; }, ExistingDestination::Replace);
    ASSERT_TRUE(replaced) << replaced.error().text();
    EXPECT_EQ(read_file(dst), "new bytes");
}

TEST(SafeCopy, TemporaryNameIsHiddenBesideTheDestination) {
    const auto tmp = temporary_path_for("/photos/out/IMG_4.JPG");
    // The same folder means the same file system, which a rename needs to be a single step.
    EXPECT_EQ(tmp.parent_path(), fs::path("/photos/out"));
    const std::string name = tmp.filename().string();
    // Between the hidden prefix and the four characters of .tmp stand 36 more that belong to this
    // one temporary.
    ASSERT_EQ(name.size(), std::string(".IMG_4.JPG.").size() + 36 + 4);
    EXPECT_EQ(name.rfind(".IMG_4.JPG.", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
}
