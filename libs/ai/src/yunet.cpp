// The YuNet face detector: the embedded model run on the ONNX engine, its twelve outputs decoded here.
#include "corvane/ai/yunet.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "corvane/ai/onnx.hpp"
#include "face_image_ops.hpp"

namespace corvane::ai::face_scan {

using core::AppError;
using core::AppErrorCode;
using core::Result;

namespace {

// Cell sizes in input pixels, in the order in which each group of three output tensors is laid
// out.
constexpr std::array<int, 3> kStrides = {8, 16, 32};

float clamp01(float v) {
    return std::clamp(v, 0.0F, 1.0F);
}

// Intersection over union, with the union handed back through `uni` so the caller can tell a
// degenerate pair from a disjoint one. Two 10 by 10 boxes 5 apart sideways share 50 of 150, which
// gives 0.33.
float iou(const RawDetectedFace& a, const RawDetectedFace& b, float& uni) {
    const float iw = std::max(0.0F, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
    const float ih = std::max(0.0F, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
    const float inter = iw * ih;
    uni = a.width * a.height + b.width * b.height - inter;
    return uni > 0 ? inter / uni : 0.0F;
}

// The one model of the process, built on first success; a failed build leaves the slot empty.
std::mutex g_model_mutex;
std::shared_ptr<OnnxModel> g_model;

// Two threads that both find the slot empty may both build. The second lock and check let the
// first to arrive fill it, and the other drops its own model and returns the shared one. A failure
// is not remembered, so a later call tries again.
Result<std::shared_ptr<OnnxModel>> shared_model() {
    {
        std::lock_guard lock(g_model_mutex);
        if (g_model) return g_model;
    }
    // Built outside the lock, so a slow build holds back no thread that finds a model already there.
    auto built = OnnxModel::load_bytes(embedded_yunet_model(), OnnxOptions{1}, "");
    if (!built) {
        // The engine parses, optimises and plans in one step: its failure is the loading failure.
        std::string text = built.error().message;
        if (text.rfind("load: ", 0) == 0) text.erase(0, 6);
        return AppError::make(AppErrorCode::InternalError, "Failed to load YuNet ONNX model: " + text);
    }
    std::shared_ptr<OnnxModel> mine(std::move(*built));
    std::lock_guard lock(g_model_mutex);
    if (!g_model) g_model = mine;
    return g_model;
}

}  // namespace

// The twelve tensors come in four groups of three, one tensor per stride: class, objectness, box
// and landmarks. Cells scoring at least `min_score` become boxes in input pixels, overlapping ones
// are thinned strongest first, and the survivors are divided by `scale` back into photo pixels, so
// `scale` must not be zero.
std::vector<RawDetectedFace> decode_yunet(const YunetOutputs& outputs, float scale, float min_score) {
    std::vector<RawDetectedFace> candidates;
    for (size_t k = 0; k < kStrides.size(); ++k) {
        const auto& cls = outputs.tensors[k];
        const auto& obj = outputs.tensors[k + 3];
        const auto& bbox = outputs.tensors[k + 6];
        const auto& kps = outputs.tensors[k + 9];
        const int s = kStrides[k];
        const int n = static_cast<int>(kYunetInputSide) / s;
        const auto sf = static_cast<float>(s);
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < n; ++c) {
                const size_t i = static_cast<size_t>(r) * n + c;
                // A tensor shorter than its grid loses the cells past its end instead of being
                // read out of bounds.
                if (i >= cls.size() || i >= obj.size() || 4 * i + 3 >= bbox.size() ||
                    10 * i + 9 >= kps.size())
                    continue;
                // The geometric mean of the two: 0.9 and 0.4 give 0.6. Clamping first keeps a
                // negative output from reaching the root.
                const float score = std::sqrt(clamp01(cls[i]) * clamp01(obj[i]));
                if (score < min_score) continue;
                RawDetectedFace face;
                face.score = score;
                // The size comes as a logarithm in strides, so a raw 0 means one stride wide and
                // the result cannot be negative.
                face.width = std::exp(bbox[4 * i + 2]) * sf;
                face.height = std::exp(bbox[4 * i + 3]) * sf;
                // Offsets count in cells from the cell's own corner: at stride 16, column 3 with
                // offset 0.5 is centred at 56.
                const float cx = (bbox[4 * i] + static_cast<float>(c)) * sf;
                const float cy = (bbox[4 * i + 1] + static_cast<float>(r)) * sf;
                // Only the corner is clamped: the box keeps its size, so it may pass its true edge.
                face.x = std::max(cx - face.width / 2, 0.0F);
                face.y = std::max(cy - face.height / 2, 0.0F);
                for (size_t j = 0; j < 5; ++j) {
                    face.landmarks[j].x = (kps[10 * i + 2 * j] + static_cast<float>(c)) * sf;
                    face.landmarks[j].y = (kps[10 * i + 2 * j + 1] + static_cast<float>(r)) * sf;
                }
                candidates.push_back(face);
            }
        }
    }
    // The thinning below relies on this order: a box is compared with kept ones that score at
    // least as high. Stability keeps equal scores in grid order, so results repeat.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const RawDetectedFace& a, const RawDetectedFace& b) { return a.score > b.score; });
    std::vector<RawDetectedFace> kept;
    for (const auto& candidate : candidates) {
        if (kept.size() >= kYunetMaxFaces) break;
        bool dropped = false;
        for (const auto& survivor : kept) {
            float uni = 0;
            const float overlap = iou(candidate, survivor, uni);
            if (uni > 0 && overlap > kYunetNmsIou) {
                dropped = true;
                break;
            }
        }
        if (!dropped) kept.push_back(candidate);
    }
    for (auto& face : kept) {
        face.x /= scale;
        face.y /= scale;
        face.width /= scale;
        face.height /= scale;
        for (auto& p : face.landmarks) {
            p.x /= scale;
            p.y /= scale;
        }
    }
    return kept;
}

namespace yunet {

// The model is fetched before the image is looked at, so a model that fails to load is an error
// even for an empty picture.
Result<std::vector<RawDetectedFace>> YunetDetector::detect_faces_above(const image::Image& image,
                                                                       float min_score) {
    CV_ASSIGN(auto model, shared_model());
    if (image.empty() || image.width() == 0 || image.height() == 0) return std::vector<RawDetectedFace>{};
    const uint32_t w = image.width();
    const uint32_t h = image.height();
    const float side = static_cast<float>(kYunetInputSide);
    // Capped at 1, so a small photo is not enlarged; one whose longer side is twice the input side
    // gets 0.5.
    const float scale = std::min(side / static_cast<float>(std::max(w, h)), 1.0F);
    // The lower bound of 1 keeps the short side of a very narrow photo from rounding to 0.
    auto sized = [&](uint32_t v) {
        const float r = std::round(static_cast<float>(v) * scale);
        return static_cast<uint32_t>(std::clamp(r, 1.0F, side));
    };
    CV_ASSIGN(auto resized, detail::resize_exact(image, sized(w), sized(h)));
    CV_ASSIGN(auto rgb, resized.rgb8());
    const size_t plane = kYunetInputSide * kYunetInputSide;
    // The photo fills the top left corner and the rest stays zero. With no offset to undo,
    // dividing by the scale is enough to get back to photo coordinates.
    std::vector<float> input(plane * 3, 0.0F);
    for (uint32_t y = 0; y < rgb.height; ++y) {
        for (uint32_t x = 0; x < rgb.width; ++x) {
            const size_t at = static_cast<size_t>(y) * kYunetInputSide + x;
            // The model was trained on BGR bytes.
            input[at] = rgb.at(x, y, 2);
            input[plane + at] = rgb.at(x, y, 1);
            input[2 * plane + at] = rgb.at(x, y, 0);
        }
    }
    const int64_t shape[] = {1, 3, static_cast<int64_t>(kYunetInputSide),
                             static_cast<int64_t>(kYunetInputSide)};
    CV_ASSIGN(auto outputs, model->run_all("input", input, shape, "YuNet inference failed: "));
    if (outputs.size() < 12)
        return AppError::make(AppErrorCode::InternalError,
                              "YuNet model returned unexpected number of outputs");
    YunetOutputs decoded;
    for (size_t i = 0; i < 12; ++i)
        decoded.tensors[i] = std::move(outputs[i].values);
    return decode_yunet(decoded, scale, min_score);
}

}  // namespace yunet

std::vector<DetectedFace> yunet_faces(const std::vector<RawDetectedFace>& raw) {
    std::vector<DetectedFace> out;
    out.reserve(raw.size());
    for (const auto& r : raw) {
        DetectedFace face;
        face.x = r.x;
        face.y = r.y;
        face.width = r.width;
        face.height = r.height;
        face.confidence = r.score;
        face.points = r.landmarks;
        // Orders points 0 and 1, and 3 and 4, by x, so the first of each pair lies further left in
        // the picture even when the face is upside down. Point 2 has no partner.
        if (face.points[1].x < face.points[0].x) std::swap(face.points[0], face.points[1]);
        if (face.points[4].x < face.points[3].x) std::swap(face.points[3], face.points[4]);
        out.push_back(face);
    }
    return out;
}

}  // namespace corvane::ai::face_scan
