/*
 * Moves the files of assets to the Trash and brings them back, keeping disk, catalogue and journal
 * in step. The way in checks all assets, writes a journal of pending items, then treats one asset
 * at a time: its files go together, or those already moved are put back. The place the Trash
 * reports for a file becomes both its catalogue path and the journal item's destination. Undo
 * depends on that stored place to find the file again, and afterwards lets fully restored assets
 * rejoin the sessions they left.
 */
#include "corvane/core/library_ops/trash.hpp"

#include <filesystem>
#include <unordered_set>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/library_ops/transfer.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::library_ops {

namespace fs = std::filesystem;
using model::FileItemState;
using model::FileOperationStatus;
using Repo = db::FileOperationRepository;

namespace {

constexpr std::string_view kTarget = "corvane_core::library_ops::trash";

// Pairs a journal item with the spot its file got in the Trash. The pointer goes into the caller's
// item vector, so that vector must not grow while these values are in use.
struct Trashed {
    const model::FileOperationItem* item;
    std::string place;
};

// Brings back out of the Trash what went in during this call, in the order it went.
void bring_back(const Trash& trash, const std::vector<Trashed>& moved) {
    for (const auto& t : moved) {
        // A true error code means failure. It is logged and the loop goes on, so one stuck file
        // does not keep the others in the Trash.
        if (auto ec = trash.put_back(t.place, t.item->source_path)) {
            log::warn(kTarget, "Could not bring a file back from the Trash",
                      {{"file", t.item->source_path}, {"error", os_error_text(ec.value())}});
        }
    }
}

// Records a whole asset in one transaction: if any row fails, no item is marked and no path
// changes, so the catalogue still names the old places for every file and the caller can put them
// all back.
Status point_at_trash(db::Connection& c, const std::vector<Trashed>& moved) {
    return db::transaction(c, [&]() -> Status {
        for (const auto& t : moved) {
            // Only the database gets the cleaned text. The raw place stays in the struct, since
            // bring_back needs the exact name on disk.
            const std::string place = text::sanitize_utf8(t.place);
            CV_TRY(Repo::move_item(
                c, t.item->id,
                {t.item->state, FileItemState::Completed, place, std::nullopt, std::nullopt, std::nullopt}));
            // An item without a file id has no catalogue row to repoint; its journal entry alone
            // keeps the place.
            if (t.item->file_id) CV_TRY(db::AssetRepository::set_file_path(c, *t.item->file_id, place));
        }
        return Status{};
    });
}

}  // namespace

// A file the Trash refuses fails only its own asset, and the loop continues with the next. A
// database error ends the call at once.
Result<LibraryOpResult> move_to_trash(db::Database& db, const Trash& trash,
                                      const std::vector<std::string>& asset_ids) {
    const auto ids = unique(asset_ids);
    std::vector<std::vector<model::AssetFile>> files;
    uint32_t total_files = 0;
    // All assets are checked before the journal is written, so an unknown id or a file outside the
    // library leaves neither a journal entry nor a moved file.
    for (const auto& id : ids) {
        CV_ASSIGN(auto of_photo, files_in_library(db, id));
        total_files += static_cast<uint32_t>(of_photo.size());
        files.push_back(std::move(of_photo));
    }
    if (ids.empty()) return invalid("Nothing to move to the Trash");

    auto op = new_operation(model::FileOperationType::LibraryTrash, std::nullopt, std::nullopt,
                            static_cast<uint32_t>(ids.size()), total_files);
    std::vector<model::FileOperationItem> items;
    std::vector<std::pair<size_t, size_t>> ranges;  // each photo's items
    for (const auto& of_photo : files) {
        const size_t first = items.size();
        for (const auto& f : of_photo) {
            model::FileOperationItem item;
            item.id = new_uuid_v4();
            item.operation_id = op.id;
            item.asset_id = f.asset_id;
            item.file_id = f.id;
            item.file_role = f.file_role;
            item.source_path = f.file_path;
            item.source_size = f.file_size;
            item.source_hash = f.file_hash;
            item.state = FileItemState::Pending;
            item.created_at = now_ms();
            item.updated_at = item.created_at;
            items.push_back(std::move(item));
        }
        // Half-open index pairs: two photos with 2 files and 1 file give {0, 2} and {2, 3}.
        // Indexes stay valid while the vector grows, where pointers would not.
        ranges.emplace_back(first, items.size());
    }
    // The journal goes in before the first file moves, so there is already a record of each file
    // and its old place if the work stops halfway.
    CV_TRY(write_journal(db, op, items));

    std::vector<std::string> trashed;
    std::vector<std::string> lines;
    for (size_t p = 0; p < ids.size(); ++p) {
        std::vector<Trashed> moved;
        std::optional<std::string> line;
        for (size_t i = ranges[p].first; i < ranges[p].second; ++i) {
            const auto& item = items[i];
            // A file missing from disk is passed over and its item is not completed, which is why
            // undo_trash later skips it too.
            if (!file_ops::path_exists(item.source_path)) continue;
            auto went = trash.move(item.source_path);
            if (!went.place) {
                line = item.source_path + ": " + went.reason;
                // One refusal ends this photo: if the first of three files moved and the second
                // was refused, the third is not tried and the first comes back.
                break;
            }
            moved.push_back({&item, *went.place});
        }
        if (line) {
            bring_back(trash, moved);
            CV_TRY(db.with_conn([&](db::Connection& c) -> Status {
                // Every item of the photo becomes Failed with the same reason, including those
                // that moved and were brought back, because the photo as a whole stayed.
                for (size_t i = ranges[p].first; i < ranges[p].second; ++i) {
                    CV_TRY(Repo::move_item(c, items[i].id,
                                           {items[i].state, FileItemState::Failed, {}, {}, {}, *line}));
                }
                return Status{};
            }));
            lines.push_back(*line);
            continue;
        }
        // A photo none of whose files were there has not gone anywhere: it is not reported as
        // trashed and keeps its shoots.
        if (moved.empty()) continue;
        // Each photo is written as soon as its files have moved, so a later failure does not touch
        // the record of earlier photos.
        if (auto written = db.with_conn([&](db::Connection& c) { return point_at_trash(c, moved); });
            !written) {
            // The catalogue still names the old places, so that is where the files go back to.
            bring_back(trash, moved);
            return std::move(written).error();
        }
        trashed.push_back(ids[p]);
    }

    // With three photos and one refusal the result is PartiallyCompleted; when the only photo is
    // refused it is Failed. Photos whose files were all absent add no line, so they do not count
    // as failures.
    const auto status = lines.empty()     ? FileOperationStatus::Completed
                        : trashed.empty() ? FileOperationStatus::Failed
                                          : FileOperationStatus::PartiallyCompleted;
    CV_TRY(db.with_conn([&](db::Connection& c) -> Status {
        // Only assets that really went leave their sessions; refused and absent ones keep them.
        CV_TRY(leave_sessions(c, op.id, trashed));
        CV_TRY(Repo::set_processed_assets(c, op.id, trashed.size()));
        // The operation keeps just the first failure as its message, while the returned result
        // carries all of them.
        return Repo::move_operation(c, op.id, model::FileOperationStatus::Running, status,
                                    lines.empty() ? std::nullopt : std::optional<std::string>(lines.front()));
    }));
    log::info(kTarget, "Moved to the Trash",
              {{"op_id", op.id},
               {"moved", static_cast<int64_t>(trashed.size())},
               {"failed", static_cast<int64_t>(lines.size())}});
    return LibraryOpResult{op.id,
                           static_cast<uint32_t>(trashed.size()),
                           static_cast<uint32_t>(lines.size()),
                           lines,
                           std::nullopt,
                           false};
}

