// Grouping faces into people (average-linkage clustering over print sums) and merging people whose
// clothing matches within an hour; both in memory, and applied to a shoot's stored faces.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/core/model/faces.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Connection;
}

namespace corvane::core::faces {

// The similarity a cluster of prints of this tag must exceed to join another: each print model
// separates people at its own cosine, so prints of different models are never compared at all.
float same_person_threshold(std::string_view model_tag);

// ---- grouping, in memory

struct GroupFace {
    std::string face_id;
    std::string asset_id;
    std::vector<float> print;  // unit length
    std::string model_tag;
    float size_px = 0;
};

struct GroupPerson {
    std::string id;
    std::vector<float> sum = std::vector<float>(kPrintDim, 0.0F);
    std::vector<std::string> absorbed;
    std::optional<std::string> model_tag;
    std::set<std::string> photos;
    std::set<std::string> excluded;
    bool confirmed = false;

    explicit GroupPerson(std::string person_id) : id(std::move(person_id)) {}
    void add_with_model(const std::string& asset_id, const std::vector<float>& print, const std::string& tag);
};

using ExclusionMap = std::map<std::string, std::set<std::string>>;  // face id -> persons it is not

// Places every face into a person (existing or new); `persons` becomes the resulting people.
// Returns (face id, person id) in the faces' processing order (larger faces first).
std::vector<std::pair<std::string, std::string>> group_faces(std::vector<GroupPerson>& persons,
                                                             std::vector<GroupFace> faces,
                                                             const ExclusionMap& exclusions);

// Places the session's unplaced faces, in one transaction; the number of faces placed.
Result<uint32_t> regroup_session(db::Connection& conn, const std::string& session_id);

// ---- merging by clothing context, in memory

inline constexpr int64_t kContextWindowMs = 3'600'000;
inline constexpr float kMinContextSimilarity = 0.55F;
// The mean face similarity that matching clothing needs beside it, for print models whose strangers
// stay well below it.
inline constexpr float kMinContextFaceSimilarity = 0.4F;
// The mean face similarity that matching clothing needs beside it for prints of this tag: the merge
// only mends one person split by grouping, so strangers of that print model must stay below it.
float context_face_floor(std::string_view model_tag);

struct ContextFace {
    std::string asset_id;
    int64_t created_at = 0;
    std::vector<float> print;  // unit length
    std::optional<std::vector<float>> context;
    std::string model_tag;
};

struct ContextPerson {
    std::string id;
    std::vector<ContextFace> faces;
    bool confirmed = false;
};

// (excluded person id, person id): the two are never one person.
using ExclusionPairs = std::set<std::pair<std::string, std::string>>;

// The merges chosen, in order, as (absorbed id, keeper id); face lists change in place.
std::vector<std::pair<std::string, std::string>> merge_by_context(std::vector<ContextPerson>& persons,
                                                                  const ExclusionPairs& exclusions);

// Applies the context merges of the session in one transaction; the number of merges.
Result<uint32_t> merge_people_by_context(db::Connection& conn, const std::string& session_id);

}  // namespace corvane::core::faces
