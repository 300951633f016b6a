#include "corvane/ai/linux_vision.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "corvane/ai/eye_aspect.hpp"
#include "corvane/ai/vision_rules.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/uuid.hpp"
#include "corvane/image/analysis.hpp"
#include "cv_pixels.hpp"
#include "text_reading.hpp"
#include "upright_guess.hpp"

namespace corvane::ai {

namespace {

constexpr std::string_view kTarget = "corvane_ai::linux_vision";

using core::AppError;
using core::AppErrorCode;
using core::Result;
using core::model::EyeState;
using core::model::FaceData;

// The narrowest eye, corner to corner in analysis pixels, whose lids are read. Below it the gap between
// a closed lid (ratio under .17) and an open one (over .22) is about a pixel, and the same eye stored
// another way or saved at another quality reads either side of both limits: a small face playing
// football read closed in one copy and open in the next. From 12 pixels on, the readings of one eye over
// storage turns and qualities 80-98 spread less than that gap.
constexpr float kMinReadableEyeWidth = 12.0f;

// The HOG window is 64 x 128; a smaller picture cannot hold a figure it would find.
constexpr int kHogWidth = 64;
constexpr int kHogHeight = 128;

EyeState eye_state_of(const std::array<LandmarkPoint, 6>& points, bool refined, float min_corner) {
    // The plain mesh's lid points barely move when a lid closes: without the eye model's contours
    // the ratio says nothing, so the eye stays uncertain rather than reading open.
    if (!refined) return EyeState::Uncertain;
    switch (eye_state_from_ratio(eye_aspect_ratio(std::span<const LandmarkPoint, 6>(points), min_corner))) {
        case ai::EyeState::Open:
            return EyeState::Open;
        case ai::EyeState::Closed:
            return EyeState::Closed;
        case ai::EyeState::Unknown:
            break;
    }
    return EyeState::Uncertain;
}

// The people detector as OpenCV trained it; its detection is const and keeps no state between calls, so
// every worker shares it.
const cv::HOGDescriptor& people_detector() {
    static const cv::HOGDescriptor hog = [] {
        cv::HOGDescriptor made(cv::Size(kHogWidth, kHogHeight), cv::Size(16, 16), cv::Size(8, 8),
                               cv::Size(8, 8), 9);
        made.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
        return made;
    }();
    return hog;
}

class LinuxVisionProvider final : public VisionProvider {
  public:
    LinuxVisionProvider(std::shared_ptr<const FaceLandmarker> landmarker, LinuxVisionOptions options)
        : landmarker_(std::move(landmarker)),
          min_face_score_(options.min_face_score),
          figures_(options.figures),
          text_(options.tessdata_dir, options.text_languages) {}

    const std::string& provider_name() const override { return provider_; }
    const std::string& model_name() const override { return model_; }
    const std::string& model_version() const override { return version_; }

