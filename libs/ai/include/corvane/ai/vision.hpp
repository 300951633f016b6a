// What the analysis asks of the platform's vision: one interface, shared between the analysis
// workers through a shared pointer, that measures sharpness and quality, finds faces with their eye
// states and human figures, labels the scene, reads text and guesses how far a photo is turned from
// upright. The rules every implementation follows are in `vision_rules.hpp`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/model/analysis.hpp"
#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"

namespace corvane::ai {

// At most this many faces are recorded per photo; faces beyond it are counted but not looked at.
inline constexpr size_t kMaxVisionFaces = 32;

// The eye summary of a photo, stored unchanged in its analysis row.
inline constexpr uint8_t kEyesNoneClosed = 0;  // no recorded eye closed or uncertain
inline constexpr uint8_t kEyesSomeClosed = 1;  // at least one recorded eye closed
inline constexpr uint8_t kEyesUncertain = 2;   // none closed, at least one uncertain

// A rectangle as fractions of the picture, origin at the top left.
struct VisionRect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    float confidence = 0;

    bool operator==(const VisionRect&) const = default;
};

// One line of text read from a photo, in reading order, with its confidence 0..1.
struct TextObservation {
    std::string text;
    float confidence = 0;

    bool operator==(const TextObservation&) const = default;
};

// The result of `analyze`.
struct VisionAnalysis {
    // At most kMaxVisionFaces; box as fractions of the picture (origin top left), a new random id
    // each, `eye_confidence` the face's confidence.
    std::vector<core::model::FaceData> faces;
    // Human figures found (as fractions of the picture).
    std::vector<VisionRect> humans;
    // The larger of the number of faces found (also those beyond the recorded ones) and of humans.
    uint32_t person_count = 0;
    // Laplacian sharpness of the photo in grey.
    float sharpness = 0;
    // 0..100, see vision_quality.
    float quality = 0;
    // kEyesNoneClosed, kEyesSomeClosed or kEyesUncertain.
    uint8_t has_closed_eyes = kEyesNoneClosed;
    // How many faces stand the right way up in the picture as analysed, when the provider read that
    // while finding the faces: the upright guess then starts from it instead of finding them again.
    std::optional<uint32_t> upright_faces;
};

// The upright guess: degrees to turn the photo clockwise (0, 90 or 270; a half turn is never
// suggested), or -1 when none of the tested orientations shows a face standing upright.
inline constexpr int32_t kUprightNoEvidence = -1;

class VisionProvider {
  public:
    virtual ~VisionProvider() = default;

    // Constant names stored with every analysis row.
    virtual const std::string& provider_name() const = 0;
    virtual const std::string& model_name() const = 0;
    virtual const std::string& model_version() const = 0;

    // `image` is already upright and at most 1024 pixels on its longer side. A failure of the
    // models never fails the analysis (no faces, the fallback quality); only a picture whose pixels
    // cannot be read at all gives an error.
    virtual core::Result<VisionAnalysis> analyze(const std::string& asset_id,
                                                 const image::Image& image) const = 0;

    // Scene labels, best first; possibly empty, never fails.
    virtual std::vector<core::model::SceneLabel> classify(const image::Image& image) const = 0;

    // The readable lines joined with a line feed (at most 4095 bytes, never splitting a character);
    // none when nothing readable was found, the text is only white space, or anything failed.
    virtual std::optional<std::string> recognize_text(const image::Image& image) const = 0;

    // 0, 90 or 270 degrees to turn clockwise, or kUprightNoEvidence; 0 when the image cannot be read.
    virtual int32_t detect_orientation(const image::Image& image) const = 0;

    // The same guess for an image `analyze` has just read into `seen`, reusing what it found there.
    virtual int32_t detect_orientation_from(const image::Image& image, const VisionAnalysis& seen) const {
        (void)seen;
        return detect_orientation(image);
    }
};

}  // namespace corvane::ai
