#include "corvane/ai/linux_vision.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <utility>

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "corvane/ai/eye_aspect.hpp"
#include "corvane/ai/vision_rules.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/uuid.hpp"
#include "corvane/image/analysis.hpp"
#include "text_regions.hpp"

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
// Which way is up in a face comes from the face mesh read on the detector's crop and on the same crop
// turned a half: both detectors and the mesh take a face upside down for an upright one, but the mesh's
// face flag does not. Measured on camera JPEGs (q80..q98) of the faces Debian's image packages ship:
// the crop the right way up scores a logit of 8..32, the same face read upside down 1..7 and at least 8
// lower; crops of stars, graffiti and textures up to 7, all of them boxes under 64 pixels (on the
// analysis image) but for one at 3.8. A face counts only when its better reading is clearly a face and
// clearly better than the other, as a turn adopted from a doubtful face is written to the
// photographer's file by the next finish.
constexpr float kUprightFaceLogit = 8.0f;
constexpr float kUprightSmallFaceLogit = 12.0f;
constexpr float kUprightSmallFaceSide = 64.0f;
constexpr float kUprightHalfTurnMargin = 6.0f;
// The face's own axis (eyes to mouth) must point down within this angle for the face to read upright.
constexpr double kUprightMaxTilt = std::numbers::pi / 6;
// Eyes to mouth at least this many pixels: smaller faces give the mesh too little to read.
constexpr float kUprightMinEyeToMouth = 12.0f;
// Only boxes whose eye line lies within this angle of level (either way round) are read; a face lying
// sideways in one reading is read upright in another.
constexpr double kUprightMaxRoll = std::numbers::pi / 3;

// The HOG window is 64 x 128; a smaller picture cannot hold a figure it would find.
constexpr int kHogWidth = 64;
constexpr int kHogHeight = 128;

// The resolution Tesseract is told for a line cut out of a photo and scaled to at least 48 pixels.
constexpr int kLineResolution = 300;
// The resolution Tesseract is told for the analysis image read as a page: it carries none, and
// without one Tesseract guesses and warns.
constexpr int kPageResolution = 150;

// Tesseract keeps state while it works, so each concurrent call takes an engine of its own from this
// pool and gives it back; at most one per worker exists.
struct Engines {
    std::unique_ptr<tesseract::TessBaseAPI> tesseract;
    bool tesseract_tried = false;
};

class EnginePool {
  public:
    class Lease {
      public:
        Lease(EnginePool& pool, std::unique_ptr<Engines> engines)
            : pool_(pool), engines_(std::move(engines)) {}
        ~Lease() {
            if (engines_) pool_.give_back(std::move(engines_));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Engines* operator->() { return engines_.get(); }
        bool valid() const { return engines_ != nullptr; }

      private:
        EnginePool& pool_;
        std::unique_ptr<Engines> engines_;
    };

    Lease take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                auto engines = std::move(idle_.back());
                idle_.pop_back();
                return Lease(*this, std::move(engines));
            }
        }
        return Lease(*this, std::make_unique<Engines>());
    }

  private:
    void give_back(std::unique_ptr<Engines> engines) {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(engines));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Engines>> idle_;
};

// A read-only view of 8-bit pixels as an OpenCV matrix.
cv::Mat view_of(const image::Pixels& p) {
    const int type = p.channels == 1 ? CV_8UC1 : (p.channels == 3 ? CV_8UC3 : CV_8UC4);
    return cv::Mat(static_cast<int>(p.height), static_cast<int>(p.width), type,
                   const_cast<uint8_t*>(p.data.data()));
}

image::Pixels pixels_of(const cv::Mat& m) {
    image::Pixels p;
    p.width = static_cast<uint32_t>(m.cols);
    p.height = static_cast<uint32_t>(m.rows);
    p.channels = static_cast<uint32_t>(m.channels());
    const cv::Mat dense = m.isContinuous() ? m : m.clone();
    p.data.assign(dense.data, dense.data + dense.total() * dense.elemSize());
    return p;
}

cv::Mat grey_of(const cv::Mat& rgb) {
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    return grey;
}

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

LandmarkPoint mean_of(const std::vector<LandmarkPoint>& points) {
    LandmarkPoint m;
    for (const auto& p : points) {
        m.x += p.x;
        m.y += p.y;
    }
    if (!points.empty()) {
        m.x /= static_cast<float>(points.size());
        m.y /= static_cast<float>(points.size());
    }
    return m;
}

