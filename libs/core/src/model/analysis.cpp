/*
 * Turns analysis progress into compact JSON text; the ordered object keeps keys in the order they
 * are set, and absent optional texts are written as null instead of being left out, so every
 * message has the same keys.
 */
#include "corvane/core/model/analysis.hpp"

#include <nlohmann/json.hpp>

namespace corvane::core::model {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string to_json_text(const AiAnalysisProgress& progress) {
    nlohmann::ordered_json out;
    out["job_id"] = progress.job_id;
    out["total"] = progress.total;
    out["processed"] = progress.processed;
    out["current_asset_id"] = optional_text(progress.current_asset_id);
    out["current_filename"] = optional_text(progress.current_filename);
    out["status"] = to_word(progress.status);
    out["error_message"] = optional_text(progress.error_message);
    return out.dump();
}

}  // namespace corvane::core::model
