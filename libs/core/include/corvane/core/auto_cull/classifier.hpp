// The automatic cull's judgement of a shoot: every photo sorted into highlight, selected, blurry,
// eyes closed, duplicate or not sorted, with a score and the reasons for its category. A pure
// computation: it reads and writes nothing, and a photo that was not analysed is never judged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/model/auto_cull.hpp"
#include "corvane/core/model/picture_print.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::auto_cull {

enum class Strictness { Strict, Fewer, Standard, More };

struct StrictnessParams {
    float soft_percentile_cut;
    float soft_threshold;
    float very_soft_threshold;
    size_t keep_per_stack;
    bool all_faces_rule;
    float highlight_share;
};

StrictnessParams params_of(Strictness strictness);
std::string_view to_word(Strictness strictness);
std::optional<Strictness> strictness_from_word(std::string_view word);

struct CullInput {
    std::string asset_id;
    int64_t capture_time = 0;
    std::optional<uint64_t> sequence_number;
    std::vector<FaceInput> faces;
    std::optional<std::vector<float>> embedding;
    float sharpness = 0;
    float quality = 0;
    bool rejected = false;
    AnalysisState analysis_state = AnalysisState::NotAnalyzed;
    std::optional<model::PicturePrint> picture_print;
};

struct CullResult {
    std::string asset_id;
    std::vector<Reason> reasons;
    float score = 0;
    Category category = Category::NotSorted;

    bool operator==(const CullResult&) const = default;
};

// Indices into the input list; no value when the two cannot be compared.
using Similarity = std::function<std::optional<float>(size_t, size_t)>;
// Whether two photos show one scene, by their picture prints; no value when either has none.
using SameScene = std::function<std::optional<bool>(size_t, size_t)>;

// Two photos are compared by their similarity where it is known (the rules of a search pack's
// embeddings), else by `same_scene`: then frames within the time bounds stack only when they show one
// scene, and a candidate past the keep count is a duplicate only when it shows the best's. Where neither
// answers, frames stack by time alone and none of them is called a duplicate.
std::vector<CullResult> classify_by(const std::vector<CullInput>& inputs, Strictness strictness,
                                    const Similarity& similarity, const SameScene& same_scene = nullptr);
// classify_by with the cosine similarity of the photos' embeddings and their picture prints.
std::vector<CullResult> classify(const std::vector<CullInput>& inputs, Strictness strictness);

// The faces large enough to matter: at least a quarter of the largest face, and at least 0.5% of the photo.
std::vector<FaceInput> main_faces(const std::vector<FaceInput>& faces);
bool eyes_closed(const std::vector<FaceInput>& faces, bool all_faces_rule);
std::optional<float> cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace corvane::core::auto_cull
