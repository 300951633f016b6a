// Face prints on dlib's face ResNet (converted to ONNX by the build): the aligned 150 x 150 chip,
// the network run, and the provider that hands prints to the face pipeline with our model tag.
#include "corvane/ai/face_prints.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "corvane/ai/onnx.hpp"
#include "face_image_ops.hpp"

namespace corvane::ai::face_scan {

using core::AppError;
using core::AppErrorCode;
using core::Result;

namespace {

constexpr uint32_t kChipSide = 150;

// The same-person threshold of this model tag (kFaceResnetSamePersonCosine = 0.935), on raw prints.
// Raw prints share a large common component, so cosine crowds everything into 0.80..1.0:
// - measured here (YuNet points, this chip): the astronaut against herself shifted, scaled 0.8 and
//   1.25, JPEG q20, darker, mirrored, turned 10 degrees and lying on her side: cosine 0.983..0.997
//   (Euclidean 0.12..0.27); Grace Hopper scaled 0.7: 0.990. Different people (astronaut, Grace
//   Hopper, the cameraman): cosine 0.833..0.892 (Euclidean 0.66..0.81);
// - measured on nine people from Debian packages with this framing: same person 0.953..0.998
//   (Euclidean 0.08..0.45), different people 0.80..0.92 (Euclidean 0.61..0.95);
// 0.935 sits in the middle of the empty band 0.92..0.953, as dlib's documented 0.6 sits between
// 0.45 and 0.61 in Euclidean terms. No two true photos of one person ship in any package, so the
// spread across real occasions is not measured: the margin to the strangers' 0.92 is kept.

// Where the two eyes and the two mouth corners of an upright face land in the chip: eyes 30% from
// the top, about 57 px apart, the mouth 64 px below them, so that the chin meets the bottom edge
// as in dlib's own 150 px chips. The network was trained on such framing: a few pixels of shift
// or a looser crop move a print by as much as a different person would.
constexpr std::array<Point, 4> kTemplate = {
    {{46.5F, 45.0F}, {103.5F, 45.0F}, {52.5F, 109.0F}, {97.5F, 109.0F}}};

// chip (u, v) -> image (x, y) = (a u - b v + tx, b u + a v + ty).
struct Similarity {
    double a = 1, b = 0, tx = 0, ty = 0;
    Point map(double u, double v) const {
        return {static_cast<float>(a * u - b * v + tx), static_cast<float>(b * u + a * v + ty)};
    }
};

Similarity fit_similarity(const DetectedFace& face) {
    const std::array<Point, 4> src = {face.points[0], face.points[1], face.points[3], face.points[4]};
    double mu = 0, mv = 0, mx = 0, my = 0;
    for (size_t i = 0; i < 4; ++i) {
        mu += kTemplate[i].x;
        mv += kTemplate[i].y;
        mx += src[i].x;
        my += src[i].y;
    }
    mu /= 4, mv /= 4, mx /= 4, my /= 4;
    double num_a = 0, num_b = 0, den = 0;
    for (size_t i = 0; i < 4; ++i) {
        const double u = kTemplate[i].x - mu, v = kTemplate[i].y - mv;
        const double x = src[i].x - mx, y = src[i].y - my;
        num_a += x * u + y * v;
        num_b += y * u - x * v;
        den += u * u + v * v;
    }
    Similarity s;
    s.a = num_a / den;
    s.b = num_b / den;
    s.tx = mx - (s.a * mu - s.b * mv);
    s.ty = my - (s.b * mu + s.a * mv);
    return s;
}

// Bilinear sample at continuous (x, y) (pixel centres at +0.5), edges repeated.
void sample(const image::Pixels& rgb, double x, double y, double out[3]) {
    const double fx = std::clamp(x - 0.5, 0.0, static_cast<double>(rgb.width - 1));
    const double fy = std::clamp(y - 0.5, 0.0, static_cast<double>(rgb.height - 1));
    const auto x0 = static_cast<uint32_t>(fx), y0 = static_cast<uint32_t>(fy);
    const uint32_t x1 = std::min(x0 + 1, rgb.width - 1), y1 = std::min(y0 + 1, rgb.height - 1);
    const double wx = fx - x0, wy = fy - y0;
    for (uint32_t c = 0; c < 3; ++c) {
        const double top = rgb.at(x0, y0, c) * (1 - wx) + rgb.at(x1, y0, c) * wx;
        const double bottom = rgb.at(x0, y1, c) * (1 - wx) + rgb.at(x1, y1, c) * wx;
        out[c] = top * (1 - wy) + bottom * wy;
    }
}

std::mutex g_model_mutex;
std::shared_ptr<OnnxModel> g_model;

Result<std::shared_ptr<OnnxModel>> shared_model() {
    {
        std::lock_guard lock(g_model_mutex);
        if (g_model) return g_model;
    }
    CV_ASSIGN(auto built,
              OnnxModel::load_bytes(embedded_face_resnet_model(), OnnxOptions{1}, "Face-print model: "));
    std::shared_ptr<OnnxModel> mine(std::move(built));
    std::lock_guard lock(g_model_mutex);
    if (!g_model) g_model = mine;
    return g_model;
}

bool points_usable(const DetectedFace& face) {
    for (const auto& p : face.points)
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
    const float dx = face.points[1].x - face.points[0].x, dy = face.points[1].y - face.points[0].y;
    return dx * dx + dy * dy >= 1.0F;
}

class FaceResnetProvider final : public FaceEmbeddingProvider {
  public:
    std::string provider_id() const override { return kFaceResnetProviderId; }
    std::string model_name() const override { return "dlib_face_recognition_resnet_model_v1"; }
    uint32_t model_version() const override { return kFaceResnetModelVersion; }
    size_t embedding_dim() const override { return kFacePrintDim; }
    DistanceMetric distance_metric() const override { return DistanceMetric::CosineSimilarity; }
    float default_same_person_threshold() const override { return kFaceResnetSamePersonCosine; }

