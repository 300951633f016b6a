// What the analysis asks of the platform's vision: one interface, shared between the analysis
// workers through a shared pointer, that measures sharpness and quality, finds faces with their eye
// states and human figures, labels the scene, reads text and guesses how far a photo is turned from
// upright. The rules below (eye summary, quality, upright decision) hold for every implementation,
// so they are free functions that tests can drive without any model.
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

class AiVisionProvider {
  public:
    virtual ~AiVisionProvider() = default;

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

// The name the rest of the code base uses for the interface.
using VisionProvider = AiVisionProvider;

// 1 when any eye is closed; otherwise 2 when some face has an uncertain eye; otherwise 0.
uint8_t eye_summary(const std::vector<core::model::FaceData>& faces);

// Start from 0.6 x sharpness limited to 10..85; with at least one face add 15 x the mean face
// confidence; with the summary kEyesSomeClosed subtract 35, not below 0; limit to 0..100.
float vision_quality(float sharpness, uint32_t face_count, float mean_confidence, uint8_t eyes);

// The quality when the models failed: 0.5 x sharpness limited to 0..100.
float fallback_vision_quality(float sharpness);

// The upright decision from the number of faces standing upright in the picture read as it is
// (`up`), turned a quarter to the left (`left`, EXIF orientation 8) and to the right (`right`, EXIF
// orientation 6): -1 when all three are 0; 270 when only left shows any, 90 when only right does;
// else 0. A turn is suggested only when every upright face agrees on it.
int32_t upright_decision(uint32_t up, uint32_t left, uint32_t right);

// Keeps what fits in `max_bytes`, cut back to the start of a UTF-8 character.
std::string cut_utf8(std::string text, size_t max_bytes);

// The lines with a confidence of at least `min_confidence` that are not empty, joined with a line
// feed and cut to 4095 bytes; none when that is empty, only white space or not valid UTF-8.
std::optional<std::string> join_text_lines(const std::vector<TextObservation>& lines,
                                           float min_confidence = 0.4f);

}  // namespace corvane::ai
