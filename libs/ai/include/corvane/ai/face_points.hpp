// Faces as the detectors hand them to the face scan (box and five points in pixels), and the
// platform's face points: the landmark provider's faces reduced to those five points.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "corvane/ai/face_landmarks.hpp"
#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"

namespace corvane::ai::face_scan {

struct Point {
    float x = 0;
    float y = 0;
    bool operator==(const Point&) const = default;
};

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

}  // namespace corvane::ai::face_scan
