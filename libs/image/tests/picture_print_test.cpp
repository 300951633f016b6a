/*
 * Checks that the print of a picture recognises one scene through small shifts and changes of
 * exposure, and tells different photos apart. Sample photos of the python3-skimage package are
 * decoded, altered copies are made in memory, and `same_scene` and `print_distance` compare the
 * prints. The other tests take a print to bytes and back, and try pictures that are tiny, flat or
 * short of data. Tests that need the sample photos skip where those are not installed.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "corvane/core/model/picture_print.hpp"
#include "corvane/image/analysis.hpp"
#include "corvane/image/picture_print.hpp"

namespace corvane::image {
namespace {

using core::model::PicturePrint;

const std::string kSkimage = "/usr/lib/python3/dist-packages/skimage/data/";

// Uses EXPECT since gtest's ASSERT macros cannot return from a function with a result. A photo
// that fails to load marks the test failed and comes back as empty pixels.
Pixels rgb_of(const std::string& path) {
    auto img = load_analysis_image(path, kAnalysisBound, {});
    EXPECT_TRUE(img.ok()) << path;
    if (!img) return {};
    auto rgb = img->rgb8();
    EXPECT_TRUE(rgb.ok());
    return rgb.ok() ? *rgb : Pixels{};
}

// The part of the picture from (left, top), `share` of it each way: a frame shot again aside.
Pixels crop(const Pixels& p, double left, double top, double share) {
    // Fractions are cut down to whole pixels: at a width of 512, a left of 0.03 gives 15 and a
    // share of 0.97 gives 496, so the last column read is 510. Start and share must not add up to
    // more than 1, or the copy would read outside the picture.
    const auto x0 = static_cast<uint32_t>(left * p.width);
    const auto y0 = static_cast<uint32_t>(top * p.height);
    Pixels out{static_cast<uint32_t>(share * p.width), static_cast<uint32_t>(share * p.height), 3, {}};
    out.data.resize(static_cast<size_t>(out.width) * out.height * 3);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                out.data[(static_cast<size_t>(y) * out.width + x) * 3 + c] = p.at(x0 + x, y0 + y, c);
    return out;
}

// Works on its own copy. The cap comes before the cast because a float above 255 does not convert
// to a byte in a defined way: 200 at gain 1.4 is 280 and is stored as 255.
Pixels brighter(Pixels p, float gain) {
    for (auto& v : p.data)
        v = static_cast<uint8_t>(std::min(255.0f, static_cast<float>(v) * gain));
    return p;
}

PicturePrint print_of(const Pixels& p) {
    auto print = make_picture_print(p);
    EXPECT_TRUE(print.ok()) << (print.ok() ? "" : print.error().text());
    return print.ok() ? *print : PicturePrint{};
}

TEST(PicturePrint, OneSceneShotAgainReadsAsOneAndTwoPhotosAsTwo) {
    // All four files are looked for before the first is decoded, so an absent package skips the
    // test instead of failing it in `rgb_of`.
    for (const char* name : {"astronaut.png", "coffee.png", "chelsea.png", "rocket.jpg"})
        if (!std::filesystem::exists(kSkimage + name)) GTEST_SKIP() << "python3-skimage is not installed";
    const auto astronaut = rgb_of(kSkimage + "astronaut.png");
    const auto coffee = rgb_of(kSkimage + "coffee.png");
    const auto cat = rgb_of(kSkimage + "chelsea.png");
    const auto rocket = rgb_of(kSkimage + "rocket.jpg");
    const auto shot = print_of(crop(astronaut, 0, 0, 0.97));
    struct Case {
        const char* what;
        PicturePrint other;
        bool one_scene;
    } cases[] = {
        {"shot again 3 % aside", print_of(crop(astronaut, 0.03, 0.03, 0.97)), true},
        {"half a stop brighter", print_of(brighter(crop(astronaut, 0, 0, 0.97), 1.4f)), true},
        {"darker", print_of(brighter(crop(astronaut, 0, 0, 0.97), 0.6f)), true},
        {"a cup of coffee", print_of(coffee), false},
        {"a cat", print_of(cat), false},
        {"a rocket", print_of(rocket), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(core::model::same_scene(shot, c.other), c.one_scene)
            << "distance " << core::model::print_distance(shot, c.other).combined;
        // The comparison does not depend on which of the two is first, nor on a shortcut it takes.
        EXPECT_EQ(core::model::same_scene(c.other, shot), c.one_scene);
        // The threshold itself still counts as the same scene.
        EXPECT_EQ(core::model::print_distance(shot, c.other).combined <= core::model::kSameSceneDistance,
                  c.one_scene);
    }
    EXPECT_EQ(core::model::print_distance(shot, shot).combined, 0.0f);
    EXPECT_FALSE(core::model::same_scene(print_of(coffee), print_of(cat)));
}

TEST(PicturePrint, StoredBytesReadBackAndOthersAreRefused) {
    if (!std::filesystem::exists(kSkimage + "coffee.png")) GTEST_SKIP() << "python3-skimage is not installed";
    const auto print = print_of(rgb_of(kSkimage + "coffee.png"));
    const auto bytes = core::model::print_to_bytes(print);
    // The optional equals the print only if it holds a value, so a refusal fails here too.
    EXPECT_EQ(core::model::print_from_bytes(bytes), print);
    auto other_version = bytes;
    other_version[0] = 0;
    auto short_by_one = bytes;
    short_by_one.pop_back();
    for (const auto& refused : {other_version, short_by_one, std::vector<uint8_t>{}})
        EXPECT_FALSE(core::model::print_from_bytes(refused).has_value());
}

TEST(PicturePrint, SmallAndFlatPictures) {
    // Too small to say anything: refused, so the photo is stored without a print.
    EXPECT_FALSE(make_picture_print(Pixels{4, 4, 3, std::vector<uint8_t>(48, 100)}).ok());
    // 40 x 30 pixels need 3600 bytes and only 10 are given, so the size of the data has to be
    // checked against the dimensions.
    EXPECT_FALSE(make_picture_print(Pixels{40, 30, 3, std::vector<uint8_t>(10, 100)}).ok());
    // A small picture is printed from its pixels repeated; a flat one has a flat grid.
    Pixels small{8, 8, 3, std::vector<uint8_t>(192, 0)};
    // A row is 8 * 3 = 24 bytes, so 96 bytes are the first four rows.
    for (size_t i = 0; i < 96; ++i)
        small.data[i] = 255;  // the upper half white
    const auto half = make_picture_print(small);
    ASSERT_TRUE(half.ok());
    EXPECT_LT(half->grey.front(), 255);
    EXPECT_GT(half->grey.front(), half->grey.back());
    const auto grey = make_picture_print(Pixels{64, 48, 3, std::vector<uint8_t>(64 * 48 * 3, 90)});
    const auto lighter = make_picture_print(Pixels{64, 48, 3, std::vector<uint8_t>(64 * 48 * 3, 200)});
    ASSERT_TRUE(grey.ok() && lighter.ok());
    EXPECT_TRUE(core::model::same_scene(*grey, *lighter)) << "two exposures of a grey card";
    EXPECT_FALSE(core::model::same_scene(*grey, *half));
}

}  // namespace
}  // namespace corvane::image
