// The vision provider of the Linux build: faces and eye states from the face landmarker (BlazeFace
// boxes, the attention face mesh with its refined eye contours), human figures from OpenCV's HOG
// people detector, cat faces from OpenCV's frontal cat-face cascade (evidence for the upright
// guess), text from Tesseract 5 (LSTM engine, Ukrainian then English) on the lines that the PP-OCRv4
// text detector finds, or on the whole page where that keeps more (a clean document); only lines that
// read as words are kept. No scene classifier ships on this platform, so `classify` returns no labels.
//
// The upright guess reads the photo as it is and turned a quarter each way; an orientation scores 2
// for each face whose eye line is tilted less than 45 degrees, 1 for each human figure the HOG
// detector finds (it only finds standing figures, head above hips) and 1 for each cat face the
// cascade finds (it only finds upright faces, ears above the nose).
#pragma once

#include <memory>
#include <string>

#include "corvane/ai/face_landmarks.hpp"
#include "corvane/ai/traits.hpp"
#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"

namespace corvane::ai {

inline constexpr std::string_view kLinuxVisionProvider = "linux_vision";
inline constexpr std::string_view kLinuxVisionModel = "blazeface_face_mesh_attention_v1";
inline constexpr std::string_view kLinuxVisionModelVersion = "onnx_opencv4_tesseract5_v1";

// A text line counts from this Tesseract line confidence (0..100) on.
inline constexpr float kMinTextLineConfidence = 40.0f;

struct LinuxVisionOptions {
    // The landmarker to share (for example with the face scan); none: one is made. It should find
    // more than kMaxVisionFaces faces so that the person count is not capped.
    std::shared_ptr<const FaceLandmarker> landmarker;
    // OpenCV's frontal cat-face cascade; the compiled-in default is where opencv-data puts it.
    std::string cat_cascade_path;
    // Tesseract's data folder; empty: Tesseract's own default (TESSDATA_PREFIX or its build path).
    std::string tessdata_dir;
    // Tesseract languages in order of preference.
    std::string text_languages = "ukr+eng";
};

// Fails INTERNAL_ERROR when the face models cannot be loaded or the cat-face cascade cannot be
// read. Tesseract is started lazily per worker; a language that cannot be loaded only means no text.
core::Result<std::shared_ptr<AiVisionProvider>> make_linux_vision_provider(LinuxVisionOptions options = {});

// The provider the desktop application builds the analysis service with.
core::Result<std::shared_ptr<AiVisionProvider>> default_vision_provider();

}  // namespace corvane::ai
