// What the analysis recorded about a shoot's photos, read for the whole shoot at once: the hints of
// the review list, the scene labels above a confidence, and the values burst detection ranks by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/core/model/picture_print.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

struct ReviewAnalysis {
    std::string status;
    std::optional<float> sharpness;
    std::optional<float> quality;
    uint32_t face_count = 0;
    bool closed_eyes = false;
    std::optional<int64_t> suggested_rotation;
    std::optional<std::string> photo_text;
    std::optional<model::PicturePrint> picture_print;
};

struct BurstAnalysis {
    float sharpness = 0.0f;
    float quality = 0.0f;
    bool eyes_closed = false;
    uint32_t faces = 0;
    std::optional<model::PicturePrint> picture_print;
};

// A stateless group of operations; the struct only names it. Each map is keyed by asset id.
struct ShootAnalysisRepository {
    static Result<std::unordered_map<std::string, ReviewAnalysis>> review_analysis(
        Connection& conn, const std::string& session_id);
    // Labels of at least `min_confidence`, the most confident first.
    static Result<std::unordered_map<std::string, std::vector<std::string>>> scene_labels(
        Connection& conn, const std::string& session_id, float min_confidence);
    // A row that cannot be read is passed over: its photo ranks as unanalysed.
    static Result<std::unordered_map<std::string, BurstAnalysis>> burst_analysis(
        Connection& conn, const std::string& session_id);
};

}  // namespace corvane::core::db
