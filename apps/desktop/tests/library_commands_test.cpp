/*
 * Drives the library's browsing commands through Desktop with JSON arguments, against real files
 * in temporary folders. The tests write their files, add the folder as a root, and then list it
 * where they need asset ids or catalogued items, because those come from a listing. ok() yields
 * the result of a command that must succeed and failure() the error of one that must not. The
 * cases cover picture sizes, paired files, scopes, root removal, video probing, and what may be
 * shown or opened.
 */
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "command_support.hpp"
#include "support.hpp"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Desktop;

struct LibraryCommands : ::testing::Test {
    test::TempDir photos;
    std::string root;

    std::string add_root(Desktop& d) {
        // Symlinks are resolved because the tests compare returned paths as plain strings; a
        // temporary folder reached through a link would otherwise be spelled two ways. canonical()
        // needs the folder to exist.
        root = fs::canonical(photos.path()).string();
        d.ok("library_add_root", {{"path", root}});
        return root;
    }
};

// A JPEG whose Exif directory states a pixel size of its own, as software that resized the photo
// without rewriting it leaves behind.
test::Bytes with_exif_size(const test::Bytes& jpeg, uint32_t width, uint32_t height) {
    // Low byte first, as the "II" mark in the TIFF header announces: a width of 1000 is 0x03E8 and
    // is written E8 03 00 00.
    auto le16 = [](test::Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v & 0xFF), uint8_t(v >> 8)}); };
    auto le32 = [&](test::Bytes& b, uint32_t v) {
        le16(b, uint16_t(v & 0xFFFF)), le16(b, uint16_t(v >> 16));
    };
    test::Bytes tiff = {'I', 'I', 42, 0};
    // IFD0 starts right after the 8-byte header. Its count (2), one entry (12) and next-directory
    // offset (4) end at 8 + 18 = 26, which is the offset the Exif pointer gives. Adding an entry
    // to IFD0 would move that offset by 12.
    le32(tiff, 8);
    le16(tiff, 1);  // IFD0: the Exif pointer
    le16(tiff, 0x8769), le16(tiff, 4), le32(tiff, 1), le32(tiff, 26);
    le32(tiff, 0);
    le16(tiff, 2);  // Exif IFD at 26: PixelXDimension, PixelYDimension
    le16(tiff, 0xA002), le16(tiff, 4), le32(tiff, 1), le32(tiff, width);
    le16(tiff, 0xA003), le16(tiff, 4), le32(tiff, 1), le32(tiff, height);
    le32(tiff, 0);
    // A JPEG segment length counts its own 2 bytes and the 6 of "Exif\0\0", but not the marker.
    // The TIFF part is 26 + 30 = 56 bytes, so the length is 64.
    const size_t length = 2 + 6 + tiff.size();
    // The segment goes between the start-of-image marker, which is the first 2 bytes, and the
    // untouched rest of the photo. The input must hold at least those 2 bytes.
    test::Bytes out(jpeg.begin(), jpeg.begin() + 2);
    // JPEG lengths are big-endian, unlike the little-endian TIFF data inside the segment: 64 is
    // written 00 40.
    out.insert(out.end(),
               {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length & 0xFF), 'E', 'x', 'i', 'f', 0, 0});
    out.insert(out.end(), tiff.begin(), tiff.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// The photo's own header is its size: EXIF sizes go missing or stale.
TEST_F(LibraryCommands, DetailsGiveTheSizeOfThePictureItself) {
    Desktop d;
    // The stale size is exactly a third of the real one, 3000 / 3 = 1000 and 2616 / 3 = 872, so
    // the proportions agree and just the pixel counts can tell which source was read.
    struct Case {
        const char* name;
        test::Bytes bytes;
        uint32_t width, height;
    } cases[] = {
        {"no_exif_size.jpg", test::encode(test::marked_pixels(6000, 4000), "jpg"), 6000, 4000},
        {"stale_exif_size.jpg",
         with_exif_size(test::encode(test::marked_pixels(3000, 2616), "jpg"), 1000, 872), 3000, 2616},
    };
    for (const auto& c : cases)
        photos.write(std::string("shoot/") + c.name, c.bytes);
    add_root(d);
    const auto listing = d.ok("library_list_folder", {{"path", root + "/shoot"}});
    ASSERT_EQ(listing["files"].size(), 2u);
    for (const auto& file : listing["files"]) {
        const auto details = d.ok("library_asset_details", {{"assetId", file["asset_id"]}});
        const std::string name = details["name"];
        SCOPED_TRACE(name);
        // Cases are matched by name, so the test does not depend on the order of the listing. The
        // assertion after it stops an unknown name from dereferencing the end pointer.
        const auto* c =
            std::find_if(std::begin(cases), std::end(cases), [&](const Case& k) { return name == k.name; });
        ASSERT_NE(c, std::end(cases));
        EXPECT_EQ(details["width"], c->width);
        EXPECT_EQ(details["height"], c->height);
    }
}

TEST_F(LibraryCommands, BrowseAFolderFromRootToDetails) {
    Desktop d;
    photos.write("a/IMG_1.JPG", "jpeg");
    photos.write("a/IMG_1.CR3", "raw");
    photos.write("a/IMG_2.JPG", "jpeg");
    // The extra level makes `sub` report subfolders of its own in the listing below.
    fs::create_directories(photos.path() / "a" / "sub" / "deeper");
    add_root(d);

    const auto roots = d.ok("library_roots");
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]["root"]["path"], root);
    EXPECT_EQ(roots[0]["available"], true);
    EXPECT_EQ(roots[0]["has_subfolders"], true);

    const auto listing = d.ok("library_list_folder", {{"path", root + "/a"}});
    EXPECT_EQ(listing["crumbs"].size(), 2u);
    // Three files make two entries: the JPG and CR3 named IMG_1 form one asset, whose details then
    // list both files.
    ASSERT_EQ(listing["files"].size(), 2u);
    EXPECT_EQ(listing["folders"],
              json::parse(R"([{"name":"sub","path":")" + root + R"(/a/sub","has_subfolders":true}])"));
    const std::string pair_id = listing["files"][0]["asset_id"];
    const std::string single_id = listing["files"][1]["asset_id"];

    EXPECT_EQ(d.ok("library_list_subfolders", {{"path", root + "/a"}}), listing["folders"]);
    const auto details = d.ok("library_asset_details", {{"assetId", pair_id}});
    EXPECT_EQ(details["files"].size(), 2u);
    EXPECT_EQ(d.failure("library_asset_details", {{"assetId", "nope"}})["code"], "NOT_FOUND");

    // Entries keep the order asked for and leave out unknown ids.
    const auto entries = d.ok("library_entries", {{"assetIds", {single_id, "unknown", pair_id}}});
    // The ids were asked for in the reverse of the listing's order, so a reply that fell back to
    // that order would fail here.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["asset_id"], single_id);
    EXPECT_EQ(entries[1]["asset_id"], pair_id);

    // The text begins with the library folder but resolves to its parent, so comparing prefixes of
    // the raw path would wrongly let it through.
    EXPECT_EQ(d.failure("library_list_folder", {{"path", photos.str() + "/../"}})["message"],
              "This folder is not in the library");
    // This path lies inside the root, so it passes the library check and fails on opening. The
    // test fixes just the start of the message.
    const auto missing = d.failure("library_list_folder", {{"path", root + "/gone"}});
    EXPECT_TRUE(missing["message"].get<std::string>().starts_with("Cannot open this folder: ")) << missing;
}

