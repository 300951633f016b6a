#include "corvane/ai/face_landmarks.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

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

Result<std::vector<DetectedFaceBox>> FaceLandmarker::detect_faces(const image::Pixels& px) const {
    CV_TRY(check_pixels(px));
    if (px.width == 0 || px.height == 0) return std::vector<DetectedFaceBox>{};
    // Letterbox: the whole picture fitted into the square, centred, the rest left mid-grey.
    const float side = static_cast<float>(std::max(px.width, px.height));
    const float unit = side / kDetectorSize;
    Affine map;
    map.ax_x = unit;
    map.ay_y = unit;
    map.ox = (static_cast<float>(px.width) - side) / 2;
    map.oy = (static_cast<float>(px.height) - side) / 2;
    // BlazeFace reads channel-last RGB in -1..1.
    auto input = sample_square(px, map, kDetectorSize, 2.0f / 255.0f, -1.0f, 0.0f, false);
    const int64_t shape[] = {1, kDetectorSize, kDetectorSize, 3};
    CV_ASSIGN(auto out,
              impl_->detector->run_floats("input:0", input, shape, kDetectorOutputs, "ONNX face detector: "));
    if (out[0].size() != 512 || out[1].size() != 384 || out[2].size() != 512 * 16 ||
        out[3].size() != 384 * 16)
        return AppError::make(AppErrorCode::InternalError, "ONNX face detector: unexpected output sizes");

    std::vector<DetectedFaceBox> candidates;
    for (size_t a = 0; a < impl_->anchors.size(); ++a) {
        const bool first = a < 512;
        const size_t k = first ? a : a - 512;
        const float score = sigmoid(std::clamp(first ? out[0][k] : out[1][k], -80.0f, 80.0f));
        if (!(score >= options_.min_detection_score)) continue;
        const float* r = (first ? out[2].data() : out[3].data()) + k * 16;
        const Anchor& anchor = impl_->anchors[a];
        auto to_image = [&](float nx, float ny) { return map.apply(nx * kDetectorSize, ny * kDetectorSize); };
        const float cx = anchor.x + r[0] / kDetectorSize;
        const float cy = anchor.y + r[1] / kDetectorSize;
        const float w = r[2] / kDetectorSize;
        const float h = r[3] / kDetectorSize;
        DetectedFaceBox box;
        const LandmarkPoint top_left = to_image(cx - w / 2, cy - h / 2);
        box.x = top_left.x;
        box.y = top_left.y;
        box.width = w * side;
        box.height = h * side;
        box.score = score;
        for (int p = 0; p < 6; ++p)
            box.keypoints[p] =
                to_image(anchor.x + r[4 + 2 * p] / kDetectorSize, anchor.y + r[5 + 2 * p] / kDetectorSize);
        if (!(box.width > 0 && box.height > 0)) continue;
        candidates.push_back(box);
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
    // The crop's x axis runs from the first eye to the second, so a tilted face is read level.
    float ux = face.keypoints[1].x - face.keypoints[0].x;
    float uy = face.keypoints[1].y - face.keypoints[0].y;
    const float eye_gap = std::hypot(ux, uy);
    if (eye_gap > 1e-3f) {
        ux /= eye_gap;
        uy /= eye_gap;
    } else {
        ux = 1;
        uy = 0;
    }
    const float side = kCropScale * std::max(face.width, face.height);
    if (!(side > 0) || !std::isfinite(side))
        return AppError::make(AppErrorCode::InvalidInput, "Face landmarks: empty face box");
    const float unit = side / kMeshSize;
    const float cx = face.x + face.width / 2;
    const float cy = face.y + face.height / 2;
    Affine map;
    map.ax_x = ux * unit;
    map.ax_y = uy * unit;
    map.ay_x = -uy * unit;
    map.ay_y = ux * unit;
    const float half = kMeshSize / 2.0f;
    map.ox = cx - half * map.ax_x - half * map.ay_x;
    map.oy = cy - half * map.ax_y - half * map.ay_y;
    // The landmark network reads channel-first RGB in 0..1.
    auto input = sample_square(px, map, kMeshSize, 1.0f / 255.0f, 0.0f, 0.0f, true);
    const int64_t shape[] = {1, 3, kMeshSize, kMeshSize};
    CV_ASSIGN(auto out,
              impl_->mesh->run_floats("input", input, shape, kMeshOutputs, "ONNX face landmarks: "));
    if (out[0].size() != kFaceMeshPoints * 3 || out[1].size() != 142 || out[2].size() != 142 ||
        out[3].size() != 10 || out[4].size() != 10 || out[5].size() != 1)
        return AppError::make(AppErrorCode::InternalError, "ONNX face landmarks: unexpected output sizes");

    FaceLandmarks result;
    result.box = face;
    result.presence = sigmoid(std::clamp(out[5][0], -80.0f, 80.0f));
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
