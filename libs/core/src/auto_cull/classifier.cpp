/*
 * Sorts a shoot's photos into categories such as blurry, closed eyes, duplicate, highlight or
 * selected, and gives the reasons for those set aside. classify supplies embedding and
 * picture-print comparisons to classify_by, which does the work in passes over vectors that share
 * the input's indices. The order matters: sharpness ranks feed the scores, scores pick the best
 * frame of each stack, and highlights come from what the blur, eye and duplicate tests leave. The
 * strictness level sets the thresholds, the number kept per stack and the highlight quota.
 */
#include "corvane/core/auto_cull/classifier.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace corvane::core::auto_cull {

namespace {

constexpr float kMainFaceShare = 0.25f;
constexpr float kMinFaceArea = 0.005f;
constexpr float kEyeConfidence = 0.6f;
constexpr int64_t kBurstGapMs = 2000;
constexpr int64_t kFrameGapMs = 5000;
constexpr int64_t kSimilarityWindowMs = 120000;
// Stack similarity is tested between neighbours in time, duplicate similarity between a stack's
// best frame and another member, so the two bounds apply to different pairs.
constexpr float kStackSimilarity = 0.93f;
constexpr float kDuplicateSimilarity = 0.92f;
// With fewer analysed photos than this the percentile is not used to judge softness, and only the
// very-soft threshold can mark a photo blurry.
constexpr size_t kSoftStatsMinimum = 20;

float area(const FaceInput& f) {
    return std::max(0.0f, f.width * f.height);
}

// One closed eye is enough, but a detection below the confidence bound never counts as closed.
bool closed(const FaceInput& f) {
    return f.eye_confidence >= kEyeConfidence &&
           (f.left_eye == EyeState::Closed || f.right_eye == EyeState::Closed);
}

// Halves away from zero, as std::round does.
uint64_t round_half_away(float x) {
    return static_cast<uint64_t>(std::round(x));
}

// A missing or NaN similarity is no match.
bool similar_enough(const std::optional<float>& s, float bound) {
    return s && !std::isnan(*s) && *s >= bound;
}

}  // namespace

StrictnessParams params_of(Strictness s) {
    switch (s) {
        case Strictness::Strict:
            return {0.35f, 110, 55, 1, false, 0.08f};
        case Strictness::Fewer:
            return {0.25f, 90, 50, 1, false, 0.10f};
        case Strictness::Standard:
            return {0.15f, 70, 45, 2, false, 0.12f};
        case Strictness::More:
            break;
    }
    // More is returned after the switch, so every path through the function gives a value.
    return {0.08f, 55, 35, 3, true, 0.15f};
}

std::string_view to_word(Strictness s) {
    switch (s) {
        case Strictness::Strict:
            return "strict";
        case Strictness::Fewer:
            return "fewer";
        case Strictness::Standard:
            return "standard";
        case Strictness::More:
            break;
    }
    return "more";
}

std::optional<Strictness> strictness_from_word(std::string_view word) {
    // A new level must be added to this list as well, or its word will not be read back.
    for (auto s : {Strictness::Strict, Strictness::Fewer, Strictness::Standard, Strictness::More}) {
        if (to_word(s) == word) return s;
    }
    return std::nullopt;
}

// Keeps the faces that matter for the eye test: at least a quarter of the largest face's area and
// above an absolute minimum. With areas 0.04, 0.012 and 0.008 the relative bound is 0.01, so the
// first two stay and the third is dropped.
std::vector<FaceInput> main_faces(const std::vector<FaceInput>& faces) {
    float largest = 0;
    for (const auto& f : faces)
        largest = std::max(largest, area(f));
    std::vector<FaceInput> out;
    for (const auto& f : faces) {
        const float a = area(f);
        if (a >= kMainFaceShare * largest && a >= kMinFaceArea) out.push_back(f);
    }
    return out;
}

bool eyes_closed(const std::vector<FaceInput>& faces, bool all_faces_rule) {
    const auto main = main_faces(faces);
    // all_of is true for an empty range, so without this return a photo with no main face would
    // count as closed under the all-faces rule.
    if (main.empty()) return false;
    if (all_faces_rule) return std::all_of(main.begin(), main.end(), closed);
    return std::any_of(main.begin(), main.end(), closed);
}

std::optional<float> cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
    // Vectors of different length cannot be compared; 0 lies below both similarity bounds.
    if (a.size() != b.size()) return 0.0f;
    float dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    // The floor keeps an all-zero vector from dividing by zero; its similarity comes out as 0.
    return dot / std::max(std::sqrt(na) * std::sqrt(nb), 1.1920929e-7f);
}

