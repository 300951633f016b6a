/*
 * Checks how videos are probed, turned into poster pictures, named by codec and carried into the
 * library. One suite-wide setup writes two short clips with the ffmpeg tool, and the fixture's
 * tests read them and skip themselves when the clips could not be made. The tests of unreadable
 * input and of codec names need no clip and run regardless. The last test takes a clip through a
 * real database: list, probe, record, then list again.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/library/details.hpp"
#include "corvane/core/library/entries.hpp"
#include "corvane/core/library/listing.hpp"
#include "corvane/core/library/roots.hpp"
#include "corvane/image/video.hpp"
#include "support.hpp"

namespace corvane::image {
namespace {

// A one-second 64 x 48 H.264 clip at 10 frames per second, white over its top-left quarter,
// made with the ffmpeg tool; then the same stream with a display matrix of a quarter turn.
class VideoFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Returning here leaves plain_ empty, which is what SetUp takes as the sign to skip.
        if (!test::tool_exists("ffmpeg")) return;
        dir_ = new test::TempDir();
        plain_ = dir_->file("clip.mp4");
        turned_ = dir_->file("turned.mp4");
        // The second command copies the first one's stream, so it runs only if the first
        // succeeded. Both clips hold the same coded pixels and differ in how they are to be turned
        // for display.
        const bool made =
            test::run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                            "color=c=black:s=64x48:d=1,drawbox=x=0:y=0:w=16:h=12:c=red:t=fill", "-r", "10",
                            "-frames:v", "10", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-metadata",
                            "creation_time=2024-05-01T10:00:00Z", "-y", plain_}) &&
            test::run_tool({"ffmpeg", "-v", "error", "-i", plain_, "-c", "copy", "-metadata:s:v:0",
                            "rotate=90", "-y", turned_});
        // A path to a half-made clip must not reach the tests, so a failure of either command
        // empties it and the whole fixture skips.
        if (!made) plain_.clear();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Skipping here, before the body runs, keeps a machine without the tool from reporting
    // failures.
    void SetUp() override {
        if (plain_.empty())
            GTEST_SKIP() << "the ffmpeg tool is not installed or could not make the test clip";
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline std::string plain_;
    static inline std::string turned_;
};

TEST_F(VideoFixture, ProbesTheFacts) {
    auto info = video_info(plain_);
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->duration_ms);
    // Ten frames at 10 per second last 1000 ms; the 50 ms either way leave room for container
    // rounding.
    EXPECT_NEAR(static_cast<double>(*info->duration_ms), 1000.0, 50.0);
    EXPECT_EQ(info->width, 64);
    EXPECT_EQ(info->height, 48);
    EXPECT_EQ(info->fps, 10.0);
    EXPECT_EQ(info->codec, "avc1");
    // 2024-05-01T10:00:00Z, the creation_time given to ffmpeg, in milliseconds since the Unix
    // epoch.
    EXPECT_EQ(info->created_ms, int64_t{1714557600000});

    // Width and height are reported as displayed: the quarter turn makes 64 x 48 into 48 x 64.
    auto turned = video_info(turned_);
    ASSERT_TRUE(turned);
    EXPECT_EQ(turned->width, 48);
    EXPECT_EQ(turned->height, 64);
}

TEST_F(VideoFixture, PosterIsTurnedAsPlayersShowIt) {
    auto plain = video_poster_jpeg(plain_, 480);
    ASSERT_TRUE(plain);
    const Pixels a = test::decode_pixels(*plain);
    // The 480 bound is larger than the clip, and the poster keeps 64 x 48 instead of being
    // enlarged.
    EXPECT_EQ(a.width, 64u);
    EXPECT_EQ(a.height, 48u);
    EXPECT_EQ(test::red_corner(a), test::Corner::TopLeft);

    // This matrix is a quarter turn counter-clockwise on display: ffmpeg's own player agrees.
    auto turned = video_poster_jpeg(turned_, 32);
    ASSERT_TRUE(turned);
    const Pixels b = test::decode_pixels(*turned);
    // Turned, the picture is 48 x 64; fitting its longer side into 32 halves both, giving 24 x 32.
    EXPECT_EQ(b.width, 24u);
    EXPECT_EQ(b.height, 32u);
    EXPECT_EQ(test::red_corner(b), test::Corner::BottomLeft);
}

TEST(Video, NotAVideo) {
    test::TempDir dir;
    EXPECT_FALSE(video_info(dir.file("missing.mp4")));
    EXPECT_FALSE(video_poster_jpeg(dir.write("noise.mp4", test::filler(4096)), 480));
}

// Trailing spaces are dropped, so "mp4 " gives "mp4" and four spaces give an empty name, which is
// distinct from no name. A zero code or one with a control byte, such as 0x7F in front or 0x01 at
// the end, gives none.
TEST(Video, CodecFromFourcc) {
    struct Case {
        uint32_t fourcc;
        std::optional<std::string> codec;
    } cases[] = {
        {uint32_t('a') << 24 | uint32_t('v') << 16 | uint32_t('c') << 8 | uint32_t('1'), "avc1"},
        {uint32_t('h') << 24 | uint32_t('v') << 16 | uint32_t('c') << 8 | uint32_t('1'), "hvc1"},
        {0x20202020, ""},
        {uint32_t('m') << 24 | uint32_t('p') << 16 | uint32_t('4') << 8 | uint32_t(' '), "mp4"},
        {0, std::nullopt},
        {0x7F766331, std::nullopt},
        {0x61766301, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codec_from_fourcc(c.fourcc), c.codec) << c.fourcc;
}

}  // namespace
}  // namespace corvane::image

namespace corvane::image {
namespace {

// The folder listing registers a video by its name alone; the probe after it fills in what only
// the container knows, and the next listing shows it.
TEST_F(VideoFixture, AListedVideoIsProbedOnceAndListedWithItsDuration) {
    namespace fs = std::filesystem;
    // Declared before the database, so it is destroyed after the database opened inside it.
    test::TempDir scratch;
    const auto folder = fs::path(scratch.file("library")) / "Day";
    fs::create_directories(folder);
    fs::copy_file(plain_, folder / "clip.mp4");
    auto opened = core::db::Database::open(scratch.file("corvane_library.db"));
    ASSERT_TRUE(opened) << opened.error().text();
    auto& db = **opened;
    ASSERT_TRUE(core::library::add_root(db, folder.parent_path().string()));

    auto first = core::library::list_folder(db, folder.string());
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(first->files.size(), 1u);
    EXPECT_EQ(first->files[0].duration_ms, std::nullopt);

    std::vector<std::string> ids{first->files[0].asset_id};
    auto pending = core::library::videos_to_probe(db, ids);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    // The probe's result is handed over as it is, and recording it is what takes the video off the
    // pending list checked next.
    for (const auto& [id, path] : *pending)
        ASSERT_TRUE(core::library::record_video(db, id, video_info(path)));
    EXPECT_TRUE(core::library::videos_to_probe(db, ids)->empty());

    auto second = core::library::list_folder(db, folder.string());
    ASSERT_TRUE(second);
    ASSERT_EQ(second->files.size(), 1u);
    ASSERT_TRUE(second->files[0].duration_ms.has_value());
    EXPECT_NEAR(static_cast<double>(*second->files[0].duration_ms), 1000.0, 50.0);
    // The container's creation time becomes the capture time.
    EXPECT_EQ(second->files[0].capture_time, 1714557600000);
    auto details = core::library::asset_details(db, ids[0]);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->codec, "avc1");
    EXPECT_EQ(details->width, 64u);
}

}  // namespace
}  // namespace corvane::image