// Works file by file and collects problems in undo.errors, so one lost file does not stop the
// rest. Failing to create a folder or to write to the database ends the call early, before the
// counts are set.
Status undo_trash(db::Database& db, const Trash& trash, const std::string& operation_id, LibraryUndo& undo) {
    CV_ASSIGN(const auto items,
              db.with_conn([&](db::Connection& c) { return Repo::get_items(c, operation_id); }));
    std::vector<std::string> restored;
    std::unordered_set<std::string> restored_seen;
    std::unordered_set<std::string> failed;
    for (const auto& item : items) {
        // Items that failed, never moved or were already rolled back are passed over, so a
        // repeated undo takes up only what is still in the Trash.
        if (item.state != FileItemState::Completed || !item.destination_path) continue;
        const std::string& place = *item.destination_path;
        if (!file_ops::path_exists(place)) {
            undo.errors.push_back(place + " is no longer in the Trash");
            failed.insert(item.asset_id);
            continue;
        }
        // A file that now has the old name is never overwritten; the item stays Completed and can
        // be tried again once the name is free.
        if (file_ops::path_exists(item.source_path)) {
            undo.errors.push_back(item.source_path + " exists again: the Trash copy stays");
            failed.insert(item.asset_id);
            continue;
        }
        std::error_code ec;
        // The old folder may have been removed meanwhile. An existing folder is not an error here.
        fs::create_directories(fs::path(item.source_path).parent_path(), ec);
        if (ec) return AppError::io(ec);
        if (auto back = trash.put_back(place, item.source_path)) {
            undo.errors.push_back(item.source_path + ": " + os_error_text(back.value()));
            failed.insert(item.asset_id);
            continue;
        }
        // The path and the item state change in one transaction, so an item cannot be marked
        // rolled back while the catalogue still names the Trash.
        auto written = db.with_conn([&](db::Connection& c) -> Status {
            return db::transaction(c, [&]() -> Status {
                if (item.file_id)
                    CV_TRY(db::AssetRepository::set_file_path(c, *item.file_id, item.source_path));
                return Repo::move_item(c, item.id,
                                       {FileItemState::Completed, FileItemState::RolledBack, {}, {}, {}, {}});
            });
        });
        if (!written) {
            // The catalogue still names the Trash, so the file goes back there: disk and catalogue agree.
            auto again = trash.move(item.source_path);
            if (!again.place) {
                log::warn(kTarget, "Could not return a file to the Trash after a database error",
                          {{"file", item.source_path}, {"error", again.reason}});
            } else if (*again.place != place) {
                log::warn(kTarget, "A file went back to the Trash under another name",
                          {{"file", item.source_path}, {"trash", *again.place}});
            }
            return std::move(written).error();
        }
        // The set stops repeats and the vector keeps the order: a photo with two restored files is
        // listed once.
        if (restored_seen.insert(item.asset_id).second) restored.push_back(item.asset_id);
    }
    // A photo counts as restored only when none of its files failed. With one file back and
    // another lost it is removed here, counts only as failed and does not rejoin its sessions.
    std::erase_if(restored, [&](const std::string& id) { return failed.contains(id); });
    undo.reverted = restored.size();
    undo.failed = failed.size();
    return db.with_conn([&](db::Connection& c) { return rejoin_sessions(c, operation_id, restored); });
}

}  // namespace corvane::core::library_ops
