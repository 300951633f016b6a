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
// trained on upright pedestrians), searched over a pyramid of ever smaller copies of the picture. Nearly
// all of the search's time goes into the largest copies, which hold the smallest figures: with OpenCV's
// step of 1.05 throughout, a 3:2 photo of 1024 pixels was searched over ten times its area; with a step
// of 1.2 over three and a half, and its search costs 0.07 to 0.10 CPU-s instead of 0.20 to 0.30
// (BM_FigureShare). A coarse step leaves a figure fewer windows, though: one filling the picture's height,
// which only the last few copies hold, was lost (the basketball player as shipped), so the copies within
// 1.5 of the smallest keep the fine step, for little time, as they are small. Taking a figure from two
// overlapping windows instead of three keeps the figures the coarser pyramid sees in fewer windows, and a
// least window score of 0.1 drops the weakest of them.
//
// Measured with corvane_figure_survey on 92 standing people, hand-labelled on frames of opencv-doc's
// campus video and other pictures, and on the packages' 145 pictures without people, each as camera JPEGs
// analysed at the 1024 bound and as shipped:
//
//   setting                                 copy         precision  recall  false figures without people
//   before: 1.05 throughout, more than 2    camera 6000  0.678      0.663   167 (on 40 pictures)
//     windows, any score                    camera 4000  0.701      0.663   174 (42)
//                                           as shipped   0.426      0.283    27 (17)
//   now: 1.2, 1.05 at the top, more than 1  camera 6000  0.831      0.696    94 (25)
//     window, score 0.1                     camera 4000  0.842      0.696    92 (24)
//                                           as shipped   0.647      0.359    13 (9)
//
// The person count (faces or figures, whichever are more) is right on 125 of the 166 camera photos whose
// people are all labelled, 112 before. Searching a smaller picture instead loses the figures the campus
// frames are full of, under about 130 pixels high of the 1024 (recall 0.33 at 800 pixels, 0.12 at 640); a
// step of 1.15 or 1.25 throughout, with the same grouping and score, found fewer (recall 0.64 and 0.59):
// a few people either way are within the survey's noise, and 1.2 is the step whose figures were no worse
// than before.
struct FigureSearch {
    // The grey picture is shrunk (never enlarged) to this longest side before the search; 0: as it comes.
    uint32_t longest_side = 0;
    // Each copy of the pyramid is this much smaller than the one before it,
    double scale_step = 1.2;
    // and this much among the copies within `top_span` of the smallest that holds a window.
    double top_step = 1.05;
    double top_span = 1.5;
    // A figure needs more than this many overlapping windows (OpenCV's group threshold).
    double group_threshold = 1.0;
    // The least score of the detector's linear SVM a window takes to count.
    double hit_threshold = 0.1;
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