    Result<VisionAnalysis> analyze(const std::string& asset_id, const image::Image& image) const override {
        CV_ASSIGN(auto grey, image.grey8());
        VisionAnalysis out;
        out.sharpness = image::calculate_laplacian_sharpness(grey);
        auto rgb = image.rgb8();
        if (!rgb.ok()) return fallback(std::move(out), rgb.error().message);
        auto faces = find_faces(*rgb);
        if (!faces.ok()) return fallback(std::move(out), faces.error().message);
        // The upright reading of the guess looks at the same boxes and, where recorded, the same meshes.
        out.upright_faces = ai::upright_faces(*landmarker_, *rgb, faces->boxes, faces->read);

        const float w = static_cast<float>(rgb->width);
        const float h = static_cast<float>(rgb->height);
        const float min_corner = std::max(kMinReadableEyeWidth, 1e-3f * std::max(w, h));
        float confidence_sum = 0;
        for (const size_t i : faces->recorded) {
            const auto& f = faces->read[i];
            FaceData d;
            d.id = core::new_uuid_v4();
            d.asset_id = asset_id;
            d.x = std::clamp(f.box.x / w, 0.0f, 1.0f);
            d.y = std::clamp(f.box.y / h, 0.0f, 1.0f);
            d.width = std::clamp(f.box.width / w, 0.0f, 1.0f - d.x);
            d.height = std::clamp(f.box.height / h, 0.0f, 1.0f - d.y);
            d.confidence = f.box.score;
            d.eye_confidence = f.box.score;
            // "Left" is the eye on the picture's left, the landmarker's first eye.
            d.left_eye_state = eye_state_of(f.first_eye, f.eyes_refined, min_corner);
            d.right_eye_state = eye_state_of(f.second_eye, f.eyes_refined, min_corner);
            confidence_sum += f.box.score;
            out.faces.push_back(std::move(d));
        }
        out.humans = find_figures(*rgb, figures_);
        const uint32_t face_count = faces->total;
        out.person_count = std::max<uint32_t>(face_count, static_cast<uint32_t>(out.humans.size()));
        out.has_closed_eyes = eye_summary(out.faces);
        // Faces found beyond the recorded ones count in the mean's divisor, as they count as people.
        const float mean_confidence =
            face_count == 0 ? 1.0f : confidence_sum / static_cast<float>(face_count);
        out.quality = vision_quality(out.sharpness, face_count, mean_confidence, out.has_closed_eyes);
        return out;
    }

    std::vector<core::model::SceneLabel> classify(const image::Image&) const override { return {}; }

    std::optional<std::string> recognize_text(const image::Image& image) const override {
        return text_.read(image);
    }

    int32_t detect_orientation(const image::Image& image) const override {
        return guess_upright_turn(*landmarker_, image, std::nullopt);
    }

    int32_t detect_orientation_from(const image::Image& image, const VisionAnalysis& seen) const override {
        return guess_upright_turn(*landmarker_, image, seen.upright_faces);
    }

  private:
    struct FoundFaces {
        std::vector<DetectedFaceBox> boxes;
        // The mesh of each of the first kMaxVisionFaces boxes, in box order.
        std::vector<FaceLandmarks> read;
        // Which of them the mesh takes for a face: the recorded faces.
        std::vector<size_t> recorded;
        uint32_t total = 0;
    };

    Result<FoundFaces> find_faces(const image::Pixels& rgb) const {
        FoundFaces found;
        CV_ASSIGN(found.boxes, landmarker_->detect_faces(rgb));
        const auto& boxes = found.boxes;
        // Boxes come strongest first: those under the face floor close the list, counted as no face and
        // read only for the upright guess.
        const auto faces =
            static_cast<size_t>(std::count_if(boxes.begin(), boxes.end(), [&](const DetectedFaceBox& b) {
                return b.score >= min_face_score_;
            }));
        // Faces past the recorded ones are counted but not looked at further.
        found.total = static_cast<uint32_t>(faces > kMaxVisionFaces ? faces - kMaxVisionFaces : 0);
        for (size_t i = 0; i < boxes.size() && i < kMaxVisionFaces; ++i) {
            CV_ASSIGN(auto marks, landmarker_->landmarks_for(rgb, boxes[i]));
            // A box the mesh does not take for a face is the detector's mistake: not a face.
            const bool face =
                boxes[i].score >= min_face_score_ && marks.presence >= landmarker_->options().min_presence;
            found.read.push_back(std::move(marks));
            if (!face) continue;
            found.recorded.push_back(i);
            ++found.total;
        }
        return found;
    }

    VisionAnalysis fallback(VisionAnalysis out, const std::string& reason) const {
        core::log::warn(kTarget, "Vision models failed", {{"error", reason}});
        out.faces.clear();
        out.humans.clear();
        out.person_count = 0;
        out.has_closed_eyes = kEyesNoneClosed;
        out.quality = fallback_vision_quality(out.sharpness);
        return out;
    }

