/*
 * Checks how loose files become photos: a role is found from the extension, then files of one
 * folder and stem are grouped into a RAW slot, a raster slot and a list of sidecars. No file is
 * opened or created, as the candidates are plain paths with made-up sizes and times. The tests
 * read results by index, so they also depend on the sorted order of the groups.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "corvane/core/pairing.hpp"

using corvane::core::model::FileRole;
using namespace corvane::core::pairing;

namespace {

// Size and time are the same for all candidates, so they can't influence which file wins a slot.
// The first pairing test checks that both values reach the result.
CandidateFile file(const std::string& path, FileRole role) {
    return CandidateFile{path, 10, 1000, role};
}

std::string path_of(const std::optional<CandidateFile>& f) {
    return f ? f->path : "<none>";
}

}  // namespace

TEST(DetectFileRole, ExtensionsByTable) {
    struct Case {
        const char* path;
        std::optional<FileRole> role;
    };
    // Just the part after the last dot of the file name counts, in any mix of upper and lower
    // case. A leading dot starts a hidden name, so .jpg has no extension, while ..jpg is the stem
    // "." with the extension .jpg. A dot in a folder name is ignored, as in /p.jpg/a, and a byte
    // that is not valid UTF-8 matches no table entry.
    const Case cases[] = {
        {"/p/IMG_0001.CR3", FileRole::Raw},
        {"/p/a.dng", FileRole::Raw},
        {"/p/a.DNG", FileRole::Raw},
        {"/p/a.Pef", FileRole::Raw},
        {"/p/a.jpeg", FileRole::Raster},
        {"/p/a.Heic", FileRole::Raster},
        {"/p/photo.tar.jpg", FileRole::Raster},
        {"/p/a.XMP", FileRole::Sidecar},
        {"/p/clip.braw", FileRole::Video},
        {"/p/clip.MOV", FileRole::Video},
        {"relative.webp", FileRole::Raster},
        {"/p/a.jpe", std::nullopt},
        {"/p/a.srw", std::nullopt},
        {"/p/a.mts", std::nullopt},
        {"/p/a.", std::nullopt},
        {"/p/noextension", std::nullopt},
        {"/p/.jpg", std::nullopt},
        {"/p/..jpg", FileRole::Raster},
        {"/p/jpg.d/", std::nullopt},
        {"/p/a.j\xffg", std::nullopt},
        {"/p.jpg/a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detect_file_role(c.path), c.role) << c.path;
    }
}

TEST(PairCandidates, RawRasterAndSidecarOfOneStemDifferingInCase) {
    const auto out = pair_candidates({
        file("/shoot/IMG_0001.CR3", FileRole::Raw),
        file("/shoot/IMG_0001.JPG", FileRole::Raster),
        file("/shoot/img_0001.xmp", FileRole::Sidecar),
    });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].folder, "/shoot");
    // The stem is stored in lower case because it is the grouping key, while the paths keep their
    // spelling so that they still name the files on disk.
    EXPECT_EQ(out[0].stem, "img_0001");
    EXPECT_EQ(path_of(out[0].raw), "/shoot/IMG_0001.CR3");
    EXPECT_EQ(path_of(out[0].raster), "/shoot/IMG_0001.JPG");
    ASSERT_EQ(out[0].sidecars.size(), 1u);
    EXPECT_EQ(out[0].sidecars[0].path, "/shoot/img_0001.xmp");
    EXPECT_EQ(out[0].raw->size, 10u);
    EXPECT_EQ(out[0].raw->modified_ms, 1000);
}

TEST(PairCandidates, FirstFileOfASlotWinsInInputOrder) {
    struct Case {
        const char* name;
        std::vector<CandidateFile> input;
        std::string raw;
        std::string raster;
    };
    // A file that finds its slot taken is left out and doesn't start a second photo, which is why
    // one group is expected each time. The slots are filled independently: in the last case the
    // RAW comes second and still gets its place, while e.tiff loses to E.JPEG.
    const Case cases[] = {
        {"two rasters",
         {file("/f/A.JPG", FileRole::Raster), file("/f/a.jpeg", FileRole::Raster)},
         "<none>",
         "/f/A.JPG"},
        {"two rasters reversed",
         {file("/f/a.jpeg", FileRole::Raster), file("/f/A.JPG", FileRole::Raster)},
         "<none>",
         "/f/a.jpeg"},
        {"two raws",
         {file("/f/B.NEF", FileRole::Raw), file("/f/b.dng", FileRole::Raw)},
         "/f/B.NEF",
         "<none>"},
        {"raster then raw",
         {file("/f/E.JPEG", FileRole::Raster), file("/f/e.dng", FileRole::Raw),
          file("/f/e.tiff", FileRole::Raster)},
         "/f/e.dng",
         "/f/E.JPEG"},
    };
    for (const auto& c : cases) {
        const auto out = pair_candidates(c.input);
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(path_of(out[0].raw), c.raw) << c.name;
        EXPECT_EQ(path_of(out[0].raster), c.raster) << c.name;
    }
}

TEST(PairCandidates, GroupsWithoutAPictureAreDropped) {
    // Stem c has just a sidecar and stem d a video with a sidecar, so neither has a RAW or raster
    // to show. F survives through its JPEG, and its video is not kept as a sidecar.
    const auto out = pair_candidates({
        file("/f/C.xmp", FileRole::Sidecar),
        file("/f/D.mp4", FileRole::Video),
        file("/f/d.xmp", FileRole::Sidecar),
        file("/f/F.jpg", FileRole::Raster),
        file("/f/F.mov", FileRole::Video),
    });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].stem, "f");
    EXPECT_TRUE(out[0].sidecars.empty());
    EXPECT_EQ(pair_candidates({}).size(), 0u);
}

TEST(PairCandidates, SortedByFolderComponentsThenStemBytes) {
    // Seven files give six groups, since img1.jpg and IMG1.nef share a stem. Stems compare byte by
    // byte and not as numbers, so img10 comes before img2.
    const auto out = pair_candidates({
        file("/p/b/a.jpg", FileRole::Raster),
        file("/p/a/z.jpg", FileRole::Raster),
        file("/p/a-b/c.jpg", FileRole::Raster),
        file("/q/img2.jpg", FileRole::Raster),
        file("/q/img10.jpg", FileRole::Raster),
        file("/q/img1.jpg", FileRole::Raster),
        file("/q/IMG1.nef", FileRole::Raw),
    });
    std::vector<std::pair<std::string, std::string>> keys;
    for (const auto& c : out)
        keys.emplace_back(c.folder, c.stem);
    // Component-wise, "/p/a" sorts before "/p/a-b" although '-' sorts before '/' as a byte.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/p/a", "z"}, {"/p/a-b", "c"}, {"/p/b", "a"}, {"/q", "img1"}, {"/q", "img10"}, {"/q", "img2"},
    };
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(path_of(out[3].raw), "/q/IMG1.nef");
}

// The folder is worked out from the text; it must be what the path's own parent_path gives.
TEST(PairCandidates, TheFolderIsThePathsParent) {
    // The inputs cover the places where cutting at the last slash goes wrong: no slash, a slash at
    // the root, and doubled slashes. The folder isn't normalised, so /a/b/./c.jpg gives /a/b/.
    // with its dot.
    for (const std::string path :
         {"/shoot/a.jpg", "a.jpg", "/a.jpg", "/shoot//a.jpg", "//a.jpg", "rel/dir/a.jpg", "/a/b/./c.jpg"}) {
        const auto out = pair_candidates({file(path, FileRole::Raster)});
        ASSERT_EQ(out.size(), 1u) << path;
        EXPECT_EQ(out[0].folder, std::filesystem::path(path).parent_path().native()) << path;
    }
}

TEST(PairCandidates, SameStemInDifferentFoldersStaysApart) {
    const auto out = pair_candidates({
        file("/a/x.jpg", FileRole::Raster),
        file("/b/X.NEF", FileRole::Raw),
        file("x.png", FileRole::Raster),
    });
    ASSERT_EQ(out.size(), 3u);
    // The file without a folder has an empty folder text, which sorts before the others.
    EXPECT_EQ(out[0].folder, "");
    EXPECT_EQ(path_of(out[1].raster), "/a/x.jpg");
    EXPECT_EQ(path_of(out[2].raw), "/b/X.NEF");
}

TEST(PairCandidates, InvalidUtf8StemsGroupByTheirReplacedText) {
    const auto out = pair_candidates({
        file("/f/\xff.JPG", FileRole::Raster),
        file("/f/\xfe.nef", FileRole::Raw),
        file("/f/.hidden.xmp", FileRole::Sidecar),
        file("/f/.HIDDEN.jpg", FileRole::Raster),
    });
    // The bytes ff and fe never occur in UTF-8, so each becomes the same replacement character.
    // The hidden files pair by their lowered stem, and the dot sorts them before the replacement
    // character's first byte, ef.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].stem, ".hidden");
    EXPECT_EQ(out[0].sidecars.size(), 1u);
    // Both stems read as U+FFFD, so the two files pair into one photo.
    EXPECT_EQ(out[1].stem, "\xef\xbf\xbd");
    EXPECT_TRUE(out[1].raw && out[1].raster);
}
