/*
 * Tests unpack_tar_gz on small archives written by write_tar_gz into a temporary folder. The first
 * test runs a table of refused and accepted archives, then walks the folder to see what was left
 * on disk. The second checks that certain folders inside an archive are left out while the rest is
 * unpacked.
 */
#include "corvane/platform/archive.hpp"

#include <gtest/gtest.h>

#include "corvane/platform/fetch_error.hpp"
#include "fetch_fixtures.hpp"
#include "support.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;
using test::TempDir;

TEST(ArchiveUnpack, RefusesHostileEntriesAndWritesNothingOutside) {
    using T = TarEntry::Type;
    // The cap limits the sum of the file sizes, not each file: 5 + 6 = 11 bytes fail against a cap
    // of 10, and 5 + 5 = 10 just pass. Some refused archives begin with a harmless entry, so the
    // refusal must also work midway.
    struct Case {
        const char* what;
        std::vector<TarEntry> entries;
        uint64_t cap;
        std::optional<std::string> error;  // Corrupt message; none: accepted
    } cases[] = {
        {"parent component",
         {{"ok", T::File, "1", {}}, {"../evil", T::File, "x", {}}},
         100,
         "unsafe path ../evil"},
        {"parent inside", {{"a/../../evil", T::File, "x", {}}}, 100, "unsafe path a/../../evil"},
        {"absolute", {{"/evil", T::File, "x", {}}}, 100, "unsafe path /evil"},
        {"symlink", {{"link", T::Symlink, "", "../.."}}, 100, "Symlink entry link"},
        {"hard link", {{"ok", T::File, "1", {}}, {"hard", T::HardLink, "", "ok"}}, 100, "Link entry hard"},
        {"device", {{"null", T::CharDevice, "", {}}}, 100, "Char entry null"},
        {"fifo", {{"pipe", T::Fifo, "", {}}}, 100, "Fifo entry pipe"},
        {"one byte over the cap",
         {{"a", T::File, "12345", {}}, {"b", T::File, "123456", {}}},
         10,
         "archive larger than the pack"},
        {"exactly the cap", {{"a", T::File, "12345", {}}, {"d/b", T::File, "12345", {}}}, 10, std::nullopt},
        {"dot components", {{"./x/./y", T::File, "1", {}}, {"./d", T::Dir, "", {}}}, 10, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto staging = dir.path() / "models" / ".staging" / "pack";
        fs::create_directories(staging);
        const auto archive = dir.path() / "a.tar.gz";
        test::write_tar_gz(archive, c.entries);
        const auto got = unpack_tar_gz(archive, staging, c.cap);
        if (!c.error) {
            EXPECT_TRUE(got.ok()) << c.what << ": " << fetch_error_text(got.error());
        } else {
            // A fatal assertion, because the next line reads the error, which exists only on
            // failure.
            ASSERT_FALSE(got.ok()) << c.what;
            EXPECT_EQ(got.error(), (fetch_error(FetchFailure::Corrupt, *c.error))) << c.what;
        }
        // Nothing beside the staging folder, and no link or device inside it.
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            const auto rel = e.path().lexically_relative(dir.path()).string();
            EXPECT_TRUE(rel == "a.tar.gz" || rel == "models" || rel.starts_with("models/.staging"))
                << c.what << ": " << rel;
            // is_symlink looks at the entry itself, whereas is_regular_file and is_directory
            // follow a link, so the next check alone would accept a link to a file.
            EXPECT_FALSE(e.is_symlink()) << rel;
            EXPECT_TRUE(e.is_regular_file() || e.is_directory()) << rel;
        }
        // Only the case over the cap has a top-level "b", so this holds for the other cases too;
        // "d/b" lies in a subfolder.
        EXPECT_FALSE(fs::exists(staging / "b")) << c.what << ": the file over the cap was written";
    }
}

TEST(ArchiveUnpack, SkipsTheArchivesOwnCompiledAndCacheFolders) {
    TempDir dir;
    const auto archive = dir.path() / "a.tar.gz";
    // The "./" before .cache checks that the skipping also works when the path is spelled with a
    // dot component. The total size is far below the cap, so the cap plays no part here.
    test::write_tar_gz(archive, {{"m.onnx", TarEntry::Type::File, "model", {}},
                                 {".compiled/x", TarEntry::Type::File, "stale", {}},
                                 {"./.cache/tags", TarEntry::Type::File, "stale", {}}});
    // The "out" folder does not exist yet; unpacking has to create it.
    const auto got = unpack_tar_gz(archive, dir.path() / "out", 100);
    ASSERT_TRUE(got.ok()) << fetch_error_text(got.error());
    EXPECT_TRUE(fs::exists(dir.path() / "out" / "m.onnx"));
    EXPECT_FALSE(fs::exists(dir.path() / "out" / ".compiled"));
    EXPECT_FALSE(fs::exists(dir.path() / "out" / ".cache"));
}

}  // namespace
}  // namespace corvane::platform
