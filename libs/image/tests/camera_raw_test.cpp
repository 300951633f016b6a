// A real camera file: the Canon CR2 that Debian ships in the rawtran-doc package, fetched with
// apt-get download and unpacked with dpkg -x at set-up. Without network or apt the tests skip.
#include <gtest/gtest.h>

#include <filesystem>

#include "corvane/image/analysis.hpp"
#include "corvane/image/orientation.hpp"
#include "corvane/image/thumbnail.hpp"
#include "render_chain.hpp"
#include "support.hpp"

namespace corvane::image {
namespace {

namespace fs = std::filesystem;

class CameraRaw : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        const fs::path download = dir_->path() / "deb";
        fs::create_directories(download);
        const std::string cwd = fs::current_path().string();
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

    static bool portrait(uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

    static inline test::TempDir* dir_ = nullptr;
    static inline std::string path_;
    static inline std::string reason_;
};

TEST_F(CameraRaw, EverySourceOfTheChainReadsIt) {
    const uint32_t orientation = read_exif_orientation(path_);
    for (auto source : {detail::Source::System, detail::Source::Embedded, detail::Source::LastResort}) {
        SCOPED_TRACE(detail::source_name(source));
        auto decoded = detail::load_from(source, path_, 480);
        ASSERT_TRUE(decoded) << decoded.error().message;
        auto upright = detail::finish(decoded->image, orientation, 480);
        ASSERT_TRUE(upright);
        EXPECT_EQ(std::max(upright->width(), upright->height()), 480u);
        EXPECT_EQ(upright->height() > upright->width(), portrait(orientation));
    }
}

TEST_F(CameraRaw, ThumbnailTurnedByTheGivenOrientation) {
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
        EXPECT_NEAR(a.at(2, a.height - 3, channel), b.at(2, 2, channel), 40);
    }
    auto analysis = load_analysis_image(path_, kAnalysisBound, {});
    ASSERT_TRUE(analysis);
    EXPECT_EQ(std::max(analysis->width(), analysis->height()), kAnalysisBound);
}

}  // namespace
}  // namespace corvane::image
