// The face models compiled into the library (BlazeFace as shipped, the landmark network converted
// from TensorFlow Lite by libs/ai/tools/convert_face_landmarks.py).
#pragma once

#include <cstdint>
#include <span>

namespace corvane::ai {

std::span<const uint8_t> blazeface_model_bytes();
std::span<const uint8_t> face_mesh_model_bytes();

}  // namespace corvane::ai
