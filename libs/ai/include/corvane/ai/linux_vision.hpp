// The vision provider of the Linux build: faces and eye states from the face landmarker (BlazeFace
// boxes, the attention face mesh with its refined eye contours), human figures from OpenCV's HOG
// people detector, text from Tesseract 5 (LSTM engine, Ukrainian then English) on the lines that the
// PP-OCRv4 text detector finds, or on the whole page where that keeps more (a clean document); only lines
// that read as words are kept, and a photo in which the detector finds no line is not read. No scene
// classifier ships on this platform, so `classify` returns no labels.
//
// The upright guess turns a photo only for faces that the face mesh reads as standing upright in one
// quarter turn (src/upright_guess.hpp); figures, animals, textures and text give no evidence.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corvane/ai/face_landmarks.hpp"
#include "corvane/ai/vision.hpp"
#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"

namespace corvane::ai {

inline constexpr std::string_view kLinuxVisionProvider = "linux_vision";
inline constexpr std::string_view kLinuxVisionModel = "blazeface_face_mesh_attention_v1";
inline constexpr std::string_view kLinuxVisionModelVersion = "onnx_opencv4_tesseract5_v1";

// The detector's score (of a face after suppression) below which the analysis takes a box for no face.
// Measured with corvane_face_survey on the packages' pictures, as shipped and as camera JPEGs: the mesh
// takes boxes of 0.50-0.77 on pictures without people for faces (a rocket's lights, a drawn fish, a
// robot, graffiti, a sudoku's corner), while every face of a person standing upright in its picture,
// and the eye tests' painted shut eyes, score 0.818 and more. A face lying on its side scores lower:
// the face scan, which looks for those in turned copies, reads the landmarker's every box.
inline constexpr float kMinVisionFaceScore = 0.8f;

// How the analysis looks for standing figures with OpenCV's HOG people detector (its 64 x 128 window,
// trained on upright pedestrians).
struct FigureSearch {
    // The grey picture is shrunk (never enlarged) to this longest side before the search; 0: as it comes.
    uint32_t longest_side = 0;
    // Each level of the detector's pyramid is this much smaller than the one above it.
    double scale_step = 1.05;
    // A figure needs more than this many overlapping windows (OpenCV's group threshold).
    double group_threshold = 2.0;
    // The least score of the detector's linear SVM a window takes to count.
    double hit_threshold = 0.0;
};

// The standing figures of an RGB picture, as fractions of it.
std::vector<VisionRect> find_figures(const image::Pixels& rgb, const FigureSearch& search = {});

struct LinuxVisionOptions {
    // The landmarker to share (for example with the face scan); none: one is made. It should find
    // more than kMaxVisionFaces faces so that the person count is not capped.
    std::shared_ptr<const FaceLandmarker> landmarker;
    // Boxes scoring below it count as no face; weaker boxes are still read by the upright guess, which
    // weighs every box by its own rules.
    float min_face_score = kMinVisionFaceScore;
    FigureSearch figures;
    // Tesseract's data folder; empty: Tesseract's own default (TESSDATA_PREFIX or its build path).
    std::string tessdata_dir;
    // Tesseract languages in order of preference.
    std::string text_languages = "ukr+eng";
};

// Fails INTERNAL_ERROR when the face models cannot be loaded. Tesseract is started lazily per worker; a
// language that cannot be loaded only means no text.
core::Result<std::shared_ptr<VisionProvider>> make_linux_vision_provider(LinuxVisionOptions options = {});

// The provider the desktop application builds the analysis service with.
core::Result<std::shared_ptr<VisionProvider>> default_vision_provider();

}  // namespace corvane::ai
