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
#include <utility>
#include <vector>

#include "corvane/ai/face_landmarks.hpp"
#include "corvane/image/image.hpp"

namespace corvane::ai {

// A face that stands upright in a reading of the picture: how clearly the mesh takes it for a face (its
// face flag's logit) and its box's shorter side in pixels.
struct UprightFace {
    float logit = 0;
    float side = 0;
};

// The faces of this reading of the picture that stand the right way up in it. `read` holds the meshes
// already read on the first boxes as found (none: each is read here).
std::vector<UprightFace> upright_faces_in(const FaceLandmarker& landmarker, const image::Pixels& pixels,
                                          const std::vector<DetectedFaceBox>& boxes,
                                          const std::vector<FaceLandmarks>& read);
// How many there are.
uint32_t upright_faces(const FaceLandmarker& landmarker, const image::Pixels& pixels,
                       const std::vector<DetectedFaceBox>& boxes,
                       const std::vector<FaceLandmarks>& read = {});

// How many faces of the two quarter turns count: all of them, unless both turns show one, when the faces
// far weaker and much smaller than the strongest of all are taken for false ones and set aside.
std::pair<uint32_t, uint32_t> quarter_turn_counts(const std::vector<UprightFace>& left,
                                                  const std::vector<UprightFace>& right);

// The clockwise turn (0, 90 or 270) that sets the picture upright, or kUprightNoEvidence. `upright`:
// the upright faces of the picture as it stands, when the analysis has counted them already.
int32_t guess_upright_turn(const FaceLandmarker& landmarker, const image::Image& image,
                           std::optional<uint32_t> upright);

}  // namespace corvane::ai
