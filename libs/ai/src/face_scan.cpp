/*
 * Scans a session's pending photos for faces on several worker threads and saves each outcome from
 * the calling thread. Workers claim positions in a fixed id list through a shared counter and send
 * results over a channel; the calling thread receives them in completion order, writes them and
 * reports progress. Two flags end the work early: the caller's cancel and an internal stop raised
 * by a failed write. Once the channel closes the threads are joined, and a final grouping and
 * merge follow unless a worker threw or a write failed.
 */
#include "corvane/ai/face_scan.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/face_grouping.hpp"
#include "corvane/core/faces.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/image/analysis.hpp"

namespace corvane::ai::face_scan {

namespace {

constexpr std::string_view kTarget = "corvane_ai::faces";

// Face scans run beside the photographer's work: each worker lowers its own priority.
void run_in_background() {
    (void)setpriority(PRIO_PROCESS, 0, 10);
}

// Results arrive in the order photos finish, so the index tells which entry of the id list this
// one belongs to.
struct Outcome {
    size_t index = 0;
    core::Result<std::vector<ScannedFace>> result;
};

// The unbounded channel from the workers to the calling thread; it closes when every worker ended.
class Channel {
  public:
    // The count must equal the number of threads that will call sender_done; one call too few
    // would leave receive waiting forever.
    explicit Channel(size_t senders) : senders_(senders) {}
    void send(Outcome outcome) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(outcome));
        ready_.notify_one();
    }
    void sender_done(std::exception_ptr fault) {
        std::lock_guard lock(mutex_);
        // The first fault wins; a later worker's exception is dropped.
        if (fault && !fault_) fault_ = fault;
        --senders_;
        ready_.notify_one();
    }
    std::optional<Outcome> receive() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
        // An empty queue after the wait means no sender is left. Queued outcomes are handed out
        // first, even when the workers have already ended.
        if (queue_.empty()) return std::nullopt;
        Outcome out = std::move(queue_.front());
        queue_.pop_front();
        return out;
    }
    std::exception_ptr fault() {
        std::lock_guard lock(mutex_);
        return fault_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Outcome> queue_;
    size_t senders_;
    std::exception_ptr fault_;
};

}  // namespace

std::vector<core::faces::NewFacePrint> to_new_prints(const std::vector<ScannedFace>& faces) {
    std::vector<core::faces::NewFacePrint> out;
    out.reserve(faces.size());
    for (const auto& f : faces) {
        core::faces::NewFacePrint p;
        p.embedding = f.embedding;
        p.context = f.context;
        p.model_tag = f.model_tag;
        p.quality = f.quality;
        p.x = f.x;
        p.y = f.y;
        p.width = f.width;
        p.height = f.height;
        p.size_px = f.size_px;
        p.image_aspect = f.image_aspect;
        p.confidence = f.confidence;
        out.push_back(std::move(p));
    }
    return out;
}

// An error returned here reaches scan_session_with as an outcome, which stores it as that photo's
// failure and goes on with the rest.
core::Result<std::vector<ScannedFace>> scan_asset(core::db::Database& db, const std::string& asset_id) {
    // A reader, not the writer: the workers would otherwise wait on the saves of each other's faces.
    CV_ASSIGN(auto found, db.with_read([&](core::db::Connection& conn) {
        return core::db::AssetRepository::get_asset(conn, asset_id);
    }));
    if (!found) return core::AppError::not_found("asset", asset_id);
    const core::model::AssetFile* file = found->first_file(core::model::FileRole::Raster);
    if (!file) file = found->first_file(core::model::FileRole::Raw);
    if (!file) return core::AppError::make(core::AppErrorCode::InvalidInput, "The photo has no image file");
    struct stat st {};
    if (::stat(file->file_path.c_str(), &st) != 0)
        return core::AppError::make(core::AppErrorCode::InternalError,
                                    "File does not exist: " + file->file_path);
    CV_ASSIGN(auto photo, image::load_analysis_image(file->file_path, image::kFaceScanBound,
                                                     image::OrientationHint{true, file->orientation}));
    return scan_faces(photo);
}