    Result<FacePrint> embed_face(const image::Image& image, const DetectedFace& face) override {
        if (image.empty() || image.width() == 0 || image.height() == 0)
            return AppError::make(AppErrorCode::InternalError, "Cannot extract faceprint from empty image");
        if (!points_usable(face))
            return AppError::make(AppErrorCode::InternalError, "The face has no usable eye and mouth points");
        // Only the part of the photo the chip covers is converted to RGB.
        const Similarity s = fit_similarity(face);
        float x0 = std::numeric_limits<float>::max(), y0 = x0, x1 = -x0, y1 = -x0;
        for (const auto& [u, v] : {std::pair{0.0, 0.0}, {150.0, 0.0}, {0.0, 150.0}, {150.0, 150.0}}) {
            const Point p = s.map(u, v);
            x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
        }
        const auto left = static_cast<uint32_t>(std::clamp(std::floor(x0) - 2, 0.0F, image.width() - 1.0F));
        const auto top = static_cast<uint32_t>(std::clamp(std::floor(y0) - 2, 0.0F, image.height() - 1.0F));
        const auto right =
            static_cast<uint32_t>(std::clamp(std::ceil(x1) + 2, left + 1.0F, 1.0F * image.width()));
        const auto bottom =
            static_cast<uint32_t>(std::clamp(std::ceil(y1) + 2, top + 1.0F, 1.0F * image.height()));
        CV_ASSIGN(auto region, detail::crop(image, left, top, right - left, bottom - top));
        CV_ASSIGN(auto rgb, region.rgb8());
        DetectedFace local = face;
        for (auto& p : local.points)
            p.x -= static_cast<float>(left), p.y -= static_cast<float>(top);
        CV_ASSIGN(auto chip, face_chip(rgb, local));
        CV_ASSIGN(auto values, face_print_of_chip(chip));
        return FacePrint{std::move(values), model_tag()};
    }
};

}  // namespace

Result<image::Pixels> face_chip(const image::Pixels& rgb, const DetectedFace& face) {
    if (rgb.channels != 3 || rgb.width == 0 || rgb.height == 0)
        return AppError::make(AppErrorCode::InternalError, "A face chip needs RGB pixels");
    if (!points_usable(face))
        return AppError::make(AppErrorCode::InternalError, "The face has no usable eye and mouth points");
    const Similarity s = fit_similarity(face);
    // Several samples per chip pixel where the face is larger than the chip, so that a big face is
    // averaged down instead of aliased.
    const double step = std::hypot(s.a, s.b);
    const int n = std::clamp(static_cast<int>(std::ceil(step)), 1, 8);
    image::Pixels chip{kChipSide, kChipSide, 3, std::vector<uint8_t>(kChipSide * kChipSide * 3)};
    for (uint32_t v = 0; v < kChipSide; ++v) {
        for (uint32_t u = 0; u < kChipSide; ++u) {
            double acc[3] = {0, 0, 0};
            for (int j = 0; j < n; ++j) {
                for (int i = 0; i < n; ++i) {
                    const Point p = s.map(u + (i + 0.5) / n, v + (j + 0.5) / n);
                    double px[3];
                    sample(rgb, p.x, p.y, px);
                    for (int c = 0; c < 3; ++c)
                        acc[c] += px[c];
                }
            }
            for (uint32_t c = 0; c < 3; ++c)
                chip.data[(static_cast<size_t>(v) * kChipSide + u) * 3 + c] =
                    static_cast<uint8_t>(std::clamp(std::lround(acc[c] / (n * n)), 0L, 255L));
        }
    }
    return chip;
}

Result<std::vector<float>> face_print_of_chip(const image::Pixels& chip) {
    if (chip.width != kChipSide || chip.height != kChipSide || chip.channels != 3)
        return AppError::make(AppErrorCode::InternalError, "A face chip is 150 x 150 RGB");
    CV_ASSIGN(auto model, shared_model());
    const size_t plane = static_cast<size_t>(kChipSide) * kChipSide;
    std::vector<float> input(plane * 3);
    for (size_t i = 0; i < plane; ++i)
        for (size_t c = 0; c < 3; ++c)
            input[c * plane + i] = chip.data[i * 3 + c];
    const int64_t shape[] = {1, 3, kChipSide, kChipSide};
    CV_ASSIGN(auto outputs, model->run_all("input", input, shape, "Face print failed: "));
    if (outputs.size() != 1 || outputs[0].values.size() != kFacePrintDim)
        return AppError::make(AppErrorCode::InternalError, "Face print failed: the model gave no 128 values");
    return std::move(outputs[0].values);
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i)
        dot += double(a[i]) * b[i], na += double(a[i]) * a[i], nb += double(b[i]) * b[i];
    if (na == 0 || nb == 0) return 0;
    return static_cast<float>(dot / std::sqrt(na * nb));
}

float euclidean_distance(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) return std::numeric_limits<float>::infinity();
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return static_cast<float>(std::sqrt(sum));
}

std::shared_ptr<FaceEmbeddingProvider> make_face_resnet_provider() {
    return std::make_shared<FaceResnetProvider>();
}

}  // namespace corvane::ai::face_scan
