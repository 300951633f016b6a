#include "corvane/ai/face_landmarks.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "corvane/ai/onnx.hpp"
#include "face_models.hpp"

namespace corvane::ai {

using core::AppError;
using core::AppErrorCode;
using core::Result;

namespace {

constexpr int kDetectorSize = 128;
constexpr int kMeshSize = 192;
// The landmark crop is a square of this many times the detector box's longer side, turned so that
// the eyes lie level, as the landmark network was trained on.
constexpr float kCropScale = 1.5f;
// Detector squares smaller than this (picture pixels) would only look for faces too small to judge.
constexpr float kMinTile = 192.0f;
// The eye model's 71 contour points of each eye, in the order of its outputs, as mesh indices.
constexpr std::array<uint16_t, 71> kFirstEyeContour = {
    33,  7,   163, 144, 145, 153, 154, 155, 133, 246, 161, 160, 159, 158, 157, 173, 130, 25,
    110, 24,  23,  22,  26,  112, 243, 247, 30,  29,  27,  28,  56,  190, 226, 31,  228, 229,
    230, 231, 232, 233, 244, 113, 225, 224, 223, 222, 221, 189, 35,  124, 46,  53,  52,  65,
    143, 111, 117, 118, 119, 120, 121, 128, 245, 156, 70,  63,  105, 66,  107, 55,  193};
constexpr std::array<uint16_t, 71> kSecondEyeContour = {
    263, 249, 390, 373, 374, 380, 381, 382, 362, 466, 388, 387, 386, 385, 384, 398, 359, 255,
    339, 254, 253, 252, 256, 341, 463, 467, 260, 259, 257, 258, 286, 414, 446, 261, 448, 449,
    450, 451, 452, 453, 464, 342, 445, 444, 443, 442, 441, 413, 265, 353, 276, 283, 282, 295,
    372, 340, 346, 347, 348, 349, 350, 357, 465, 383, 300, 293, 334, 296, 336, 285, 417};

const std::vector<std::string> kDetectorOutputs = {"Identity:0", "Identity_1:0", "Identity_2:0",
                                                   "Identity_3:0"};
const std::vector<std::string> kFlagOutputs = {"conv2d_31"};
const std::vector<std::string> kMeshOutputs = {"output_mesh_identity", "output_left_eye",
                                               "output_right_eye",     "output_left_iris",
                                               "output_right_iris",    "conv_faceflag"};

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

// Maps a point of the model's input square (pixels, continuous) to the image: origin + x*ax + y*ay.
struct Affine {
    float ox = 0, oy = 0;
    float ax_x = 1, ax_y = 0;
    float ay_x = 0, ay_y = 1;