core::Status scan_session_with(core::db::Database& db, const std::string& session_id,
                               const std::atomic<bool>& cancel, const ScanProgressSink& progress,
                               const ScanAssetFn& scan, uint32_t max_workers) {
    // The list is a snapshot: a photo that becomes pending during the run is not picked up by it.
    CV_ASSIGN(const auto ids, db.with_conn([&](core::db::Connection& conn) {
        return core::faces::pending_face_scan_ids(conn, session_id);
    }));
    CV_ASSIGN(const auto status, db.with_conn([&](core::db::Connection& conn) {
        return core::faces::scan_status(conn, session_id);
    }));
    core::log::info(
        kTarget, "Face scan started",
        {{"session_id", core::text::echo(session_id)}, {"pending", static_cast<uint64_t>(ids.size())}});
    uint32_t scanned = status.scanned;
    progress(scanned, false, ids.empty());

    // One thread per photo up to the limit, and at least one: with a limit of 8, 3 pending photos
    // give 3 threads, 100 give 8, and none gives 1, which ends at once. A limit of 0 counts as 1,
    // since clamp needs an upper bound no lower than the lower one.
    const size_t workers = std::clamp<size_t>(ids.size(), 1, std::max<uint32_t>(max_workers, 1));
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    Channel channel(workers);
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            std::exception_ptr fault;
            try {
                run_in_background();
                // Both flags are looked at between photos, not inside one: a scan already begun
                // runs to its end and its outcome is still sent.
                while (!cancel.load(std::memory_order_acquire) && !stop.load(std::memory_order_acquire)) {
                    // The atomic step hands each position to one worker; running past the end
                    // tells a worker that the list is used up.
                    const size_t index = next.fetch_add(1);
                    if (index >= ids.size()) break;
                    channel.send({index, scan(db, ids[index])});
                }
            } catch (...) {
                fault = std::current_exception();
            }
            // Reached after an exception too; without it the channel would not close and the
            // calling thread would hang.
            channel.sender_done(fault);
        });
    }

    std::optional<core::AppError> write_error;
    uint32_t since_regroup = 0;
    while (auto outcome = channel.receive()) {
        // After a failed write the loop goes on receiving, without saving, until the workers have
        // ended.
        if (write_error) continue;
        const std::string& asset_id = ids[outcome->index];
        core::Status saved;
        if (outcome->result) {
            const auto prints = to_new_prints(*outcome->result);
            saved = db.with_conn([&](core::db::Connection& conn) {
                return core::faces::save_face_scan(conn, asset_id, prints);
            });
        } else {
            const auto text = outcome->result.error().text();
            core::log::warn(kTarget, "Face scan failed for a photo",
                            {{"asset_id", asset_id}, {"error", text}});
            saved = db.with_conn([&](core::db::Connection& conn) {
                return core::faces::save_face_scan_failure(conn, asset_id, text);
            });
        }
        bool grouped = false;
        if (saved) {
            ++scanned;
            if (++since_regroup == kRegroupEvery) {
                since_regroup = 0;
                auto placed = db.with_conn([&](core::db::Connection& conn) {
                    return core::faces::regroup_session(conn, session_id);
                });
                // A failed regroup is treated like a failed write: it ends the scan although the
                // photo itself is already saved.
                if (!placed) saved = std::move(placed).error();
                grouped = true;
            }
        }
        if (!saved) {
            write_error = std::move(saved).error();
            stop.store(true, std::memory_order_release);
            continue;
        }
        progress(scanned, grouped, false);
    }
    // The threads hold references to this function's locals, so they must have ended before it
    // returns or rethrows below.
    for (auto& t : threads)
        t.join();
    if (auto fault = channel.fault()) std::rethrow_exception(fault);
    if (write_error) return *write_error;

    // Cancelling is not an error: what was saved so far is still grouped and merged, and the final
    // progress report is still sent.
    if (cancel.load(std::memory_order_acquire)) {
        core::log::info(kTarget, "Face scan cancelled",
                        {{"session_id", core::text::echo(session_id)}, {"scanned", scanned}});
    }
    CV_ASSIGN(const uint32_t placed, db.with_conn([&](core::db::Connection& conn) {
        return core::faces::regroup_session(conn, session_id);
    }));
    CV_ASSIGN(const uint32_t merged, db.with_conn([&](core::db::Connection& conn) {
        return core::faces::merge_people_by_context(conn, session_id);
    }));
    core::log::info(kTarget, "Face scan finished",
                    {{"session_id", core::text::echo(session_id)},
                     {"scanned", scanned},
                     {"placed", placed},
                     {"merged", merged}});
    progress(scanned, true, true);
    return {};
}

core::Status scan_session(core::db::Database& db, const std::string& session_id,
                          const std::atomic<bool>& cancel, const ScanProgressSink& progress) {
    return scan_session_with(db, session_id, cancel, progress, scan_asset);
}

}  // namespace corvane::ai::face_scan