// Whether the mesh puts both eyes above the nose tip and the nose tip above the mouth along the face's
// own axis, that axis pointing down the picture, with the eye line across it.
bool stands_upright(const FaceLandmarks& face) {
    if (face.mesh.size() != kFaceMeshPoints || face.outer_lips.empty()) return false;
    const LandmarkPoint e1 = face.first_eye_centre;
    const LandmarkPoint e2 = face.second_eye_centre;
    const LandmarkPoint eyes{(e1.x + e2.x) / 2, (e1.y + e2.y) / 2};
    const LandmarkPoint nose = face.mesh[kNoseCrestMesh.back()];
    const LandmarkPoint mouth = mean_of(face.outer_lips);
    const double dx = mouth.x - eyes.x;
    const double dy = mouth.y - eyes.y;
    const double length = std::hypot(dx, dy);
    if (!(length >= kUprightMinEyeToMouth)) return false;
    if (std::abs(std::atan2(dx, dy)) > kUprightMaxTilt) return false;
    const double ux = dx / length;
    const double uy = dy / length;
    auto along = [&](LandmarkPoint p) { return ((p.x - eyes.x) * ux + (p.y - eyes.y) * uy) / length; };
    auto across = [&](LandmarkPoint p) { return ((p.x - eyes.x) * -uy + (p.y - eyes.y) * ux) / length; };
    // Each eye on its own above the nose tip, the eyes apart across the axis, the nose tip between eyes and
    // mouth.
    const double nose_at = along(nose);
    return along(e1) < nose_at - 0.2 && along(e2) < nose_at - 0.2 && nose_at > 0.3 && nose_at < 0.85 &&
           std::abs(across(e1) - across(e2)) > 0.5;
}