TEST_F(LibraryCommands, ScopeIsOnlyCreatedWhenAskedAndThenStays) {
    Desktop d;
    photos.write("shoot/IMG_1.JPG", "jpeg");
    add_root(d);
    const json look = {{"path", root + "/shoot"}, {"create", false}};
    // Null shows that looking neither finds nor creates a session. The same request at the end
    // must return the session made in between.
    EXPECT_TRUE(d.ok("library_scope", look).is_null());
    const auto created = d.ok("library_scope", {{"path", root + "/shoot"}, {"create", true}});
    EXPECT_EQ(created["kind"], "folder");
    EXPECT_EQ(created["folder"], root + "/shoot");
    EXPECT_EQ(d.ok("library_scope", look)["session_id"], created["session_id"]);
}

TEST_F(LibraryCommands, RemovingARootKeepsTheFolderAndRefusesASecondTime) {
    Desktop d;
    photos.write("IMG_1.JPG", "jpeg");
    add_root(d);
    // Read before the removal, since the second attempt needs the id of a root that is no longer
    // listed.
    const std::string id = d.ok("library_roots")[0]["root"]["id"];
    EXPECT_TRUE(d.ok("library_remove_root", {{"id", id}}).is_null());
    EXPECT_TRUE(fs::exists(photos.path() / "IMG_1.JPG"));
    EXPECT_EQ(d.failure("library_remove_root", {{"id", id}})["message"],
              "Library root with ID '" + id + "' was not found");
}

