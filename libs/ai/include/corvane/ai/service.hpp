// The analysis service: the one writer of per-photo analysis results, embeddings and taxonomy
// tags. Its jobs (the analysis of a shoot, embedding pending photos, reading text, retagging and
// adopting a new search model) compute on the scoped worker pool and write from the calling
// thread only, one transaction per batch of 16 results or 250 ms, with a savepoint per photo so
// that one photo whose rows cannot be written never loses the batch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/model/analysis.hpp"
#include "corvane/core/model/asset.hpp"
#include "corvane/core/result.hpp"
#include "corvane/image/image.hpp"
#include "corvane/image/thumbnail.hpp"

namespace corvane::ai {

class VisionProvider;
class LazySearchModels;
struct SearchModels;

// One photo's embedding for search and the tags made from it.
struct SearchOutcome {
    std::string model_id;
    std::vector<float> vector;
    std::vector<std::pair<std::string, float>> tags;
    int32_t taxonomy_version = 0;
};

// The result of analysing one photo, made on a worker and moved to the writing thread.
struct AssetOutcome {
    core::model::AiAnalysisRecord record;
    std::vector<core::model::FaceData> faces;
    std::vector<core::model::SceneLabel> labels;  // empty when the search models were used
    std::optional<SearchOutcome> search_outcome;
    // Clockwise turn (0, 90, 180, 270) found for the photo as loaded; none when it could not be judged.
    std::optional<uint32_t> suggested_rotation;
};

struct FailedPhoto {
    std::string asset_id;
    std::string error;  // the error's text form
};
struct EmbeddedPhoto {
    std::string asset_id;
    SearchOutcome outcome;
};
// One buffered result waiting for the next write.
using Unwritten = std::variant<AssetOutcome, FailedPhoto, EmbeddedPhoto>;

struct AnalysisSummary {
    uint32_t total = 0;
    uint32_t completed = 0;
    uint32_t failed = 0;
    bool cancelled = false;
    uint64_t duration_ms = 0;
};

// The file of a photo that the analysis reads, with its stored EXIF orientation.
struct AnalysisFile {
    std::string path;
    uint32_t orientation = 1;
};

using ProgressEmitter = std::function<void(const core::model::AiAnalysisProgress&)>;

// The first raster file; else the first that is not a sidecar; else the first; none without files.
std::optional<AnalysisFile> select_best_analysis_file(const core::model::AssetWithFiles& photo);

// Embeds a decoded, upright image and tags it; none (with a WARN) when the image tower fails.
std::optional<SearchOutcome> embed(const SearchModels& models, const std::string& asset_id,
                                   const image::Image& image, uint32_t face_count);

// Turns an image clockwise by 90, 180 or 270 degrees; any other turn gives it back unchanged.
core::Result<image::Image> turn_clockwise(const image::Image& image, uint32_t degrees);

// When a buffer is written: at 16 entries, or once 250 ms have passed since the last write.
inline constexpr size_t kBatchSize = 16;
inline constexpr std::chrono::milliseconds kBatchInterval{250};
inline bool batch_due(size_t buffered, std::chrono::steady_clock::duration since_last_write) {
    return buffered >= kBatchSize || since_last_write >= kBatchInterval;
}

// One attempt to write a batch: how long it held the catalogue's writer (from taking it to the
// commit or the rollback), how many results it carried and whether they were written. Every
// other change to the catalogue waits that long, a star set on the page included.
struct BatchWrite {
    std::chrono::steady_clock::duration writer_held{};
    size_t entries = 0;
    bool written = false;
};
using BatchObserver = std::function<void(const BatchWrite&)>;

class AiAnalysisService {
  public:
    // A worker count of 0 becomes 1, one above 8 becomes 8. The search slot starts empty.
    AiAnalysisService(std::shared_ptr<core::db::Database> db, std::shared_ptr<VisionProvider> vision,
                      uint32_t workers);

    // Replaces the search slot with the application's shared one.
    void with_search(std::shared_ptr<LazySearchModels> search_models);

    uint32_t workers() const { return workers_; }

    // The clock the batching reads; replaced by tests that need to say when 250 ms have passed.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    void set_clock(Clock clock) { clock_ = std::move(clock); }

    // Told of every batch write, on the writing thread, once the writer is given back; set it
    // before a job starts. The hold is read from the steady clock, never from the clock above.
    void set_batch_observer(BatchObserver observer) { batch_observer_ = std::move(observer); }

    // Told of every photo a worker has analysed, on that worker, before the photo is handed over;
    // set it before a job starts.
    void set_photo_observer(std::function<void()> observer) { photo_observer_ = std::move(observer); }

    // One analysis job over the photos with these ids (unknown ids left out). Progress goes to
    // `emit` from the calling thread; the job stops taking photos once `cancel` is set.
    core::Result<AnalysisSummary> analyze_assets_by_ids(const std::vector<std::string>& asset_ids,
                                                        const std::atomic<bool>& cancel,
                                                        const ProgressEmitter& emit);

    // Start-up repair: per-photo analyses left queued or analyzing, and analysis jobs left queued
    // or running, become failed "Interrupted by application restart". Returns the number of
    // per-photo analyses made recoverable.
    core::Result<uint64_t> reconcile_interrupted_jobs();

    // Analyses one photo on the calling worker.
    core::Result<AssetOutcome> analyze_single_asset(const core::model::AssetWithFiles& photo,
                                                    const std::optional<AnalysisFile>& file) const;

    // Writes and empties the buffer in one transaction, a savepoint per entry; an entry whose rows
    // fail is rolled back alone and skipped. On a failure of the batch itself the buffer is kept.
    core::Status write_results(const std::optional<std::string>& job_id, std::vector<Unwritten>& buffer,
                               uint32_t processed);

    // Embeds and tags analysed photos (of one shoot, or all) that have no embedding of the
    // current image model; returns how many were embedded.
    core::Result<uint32_t> embed_pending(const std::optional<std::string>& session_id,
                                         const std::atomic<bool>& cancel);
    std::optional<SearchOutcome> embed_one(const SearchModels& models, const std::string& asset_id) const;
    // Reads the text of the shoot's analysed photos whose text was never read; returns how many
    // held text.
    core::Result<uint32_t> read_text_of_shoot(const std::string& session_id, const std::atomic<bool>& cancel);
    // Re-tags stored embeddings made with another taxonomy version; returns how many.
    core::Result<uint32_t> retag_all(const std::atomic<bool>& cancel);
    // After a new pack: embed what is pending, re-tag, bring the word index up to date.
    core::Result<uint32_t> adopt_search_model(const std::atomic<bool>& cancel);

  private:
    std::shared_ptr<const SearchModels> models() const;

    std::shared_ptr<core::db::Database> db_;
    std::shared_ptr<VisionProvider> vision_;
    std::shared_ptr<LazySearchModels> search_models_;
    uint32_t workers_;
    Clock clock_ = [] { return std::chrono::steady_clock::now(); };
    BatchObserver batch_observer_;
    std::function<void()> photo_observer_;
};

}  // namespace corvane::ai
