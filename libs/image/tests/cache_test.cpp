/*
 * Exercises the thumbnail cache on real temporary folders: size words, key checks, direct and
 * queued writes, reads, and the sweep of leftover temporaries. Entries live at v1/<key>/<size>.jpg
 * under the root, and several tests list those folders to show that nothing else was left behind.
 * Queued writes are readable at once but reach the disk later, so tests wait for them or end the
 * cache before looking at files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corvane/image/cache.hpp"
#include "support.hpp"

namespace corvane::image {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// Directory order is unspecified, so the names are sorted to compare with a fixed list.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A file that cannot be opened reads as an empty string, so a missing entry shows up as a mismatch
// and not as an exception.
std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ThumbnailSizeWords, ParseNamesAndBounds) {
    // A size is accepted as its name in any letter case or as its bound in pixels. Surrounding
    // spaces are not trimmed, and a number that is no size's bound, such as 320, is refused.
    struct Case {
        const char* text;
        std::optional<ThumbnailSize> size;
    } cases[] = {
        {"grid", ThumbnailSize::Grid},
        {"GRID", ThumbnailSize::Grid},
        {"Grid", ThumbnailSize::Grid},
        {"480", ThumbnailSize::Grid},
        {"160", ThumbnailSize::Micro},
        {"micro", ThumbnailSize::Micro},
        {"PREVIEW", ThumbnailSize::Preview},
        {"1920", ThumbnailSize::Preview},
        {" grid", std::nullopt},
        {"grid ", std::nullopt},
        {"thumb", std::nullopt},
        {"320", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thumbnail_size_from_str_opt(c.text), c.size) << c.text;
    EXPECT_EQ(thumbnail_size_bound(ThumbnailSize::Micro), 160u);
    EXPECT_EQ(thumbnail_size_bound(ThumbnailSize::Grid), 480u);
    EXPECT_EQ(thumbnail_size_bound(ThumbnailSize::Preview), 1920u);
}

TEST(ThumbnailCacheKeys, OnlyKeysThatStayInTheirFolder) {
    test::TempDir dir;
    ThumbnailCache cache(dir.str());
    const std::vector<uint8_t> bytes = {1, 2, 3};
    // Letters, digits, hyphen and underscore pass, up to 128 characters. A dot alone is enough to
    // refuse a key, and so are a percent sign and bytes outside ASCII.
    struct Case {
        std::string key;
        bool valid;
    } cases[] = {
        {"abc-DEF_123", true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {"a/b", false},
        {"..", false},
        {"a.b", false},
        {"a b", false},
        {"a%2e", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto stored = cache.store(c.key, ThumbnailSize::Grid, bytes);
        EXPECT_EQ(stored.ok(), c.valid);
        // The three stored bytes are no JPEG, yet get_cached finds them: it answers for the
        // entry's presence, while read() also checks the content.
        EXPECT_EQ(cache.get_cached(c.key, ThumbnailSize::Grid).has_value(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(stored.error().code, core::AppErrorCode::InvalidInput);
            EXPECT_EQ(stored.error().message,
                      "Invalid asset_id for thumbnail cache (path traversal prevented): " + c.key);
            EXPECT_FALSE(stored.error().details);
        }
    }
    // Nothing but the valid keys' folders was made.
    EXPECT_EQ(names_in(dir.path() / "v1").size(), 2u);
}

TEST(ThumbnailCacheStore, ReplacesWholeFilesAndLeavesNoTemporary) {
    test::TempDir dir;
    ThumbnailCache cache((dir.path() / "thumbnails").string());
    EXPECT_FALSE(cache.get_cached("a_v1", ThumbnailSize::Micro));

    auto first = cache.store("a_v1", ThumbnailSize::Micro, {'o', 'l', 'd'});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, (dir.path() / "thumbnails" / "v1" / "a_v1" / "micro.jpg").string());
    auto second = cache.store("a_v1", ThumbnailSize::Micro, {'n', 'e', 'w', '!'});
    ASSERT_TRUE(second);
    EXPECT_EQ(content(*second), "new!");
    // An empty entry is still stored and found by get_cached; it is read() that would turn it
    // away.
    auto preview = cache.store("a_v1", ThumbnailSize::Preview, {});
    ASSERT_TRUE(preview);
    EXPECT_EQ(cache.get_cached("a_v1", ThumbnailSize::Preview), *preview);
    // The listing would also show a temporary, so this proves that the replaced micro entry left
    // none.
    EXPECT_EQ(names_in(dir.path() / "thumbnails" / "v1" / "a_v1"),
              (std::vector<std::string>{"micro.jpg", "preview.jpg"}));
}

TEST(ThumbnailCacheStore, FailedRenameRemovesItsTemporary) {
    test::TempDir dir;
    ThumbnailCache cache(dir.str());
    // A non-empty folder where the entry belongs: the rename cannot replace it.
    fs::create_directories(dir.path() / "v1" / "k" / "grid.jpg" / "inside");
    // The bytes can still be written beside the entry, so the failure comes at the last step, when
    // a temporary already exists and has to be removed.
    auto stored = cache.store("k", ThumbnailSize::Grid, {1, 2, 3});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().code, core::AppErrorCode::IoError);
    EXPECT_EQ(stored.error().message, "Failed to atomically rename thumbnail cache file");
    EXPECT_TRUE(stored.error().details.has_value());
    EXPECT_EQ(names_in(dir.path() / "v1" / "k"), (std::vector<std::string>{"grid.jpg"}));
}

TEST(ThumbnailCacheStore, UnwritableRootIsAnError) {
    test::TempDir dir;
    const std::string file = dir.write("plain-file", "\x01");
    // The root is a plain file, so no folder can be made below it and the store fails before any
    // rename.
    ThumbnailCache cache(file);
    auto stored = cache.store("k", ThumbnailSize::Grid, {1});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, "Filesystem I/O error occurred");
}

// The width changes the encoded bytes, which gives tests two valid JPEGs they can tell apart. They
// must be real JPEGs because read() refuses anything else.
Bytes jpeg_fixture(uint32_t seed_width = 64) {
    return test::encode(test::marked_pixels(seed_width, 48, true), "jpg");
}

TEST(ThumbnailCacheStoreLater, EntryIsReadAtOnceAndLandsWholeOnDisk) {
    test::TempDir dir;
    ThumbnailCache cache(dir.str());
    const Bytes bytes = jpeg_fixture();
    cache.store_later("a_v1", ThumbnailSize::Grid, bytes);
    // Whether the write is under way or done, the entry reads as the bytes handed over.
    EXPECT_EQ(cache.read("a_v1", ThumbnailSize::Grid), bytes);
    // Without this wait the file might not be there yet, and the checks on disk below would depend
    // on timing.
    cache.wait_for_writes();
    const auto path = cache.get_cached("a_v1", ThumbnailSize::Grid);
    ASSERT_TRUE(path);
    EXPECT_EQ(content(*path), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(names_in(dir.path() / "v1" / "a_v1"), (std::vector<std::string>{"grid.jpg"}));
    // From the file now, as another process would find it.
    EXPECT_EQ(ThumbnailCache(dir.str()).read("a_v1", ThumbnailSize::Grid), bytes);
}

TEST(ThumbnailCacheStoreLater, TheLatestWriteOfAnEntryWins) {
    const Bytes older = jpeg_fixture(64);
    const Bytes newer = jpeg_fixture(96);
    ASSERT_NE(older, newer);
    struct Case {
        const char* name;
        // Either way the newer bytes must win: a direct store must not be overwritten afterwards
        // by the older write that was queued before it.
        bool newer_stored_directly;
    } cases[] = {{"both queued", false}, {"queued, then stored directly", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // Declared after `dir`, so it is destroyed first and its writes end while the folder still
        // exists.
        ThumbnailCache cache(dir.str());
        // Many writes queued first, so the older one is still waiting when the newer one comes.
        for (int i = 0; i < 20; ++i)
            cache.store_later("k" + std::to_string(i), ThumbnailSize::Grid, older);
        cache.store_later("a_v1", ThumbnailSize::Grid, older);
        if (c.newer_stored_directly) {
            ASSERT_TRUE(cache.store("a_v1", ThumbnailSize::Grid, newer));
        } else {
            cache.store_later("a_v1", ThumbnailSize::Grid, newer);
        }
        EXPECT_EQ(cache.read("a_v1", ThumbnailSize::Grid), newer);
        cache.wait_for_writes();
        // Checked again after the wait: a late write of the older bytes would pass the read above
        // and show only here.
        EXPECT_EQ(content(cache.get_cache_path("a_v1", ThumbnailSize::Grid)),
                  std::string(newer.begin(), newer.end()));
    }
}

TEST(ThumbnailCacheStoreLater, WritesHandedOverAreFinishedWhenTheCacheEnds) {
    test::TempDir dir;
    const Bytes bytes = jpeg_fixture();
    {
        // The inner scope ends the cache without wait_for_writes, so its destructor has to finish
        // the ten writes. The reopened cache can find them only on disk.
        ThumbnailCache cache(dir.str());
        for (int i = 0; i < 10; ++i)
            cache.store_later("k" + std::to_string(i), ThumbnailSize::Micro, bytes);
    }
    ThumbnailCache reopened(dir.str());
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(reopened.read("k" + std::to_string(i), ThumbnailSize::Micro), bytes) << i;
}

TEST(ThumbnailCacheRead, OnlyWholeJpegsAreServed) {
    const Bytes whole = jpeg_fixture();
    // Bytes after the JPEG's end do not spoil it, and the entry is served with its padding still
    // attached, as the comparison with c.entry shows.
    Bytes padded = whole;
    padded.resize(whole.size() + 300, 0);
    struct Case {
        const char* name;
        Bytes entry;
        bool served;
    } cases[] = {
        {"whole", whole, true},
        {"whole, zero padding after its end", padded, true},
        {"empty", {}, false},
        {"cut short", Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)), false},
        {"zero-filled", Bytes(whole.size(), 0), false},
        {"not a JPEG", Bytes(whole.size(), 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        ThumbnailCache cache(dir.str());
        // Written straight to the entry's path, past the cache, so the cache meets damage it did
        // not make itself.
        dir.write("v1/a_v1/grid.jpg", std::string(c.entry.begin(), c.entry.end()));
        const auto read = cache.read("a_v1", ThumbnailSize::Grid);
        EXPECT_EQ(read.has_value(), c.served);
        if (c.served && read) {
            EXPECT_EQ(*read, c.entry);
        }
    }
}

TEST(ThumbnailCacheStart, RemovesLeftoverTemporariesOnly) {
    test::TempDir dir;
    ThumbnailCache cache(dir.str());
    ASSERT_TRUE(cache.store("a_v1", ThumbnailSize::Grid, {1}));
    const fs::path key = dir.path() / "v1" / "a_v1";
    // Temporaries sit beside their entries under a leading dot and a .tmp ending. One is placed
    // next to a finished entry, the other in a folder this cache never wrote to.
    dir.write("v1/a_v1/.grid_0b7e8a6c-1f0e-4b8e-9d1a-3c2b1a0f9e8d_4242.tmp", "\x01");
    dir.write("v1/b_v2/.preview_5a1d2c3b-0000-4000-8000-000000000000_17.tmp", "\x01");
    dir.write("v1/b_v2/notes.txt", "\x01");
    // Both temporaries are counted across the two folders, while the finished entry and the
    // unrelated notes.txt stay.
    EXPECT_EQ(cache.remove_leftover_temporaries(), 2u);
    EXPECT_EQ(names_in(key), (std::vector<std::string>{"grid.jpg"}));
    EXPECT_EQ(names_in(dir.path() / "v1" / "b_v2"), (std::vector<std::string>{"notes.txt"}));
    // A cache that was never written to has nothing to sweep.
    EXPECT_EQ(ThumbnailCache((dir.path() / "none").string()).remove_leftover_temporaries(), 0u);
}

}  // namespace
}  // namespace corvane::image
