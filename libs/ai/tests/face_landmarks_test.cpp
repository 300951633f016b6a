/*
 * Tests the face code from plain geometry up to whole photos. The eye-ratio rule and the merging
 * of overlapping boxes are checked on made-up points with known answers. One shared landmarker
 * then runs on a real portrait and on pictures derived from it: eyes painted shut, a quarter turn,
 * mirrored copies, small faces in a large frame, several threads at once. The positions expected
 * there come from the portrait's known face centre, moved by the same geometry as the pixels.
 * Portrait tests are skipped when the photo is not installed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "corvane/ai/eye_aspect.hpp"
#include "corvane/ai/face_landmarks.hpp"

namespace corvane::ai {
namespace {

using core::AppError;
using core::AppErrorCode;
using core::Result;

// ---- the eye-aspect rule ----

// An eye of width 2w whose upper and lower lids stand `open` above and below the corner line.
std::array<LandmarkPoint, 6> eye(float w, float open) {
    // Points 0 and 3 are the corners, 1 and 2 the upper lid, 5 and 4 the lower lid beneath them.
    // Since y grows downwards, the upper lid has negative y. Points 1 and 5 share an x, as do 2
    // and 4, so each lid distance is exactly 2 * open.
    return {{{0, 0}, {w * 0.6f, -open}, {w * 1.4f, -open}, {2 * w, 0}, {w * 1.4f, open}, {w * 0.6f, open}}};
}

// An empty ratio means that the eye cannot be measured, and its state must then be Unknown.
struct RatioCase {
    const char* name;
    std::array<LandmarkPoint, 6> points;
    std::optional<float> ratio;
    EyeState state;
};

TEST(EyeAspectRatio, FollowsTheRuleOnCraftedEyes) {
    const float nan = std::nanf("");
    // Both bounds are exclusive: exactly 0.17 is not yet Closed and exactly 0.22 not yet Open.
    // Those two cases use whole-number lids, such as 68 / 400, so that rounding in the lid
    // distances does not push them off the bound.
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
        // The ratio is read only when the case expects one, since the assertion above has already
        // shown that both sides agree on having a value.
        if (c.ratio) {
            EXPECT_NEAR(*ratio, *c.ratio, 1e-6);
        }
        EXPECT_EQ(eye_state_from_ratio(ratio), c.state);
    }
}

TEST(EyeAspectRatio, IgnoresTheOrderOfTheLidPairsAndTheEyesTilt) {
    // The second eye's points run mirrored; a tilted eye keeps its ratio.
    auto mirrored = eye(10, 3);
    // Swapping the corners and the points within each lid keeps upper points facing lower ones, so
    // the two lid distances merely change places in the sum.
    std::swap(mirrored[0], mirrored[3]);
    std::swap(mirrored[1], mirrored[2]);
    std::swap(mirrored[4], mirrored[5]);
    EXPECT_NEAR(*eye_aspect_ratio(mirrored), 0.3f, 1e-6);
    auto tilted = eye(10, 3);
    // A turn by 0.7 radians and then a shift. Both new coordinates are computed from the old point
    // before it is assigned; writing x first would spoil y. The check is a little looser here
    // because the turn adds rounding.
    const float c = std::cos(0.7f), s = std::sin(0.7f);
    for (auto& p : tilted)
        p = {c * p.x - s * p.y + 40, s * p.x + c * p.y - 7};
    EXPECT_NEAR(*eye_aspect_ratio(tilted), 0.3f, 1e-5);
}

// ---- non-max suppression ----

DetectedFaceBox box(float x, float y, float side, float score) {
    // Every keypoint sits at the box's centre, so after a merge the keypoints can be checked from
    // the box alone.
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
    // Each expected face is given as x, side and score. The y of the boxes is not compared.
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
        // In the merged case x is 0.25 * 0 + 0.75 * 1 = 0.75, while the score stays that of the
        // strongest box, 0.75, and does not become the sum.
        const auto kept = suppress_overlapping_faces(c.in, 0.3f);
        ASSERT_EQ(kept.size(), c.out.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            EXPECT_NEAR(kept[i].x, c.out[i][0], 1e-5);
            EXPECT_NEAR(kept[i].width, c.out[i][1], 1e-5);
            EXPECT_NEAR(kept[i].score, c.out[i][2], 1e-6);
            // The keypoints must be blended with the same weights as the box: in the merged case
            // the centres 5 and 6 give 5.75, which is 0.75 + 10 / 2.
            EXPECT_NEAR(kept[i].keypoints[2].x, c.out[i][0] + c.out[i][1] / 2, 1e-5);
        }
    }
}

// ---- the models on real photos ----

const std::filesystem::path kSkimageData = "/usr/lib/python3/dist-packages/skimage/data";

// Gives nothing when the file is missing, cannot be decoded or cannot be turned into RGB, so that
// callers can skip the photo rather than fail.
std::optional<image::Pixels> skimage_photo(const char* name) {
    std::ifstream in(kSkimageData / name, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto img = image::decode_bytes(bytes);
    if (!img) return std::nullopt;
    auto px = img->rgb8();
    if (!px) return std::nullopt;
    return std::move(px).value();
}

std::shared_ptr<FaceLandmarker> landmarker() {
    // Created once, on the first call, and shared by the tests that follow, so the models are not
    // loaded again for each. A failed creation is remembered too and is reported at every call.
    static auto made = FaceLandmarker::create();
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    return made ? *made : nullptr;
}

float lerp_y(const LandmarkPoint& a, const LandmarkPoint& b, float x) {
    // Points almost above one another give no usable slope, so the mean height is taken and no
    // division by nearly zero happens. Elsewhere x is clamped to the segment, so the line is never
    // extended past its ends.
    if (std::abs(b.x - a.x) < 1e-3f) return (a.y + b.y) / 2;
    const float t = std::clamp((x - a.x) / (b.x - a.x), 0.0f, 1.0f);
    return a.y + t * (b.y - a.y);
}

// Closes one eye of a photo: between its corners the eye is painted over with the skin just above
// the upper lid blended into the skin just below the lower lid, and a thin dark lash line is drawn
// where the lids meet.
void close_eye(image::Pixels& px, const std::array<LandmarkPoint, 6>& p) {
    // The six points may run left to right or mirrored. Both lids are put in order of rising x
    // first, because the search in the lambda below takes the first segment whose right end
    // reaches x.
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
    // Paint reaches a little past the corners, by at least two pixels, so that no rim of the open
    // eye is left around a small one.
    const float margin = std::max(2.0f, width * 0.15f);
    // Skin is read from an untouched copy: the mean around row top also takes in row top + 1,
    // which is the first row painted over.
    const image::Pixels original = px;
    for (int x = static_cast<int>(left.x - margin); x <= static_cast<int>(right.x + margin); ++x) {
        // Columns outside the corners use the corner's height, where the lids meet and open is 0.
        const float cx = std::clamp(static_cast<float>(x), left.x, right.x);
        const float open = along(lower, cx) - along(upper, cx);
        // The band starts higher above a wide-open eye. With the upper lid at 100, the lower at
        // 110 and a margin of 4.5, top is floor(100 - 2.7 - 3) = 94 and bottom is ceil(110 + 1.8)
        // = 112, so rows 95 to 111 are painted. Rows top - 1 to bottom + 2 are read, so the eye
        // must lie that far inside the picture.
        const int top = static_cast<int>(std::floor(along(upper, cx) - margin * 0.6f - open * 0.3f));
        const int bottom = static_cast<int>(std::ceil(along(lower, cx) + margin * 0.4f));
        const int lash = static_cast<int>(std::lround(along(lower, cx)));
        for (int y = top + 1; y < bottom; ++y) {
            // Runs from just above 0 under the upper skin to just below 1 over the lower skin, so
            // the painted lid has no visible step at either edge.
            const float t = static_cast<float>(y - top) / static_cast<float>(bottom - top);
            for (uint32_t c = 0; c < px.channels; ++c) {
                // Skin read as the mean of three rows, so that one dark pixel does not streak the lid.
                auto skin_at = [&](int row) {
                    return (original.at(x, row - 1, c) + original.at(x, row, c) +
                            original.at(x, row + 1, c)) /
                           3.0f;
                };
                const float skin = (1 - t) * skin_at(top) + t * skin_at(bottom + 1);
                // The lash row keeps 35 percent of the skin's brightness and the row above it 75
                // percent, which softens the line's upper edge.
                const float v = y == lash ? skin * 0.35f : y == lash - 1 ? skin * 0.75f : skin;
                px.data[(static_cast<size_t>(y) * px.width + x) * px.channels + c] = static_cast<uint8_t>(v);
            }
        }
    }
}

// The astronaut with her eyes open: the one face, where she is, the eyes where a face has them.
class AstronautTest : public ::testing::Test {
  protected:
    // A skip or a fatal failure here keeps the test body from running, so the bodies can use photo
    // and lm without checking them.
    void SetUp() override {
        auto p = skimage_photo("astronaut.png");
        if (!p) GTEST_SKIP() << "python3-skimage's astronaut.png is not installed";
        photo = std::move(*p);
        lm = landmarker();
        ASSERT_TRUE(lm);
    }
    image::Pixels photo;
    std::shared_ptr<FaceLandmarker> lm;
};

// Each term is divided before it is added, so the running sum stays within the range of the
// coordinates.
LandmarkPoint mean(const std::vector<LandmarkPoint>& points) {
    LandmarkPoint m;
    for (const auto& p : points) {
        m.x += p.x / points.size();
        m.y += p.y / points.size();
    }
    return m;
}

// Points on the border count as inside.
bool inside(const DetectedFaceBox& b, const LandmarkPoint& p) {
    return p.x >= b.x && p.x <= b.x + b.width && p.y >= b.y && p.y <= b.y + b.height;
}

TEST_F(AstronautTest, FindsHerFaceWhereItIsWithItsPartsInPlace) {
    auto faces = lm->find_faces(photo);
    ASSERT_TRUE(faces) << faces.error().text();
    ASSERT_EQ(faces->size(), 1u);
    const auto& f = faces->front();
    // Her face fills about a fifth of the 512-pixel picture, centred near (225, 128): hand-measured
    // on the photo (hairline about y 75, chin about y 185, cheeks about x 175 and 275).
    EXPECT_NEAR(f.box.x + f.box.width / 2, 225, 15);
    EXPECT_NEAR(f.box.y + f.box.height / 2, 128, 20);
    EXPECT_GT(f.box.width, 70);
    EXPECT_LT(f.box.width, 130);
    EXPECT_GT(f.box.score, 0.75f);
    EXPECT_GT(f.presence, 0.9f);
    ASSERT_EQ(f.mesh.size(), kFaceMeshPoints);
    EXPECT_TRUE(f.eyes_refined);
    // The first eye is on the picture's left, both above the nose tip, the nose above the mouth.
    EXPECT_LT(f.first_eye_centre.x + 20, f.second_eye_centre.x);
    for (const auto& c : {f.first_eye_centre, f.second_eye_centre}) {
        EXPECT_TRUE(inside(f.box, c));
        EXPECT_NEAR(c.y, 102, 10);
    }
    ASSERT_EQ(f.nose_crest.size(), kNoseCrestMesh.size());
    ASSERT_EQ(f.outer_lips.size(), kOuterLipsMesh.size());
    // The nose crest runs from top to tip, so its last point is the tip; the comparison of front
    // and tip below depends on that order.
    const LandmarkPoint tip = f.nose_crest.back();
    const LandmarkPoint mouth = mean(f.outer_lips);
    EXPECT_GT(tip.y, f.first_eye_centre.y + 10);
    EXPECT_GT(mouth.y, tip.y + 10);
    EXPECT_NEAR(mouth.x, (f.first_eye_centre.x + f.second_eye_centre.x) / 2, 10);
    EXPECT_LT(f.nose_crest.front().y, tip.y);
    // The eye-aspect points: corners level with the eye centre, every point near its eye.
    for (const auto* e : {&f.first_eye, &f.second_eye}) {
        // The centre is chosen by address, so that each eye is measured against its own centre and
        // not the other's.
        const LandmarkPoint& c = e == &f.first_eye ? f.first_eye_centre : f.second_eye_centre;
        for (const auto& p : *e) {
            EXPECT_NEAR(p.x, c.x, 15);
            EXPECT_NEAR(p.y, c.y, 8);
        }
        // Smaller y is higher in the picture: the highest upper-lid point must lie above both
        // lower-lid points. This catches lids given in swapped order, which the ratio alone would
        // not notice.
        EXPECT_LT(std::min((*e)[1].y, (*e)[2].y), std::min((*e)[4].y, (*e)[5].y));
    }
}

TEST_F(AstronautTest, OpenEyesReadOpenAndClosedEyesReadClosed) {
    auto faces = lm->find_faces(photo);
    ASSERT_TRUE(faces) << faces.error().text();
    ASSERT_EQ(faces->size(), 1u);
    const auto& open = faces->front();
    for (const auto* e : {&open.first_eye, &open.second_eye}) {
        // The open eyes are checked first, as their points then tell close_eye where to paint; a
        // wrong reading here would make the cases below meaningless.
        const auto ratio = eye_aspect_ratio(*e);
        ASSERT_TRUE(ratio);
        EXPECT_GT(*ratio, kEyeOpenAbove);
        EXPECT_EQ(eye_state_from_ratio(ratio), EyeState::Open);
    }

    // The one-eyed cases show that each eye is judged by itself and that first and second are not
    // mixed up.
    struct Case {
        const char* name;
        bool first, second;
    };
    for (const Case c : {Case{"both closed", true, true}, Case{"first closed", true, false},
                         Case{"second closed", false, true}}) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that an eye closed in one case is open again in the next.
        auto shut = photo;
        if (c.first) close_eye(shut, open.first_eye);
        if (c.second) close_eye(shut, open.second_eye);
        auto again = lm->find_faces(shut);
        ASSERT_TRUE(again) << again.error().text();
        ASSERT_EQ(again->size(), 1u);
        const auto& f = again->front();
        const auto first = eye_aspect_ratio(f.first_eye);
        const auto second = eye_aspect_ratio(f.second_eye);
        ASSERT_TRUE(first && second);
        // The eye left unpainted must still read Open, although the picture around it has changed.
        EXPECT_EQ(eye_state_from_ratio(first), c.first ? EyeState::Closed : EyeState::Open) << *first;
        EXPECT_EQ(eye_state_from_ratio(second), c.second ? EyeState::Closed : EyeState::Open) << *second;
    }
}

// Turns pixels a quarter clockwise: (x, y) goes to (h - 1 - y, x).
image::Pixels quarter_clockwise(const image::Pixels& in) {
    // Width and height trade places, so a row of the result is in.height pixels long. In a picture
    // 512 high the top left pixel (0, 0) lands at (511, 0), the top right.
    image::Pixels out{in.height, in.width, in.channels, std::vector<uint8_t>(in.data.size())};
    for (uint32_t y = 0; y < in.height; ++y)
        for (uint32_t x = 0; x < in.width; ++x)
            for (uint32_t c = 0; c < in.channels; ++c)
                out.data[(static_cast<size_t>(x) * out.width + (in.height - 1 - y)) * in.channels + c] =
                    in.at(x, y, c);
    return out;
}

TEST_F(AstronautTest, ATurnedPhotoGivesTheSamePointsTurned) {
    auto upright = lm->find_faces(photo);
    ASSERT_TRUE(upright && upright->size() == 1u);
    const auto turned_px = quarter_clockwise(photo);
    auto turned = lm->find_faces(turned_px);
    ASSERT_TRUE(turned) << turned.error().text();
    ASSERT_EQ(turned->size(), 1u);
    const auto& a = upright->front();
    const auto& b = turned->front();
    // A point (x, y) of the upright photo lies at (h - y, x) in the turned one (continuous coordinates).
    std::vector<float> errors;
    for (size_t i = 0; i < kFaceMeshPoints; ++i) {
        // Pixel y covers y to y + 1 with its centre at y + 0.5, so h - (y + 0.5) equals (h - 1 -
        // y) + 0.5. That is why the 1 of the pixel formula does not appear for points.
        const float ex = static_cast<float>(photo.height) - a.mesh[i].y;
        const float ey = a.mesh[i].x;
        errors.push_back(std::hypot(b.mesh[i].x - ex, b.mesh[i].y - ey));
    }
    // The median is compared, so a few stray mesh points do not decide the result. nth_element
    // puts just that one value in place without sorting the rest.
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    EXPECT_LT(errors[errors.size() / 2], 3.0f);
    for (const auto* e : {&b.first_eye, &b.second_eye})
        EXPECT_EQ(eye_state_from_ratio(eye_aspect_ratio(*e)), EyeState::Open);
}

// Pixels `count` times as wide as the photo, the photo at the left of the first copy's place and
// mirrored copies after it, so that the faces are a smaller share of the picture.
image::Pixels side_by_side(const image::Pixels& in, uint32_t count) {
    // The input must have three channels, since the result's layout is fixed at three.
    image::Pixels out{in.width * count, in.height, 3,
                      std::vector<uint8_t>(size_t{in.width} * count * in.height * 3)};
    for (uint32_t k = 0; k < count; ++k)
        for (uint32_t y = 0; y < in.height; ++y)
            for (uint32_t x = 0; x < in.width; ++x)
                for (uint32_t c = 0; c < 3; ++c) {
                    // Odd copies are read from right to left, so neighbouring copies meet at the
                    // same column of the photo and no hard seam appears between them.
                    const uint32_t sx = k % 2 == 0 ? x : in.width - 1 - x;
                    out.data[(static_cast<size_t>(y) * out.width + k * in.width + x) * 3 + c] =
                        in.at(sx, y, c);
                }
    return out;
}

TEST_F(AstronautTest, SmallerFacesOfAWidePictureAreEachFound) {
    for (const uint32_t count : {2u, 4u}) {
        SCOPED_TRACE(count);
        const auto wide = side_by_side(photo, count);
        auto faces = lm->find_faces(wide);
        ASSERT_TRUE(faces) << faces.error().text();
        // An exact count means that no face is missed and none is reported twice.
        ASSERT_EQ(faces->size(), count);
        std::vector<float> centres;
        for (const auto& f : *faces) {
            centres.push_back(f.box.x + f.box.width / 2);
            EXPECT_NEAR(f.box.y + f.box.height / 2, 128, 20);
            for (const auto* e : {&f.first_eye, &f.second_eye})
                EXPECT_EQ(eye_state_from_ratio(eye_aspect_ratio(*e)), EyeState::Open);
        }
        // Sorted because the order in which faces are returned is not by position; after this, the
        // k-th centre belongs to the k-th copy.
        std::sort(centres.begin(), centres.end());
        for (uint32_t k = 0; k < count; ++k) {
            // A mirrored copy has its face at 512 - 225 = 287 from its left edge, so copy 1
            // expects 512 + 287 = 799.
            const float expected = k % 2 == 0 ? k * 512.0f + 225 : k * 512.0f + 512 - 225;
            EXPECT_NEAR(centres[k], expected, 15);
        }
    }
}

// A face of a fifth of a 512-pixel photo is a thirtieth of a 3072-pixel frame: only the detector's
// smaller squares see it, wherever it lies against their grid (at an edge, across two squares, and with
// an odd offset), and each is found once, where it was put.
TEST_F(AstronautTest, SmallFacesInALargeFrameAreFoundByTheSquares) {
    // The plain grey between the pasted photos offers nothing that could pass for a face.
    image::Pixels frame{3072, 2048, 3, std::vector<uint8_t>(size_t{3072} * 2048 * 3, 128)};
    // The pasted photos do not overlap and stay within the frame: the last ends at 2555 + 512 =
    // 3067 of 3072 and 1533 + 512 = 2045 of 2048.
    const std::vector<std::pair<uint32_t, uint32_t>> corners = {{0, 0}, {1200, 700}, {2555, 1533}};
    for (const auto& [left, top] : corners)
        for (uint32_t y = 0; y < photo.height; ++y)
            std::copy_n(
                photo.data.begin() + static_cast<std::ptrdiff_t>(size_t{y} * photo.width * 3),
                photo.width * 3,
                frame.data.begin() + static_cast<std::ptrdiff_t>((size_t{top + y} * 3072 + left) * 3));
    // Only the boxes are asked for, so this tests the detector without the mesh.
    auto faces = lm->detect_faces(frame);
    ASSERT_TRUE(faces) << faces.error().text();
    ASSERT_EQ(faces->size(), corners.size());
    for (const auto& [left, top] : corners) {
        SCOPED_TRACE(left);
        // Each face is looked up by its expected centre, (1425, 828) for the second photo, so the
        // order of the answer does not matter.
        const auto at = std::find_if(faces->begin(), faces->end(), [&](const DetectedFaceBox& f) {
            return std::abs(f.x + f.width / 2 - (left + 225.0f)) < 20 &&
                   std::abs(f.y + f.height / 2 - (top + 128.0f)) < 25;
        });
        ASSERT_NE(at, faces->end());
        EXPECT_GT(at->width, 70);
        EXPECT_LT(at->width, 130);
    }
}

TEST_F(AstronautTest, OneLandmarkerServesSeveralThreadsAtOnce) {
    auto alone = lm->find_faces(photo);
    ASSERT_TRUE(alone && alone->size() == 1u);
    const auto wide = side_by_side(photo, 2);
    // Every slot starts as an error, so one that a thread never filled would fail the check below.
    std::vector<Result<std::vector<FaceLandmarks>>> answers(
        6, AppError::make(AppErrorCode::InternalError, "unset"));
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector is not resized meanwhile, so no lock
    // is needed. The index is captured by value because the loop goes on changing its variable.
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] { answers[i] = lm->find_faces(i % 2 == 0 ? photo : wide); });
    // All threads are joined before the first assertion: a fatal one returns at once, and
    // destroying a thread that is still joinable ends the program.
    for (auto& t : threads)
        t.join();
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(answers[i]) << answers[i].error().text();
        ASSERT_EQ(answers[i]->size(), i % 2 == 0 ? 1u : 2u);
        if (i % 2 == 0) {
            // The same picture gives the same points, whichever thread asks.
            for (size_t k = 0; k < kFaceMeshPoints; ++k) {
                EXPECT_FLOAT_EQ(answers[i]->front().mesh[k].x, alone->front().mesh[k].x);
                EXPECT_FLOAT_EQ(answers[i]->front().mesh[k].y, alone->front().mesh[k].y);
            }
        }
    }
}

TEST(FaceLandmarker, FindsNoFaceWhereThereIsNone) {
    auto lm = landmarker();
    ASSERT_TRUE(lm);
    // Each picture must give a successful but empty answer; finding no face is not an error.
    struct Case {
        const char* name;
        image::Pixels px;
    };
    std::vector<Case> cases;
    for (const char* name : {"coffee.png", "chelsea.png", "rocket.jpg", "page.png"}) {
        auto p = skimage_photo(name);
        // A photo that is not installed is left out, and the made-up pictures below are still
        // tested.
        if (p) cases.push_back({name, std::move(*p)});
    }
    image::Pixels gradient{300, 200, 3, std::vector<uint8_t>(300 * 200 * 3)};
    // i / 3 is the pixel and its remainder by 300 the column, so the three channels are equal and
    // the grey rises from 0 at the left to 299 * 255 / 299 = 255 at the right.
    for (size_t i = 0; i < gradient.data.size(); ++i)
        gradient.data[i] = static_cast<uint8_t>((i / 3) % 300 * 255 / 299);
    cases.push_back({"a grey ramp", gradient});
    cases.push_back({"a grey picture of one channel", {64, 48, 1, std::vector<uint8_t>(64 * 48, 90)}});
    // A picture of no size with no data is consistent, so it is accepted and simply holds no face.
    cases.push_back({"an empty picture", {0, 0, 3, {}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto faces = lm->find_faces(c.px);
        ASSERT_TRUE(faces) << faces.error().text();
        EXPECT_TRUE(faces->empty());
    }
}

TEST(FaceLandmarker, RefusesPixelsThatDoNotMatchTheirSize) {
    auto lm = landmarker();
    ASSERT_TRUE(lm);
    // The first buffer is one byte short of 10 * 10 * 3. The second has the right length for two
    // channels, so it is the channel count that is refused.
    const image::Pixels cases[] = {{10, 10, 3, std::vector<uint8_t>(299)},
                                   {10, 10, 2, std::vector<uint8_t>(200)}};
    for (const auto& px : cases) {
        EXPECT_FALSE(lm->find_faces(px));
        // The box itself lies inside the picture, so the refusal comes from the pixels.
        EXPECT_FALSE(lm->landmarks_for(px, box(0, 0, 5, 1)));
    }
}

}  // namespace
}  // namespace corvane::ai
