// Faces of one photo: the embedded YuNet detector, face prints from dlib's face ResNet rebuilt as
// ONNX, and the pipeline that turns one decoded photo into the faces the face store saves (boxes,
// five points, prints with their model tag, clothing colours). Log target `corvane_ai::faces`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/ai/face_landmarks.hpp"
#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"

namespace corvane::core::db {
class Database;
}

namespace corvane::ai::faces {

using corvane::ai::FaceLandmarks;

struct Point {
    float x = 0;
    float y = 0;
    bool operator==(const Point&) const = default;
};

// ---------------------------------------------------------------------------------------------
// YuNet

// One YuNet detection in pixels of the image passed in (origin top-left, y down). Landmarks in the
// model's order: two eye centres, nose tip, two mouth corners.
struct RawDetectedFace {
    std::array<Point, 5> landmarks{};
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    float score = 0;
    bool operator==(const RawDetectedFace&) const = default;
};

inline constexpr size_t kYunetInputSide = 640;
inline constexpr size_t kYunetMaxFaces = 32;
inline constexpr float kYunetNmsIou = 0.35F;

// The twelve outputs of one run, by position: cls 8/16/32, obj 8/16/32, bbox 8/16/32, kps 8/16/32.
struct YunetOutputs {
    std::array<std::vector<float>, 12> tensors;
};

// The decoding of one run's outputs (score, boxes, landmarks, stable sort, greedy suppression
// capped at 32, division by `scale` back to the caller's pixels). Pure, so tests feed it crafted
// outputs.
std::vector<RawDetectedFace> decode_yunet(const YunetOutputs& outputs, float scale, float min_score);

namespace yunet {

class YunetDetector {
  public:
    // The faces of `image` whose score reaches `min_score`, best first, at most 32. The shared model
    // is built on first use (also for an empty image) and kept for the process; an image of width
    // or height 0 gives no faces. Errors are INTERNAL_ERROR with the model's, the run's or the
    // output's failure.
    static core::Result<std::vector<RawDetectedFace>> detect_faces_above(const image::Image& image,
                                                                         float min_score);
};

}  // namespace yunet

// ---------------------------------------------------------------------------------------------
// Faces as both detectors hand them to the pipeline

// Box and points in pixels of the image the face was found in. Points: first eye, second eye,
// nose tip, first mouth corner, second mouth corner; "first" is the left one of an upright face.
struct DetectedFace {
    std::optional<float> quality;  // capture quality 0..1 where the detector knows one
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    float confidence = 0;
    std::array<Point, 5> points{};
    bool operator==(const DetectedFace&) const = default;
};

// YuNet detections as pipeline faces: no quality, score as confidence, eyes and mouth corners each
// ordered by increasing x.
std::vector<DetectedFace> yunet_faces(const std::vector<RawDetectedFace>& raw);

// The face-points detector of the pipeline (the landmark provider): the faces of one image with
// their five points. Faces of known capture quality below 0.2 are already left out.
using FacePointsFn = std::function<core::Result<std::vector<DetectedFace>>(const image::Image&)>;

// The five points of one landmarked face, derived as for the platform's face records: eyes from the
// eye-contour centres, the nose tip as the crest point lowest along the face's own up axis, the mouth
// corners as the outer-lip points furthest apart across it; first eye and corner are those on the
// left of the upright face. None when the face lacks eyes, crest or lips, or its eyes lie within a
// pixel of its mouth. No capture quality (the landmark provider measures none).
std::optional<DetectedFace> face_points_from_landmarks(const FaceLandmarks& face);

// The platform's face points: the landmark provider of `corvane/ai/face_landmarks.hpp`, at most 64
// faces per image.
FacePointsFn default_face_points();

// ---------------------------------------------------------------------------------------------
// Face prints

struct FacePrint {
    std::vector<float> values;
    std::string model_tag;
};

enum class DistanceMetric { CosineSimilarity, Euclidean };

// A face-print provider. Prints of different model tags are never compared.
class FaceEmbeddingProvider {
  public:
    virtual ~FaceEmbeddingProvider() = default;
    virtual std::string provider_id() const = 0;
    virtual std::string model_name() const = 0;
    virtual uint32_t model_version() const = 0;
    // "{provider_id}_v{model_version}".
    virtual std::string model_tag() const { return provider_id() + "_v" + std::to_string(model_version()); }
    virtual size_t embedding_dim() const = 0;
    virtual DistanceMetric distance_metric() const = 0;
    virtual float default_same_person_threshold() const = 0;
    // The print of one face of `image` (box and points in its pixels) with this provider's tag.
    virtual core::Result<FacePrint> embed_face(const image::Image& image, const DetectedFace& face) = 0;
};

// Our face-print model: dlib's 128-value face ResNet, converted to ONNX by the build and embedded.
inline constexpr const char* kFaceResnetProviderId = "dlib_face_resnet";
inline constexpr uint32_t kFaceResnetModelVersion = 1;
inline constexpr const char* kFaceResnetModelTag = "dlib_face_resnet_v1";
inline constexpr size_t kFacePrintDim = 128;
// Same person when the cosine similarity of two prints of this tag is at least this; see
// face_prints.cpp for the measurements it rests on.
inline constexpr float kFaceResnetSamePersonCosine = 0.935F;

// The provider on the embedded network (stateless apart from the shared model; thread-safe).
std::shared_ptr<FaceEmbeddingProvider> make_face_resnet_provider();

// The 150 x 150 RGB chip the network sees: the face turned, scaled and moved so that its eyes and
// mouth corners land on a fixed template (eyes 30% from the top, chin at the bottom edge).
core::Result<image::Pixels> face_chip(const image::Pixels& rgb, const DetectedFace& face);

// The raw 128 values of the network for one 150 x 150 RGB chip.
core::Result<std::vector<float>> face_print_of_chip(const image::Pixels& chip);

// Cosine similarity and Euclidean distance of two prints of equal length (0 / infinity otherwise).
float cosine_similarity(std::span<const float> a, std::span<const float> b);
float euclidean_distance(std::span<const float> a, std::span<const float> b);

// ---------------------------------------------------------------------------------------------
// The pipeline of one photo

inline constexpr uint32_t kClothingBins = 28;
inline constexpr float kMinPrintFacePx = 64;

// One face of the photo as the face store saves it.
struct ScannedFace {
    std::optional<std::vector<float>> embedding;  // 128 values when the face got a print
    std::optional<std::string> model_tag;         // present exactly when there is a print
    std::optional<std::vector<float>> context;    // 28 clothing-colour values summing to 1
    std::optional<float> quality;
    // Fractions 0..1 of the loaded (upright) photo, origin top-left, each clamped to 0..1.
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    float size_px = 0;       // the smaller side of the face box in pixels
    float image_aspect = 1;  // photo width / height
    float confidence = 0;
};

// Clockwise quarter turns (0..3) of the image that make the face upright, from its eyes and mouth.
int quarter_turn(const DetectedFace& face);

// A fractional box (x, y, width, height) found in the copy turned by `q` quarter turns clockwise,
// given in fractions of that copy, as a fractional box of the photo.
std::array<float, 4> box_in_photo(const std::array<float, 4>& box_in_copy, int q);

// The duplicate test on fractional boxes: overlapping, and IoU >= 0.4 or intersection >= 0.6 of the
// smaller box.
bool same_face(const std::array<float, 4>& a, const std::array<float, 4>& b);

// The verification crop around a pixel box in a W x H image: left, top, width, height (whole pixels).
struct CropRect {
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const CropRect&) const = default;
};
CropRect verification_crop(float x, float y, float width, float height, uint32_t image_w, uint32_t image_h);