// The similarity callback is called without a test, while same_scene may be empty and then gives
// no verdict. Both receive indices into inputs, and the results keep the input order.
std::vector<CullResult> classify_by(const std::vector<CullInput>& inputs, Strictness strictness,
                                    const Similarity& similarity, const SameScene& same_scene) {
    const auto scene = [&](size_t a, size_t b) -> std::optional<bool> {
        if (!same_scene) return std::nullopt;
        return same_scene(a, b);
    };
    const auto p = params_of(strictness);
    std::vector<CullResult> results;
    std::vector<size_t> analysed;
    results.reserve(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& in = inputs[i];
        CullResult r{in.asset_id, {}, 0.0f, Category::NotSorted};
        // A NaN among the sharpness values would break the ordering the sort below relies on, so
        // such photos are left out here.
        const bool finite = std::isfinite(in.sharpness) && std::isfinite(in.quality);
        if (in.rejected)
            r.reasons.push_back(Reason::of(ReasonKind::RejectedByYou));
        else if (in.analysis_state == AnalysisState::NotAnalyzed)
            r.reasons.push_back(Reason::of(ReasonKind::NotAnalyzed));
        else if (in.analysis_state == AnalysisState::Failed || !finite)
            r.reasons.push_back(Reason::of(ReasonKind::Unreadable));
        else
            analysed.push_back(i);
        results.push_back(std::move(r));
    }
    const size_t n = analysed.size();
    // The stacking below takes by_time.front(), which needs at least one analysed photo.
    if (n == 0) return results;

    // Sharpness percentile of each analysed photo.
    std::vector<size_t> by_sharpness = analysed;
    std::stable_sort(by_sharpness.begin(), by_sharpness.end(),
                     [&](size_t a, size_t b) { return inputs[a].sharpness < inputs[b].sharpness; });
    std::vector<float> percentile(inputs.size(), 0.0f);
    // Taking at least 2 avoids dividing by zero for a single photo, whose percentile is then 0.
    // With 21 photos rank 1 gives 1 / 20 = 0.05.
    const float denominator = static_cast<float>(std::max<size_t>(n, 2) - 1);
    for (size_t rank = 0; rank < by_sharpness.size(); ++rank) {
        percentile[by_sharpness[rank]] = static_cast<float>(rank) / denominator;
    }

    std::vector<bool> candidate(inputs.size(), false);
    for (size_t i : analysed) {
        const auto& in = inputs[i];
        auto& r = results[i];
        const auto main = main_faces(in.faces);
        const float eye_term = main.empty()                                    ? 12.0f
                               : std::any_of(main.begin(), main.end(), closed) ? 0.0f
                                                                               : 20.0f;
        // The parts add up to at most 45 + 35 + 20 = 100. Percentile 0.5, quality 60 and no main
        // face give 22.5 + 21 + 12 = 55.5. Any closed main face costs the whole eye term, even
        // where the all-faces rule still lets the photo through.
        r.score = percentile[i] * 0.45f * 100.0f + std::clamp(in.quality, 0.0f, 100.0f) * 0.35f + eye_term;
        const bool shut = eyes_closed(in.faces, p.all_faces_rule);
        const bool soft_stats = n >= kSoftStatsMinimum && percentile[i] < p.soft_percentile_cut;
        const bool blurry =
            soft_stats ? in.sharpness < p.soft_threshold : in.sharpness < p.very_soft_threshold;
        if (blurry) {
            r.category = Category::Blurry;
            if (in.sharpness < p.very_soft_threshold) {
                r.reasons.push_back(Reason::of(ReasonKind::VerySoft));
            } else {
                r.reasons.push_back(Reason::soft(
                    static_cast<uint8_t>(std::min<uint64_t>(round_half_away(percentile[i] * 100.0f), 255))));
            }
            if (shut) r.reasons.push_back(Reason::of(ReasonKind::EyesClosed));
        } else if (shut) {
            r.category = Category::EyesClosed;
            r.reasons.push_back(Reason::of(ReasonKind::EyesClosed));
        } else {
            candidate[i] = true;
        }
    }

    // Stacks of frames taken together, in time order.
    std::vector<size_t> by_time = analysed;
    std::stable_sort(by_time.begin(), by_time.end(), [&](size_t a, size_t b) {
        if (inputs[a].capture_time != inputs[b].capture_time)
            return inputs[a].capture_time < inputs[b].capture_time;
        return a < b;
    });
    std::vector<std::vector<size_t>> stacks;
    std::vector<size_t> running{by_time.front()};
    // Each frame is compared only with the one before it, so a stack can outlast the gaps: frames
    // at 0, 1.5 and 3 seconds can form one stack although its ends are 3 seconds apart.
    for (size_t k = 1; k < by_time.size(); ++k) {
        const size_t earlier = by_time[k - 1];
        const size_t later = by_time[k];
        const int64_t dt = std::llabs(inputs[later].capture_time - inputs[earlier].capture_time);
        std::optional<float> s;
        if (dt <= kSimilarityWindowMs) s = similarity(earlier, later);
        const auto& a = inputs[earlier].sequence_number;
        const auto& b = inputs[later].sequence_number;
        // The check against UINT64_MAX keeps the addition from wrapping round to 0 and matching a
        // frame numbered 0.
        const bool next_frame = a && b && *a != UINT64_MAX && *b == *a + 1;
        const bool together = dt <= kBurstGapMs || (dt <= kFrameGapMs && next_frame);
        bool joins = together || (dt <= kSimilarityWindowMs && similar_enough(s, kStackSimilarity));
        // Without embeddings the prints decide: frames taken together that show two scenes are two
        // moments, however close their numbers.
        if (!s && together) joins = scene(earlier, later).value_or(true);
        if (joins) {
            running.push_back(later);
            continue;
        }
        if (running.size() > 1) stacks.push_back(std::move(running));
        running = {later};
    }
    if (running.size() > 1) stacks.push_back(std::move(running));

    std::vector<std::optional<size_t>> stack_best(inputs.size());
    std::vector<bool> in_stack(inputs.size(), false);
    for (const auto& stack : stacks) {
        for (size_t m : stack)
            in_stack[m] = true;
        std::vector<size_t> members;
        for (size_t m : stack) {
            if (candidate[m]) members.push_back(m);
        }
        std::stable_sort(members.begin(), members.end(),
                         [&](size_t x, size_t y) { return results[x].score > results[y].score; });
        // A stack whose frames were all blurry or had closed eyes has no best frame and nothing
        // left to hide.
        if (members.empty()) continue;
        const size_t best = members.front();
        for (size_t m : stack)
            stack_best[m] = best;
        // Members are in falling score order, so the first keep_per_stack stay untested. A later
        // one that is no duplicate of the best stays a candidate too.
        for (size_t k = p.keep_per_stack; k < members.size(); ++k) {
            const size_t m = members[k];
            const auto s = similarity(best, m);
            // A photo is hidden as a duplicate only on evidence: an embedding's similarity, or else a
            // print that shows the best's scene.
            const bool duplicate =
                s ? std::isnan(*s) || *s >= kDuplicateSimilarity : scene(best, m).value_or(false);
            if (duplicate) {
                candidate[m] = false;
                results[m].category = Category::Duplicate;
                results[m].reasons.push_back(Reason::in_stack(stack.size(), inputs[best].asset_id));
            }
        }
    }

    // Highlights among the rest, up to the quota.
    std::vector<size_t> rest;
    for (size_t i : analysed) {
        if (candidate[i]) rest.push_back(i);
    }
    std::stable_sort(rest.begin(), rest.end(),
                     [&](size_t x, size_t y) { return results[x].score > results[y].score; });
    // The share is taken of all analysed photos, not just the remaining candidates, and is at
    // least one. A share of 0.1 gives 2 for 24 photos, and for 4 photos 0.4 rounds to 0 and is
    // raised to 1.
    const uint64_t quota = std::max<uint64_t>(1, round_half_away(p.highlight_share * static_cast<float>(n)));
    uint64_t highlights = 0;
    for (size_t i : rest) {
        // Only the best frame of a stack can be a highlight; its other surviving frames become
        // selected, even with quota left.
        const bool eligible = !in_stack[i] || stack_best[i] == i;
        if (eligible && highlights < quota) {
            results[i].category = Category::Highlight;
            ++highlights;
        } else {
            results[i].category = Category::Selected;
        }
    }
    return results;
}

std::vector<CullResult> classify(const std::vector<CullInput>& inputs, Strictness strictness) {
    return classify_by(
        inputs, strictness,
        [&](size_t a, size_t b) -> std::optional<float> {
            // No value, unlike a low similarity, lets classify_by fall back on the picture prints.
            if (!inputs[a].embedding || !inputs[b].embedding) return std::nullopt;
            return cosine_similarity(*inputs[a].embedding, *inputs[b].embedding);
        },
        [&](size_t a, size_t b) -> std::optional<bool> {
            if (!inputs[a].picture_print || !inputs[b].picture_print) return std::nullopt;
            return model::same_scene(*inputs[a].picture_print, *inputs[b].picture_print);
        });
}

}  // namespace corvane::core::auto_cull
