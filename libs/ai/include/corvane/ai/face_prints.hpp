// Face prints from dlib's face ResNet rebuilt as ONNX: the aligned chip, the network and the
// provider that tags each print with its model.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvane/ai/face_points.hpp"
#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"

namespace corvane::ai::face_scan {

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

}  // namespace corvane::ai::face_scan