    LandmarkPoint apply(float x, float y) const {
        return {ox + x * ax_x + y * ay_x, oy + x * ax_y + y * ay_y};
    }
};

// Samples the image into a size x size tensor through `map`, averaging a few bilinear taps per
// output pixel where the map shrinks (so that a large face is not read through aliasing). Channels
// are written planar (RGB), each value as a * v + b; outside the image the value is `outside`.
std::vector<float> sample_square(const image::Pixels& px, const Affine& map, int size, float a, float b,
                                 float outside, bool planar) {
    std::vector<float> out(static_cast<size_t>(size) * size * 3, outside);
    const float step = std::max(std::hypot(map.ax_x, map.ax_y), std::hypot(map.ay_x, map.ay_y));
    const int taps = std::clamp(static_cast<int>(std::ceil(step)), 1, 8);
    const uint32_t ch = px.channels;
    auto read = [&](int x, int y, int c) -> float {
        const uint32_t cc = ch >= 3 ? static_cast<uint32_t>(c) : 0;
        return px.data[(static_cast<size_t>(y) * px.width + x) * ch + cc];
    };
    const float max_x = static_cast<float>(px.width) - 1.0f;
    const float max_y = static_cast<float>(px.height) - 1.0f;
    const size_t plane = static_cast<size_t>(size) * size;
    for (int j = 0; j < size; ++j) {
        for (int i = 0; i < size; ++i) {
            float acc[3] = {0, 0, 0};
            int inside = 0;
            for (int tj = 0; tj < taps; ++tj) {
                for (int ti = 0; ti < taps; ++ti) {
                    const float u = i + (ti + 0.5f) / taps;
                    const float v = j + (tj + 0.5f) / taps;
                    const LandmarkPoint p = map.apply(u, v);
                    // Pixel centres sit at integer + 0.5 in continuous image coordinates.
                    const float sx = p.x - 0.5f;
                    const float sy = p.y - 0.5f;
                    if (!(sx >= -0.5f && sy >= -0.5f && sx <= max_x + 0.5f && sy <= max_y + 0.5f)) continue;
                    const float cx = std::clamp(sx, 0.0f, max_x);
                    const float cy = std::clamp(sy, 0.0f, max_y);
                    const int x0 = static_cast<int>(cx);
                    const int y0 = static_cast<int>(cy);
                    const int x1 = std::min(x0 + 1, static_cast<int>(px.width) - 1);
                    const int y1 = std::min(y0 + 1, static_cast<int>(px.height) - 1);
                    const float fx = cx - x0;
                    const float fy = cy - y0;
                    for (int c = 0; c < 3; ++c) {
                        const float top = read(x0, y0, c) * (1 - fx) + read(x1, y0, c) * fx;
                        const float bottom = read(x0, y1, c) * (1 - fx) + read(x1, y1, c) * fx;
                        acc[c] += top * (1 - fy) + bottom * fy;
                    }
                    ++inside;
                }
            }
            if (inside == 0) continue;
            // Taps that fall outside count as the outside value, so borders fade as a crop would.
            const int all = taps * taps;
            for (int c = 0; c < 3; ++c) {
                const float value =
                    (a * (acc[c] / inside) + b) * inside / all + outside * (all - inside) / all;
                const size_t k = static_cast<size_t>(j) * size + i;
                if (planar)
                    out[c * plane + k] = value;
                else
                    out[k * 3 + c] = value;
            }
        }
    }
    return out;
}

// The landmark crop: a square of kCropScale times `extent` centred on (cx, cy), its x axis along
// (ax, ay) (level when that vector is too short to tell).
Affine crop_map(float cx, float cy, float extent, float ax, float ay) {
    const float len = std::hypot(ax, ay);
    const float ux = len > 1e-3f ? ax / len : 1.0f;
    const float uy = len > 1e-3f ? ay / len : 0.0f;
    const float unit = kCropScale * extent / kMeshSize;
    Affine map;
    map.ax_x = ux * unit;
    map.ax_y = uy * unit;
    map.ay_x = -uy * unit;
    map.ay_y = ux * unit;
    const float half = kMeshSize / 2.0f;
    map.ox = cx - half * map.ax_x - half * map.ay_x;
    map.oy = cy - half * map.ax_y - half * map.ay_y;
    return map;
}

struct Anchor {
    float x, y;
};

std::vector<Anchor> detector_anchors() {
    std::vector<Anchor> anchors;
    anchors.reserve(896);
    for (const auto& [cells, per_cell] : {std::pair{16, 2}, std::pair{8, 6}})
        for (int y = 0; y < cells; ++y)
            for (int x = 0; x < cells; ++x)
                for (int k = 0; k < per_cell; ++k)
                    anchors.push_back({(x + 0.5f) / cells, (y + 0.5f) / cells});
    return anchors;
}

float overlap(const DetectedFaceBox& a, const DetectedFaceBox& b) {
    const float x0 = std::max(a.x, b.x);
    const float y0 = std::max(a.y, b.y);
    const float x1 = std::min(a.x + a.width, b.x + b.width);
    const float y1 = std::min(a.y + a.height, b.y + b.height);
    const float inter = std::max(0.0f, x1 - x0) * std::max(0.0f, y1 - y0);
    const float uni = a.width * a.height + b.width * b.height - inter;
    return uni > 0 ? inter / uni : 0.0f;
}

}  // namespace

// Weighted non-max suppression: each strongest remaining candidate absorbs those overlapping it by
// more than `iou`, and the group's box and keypoints become their score-weighted mean (steadier
// than keeping the single best anchor). The group keeps its best score.
std::vector<DetectedFaceBox> suppress_overlapping_faces(std::vector<DetectedFaceBox> candidates, float iou) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    std::vector<bool> used(candidates.size(), false);
    std::vector<DetectedFaceBox> kept;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (used[i]) continue;
        used[i] = true;
        DetectedFaceBox sum{};
        float weight = 0;
        auto add = [&](const DetectedFaceBox& d) {
            sum.x += d.x * d.score;
            sum.y += d.y * d.score;
            sum.width += d.width * d.score;
            sum.height += d.height * d.score;
            for (size_t k = 0; k < d.keypoints.size(); ++k) {
                sum.keypoints[k].x += d.keypoints[k].x * d.score;
                sum.keypoints[k].y += d.keypoints[k].y * d.score;
            }
            weight += d.score;
        };
        add(candidates[i]);
        for (size_t j = i + 1; j < candidates.size(); ++j) {
            if (used[j] || overlap(candidates[i], candidates[j]) <= iou) continue;
            used[j] = true;
            add(candidates[j]);
        }
        DetectedFaceBox merged = candidates[i];
        if (weight > 0) {
            merged.x = sum.x / weight;
            merged.y = sum.y / weight;
            merged.width = sum.width / weight;
            merged.height = sum.height / weight;
            for (size_t k = 0; k < sum.keypoints.size(); ++k)
                merged.keypoints[k] = {sum.keypoints[k].x / weight, sum.keypoints[k].y / weight};
        }
        kept.push_back(merged);
    }
    return kept;
}

