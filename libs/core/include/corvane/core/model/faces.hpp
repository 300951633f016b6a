// The face store's stored shapes: a face found in a photo with its print, a person as the people list
// shows it, a shoot's scan progress, and the blobs prints are kept in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core::faces {

// Raising it makes every photo pending for the next face scan.
inline constexpr int64_t kFaceAnalyzerVersion = 10;
// The tag of prints stored before prints carried one.
inline constexpr std::string_view kDefaultModelTag = "sface_v1";
inline constexpr size_t kPrintDim = 128;
inline constexpr size_t kContextBins = 28;
inline constexpr size_t kPrintBytes = kPrintDim * 4;
inline constexpr size_t kContextBytes = kContextBins * 4;
// Faces smaller than this (pixels) are too blurry to be placed by grouping.
inline constexpr float kMinGroupFacePx = 64;
inline constexpr float kBaseGroupThreshold = 0.55F;

// A face in a photo: edges and size as fractions of the upright photo, origin at the top left.
struct FaceBox {
    std::string id;
    std::string asset_id;
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    // The photo's width over its height.
    float image_aspect = 1;
    std::optional<std::string> person_id;

    bool operator==(const FaceBox&) const = default;
};

// A stored face's edges, as a rescan matches a new box against them.
struct StoredBox {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

// One face as a scan found it; the save gives it the id of the stored face it matches or a new one.
struct NewFacePrint {
    std::optional<std::vector<float>> embedding;
    std::optional<std::vector<float>> context;
    std::optional<std::string> model_tag;
    std::optional<float> quality;
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    float size_px = 0;
    float image_aspect = 1;
    float confidence = 0;
};

struct FaceScanStatus {
    uint32_t photos = 0;
    uint32_t scanned = 0;
    bool operator==(const FaceScanStatus&) const = default;
};

struct PersonSummary {
    std::string id;
    std::optional<std::string> label;
    uint32_t photo_count = 0;
    FaceBox cover;
    bool operator==(const PersonSummary&) const = default;
};

// Little-endian IEEE-754 singles, one after the other.
std::vector<uint8_t> encode_embedding(const std::vector<float>& values);
std::vector<float> decode_floats(const std::vector<uint8_t>& bytes);

}  // namespace corvane::core::faces
