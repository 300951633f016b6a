/*
 * Exercises the face scan from the inside out: decoding of YuNet output, geometry of turned boxes
 * and crops, clothing histograms, face prints, and then whole scans of photos and catalogued
 * assets. The early tests feed hand-built tensors or painted rectangles whose answers can be
 * worked out on paper. The later ones run the real detector and print network on sample pictures
 * from system packages and skip when a required picture cannot be loaded. Whole-pipeline tests
 * pass two functions into scan_faces_internal, one giving face points and one giving prints, so
 * that a test can count calls, inject errors or report invented faces. Detections are in pixels of
 * the picture examined, while scan results are fractions of the photo, so expected values are
 * divided by the picture's size where the two meet.
 */
#include "corvane/ai/face_pipeline.hpp"

#include <vips/vips.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane/ai/face_scan.hpp"
#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/face_grouping.hpp"
#include "support.hpp"

namespace corvane::ai::face_scan {
namespace {

// The pixel positions, crop areas and tolerances further down are tied to this 512 x 512 picture,
// so another picture here means measuring them again. The third path is optional: it adds
// comparisons in one test and is left out quietly when it does not load.
constexpr const char* kAstronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
constexpr const char* kGraceHopper = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
constexpr const char* kCameraman = "/usr/lib/python3/dist-packages/skimage/data/camera.png";

// Gives nullopt both when the file cannot be opened and when its bytes do not decode, so
// REQUIRE_PHOTO reports either one as a missing picture.
std::optional<image::Image> load_photo(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto decoded = image::decode_bytes(bytes);
    if (!decoded) return std::nullopt;
    return *decoded;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and must
// therefore end the test itself. The optional `var##_loaded` stays in the test's scope and owns
// the picture that `var` refers to. It expands to several statements, so it cannot be the body of
// an if without braces.
#define REQUIRE_PHOTO(var, path)                                                                     \
    auto var##_loaded = load_photo(path);                                                            \
    if (!var##_loaded) GTEST_SKIP() << path << " is missing (python3-skimage / python3-matplotlib)"; \
    const image::Image& var = *var##_loaded

// Takes the output of a libvips call; fails the test on error. `out` by reference: it must be read
// after the call has written it, whatever order the arguments are evaluated in.
image::Image vips_result(int rc, VipsImage*& out) {
    // EXPECT and not ASSERT, since ASSERT's bare return does not compile in a function that
    // returns a value. After a failed call the test is marked as failed but carries on with
    // whatever `out` holds.
    EXPECT_EQ(rc, 0) << vips_error_buffer();
    return image::Image(out);
}

// ---------------------------------------------------------------------------------------------
// YuNet decoding over crafted outputs

struct Cell {
    int stride_index = 0;  // 0, 1, 2 for strides 8, 16, 32
    int row = 0;
    int col = 0;
    // The decoded score is the square root of cls times obj: the defaults give 1, and cls 0.81
    // with obj 1 gives 0.9.
    float cls = 1, obj = 1;
    // Offsets count in cells from the cell's own column and row, and sizes are exp(log) times the
    // stride. A zero box is thus one stride wide and centred on the cell's corner: stride 8, cell
    // (10, 10) gives centre 80, size 8 and left edge 76.
    std::array<float, 4> bbox{};  // dx, dy, log w, log h
};

// Builds the twelve tensors as four groups of three, with the stride index added to the group's
// start: class scores at 0, objectness at 3, boxes at 6, landmarks at 9. Cells not listed keep
// score 0 and drop out under the positive minimum scores used here, so the decoder sees just the
// listed ones.
YunetOutputs outputs_with(const std::vector<Cell>& cells) {
    YunetOutputs out;
    for (int k = 0; k < 3; ++k) {
        // Cells per side of the 640-pixel input: 80, 40 and 20 for strides 8, 16 and 32.
        const size_t n = 640 / (8 << k);
        out.tensors[k].assign(n * n, 0.0F);
        out.tensors[k + 3].assign(n * n, 0.0F);
        out.tensors[k + 6].assign(n * n * 4, 0.0F);
        out.tensors[k + 9].assign(n * n * 10, 0.0F);
    }
    for (const auto& c : cells) {
        const size_t n = 640 / (8 << c.stride_index);
        // Cells are stored row by row. Stride 16, row 3, column 5 is cell 3 x 40 + 5 = 125, so its
        // box takes values 500 to 503 and its landmarks 1250 to 1259.
        const size_t i = static_cast<size_t>(c.row) * n + c.col;
        out.tensors[c.stride_index][i] = c.cls;
        out.tensors[c.stride_index + 3][i] = c.obj;
        for (size_t j = 0; j < 4; ++j)
            out.tensors[c.stride_index + 6][4 * i + j] = c.bbox[j];
        // Offsets 0.0 to 0.9 in x, y pairs: landmark j gets (0.2 j, 0.2 j + 0.1). As the ten
        // values differ, a swapped axis or a shifted index shows up in the results.
        for (size_t j = 0; j < 10; ++j)
            out.tensors[c.stride_index + 9][10 * i + j] = static_cast<float>(j) / 10.0F;  // landmark offsets
    }
    return out;
}

// A log width whose exponential times 8 is exactly `px`, so that overlaps come out exact.
float exact_log_width(float px) {
    // The logarithm is rounded, so its exponential may miss `px` by a few units in the last place.
    float v = std::log(px / 8.0F);
    // Moves v one representable float at a time towards the target, for at most 64 steps; the 1e9
    // values only give the direction. If no float hits the target exactly, the check below fails
    // the test, so an inexact overlap cannot go unnoticed.
    for (int i = 0; i < 64 && std::exp(v) * 8.0F != px; ++i)
        v = std::nextafter(v, std::exp(v) * 8.0F < px ? 1e9F : -1e9F);
    EXPECT_EQ(std::exp(v) * 8.0F, px);
    return v;
}

TEST(YunetDecode, BoxScoreAndLandmarksOfOneCell) {
    // Stride 16, row 3, column 5: centre ((0.25 + 5) x 16, (0.5 + 3) x 16) = (84, 56), size 16 x 16.
    const auto out = outputs_with({{1, 3, 5, 0.81F, 1.0F, {0.25F, 0.5F, 0.0F, 0.0F}}});
    // The second argument is the scale from photo to network input, here 1 so that decoded pixels
    // stay as they are; the third is the minimum score.
    const auto faces = decode_yunet(out, 1.0F, 0.5F);
    ASSERT_EQ(faces.size(), 1U);
    EXPECT_FLOAT_EQ(faces[0].score, 0.9F);
    // The box is reported by its top left corner, centre minus half the size: 84 - 8 = 76 across
    // and 56 - 8 = 48 down.
    EXPECT_FLOAT_EQ(faces[0].x, 76.0F);
    EXPECT_FLOAT_EQ(faces[0].y, 48.0F);
    EXPECT_FLOAT_EQ(faces[0].width, 16.0F);
    EXPECT_FLOAT_EQ(faces[0].height, 16.0F);
    // Landmark j: ((0.2 j + 5) x 16, (0.2 j + 0.1 + 3) x 16).
    for (size_t j = 0; j < 5; ++j) {
        EXPECT_FLOAT_EQ(faces[0].landmarks[j].x, (0.2F * j + 5) * 16) << j;
        EXPECT_FLOAT_EQ(faces[0].landmarks[j].y, (0.2F * j + 0.1F + 3) * 16) << j;
    }
}

TEST(YunetDecode, TableOfEdgesScoresAndScale) {
    struct Case {
        const char* name;
        Cell cell;
        // Positions and sizes are divided by this. At 0.5 the box at 76 with size 8 comes out at
        // 152 with size 16.
        float scale;
        float min_score;
        size_t expected;
        // Read only when a face is expected; rows expecting none fill these with zeros.
        float x, y, width, height;
    };
    // For the edge clamp, centre 2 and width 16 put the corner at -6; it moves to 0 and the width
    // stays 16. The expected width repeats the float expression because exp(log 2) need not be
    // exactly 2. In the score rows, sqrt(0.25 x 1) is exactly 0.5 and is kept, while the next
    // float below 0.25 is expected to fall out. In the last row the corner is 19.9 x 32 - 16 =
    // 620.8, so the box ends at 652.8, past the 640-pixel input, and is left that way.
    const Case cases[] = {
        // Centre (2, 2) with a 16-pixel box: the corner moves to 0, the size stays.
        {"edge clamp",
         {0, 0, 0, 1, 1, {0.25F, 0.25F, std::log(2.0F), std::log(2.0F)}},
         1,
         0.5F,
         1,
         0,
         0,
         std::exp(std::log(2.0F)) * 8,
         std::exp(std::log(2.0F)) * 8},
        {"score equal to the minimum is kept", {0, 10, 10, 0.25F, 1, {}}, 1, 0.5F, 1, 76, 76, 8, 8},
        {"score just below the minimum",
         {0, 10, 10, std::nextafter(0.25F, 0.0F), 1, {}},
         1,
         0.5F,
         0,
         0,
         0,
         0,
         0},
        {"scores above 1 are clamped", {0, 10, 10, 4, 4, {}}, 1, 1.0F, 1, 76, 76, 8, 8},
        {"negative objectness gives 0", {0, 10, 10, 1, -1, {}}, 1, 0.01F, 0, 0, 0, 0, 0},
        {"mapped back through the scale", {0, 10, 10, 1, 1, {}}, 0.5F, 0.5F, 1, 152, 152, 16, 16},
        {"right and bottom are not limited",
         {2, 19, 19, 1, 1, {0.9F, 0.9F, 0.0F, 0.0F}},
         1,
         0.5F,
         1,
         (0.9F + 19) * 32 - 16,
         (0.9F + 19) * 32 - 16,
         32,
         32},
    };
    for (const auto& c : cases) {
        const auto faces = decode_yunet(outputs_with({c.cell}), c.scale, c.min_score);
        ASSERT_EQ(faces.size(), c.expected) << c.name;
        // With no face expected there is no faces[0] to compare.
        if (c.expected == 0) continue;
        EXPECT_FLOAT_EQ(faces[0].x, c.x) << c.name;
        EXPECT_FLOAT_EQ(faces[0].y, c.y) << c.name;
        EXPECT_FLOAT_EQ(faces[0].width, c.width) << c.name;
        EXPECT_FLOAT_EQ(faces[0].height, c.height) << c.name;
    }
}

// Pins the comparison at the limit as strict: a box is dropped when its overlap with a better one
// is above 0.35, not when it equals 0.35. The numbers are chosen so that the ratio is not blurred
// by an inexact width.
TEST(YunetDecode, SuppressionKeepsBoxesAtExactlyTheOverlapLimit) {
    // A: stride 8, cell (0, 5): x 36..44, y 0..8 (score 1). B: width 19, height 8, right edge at
    // 43 (overlap 7: IoU 56 / 160 = 0.35 exactly) or 44 (overlap 8: 64 / 152 > 0.35).
    const float log19 = exact_log_width(19.0F);
    struct Case {
        const char* name;
        float b_centre_x;
        size_t expected;
    };
    const Case cases[] = {{"IoU exactly 0.35: both survive", 33.5F, 2},
                          {"IoU above 0.35: B dropped", 34.5F, 1}};
    for (const auto& c : cases) {
        const Cell a{0, 0, 5, 1, 1, {0, 0.5F, 0, 0}};
        // The offset is counted from column 4, so centre 33.5 becomes 33.5 / 8 - 4 = 0.1875, which
        // a float holds exactly, and the box spans 24 to 43. Its score of 0.9 is below A's 1, so A
        // is taken first and B is the one judged against it.
        const Cell b{0, 0, 4, 0.81F, 1, {c.b_centre_x / 8 - 4, 0.5F, log19, 0}};
        const auto faces = decode_yunet(outputs_with({a, b}), 1.0F, 0.5F);
        ASSERT_EQ(faces.size(), c.expected) << c.name;
        // A is first in both cases, as the better score.
        EXPECT_FLOAT_EQ(faces[0].x, 36.0F) << c.name;
        if (c.expected == 2) {
            EXPECT_FLOAT_EQ(faces[1].x, 24.0F) << c.name;
            EXPECT_FLOAT_EQ(faces[1].width, 19.0F) << c.name;
        }
    }
}

TEST(YunetDecode, AtMostThirtyTwoFacesBestFirstAndEqualScoresInCellOrder) {
    // The column works out as 4 x (i % 20), so columns 0, 4 up to 76 are used on rows 2 and 6.
    // Boxes 8 pixels wide then start 32 pixels apart, apart from the clamped first column, and
    // none suppresses another.
    std::vector<Cell> cells;
    // 40 separate faces on stride 8 (every other cell on row 2 and row 6), scores falling with i.
    for (int i = 0; i < 40; ++i)
        cells.push_back({0, 2 + 4 * (i / 20), 2 * (i % 20) * 2 % 80, 1.0F - 0.01F * i, 1, {}});
    auto faces = decode_yunet(outputs_with(cells), 1.0F, 0.1F);
    // The weakest cell, i = 39, still scores sqrt(0.61) = 0.78, well above the minimum of 0.1. It
    // is therefore the limit of 32 that removes the last eight, not the score.
    ASSERT_EQ(faces.size(), 32U);
    for (size_t i = 1; i < faces.size(); ++i)
        EXPECT_GT(faces[i - 1].score, faces[i].score);
    // The last face kept is i = 31, which shows that the cut takes the lowest scores and not some
    // other eight.
    EXPECT_FLOAT_EQ(faces.back().score, std::sqrt(1.0F - 0.01F * 31));

    // Equal scores: stride 8 before stride 16, then row by row.
    faces = decode_yunet(outputs_with({{1, 0, 0, 1, 1, {}}, {0, 20, 0, 1, 1, {}}, {0, 10, 40, 1, 1, {}}}),
                         1.0F, 0.5F);
    // The cells were listed in the opposite order, so the result shows the decoder's own order.
    // Row 10 gives y 10 x 8 - 4 = 76, row 20 gives 156, and the stride 16 cell at the origin is
    // clamped from -8 to 0 and recognised by its width of 16.
    ASSERT_EQ(faces.size(), 3U);
    EXPECT_FLOAT_EQ(faces[0].y, 76.0F);
    EXPECT_FLOAT_EQ(faces[1].y, 156.0F);
    EXPECT_FLOAT_EQ(faces[2].y, 0.0F);
    EXPECT_FLOAT_EQ(faces[2].width, 16.0F);
}

TEST(YunetDecode, ShortOutputsSkipTheirCells) {
    // Cell (79, 79) is the last one on stride 8, so cutting the end of a stride 8 tensor touches
    // it and leaves cell (0, 0) whole.
    auto out = outputs_with({{0, 79, 79, 1, 1, {}}, {0, 0, 0, 1, 1, {}}});
    // The tensor goes from 64000 to 63999 values, while the last cell needs values 63990 to 63999.
    out.tensors[9].resize(out.tensors[9].size() - 1);  // the last cell's landmarks are cut short
    const auto faces = decode_yunet(out, 1.0F, 0.5F);
    // A cell whose values are incomplete is passed over on its own; the rest of the output is
    // still decoded, and y 0 tells that the survivor is the first cell.
    ASSERT_EQ(faces.size(), 1U);
    EXPECT_FLOAT_EQ(faces[0].y, 0.0F);
}

TEST(YunetFaces, EyesAndMouthCornersOrderedByX) {
    RawDetectedFace raw;
    // The order is two eyes, nose, two mouth corners. Both pairs are given with the larger x
    // first, so both must be swapped, while the nose has to stay at index 2.
    raw.landmarks = {{{30, 10}, {10, 10}, {20, 20}, {28, 30}, {12, 30}}};
    raw.score = 0.9F;
    raw.width = 40;
    const auto faces = yunet_faces({raw});
    ASSERT_EQ(faces.size(), 1U);
    EXPECT_EQ(faces[0].points[0], (Point{10, 10}));
    EXPECT_EQ(faces[0].points[1], (Point{30, 10}));
    EXPECT_EQ(faces[0].points[2], (Point{20, 20}));
    EXPECT_EQ(faces[0].points[3], (Point{12, 30}));
    EXPECT_EQ(faces[0].points[4], (Point{28, 30}));
    EXPECT_FLOAT_EQ(faces[0].confidence, 0.9F);
    // This detector measures no quality, so the field stays empty instead of holding an invented
    // value.
    EXPECT_FALSE(faces[0].quality.has_value());
}

TEST(YunetDetector, EmptyImageGivesNoFaces) {
    // An empty picture is a success with an empty list, not an error, which lets a caller treat it
    // like a photo without people.
    auto faces = yunet::YunetDetector::detect_faces_above(image::Image{}, 0.5F);
    ASSERT_TRUE(faces) << faces.error().text();
    EXPECT_TRUE(faces->empty());
}

TEST(YunetDetector, FindsTheAstronautsFace) {
    REQUIRE_PHOTO(astronaut, kAstronaut);
    // Her face spans about x 180..265, y 65..175 of the 512 x 512 picture; eyes near y 100.
    struct Case {
        const char* name;
        double scale;
    };
    // At scale 2 the picture is 1024 x 1024, larger than the 640-pixel input, so the detector has
    // to shrink it and map the result back. Expected positions and tolerances grow by the same
    // factor.
    for (const auto& c : {Case{"as it is", 1.0}, Case{"enlarged past 640", 2.0}}) {
        VipsImage* out = nullptr;
        auto photo = vips_result(vips_resize(astronaut.get(), &out, c.scale, nullptr), out);
        auto faces = yunet::YunetDetector::detect_faces_above(photo, 0.8F);
        ASSERT_TRUE(faces) << faces.error().text();
        ASSERT_EQ(faces->size(), 1U) << c.name;
        const auto& f = (*faces)[0];
        const double s = c.scale;
        EXPECT_NEAR(f.x + f.width / 2, 222 * s, 12 * s) << c.name;
        EXPECT_NEAR(f.y + f.height / 2, 120 * s, 15 * s) << c.name;
        EXPECT_NEAR(f.width, 90 * s, 15 * s) << c.name;
        EXPECT_NEAR(f.landmarks[0].y, 102 * s, 8 * s) << c.name;
        // Landmarks 0 and 1 are the eyes, smaller x first in this upright picture, and landmark 4
        // is a mouth corner, which must lie below them.
        EXPECT_LT(f.landmarks[0].x, f.landmarks[1].x) << c.name;
        EXPECT_LT(f.landmarks[1].y, f.landmarks[4].y) << c.name;
        EXPECT_GE(f.score, 0.8F) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Turns, boxes and crops

DetectedFace face_with_points(Point e1, Point e2, Point m1, Point m2) {
    // The third point, the nose, is simply set halfway between the first eye and the first mouth
    // corner. The box and confidence keep their defaults, so a test that needs them fills them in.
    DetectedFace f;
    f.points = {e1, e2, {(e1.x + m1.x) / 2, (e1.y + m1.y) / 2}, m1, m2};
    return f;
}

// The result is the number of clockwise quarter turns that set the face upright: a face whose top
// points left needs one, a face whose top points right needs three.
TEST(QuarterTurn, TableOfFaceDirections) {
    struct Case {
        const char* name;
        DetectedFace face;
        int expected;
    };
    // The tilted rows put both eyes on one point and both mouth corners on another, which fixes
    // the face's axis directly. From (30.6, 10) to (5, 40.5) the axis leans atan(25.6 / 30.5) = 40
    // degrees, and from (40.5, 10) to (5, 39.8) it leans atan(35.5 / 29.8) = 50 degrees, one on
    // either side of the 45-degree switch.
    const Case cases[] = {
        {"upright", face_with_points({10, 10}, {30, 10}, {12, 40}, {28, 40}), 0},
        {"top to the right", face_with_points({40, 10}, {40, 30}, {10, 12}, {10, 28}), 3},
        {"top to the left", face_with_points({10, 30}, {10, 10}, {40, 28}, {40, 12}), 1},
        {"upside down", face_with_points({30, 40}, {10, 40}, {28, 10}, {12, 10}), 2},
        {"tilted 40 degrees still upright",
         face_with_points({30.6F, 10}, {30.6F, 10}, {5, 40.5F}, {5, 40.5F}), 0},
        {"tilted 50 degrees is a quarter", face_with_points({40.5F, 10}, {40.5F, 10}, {5, 39.8F}, {5, 39.8F}),
         3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quarter_turn(c.face), c.expected) << c.name;
}

// A black picture with one white rectangle, and where that rectangle is found again.
image::Image marked(uint32_t w, uint32_t h, const std::array<uint32_t, 4>& rect) {
    // `rect` is x, y, width and height in pixels, and it has to lie inside w x h because its
    // pixels are written straight into this buffer.
    image::Pixels px{w, h, 3, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3, 0)};
    for (uint32_t y = rect[1]; y < rect[1] + rect[3]; ++y)
        for (uint32_t x = rect[0]; x < rect[0] + rect[2]; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                px.data[(static_cast<size_t>(y) * w + x) * 3 + c] = 255;
    return image::Image::from_pixels(px).value();
}

// Returns x, y, width and height of the white area. The picture must contain some white: otherwise
// x1 stays below x0 and the unsigned subtraction wraps around.
std::array<float, 4> white_box(const image::Image& img) {
    auto px = img.rgb8().value();
    // The minima start at the far edge and the maxima at 0, so the first white pixel replaces
    // them; x1 and y1 are one past the last white pixel, which makes the differences whole widths.
    uint32_t x0 = px.width, y0 = px.height, x1 = 0, y1 = 0;
    for (uint32_t y = 0; y < px.height; ++y)
        for (uint32_t x = 0; x < px.width; ++x)
            if (px.at(x, y) > 127)
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1),
                y1 = std::max(y1, y + 1);
    return {float(x0), float(y0), float(x1 - x0), float(y1 - y0)};
}

// libvips does the turning and white_box the finding, so box_in_photo is checked against real
// pixels and not against a second copy of its own formula.
TEST(BoxInPhoto, BoxesFoundInTurnedCopiesMapBackOntoThePhoto) {
    const uint32_t w = 200, h = 100;
    const std::array<uint32_t, 4> rect = {20, 10, 50, 30};
    const auto photo = marked(w, h, rect);
    for (int q = 0; q < 4; ++q) {
        VipsImage* out = nullptr;
        const VipsAngle angles[] = {VIPS_ANGLE_D0, VIPS_ANGLE_D90, VIPS_ANGLE_D180, VIPS_ANGLE_D270};
        // A clockwise turn by q quarters, as the pipeline makes its copies.
        auto copy = vips_result(vips_rot(photo.get(), &out, angles[q], nullptr), out);
        const auto found = white_box(copy);
        // Fractions are taken of the copy's own sides, which are swapped after an odd number of
        // turns.
        const float cw = static_cast<float>(copy.width()), ch = static_cast<float>(copy.height());
        // For q = 1 the copy is 100 x 200 and the rectangle is found at (60, 20), 30 x 50, or
        // (0.6, 0.1, 0.3, 0.25) in fractions. Turned back, x is 0.1, y is 1 - 0.6 - 0.3 = 0.1, and
        // the sides swap to 0.25 x 0.3.
        const auto back = box_in_photo({found[0] / cw, found[1] / ch, found[2] / cw, found[3] / ch}, q);
        EXPECT_NEAR(back[0], 20.0F / w, 1e-6) << q;
        EXPECT_NEAR(back[1], 10.0F / h, 1e-6) << q;
        EXPECT_NEAR(back[2], 50.0F / w, 1e-6) << q;
        EXPECT_NEAR(back[3], 30.0F / h, 1e-6) << q;
    }
}

TEST(ExpectedBoxAfterTurn, FollowsTheCropWhenItIsTurned) {
    const uint32_t rw = 120, rh = 80;
    const std::array<uint32_t, 4> rect = {30, 20, 40, 30};
    const auto crop = marked(rw, rh, rect);
    const std::array<float, 4> box = {30, 20, 70, 50};  // x1, y1, x2, y2
    const VipsAngle angles[] = {VIPS_ANGLE_D0, VIPS_ANGLE_D90, VIPS_ANGLE_D180, VIPS_ANGLE_D270};
    for (int t = 0; t < 4; ++t) {
        VipsImage* out = nullptr;
        auto turned = vips_result(vips_rot(crop.get(), &out, angles[t], nullptr), out);
        const auto found = white_box(turned);
        // The width and height passed are those of the crop before the turn. For t = 1 the box
        // (30, 20, 70, 50) in a 120 x 80 crop becomes (80 - 50, 30, 80 - 20, 70) = (30, 30, 60,
        // 70).
        const auto e = expected_box_after_turn(box, rw, rh, t);
        EXPECT_FLOAT_EQ(e[0], found[0]) << t;
        EXPECT_FLOAT_EQ(e[1], found[1]) << t;
        // The expected box is given by two corners while white_box gives a size, hence the sums.
        EXPECT_FLOAT_EQ(e[2], found[0] + found[2]) << t;
        EXPECT_FLOAT_EQ(e[3], found[1] + found[3]) << t;
    }
}

TEST(VerificationCrop, TableOfCropsAroundTheFace) {
    struct Case {
        const char* name;
        float x, y, w, h;
        uint32_t iw, ih;
        CropRect expected;
    };
    // The first row: centre (120, 130), side 2 x 60 = 120, so the corner is (60, 70). At the top
    // left, a square from -15 to 65 loses its outside part and becomes 0 to 65; it is not shifted
    // to keep its size. The face past the right edge would give a crop from 410 to 450 in a
    // 400-pixel picture; starting at 399 with width 1 keeps the crop from being empty.
    const Case cases[] = {
        {"inside: twice the larger side around the centre", 100, 100, 40, 60, 400, 400, {60, 70, 120, 120}},
        {"clamped at the top left", 5, 5, 40, 40, 400, 400, {0, 0, 65, 65}},
        {"clamped at the bottom right", 370, 370, 40, 40, 400, 400, {350, 350, 50, 50}},
        {"a face past the right edge keeps one pixel", 420, 10, 20, 20, 400, 400, {399, 0, 1, 40}},
        {"fractional corner truncated", 100.5F, 100.25F, 40, 40, 400, 400, {80, 80, 80, 80}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verification_crop(c.x, c.y, c.w, c.h, c.iw, c.ih), c.expected) << c.name;
}

TEST(SameFace, TableOfOverlaps) {
    struct Case {
        const char* name;
        std::array<float, 4> a, b;
        bool expected;
    };
    // Two measures decide. The third pair shares 0.375 of a 0.625 span, an IoU of 0.6, which is
    // enough; the fourth shares 0.25 of 0.75, an IoU of 1/3 and half of each box, which is not.
    // The small box lying wholly inside the large one has an IoU of only 0.0625, yet counts as the
    // same face because the overlap covers the smaller box. In the last pair half of the smaller
    // box is covered, and that is too little.
    const Case cases[] = {
        {"identical", {0.1F, 0.1F, 0.2F, 0.2F}, {0.1F, 0.1F, 0.2F, 0.2F}, true},
        {"touching edges do not overlap", {0.0F, 0.0F, 0.25F, 0.25F}, {0.25F, 0.0F, 0.25F, 0.25F}, false},
        {"IoU 0.5", {0.0F, 0.0F, 0.5F, 0.25F}, {0.125F, 0.0F, 0.5F, 0.25F}, true},
        {"IoU 1/3 and a third of each: apart", {0.0F, 0.0F, 0.5F, 0.25F}, {0.25F, 0.0F, 0.5F, 0.25F}, false},
        {"small box inside a large one: 0.6 of the smaller",
         {0.0F, 0.0F, 0.5F, 0.5F},
         {0.0625F, 0.0625F, 0.125F, 0.125F},
         true},
        {"half of the smaller box: apart", {0.0F, 0.0F, 0.5F, 0.5F}, {0.4375F, 0.0F, 0.125F, 0.125F}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_face(c.a, c.b), c.expected) << c.name;
        // The answer must not depend on which detection comes first.
        EXPECT_EQ(same_face(c.b, c.a), c.expected) << c.name << " (swapped)";
    }
}

// ---------------------------------------------------------------------------------------------
// Clothing colours

image::Pixels filled(uint32_t w, uint32_t h, std::array<uint8_t, 3> rgb) {
    image::Pixels px{w, h, 3, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
        for (size_t c = 0; c < 3; ++c)
            px.data[i * 3 + c] = rgb[c];
    return px;
}

// Sets just the box and leaves the five points at their defaults; the clothing region is found
// from the box.
DetectedFace box_face(float x, float y, float w, float h) {
    DetectedFace f;
    f.x = x, f.y = y, f.width = w, f.height = h;
    return f;
}

// The 28 bins are 8 hue sectors with 3 saturation levels each, then 4 grey levels from 24 to 27. A
// coloured bin is 3 x sector + level: saturated blue is 3 x 5 + 2 = 17.
TEST(ClothingColours, TableOfColoursAndRegions) {
    struct Case {
        const char* name;
        std::array<uint8_t, 3> shirt;
        DetectedFace face;
        std::optional<size_t> bin;  // none: no context
    };
    // Saturation is (max - min) / max: the three reds give 210 / 230 = 0.91, 70 / 230 = 0.30 and
    // 130 / 230 = 0.57, hence levels 2, 0 and 1. The magenta-red has hue (20 - 60) / 210 = -0.19,
    // which wraps to 5.81 and lands in the last sector. In the last three rows the region starts
    // 1.3 x 40 = 52 pixels below the face's top: at 312, outside the 300 rows; at 267, with 33
    // rows left; and at 252, with 48 left, which is enough.
    const Case cases[] = {
        {"saturated red", {230, 20, 20}, box_face(80, 20, 40, 40), 2},
        {"pale red (saturation below 0.45)", {230, 160, 160}, box_face(80, 20, 40, 40), 0},
        {"mid red", {230, 100, 100}, box_face(80, 20, 40, 40), 1},
        {"saturated blue (hue 4, sector 5)", {20, 20, 230}, box_face(80, 20, 40, 40), 17},
        {"saturated green (hue 2, sector 2)", {20, 230, 20}, box_face(80, 20, 40, 40), 8},
        {"magenta-red wraps below 6 (sector 7)", {230, 20, 60}, box_face(80, 20, 40, 40), 23},
        {"near black", {20, 20, 20}, box_face(80, 20, 40, 40), 24},
        {"mid grey", {128, 128, 128}, box_face(80, 20, 40, 40), 26},
        {"white", {255, 255, 255}, box_face(80, 20, 40, 40), 27},
        {"face at the bottom edge: no room below", {230, 20, 20}, box_face(80, 260, 40, 40), std::nullopt},
        {"region more than half outside", {230, 20, 20}, box_face(80, 215, 40, 40), std::nullopt},
        {"region less than half outside", {230, 20, 20}, box_face(80, 200, 40, 40), 2},
    };
    for (const auto& c : cases) {
        const auto px = filled(200, 300, c.shirt);
        const auto hist = clothing_colours(px, c.face);
        ASSERT_EQ(hist.has_value(), c.bin.has_value()) << c.name;
        if (!hist) continue;
        ASSERT_EQ(hist->size(), 28U) << c.name;
        // A shirt of one colour puts the whole weight into one bin, and 1 shows that the histogram
        // is scaled to a share of the region and not left as a pixel count.
        EXPECT_FLOAT_EQ((*hist)[*c.bin], 1.0F) << c.name;
    }
}

TEST(ClothingColours, TwoColouredShirtSplitsByArea) {
    // Left half of the region red, right half blue: the histogram sums to 1, half in each bin.
    auto px = filled(200, 300, {230, 20, 20});
    // Swaps red and blue in the right half; green is 20 in both colours and can stay. The split at
    // x = 100 is also the centre of the face box (80 + 40 / 2), so a region centred below the face
    // is cut into equal halves.
    for (uint32_t y = 0; y < 300; ++y)
        for (uint32_t x = 100; x < 200; ++x)
            px.data[(y * 200 + x) * 3] = 20, px.data[(y * 200 + x) * 3 + 2] = 230;
    const auto hist = clothing_colours(px, box_face(80, 20, 40, 40));
    ASSERT_TRUE(hist.has_value());
    float sum = 0;
    for (float v : *hist)
        sum += v;
    EXPECT_NEAR(sum, 1.0F, 1e-5);
    // The tolerance leaves room for a region whose edges do not fall evenly around the split.
    EXPECT_NEAR((*hist)[2], 0.5F, 0.03);
    EXPECT_NEAR((*hist)[17], 0.5F, 0.03);
}

// ---------------------------------------------------------------------------------------------
// Face prints

struct Detected {
    // Kept beside the face because the face's box and points are pixel positions in this very
    // picture.
    image::Image photo;
    DetectedFace face;
};

// A detector error and a picture without faces both give nullopt, so callers cannot tell them
// apart. With several faces the first in the detector's list is used.
std::optional<Detected> first_face(const image::Image& photo) {
    auto faces = yunet::YunetDetector::detect_faces_above(photo, 0.8F);
    if (!faces || faces->empty()) return std::nullopt;
    return Detected{photo, yunet_faces(*faces)[0]};
}

// Returns an empty vector after recording a failure, so callers check the size before comparing
// prints where a wrong length would matter.
std::vector<float> print_of(const image::Image& photo) {
    auto found = first_face(photo);
    EXPECT_TRUE(found.has_value()) << "no face found";
    if (!found) return {};
    auto made = make_face_resnet_provider()->embed_face(found->photo, found->face);
    // The message calls error() on the result, which is fine because the streamed part is
    // evaluated only when the expectation has failed.
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return {};
    EXPECT_EQ(made->model_tag, kFaceResnetModelTag);
    EXPECT_EQ(made->values.size(), kFacePrintDim);
    return made->values;
}

TEST(FaceResnetProvider, DescribesItsModel) {
    auto p = make_face_resnet_provider();
    EXPECT_EQ(p->model_tag(), "dlib_face_resnet_v1");
    EXPECT_EQ(p->embedding_dim(), 128U);
    EXPECT_EQ(p->distance_metric(), DistanceMetric::CosineSimilarity);
    EXPECT_FLOAT_EQ(p->default_same_person_threshold(), kFaceResnetSamePersonCosine);
    // The face is left at its defaults here: the empty picture alone must be enough to refuse the
    // call.
    auto empty = p->embed_face(image::Image{}, DetectedFace{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "Cannot extract faceprint from empty image");
}

// Compares the network with a separate implementation on one and the same chip. Detection and
// alignment happen once, before the two paths part, so a difference points to the network or its
// weights.
TEST(FaceResnetModel, MatchesTheNumpyNetworkOnARealFace) {
    REQUIRE_PHOTO(astronaut, kAstronaut);
    if (!std::filesystem::exists(CORVANE_FACE_API_MODEL_DIR)) GTEST_SKIP() << "face-api weights missing";
    auto found = first_face(astronaut);
    ASSERT_TRUE(found);
    auto chip = face_chip(astronaut.rgb8().value(), found->face);
    ASSERT_TRUE(chip) << chip.error().text();
    test::TempDir dir;
    // The chip is handed over as bare RGB bytes without a header or compression, so the reference
    // program works on exactly the same pixels.
    const std::string chip_path =
        dir.write("chip.rgb", std::vector<uint8_t>(chip->data.begin(), chip->data.end()));
    const auto printed = test::run_program(
        {"/usr/bin/python3", CORVANE_FACE_RESNET_REFERENCE, CORVANE_FACE_API_MODEL_DIR, chip_path});
    // A failed run of the program skips the test, since Python or numpy may not be installed on
    // the machine.
    if (!printed) GTEST_SKIP() << "python3-numpy could not run the reference network";
    std::vector<float> expected;
    // Reads numbers until the first text that is not one. Cut-off or mixed output therefore gives
    // too few values and is caught by the size check.
    std::istringstream lines(*printed);
    for (float v; lines >> v;)
        expected.push_back(v);
    ASSERT_EQ(expected.size(), 128U);
    auto got = face_print_of_chip(*chip);
    ASSERT_TRUE(got) << got.error().text();
    double norm = 0;
    for (size_t i = 0; i < 128; ++i) {
        EXPECT_NEAR((*got)[i], expected[i], 2e-5) << i;
        // The length is taken from the reference output, which checks the reference as well: two
        // networks that read the weights wrongly in the same way would agree with each other.
        norm += double(expected[i]) * expected[i];
    }
    // Raw prints of real faces measure about 1.4 to 1.55; a wrong layout gives something else.
    EXPECT_GT(std::sqrt(norm), 1.2);
    EXPECT_LT(std::sqrt(norm), 1.8);
}

// Makes one changed version of a photo, chosen by the name that also labels the failure message.
// An unknown name fails the test and returns the photo unchanged, so a typing error in the list
// cannot pass as a successful edit.
image::Image edited(const image::Image& photo, const std::string& edit) {
    VipsImage* out = nullptr;
    if (edit == "shifted")
        return vips_result(vips_extract_area(photo.get(), &out, 24, 12, 420, 440, nullptr), out);
    if (edit == "scaled 0.8") return vips_result(vips_resize(photo.get(), &out, 0.8, nullptr), out);
    if (edit == "scaled 1.25") return vips_result(vips_resize(photo.get(), &out, 1.25, nullptr), out);
    if (edit == "jpeg q20") return image::decode_bytes(image::encode_jpeg(photo, 20).value()).value();
    if (edit == "darker") {
        // vips_linear1 gives a float picture, so it is cast back to 8 bits before it goes to the
        // detector. `out` can be used again for the second call because the first result is
        // already held by `dark`.
        auto dark = vips_result(vips_linear1(photo.get(), &out, 0.7, 0, nullptr), out);
        return vips_result(vips_cast_uchar(dark.get(), &out, nullptr), out);
    }
    if (edit == "mirrored")
        return vips_result(vips_flip(photo.get(), &out, VIPS_DIRECTION_HORIZONTAL, nullptr), out);
    if (edit == "turned 10 degrees")
        return vips_result(vips_similarity(photo.get(), &out, "angle", 10.0, nullptr), out);
    ADD_FAILURE() << edit;
    return photo;
}

// Checks both measures from both sides. Edits of one face must reach the cosine threshold and stay
// under distance 0.45; another person must miss the threshold and lie beyond 0.6. The gap between
// the two distances leaves a margin, so a small drift in the network does not turn a match into a
// stranger unnoticed.
TEST(FacePrints, SamePersonCloserThanTheThresholdOthersFarther) {
    REQUIRE_PHOTO(astronaut, kAstronaut);
    REQUIRE_PHOTO(hopper, kGraceHopper);
    const auto reference = print_of(astronaut);
    ASSERT_EQ(reference.size(), 128U);
    for (const std::string edit :
         {"shifted", "scaled 0.8", "scaled 1.25", "jpeg q20", "darker", "mirrored", "turned 10 degrees"}) {
        const auto other = print_of(edited(astronaut, edit));
        // Stops before the comparison if no print was made, as print_of then returns an empty
        // vector.
        ASSERT_EQ(other.size(), 128U) << edit;
        EXPECT_GE(cosine_similarity(reference, other), kFaceResnetSamePersonCosine) << edit;
        EXPECT_LT(euclidean_distance(reference, other), 0.45F) << edit;
    }
    const auto grace = print_of(hopper);
    ASSERT_EQ(grace.size(), 128U);
    EXPECT_LT(cosine_similarity(reference, grace), kFaceResnetSamePersonCosine);
    EXPECT_GT(euclidean_distance(reference, grace), 0.6F);
    // The same check on the second portrait, so that the threshold is not merely one that suits
    // the first face.
    const auto grace_small = print_of(edited(hopper, "scaled 0.8"));
    EXPECT_GE(cosine_similarity(grace, grace_small), kFaceResnetSamePersonCosine);
    // Loaded by hand and not with REQUIRE_PHOTO, which would end the test as skipped even though
    // the comparisons above have already run.
    auto camera_loaded = load_photo(kCameraman);
    if (camera_loaded) {
        const auto camera = print_of(*camera_loaded);
        EXPECT_LT(cosine_similarity(reference, camera), kFaceResnetSamePersonCosine);
        EXPECT_LT(cosine_similarity(grace, camera), kFaceResnetSamePersonCosine);
    }
}

// ---------------------------------------------------------------------------------------------
// The pipeline of one photo, with YuNet standing in for the landmark provider

FacePointsFn yunet_face_points() {
    // The return type is written out because the body can return an error as well as a list, and
    // both have to become the same Result.
    return [](const image::Image& img) -> core::Result<std::vector<DetectedFace>> {
        CV_ASSIGN(auto raw, yunet::YunetDetector::detect_faces_above(img, 0.8F));
        return yunet_faces(raw);
    };
}

PrintFn resnet_prints() {
    auto provider = make_face_resnet_provider();
    return
        [provider](const image::Image& img, const DetectedFace& f) { return provider->embed_face(img, f); };
}

TEST(ScanFaces, AstronautFoundOnceWithPrintAndContext) {
    REQUIRE_PHOTO(astronaut, kAstronaut);
    // The landmark stand-in and YuNet find the same face: it comes out once.
    auto faces = scan_faces_internal(astronaut, yunet_face_points(), resnet_prints());
    ASSERT_TRUE(faces) << faces.error().text();
    ASSERT_EQ(faces->size(), 1U);
    const auto& f = (*faces)[0];
    // Scan results are fractions of the photo, so the pixel position 222 is divided by 512, giving
    // about 0.43.
    EXPECT_NEAR(f.x + f.width / 2, 222.0 / 512, 0.03);
    EXPECT_NEAR(f.y + f.height / 2, 120.0 / 512, 0.04);
    EXPECT_FLOAT_EQ(f.image_aspect, 1.0F);
    ASSERT_TRUE(f.embedding.has_value());
    EXPECT_EQ(f.embedding->size(), 128U);
    EXPECT_EQ(f.model_tag, std::optional<std::string>(kFaceResnetModelTag));
    ASSERT_TRUE(f.context.has_value());
    EXPECT_EQ(f.context->size(), 28U);
    EXPECT_GE(f.confidence, 0.8F);
    // size_px is the shorter side of the box in pixels of the photo. The fractions are multiplied
    // back by 512 to check it.
    EXPECT_FLOAT_EQ(f.size_px, std::min(f.width * 512, f.height * 512));
}

TEST(ScanFaces, FaceLyingOnItsSideIsFoundUprightInTheTurnedCopy) {
    REQUIRE_PHOTO(astronaut, kAstronaut);
    // The upright scan supplies the expected box and print for the sideways one, so it must itself
    // have found exactly one face.
    const auto upright = scan_faces_internal(astronaut, yunet_face_points(), resnet_prints());
    ASSERT_TRUE(upright && upright->size() == 1);
    // Turned a quarter anticlockwise: her face's top points left, so one clockwise turn makes it upright.
    VipsImage* out = nullptr;
    auto sideways = vips_result(vips_rot(astronaut.get(), &out, VIPS_ANGLE_D270, nullptr), out);
    // The landmark stand-in reports the face sideways (its points turned with the picture), as the
    // platform's landmarks do; YuNet on the whole photo finds it or not.
    const auto base = yunet_face_points();
    // One entry per call of the points function; the test uses the number of entries to see how
    // many pictures were searched.
    std::vector<int> calls;
    FacePointsFn points = [&](const image::Image& img) -> core::Result<std::vector<DetectedFace>> {
        calls.push_back(static_cast<int>(img.width()));
        // The first call gets the sideways photo and is answered with the upright detection turned
        // by hand. A later call gets a copy the pipeline has turned, and there the detector runs
        // for real.
        if (calls.size() > 1) return base(img);
        CV_ASSIGN(auto in_upright, base(astronaut));
        std::vector<DetectedFace> turned;
        for (auto f : in_upright) {
            // Upright (x, y) in a W x H picture lands at (y, W - x) after an anticlockwise quarter.
            const float w = static_cast<float>(astronaut.width());
            DetectedFace g = f;
            // With W = 512, a box at (180, 65) of 85 x 110 becomes (65, 512 - 265) = (65, 247) of
            // 110 x 85. The corner uses x + width because the box's right edge becomes its top.
            g.x = f.y, g.y = w - (f.x + f.width), g.width = f.height, g.height = f.width;
            // The points keep their order, so the first eye is still the first eye although it now
            // lies below the second. That order is what tells a face with its top to the left from
            // one with its top to the right.
            for (size_t i = 0; i < 5; ++i)
                g.points[i] = {f.points[i].y, w - f.points[i].x};
            turned.push_back(g);
        }
        return turned;
    };
    auto faces = scan_faces_internal(sideways, points, resnet_prints());
    ASSERT_TRUE(faces) << faces.error().text();
    ASSERT_EQ(faces->size(), 1U);
    // One call for the photo and one for the copy turned by the single quarter the points asked
    // for; the other turns are not tried.
    EXPECT_EQ(calls.size(), 2U) << "one turned copy only";
    // Whichever of the two detections was confirmed more strongly stands for the face, once.
    const auto& f = (*faces)[0];
    // The upright face's box (x, y, w, h) lies at (y, 1 - x - w, h, w) in the sideways photo.
    const auto& u = (*upright)[0];
    EXPECT_NEAR(f.x, u.y, 0.03);
    EXPECT_NEAR(f.y, 1 - u.x - u.width, 0.03);
    ASSERT_TRUE(f.embedding.has_value());
    // A matching print shows that the face was set upright before it was embedded, not just that
    // its box was found.
    EXPECT_GE(cosine_similarity(*f.embedding, *u.embedding), kFaceResnetSamePersonCosine);
}

// The need for a turned copy is read from the points of a face, so without candidates there is no
// direction to try and the points function runs once.
TEST(ScanFaces, NothingFoundMakesNoTurnedCopies) {
    int calls = 0;
    FacePointsFn none = [&](const image::Image&) -> core::Result<std::vector<DetectedFace>> {
        ++calls;
        return std::vector<DetectedFace>{};
    };
    // A plain blue-grey area, in which the pipeline's own detector has nothing to find either.
    const auto blank = image::Image::from_pixels(filled(300, 200, {90, 120, 160})).value();
    auto faces = scan_faces_internal(blank, none, resnet_prints());
    ASSERT_TRUE(faces) << faces.error().text();
    EXPECT_TRUE(faces->empty());
    EXPECT_EQ(calls, 1);
    // Scanned after the call count was checked, so that count speaks for the blank picture alone.
    auto empty = scan_faces_internal(image::Image{}, none, resnet_prints());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(ScanFaces, UnconfirmedCandidatesAreDroppedAndPrintFailuresKeepTheFace) {
    REQUIRE_PHOTO(astronaut, kAstronaut);
    // A made-up face on the sky is not confirmed by YuNet on its crop; the real one is, and a print
    // failure leaves it without print and tag.
    FacePointsFn points = [](const image::Image&) -> core::Result<std::vector<DetectedFace>> {
        DetectedFace sky = face_with_points({420, 40}, {460, 40}, {425, 90}, {455, 90});
        // Confidence 0.99 shows that a candidate's own score does not carry it through: it must be
        // confirmed on its crop.
        sky.x = 400, sky.y = 10, sky.width = 80, sky.height = 100, sky.confidence = 0.99F;
        return std::vector<DetectedFace>{sky};
    };
    PrintFn failing = [](const image::Image&, const DetectedFace&) -> core::Result<FacePrint> {
        // Stands for a print model that fails on a face; the scan as a whole must still succeed.
        return core::AppError::make(core::AppErrorCode::InternalError, "no print today");
    };
    auto faces = scan_faces_internal(astronaut, points, failing);
    ASSERT_TRUE(faces) << faces.error().text();
    ASSERT_EQ(faces->size(), 1U);
    // Tells the two faces apart: the invented one would start at 400 / 512 = 0.78, the real one
    // near 0.35. The points function did not report the real face, so it comes from YuNet's own
    // look at the photo.
    EXPECT_LT((*faces)[0].x, 0.6F);
    EXPECT_FALSE((*faces)[0].embedding.has_value());
    EXPECT_FALSE((*faces)[0].model_tag.has_value());
    // The clothing histogram does not depend on the print, so the face keeps it.
    EXPECT_TRUE((*faces)[0].context.has_value());
}

TEST(ScanFaces, DetectorErrorsEndTheScan) {
    REQUIRE_PHOTO(astronaut, kAstronaut);
    FacePointsFn failing = [](const image::Image&) -> core::Result<std::vector<DetectedFace>> {
        return core::AppError::make(core::AppErrorCode::InternalError, "landmarks failed (-3)");
    };
    // The error must come out unchanged, even though YuNet could have found the face without the
    // points: a failed provider is not treated as one that found nothing.
    auto faces = scan_faces_internal(astronaut, failing, resnet_prints());
    ASSERT_FALSE(faces);
    EXPECT_EQ(faces.error().message, "landmarks failed (-3)");
}

TEST(ScanFaces, SmallFacesGetNoPrint) {
    REQUIRE_PHOTO(astronaut, kAstronaut);
    // Shrunk so that her face is under 64 pixels: found and confirmed, but saved without print.
    VipsImage* out = nullptr;
    // Half size makes the picture 256 x 256 and the roughly 90-pixel-wide face about 45 pixels
    // wide.
    auto small = vips_result(vips_resize(astronaut.get(), &out, 0.5, nullptr), out);
    int prints = 0;
    PrintFn counting = [&](const image::Image& img, const DetectedFace& f) {
        ++prints;
        return make_face_resnet_provider()->embed_face(img, f);
    };
    auto faces = scan_faces_internal(small, yunet_face_points(), counting);
    ASSERT_TRUE(faces) << faces.error().text();
    ASSERT_EQ(faces->size(), 1U);
    EXPECT_LT((*faces)[0].size_px, kMinPrintFacePx);
    EXPECT_FALSE((*faces)[0].embedding.has_value());
    // The count shows that the print function is not called at all, which an empty embedding alone
    // would not tell from a print made and thrown away.
    EXPECT_EQ(prints, 0);
}

// ---------------------------------------------------------------------------------------------
// The landmark provider's five points, and the pipeline on the platform's own parts

FaceLandmarks landmarks_with(LandmarkPoint e1, LandmarkPoint e2, std::vector<LandmarkPoint> crest,
                             std::vector<LandmarkPoint> lips) {
    FaceLandmarks f;
    // Fixed values that differ from one another, so the table can check that the box and the score
    // are carried over and not recomputed from the points.
    f.box.x = 1, f.box.y = 2, f.box.width = 30, f.box.height = 40, f.box.score = 0.75F;
    f.first_eye_centre = e1;
    f.second_eye_centre = e2;
    f.nose_crest = std::move(crest);
    f.outer_lips = std::move(lips);
    return f;
}

// The five points are reduced from full landmarks. Eyes and mouth corners are put in the face's
// own left-to-right order, which for a face with its top to the right means upper before lower,
// and the nose tip is the crest point farthest from the eyes.
TEST(FacePointsFromLandmarks, TableOfOrientations) {
    struct Case {
        const char* name;
        FaceLandmarks face;
        std::optional<std::array<Point, 5>> expected;
    };
    // In the first row the tip (20, 20) stands in the middle of the crest list, so taking the last
    // point would fail, and the corners are the outermost lip points, not the lowest (20, 33). In
    // the last row the eyes centre on (20, 30) and the mouth on (20, 30.5); half a pixel gives no
    // usable direction, so the face is refused, as it is without a crest or with a single lip
    // point.
    const Case cases[] = {
        {"upright: nose tip lowest, corners left then right",
         landmarks_with({10, 10}, {30, 10}, {{20, 12}, {20, 20}, {20, 16}},
                        {{12, 30}, {20, 28}, {28, 30}, {20, 33}}),
         std::array<Point, 5>{{{10, 10}, {30, 10}, {20, 20}, {12, 30}, {28, 30}}}},
        {"eyes given the other way round are swapped",
         landmarks_with({30, 10}, {10, 10}, {{20, 20}}, {{28, 30}, {12, 30}}),
         std::array<Point, 5>{{{10, 10}, {30, 10}, {20, 20}, {12, 30}, {28, 30}}}},
        {"top pointing right: the first eye is the upper one",
         landmarks_with({40, 30}, {40, 10}, {{38, 20}, {30, 20}}, {{10, 28}, {10, 12}}),
         std::array<Point, 5>{{{40, 10}, {40, 30}, {30, 20}, {10, 12}, {10, 28}}}},
        {"no nose crest", landmarks_with({10, 10}, {30, 10}, {}, {{12, 30}, {28, 30}}), std::nullopt},
        {"one lip point", landmarks_with({10, 10}, {30, 10}, {{20, 20}}, {{12, 30}}), std::nullopt},
        {"eyes within a pixel of the mouth",
         landmarks_with({19.8F, 30}, {20.2F, 30}, {{20, 30}}, {{19, 30.5F}, {21, 30.5F}}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = face_points_from_landmarks(c.face);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        // A refused face has no points to compare; that it was meant to be refused is already
        // checked above.
        if (!got) continue;
        EXPECT_EQ(got->points, *c.expected) << c.name;
        EXPECT_FLOAT_EQ(got->x, 1) << c.name;
        EXPECT_FLOAT_EQ(got->confidence, 0.75F) << c.name;
        EXPECT_FALSE(got->quality.has_value()) << c.name;
    }
}

TEST(ScanFacesWithLandmarks, TheAstronautUprightAndLyingOnHerSide) {
    REQUIRE_PHOTO(astronaut, kAstronaut);
    // Scans with the built-in landmark and print providers, in contrast to the tests above, which
    // pass in their own functions.
    auto upright = scan_faces(astronaut);
    ASSERT_TRUE(upright) << upright.error().text();
    ASSERT_EQ(upright->size(), 1U);
    const auto& u = (*upright)[0];
    EXPECT_NEAR(u.x + u.width / 2, 222.0 / 512, 0.03);
    EXPECT_NEAR(u.y + u.height / 2, 120.0 / 512, 0.04);
    ASSERT_TRUE(u.embedding.has_value());
    ASSERT_TRUE(u.context.has_value());
    struct Case {
        const char* name;
        VipsAngle angle;
    };
    // Upside down is left out: the landmark provider gives such a face upright-ordered points, so
    // no turned copy is looked at (the pipeline's turn comes from the points it is given).
    for (const auto& c :
         {Case{"top to the left", VIPS_ANGLE_D270}, Case{"top to the right", VIPS_ANGLE_D90}}) {
        VipsImage* out = nullptr;
        auto turned = vips_result(vips_rot(astronaut.get(), &out, c.angle, nullptr), out);
        auto faces = scan_faces(turned);
        ASSERT_TRUE(faces) << faces.error().text();
        ASSERT_EQ(faces->size(), 1U) << c.name;
        const auto& f = (*faces)[0];
        // Where the upright face's centre lands in the turned photo.
        const float ux = u.x + u.width / 2, uy = u.y + u.height / 2;
        // A centre at (0.43, 0.23) lands at (0.77, 0.43) after a clockwise quarter and at (0.23,
        // 0.57) after an anticlockwise one. Fractions need no size here, since each axis is
        // measured by its own side.
        float ex = ux, ey = uy;
        if (c.angle == VIPS_ANGLE_D90) ex = 1 - uy, ey = ux;
        if (c.angle == VIPS_ANGLE_D180) ex = 1 - ux, ey = 1 - uy;
        if (c.angle == VIPS_ANGLE_D270) ex = uy, ey = 1 - ux;
        EXPECT_NEAR(f.x + f.width / 2, ex, 0.04) << c.name;
        EXPECT_NEAR(f.y + f.height / 2, ey, 0.04) << c.name;
        ASSERT_TRUE(f.embedding.has_value()) << c.name;
        // The turned photo must yield the same person as the upright one, not merely a face in the
        // right place.
        EXPECT_GE(cosine_similarity(*f.embedding, *u.embedding), kFaceResnetSamePersonCosine) << c.name;
    }
}

// Covers the choice of file for an asset and the errors a caller sees, with exact messages. The
// error rows need no sample picture, so they run even where it is not installed.
TEST(ScanAsset, TableOfCataloguedPhotos) {
    test::Catalogue cat;
    // Read as plain bytes, since the catalogue needs a file on disk and not a decoded picture. If
    // the sample is not there the vector is empty, and the one row that needs a real photo is left
    // out below.
    auto astronaut_bytes = [] {
        std::ifstream in(kAstronaut, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
    }();
    const std::string photo = cat.dir.write("shoot/astronaut.png", astronaut_bytes);
    // Stores an asset whose files have the given roles and paths in the given order; the remaining
    // fields are copied from a sample file.
    auto add = [&](const std::string& id, std::vector<std::pair<core::model::FileRole, std::string>> files) {
        auto a = test::sample_asset(id, 1, "/unused");
        std::vector<core::model::AssetFile> list;
        for (size_t i = 0; i < files.size(); ++i) {
            core::model::AssetFile f = a.files.at(0);
            // File ids are built from the asset's id and the position, so two files of one asset,
            // or of different assets, do not collide.
            f.id = id + "-f" + std::to_string(i);
            f.file_role = files[i].first;
            f.file_path = files[i].second;
            list.push_back(f);
        }
        ASSERT_TRUE(cat.db->with_conn([&](core::db::Connection& conn) {
            return core::db::AssetRepository::create_asset(conn, a.asset, list);
        }));
    };
    using core::model::FileRole;
    add("sidecar-and-video",
        {{FileRole::Sidecar, cat.dir.file("a.xmp")}, {FileRole::Video, cat.dir.file("a.mov")}});
    // Catalogued, but not written to disk: this gives the error for a file that has gone.
    add("gone", {{FileRole::Raster, cat.dir.file("gone.jpg")}});
    // The RAW path does not exist either, so a successful scan proves that the raster file was the
    // one opened.
    add("raw-then-raster", {{FileRole::Raw, cat.dir.file("gone.cr2")}, {FileRole::Raster, photo}});
    struct Case {
        const char* id;
        std::optional<core::AppError> error;
    };
    const Case cases[] = {
        {"missing", core::AppError::not_found("asset", "missing")},
        {"sidecar-and-video",
         core::AppError::make(core::AppErrorCode::InvalidInput, "The photo has no image file")},
        {"gone", core::AppError::make(core::AppErrorCode::InternalError,
                                      "File does not exist: " + cat.dir.file("gone.jpg"))},
        // The raster file comes first even when listed after the RAW one.
        {"raw-then-raster", std::nullopt},
    };
    for (const auto& c : cases) {
        auto faces = scan_asset(*cat.db, c.id);
        if (c.error) {
            ASSERT_FALSE(faces) << c.id;
            // The whole error is compared, code and message together.
            EXPECT_EQ(faces.error(), *c.error) << c.id;
            continue;
        }
        // Without the sample picture the stored file is empty and could not be scanned.
        if (astronaut_bytes.empty()) continue;
        ASSERT_TRUE(faces) << c.id << ": " << faces.error().text();
        EXPECT_EQ(faces->size(), 1U) << c.id;
    }
}

// ---------------------------------------------------------------------------------------------
// People of a shoot: the clothing merge after grouping

using core::faces::ContextPerson;
using core::faces::merge_by_context;

// The head of the photo's face above the same clothing for everyone, from 1.3 face heights below the
// face's top (where the clothing histogram starts), as a camera JPEG. The clothing is a stretch of
// the astronaut's suit and flag, a real picture that fills the whole clothing region.
image::Image above_the_same_clothes(const image::Image& photo, const image::Image& clothes) {
    // If no face is found the failure is recorded and the photo comes back unchanged, so the
    // caller still has a picture to go on with.
    const auto faces = scan_faces(photo);
    EXPECT_TRUE(faces && !faces->empty());
    if (!faces || faces->empty()) return photo;
    const auto& f = faces->front();
    const double w = photo.width(), h = photo.height();
    // The scan gives fractions; they become pixels here because the cuts below are measured in
    // face widths and heights.
    const double fw = f.width * w, fh = f.height * h, cx = (f.x + f.width / 2) * w;
    // The cut reaches 1.3 face widths to either side of the centre and stops at the photo's edges,
    // so it may be lopsided for a face near the side.
    const int left = static_cast<int>(std::max(0.0, cx - 1.3 * fw));
    const int right = static_cast<int>(std::min(w, cx + 1.3 * fw));
    const int top = static_cast<int>(std::max(0.0, f.y * h - 0.6 * fh));
    // Measured from the clipped top, so the cut ends 1.3 face heights below the face's top even
    // when there is little room above the head. With the face at y 65 and 100 high: top 5, end
    // 195, head part 190.
    const int head = static_cast<int>(f.y * h + 1.3 * fh) - top;
    const int below = static_cast<int>(2.4 * fh);
    VipsImage* out = nullptr;
    auto head_part =
        vips_result(vips_extract_area(photo.get(), &out, left, top, right - left, head, nullptr), out);
    // The area ends at x 440 and y 510, inside the 512 x 512 picture it is cut from.
    auto cloth = vips_result(vips_extract_area(clothes.get(), &out, 60, 260, 380, 250, nullptr), out);
    // Width and height are scaled separately: the cloth must be as wide as the head part and 2.4
    // face heights tall, whatever that does to its proportions.
    auto sized = vips_result(
        vips_resize(cloth.get(), &out, double(right - left) / 380, "vscale", double(below) / 250, nullptr),
        out);
    auto joined =
        vips_result(vips_join(head_part.get(), sized.get(), &out, VIPS_DIRECTION_VERTICAL, nullptr), out);
    return image::decode_bytes(image::encode_jpeg(joined, 90).value()).value();
}

// On failure the person comes back without faces, so the caller checks the number of faces before
// reading one.
ContextPerson person_of_one_shot(const std::string& id, const image::Image& shot, int64_t at) {
    auto faces = scan_faces(shot);
    EXPECT_TRUE(faces) << faces.error().text();
    ContextPerson p{id, {}, false};
    if (!faces || faces->size() != 1 || !(*faces)[0].embedding) {
        ADD_FAILURE() << id << ": one printed face expected";
        return p;
    }
    auto print = *(*faces)[0].embedding;
    // Brings the print to length 1, so that the dot product of two such prints is their cosine.
    // The start value 0.0F keeps the sum in float.
    const float n = std::sqrt(std::inner_product(print.begin(), print.end(), print.begin(), 0.0F));
    for (auto& v : print)
        v /= n;
    // The model tag is read without a check because print and tag are set together, and the
    // embedding was checked above.
    p.faces.push_back({id + ".jpg", at, print, (*faces)[0].context, *(*faces)[0].model_tag});
    return p;
}

TEST(PeopleOfAShoot, StrangersInTheSameClothesWithinAnHourStayApart) {
    REQUIRE_PHOTO(astronaut, kAstronaut);
    REQUIRE_PHOTO(hopper, kGraceHopper);
    // Times are in milliseconds: 20 x 60 x 1000 puts the second shot 20 minutes after the first.
    std::vector<ContextPerson> persons{
        person_of_one_shot("astronaut", above_the_same_clothes(astronaut, astronaut), 0),
        person_of_one_shot("hopper", above_the_same_clothes(hopper, astronaut), 20 * 60 * 1000)};
    ASSERT_TRUE(persons[0].faces.size() == 1 && persons[1].faces.size() == 1);
    const auto& a = persons[0].faces[0];
    const auto& b = persons[1].faces[0];
    ASSERT_TRUE(a.context && b.context);
    // The overlap adds the smaller share of each bin. Histograms that sum to 1 give 1 when they
    // are equal and 0 when they have no bin in common.
    float overlap = 0;
    for (size_t k = 0; k < kClothingBins; ++k)
        overlap += std::min((*a.context)[k], (*b.context)[k]);
    // The clothes match as well as clothes can; the faces are as alike as strangers' are.
    EXPECT_GT(overlap, 0.9F);
    // Confirms the premise before the result is judged: the clothes agree, the faces do not.
    EXPECT_LT(cosine_similarity(a.print, b.print), kFaceResnetSamePersonCosine);
    // No merge may be proposed: matching clothes and a short time between shots must not join two
    // people whose prints are this far apart.
    EXPECT_TRUE(merge_by_context(persons, {}).empty());
}

}  // namespace
}  // namespace corvane::ai::face_scan
