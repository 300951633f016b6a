/*
 * Checks the embedding code against tiny towers built on the spot, so that the expected numbers
 * can be worked out by hand. The fixture tests write a pack into a temporary folder, open it, load
 * an embedder from it and judge the vectors or the error that come back. Where a file is damaged
 * the order matters: the pack is opened first, the file overwritten next, the tower loaded last.
 * The tensor and ranking tests need no pack and call their functions directly on made-up data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "corvane/ai/embedding.hpp"
#include "support.hpp"
#include "tiny_pack.hpp"

namespace corvane::ai {
namespace {

// A picture made by the test: `split` columns of the first colour on the left, the rest the second.
image::Image two_colours(uint32_t w, uint32_t h, uint32_t split, std::array<uint8_t, 3> left,
                         std::array<uint8_t, 3> right) {
    // Three interleaved bytes per pixel, row by row. The size is widened to size_t before
    // multiplying, so it is not computed in 32 bits. With split equal to w the second colour never
    // appears, which is how the one-colour pictures below are made.
    image::Pixels p{w, h, 3, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                p.data[(static_cast<size_t>(y) * w + x) * 3 + c] = x < split ? left[c] : right[c];
    auto img = image::Image::from_pixels(p);
    EXPECT_TRUE(img);
    return std::move(img).value();
}

// The folder is a member, so the pack's files stay on disk for the whole test body and each test
// starts with a folder of its own.
class TinyPack : public ::testing::Test {
  protected:
    test::TempDir dir;
    ModelPack open_pack(const test::TinyPackSpec& spec = {}) {
        // ADD_FAILURE and EXPECT are used because a fatal ASSERT returns without a value, which a
        // function returning a pack cannot do.
        if (!test::make_tiny_pack(dir.path(), spec))
            ADD_FAILURE() << "python3-onnx is needed to build the towers";
        auto pack = ModelPack::open(dir.path());
        EXPECT_TRUE(pack) << (pack ? "" : pack.error().text());
        return std::move(pack).value();
    }
};

TEST_F(TinyPack, TextTowerGivesUnitVectorsOfItsWords) {
    auto text = OnnxTextEmbedder::load(open_pack());
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ((*text)->model_id(), "tiny-clip");
    auto v = (*text)->embed_text("Red!");
    ASSERT_TRUE(v) << v.error().text();
    // Three of the four values have equal size and the last is zero, so each becomes 1 / sqrt(3),
    // about 0.577, once the vector has length one. The capital and the exclamation mark in "Red!"
    // do not stop the word from being known.
    const float s = 1.0f / std::sqrt(3.0f);
    ASSERT_EQ(v->size(), 4u);
    EXPECT_NEAR((*v)[0], s, 1e-5);
    EXPECT_NEAR((*v)[1], -s, 1e-5);
    EXPECT_NEAR((*v)[3], 0.0f, 1e-6);
    // No known word: the tower gives zeros, which come back unchanged rather than divided by zero.
    auto zeros = (*text)->embed_text("nothing known");
    ASSERT_TRUE(zeros);
    for (const float x : *zeros)
        EXPECT_EQ(x, 0.0f);
}

TEST_F(TinyPack, RefusesTowersThatBreakTheContract) {
    // One broken pack and the exact text expected from it. A null manifest_patch leaves the
    // manifest as it was built.
    struct Case {
        const char* name;
        test::TinyPackSpec spec;
        nlohmann::json manifest_patch;
        std::string message;  // of the load, or of the first embedding when the load succeeds
    };
    // The manifest's dim stays 4 in these specs, so 3 and 5 values miss it from either side, and
    // the third spec changes only the output's name.
    test::TinyPackSpec shorter, longer, unnamed;
    shorter.text_dim_out = 3;
    longer.text_dim_out = 5;
    unnamed.text_output = "vector";
    const std::vector<Case> cases = {
        {"tokenizer and manifest lengths differ",
         {},
         {{"seq_len", 65}},
         "Tokenizer and manifest disagree on length"},
        {"fewer values than dim", shorter, nullptr, "ONNX text tower: 3 values, expected 4"},
        {"more values than dim", longer, nullptr, "ONNX text tower: embedding longer than the buffer"},
        {"no output named embedding", unnamed, nullptr, "ONNX text tower: no embedding output"},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps a patched manifest or an odd tower from leaking into
        // the next one.
        test::TempDir folder;
        ASSERT_TRUE(test::make_tiny_pack(folder.path(), c.spec)) << c.name;
        if (!c.manifest_patch.is_null()) test::patch_manifest(folder.path(), c.manifest_patch);
        auto pack = ModelPack::open(folder.path());
        ASSERT_TRUE(pack) << c.name;
        auto text = OnnxTextEmbedder::load(*pack);
        std::string got;
        // A bad length shows at load, while a wrong output shows only once the tower runs, so both
        // places feed the same comparison.
        if (!text) {
            got = text.error().message;
        } else {
            auto v = (*text)->embed_text("red");
            ASSERT_FALSE(v) << c.name;
            got = v.error().message;
            // A failed prediction fails only that embedding: the tower answers again.
            EXPECT_EQ((*text)->embed_text("red").error().message, got) << c.name;
        }
        EXPECT_EQ(got, c.message) << c.name;
    }
}

TEST_F(TinyPack, AModelFileTheEngineCannotReadIsAnErrorValue) {
    // The pack must be opened while its files are still whole, so that the failure comes from
    // loading the tower. The temporary stream closes at the end of its statement, so the bad bytes
    // are on disk before the load.
    const auto pack = open_pack();
    std::ofstream(dir.path() / "image.onnx", std::ios::binary | std::ios::trunc) << "not a model";
    auto image = OnnxImageEmbedder::load(pack);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().code, core::AppErrorCode::InternalError);
    // rfind with position 0 tests for a prefix. The engine's own words after it are left free.
    EXPECT_EQ(image.error().message.rfind("ONNX Runtime: load: ", 0), 0u) << image.error().message;
}

TEST_F(TinyPack, ImageTowerFollowsThePhotosColour) {
    const auto pack = open_pack();
    auto image = OnnxImageEmbedder::load(pack);
    auto text = OnnxTextEmbedder::load(pack);
    ASSERT_TRUE(image && text);
    // A split of 40 in a picture 40 wide gives one plain colour.
    auto red = (*image)->embed_image(two_colours(40, 30, 40, {230, 20, 20}, {0, 0, 0}));
    auto blue = (*image)->embed_image(two_colours(40, 30, 40, {20, 20, 230}, {0, 0, 0}));
    auto query = (*text)->embed_text("red");
    ASSERT_TRUE(red && blue && query) << (red ? "" : red.error().text());
    auto dot = [](const std::vector<float>& a, const std::vector<float>& b) {
        float s = 0;
        for (size_t i = 0; i < a.size(); ++i)
            s += a[i] * b[i];
        return s;
    };
    // The red vector's product with itself shows that it has length one, so the products below can
    // be read as cosines: near 1 for a match, negative for the opposite direction.
    EXPECT_NEAR(dot(*red, *red), 1.0f, 1e-5);
    EXPECT_GT(dot(*red, *query), 0.9f);
    EXPECT_LT(dot(*blue, *query), 0.0f);
}

TEST(ImageTensor, StretchesTheWholePictureInsteadOfCropping) {
    // 1000 x 500, the left quarter red: a centre crop would lose the red entirely.
    const auto picture = two_colours(1000, 500, 250, {255, 0, 0}, {0, 0, 255});
    auto t = image_tensor(picture, 16, {0, 0, 0}, {1, 1, 1});
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_EQ(t->size(), 3u * 16 * 16);
    // The tensor is planar: 16 x 16 = 256 values for each channel, one channel after another.
    const auto at = [&](int c, int y, int x) { return (*t)[c * 256 + y * 16 + x]; };
    for (int y : {0, 8, 15}) {
        EXPECT_NEAR(at(0, y, 0), 1.0f, 0.02f) << y;  // red plane, left edge
        EXPECT_NEAR(at(2, y, 0), 0.0f, 0.02f) << y;
        EXPECT_NEAR(at(0, y, 15), 0.0f, 0.02f) << y;  // right edge is blue
        EXPECT_NEAR(at(2, y, 15), 1.0f, 0.02f) << y;
    }
    // Mean and standard deviation apply per channel: (v / 255 - mean) / std.
    auto n = image_tensor(picture, 16, {0.5f, 0.25f, 0.0f}, {0.5f, 0.25f, 2.0f});
    ASSERT_TRUE(n);
    // Dividing by 0.5 doubles any resampling error, hence a tolerance twice the 0.02 used above.
    EXPECT_NEAR((*n)[0], 1.0f, 0.04f);         // red 255 -> (1 - 0.5) / 0.5
    EXPECT_NEAR((*n)[256], -1.0f, 0.04f);      // green 0 -> (0 - 0.25) / 0.25
    EXPECT_NEAR((*n)[512 + 15], 0.5f, 0.02f);  // blue 255 -> (1 - 0) / 2
}

TEST(TopK, RanksByDotProductWithTiesInRowOrder) {
    core::db::EmbeddingMatrix m;
    m.dim = 2;
    m.ids = {"a", "b", "c", "d"};
    // Against q the four rows score 0.5, 1, 0.5 and -1, so the order is rows 1, 0, 2, 3. A
    // negative score is still returned when there is room for it.
    m.values = {0.5f, 0.0f, 1.0f, 0.0f, 0.5f, 0.0f, -1.0f, 0.0f};
    const std::vector<float> q = {1.0f, 0.0f};
    const auto all = top_k(m, q, 4);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].first, 1u);
    EXPECT_EQ(all[1].first, 0u);  // equal scores: the earlier row first
    EXPECT_EQ(all[2].first, 2u);
    EXPECT_EQ(all[3].first, 3u);
    EXPECT_EQ(top_k(m, q, 2).size(), 2u);
    // A query of three values cannot be compared with rows of two, and the answer is an empty
    // list, as it is when no rows are asked for.
    EXPECT_TRUE(top_k(m, std::vector<float>{1.0f, 0.0f, 0.0f}, 4).empty());
    EXPECT_TRUE(top_k(m, q, 0).empty());
}

}  // namespace
}  // namespace corvane::ai
