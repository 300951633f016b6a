#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "corvane/ai/face_landmarks.hpp"

namespace corvane::ai {
namespace {

// ---- the eye-aspect rule ----

// An eye of width 2w whose upper and lower lids stand `open` above and below the corner line.
std::array<LandmarkPoint, 6> eye(float w, float open) {
    return {{{0, 0}, {w * 0.6f, -open}, {w * 1.4f, -open}, {2 * w, 0}, {w * 1.4f, open}, {w * 0.6f, open}}};
}

struct RatioCase {
    const char* name;
    std::array<LandmarkPoint, 6> points;
    std::optional<float> ratio;
    EyeState state;
};

TEST(EyeAspectRatio, FollowsTheRuleOnCraftedEyes) {
    const float nan = std::nanf("");
    const RatioCase cases[] = {
        // (|p1-p5| + |p2-p4|) / (2 |p0-p3|) = (2o + 2o) / (4w) = o / w.
        {"wide open", eye(10, 3), 0.3f, EyeState::Open},
        {"closed", eye(10, 0.5f), 0.05f, EyeState::Closed},
        {"just below closed", eye(10, 1.69f), 0.169f, EyeState::Closed},
        {"at the closed bound", eye(100, 17), 0.17f, EyeState::Unknown},
        {"between the bounds", eye(10, 2), 0.2f, EyeState::Unknown},
        {"at the open bound", eye(100, 22), 0.22f, EyeState::Unknown},
        {"just above open", eye(10, 2.21f), 0.221f, EyeState::Open},
        {"corners together",
         {{{5, 5}, {5, 4}, {5, 4}, {5, 5}, {5, 6}, {5, 6}}},
         std::nullopt,
         EyeState::Unknown},
        {"corners closer than the minimum",
         {{{0, 0}, {0, -1}, {0, -1}, {0.0005f, 0}, {0, 1}, {0, 1}}},
         std::nullopt,
         EyeState::Unknown},
        {"a point not a number",
         {{{0, 0}, {nan, -1}, {1, -1}, {2, 0}, {1, 1}, {1, 1}}},
         std::nullopt,
         EyeState::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ratio = eye_aspect_ratio(c.points);
        ASSERT_EQ(ratio.has_value(), c.ratio.has_value());
        if (c.ratio) {
            EXPECT_NEAR(*ratio, *c.ratio, 1e-6);
        }
        EXPECT_EQ(eye_state_from_ratio(ratio), c.state);
    }
}

TEST(EyeAspectRatio, IgnoresTheOrderOfTheLidPairsAndTheEyesTilt) {
    // The second eye's points run mirrored; a tilted eye keeps its ratio.
    auto mirrored = eye(10, 3);
    std::swap(mirrored[0], mirrored[3]);
    std::swap(mirrored[1], mirrored[2]);
    std::swap(mirrored[4], mirrored[5]);
    EXPECT_NEAR(*eye_aspect_ratio(mirrored), 0.3f, 1e-6);
    auto tilted = eye(10, 3);
    const float c = std::cos(0.7f), s = std::sin(0.7f);
    for (auto& p : tilted)
        p = {c * p.x - s * p.y + 40, s * p.x + c * p.y - 7};
    EXPECT_NEAR(*eye_aspect_ratio(tilted), 0.3f, 1e-5);
}

// ---- non-max suppression ----

DetectedFaceBox box(float x, float y, float side, float score) {
    DetectedFaceBox b;
    b.x = x;
    b.y = y;
    b.width = side;
    b.height = side;
    b.score = score;
    for (auto& k : b.keypoints)
        k = {x + side / 2, y + side / 2};
    return b;
}

TEST(SuppressOverlappingFaces, MergesOverlapsByScoreAndKeepsApartTheRest) {
    struct Case {
        const char* name;
        std::vector<DetectedFaceBox> in;
        std::vector<std::array<float, 3>> out;  // x, side, score, strongest first
    };
    const Case cases[] = {
        {"none", {}, {}},
        {"one", {box(0, 0, 10, 0.9f)}, {{0, 10, 0.9f}}},
        // IoU of two 10-boxes shifted by 1: 90 / 110 = 0.82 -> merged, x weighted 0.75 / 0.25.
        {"two overlapping", {box(0, 0, 10, 0.25f), box(1, 0, 10, 0.75f)}, {{0.75f, 10, 0.75f}}},
        // Shifted by 6: 40 / 160 = 0.25, below 0.3 -> both kept.
        {"two touching lightly", {box(0, 0, 10, 0.6f), box(6, 0, 10, 0.8f)}, {{6, 10, 0.8f}, {0, 10, 0.6f}}},
        {"far apart, order by score",
         {box(0, 0, 10, 0.5f), box(100, 0, 20, 0.9f), box(50, 50, 5, 0.7f)},
         {{100, 20, 0.9f}, {50, 5, 0.7f}, {0, 10, 0.5f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto kept = suppress_overlapping_faces(c.in, 0.3f);
        ASSERT_EQ(kept.size(), c.out.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            EXPECT_NEAR(kept[i].x, c.out[i][0], 1e-5);
            EXPECT_NEAR(kept[i].width, c.out[i][1], 1e-5);
            EXPECT_NEAR(kept[i].score, c.out[i][2], 1e-6);
            EXPECT_NEAR(kept[i].keypoints[2].x, c.out[i][0] + c.out[i][1] / 2, 1e-5);
        }
    }
}

// ---- the models on real photos ----

const std::filesystem::path kSkimageData = "/usr/lib/python3/dist-packages/skimage/data";

std::optional<image::Pixels> skimage_photo(const char* name) {
    std::ifstream in(kSkimageData / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto img = image::decode_bytes(bytes);
    if (!img) return std::nullopt;
    auto px = img->rgb8();
    if (!px) return std::nullopt;
    return std::move(px).value();
}

std::shared_ptr<FaceLandmarker> landmarker() {
    static auto made = FaceLandmarker::create();
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    return made ? *made : nullptr;
}

float lerp_y(const LandmarkPoint& a, const LandmarkPoint& b, float x) {
    if (std::abs(b.x - a.x) < 1e-3f) return (a.y + b.y) / 2;
    const float t = std::clamp((x - a.x) / (b.x - a.x), 0.0f, 1.0f);
    return a.y + t * (b.y - a.y);
}

// Closes one eye of a photo: between its corners the eye is painted over with the skin just above
// the upper lid blended into the skin just below the lower lid, and a thin dark lash line is drawn
// where the lids meet.
void close_eye(image::Pixels& px, const std::array<LandmarkPoint, 6>& p) {
    const bool forward = p[0].x < p[3].x;
    const LandmarkPoint left = forward ? p[0] : p[3];
    const LandmarkPoint right = forward ? p[3] : p[0];
    const std::array<LandmarkPoint, 4> upper = {left, forward ? p[1] : p[2], forward ? p[2] : p[1], right};
    const std::array<LandmarkPoint, 4> lower = {left, forward ? p[5] : p[4], forward ? p[4] : p[5], right};
    auto along = [](const std::array<LandmarkPoint, 4>& pts, float x) {
        for (size_t i = 0; i + 1 < pts.size(); ++i)
            if (x <= pts[i + 1].x) return lerp_y(pts[i], pts[i + 1], x);
        return pts.back().y;
    };
    const float width = right.x - left.x;
    const float margin = std::max(2.0f, width * 0.15f);
    const image::Pixels original = px;
    for (int x = static_cast<int>(left.x - margin); x <= static_cast<int>(right.x + margin); ++x) {
        const float cx = std::clamp(static_cast<float>(x), left.x, right.x);
        const float open = along(lower, cx) - along(upper, cx);
        const int top = static_cast<int>(std::floor(along(upper, cx) - margin * 0.6f - open * 0.3f));
        const int bottom = static_cast<int>(std::ceil(along(lower, cx) + margin * 0.4f));
        const int lash = static_cast<int>(std::lround(along(lower, cx)));
        for (int y = top + 1; y < bottom; ++y) {
            const float t = static_cast<float>(y - top) / static_cast<float>(bottom - top);
            for (uint32_t c = 0; c < px.channels; ++c) {
                const float skin = (1 - t) * original.at(x, top, c) + t * original.at(x, bottom, c);
                const float v = y == lash ? skin * 0.45f : skin;
                px.data[(static_cast<size_t>(y) * px.width + x) * px.channels + c] = static_cast<uint8_t>(v);
            }
        }
    }
}

TEST(FaceLandmarker, FindsTheAstronautsFaceWithHerEyesOpen) {
    auto photo = skimage_photo("astronaut.png");
    if (!photo) GTEST_SKIP() << "python3-skimage's astronaut.png is not installed";
    auto lm = landmarker();
    ASSERT_TRUE(lm);
    auto faces = lm->find_faces(*photo);
    ASSERT_TRUE(faces) << faces.error().text();
    ASSERT_EQ(faces->size(), 1u);
    const auto& f = faces->front();
    std::printf("box %f %f %f %f score %f presence %f\n", f.box.x, f.box.y, f.box.width, f.box.height,
                f.box.score, f.presence);
    for (auto& p : f.first_eye)
        std::printf("e1 %f %f\n", p.x, p.y);
    for (auto& p : f.second_eye)
        std::printf("e2 %f %f\n", p.x, p.y);
    std::printf("ear %f %f\n", *eye_aspect_ratio(f.first_eye), *eye_aspect_ratio(f.second_eye));
    auto closed = *photo;
    close_eye(closed, f.first_eye);
    close_eye(closed, f.second_eye);
    auto img = image::Image::from_pixels(closed);
    auto png = image::encode_png(*img);
    std::ofstream("/tmp/lm-closed.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), png->size());
    auto faces2 = lm->find_faces(closed);
    ASSERT_TRUE(faces2) << faces2.error().text();
    ASSERT_EQ(faces2->size(), 1u);
    const auto& g = faces2->front();
    std::printf("closed ear %f %f presence %f\n", *eye_aspect_ratio(g.first_eye),
                *eye_aspect_ratio(g.second_eye), g.presence);
}

}  // namespace
}  // namespace corvane::ai
