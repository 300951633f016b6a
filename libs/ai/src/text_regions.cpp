#include "text_regions.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "corvane/ai/onnx.hpp"

namespace corvane::ai::text {

namespace {

using core::AppError;
using core::AppErrorCode;
using core::Result;

// The network sees the picture at most this long, in sides that are multiples of its stride.
constexpr int kLongestSide = 960;
constexpr int kStride = 32;
// A pixel is text from this probability on, a region from this mean probability on.
constexpr float kPixelThreshold = 0.3f;
constexpr float kRegionThreshold = 0.6f;
// The network marks the core of a line; its region is widened by area x ratio / perimeter on every
// side so that the letters' tops, tails and ends come with it.
constexpr double kUnclipRatio = 1.5;
// The share of a line's height added at its two ends together.
constexpr float kEndMargin = 0.3f;
// Regions thinner than this (in the network's pixels) are specks, before and after widening.
constexpr float kMinSide = 3.0f;
constexpr float kMinWidenedSide = 5.0f;
constexpr size_t kMaxRegions = 1000;
// The statistics the network was trained with, in its channel order (blue, green, red).
constexpr std::array<float, 3> kMean = {0.406f, 0.456f, 0.485f};
constexpr std::array<float, 3> kStd = {0.225f, 0.224f, 0.229f};

std::mutex g_model_mutex;
std::shared_ptr<OnnxModel> g_model;

Result<std::shared_ptr<OnnxModel>> shared_model() {
    {
        std::lock_guard lock(g_model_mutex);
        if (g_model) return g_model;
    }
    auto built = OnnxModel::load_bytes(embedded_text_detector_model(), OnnxOptions{1}, "Text detector: ");
    if (!built) return built.error();
    std::shared_ptr<OnnxModel> mine(std::move(*built));
    std::lock_guard lock(g_model_mutex);
    if (!g_model) g_model = mine;
    return g_model;
}

int network_side(int side, double ratio) {
    const int scaled = static_cast<int>(std::lround(side * ratio / kStride)) * kStride;
    return std::max(kStride, scaled);
}

// Top left, top right, bottom right, bottom left: the two leftmost points are the left side, the
// higher of each side its top.
std::array<cv::Point2f, 4> ordered_corners(const cv::RotatedRect& box) {
    std::array<cv::Point2f, 4> p;
    box.points(p.data());
    std::sort(p.begin(), p.end(), [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
    const auto [tl, bl] = p[0].y <= p[1].y ? std::pair(p[0], p[1]) : std::pair(p[1], p[0]);
    const auto [tr, br] = p[2].y <= p[3].y ? std::pair(p[2], p[3]) : std::pair(p[3], p[2]);
    return {tl, tr, br, bl};
}

// A region in the page's own frame: turned by the page's slant so that its lines run level.
struct Placed {
    float x = 0;  // centre
    float y = 0;
    float half_width = 0;
    float half_height = 0;
};

Placed placed(const TextRegion& r, float slant) {
    const auto& c = r.corners;
    const cv::Point2f centre = (c[0] + c[1] + c[2] + c[3]) * 0.25f;
    const float cs = std::cos(slant);
    const float sn = std::sin(slant);
    const auto width = static_cast<float>(std::max(cv::norm(c[0] - c[1]), cv::norm(c[3] - c[2])));
    const auto height = static_cast<float>(std::max(cv::norm(c[0] - c[3]), cv::norm(c[1] - c[2])));
    return {centre.x * cs + centre.y * sn, -centre.x * sn + centre.y * cs, width / 2, height / 2};
}

float slant_of(const TextRegion& r) {
    const auto d = r.corners[1] - r.corners[0];
    return std::atan2(d.y, d.x);
}

bool same_line_at(const TextRegion& a, const TextRegion& b, float slant) {
    const Placed pa = placed(a, slant);
    const Placed pb = placed(b, slant);
    // Side by side, and each centre within the other's height.
    const float gap = std::abs(pa.x - pb.x) - (pa.half_width + pb.half_width);
    const float shorter = std::min(pa.half_height, pb.half_height);
    return gap > -shorter && std::abs(pa.y - pb.y) < shorter;
}

}  // namespace

bool same_line(const TextRegion& a, const TextRegion& b) {
    return same_line_at(a, b, 0.5f * (slant_of(a) + slant_of(b)));
}

Result<std::vector<TextRegion>> find_text_regions(const cv::Mat& rgb) {
    std::vector<TextRegion> found;
    if (rgb.empty() || rgb.type() != CV_8UC3) return found;
    CV_ASSIGN(auto model, shared_model());
    const double ratio = std::min(1.0, static_cast<double>(kLongestSide) / std::max(rgb.cols, rgb.rows));
    const int w = network_side(rgb.cols, ratio);
    const int h = network_side(rgb.rows, ratio);
    cv::Mat resized;
    cv::resize(rgb, resized, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);

    const size_t plane = static_cast<size_t>(w) * h;
    std::vector<float> input(3 * plane);
    for (int y = 0; y < h; ++y) {
        const auto* row = resized.ptr<uint8_t>(y);
        for (int x = 0; x < w; ++x) {
            const size_t at = static_cast<size_t>(y) * w + x;
            for (int c = 0; c < 3; ++c) {
                // RGB pixels into the network's blue-green-red planes.
                const float v = static_cast<float>(row[3 * x + (2 - c)]) / 255.0f;
                input[c * plane + at] = (v - kMean[c]) / kStd[c];
            }
        }
    }
    const std::array<int64_t, 4> shape = {1, 3, h, w};
    CV_ASSIGN(auto outputs, model->run_all("x", input, shape, "Text detector: "));
    if (outputs.empty() || outputs[0].values.size() != plane)
        return AppError::make(AppErrorCode::InternalError, "Text detector: unexpected output size");
    const cv::Mat probability(h, w, CV_32FC1, outputs[0].values.data());
    cv::Mat text_pixels;
    cv::compare(probability, kPixelThreshold, text_pixels, cv::CMP_GT);

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(text_pixels, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    const float sx = static_cast<float>(rgb.cols) / static_cast<float>(w);
    const float sy = static_cast<float>(rgb.rows) / static_cast<float>(h);
    for (const auto& contour : contours) {
        if (found.size() >= kMaxRegions) break;
        if (contour.size() < 3) continue;
        cv::RotatedRect box = cv::minAreaRect(contour);
        if (std::min(box.size.width, box.size.height) < kMinSide) continue;
        // The region's mean probability over its own outline, so that a faint smear does not count.
        const cv::Rect bounds = cv::boundingRect(contour) & cv::Rect(0, 0, w, h);
        cv::Mat mask = cv::Mat::zeros(bounds.size(), CV_8UC1);
        std::vector<std::vector<cv::Point>> shifted{contour};
        for (auto& p : shifted[0])
            p -= bounds.tl();
        cv::fillPoly(mask, shifted, cv::Scalar(1));
        const float score = static_cast<float>(cv::mean(probability(bounds), mask)[0]);
        if (score < kRegionThreshold) continue;
        const double area = static_cast<double>(box.size.width) * box.size.height;
        const double perimeter = 2.0 * (box.size.width + box.size.height);
        const auto grow = static_cast<float>(2.0 * area * kUnclipRatio / perimeter);
        box.size.width += grow;
        box.size.height += grow;
        // The network's core starts inside a line's first letter and ends inside its last; the ends
        // get a little more, so that no stem is cut off (a cut В reads as Б).
        const float end_margin = kEndMargin * std::min(box.size.width, box.size.height);
        if (box.size.width >= box.size.height)
            box.size.width += end_margin;
        else
            box.size.height += end_margin;
        if (std::min(box.size.width, box.size.height) < kMinWidenedSide) continue;
        TextRegion region;
        region.corners = ordered_corners(box);
        for (auto& p : region.corners) {
            p.x = std::clamp(p.x * sx, 0.0f, static_cast<float>(rgb.cols - 1));
            p.y = std::clamp(p.y * sy, 0.0f, static_cast<float>(rgb.rows - 1));
        }
        region.score = score;
        found.push_back(region);
    }

    // Lines from the top; regions of one line from the left, both in the page's frame, so that a
    // photographed page held at a slant still reads line by line.
    std::vector<float> slants;
    for (const auto& r : found)
        slants.push_back(slant_of(r));
    float slant = 0;
    if (!slants.empty()) {
        std::nth_element(slants.begin(), slants.begin() + static_cast<std::ptrdiff_t>(slants.size() / 2),
                         slants.end());
        slant = slants[slants.size() / 2];
    }
    std::sort(found.begin(), found.end(), [&](const TextRegion& a, const TextRegion& b) {
        return placed(a, slant).y < placed(b, slant).y;
    });
    std::vector<TextRegion> ordered;
    ordered.reserve(found.size());
    for (size_t start = 0; start < found.size();) {
        size_t end = start + 1;
        while (end < found.size() && same_line_at(found[start], found[end], slant))
            ++end;
        std::sort(found.begin() + static_cast<std::ptrdiff_t>(start),
                  found.begin() + static_cast<std::ptrdiff_t>(end),
                  [&](const TextRegion& a, const TextRegion& b) {
                      return placed(a, slant).x < placed(b, slant).x;
                  });
        ordered.insert(ordered.end(), found.begin() + static_cast<std::ptrdiff_t>(start),
                       found.begin() + static_cast<std::ptrdiff_t>(end));
        start = end;
    }
    return ordered;
}

cv::Mat level_crop(const cv::Mat& picture, const TextRegion& region) {
    const auto& c = region.corners;
    const float width =
        std::max(static_cast<float>(cv::norm(c[0] - c[1])), static_cast<float>(cv::norm(c[3] - c[2])));
    const float height =
        std::max(static_cast<float>(cv::norm(c[0] - c[3])), static_cast<float>(cv::norm(c[1] - c[2])));
    const int w = std::max(1, static_cast<int>(std::lround(width)));
    const int h = std::max(1, static_cast<int>(std::lround(height)));
    const std::array<cv::Point2f, 4> target = {cv::Point2f(0, 0), cv::Point2f(static_cast<float>(w), 0),
                                               cv::Point2f(static_cast<float>(w), static_cast<float>(h)),
                                               cv::Point2f(0, static_cast<float>(h))};
    const cv::Mat transform = cv::getPerspectiveTransform(c.data(), target.data());
    cv::Mat out;
    cv::warpPerspective(picture, out, transform, cv::Size(w, h), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    // Text set on end reads from top to bottom; a quarter turn back lays it across.
    if (h >= 3 * w / 2) cv::rotate(out, out, cv::ROTATE_90_COUNTERCLOCKWISE);
    return out;
}

}  // namespace corvane::ai::text
