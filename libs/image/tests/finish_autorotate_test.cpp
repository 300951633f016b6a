// A photo finished with a turn must come out upright in other software: libvips' autorotate reads
// the orientation the finish wrote, and the marker drawn in the photo's top-left corner lands where
// the turn puts it.
#include <vips/vips.h>

#include <fstream>

#include <gtest/gtest.h>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/decisions.hpp"
#include "corvane/core/finish.hpp"
#include "support.hpp"

namespace corvane::test {
namespace {

// Which corner of the autorotated picture holds the red marker.
Corner autorotated_red_corner(const std::string& path) {
    // None also stands for a file that cannot be opened or turned. No case expects it, so such a
    // failure fails the test.
    VipsImage* in = vips_image_new_from_file(path.c_str(), nullptr);
    if (!in) return Corner::None;
    VipsImage* out = nullptr;
    const bool turned = vips_autorot(in, &out, nullptr) == 0;
    // The turned image keeps its own reference to its source, so this one can go before any pixel
    // is fetched.
    g_object_unref(in);
    if (!turned) return Corner::None;
    auto red = [&](int x, int y) {
        double* values = nullptr;
        int n = 0;
        if (vips_getpoint(out, &values, &n, x, y, nullptr) != 0 || n < 3) return false;
        // Wide limits instead of exact values, since JPEG compression shifts the colours.
        const bool is_red = values[0] > 150 && values[1] < 90 && values[2] < 90;
        g_free(values);
        return is_red;
    };
    const int w = vips_image_get_width(out), h = vips_image_get_height(out);
    // The sample points lie a tenth in from each edge: 96x64 gives x 9 and 86, y 6 and 57, and
    // after a quarter turn 64x96 gives x 6 and 57, y 9 and 86.
    const int a = w / 10, b = w - 1 - w / 10, c = h / 10, d = h - 1 - h / 10;
    Corner found = Corner::None;
    if (red(a, c))
        found = Corner::TopLeft;
    else if (red(b, c))
        found = Corner::TopRight;
    else if (red(a, d))
        found = Corner::BottomLeft;
    else if (red(b, d))
        found = Corner::BottomRight;
    g_object_unref(out);
    return found;
}

// Each case records a clockwise turn in the catalogue, runs the finish and reads the same path
// again, so the turn has to be found in the file itself.
TEST(FinishInterop, ATurnedJpegComesOutUprightFromLibvips) {
    struct Case {
        uint32_t clockwise;
        Corner marker;
    };
    for (const auto& c :
         std::vector<Case>{{90, Corner::TopRight}, {180, Corner::BottomRight}, {270, Corner::BottomLeft}}) {
        // A fresh catalogue and folder for each case let the ids repeat and keep one turn from
        // adding to the next.
        Catalogue cat;
        TempDir shoot;
        const auto jpeg = with_exif_orientation(encode(marked_pixels(96, 64), "jpg"), 1);
        const std::string path = (shoot.path() / "IMG_1.jpg").string();
        // The temporary stream closes at the end of this statement, so the bytes are written out
        // before the file is read below.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
        // Pins the starting corner, so that a different one later comes from the finish and not
        // from the fixture.
        ASSERT_EQ(autorotated_red_corner(path), Corner::TopLeft);
        ASSERT_TRUE(add_folder_shoot(*cat.db, "s", shoot.str()));
        auto made = cat.db->with_conn([&](core::db::Connection& conn) -> core::Status {
            core::model::Asset asset;
            asset.id = "a";
            core::model::AssetFile file;
            file.id = "a-f";
            file.asset_id = "a";
            file.file_path = path;
            file.file_size = static_cast<int64_t>(jpeg.size());
            CV_TRY(core::db::AssetRepository::create_asset(conn, asset, {file}));
            return core::db::SessionRepository::add_assets_to_session(conn, "s", {"a"});
        });
        ASSERT_TRUE(made) << made.error().text();
        ASSERT_TRUE(core::decisions::rotate(*cat.db, "s", {"a"}, c.clockwise));
        auto run = core::finish::run(cat.db, "s", {true, false, std::nullopt},
                                     std::make_shared<std::atomic<bool>>(false), {});
        ASSERT_TRUE(run) << run.error().text();
        // Ends the test on any other count, which keeps the index below in range.
        ASSERT_EQ(run->sections.size(), 1u);
        EXPECT_EQ(run->sections[0].done, 1u);
        EXPECT_EQ(autorotated_red_corner(path), c.marker) << c.clockwise;
    }
}

}  // namespace
}  // namespace corvane::test