// The box (x1, y1, x2, y2) of the face in the resized crop of size rw x rh after turning it by t
// quarter turns clockwise.
std::array<float, 4> expected_box_after_turn(const std::array<float, 4>& box, float rw, float rh, int t);

// The best YuNet detection on a blurred crop around the face (turned upright where it is not) that
// confirms it, or none.
core::Result<std::optional<RawDetectedFace>> eyes_and_mouth(const image::Image& image,
                                                            const DetectedFace& face, int quarter);

// The colour histogram of the clothing region below an upright face, or none when too little of
// the region lies in the photo.
std::optional<std::vector<float>> clothing_colours(const image::Pixels& rgb, const DetectedFace& face);

using PrintFn = std::function<core::Result<FacePrint>(const image::Image&, const DetectedFace&)>;

// The faces of one decoded photo, found by both detectors, on quarter-turned copies where faces lie
// sideways, confirmed on blurred crops, without duplicates, top to bottom then left to right.
core::Result<std::vector<ScannedFace>> scan_faces_internal(const image::Image& photo,
                                                           const FacePointsFn& face_points,
                                                           const PrintFn& print);
core::Result<std::vector<ScannedFace>> scan_faces_with_provider(
    const image::Image& photo, const FacePointsFn& face_points,
    std::shared_ptr<FaceEmbeddingProvider> provider);
// With the platform's face points and our face-print provider.
core::Result<std::vector<ScannedFace>> scan_faces(const image::Image& photo);

// The worker step of the face scan: the catalogued photo's first raster (else RAW) file, loaded
// upright at most 3072 pixels, scanned. NOT_FOUND for an unknown asset; INVALID_INPUT "The photo has
// no image file"; INTERNAL_ERROR "File does not exist: {path}".
core::Result<std::vector<ScannedFace>> scan_asset(core::db::Database& db, const std::string& asset_id);

}  // namespace corvane::ai::faces
