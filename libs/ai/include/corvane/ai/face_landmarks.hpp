// Faces and their landmarks on the ONNX engine: BlazeFace (front model, 128x128) finds the faces
// with six keypoints, and MediaPipe's face-landmark network with attention, run on a 192x192 crop
// aligned on the eyes, gives 468 mesh points. The plain mesh's lid points hardly move when an eye
// closes, so the 71 eye-contour points per eye of the same network's eye branch are written over
// their mesh indices before the eye points below are taken: they give the eye state. The plain
// face-landmark network's face flag gives `presence` (the attention network's own flag misjudges
// some crops). The landmark networks are converted from TensorFlow Lite to ONNX at build time
// (libs/ai/tools/convert_face_landmarks.py); all three models are compiled in.
//
// All points are in pixels of the image passed in, origin at the top left, y growing downwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"

namespace corvane::ai {

struct LandmarkPoint {
    float x = 0;
    float y = 0;
};

// Number of points of the face mesh.
inline constexpr size_t kFaceMeshPoints = 468;

// Mesh indices of the six eye-aspect points p0..p5 of each eye: p0 and p3 are the corners, p1/p5
// and p2/p4 an upper-lid point and the lower-lid point straight below it. The first eye is the
// one on the image's left in an upright face (the person's right eye).
inline constexpr std::array<uint16_t, 6> kFirstEyeMesh = {33, 160, 158, 133, 153, 144};
inline constexpr std::array<uint16_t, 6> kSecondEyeMesh = {362, 385, 387, 263, 373, 380};

// Mesh indices of the nose crest (bridge to tip, top down) and of the outer-lip contour (a closed
// loop starting at the first mouth corner).
inline constexpr std::array<uint16_t, 6> kNoseCrestMesh = {168, 6, 197, 195, 5, 4};
inline constexpr std::array<uint16_t, 20> kOuterLipsMesh = {61,  185, 40,  39,  37,  0,  267, 269, 270, 409,
                                                            291, 375, 321, 405, 314, 17, 84,  181, 91,  146};

// One face as the detector finds it.
struct DetectedFaceBox {
    // Box in pixels, origin top left.
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    // Detector score 0..1.
    float score = 0;
    // The six BlazeFace keypoints in the detector's order: first eye, second eye, nose tip, mouth
    // centre, first ear tragion, second ear tragion ("first" as for the eyes above).
    std::array<LandmarkPoint, 6> keypoints{};
};

// One face with its landmarks.
struct FaceLandmarks {
    DetectedFaceBox box;
    // The landmark network's face-presence flag, 0..1 (after its sigmoid).
    float presence = 0;
    // The same flag before its sigmoid (clamped to -80..80): it still tells two crops of one face apart
    // where the sigmoid has saturated, as a face read upright and read upside down.
    float presence_logit = 0;
    // The 468 mesh points, the refined eye contours already written over their indices.
    std::vector<LandmarkPoint> mesh;
    // Whether the eye-contour model refined the eye points (false: plain mesh points, whose EAR
    // does not tell a closed eye; callers should then treat the eyes as unknown).
    bool eyes_refined = false;
    // p0..p5 of each eye (kFirstEyeMesh / kSecondEyeMesh taken from `mesh`), as `eye_aspect.hpp`
    // reads them.
    std::array<LandmarkPoint, 6> first_eye{};
    std::array<LandmarkPoint, 6> second_eye{};
    // Centre of each eye's iris, from the eye model.
    LandmarkPoint first_eye_centre;
    LandmarkPoint second_eye_centre;
    // kNoseCrestMesh and kOuterLipsMesh taken from `mesh`.
    std::vector<LandmarkPoint> nose_crest;
    std::vector<LandmarkPoint> outer_lips;
};

// Weighted non-max suppression of detector candidates: the strongest remaining candidate absorbs every
// other overlapping it by more than `iou` (intersection over union), and the group's box and keypoints
// become their score-weighted mean, with the group's best score. Strongest first.
std::vector<DetectedFaceBox> suppress_overlapping_faces(std::vector<DetectedFaceBox> candidates, float iou);

struct FaceLandmarkerOptions {
    // Threads one prediction may use; 1 for workers that run side by side.
    int intra_op_threads = 1;
    // Detector score below which a candidate is dropped.
    float min_detection_score = 0.5f;
    // Overlap (intersection over union) above which the weaker of two candidates is suppressed.
    float nms_iou = 0.3f;
    // Presence below which a detected face is not reported by find_faces.
    float min_presence = 0.5f;
    // At most this many faces, strongest first.
    size_t max_faces = 32;
};

// Holds the compiled-in models' sessions. Safe to call from several threads at once (the engine's
// sessions allow concurrent runs; each run uses `intra_op_threads` threads of the caller).
class FaceLandmarker {
  public:
    // Fails INTERNAL_ERROR when the engine cannot start or a model cannot be loaded.
    static core::Result<std::shared_ptr<FaceLandmarker>> create(FaceLandmarkerOptions options = {});
    ~FaceLandmarker();
    FaceLandmarker(const FaceLandmarker&) = delete;
    FaceLandmarker& operator=(const FaceLandmarker&) = delete;

    // Faces found by the detector, strongest first, after non-max suppression, at most max_faces.
    // `pixels` has 1, 3 or 4 channels (8-bit); an empty picture gives no faces.
    core::Result<std::vector<DetectedFaceBox>> detect_faces(const image::Pixels& pixels) const;

    // The landmarks of one detected face. Only the box and keypoints 0 and 1 (the eyes) are read, so
    // a box from another detector serves as well: the first crop is the box's longer side times 1.5,
    // turned so that the eyes lie level; a second crop is framed on the first pass's own mesh. Never
    // filtered by presence: the caller reads `presence`.
    core::Result<FaceLandmarks> landmarks_for(const image::Pixels& pixels, const DetectedFaceBox& face) const;

    // detect_faces, then landmarks_for each, keeping faces whose presence reaches min_presence.
    core::Result<std::vector<FaceLandmarks>> find_faces(const image::Pixels& pixels) const;
    core::Result<std::vector<FaceLandmarks>> find_faces(const image::Image& image) const;

    const FaceLandmarkerOptions& options() const { return options_; }

    struct Impl;

  private:
    FaceLandmarker(std::unique_ptr<Impl> impl, FaceLandmarkerOptions options);
    std::unique_ptr<Impl> impl_;
    FaceLandmarkerOptions options_;
};

}  // namespace corvane::ai
