/*
 * Runs the AI work on photos: full analysis, search embeddings, text reading and tagging, with
 * results stored in the database. For analysis and embedding, a pool computes outcomes and a
 * consumer buffers them and writes them in batches, one transaction per batch and one savepoint
 * per photo. Analysis also keeps a job row and sends progress events, which the other runs do not.
 * Adopting a search model embeds, then tags, then reindexes, since tagging reads stored vectors.
 * Cancelling stops further work but keeps what was finished.
 */
#include "corvane/ai/service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "corvane/ai/search.hpp"
#include "corvane/ai/search_models.hpp"
#include "corvane/ai/vision.hpp"
#include "corvane/ai/worker_pool.hpp"
#include "corvane/core/db/repository/ai_analysis_repository.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/embedding_repository.hpp"
#include "corvane/core/db/repository/job_repository.hpp"
#include "corvane/core/db/repository/tag_repository.hpp"
#include "corvane/core/db/savepoint.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"
#include "corvane/image/analysis.hpp"
#include "corvane/image/orientation.hpp"
#include "corvane/image/picture_print.hpp"

namespace corvane::ai {

namespace {

using core::AppError;
using core::AppErrorCode;
using core::Result;
using core::Status;
using core::db::Connection;
using core::model::AiAnalysisProgress;
using core::model::AiAnalysisStatus;
using core::model::FileRole;
using core::model::JobStatus;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kTarget = "corvane_ai::service";
constexpr int32_t kLabelsVersion = 2;
constexpr const char* kInterrupted = "Interrupted by application restart";

AppError no_vision() {
    return AppError::make(AppErrorCode::InternalError, "No vision provider is available");
}

// Uses the steady clock, so a change of the system time cannot distort or reverse a duration.
uint64_t ms_since(SteadyClock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

// A system clock set before 1970 gives 0 instead of a negative timestamp.
int64_t wall_ms() {
    return std::max<int64_t>(core::now_ms(), 0);
}

std::optional<std::string> file_name_of(const std::optional<AnalysisFile>& file) {
    if (!file) return std::nullopt;
    // File names on disk are plain bytes and need not be UTF-8, while this name goes out in
    // progress events.
    return core::text::sanitize_utf8(std::filesystem::path(file->path).filename().string());
}

image::OrientationHint hint_of(const AnalysisFile& file) {
    return image::OrientationHint{true, file.orientation};
}

// The steps of one buffered entry; the first error ends them.
Status write_entry(Connection& conn, const Unwritten& entry) {
    // Vector and tags are stored together under the caller's savepoint, so a failure with the tags
    // takes the vector back too.
    auto save_search = [&](const std::string& asset_id, const SearchOutcome& outcome) -> Status {
        CV_TRY(core::db::EmbeddingRepository::save(conn, asset_id, outcome.model_id, outcome.vector));
        return core::db::TagRepository::replace(conn, asset_id, outcome.tags, outcome.taxonomy_version);
    };
    if (const auto* analysed = std::get_if<AssetOutcome>(&entry)) {
        const auto& id = analysed->record.asset_id;
        CV_TRY(core::db::AiAnalysisRepository::write_analysis(conn, analysed->record, analysed->faces));
        // A stored 0 says that the photo was judged upright. Only a missing guess skips this
        // write.
        if (analysed->suggested_rotation)
            CV_TRY(core::db::AiAnalysisRepository::set_suggested_rotation(conn, id,
                                                                          *analysed->suggested_rotation));
        // Runs even when the labels are empty, which they are whenever a search model was loaded
        // during the analysis.
        CV_TRY(
            core::db::AiAnalysisRepository::write_scene_labels(conn, id, analysed->labels, kLabelsVersion));
        if (analysed->search_outcome) CV_TRY(save_search(id, *analysed->search_outcome));
        return core::ok();
    }
    if (const auto* failed = std::get_if<FailedPhoto>(&entry)) {
        return core::db::AiAnalysisRepository::update_status(conn, failed->asset_id, AiAnalysisStatus::Failed,
                                                             failed->error);
    }
    // The last alternative left: a new kind of entry needs its own branch above, or std::get
    // throws here.
    const auto& embedded = std::get<EmbeddedPhoto>(entry);
    return save_search(embedded.asset_id, embedded.outcome);
}

const std::string& entry_asset_id(const Unwritten& entry) {
    if (const auto* analysed = std::get_if<AssetOutcome>(&entry)) return analysed->record.asset_id;
    if (const auto* failed = std::get_if<FailedPhoto>(&entry)) return failed->asset_id;
    return std::get<EmbeddedPhoto>(entry).asset_id;
}

// Loads the photo for the models: bounded, upright by its EXIF orientation, then turned by the
// turn the analysis found still needed.
Result<image::Image> load_turned(const AnalysisFile& file, uint32_t turn) {
    CV_ASSIGN(auto img, image::load_analysis_image(file.path, image::kAnalysisBound, hint_of(file)));
    return turn_clockwise(img, turn);
}

}  // namespace

// Takes the first raster file, else the first that is not a sidecar, else the first file of any
// kind. A raw file listed after its sidecar is still chosen; a lone sidecar is returned as it is.
std::optional<AnalysisFile> select_best_analysis_file(const core::model::AssetWithFiles& photo) {
    if (photo.files.empty()) return std::nullopt;
    auto pick = [&](auto&& wanted) -> const core::model::AssetFile* {
        const auto it = std::find_if(photo.files.begin(), photo.files.end(), wanted);
        return it == photo.files.end() ? nullptr : &*it;
    };
    const auto* chosen = pick([](const auto& f) { return f.file_role == FileRole::Raster; });
    if (!chosen) chosen = pick([](const auto& f) { return f.file_role != FileRole::Sidecar; });
    if (!chosen) chosen = &photo.files.front();
    return AnalysisFile{chosen->file_path, chosen->orientation};
}

Result<image::Image> turn_clockwise(const image::Image& img, uint32_t degrees) {
    // The EXIF orientations that turn a picture clockwise by 90, 180 and 270 degrees.
    switch (degrees) {
        case 90:
            return image::apply_orientation(img, 6);
        case 180:
            return image::apply_orientation(img, 3);
        case 270:
            return image::apply_orientation(img, 8);
        default:
            // An angle of 0, or one that is no quarter turn, gives the picture back unchanged.
            return img;
    }
}

// Expects a picture already turned upright. A failure is logged and returned as no value, so the
// rest of the photo's analysis can still be saved.
std::optional<SearchOutcome> embed(const SearchModels& models, const std::string& asset_id,
                                   const image::Image& img, uint32_t face_count) {
    auto vector = models.image->embed_image(img);
    if (!vector) {
        core::log::warn(kTarget, "Could not embed the photo for search",
                        {{"asset_id", asset_id}, {"error", vector.error().text()}});
        return std::nullopt;
    }
    SearchOutcome out;
    out.model_id = models.image->model_id();
    out.tags = models.tagger->tag(*vector, face_count);
    out.taxonomy_version = models.tagger->taxonomy().version;
    // Moved last, because the tagger reads the vector above.
    out.vector = std::move(vector).value();
    return out;
}

AiAnalysisService::AiAnalysisService(std::shared_ptr<core::db::Database> db,
                                     std::shared_ptr<VisionProvider> vision, uint32_t workers)
    : db_(std::move(db)),
      vision_(std::move(vision)),
      search_models_(std::make_shared<LazySearchModels>(std::nullopt)),
      workers_(std::clamp<uint32_t>(workers, 1, 8)) {}

// Swaps the pointer without a lock while workers read it through models(), so call this before any
// work starts.
void AiAnalysisService::with_search(std::shared_ptr<LazySearchModels> search_models) {
    search_models_ = std::move(search_models);
}

std::shared_ptr<const SearchModels> AiAnalysisService::models() const {
    return search_models_ ? search_models_->get() : nullptr;
}

// Computes everything for one photo without writing to the database. Several workers call it at
// once, so it keeps its results in locals; an error here marks only this photo as failed.
Result<AssetOutcome> AiAnalysisService::analyze_single_asset(const core::model::AssetWithFiles& photo,
                                                             const std::optional<AnalysisFile>& file) const {
    const auto& asset_id = photo.asset.id;
    if (!file)
        return AppError::make(AppErrorCode::InternalError, "Asset " + asset_id + " has no associated file");
    if (!vision_) return no_vision();
    struct stat st {};
    if (::stat(file->path.c_str(), &st) != 0)
        return AppError::make(AppErrorCode::InternalError, "File does not exist: " + file->path);
    CV_ASSIGN(auto img, image::load_analysis_image(file->path, image::kAnalysisBound, hint_of(*file)));
    CV_ASSIGN(auto seen, vision_->analyze(asset_id, img));

    // The guess is made on the picture as shown, so the turn it gives comes on top of the EXIF
    // orientation.
    const int32_t guess = vision_->detect_orientation_from(img, seen);

    AssetOutcome out;
    auto& record = out.record;
    record.asset_id = asset_id;
    record.provider = vision_->provider_name();
    record.model = vision_->model_name();
    record.model_version = vision_->model_version();
    record.analysis_version = 1;
    record.status = AiAnalysisStatus::Completed;
    // Counted before the faces are moved into the outcome below.
    record.face_count = static_cast<uint32_t>(seen.faces.size());
    record.person_count = seen.person_count;
    record.has_closed_eyes = seen.has_closed_eyes;
    record.sharpness_score = seen.sharpness;
    record.quality_score = seen.quality;
    record.created_at = record.updated_at = wall_ms();
    // The print is made of the picture as the photo is shown, before any guessed turn, so that the
    // frames of a burst compare alike whatever the guess made of each.
    if (auto print = image::make_picture_print(img)) record.picture_print = *print;
    out.faces = std::move(seen.faces);

    // A negative guess means none and leaves the suggestion unset. A guess of 450 reduces to 90
    // and turns the picture; 0 or 45 leaves it alone and stores 0.
    if (guess >= 0) {
        const auto turn = static_cast<uint32_t>(guess % 360);
        if (turn == 90 || turn == 180 || turn == 270) {
            CV_ASSIGN(img, turn_clockwise(img, turn));
            out.suggested_rotation = turn;
        } else {
            out.suggested_rotation = 0;
        }
    }

    // Embedding and labelling both see the turned picture. Scene labels are computed only when no
    // search model is loaded.
    if (const auto loaded = models()) {
        out.search_outcome = embed(*loaded, asset_id, img, record.face_count);
    } else {
        out.labels = vision_->classify(img);
    }
    return out;
}

// Stores the buffer as one batch and empties it only if the transaction succeeds. An empty buffer
// returns at once, without touching the job's progress.
Status AiAnalysisService::write_results(const std::optional<std::string>& job_id,
                                        std::vector<Unwritten>& buffer, uint32_t processed) {
    if (buffer.empty()) return core::ok();
    SteadyClock::duration held{};
    Status written = db_->with_conn([&](Connection& conn) -> Status {
        // Timing starts once the connection is in hand, so it measures how long others are kept
        // waiting, not how long this call waited.
        const auto taken = SteadyClock::now();
        Status done = core::db::transaction(conn, [&]() -> Status {
            for (const auto& entry : buffer) {
                // Two results are at play: an error of the savepoint itself ends the batch, while
                // an error from write_entry arrives as the inner status and is logged, and the
                // other photos go on.
                CV_ASSIGN(const Status one,
                          core::db::savepoint(conn, [&]() -> Status { return write_entry(conn, entry); }));
                if (!one) {
                    core::log::warn(kTarget, "Could not save the analysis of a photo",
                                    {{"asset_id", entry_asset_id(entry)}, {"error", one.error().text()}});
                }
            }
            // Saved in the same transaction as the results, so the stored count cannot run ahead
            // of the stored photos.
            if (job_id) CV_TRY(core::db::JobRepository::update_progress(conn, *job_id, processed));
            return core::ok();
        });
        held = SteadyClock::now() - taken;
        return done;
    });
    // Called after the connection is released and before the buffer is cleared, so the size
    // reported is that of this batch. Failed batches are reported too.
    if (batch_observer_) batch_observer_(BatchWrite{held, buffer.size(), written.ok()});
    if (written) buffer.clear();
    return written;
}

Result<AnalysisSummary> AiAnalysisService::analyze_assets_by_ids(const std::vector<std::string>& asset_ids,
                                                                 const std::atomic<bool>& cancel,
                                                                 const ProgressEmitter& emit) {
    CV_ASSIGN(const auto photos, db_->with_conn([&](Connection& conn) {
        return core::db::AssetRepository::get_assets_by_ids(conn, asset_ids);
    }));
    // Counts the photos the lookup returned, not the ids asked for.
    const auto total = static_cast<uint32_t>(photos.size());
    const auto start = SteadyClock::now();
    core::model::Job job;
    job.id = core::new_uuid_v4();
    job.job_type = core::model::JobType::AiAnalysis;
    job.status = JobStatus::Running;
    job.total_items = total;
    job.created_at = wall_ms();
    job.started_at = job.created_at;
    // The row is created before the work, so a crash leaves it in the Running state for the
    // startup reconciliation to find.
    CV_TRY(db_->with_conn([&](Connection& conn) { return core::db::JobRepository::create_job(conn, job); }));
    core::log::info(kTarget, "Starting AI analysis job", {{"job_id", job.id}, {"total", total}});

    auto send = [&](const AiAnalysisProgress& progress) {
        if (emit) emit(progress);
    };
    uint32_t completed = 0, failed = 0;
    std::vector<Unwritten> buffer;
    auto last_write = clock_();

    struct Work {
        // Carried along with the outcome because the progress event names the file even when the
        // analysis failed.
        std::optional<AnalysisFile> file;
        Result<AssetOutcome> outcome;
    };
    // Runs on the pool, so it touches neither the counters nor the buffer. Those belong to
    // consume, which has no lock and must be called for one photo at a time.
    auto work = [&](const core::model::AssetWithFiles& photo) {
        auto file = select_best_analysis_file(photo);
        auto outcome = analyze_single_asset(photo, file);
        if (photo_observer_) photo_observer_();
        return Work{std::move(file), std::move(outcome)};
    };
    // A photo that could not be analysed is an ordinary entry to store, not an error. Only a
    // failed batch write returns one, and that ends the whole job.
    auto consume = [&](const core::model::AssetWithFiles& photo, Work done) -> Status {
        if (done.outcome) {
            ++completed;
            buffer.emplace_back(std::move(done.outcome).value());
        } else {
            const auto error = done.outcome.error().text();
            core::log::warn(kTarget, "Failed analyzing asset",
                            {{"asset_id", photo.asset.id}, {"error", error}});
            ++failed;
            buffer.emplace_back(FailedPhoto{photo.asset.id, error});
        }
        const uint32_t processed = completed + failed;
        // Decided by the number of waiting entries and the time since the last write, so slow
        // photos do not sit in memory for long.
        if (batch_due(buffer.size(), clock_() - last_write)) {
            CV_TRY(write_results(job.id, buffer, processed));
            last_write = clock_();
        }
        // Sent for each photo, even while its result is still in the buffer, so events can be
        // ahead of the database.
        send(AiAnalysisProgress{job.id, total, processed, photo.asset.id, file_name_of(done.file),
                                AiAnalysisStatus::Analyzing, std::nullopt});
        return core::ok();
    };

    auto fail_job = [&](const AppError& error) -> AppError {
        (void)db_->with_conn([&](Connection& conn) {
            // The outcome of this update is dropped, because the caller needs the error that
            // stopped the job, not a second one.
            return core::db::JobRepository::update_status(conn, job.id, JobStatus::Failed, error.text());
        });
        // The page learns how a job ended from its events alone, so a failed job says so.
        send(AiAnalysisProgress{job.id, total, completed + failed, std::nullopt, std::nullopt,
                                AiAnalysisStatus::Failed, error.text()});
        return error;
    };

    Status pooled =
        run_parallel(std::span<const core::model::AssetWithFiles>(photos), workers_, cancel, work, consume);
    if (!pooled) return fail_job(pooled.error());
    // Stores the last partial batch. A cancelled run passes here as well, which is how its
    // finished photos are kept.
    if (Status rest = write_results(job.id, buffer, completed + failed); !rest) return fail_job(rest.error());

    const uint32_t processed = completed + failed;
    // A cancel that arrives after the last photo changes nothing: 10 of 10 counts as completed, 7
    // of 10 as cancelled.
    const bool cancelled = processed < total && cancel.load(std::memory_order_acquire);
    if (cancelled)
        core::log::info(kTarget, "AI analysis cancelled by user",
                        {{"job_id", job.id}, {"processed", processed}});
    // An empty job has no failures and ends as completed. Cancelling takes precedence: three
    // failures out of ten followed by a cancel give Cancelled, not Failed.
    const bool all_failed = completed == 0 && total > 0 && failed > 0;
    const JobStatus final_status = cancelled    ? JobStatus::Cancelled
                                   : all_failed ? JobStatus::Failed
                                                : JobStatus::Completed;
    (void)db_->with_conn([&](Connection& conn) -> Status {
        // An error in these closing writes is dropped; the final event and the summary still go
        // out.
        CV_TRY(core::db::JobRepository::update_status(conn, job.id, final_status, std::nullopt));
        return core::db::JobRepository::set_finished_at(conn, job.id, wall_ms());
    });

    AiAnalysisProgress last{job.id,       total,        cancelled ? processed : total,
                            std::nullopt, std::nullopt, AiAnalysisStatus::Completed,
                            std::nullopt};
    if (cancelled) {
        last.status = AiAnalysisStatus::Cancelled;
    } else if (all_failed) {
        // Not "completed" for a job in which every photo failed: the page would report success.
        last.status = AiAnalysisStatus::Failed;
    }
    send(last);

    const auto duration = ms_since(start);
    core::log::info(kTarget, "Finished AI analysis job",
                    {{"job_id", job.id},
                     {"completed", completed},
                     {"failed", failed},
                     {"cancelled", cancelled},
                     {"duration_ms", duration}});
    return AnalysisSummary{total, completed, failed, cancelled, duration};
}

// Meant for startup, before any analysis begins: unfinished jobs are selected by type alone, so
// one that is really running would be failed too. Returns the number of recovered records; the
// number of stuck jobs is only logged.
Result<uint64_t> AiAnalysisService::reconcile_interrupted_jobs() {
    return db_->with_conn([&](Connection& conn) -> Result<uint64_t> {
        CV_ASSIGN(const uint64_t recovered,
                  core::db::AiAnalysisRepository::mark_interrupted_as_recoverable(conn));
        CV_ASSIGN(const uint64_t stuck,
                  core::db::JobRepository::fail_unfinished(conn, core::model::JobType::AiAnalysis,
                                                           std::string(kInterrupted), wall_ms()));
        core::log::info(kTarget, "Reconciled interrupted AI analysis jobs on startup",
                        {{"recovered_records", recovered}, {"stuck_jobs", stuck}});
        return recovered;
    });
}

std::optional<SearchOutcome> AiAnalysisService::embed_one(const SearchModels& loaded,
                                                          const std::string& asset_id) const {
    // Collects all database facts in one read and gives the connection back before the slow image
    // decoding starts.
    auto facts =
        db_->with_read([&](Connection& conn)
                           -> Result<std::optional<std::pair<AnalysisFile, std::pair<uint32_t, uint32_t>>>> {
            using Answer = std::optional<std::pair<AnalysisFile, std::pair<uint32_t, uint32_t>>>;
            CV_ASSIGN(const auto photo, core::db::AssetRepository::get_asset(conn, asset_id));
            if (!photo) return Answer();
            CV_ASSIGN(const auto turn_faces,
                      core::db::AiAnalysisRepository::upright_turn_and_faces(conn, asset_id));
            // The stored turn and face count are needed below, so a photo without them is skipped.
            if (!turn_faces) return Answer();
            const auto file = select_best_analysis_file(*photo);
            if (!file) return Answer();
            return Answer(std::make_pair(*file, *turn_faces));
        });
    // A failed read and a skipped photo look the same to the caller: no outcome and no log line.
    if (!facts || !*facts) return std::nullopt;
    const auto& [file, turn_faces] = **facts;
    // Repeats the turn found by the analysis, so the vector is made from the same upright view as
    // in a full analysis.
    auto img = load_turned(file, turn_faces.first);
    if (!img) {
        core::log::warn(kTarget, "Could not read the photo for search",
                        {{"asset_id", asset_id}, {"error", img.error().text()}});
        return std::nullopt;
    }
    return embed(loaded, asset_id, *img, turn_faces.second);
}

Result<uint32_t> AiAnalysisService::embed_pending(const std::optional<std::string>& session_id,
                                                  const std::atomic<bool>& cancel) {
    // Held for the whole run, so a reload in the meantime cannot mix vectors of two models.
    const auto loaded = models();
    // Having no model is a normal state and counts as nothing to do.
    if (!loaded) return 0u;
    CV_ASSIGN(const auto ids, db_->with_read([&](Connection& conn) {
        return core::db::EmbeddingRepository::photos_without(conn, loaded->image->model_id(), session_id);
    }));
    if (ids.empty()) return 0u;
    core::log::info(kTarget, "Embedding photos for search", {{"count", static_cast<uint64_t>(ids.size())}});
    const auto start = SteadyClock::now();
    uint32_t embedded = 0;
    std::vector<Unwritten> buffer;
    auto last_write = clock_();
    auto work = [&](const std::string& id) { return embed_one(*loaded, id); };
    auto consume = [&](const std::string& id, std::optional<SearchOutcome> outcome) -> Status {
        // Nothing is stored for a photo that gave no outcome, so it still lacks a vector and a
        // later run can try it again.
        if (outcome) {
            ++embedded;
            buffer.emplace_back(EmbeddedPhoto{id, std::move(*outcome)});
        }
        if (batch_due(buffer.size(), clock_() - last_write)) {
            // There is no job row here, so the progress value is not used.
            CV_TRY(write_results(std::nullopt, buffer, 0));
            last_write = clock_();
        }
        return core::ok();
    };
    CV_TRY(run_parallel(std::span<const std::string>(ids), workers_, cancel, work, consume));
    // Writes what is left below the batch threshold, also after a cancel.
    CV_TRY(write_results(std::nullopt, buffer, 0));
    core::log::info(kTarget, "Embedded photos for search", {{"embedded", embedded}, {"ms", ms_since(start)}});
    return embedded;
}

// Handles one photo at a time and saves each at once, so a cancel or an error loses none of the
// texts already read. The result counts photos in which text was found, not photos looked at.
Result<uint32_t> AiAnalysisService::read_text_of_shoot(const std::string& session_id,
                                                       const std::atomic<bool>& cancel) {
    if (!vision_) return no_vision();
    CV_ASSIGN(const auto pending, db_->with_conn([&](Connection& conn) {
        return core::db::AiAnalysisRepository::photos_without_text(conn, session_id);
    }));
    uint32_t with_text = 0;
    for (const auto& [asset_id, turn] : pending) {
        if (cancel.load(std::memory_order_acquire)) break;
        CV_ASSIGN(const auto photo, db_->with_conn([&, id = asset_id](Connection& conn) {
            return core::db::AssetRepository::get_asset(conn, id);
        }));
        // The photo may have been removed since the list was made.
        if (!photo) continue;
        const auto file = select_best_analysis_file(*photo);
        if (!file) continue;
        auto img = load_turned(*file, turn);
        if (!img) {
            core::log::warn(kTarget, "Could not read the photo for its text",
                            {{"asset_id", asset_id}, {"error", img.error().text()}});
            continue;
        }
        // A recognition error is treated like a picture without text. The empty text is saved as
        // well, though it is not counted.
        const std::string text = vision_->recognize_text(*img).value_or(std::string());
        if (!text.empty()) ++with_text;
        CV_TRY(db_->with_conn([&, id = asset_id](Connection& conn) {
            return core::db::AiAnalysisRepository::save_photo_text(conn, id, text);
        }));
    }
    return with_text;
}

// Works from stored vectors, so a new taxonomy can be applied without opening a single picture.
// Each chunk is read, tagged and then written, with the connection given back in between.
Result<uint32_t> AiAnalysisService::retag_all(const std::atomic<bool>& cancel) {
    const auto loaded = models();
    if (!loaded) return 0u;
    const int32_t version = loaded->tagger->taxonomy().version;
    const std::string model_id = loaded->image->model_id();
    CV_ASSIGN(const auto ids, db_->with_read([&](Connection& conn) {
        return core::db::TagRepository::untagged(conn, model_id, version);
    }));
    constexpr size_t kChunk = 256;
    uint32_t total = 0;
    for (size_t begin = 0; begin < ids.size(); begin += kChunk) {
        if (cancel.load(std::memory_order_acquire)) break;
        // The last chunk may be short: 600 ids give 0 to 256, 256 to 512 and 512 to 600.
        const size_t end = std::min(ids.size(), begin + kChunk);
        using Tagged = std::vector<std::pair<std::string, std::vector<core::db::PhotoTag>>>;
        CV_ASSIGN(const auto tagged, db_->with_read([&](Connection& conn) -> Result<Tagged> {
            Tagged out;
            for (size_t i = begin; i < end; ++i) {
                CV_ASSIGN(const auto vector, core::db::EmbeddingRepository::get(conn, ids[i], model_id));
                CV_ASSIGN(const auto turn_faces,
                          core::db::AiAnalysisRepository::upright_turn_and_faces(conn, ids[i]));
                // A vector can be gone by the time its chunk is read; such a photo is left out of
                // the count too. One without analysis facts is tagged as having no faces.
                if (!vector) continue;
                out.emplace_back(ids[i], loaded->tagger->tag(*vector, turn_faces ? turn_faces->second : 0));
            }
            return out;
        }));
        // One failing photo rolls back its whole chunk and ends the run, while earlier chunks stay
        // saved.
        CV_TRY(db_->with_conn([&](Connection& conn) {
            return core::db::transaction(conn, [&]() -> Status {
                for (const auto& [id, tags] : tagged)
                    CV_TRY(core::db::TagRepository::replace(conn, id, tags, version));
                return core::ok();
            });
        }));
        total += static_cast<uint32_t>(tagged.size());
    }
    if (total > 0)
        core::log::info(kTarget, "Tagged photos with the current taxonomy",
                        {{"tagged", total}, {"version", version}});
    return total;
}

// Embedding comes first because retagging reads the stored vectors, and indexing last so that it
// picks up the new tags. After a cancel the first two steps return early without an error, and the
// reindex, which takes no cancel flag, still runs to its end.
Result<uint32_t> AiAnalysisService::adopt_search_model(const std::atomic<bool>& cancel) {
    CV_ASSIGN(const uint32_t embedded, embed_pending(std::nullopt, cancel));
    CV_TRY(retag_all(cancel));
    CV_TRY(reindex_dirty(*db_));
    return embedded;
}

}  // namespace corvane::ai
