/*
 * Checks how the file_ops helpers answer about paths and look after descriptors, using small
 * temporary folders and tables of expected results. The single-path check, the check of the name
 * itself and the open run over the same cases, and the query for many paths is then held against
 * the single-path one. The last tests follow ownership of a descriptor through a move and a close,
 * and a batch handed over to be closed elsewhere. Where errno is examined it is zeroed first,
 * because a successful call need not reset it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/core/fs_util.hpp"
#include "support.hpp"

using namespace corvane::core;
namespace fs = std::filesystem;

TEST(FsUtil, WhatIsAtAPath) {
    corvane::test::TempDir dir;
    const std::string photo = dir.write("photo.jpg", "bytes");
    fs::create_directories(dir.path() / "folder");
    // The target is never created, so following this link fails although the name itself is taken.
    fs::create_symlink(dir.path() / "gone.jpg", dir.path() / "dangling.jpg");
    fs::create_symlink(photo, dir.path() / "link.jpg");
    struct Case {
        const char* name;
        std::string path;
        bool reachable;  // path_exists: links followed
        bool taken;      // entry_exists: the name itself
        bool opens;      // open_regular_file
    };
    const Case cases[] = {
        {"regular file", photo, true, true, true},
        {"folder", (dir.path() / "folder").string(), true, true, false},
        {"link to a file", (dir.path() / "link.jpg").string(), true, true, true},
        {"dangling link", (dir.path() / "dangling.jpg").string(), false, true, false},
        {"missing", dir.file("missing.jpg"), false, false, false},
        {"under a missing folder", dir.file("nowhere/photo.jpg"), false, false, false},
        // The system would stop reading the name at the NUL, at the photo's own name.
        {"name holding a NUL", photo + std::string("\0.txt", 5), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file_ops::path_exists(c.path), c.reachable);
        EXPECT_EQ(file_ops::entry_exists(c.path), c.taken);
        // Cleared so that a value left behind by the two checks above cannot satisfy the errno
        // check below.
        errno = 0;
        const auto fd = file_ops::open_regular_file(c.path, O_RDONLY);
        EXPECT_EQ(static_cast<bool>(fd), c.opens);
        if (!c.opens) {
            EXPECT_NE(errno, 0);
        }
    }
    errno = 0;
    // With the NUL as the very last character, the C string is exactly the photo's own path, so
    // only the full length of the string tells the two apart.
    EXPECT_FALSE(file_ops::path_exists(photo + std::string("\0", 1)));
    EXPECT_EQ(errno, EINVAL);
}

// Asked together, paths answer as each would alone: in a folder read whole (many asked), in one
// looked at file by file (few asked), and for paths no folder reading can answer.
TEST(FsUtil, ManyPathsAnswerAsEachAlone) {
    corvane::test::TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i)
        paths.push_back(dir.write("IMG_" + std::to_string(i) + ".JPG", "bytes"));
    const std::string photo = paths.front();
    fs::create_directories(dir.path() / "folder.jpg");
    fs::create_symlink(dir.path() / "gone.jpg", dir.path() / "dangling.jpg");
    fs::create_symlink(photo, dir.path() / "link.jpg");
    fs::create_directories(dir.path() / "few");
    // This folder is asked about just two names, one present and one missing, against the dozen
    // and more in its parent.
    const std::string few = dir.write("few/one.jpg", "bytes");
    struct Case {
        std::string path;
        bool exists;
    };
    const std::vector<Case> cases = {
        {photo, true},
        {(dir.path() / "folder.jpg").string(), true},
        {(dir.path() / "link.jpg").string(), true},
        {(dir.path() / "dangling.jpg").string(), false},
        {dir.file("missing.jpg"), false},
        {dir.file("nowhere/photo.jpg"), false},
        {few, true},
        {dir.file("few/gone.jpg"), false},
        {photo + std::string("\0.txt", 5), false},
        {"/", true},
        {"relative-name.jpg", false},
    };
    for (const auto& c : cases)
        paths.push_back(c.path);
    // The answers are looked up by path, so a repeated path must not disturb the answer already
    // given for it.
    paths.push_back(photo);  // asked twice
    const auto answers = file_ops::paths_exist(paths);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Has to be an ASSERT: at() throws on a path that got no answer.
        ASSERT_TRUE(answers.contains(c.path));
        EXPECT_EQ(answers.at(c.path), c.exists);
        EXPECT_EQ(answers.at(c.path), file_ops::path_exists(c.path));
    }
    // Also covers the twelve numbered photos, which are not in the table.
    for (const auto& p : paths)
        EXPECT_EQ(answers.at(p), file_ops::path_exists(p)) << p;
}

TEST(FsUtil, AnOwnedDescriptorIsClosedOnceAndReportsTheClose) {
    corvane::test::TempDir dir;
    const std::string photo = dir.write("photo.jpg", "bytes");
    file_ops::UniqueFd fd = file_ops::open_regular_file(photo, O_RDONLY);
    ASSERT_TRUE(fd);
    const int raw = fd.get();
    file_ops::UniqueFd moved = std::move(fd);
    // The source must be empty after the move. With two owners the number would be closed twice,
    // and the second close could hit an unrelated file that had since been given the same number.
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_EQ(moved.close(), 0);
    EXPECT_FALSE(moved);
    EXPECT_EQ(moved.close(), 0);  // nothing left to close
}

// Files handed over are closed on another thread; the wait returns once every one is, so that a
// removed file's space is given back by then.
TEST(FsUtil, FilesClosedLaterAreAllClosedOnceTheWaitReturns) {
    corvane::test::TempDir dir;
    std::vector<file_ops::UniqueFd> files;
    std::vector<int> numbers;
    for (int i = 0; i < 20; ++i) {
        const std::string path = dir.write("old" + std::to_string(i) + ".jpg", std::string(4096, 'x'));
        files.push_back(file_ops::open_regular_file(path, O_RDONLY));
        ASSERT_TRUE(files.back());
        numbers.push_back(files.back().get());
        // Unlinking an open file removes only its name; the space is held until the last
        // descriptor on it is closed.
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    file_ops::close_later(std::move(files));
    // An empty batch must be accepted and must not keep the wait from returning.
    file_ops::close_later({});
    file_ops::wait_closed_later();
    for (const int fd : numbers) {
        errno = 0;
        // A closed number gives EBADF only as long as nothing in the process has opened a file
        // since and been given that number again, so open nothing between the wait and this loop.
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << fd;
        EXPECT_EQ(errno, EBADF);
    }
}