    std::shared_ptr<const FaceLandmarker> landmarker_;
    float min_face_score_;
    FigureSearch figures_;
    TextReader text_;
    const std::string provider_{kLinuxVisionProvider};
    const std::string model_{kLinuxVisionModel};
    const std::string version_{kLinuxVisionModelVersion};
};

}  // namespace

std::vector<VisionRect> find_figures(const image::Pixels& rgb, const FigureSearch& search) {
    std::vector<VisionRect> out;
    if (rgb.channels != 3) return out;
    cv::Mat grey = grey_of(view_of(rgb));
    const int longer = std::max(grey.cols, grey.rows);
    if (search.longest_side > 0 && longer > static_cast<int>(search.longest_side)) {
        const double f = static_cast<double>(search.longest_side) / longer;
        cv::Mat smaller;
        cv::resize(grey, smaller, cv::Size(), f, f, cv::INTER_AREA);
        grey = smaller;
    }
    if (grey.cols < kHogWidth || grey.rows < kHogHeight) return out;
    // OpenCV's detectMultiScale as it runs, level by level, but with a pyramid of two steps (FigureSearch
    // gives why and the survey's figures): each level is the grey picture made smaller as OpenCV makes it,
    // searched window by window, and the windows of every level are grouped together at the end. With one
    // step it finds, box for box, what detectMultiScale finds.
    const double largest =
        std::min(static_cast<double>(grey.cols) / kHogWidth, static_cast<double>(grey.rows) / kHogHeight);
    const double top_from = largest / search.top_span;
    std::vector<cv::Rect> found;
    std::vector<double> weights;
    cv::Mat level;
    double scale = 1;
    for (int levels = 0; levels < cv::HOGDescriptor::DEFAULT_NLEVELS; ++levels) {
        const cv::Size size(cvRound(grey.cols / scale), cvRound(grey.rows / scale));
        if (size.width < kHogWidth || size.height < kHogHeight) break;
        if (size != grey.size()) cv::resize(grey, level, size, 0, 0, cv::INTER_LINEAR_EXACT);
        const cv::Mat& searched = size == grey.size() ? grey : level;
        std::vector<cv::Point> hits;
        std::vector<double> scores;
        people_detector().detect(searched, hits, scores, search.hit_threshold, cv::Size(8, 8),
                                 cv::Size(8, 8));
        for (size_t i = 0; i < hits.size(); ++i) {
            found.emplace_back(cvRound(hits[i].x * scale), cvRound(hits[i].y * scale),
                               cvRound(kHogWidth * scale), cvRound(kHogHeight * scale));
            weights.push_back(i < scores.size() ? scores[i] : 1.0);
        }
        const double step = scale < top_from ? search.scale_step : search.top_step;
        if (step <= 1) break;
        scale *= step;
    }
    people_detector().groupRectangles(found, weights, static_cast<int>(search.group_threshold), 0.2);
    const float w = static_cast<float>(grey.cols);
    const float h = static_cast<float>(grey.rows);
    for (size_t i = 0; i < found.size(); ++i) {
        const cv::Rect r = found[i] & cv::Rect(0, 0, grey.cols, grey.rows);
        if (r.area() == 0) continue;
        const double weight = i < weights.size() ? weights[i] : 1.0;
        out.push_back(
            {r.x / w, r.y / h, r.width / w, r.height / h, static_cast<float>(std::clamp(weight, 0.0, 1.0))});
    }
    return out;
}

Result<std::shared_ptr<VisionProvider>> make_linux_vision_provider(LinuxVisionOptions options) {
    auto landmarker = options.landmarker;
    if (!landmarker) {
        FaceLandmarkerOptions lo;
        // More than are recorded, so that a crowd's person count is not capped at the record limit.
        lo.max_faces = 4 * kMaxVisionFaces;
        CV_ASSIGN(auto made, FaceLandmarker::create(lo));
        landmarker = std::move(made);
    }
    // Each analysis worker is meant to use one core; OpenCV's own thread pool would spread every
    // detection over all of them and the workers would fight for the cores.
    cv::setNumThreads(1);
    return std::shared_ptr<VisionProvider>(
        std::make_shared<LinuxVisionProvider>(std::move(landmarker), std::move(options)));
}

Result<std::shared_ptr<VisionProvider>> default_vision_provider() {
    return make_linux_vision_provider();
}

}  // namespace corvane::ai
