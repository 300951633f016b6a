// A real camera file: the Canon CR2 that Debian ships in the rawtran-doc package, fetched with
// apt-get download and unpacked with dpkg -x at set-up. Without network or apt the tests skip.
#include <gtest/gtest.h>

#include <filesystem>

#include "corvane/image/analysis.hpp"
#include "corvane/image/orientation.hpp"
#include "corvane/image/thumbnail.hpp"
#include "raw_bridge.hpp"
#include "render_chain.hpp"
#include "support.hpp"
#include "user_file.hpp"

namespace corvane::image {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// Fetches the file once for the whole suite and keeps it in static members. Set-up does not fail
// when a step goes wrong: it records a reason and leaves `path_` empty, which SetUp turns into a
// skip of each test.
class CameraRaw : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        const fs::path download = dir_->path() / "deb";
        fs::create_directories(download);
        const std::string cwd = fs::current_path().string();
        // apt-get download writes into the current folder, so the process moves there for the
        // call. It moves back before the result is looked at, so a failed download does not leave
        // later tests in the wrong folder.
        fs::current_path(download);
        const bool fetched = test::run_tool({"apt-get", "download", "-qq", "rawtran-doc"});
        fs::current_path(cwd);
        if (!fetched) {
            reason_ = "apt-get download rawtran-doc failed (no network or no apt)";
            return;
        }
        for (const auto& entry : fs::directory_iterator(download)) {
            if (entry.path().extension() == ".deb" &&
                !test::run_tool({"dpkg", "-x", entry.path().string(), (dir_->path() / "root").string()})) {
                reason_ = "dpkg -x could not unpack rawtran-doc";
                return;
            }
        }
        // With an error code, a missing or unreadable folder ends the loop instead of throwing,
        // and `path_` then stays empty. If there are several CR2 files, the last one visited is
        // used.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir_->path() / "root", ec); !ec && it != fs::end(it);
             it.increment(ec)) {
            std::string ext = it->path().extension().string();
            if (ext == ".CR2" || ext == ".cr2") path_ = it->path().string();
        }
        if (path_.empty()) reason_ = "rawtran-doc holds no CR2 file";
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (path_.empty()) GTEST_SKIP() << "Skipping the real-RAW tests: " << reason_;
    }

    // EXIF orientations 5 to 8 include a quarter turn, so they exchange width and height. The test
    // assumes that the sensor image is stored wider than high.
    static bool portrait(uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

    static inline test::TempDir* dir_ = nullptr;
    static inline std::string path_;
    static inline std::string reason_;
};

TEST_F(CameraRaw, EverySourceOfTheChainReadsIt) {
    const uint32_t orientation = read_exif_orientation(path_);
    // Each source is called directly. Through the whole chain, a source that fails could be hidden
    // by another that succeeds.
    for (auto source : {detail::Source::System, detail::Source::Embedded, detail::Source::LastResort}) {
        SCOPED_TRACE(detail::source_name(source));
        auto decoded = detail::load_from(source, path_, 480);
        ASSERT_TRUE(decoded) << decoded.error().message;
        auto upright = detail::finish(decoded->image, orientation, 480);
        ASSERT_TRUE(upright);
        // The longer side must be exactly 480, so a source that delivers too few pixels fails here
        // as well.
        EXPECT_EQ(std::max(upright->width(), upright->height()), 480u);
        EXPECT_EQ(upright->height() > upright->width(), portrait(orientation));
    }
}

TEST_F(CameraRaw, ThumbnailTurnedByTheGivenOrientation) {
    // The hint replaces whatever orientation the file states, so 1 gives the picture as stored and
    // 6 the same picture turned a quarter clockwise.
    auto as_stored = generate_thumbnail_bytes(path_, 480, {true, 1});
    auto turned = generate_thumbnail_bytes(path_, 480, {true, 6});
    ASSERT_TRUE(as_stored) << as_stored.error().message;
    ASSERT_TRUE(turned);
    const Pixels a = test::decode_pixels(*as_stored);
    const Pixels b = test::decode_pixels(*turned);
    EXPECT_EQ(a.width, b.height);
    EXPECT_EQ(a.height, b.width);
    // Turning a quarter clockwise moves the stored bottom-left pixel to the top left.
    for (int channel = 0; channel < 3; ++channel) {
        // A clockwise turn moves (x, y) to (height - 1 - y, x), so (2, height - 3) lands on (2,
        // 2). The samples lie slightly inside the corner, and the tolerance of 40 allows for two
        // separate JPEG encodings.
        EXPECT_NEAR(a.at(2, a.height - 3, channel), b.at(2, 2, channel), 40);
    }
    auto analysis = load_analysis_image(path_, kAnalysisBound, {});
    ASSERT_TRUE(analysis);
    EXPECT_EQ(std::max(analysis->width(), analysis->height()), kAnalysisBound);
}

// The camera's own JPEG is the grid card when it is upright and fits: not decoded, not re-encoded.
TEST_F(CameraRaw, UprightEmbeddedThumbnailPassesThroughByteForByte) {
    auto opened = detail::UserFile::open(path_);
    ASSERT_TRUE(opened);
    auto thumb = detail::libraw_thumbnail(*opened);
    ASSERT_TRUE(thumb) << thumb.error().message;
    // `keep` holds the camera's JPEG bytes when there are any. Without them there is nothing to
    // pass through, so the test does not apply.
    if (!thumb->keep) GTEST_SKIP() << "this camera's thumbnail is a bitmap, not a JPEG";
    const Bytes camera = *thumb->keep;
    const Pixels stored = test::decode_pixels(camera);
    // With the longer side as the bound, the thumbnail only just fits and needs no shrinking.
    const uint32_t fits = std::max(stored.width, stored.height);

    auto passed = generate_thumbnail_bytes(path_, fits, {true, 1});
    ASSERT_TRUE(passed) << passed.error().message;
    EXPECT_TRUE(*passed == camera) << "the camera's JPEG was re-encoded";
    auto system = system_thumbnail_jpeg(path_, fits);
    ASSERT_TRUE(system);
    // The system path must hand over the same bytes, so both entry points are held to the
    // pass-through.
    EXPECT_TRUE(*system == camera);

    // A turn or a shrink needs new pixels: encoded anew, at the asked size.
    auto turned = generate_thumbnail_bytes(path_, fits, {true, 6});
    ASSERT_TRUE(turned);
    EXPECT_FALSE(*turned == camera);
    const Pixels t = test::decode_pixels(*turned);
    // The sides are swapped at full size: the turn forces new pixels but no shrinking, as the
    // bound is still the longer side.
    EXPECT_EQ(t.width, stored.height);
    EXPECT_EQ(t.height, stored.width);
    // Half the longer side no longer fits the stored JPEG, so even an upright picture has to be
    // encoded again.
    auto shrunk = generate_thumbnail_bytes(path_, fits / 2, {true, 1});
    ASSERT_TRUE(shrunk);
    EXPECT_FALSE(*shrunk == camera);
    EXPECT_EQ(std::max(test::decode_pixels(*shrunk).width, test::decode_pixels(*shrunk).height), fits / 2);
}

}  // namespace
}  // namespace corvane::image
