// The upright guess: which quarter turn, if any, sets a photo upright, from the faces the face mesh
// reads as standing upright. Private to the library.
//
// The photo is read as it is and turned a quarter each way, and each reading counts the faces that
// stand upright in it: the mesh, read on the face's crop and on the crop turned a half, must take one
// of the two clearly for a face and clearly over the other, and in that reading put both eyes above the
// nose tip and the nose tip above the mouth, the face's axis pointing down within 30 degrees. Figures,
// animals, textures and text give no evidence: a turn guessed from them is as likely wrong as right,
// and a finish writes it to the file.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvane/ai/face_landmarks.hpp"
#include "corvane/image/image.hpp"

namespace corvane::ai {

// The faces of this reading of the picture that stand the right way up in it. `read` holds the meshes
// already read on the first boxes as found (none: each is read here).
uint32_t upright_faces(const FaceLandmarker& landmarker, const image::Pixels& pixels,
                       const std::vector<DetectedFaceBox>& boxes, const std::vector<FaceLandmarks>& read = {});

// The clockwise turn (0, 90 or 270) that sets the picture upright, or kUprightNoEvidence. `upright`:
// the upright faces of the picture as it stands, when the analysis has counted them already.
int32_t guess_upright_turn(const FaceLandmarker& landmarker, const image::Image& image,
                           std::optional<uint32_t> upright);

}  // namespace corvane::ai