class LinuxVisionProvider final : public VisionProvider {
  public:
    LinuxVisionProvider(std::shared_ptr<const FaceLandmarker> landmarker, LinuxVisionOptions options)
        : landmarker_(std::move(landmarker)),
          options_(std::move(options)),
          hog_(cv::Size(kHogWidth, kHogHeight), cv::Size(16, 16), cv::Size(8, 8), cv::Size(8, 8), 9) {
        hog_.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
    }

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
        out.upright_faces = upright_faces(*rgb, faces->boxes, faces->read);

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
        out.humans = find_humans(grey_of(view_of(*rgb)));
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
        auto [regions, page] = text_lines(image);
        // Tesseract's line confidence runs 0..100; from 40 on a line counts, as 0.4 would. A line
        // must also read as words: what Tesseract makes of a blurred page is letters, not words.
        auto kept = [](std::vector<ReadLine>& lines, double& weight) {
            std::vector<TextObservation> out;
            for (auto& l : lines) {
                if (l.confidence < kMinTextLineConfidence || !text::reads_as_words(l.words)) continue;
                weight += static_cast<double>(l.confidence) * static_cast<double>(l.text.size());
                out.push_back({std::move(l.text), 1.0f});
            }
            return out;
        };
        double by_regions = 0;
        double by_page = 0;
        auto from_regions = kept(regions, by_regions);
        auto from_page = kept(page, by_page);
        // The regions read signs in scenes that the page read misses; where the page read keeps more
        // text read with more confidence (a clean document), it is the better reading.
        auto scaled = by_page > by_regions ? std::move(from_page) : std::move(from_regions);
        return join_text_lines(scaled, 0.4f);
    }

    int32_t detect_orientation(const image::Image& image) const override {
        return guess_orientation(image, std::nullopt);
    }

    int32_t detect_orientation_from(const image::Image& image, const VisionAnalysis& seen) const override {
        return guess_orientation(image, seen.upright_faces);
    }

  private:
    int32_t guess_orientation(const image::Image& image, std::optional<uint32_t> upright) const {
        auto rgb = image.rgb8();
        if (!rgb.ok() || rgb->width == 0 || rgb->height == 0) return 0;
        const uint32_t s_up = upright ? *upright : upright_faces(*rgb);
        // A face upright as the picture stands settles it whatever the quarter turns show, so they are
        // read only when there is none.
        if (s_up != 0) {
            core::log::debug(kTarget, "Upright faces", {{"up", static_cast<int64_t>(s_up)}});
            return upright_decision(s_up, 0, 0);
        }
        const cv::Mat up = view_of(*rgb);
        cv::Mat left;
        cv::Mat right;
        // Orientation 8 reads the stored picture turned a quarter counter-clockwise, 6 clockwise.
        cv::rotate(up, left, cv::ROTATE_90_COUNTERCLOCKWISE);
        cv::rotate(up, right, cv::ROTATE_90_CLOCKWISE);
        const uint32_t s_left = upright_faces(pixels_of(left));
        const uint32_t s_right = upright_faces(pixels_of(right));
        core::log::debug(kTarget, "Upright faces",
                         {{"up", static_cast<int64_t>(s_up)},
                          {"left", static_cast<int64_t>(s_left)},
                          {"right", static_cast<int64_t>(s_right)}});
        return upright_decision(s_up, s_left, s_right);
    }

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
        // Faces past the recorded ones are counted but not looked at further.
        found.total =
            static_cast<uint32_t>(boxes.size() > kMaxVisionFaces ? boxes.size() - kMaxVisionFaces : 0);
        for (size_t i = 0; i < boxes.size() && i < kMaxVisionFaces; ++i) {
            CV_ASSIGN(auto marks, landmarker_->landmarks_for(rgb, boxes[i]));
            // A box the mesh does not take for a face is the detector's mistake: not a face.
            const bool face = marks.presence >= landmarker_->options().min_presence;
            found.read.push_back(std::move(marks));
            if (!face) continue;
            found.recorded.push_back(i);
            ++found.total;
        }
        return found;
    }

    std::vector<VisionRect> find_humans(const cv::Mat& grey) const {
        std::vector<VisionRect> out;
        if (grey.cols < kHogWidth || grey.rows < kHogHeight) return out;
        std::vector<cv::Rect> found;
        std::vector<double> weights;
        hog_.detectMultiScale(grey, found, weights, 0.0, cv::Size(8, 8), cv::Size(8, 8), 1.05, 2.0, false);
        const float w = static_cast<float>(grey.cols);
        const float h = static_cast<float>(grey.rows);
        for (size_t i = 0; i < found.size(); ++i) {
            const cv::Rect r = found[i] & cv::Rect(0, 0, grey.cols, grey.rows);
            if (r.area() == 0) continue;
            const double weight = i < weights.size() ? weights[i] : 1.0;
            out.push_back({r.x / w, r.y / h, r.width / w, r.height / h,
                           static_cast<float>(std::clamp(weight, 0.0, 1.0))});
        }
        return out;
    }

    // The faces of this reading of the picture that stand the right way up in it.
    uint32_t upright_faces(const image::Pixels& pixels) const {
        auto boxes = landmarker_->detect_faces(pixels);
        if (!boxes.ok()) return 0;
        return upright_faces(pixels, *boxes, {});
    }

    // The same for the boxes found in it, `read` holding the meshes already read on the first of them
    // as found.
    uint32_t upright_faces(const image::Pixels& pixels, const std::vector<DetectedFaceBox>& boxes,
                           const std::vector<FaceLandmarks>& read) const {
        uint32_t count = 0;
        for (size_t i = 0; i < boxes.size(); ++i) {
            const auto& b = boxes[i];
            const double roll =
                std::atan2(b.keypoints[1].y - b.keypoints[0].y, b.keypoints[1].x - b.keypoints[0].x);
            if (std::abs(roll) > kUprightMaxRoll && std::abs(roll) < std::numbers::pi - kUprightMaxRoll)
                continue;
            // The mesh crop is turned so that the first eye keypoint lies left of the second: swapped,
            // the same face is read a half turn round.
            DetectedFaceBox half = b;
            std::swap(half.keypoints[0], half.keypoints[1]);
            Result<FaceLandmarks> fresh = FaceLandmarks{};
            if (i >= read.size()) fresh = landmarker_->landmarks_for(pixels, b);
            auto half_turned = landmarker_->landmarks_for(pixels, half);
            if (!fresh.ok() || !half_turned.ok()) continue;
            const FaceLandmarks& as_found = i < read.size() ? read[i] : *fresh;
            const bool found_better = as_found.presence_logit >= half_turned->presence_logit;
            const auto& better = found_better ? as_found : *half_turned;
            const auto& worse = found_better ? *half_turned : as_found;
            const float needed = std::min(b.width, b.height) < kUprightSmallFaceSide ? kUprightSmallFaceLogit
                                                                                     : kUprightFaceLogit;
            if (better.presence_logit < needed ||
                better.presence_logit - worse.presence_logit < kUprightHalfTurnMargin)
                continue;
            if (stands_upright(better)) ++count;
        }
        return count;
    }

    struct ReadLine {
        std::string text;
        float confidence = 0;
        std::vector<text::ReadWord> words;
    };

    // The lines Tesseract reads in a picture of 1, 3 or 4 channels, each with its words.
    static std::vector<ReadLine> recognize(tesseract::TessBaseAPI* api, const cv::Mat& picture,
                                           tesseract::PageSegMode mode, int resolution) {
        std::vector<ReadLine> out;
        api->SetPageSegMode(mode);
        api->SetImage(picture.data, picture.cols, picture.rows, picture.channels(),
                      static_cast<int>(picture.step));
        // The analysis image carries no resolution; without one Tesseract guesses and warns.
        api->SetSourceResolution(resolution);
        if (api->Recognize(nullptr) != 0) {
            api->Clear();
            return out;
        }
        std::unique_ptr<tesseract::ResultIterator> it(api->GetIterator());
        if (it && !it->Empty(tesseract::RIL_WORD)) {
            do {
                if (out.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
                    std::unique_ptr<char[]> line(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
                    out.push_back({line ? std::string(core::text::trim(line.get())) : std::string(),
                                   it->Confidence(tesseract::RIL_TEXTLINE),
                                   {}});
                }
                std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
                if (word) out.back().words.push_back({word.get(), it->Confidence(tesseract::RIL_WORD)});
            } while (it->Next(tesseract::RIL_WORD));
        }
        api->Clear();
        return out;
    }

    // A region's crop as Tesseract reads a line best: grey, and letters tall enough for its line
    // model, which small text in a photo seldom is.
    static cv::Mat line_picture(const cv::Mat& crop) {
        cv::Mat grey = grey_of(crop);
        constexpr int kMinLineHeight = 48;
        if (grey.rows < kMinLineHeight) {
            const double f = static_cast<double>(kMinLineHeight) / grey.rows;
            cv::resize(grey, grey, cv::Size(), f, f, cv::INTER_CUBIC);
        }
        return grey;
    }

    // The lines read region by region, and the lines of Tesseract's own reading of the whole page.
    std::pair<std::vector<ReadLine>, std::vector<ReadLine>> text_lines(const image::Image& image) const {
        std::vector<ReadLine> out;
        auto rgb = image.rgb8();
        if (!rgb.ok() || rgb->width == 0 || rgb->height == 0) return {};
        auto engines = engines_.take();
        if (!engines.valid()) return {};
        auto* api = tesseract_of(*engines.operator->());
        if (api == nullptr) return {};
        // Tesseract parallelises with OpenMP, whose idle threads spin: next to the other workers they
        // would take every core. This thread's parallel regions run on itself alone.
        omp_set_num_threads(1);
        omp_set_max_active_levels(0);
        const cv::Mat picture = view_of(*rgb);
        auto regions = text::find_text_regions(picture);
        if (!regions.ok()) {
            core::log::warn(kTarget, "Text detector failed", {{"error", regions.error().message}});
            regions = std::vector<text::TextRegion>{};
        }
        // Regions side by side on one line are read as one line, joined by a space.
        const text::TextRegion* line_start = nullptr;
        for (const auto& region : *regions) {
            auto read = recognize(api, line_picture(text::level_crop(picture, region)),
                                  tesseract::PSM_SINGLE_LINE, kLineResolution);
            for (auto& line : read) {
                if (line.text.empty()) continue;
                if (line_start != nullptr && text::same_line(*line_start, region)) {
                    auto& joined = out.back();
                    joined.text += ' ' + line.text;
                    joined.confidence = std::min(joined.confidence, line.confidence);
                    joined.words.insert(joined.words.end(), line.words.begin(), line.words.end());
                } else {
                    out.push_back(std::move(line));
                    line_start = &region;
                }
            }
        }
        auto page = recognize(api, picture, tesseract::PSM_AUTO, kPageResolution);
        for (auto* lines : {&out, &page}) {
            for (auto& line : *lines)
                settle_script(line);
        }
        return {std::move(out), std::move(page)};
    }

    // The line in one script where the reader took a letter for its twin in the other.
    static void settle_script(ReadLine& line) {
        text::settle_script(line.words);
        line.text.clear();
        for (const auto& w : line.words)
            line.text += (line.text.empty() ? "" : " ") + w.text;
    }

    tesseract::TessBaseAPI* tesseract_of(Engines& engines) const {
        if (!engines.tesseract_tried) {
            engines.tesseract_tried = true;
            auto api = std::make_unique<tesseract::TessBaseAPI>();
            const char* dir = options_.tessdata_dir.empty() ? nullptr : options_.tessdata_dir.c_str();
            if (api->Init(dir, options_.text_languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
                core::log::warn(kTarget, "Tesseract could not start",
                                {{"languages", options_.text_languages}});
                return nullptr;
            }
            engines.tesseract = std::move(api);
        }
        return engines.tesseract.get();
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
    LinuxVisionOptions options_;
    mutable EnginePool engines_;
    cv::HOGDescriptor hog_;  // its detection is const and keeps no state between calls
    const std::string provider_{kLinuxVisionProvider};
    const std::string model_{kLinuxVisionModel};
    const std::string version_{kLinuxVisionModelVersion};
};

}  // namespace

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
