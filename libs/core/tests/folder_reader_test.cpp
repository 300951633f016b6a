// A read that fails part-way through a folder hides only itself, never the entries after it.
#include <cerrno>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "corvane/core/library/folder_reader.hpp"
#include "corvane/core/library/listing.hpp"
#include "corvane/core/library/navigation.hpp"
#include "corvane/core/library/roots.hpp"
#include "support.hpp"

using namespace corvane::core;
using namespace corvane::core::library;
namespace fs = std::filesystem;

namespace {

int reads = 0;
int failing_read = 0;  // the read that fails; 0: none

// readdir, except that the read numbered `failing_read` fails with EIO.
struct dirent* faulty_readdir(DIR* dir) {
    if (++reads == failing_read) {
        errno = EIO;
        return nullptr;
    }
    return ::readdir(dir);
}

struct dirent* broken_readdir(DIR*) {
    errno = EIO;
    return nullptr;
}

class FolderReader : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = fs::canonical(cat.dir.path()).string() + "/lib";
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"})
            cat.dir.write(std::string("lib/") + name, "x");
        for (const char* name : {"A", "B", "C"})
            fs::create_directories(folder + "/sub/" + name);
        ASSERT_TRUE(add_root(*cat.db, folder));
    }
    void TearDown() override { set_entry_reader(nullptr); }
    void fail_read(int n) {
        reads = 0;
        failing_read = n;
        set_entry_reader(&faulty_readdir);
    }
    corvane::test::Catalogue cat;
    std::string folder;
};

}  // namespace

TEST_F(FolderReader, AFailedReadPartWaySkipsOnlyThatRead) {
    // The first reads give "." and ".." and the first names; every later read failing once in turn
    // must still leave the whole folder listed.
    for (int n = 1; n <= 7; ++n) {
        fail_read(n);
        auto listed = list_folder(*cat.db, folder);
        ASSERT_TRUE(listed) << listed.error().text();
        std::set<std::string> names;
        for (const auto& f : listed->files)
            names.insert(f.name);
        EXPECT_EQ(names, (std::set<std::string>{"a.jpg", "b.jpg", "c.jpg", "d.jpg"}))
            << "read " << n << " failed";

        fail_read(n);
        auto subs = subfolders(folder + "/sub");
        ASSERT_TRUE(subs) << subs.error().text();
        EXPECT_EQ(subs->size(), 3u) << "read " << n << " failed";
    }
}

TEST_F(FolderReader, AFolderWhoseReadsAlwaysFailEndsInsteadOfLoopingForever) {
    set_entry_reader(&broken_readdir);
    std::error_code ec;
    EXPECT_TRUE(folder_entries(folder, ec).empty());
    EXPECT_FALSE(ec);

    EXPECT_TRUE(folder_entries(folder + "/missing", ec).empty());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}