struct FaceLandmarker::Impl {
    std::unique_ptr<OnnxModel> detector;
    std::unique_ptr<OnnxModel> mesh;
    std::unique_ptr<OnnxModel> flag;
    std::vector<Anchor> anchors = detector_anchors();
};

FaceLandmarker::FaceLandmarker(std::unique_ptr<Impl> impl, FaceLandmarkerOptions options)
    : impl_(std::move(impl)), options_(options) {}
FaceLandmarker::~FaceLandmarker() = default;

Result<std::shared_ptr<FaceLandmarker>> FaceLandmarker::create(FaceLandmarkerOptions options) {
    OnnxOptions onnx{.intra_op_threads = options.intra_op_threads};
    auto impl = std::make_unique<Impl>();
    CV_ASSIGN(impl->detector, OnnxModel::load_bytes(blazeface_model_bytes(), onnx, "ONNX face detector: "));
    CV_ASSIGN(impl->mesh, OnnxModel::load_bytes(face_mesh_model_bytes(), onnx, "ONNX face landmarks: "));
    CV_ASSIGN(impl->flag, OnnxModel::load_bytes(face_flag_model_bytes(), onnx, "ONNX face flag: "));
    return std::shared_ptr<FaceLandmarker>(new FaceLandmarker(std::move(impl), options));
}

namespace {

core::Status check_pixels(const image::Pixels& px) {
    if (px.channels != 1 && px.channels != 3 && px.channels != 4)
        return AppError::make(AppErrorCode::InvalidInput, "Face landmarks: pixels need 1, 3 or 4 channels");
    if (px.data.size() != static_cast<size_t>(px.width) * px.height * px.channels)
        return AppError::make(AppErrorCode::InvalidInput, "Face landmarks: pixel buffer of the wrong size");
    return {};
}

}  // namespace

