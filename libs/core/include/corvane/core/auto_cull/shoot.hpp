// The automatic cull of one shoot: classify its photos, turn each category into stars and a colour
// label through the user's mapping (leaving the user's own marks alone when asked), and either
// report what would change or write it as one undoable decision batch with a record of the run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/auto_cull/classifier.hpp"
#include "corvane/core/decisions.hpp"
#include "corvane/core/model/asset.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Database;
}

namespace corvane::core::auto_cull {

inline constexpr int32_t kAlgorithmVersion = 1;
inline constexpr int64_t kRunsKept = 10;
inline constexpr const char* kBatchPrefix = "auto-cull:";

struct Mark {
    uint8_t rating = 0;
    model::ColorLabel color = model::ColorLabel::None;

    bool operator==(const Mark&) const = default;
};

// The defaults come from auto_cull/default_mapping.json, from which the page's are written too.
struct CullMapping {
#include "corvane/core/auto_cull/default_mapping.inc"

    std::optional<Mark> mark_for(Category category) const;
    bool operator==(const CullMapping&) const = default;
};

struct CullSettings {
    Strictness strictness = Strictness::Standard;
    CullMapping mapping;
    bool keep_own = true;

    bool operator==(const CullSettings&) const = default;
};

struct CullSummary {
    std::map<Category, uint64_t> counts;  // every category, 0 included
    uint64_t protected_count = 0;
    uint64_t changed = 0;
};

struct CullHint {
    Category category = Category::NotSorted;
    std::vector<Reason> reasons;
    float score = 0;
    bool protected_photo = false;
};

struct CullState {
    std::optional<CullSettings> settings;
    std::optional<int64_t> ran_at;
    std::map<std::string, CullHint> photos;
};

// "strictness" is required; a missing "mapping" is the default one and a missing "keep_own" is
// true; unknown members are ignored. A mark's rating above 5 stars is taken as 5.
Result<CullSettings> settings_from_json(const nlohmann::json& value);
std::string settings_to_json_text(const CullSettings& settings);

Result<std::pair<CullSummary, decisions::DecisionChange>> run(db::Database& db, const std::string& session_id,
                                                              const CullSettings& settings);
Result<CullSummary> preview(db::Database& db, const std::string& session_id, const CullSettings& settings);
Result<CullState> state(db::Database& db, const std::string& session_id);

void to_json(nlohmann::ordered_json& out, const CullSummary& summary);
void to_json(nlohmann::ordered_json& out, const CullHint& hint);
void to_json(nlohmann::ordered_json& out, const CullState& state);
void to_json(nlohmann::ordered_json& out, const CullSettings& settings);

}  // namespace corvane::core::auto_cull
