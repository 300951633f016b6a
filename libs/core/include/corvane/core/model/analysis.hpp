// Records of the analysis, burst and job stores, and the analysis progress payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/model/picture_print.hpp"
#include "corvane/core/model/words.hpp"

namespace corvane::core::model {

enum class AiAnalysisStatus { NotAnalyzed, Queued, Analyzing, Completed, Failed, Cancelled };
enum class EyeState { Uncertain, Open, Closed };
enum class JobType { Import, Thumbnail, Backup, AiAnalysis };
enum class JobStatus {
    Queued,
    Running,
    Cancelling,
    Paused,
    Completed,
    CompletedWithErrors,
    Failed,
    Cancelled
};

template <>
struct WordsOf<AiAnalysisStatus> {
    static constexpr std::array<std::string_view, 6> words = {"not_analyzed", "queued", "analyzing",
                                                              "completed",    "failed", "cancelled"};
};
template <>
struct WordsOf<EyeState> {
    static constexpr std::array<std::string_view, 3> words = {"uncertain", "open", "closed"};
};
template <>
struct WordsOf<JobType> {
    static constexpr std::array<std::string_view, 4> words = {"import", "thumbnail", "backup", "ai_analysis"};
};
template <>
struct WordsOf<JobStatus> {
    static constexpr std::array<std::string_view, 8> words = {"queued", "running",   "cancelling",
                                                              "paused", "completed", "completed_with_errors",
                                                              "failed", "cancelled"};
};

struct AiAnalysisRecord {
    std::string asset_id;
    std::string provider;
    std::string model;
    std::string model_version;
    int32_t analysis_version = 1;
    AiAnalysisStatus status = AiAnalysisStatus::NotAnalyzed;
    uint32_t person_count = 0;
    uint32_t face_count = 0;
    // The provider's eye summary as it gave it: 0 no eye closed, 1 some eye closed, 2 none closed but
    // some uncertain. Readers take only 1 for closed eyes; catalogues written before the uncertain
    // value was kept hold 0 and 1 alone, which read the same.
    uint8_t has_closed_eyes = 0;
    float sharpness_score = 0.0f;
    float quality_score = 0.0f;
    std::optional<std::string> error_message;
    int64_t created_at = 0;
    int64_t updated_at = 0;
    // None when the picture could not be printed; stored so, the photo is not analysed again for it.
    std::optional<PicturePrint> picture_print;

    bool operator==(const AiAnalysisRecord&) const = default;
};

struct FaceData {
    std::string id;
    std::string asset_id;
    float x = 0, y = 0, width = 0, height = 0;
    float confidence = 0;
    EyeState left_eye_state = EyeState::Uncertain;
    EyeState right_eye_state = EyeState::Uncertain;
    float eye_confidence = 0;

    bool operator==(const FaceData&) const = default;
};

struct SceneLabel {
    std::string label;
    float confidence = 0;

    bool operator==(const SceneLabel&) const = default;
};

struct BurstMember {
    std::string asset_id;
    int64_t position = 0;
    float score = 0;
    bool is_top_pick = false;

    bool operator==(const BurstMember&) const = default;
};

struct BurstGroup {
    std::string id;
    std::optional<std::string> session_id;
    int64_t created_at = 0;
    std::optional<std::string> top_pick_asset_id;
    std::vector<BurstMember> members;  // in position order

    bool operator==(const BurstGroup&) const = default;
};

struct Job {
    std::string id;
    JobType job_type = JobType::AiAnalysis;
    JobStatus status = JobStatus::Queued;
    uint32_t total_items = 0;
    uint32_t processed_items = 0;
    std::optional<std::string> error_message;
    int64_t created_at = 0;
    std::optional<int64_t> started_at;
    std::optional<int64_t> finished_at;

    bool operator==(const Job&) const = default;
};

// The payload of "review:analysis_progress".
struct AiAnalysisProgress {
    std::string job_id;
    uint32_t total = 0;
    uint32_t processed = 0;
    std::optional<std::string> current_asset_id;
    std::optional<std::string> current_filename;
    AiAnalysisStatus status = AiAnalysisStatus::Queued;
    std::optional<std::string> error_message;
};

// Members in the record's order; absent values are null.
std::string to_json_text(const AiAnalysisProgress& progress);

}  // namespace corvane::core::model
