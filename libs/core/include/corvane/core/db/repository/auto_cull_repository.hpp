// Storage of the automatic cull: a shoot's photos with every fact the classifier reads, who last
// changed each photo's stars and colour, the categories of each run, and the runs themselves.
// What a shoot shows is its newest run that was not undone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/model/asset.hpp"
#include "corvane/core/model/auto_cull.hpp"
#include "corvane/core/model/picture_print.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

// One row of auto_cull_runs.
struct CullRun {
    std::string id;
    std::string session_id;
    int64_t created_at = 0;
    int32_t algorithm_version = 0;
    std::string settings_json;  // as the cull stored it; not parsed here
    std::optional<std::string> batch_id;
    bool undone = false;

    bool operator==(const CullRun&) const = default;
};

// One photo's result in one run.
struct StoredCull {
    std::string asset_id;
    std::string run_id;
    auto_cull::Category category = auto_cull::Category::NotSorted;
    std::vector<auto_cull::Reason> reasons;
    float score = 0;
    std::optional<uint8_t> written_rating;           // none: the run left the stars alone
    std::optional<model::ColorLabel> written_color;  // none: the run left the colour alone

    bool operator==(const StoredCull&) const = default;
};

// One photo of a shoot as the classifier's input.
struct CullPhoto {
    std::string id;
    int64_t created_at = 0;
    std::string file_path;  // its smallest non-video file path in byte order
    std::string file_name;  // the file name of that path
    std::optional<uint64_t> sequence_number;
    bool rejected = false;
    uint8_t rating = 0;
    model::ColorLabel color = model::ColorLabel::None;
    auto_cull::AnalysisState analysis = auto_cull::AnalysisState::NotAnalyzed;
    float sharpness = 0;
    float quality = 0;
    std::vector<auto_cull::FaceInput> faces;  // in face id order
    std::optional<std::vector<float>> embedding;
    std::optional<model::PicturePrint> picture_print;

    bool operator==(const CullPhoto&) const = default;
};

// Whether the newest change that is not undone came from an automatic cull; none: no change recorded.
struct LastChanges {
    std::optional<bool> rating_by_auto_cull;
    std::optional<bool> color_by_auto_cull;

    bool operator==(const LastChanges&) const = default;
};

struct AutoCullRepository {
    // Present members with a picture file, sorted by created_at, file name, id.
    static Result<std::vector<CullPhoto>> load_photos(Connection& conn, const std::string& session_id);
    static Result<std::map<std::string, LastChanges>> last_changes(Connection& conn,
                                                                   const std::string& session_id);
    // Inside the run's transaction: no transaction of its own. A pair already stored is replaced.
    static Status save_results(Connection& conn, const std::string& session_id,
                               const std::vector<StoredCull>& rows);
    // The newest live run's results; rows that cannot be read are skipped with a warning.
    static Result<std::map<std::string, StoredCull>> results(Connection& conn, const std::string& session_id);
    static Result<std::optional<CullRun>> latest_run(Connection& conn, const std::string& session_id);
    // Inside the run's transaction; the run's own `undone` is ignored, a new run is live.
    static Status insert_run(Connection& conn, const CullRun& run);
    // The run that wrote the batch, if any, as undone with it.
    static Status mark_batch_undone(Connection& conn, const std::string& batch_id);
    // Deletes all but the `keep` newest runs (undone ones count too) with their results; returns how
    // many runs went. A negative keep keeps every run.
    static Result<uint64_t> prune_runs(Connection& conn, const std::string& session_id, int64_t keep);
    // The model with the most embeddings among the shoot's photos, the newer on a tie.
    static Result<std::optional<std::string>> main_model(Connection& conn, const std::string& session_id);
};

}  // namespace corvane::core::db
