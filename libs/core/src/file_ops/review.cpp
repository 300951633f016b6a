/*
 * Moves or copies the files of chosen photos into one folder and keeps the database in step with
 * the disk. The entry point plans names and sizes, journals the plan as pending items, then
 * transfers file by file and records successes in batches. For each batch the disk changes first,
 * the folders are synced next, and the catalogue and items follow in one transaction. Batches
 * point into the plan, so the plan must not grow once transfers begin. Failed and cancelled files
 * are settled singly, outside the batches.
 */
#include "corvane/core/file_ops/review.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/file_ops/collision.hpp"
#include "corvane/core/file_ops/safe_copy.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/model/file_operation.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::file_ops {

namespace fs = std::filesystem;
using model::FileItemState;
using model::FileOperationStatus;

namespace {

// The message of a failed file with the system's reason, which alone tells a full disk from a
// vanished source.
std::string with_reason(const AppError& error) {
    // The reason is appended only when the message does not already quote it. The failed removal
    // in transfer_file puts the system's text in both places, and this check keeps it from showing
    // twice.
    if (!error.details || error.message.find(*error.details) != std::string::npos) return error.message;
    return error.message + " (" + *error.details + ")";
}

// The target log filters already name for this engine.
constexpr const char* kTarget = "corvane_core::file_ops::review";

// One file to transfer, filled in during planning and only read afterwards.
struct PlannedMove {
    std::string item_id;
    std::string asset_id;
    std::string file_id;
    fs::path source;
    fs::path destination;
    // The hash from the catalogue, absent when the catalogue has none; it goes into the journal as
    // the source hash.
    std::optional<std::string> hash;
    int64_t size = 0;            // as measured when planned; what recovery compares the destination with
    int64_t catalogue_size = 0;  // what the progress counts, so that done never passes the total
    model::FileRole role = model::FileRole::Raster;
};

// A plain cast would turn -1 into 18446744073709551615 and ruin a byte total, so negative sizes
// count as 0.
uint64_t non_negative(int64_t v) {
    return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// For text that goes to the database, the log and messages; disk calls keep using the unaltered
// path.
std::string lossy(const fs::path& p) {
    return text::sanitize_utf8(p.string());
}

// A path ending in a slash has an empty filename, so the whole path is shown instead:
// "/photos/trip" gives "trip", but "/photos/trip/" gives "/photos/trip/".
std::string display_name(const fs::path& dir) {
    const auto name = dir.filename();
    return lossy(name.empty() ? dir : name);
}

// How one file ended on disk.
struct FileOutcome {
    std::optional<AppError> error;         // set: the file failed
    std::optional<std::string> copy_hash;  // set when the bytes went through a verified copy
    bool destination_written = false;      // a whole copy lies at the destination (kept on failure)
};

// The folders whose entries changed join `syncs`; the caller syncs them before it records the move.
FileOutcome transfer_file(const PlannedMove& m, bool copy, PendingFolderSyncs& syncs) {
    // Cancelling is looked at between photos in move_assets, so a copy that has begun runs to its
    // end.
    const CancelCheck never = [] { return false; };
    FileOutcome out;
    if (!copy) {
        const auto ec = rename_no_replace(m.source, m.destination);
        if (!ec) {
            // A rename changes two folders: one gains an entry and the other loses it. The outcome
            // leaves destination_written false here, which does no harm because that flag is read
            // only for failures.
            syncs.add(m.destination.parent_path());
            syncs.add(m.source.parent_path());
            return out;
        }
        // A taken name ends the attempt, since the copy below refuses an existing destination as
        // well.
        if (ec == std::errc::file_exists) {
            out.error = destination_exists(m.destination);
            return out;
        }
        // "No such file" can also mean that the destination folder is gone. Only a vanished source
        // fails here; otherwise the copy goes ahead and creates the folder itself.
        if (ec == std::errc::no_such_file_or_directory && !entry_exists(m.source)) {
            out.error = AppError::io(ec);
            return out;
        }
        // Another volume (or a file system that will not rename): a verified copy, then the source.
    }
    auto copied = safe_stream_copy(m.source, m.destination, never, ExistingDestination::Refuse);
    if (!copied) {
        out.error = std::move(copied).error();
        return out;
    }
    // Both fields are set before the source is removed, so a failed removal still reports the
    // whole copy and its hash.
    out.copy_hash = copied->hash;
    out.destination_written = true;
    if (copy) return out;
    // The source goes only after the copy has been flushed and renamed into place.
    if (::unlink(m.source.c_str()) != 0) {
        // Both copies stay: the verified copy is not thrown away on a guess, nor is the source.
        const int err = errno;
        out.error = AppError::with_details(AppError::io(err).code,
                                           "The copy was verified but the source could not be removed (" +
                                               os_error_text(err) + "); both copies kept",
                                           os_error_text(err));
        return out;
    }
    // Only the source folder is added, because safe_stream_copy has already synced the destination
    // folder.
    syncs.add(m.source.parent_path());
    return out;
}

// A file at its destination whose catalogue row does not say so yet.
struct Transferred {
    // Points into the plan of move_assets, which must outlive this record and must not be resized
    // meanwhile.
    const PlannedMove* move;
    // Measured at the destination after the transfer, or the planned size when that measurement
    // fails.
    int64_t size;
    // Empty after a plain rename, where no bytes were read.
    std::optional<std::string> hash;
};

// The catalogue follows the moved files and their items complete in one transaction, so that the
// two never disagree after a crash between them.
Status record_completed(db::Database& db, const std::vector<Transferred>& done, bool copy) {
    return db.with_conn([&](db::Connection& conn) -> Status {
        return db::transaction(conn, [&]() -> Status {
            for (const auto& t : done) {
                const auto& m = *t.move;
                // After a copy the original still stands at its source, so the catalogue keeps the
                // old path and only the item is updated.
                if (!copy) {
                    CV_TRY(db::AssetRepository::set_file_path(conn, m.file_id, lossy(m.destination)));
                }
                CV_TRY(db::FileOperationRepository::move_item(
                    conn, m.item_id,
                    {FileItemState::Pending, FileItemState::Completed, lossy(m.destination), t.size, t.hash,
                     std::nullopt}));
            }
            return ok();
        });
    });
}

// An item the transfer did not complete, from the "pending" it was journalled in.
void set_item(db::Database& db, const std::string& item_id, FileItemState state, const std::string& error,
              const std::optional<std::string>& destination = std::nullopt,
              const std::optional<std::string>& hash = std::nullopt) {
    (void)db.with_conn([&](db::Connection& conn) {
        // Destination and hash are passed as empty unless the caller names a whole copy left
        // behind; the destination size is not passed at all.
        return db::FileOperationRepository::move_item(
            conn, item_id, {FileItemState::Pending, state, destination, std::nullopt, hash, error});
    });
}

}  // namespace

// The ordered JSON type keeps the keys in the order written here. progress_json_text reaches this
// function through the library's conversion lookup, so it must stay in the namespace of
// TransferProgress.
void to_json(nlohmann::ordered_json& out, const TransferProgress& p) {
    out = nlohmann::ordered_json{{"files_done", p.files_done},
                                 {"files_total", p.files_total},
                                 {"bytes_done", p.bytes_done},
                                 {"bytes_total", p.bytes_total}};
}

std::string progress_json_text(const TransferProgress& p) {
    return nlohmann::ordered_json(p).dump();
}

// The first count is of photos, the failed count is of files. A move of 1 photo to "Trip" with 2
// failures and a stop reads "Moved 1 photo to Trip folder; 2 failed; stopped."
std::string transfer_message(bool copy, uint64_t photos, const std::string& folder, uint64_t failed,
                             bool stopped) {
    std::string out = copy ? "Copied " : "Moved ";
    out += std::to_string(photos) + (photos == 1 ? " photo to " : " photos to ") + folder + " folder";
    if (failed > 0) out += "; " + std::to_string(failed) + " failed";
    if (stopped) out += "; stopped";
    return out + ".";
}

// Failures of single files are counted and listed in the result, not returned as an error. An
// error means that the setup failed or that the closing status could not be written; in the latter
// case files may already have been transferred.
Result<MoveResult> move_assets(const std::shared_ptr<db::Database>& db,
                               const std::vector<std::string>& asset_ids, const fs::path& destination_dir,
                               const CancelFlag& cancel, bool include_videos, bool copy,
                               const ProgressCallback& progress, const model::OperationTag& tag) {
    const std::string folder = display_name(destination_dir);
    if (asset_ids.empty())
        return AppError::make(AppErrorCode::InvalidInput,
                              "No assets specified to move to " + text::echo(folder));
    {
        std::error_code ec;
        // A folder that already exists is no error. A newly made one stays even if the plan turns
        // out empty.
        fs::create_directories(destination_dir, ec);
        if (ec) return AppError::io(ec);
    }
    const std::string op_id = new_uuid_v4();
    const int64_t started = now_ms();

    // Planning: every kept file of a photo gets its name together with its siblings.
    std::vector<PlannedMove> plan;
    // Lower-cased names given out so far. Planned files are not on disk yet, so a look at the
    // folder alone would miss a clash between two of them: IMG_1.JPG and img_1.jpg both stand here
    // as img_1.jpg.
    std::unordered_set<std::string> claimed;
    uint64_t planned_assets = 0;
    int64_t total_bytes = 0;
    // One chunked read for every photo rather than one query per photo.
    CV_ASSIGN(auto fetched, db->with_conn([&](db::Connection& conn) {
        return db::AssetRepository::get_assets_by_ids(conn, asset_ids);
    }));
    std::unordered_map<std::string, model::AssetWithFiles> by_id;
    by_id.reserve(fetched.size());
    for (auto& a : fetched) {
        // The key is a copy of its own, so it does not depend on the asset moved in beside it.
        auto id = a.asset.id;
        by_id.emplace(std::move(id), std::move(a));
    }
    // The plan follows the order of the request, not that of the database; ids the database does
    // not return are skipped.
    for (const auto& asset_id : asset_ids) {
        const auto found = by_id.find(asset_id);
        if (found == by_id.end()) continue;
        const auto* asset = &found->second;
        std::vector<model::AssetFile> kept;
        std::vector<int64_t> sizes;
        for (const auto& file : asset->files) {
            if (file.file_role == model::FileRole::Video && !include_videos) continue;
            struct stat st {};
            // A file that cannot be measured drops out alone; the other files of its photo are
            // still planned.
            if (::stat(file.file_path.c_str(), &st) != 0) {
                log::warn(kTarget, "Source file missing while planning the move, skipping",
                          {{"path", file.file_path}});
                continue;
            }
            // kept, sizes, sources and names are read by one shared index below, so they must stay
            // the same length and in the same order.
            kept.push_back(file);
            sizes.push_back(static_cast<int64_t>(st.st_size));
        }
        // A photo with no file left is not counted in planned_assets.
        if (kept.empty()) continue;
        std::vector<fs::path> sources;
        for (const auto& f : kept)
            sources.emplace_back(f.file_path);
        const auto names = choose_destination_names(sources, destination_dir, claimed);
        for (size_t i = 0; i < kept.size(); ++i) {
            // Claimed at once, so that the next photo's names are chosen with this one in view.
            claimed.insert(text::to_lower(names[i]));
            PlannedMove m;
            // The position in the plan makes the id unique within the operation: the third file
            // gets the operation id followed by "_2". It must be read before the push below.
            m.item_id = op_id + "_" + std::to_string(plan.size());
            m.asset_id = asset_id;
            m.file_id = kept[i].id;
            m.source = sources[i];
            m.destination = destination_dir / names[i];
            m.hash = kept[i].file_hash;
            m.size = sizes[i];
            m.catalogue_size = kept[i].file_size;
            m.role = kept[i].file_role;
            total_bytes += kept[i].file_size;
            plan.push_back(std::move(m));
        }
        ++planned_assets;
    }

    MoveResult result;
    result.operation_id = op_id;
    result.destination_dir = lossy(destination_dir);
    // Nothing to transfer is a success with a message, and no operation is journalled for it.
    if (plan.empty()) {
        result.message = "No files found to move to " + folder + " folder.";
        return result;
    }

    model::FileOperation op;
    op.id = op_id;
    op.operation_type = copy ? model::FileOperationType::Copy : model::FileOperationType::Move;
    op.status = FileOperationStatus::Running;
    // The folder of the first planned file stands for the whole operation, though photos may come
    // from several; each item keeps its own full source path.
    op.source_dir = lossy(plan.front().source.parent_path());
    op.destination_dir = lossy(destination_dir);
    op.total_assets = static_cast<uint32_t>(planned_assets);
    op.total_files = static_cast<uint32_t>(plan.size());
    op.total_bytes = non_negative(total_bytes);
    op.created_at = started;
    op.started_at = started;
    std::vector<model::FileOperationItem> items;
    items.reserve(plan.size());
    for (const auto& m : plan) {
        model::FileOperationItem item;
        item.id = m.item_id;
        item.operation_id = op_id;
        item.asset_id = m.asset_id;
        item.file_id = m.file_id;
        item.file_role = m.role;
        item.source_path = lossy(m.source);
        item.destination_path = lossy(m.destination);
        item.source_size = m.size;
        // Until the transfer is done this is the expected size; completion passes on the measured
        // one.
        item.destination_size = m.size;
        item.source_hash = m.hash;
        item.created_at = started;
        item.updated_at = started;
        items.push_back(std::move(item));
    }
    // The journal must be written before the first file is touched, or a crash would leave moved
    // files that no item describes. If it fails, the function returns with the files still in
    // place.
    CV_TRY(db->with_conn([&](db::Connection& conn) {
        return db::FileOperationRepository::create_journalled(conn, op, tag, items);
    }));

    TransferProgress p{0, plan.size(), 0, op.total_bytes};
    if (progress) progress(p);

    // Sets, because a photo can have several files and must count once. A photo is in moved_set as
    // soon as one of its files is recorded, even if another failed.
    std::unordered_set<std::string> moved_set, cancelled_set;
    // Sums the measured sizes of recorded files only, unlike the progress, which adds catalogue
    // sizes and includes failures.
    uint64_t processed_bytes = 0;
    bool stopped = false;
    // Set when a batch could not be recorded, which keeps the operation from being closed at the
    // end.
    bool left_for_recovery = false;
    const std::string verb = copy ? "copy" : "move";
    // Files are recorded a batch at a time, after the batch's folders are synced: a crash before
    // the record leaves their items pending, and recovery, which finds each file at its
    // destination, finishes the bookkeeping.
    std::vector<Transferred> pending;
    PendingFolderSyncs syncs;
    const auto record_pending = [&] {
        if (pending.empty()) return;
        // Were the record written first, a power cut could leave the catalogue pointing at an
        // entry the disk had lost.
        syncs.sync_all();
        auto recorded = record_completed(*db, pending, copy);
        // One retry, so that a passing database error does not leave the batch to recovery.
        if (!recorded) recorded = record_completed(*db, pending, copy);
        for (const auto& t : pending) {
            // Results are counted here and not at the transfer, so moved_files means both on disk
            // and recorded. A file that was transferred but not recorded counts as failed.
            if (recorded) {
                ++result.moved_files;
                moved_set.insert(t.move->asset_id);
                processed_bytes += non_negative(t.size);
            } else {
                ++result.failed_files;
                result.errors.push_back(lossy(t.move->source) + ": " + recorded.error().message);
            }
        }
        if (!recorded) {
            left_for_recovery = true;
            log::warn(kTarget, "Could not record transferred files; they are settled at the next start",
                      {{"files", pending.size()}, {"error", recorded.error().text()}});
        }
        // Emptied after a failure too: those items stay pending, and a later batch must not count
        // them again.
        pending.clear();
    };
    for (size_t i = 0; i < plan.size(); ++i) {
        const auto& m = plan[i];
        // Planning puts the files of a photo next to each other, so a change of asset id marks the
        // start of the next one.
        const bool first_of_photo = i == 0 || plan[i - 1].asset_id != m.asset_id;
        // A photo's files are recorded together, never split across two batches.
        if (first_of_photo && pending.size() >= kRecordBatch) record_pending();
        // Checked only at a photo's first file, so that a stop does not leave a photo half moved.
        // Once set, stopped stays set even if the flag is cleared.
        if (!stopped && first_of_photo && cancel && cancel->load(std::memory_order_acquire)) {
            stopped = true;
        }
        // The loop runs on after a stop, because each remaining item has to leave its pending
        // state.
        if (stopped) {
            cancelled_set.insert(m.asset_id);
            set_item(*db, m.item_id, FileItemState::Cancelled, "Operation cancelled by user");
            continue;
        }

        auto outcome = transfer_file(m, copy, syncs);
        const uint64_t catalogue_size = non_negative(m.catalogue_size);
        if (!outcome.error) {
            struct stat st {};
            const int64_t measured =
                ::stat(m.destination.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : m.size;
            // The address stays valid because the plan no longer changes.
            pending.push_back({&m, measured, std::move(outcome.copy_hash)});
            // Progress moves on at once, ahead of the record, and failed files advance it as well,
            // so a run that is not stopped ends with all files done.
            ++p.files_done;
            p.bytes_done += catalogue_size;
            if (progress) progress(p);
            continue;
        }
        const std::string message = "Failed to " + verb + " file: [" +
                                    std::string(code_word(outcome.error->code)) +
                                    "]: " + with_reason(*outcome.error);
        log::warn(kTarget, message, {{"src", lossy(m.source)}, {"error", message}});
        ++p.files_done;
        p.bytes_done += catalogue_size;
        if (progress) progress(p);
        // Destination and hash are given only when the copy succeeded but its source could not be
        // removed, so the item tells where the second copy lies.
        set_item(
            *db, m.item_id, FileItemState::Failed, message,
            outcome.destination_written ? std::optional<std::string>(lossy(m.destination)) : std::nullopt,
            outcome.destination_written ? outcome.copy_hash : std::nullopt);
        ++result.failed_files;
        result.errors.push_back(lossy(m.source) + ": " + with_reason(*outcome.error));
    }
    // The last batch must be recorded before the status is chosen, because moved_files is counted
    // there.
    record_pending();

    FileOperationStatus status;
    // A stop outweighs failures: with nothing recorded the operation is Cancelled, otherwise
    // PartiallyCompleted. Without a stop, 5 recorded and 2 failed gives PartiallyCompleted, and 0
    // recorded with 2 failed gives Failed.
    if (stopped) {
        status = result.moved_files == 0 ? FileOperationStatus::Cancelled
                                         : FileOperationStatus::PartiallyCompleted;
    } else if (result.failed_files == 0) {
        status = FileOperationStatus::Completed;
    } else if (result.moved_files == 0) {
        status = FileOperationStatus::Failed;
    } else {
        status = FileOperationStatus::PartiallyCompleted;
    }
    result.moved_assets = moved_set.size();
    // The ids come out of a hash set, so their order is not that of the request.
    result.moved_asset_ids.assign(moved_set.begin(), moved_set.end());
    result.cancelled_assets = cancelled_set.size();
    result.stopped = stopped;
    // With unrecorded files the operation stays Running, matching its items that are still
    // pending.
    if (!left_for_recovery) {
        CV_TRY(db->with_conn([&](db::Connection& conn) -> Status {
            CV_TRY(db::FileOperationRepository::move_operation(conn, op_id, FileOperationStatus::Running,
                                                               status, std::nullopt));
            return db::FileOperationRepository::update_operation_progress(
                conn, op_id, static_cast<uint32_t>(result.moved_assets),
                static_cast<uint32_t>(result.moved_files), processed_bytes);
        }));
    }
    log::info(kTarget, "Moved assets to destination folder",
              {{"op_id", op_id},
               {"moved_assets", result.moved_assets},
               {"moved_files", result.moved_files},
               {"stopped", stopped},
               {"target_folder", folder}});
    result.message = transfer_message(copy, result.moved_assets, folder, result.failed_files, stopped);
    return result;
}

}  // namespace corvane::core::file_ops