namespace {

// Where squares of side `tile` start along a side of `length` pixels: overlapping by half, the
// first at 0 and the last flush with the end (one centred square when the side is shorter).
std::vector<float> tile_starts(float length, float tile) {
    if (length <= tile) return {(length - tile) / 2};
    const int n = static_cast<int>(std::ceil((length - tile) / (tile / 2))) + 1;
    std::vector<float> starts;
    for (int i = 0; i < n; ++i)
        starts.push_back((length - tile) * i / (n - 1));
    return starts;
}

// The picture shrunk so that a detector square of `tile` picture pixels is kDetectorSize level pixels:
// every square of that size is then a plain cut of the level, where resampling each square from the
// whole picture read every picture pixel again for each overlapping square.
struct Level {
    cv::Mat pixels;
    float sx = 1, sy = 1;  // level pixels per picture pixel
};

Level shrink_to(const cv::Mat& from, float from_w, float from_h, float pic_w, float pic_h, float tile) {
    const float scale = kDetectorSize / tile;
    const int lw = std::max(1, static_cast<int>(std::lround(pic_w * scale)));
    const int lh = std::max(1, static_cast<int>(std::lround(pic_h * scale)));
    Level level;
    // Area averaging reads every picture pixel once, which also keeps a large face free of aliasing.
    const bool shrinking = lw < from_w || lh < from_h;
    cv::resize(from, level.pixels, cv::Size(lw, lh), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
    level.sx = static_cast<float>(lw) / pic_w;
    level.sy = static_cast<float>(lh) / pic_h;
    return level;
}

// The detector's candidates in one square of the picture (side `side` pixels at `x0`, `y0`), read from
// `level`, in picture pixels. `max_face` > 0 keeps only faces at most that large and wholly inside the
// square: a face cut by a tile's edge is left to the coarser pass that sees it whole.
Result<std::vector<DetectedFaceBox>> detect_in_square(const OnnxModel& detector,
                                                      const std::vector<Anchor>& anchors, const Level& level,
                                                      float x0, float y0, float min_score, float max_face,
                                                      std::vector<float>& input) {
    // The square's corner on the level's pixel grid; the square is then exactly the model's input.
    const int lx0 = static_cast<int>(std::lround(x0 * level.sx));
    const int ly0 = static_cast<int>(std::lround(y0 * level.sy));
    Affine map;
    map.ax_x = 1.0f / level.sx;
    map.ay_y = 1.0f / level.sy;
    map.ox = static_cast<float>(lx0) / level.sx;
    map.oy = static_cast<float>(ly0) / level.sy;
    // BlazeFace reads channel-last RGB in -1..1; outside the picture it reads 0.
    input.assign(static_cast<size_t>(kDetectorSize) * kDetectorSize * 3, 0.0f);
    const cv::Mat& lp = level.pixels;
    const int ch = lp.channels();
    const int x_lo = std::max(0, -lx0), x_hi = std::min(kDetectorSize, lp.cols - lx0);
    for (int j = std::max(0, -ly0); j < std::min(kDetectorSize, lp.rows - ly0); ++j) {
        const uint8_t* row = lp.ptr<uint8_t>(ly0 + j);
        float* out = input.data() + static_cast<size_t>(j) * kDetectorSize * 3;
        for (int i = x_lo; i < x_hi; ++i) {
            const uint8_t* p = row + static_cast<size_t>(lx0 + i) * ch;
            for (int c = 0; c < 3; ++c)
                out[i * 3 + c] = p[ch >= 3 ? c : 0] * (2.0f / 255.0f) - 1.0f;
        }
    }
    const int64_t shape[] = {1, kDetectorSize, kDetectorSize, 3};
    CV_ASSIGN(auto out,
              detector.run_floats("input:0", input, shape, kDetectorOutputs, "ONNX face detector: "));
    if (out[0].size() != 512 || out[1].size() != 384 || out[2].size() != 512 * 16 ||
        out[3].size() != 384 * 16)
        return AppError::make(AppErrorCode::InternalError, "ONNX face detector: unexpected output sizes");
    std::vector<DetectedFaceBox> candidates;
    const float sq_x = map.ox, sq_y = map.oy;
    const float sq_w = kDetectorSize * map.ax_x, sq_h = kDetectorSize * map.ay_y;
    const float inset = std::max(sq_w, sq_h) * 0.02f;
    for (size_t a = 0; a < anchors.size(); ++a) {
        const bool first = a < 512;
        const size_t k = first ? a : a - 512;
        const float score = sigmoid(std::clamp(first ? out[0][k] : out[1][k], -80.0f, 80.0f));
        if (!(score >= min_score)) continue;
        const float* r = (first ? out[2].data() : out[3].data()) + k * 16;
        const Anchor& anchor = anchors[a];
        auto to_image = [&](float nx, float ny) { return map.apply(nx * kDetectorSize, ny * kDetectorSize); };
        const float cx = anchor.x + r[0] / kDetectorSize;
        const float cy = anchor.y + r[1] / kDetectorSize;
        const float w = r[2] / kDetectorSize;
        const float h = r[3] / kDetectorSize;
        DetectedFaceBox box;
        const LandmarkPoint top_left = to_image(cx - w / 2, cy - h / 2);
        box.x = top_left.x;
        box.y = top_left.y;
        box.width = w * sq_w;
        box.height = h * sq_h;
        box.score = score;
        for (int p = 0; p < 6; ++p)
            box.keypoints[p] =
                to_image(anchor.x + r[4 + 2 * p] / kDetectorSize, anchor.y + r[5 + 2 * p] / kDetectorSize);
        if (!(box.width > 0 && box.height > 0) || !std::isfinite(box.x) || !std::isfinite(box.y)) continue;
        if (max_face > 0 &&
            (std::max(box.width, box.height) > max_face || box.x < sq_x + inset || box.y < sq_y + inset ||
             box.x + box.width > sq_x + sq_w - inset || box.y + box.height > sq_y + sq_h - inset))
            continue;
        candidates.push_back(box);
    }
    return candidates;
}

}  // namespace

Result<std::vector<DetectedFaceBox>> FaceLandmarker::detect_faces(const image::Pixels& px) const {
    CV_TRY(check_pixels(px));
    if (px.width == 0 || px.height == 0) return std::vector<DetectedFaceBox>{};
    const float w = static_cast<float>(px.width);
    const float h = static_cast<float>(px.height);
    const float side = std::max(w, h);
    // The picture's pixels are only read: the matrix borrows them.
    const cv::Mat picture(static_cast<int>(px.height), static_cast<int>(px.width),
                          CV_8UC(static_cast<int>(px.channels)), const_cast<uint8_t*>(px.data.data()));
    // The levels from the finest down, each shrunk from the one before, so that the picture itself is
    // read once.
    std::vector<float> tiles;
    for (const float tile : {side / 4, side / 2})
        if (tile >= kMinTile) tiles.push_back(tile);
    tiles.push_back(side);
    std::vector<Level> levels;
    for (const float tile : tiles) {
        const cv::Mat& from = levels.empty() ? picture : levels.back().pixels;
        levels.push_back(
            shrink_to(from, static_cast<float>(from.cols), static_cast<float>(from.rows), w, h, tile));
    }
    std::vector<float> input;
    // The whole picture letterboxed into the detector's square finds faces of about a sixth of its
    // side and more; squares of a half and a quarter of the side, overlapping, find the smaller
    // faces of group photos.
    CV_ASSIGN(auto candidates,
              detect_in_square(*impl_->detector, impl_->anchors, levels.back(), (w - side) / 2,
                               (h - side) / 2, options_.min_detection_score, 0, input));
    for (size_t k = tiles.size() - 1; k-- > 0;) {
        const float tile = tiles[k];
        for (const float y0 : tile_starts(h, tile))
            for (const float x0 : tile_starts(w, tile)) {
                CV_ASSIGN(auto more, detect_in_square(*impl_->detector, impl_->anchors, levels[k], x0, y0,
                                                      options_.min_detection_score, tile / 2, input));
                candidates.insert(candidates.end(), more.begin(), more.end());
            }
    }
    auto faces = suppress_overlapping_faces(std::move(candidates), options_.nms_iou);
    if (faces.size() > options_.max_faces) faces.resize(options_.max_faces);
    return faces;
}

Result<FaceLandmarks> FaceLandmarker::landmarks_for(const image::Pixels& px,
                                                    const DetectedFaceBox& face) const {
    CV_TRY(check_pixels(px));
    if (px.width == 0 || px.height == 0)
        return AppError::make(AppErrorCode::InvalidInput, "Face landmarks: empty picture");
    // First crop: from the detector's box, its x axis from the first eye to the second so that a
    // tilted face is read level.
    if (!(std::max(face.width, face.height) > 0) || !std::isfinite(face.width) ||
        !std::isfinite(face.height) || !std::isfinite(face.x) || !std::isfinite(face.y))
        return AppError::make(AppErrorCode::InvalidInput, "Face landmarks: empty face box");
    Affine map =
        crop_map(face.x + face.width / 2, face.y + face.height / 2, std::max(face.width, face.height),
                 face.keypoints[1].x - face.keypoints[0].x, face.keypoints[1].y - face.keypoints[0].y);
    const int64_t shape[] = {1, 3, kMeshSize, kMeshSize};
    std::vector<std::vector<float>> out;
    std::vector<float> input;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            // Second crop: from the first pass's own mesh (its outer eye corners for the angle, its
            // extent for the size), which frames the face the way the network was trained on and
            // steadies the points against the detector's box.
            std::vector<LandmarkPoint> mesh(kFaceMeshPoints);
            for (size_t i = 0; i < kFaceMeshPoints; ++i)
                mesh[i] = map.apply(out[0][i * 3], out[0][i * 3 + 1]);
            const float ax = mesh[263].x - mesh[33].x;
            const float ay = mesh[263].y - mesh[33].y;
            const float len = std::hypot(ax, ay);
            if (!(len > 1e-3f)) break;
            const float ux = ax / len, uy = ay / len;
            float lo_u = 1e30f, hi_u = -1e30f, lo_v = 1e30f, hi_v = -1e30f;
            for (const auto& p : mesh) {
                const float u = p.x * ux + p.y * uy;
                const float v = -p.x * uy + p.y * ux;
                lo_u = std::min(lo_u, u);
                hi_u = std::max(hi_u, u);
                lo_v = std::min(lo_v, v);
                hi_v = std::max(hi_v, v);
            }
            const float mu = (lo_u + hi_u) / 2, mv = (lo_v + hi_v) / 2;
            map = crop_map(mu * ux - mv * uy, mu * uy + mv * ux, std::max(hi_u - lo_u, hi_v - lo_v), ax, ay);
        }
        // The landmark network reads channel-first RGB in 0..1.
        input = sample_square(px, map, kMeshSize, 1.0f / 255.0f, 0.0f, 0.0f, true);
        CV_ASSIGN(out, impl_->mesh->run_floats("input", input, shape, kMeshOutputs, "ONNX face landmarks: "));
        if (out[0].size() != kFaceMeshPoints * 3 || out[1].size() != 142 || out[2].size() != 142 ||
            out[3].size() != 10 || out[4].size() != 10 || out[5].size() != 1)
            return AppError::make(AppErrorCode::InternalError,
                                  "ONNX face landmarks: unexpected output sizes");
    }
    CV_ASSIGN(auto flag, impl_->flag->run_floats("input", input, shape, kFlagOutputs, "ONNX face flag: "));
    if (flag[0].size() != 1)
        return AppError::make(AppErrorCode::InternalError, "ONNX face flag: unexpected output");

    FaceLandmarks result;
    result.box = face;
    // The attention network's own flag (out[5]) misjudges some crops both ways; the plain network's
    // flag tells faces from look-alikes.
    result.presence_logit = std::clamp(flag[0][0], -80.0f, 80.0f);
    result.presence = sigmoid(result.presence_logit);
    result.mesh.resize(kFaceMeshPoints);
    for (size_t i = 0; i < kFaceMeshPoints; ++i)
        result.mesh[i] = map.apply(out[0][i * 3], out[0][i * 3 + 1]);
    for (size_t i = 0; i < kFirstEyeContour.size(); ++i) {
        result.mesh[kFirstEyeContour[i]] = map.apply(out[1][i * 2], out[1][i * 2 + 1]);
        result.mesh[kSecondEyeContour[i]] = map.apply(out[2][i * 2], out[2][i * 2 + 1]);
    }
    result.eyes_refined = true;
    for (size_t i = 0; i < 6; ++i) {
        result.first_eye[i] = result.mesh[kFirstEyeMesh[i]];
        result.second_eye[i] = result.mesh[kSecondEyeMesh[i]];
    }
    // The first iris point is the iris centre.
    result.first_eye_centre = map.apply(out[3][0], out[3][1]);
    result.second_eye_centre = map.apply(out[4][0], out[4][1]);
    for (const auto index : kNoseCrestMesh)
        result.nose_crest.push_back(result.mesh[index]);
    for (const auto index : kOuterLipsMesh)
        result.outer_lips.push_back(result.mesh[index]);
    for (const auto& p : result.mesh)
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            return AppError::make(AppErrorCode::InternalError, "ONNX face landmarks: points are not finite");
    return result;
}

Result<std::vector<FaceLandmarks>> FaceLandmarker::find_faces(const image::Pixels& px) const {
    CV_ASSIGN(auto boxes, detect_faces(px));
    std::vector<FaceLandmarks> faces;
    for (const auto& box : boxes) {
        CV_ASSIGN(auto face, landmarks_for(px, box));
        if (face.presence >= options_.min_presence) faces.push_back(std::move(face));
    }
    return faces;
}

Result<std::vector<FaceLandmarks>> FaceLandmarker::find_faces(const image::Image& image) const {
    if (image.empty()) return std::vector<FaceLandmarks>{};
    CV_ASSIGN(auto px, image.rgb8());
    return find_faces(px);
}

}  // namespace corvane::ai