TEST_F(LibraryCommands, NewVideosAreProbedOnceAndAFailedProbeIsNotRetried) {
    // Atomic, so the count holds even if the probe is called from another thread.
    std::atomic<int> probes = 0;
    Desktop d([&](const std::string& path) -> std::optional<core::model::VideoInfo> {
        ++probes;
        if (path.ends_with("broken.mp4")) return std::nullopt;
        core::model::VideoInfo info;
        info.duration_ms = 4200;
        return info;
    });
    photos.write("clips/good.mp4", "video");
    photos.write("clips/broken.mp4", "video");
    add_root(d);
    const auto listing = d.ok("library_list_folder", {{"path", root + "/clips"}});
    ASSERT_EQ(listing["files"].size(), 2u);
    for (const auto& f : listing["files"]) {
        if (f["name"] == "good.mp4")
            EXPECT_EQ(f["duration_ms"], 4200);
        else
            EXPECT_TRUE(f["duration_ms"].is_null());
    }
    // One call for each video. The count must still be 2 after the second listing, which shows
    // that the failure is remembered as well as the success.
    EXPECT_EQ(probes, 2);
    d.ok("library_list_folder", {{"path", root + "/clips"}});
    EXPECT_EQ(probes, 2);
}

TEST_F(LibraryCommands, WithoutAProbeVideosWaitForALaterListing) {
    photos.write("clips/good.mp4", "video");
    // Declared outside both Desktops so that the catalogue outlives the first and carries its root
    // and video over to the second.
    test::Catalogue shared;
    {
        Desktop d;
        // Swapped in before add_root(), so that the root is recorded in the shared catalogue.
        d.state->db = shared.db;
        add_root(d);
        d.ok("library_list_folder", {{"path", root + "/clips"}});
    }
    int probes = 0;
    Desktop later([&](const std::string&) -> std::optional<core::model::VideoInfo> {
        ++probes;
        return core::model::VideoInfo{};
    });
    later.state->db = shared.db;
    // No root is added here: it comes from the shared catalogue. A probe count of 1 shows that the
    // earlier listing did not mark the video as already tried.
    later.ok("library_list_folder", {{"path", root + "/clips"}});
    EXPECT_EQ(probes, 1);
}

TEST_F(LibraryCommands, OnlyLibraryItemsAreShownAndOnlySafeOnesOpened) {
    Desktop d;
    const auto photo = photos.write("IMG_1.JPG", "jpeg");
    const auto script = photos.write("run.sh", "#!/bin/sh\n");
    chmod(script.c_str(), 0755);
    const auto launcher = photos.write("App.desktop", "[Desktop Entry]\n");
    const auto text = photos.write("notes.txt", "uncatalogued");
    test::TempDir elsewhere;
    const auto outside = elsewhere.write("IMG_9.JPG", "jpeg");
    add_root(d);
    // Catalogues the photo, which opening it requires; being inside the root is not enough, as the
    // three refusals further down show.
    d.ok("library_list_folder", {{"path", root}});

    EXPECT_TRUE(d.ok("library_reveal", {{"path", photo}}).is_null());
    EXPECT_TRUE(d.ok("library_open_default", {{"path", photo}}).is_null());
    EXPECT_TRUE(d.ok("library_open_default", {{"path", root}}).is_null());
    // A photo and a folder, both kinds that may be opened inside the library, are refused here
    // because of where they are.
    for (const auto& path : {outside, elsewhere.str()}) {
        EXPECT_EQ(d.failure("library_reveal", {{"path", path}})["message"],
                  "This item is not in the library");
        EXPECT_EQ(d.failure("library_open_default", {{"path", path}})["message"],
                  "This item is not in the library");
    }
    for (const auto& path : {script, launcher, text}) {
        EXPECT_EQ(d.failure("library_open_default", {{"path", path}})["message"],
                  "Only folders and catalogued photos or videos can be opened")
            << path;
    }
    // The recorder holds the accepted requests alone, in order and with resolved paths, so a
    // refused path that still reached the opener would show up as an extra entry.
    EXPECT_EQ(d.opens->revealed, std::vector<std::string>{fs::canonical(photo).string()});
    EXPECT_EQ(d.opens->opened, (std::vector<std::string>{fs::canonical(photo).string(), root}));
}

}  // namespace
}  // namespace corvane::desktop
