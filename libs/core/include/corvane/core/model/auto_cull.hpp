// The automatic cull's vocabulary: the category a photo is sorted into, the reasons given for it
// (stored as JSON beside each result), the facts the classifier reads, and the camera frame number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/model/words.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::auto_cull {

enum class Category { Highlight, Selected, Blurry, EyesClosed, Duplicate, NotSorted };

enum class ReasonKind { NotAnalyzed, Unreadable, RejectedByYou, VerySoft, Soft, EyesClosed, InStack };

// Why a photo got its category. Only a soft reason uses `sharper_than_pct`, only a stack reason
// `size` and `best`; the makers leave the others at their defaults so that equality stays meaningful.
struct Reason {
    ReasonKind kind = ReasonKind::NotAnalyzed;
    uint8_t sharper_than_pct = 0;
    uint64_t size = 0;
    std::string best;

    static Reason of(ReasonKind kind) { return Reason{kind, 0, 0, {}}; }
    static Reason soft(uint8_t sharper_than_pct) { return Reason{ReasonKind::Soft, sharper_than_pct, 0, {}}; }
    static Reason in_stack(uint64_t size, std::string best) {
        return Reason{ReasonKind::InStack, 0, size, std::move(best)};
    }

    bool operator==(const Reason&) const = default;
};

enum class EyeState { Unknown, Open, Closed };

// One detected face as the classifier sees it; the box size is in fractions of the photo.
struct FaceInput {
    float width = 0;
    float height = 0;
    float eye_confidence = 0;
    EyeState left_eye = EyeState::Unknown;
    EyeState right_eye = EyeState::Unknown;

    bool operator==(const FaceInput&) const = default;
};

enum class AnalysisState { Completed, NotAnalyzed, Failed };

// A compact JSON array ("[]" when empty), one object per reason with "kind" first, e.g.
// [{"kind":"soft","sharper_than_pct":40},{"kind":"in_stack","size":3,"best":"a1"}].
// Fails with INTERNAL_ERROR "Auto-cull reasons: …" when a text is not valid UTF-8.
Result<std::string> reasons_to_json(const std::vector<Reason>& reasons);

// The inverse; any malformed text (unknown kind, missing or mistyped key, trailing garbage) fails
// with INTERNAL_ERROR "Auto-cull reasons: …". Unknown extra keys are ignored.
Result<std::vector<Reason>> reasons_from_json(std::string_view text);

// The camera's frame number: the decimal ASCII digits that end the file stem (the name without its
// last extension). None when the stem ends in no digit or the number does not fit 64 bits.
std::optional<uint64_t> extract_trailing_sequence_number(std::string_view file_name);

}  // namespace corvane::core::auto_cull

namespace corvane::core::model {

template <>
struct WordsOf<auto_cull::Category> {
    static constexpr std::array<std::string_view, 6> words = {"highlight",   "selected",  "blurry",
                                                              "eyes_closed", "duplicate", "not_sorted"};
};

template <>
struct WordsOf<auto_cull::ReasonKind> {
    static constexpr std::array<std::string_view, 7> words = {
        "not_analyzed", "unreadable", "rejected_by_you", "very_soft", "soft", "eyes_closed", "in_stack"};
};

}  // namespace corvane::core::model
