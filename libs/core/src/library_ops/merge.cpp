/*
 * Moves a folder's files into another folder one by one and can later put them back. The merge
 * runs in two phases: it first plans a destination for every file, keeping the files of one photo
 * under one shared number, and writes that plan to the journal; then it moves the files and
 * records each result. The journal items are what the two directions share: undo works from the
 * paths, sizes and states stored there, not from a fresh look at the source tree. A file that
 * cannot be moved is reported and passed over, while a database error ends the run.
 */
#include "corvane/core/library_ops/merge.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <unordered_set>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/library_ops/cross_volume.hpp"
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

constexpr std::string_view kTarget = "corvane_core::library_ops::merge";

// Puts the number before the last dot, so "IMG_1.jpg" with 2 gives "IMG_1_2.jpg". A name without a
// dot, or whose only dot leads it, takes the number at its end: ".hidden" becomes ".hidden_2".
std::string numbered(const std::string& name, uint64_t n) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name + "_" + std::to_string(n);
    return name.substr(0, dot) + "_" + std::to_string(n) + name.substr(dot);
}

}  // namespace

Result<LibraryOpResult> merge_folder(db::Database& db, const std::string& source,
                                     const std::string& destination, const file_ops::CancelFlag& cancel,
                                     const file_ops::ProgressCallback& progress) {
    const fs::path from(source);
    const fs::path into(destination);
    // A link or a special file in the folder refuses the merge before anything moves: what it
    // points at is not the folder's to move.
    CV_ASSIGN(const auto snapshot, read_tree(from));
    const auto& tree = snapshot.files;
    CV_ASSIGN(const auto catalogued, library_files_under(db, source));

    // Groups: one photo's files share their folder and their name up to the first dot.
    std::vector<std::vector<size_t>> groups;
    // Maps folder and lower-cased stem to a position in groups, which keeps the order in which the
    // photos first appear in the tree.
    std::map<std::pair<std::string, std::string>, size_t> group_of;
    for (size_t i = 0; i < tree.size(); ++i) {
        const auto name = tree[i].relative.filename().string();
        // "day1/IMG_1.CR3" and "day1/img_1.jpg" both give ("day1", "img_1") and so travel
        // together, while "day2/IMG_1.jpg" forms its own group. A name without a dot is used
        // whole.
        const auto key = std::make_pair(tree[i].relative.parent_path().string(),
                                        text::to_lower(name.substr(0, name.find('.'))));
        // emplace leaves an existing entry alone, so groups.size() becomes the index only for a
        // new key, and the matching empty group must be added right then.
        const auto [at, inserted] = group_of.emplace(key, groups.size());
        if (inserted) groups.emplace_back();
        groups[at->second].push_back(i);
    }
    uint32_t with_asset = 0;
    for (const auto& g : groups) {
        // Adds 1 for a group with at least one catalogued file, however many it has. The lookup
        // path is built exactly like item.source_path below, so both find the same rows.
        with_asset += std::any_of(g.begin(), g.end(), [&](size_t i) {
            return catalogued.contains(text::sanitize_utf8((from / tree[i].relative).native()));
        });
    }

    // One item is built per file in the tree, so this file count matches the journal's items.
    // Recovery relies on that: a different number means the journal was cut short and nothing
    // moved.
    auto op = new_operation(model::FileOperationType::LibraryMergeFolder, source, destination, with_asset,
                            static_cast<uint32_t>(tree.size()));
    // Destinations already promised to earlier groups. They are not on disk yet, so a disk check
    // alone would hand the same name out twice; lower case makes names that differ only in case
    // collide as well.
    std::unordered_set<std::string> taken;
    std::vector<model::FileOperationItem> items;
    // Runs parallel to items and tells the move loop where one photo ends and the next begins.
    std::vector<size_t> group_index;
    uint64_t total_bytes = 0;
    const auto is_free = [&](const fs::path& p) {
        return !file_ops::entry_exists(p) && !taken.contains(text::to_lower(p.string()));
    };
    for (size_t g = 0; g < groups.size(); ++g) {
        const auto plain = [&](size_t i, uint64_t n) {
            const auto& rel = tree[i].relative;
            const auto name = rel.filename().string();
            return into / rel.parent_path() / (n == 0 ? name : numbered(name, n));
        };
        uint64_t n = 0;
        // Tries 0, 2, 3 and so on until the whole group is free under the same number. If the
        // destination holds a.jpg and the group is a.jpg and a.cr3, 0 fails on the first file and
        // both become a_2.jpg and a_2.cr3.
        for (;; n = n == 0 ? 2 : n + 1) {
            if (std::all_of(groups[g].begin(), groups[g].end(),
                            [&](size_t i) { return is_free(plain(i, n)); }))
                break;
        }
        for (size_t i : groups[g]) {
            const auto target = plain(i, n);
            taken.insert(text::to_lower(target.string()));
            model::FileOperationItem item;
            item.id = new_uuid_v4();
            item.operation_id = op.id;
            item.source_path = text::sanitize_utf8((from / tree[i].relative).native());
            // Files the catalogue does not know are journaled and moved too; without ids they
            // simply skip the catalogue updates later.
            if (const auto known = catalogued.find(item.source_path); known != catalogued.end()) {
                item.asset_id = known->second.asset_id;
                item.file_id = known->second.file_id;
                item.file_role = known->second.role;
            }
            item.destination_path = text::sanitize_utf8(target.native());
            // Undo and recovery compare this size with the file at the destination to decide
            // whether it is still the merged one.
            item.source_size = static_cast<int64_t>(tree[i].size);
            item.created_at = op.created_at;
            item.updated_at = op.created_at;
            total_bytes += tree[i].size;
            items.push_back(std::move(item));
            group_index.push_back(g);
        }
    }
    op.total_bytes = total_bytes;
    // The whole plan must be stored before the first move, since recovery can only settle files it
    // finds in the journal. A failure here returns with every file still in place.
    CV_TRY(write_journal(db, op, items));

    file_ops::TransferProgress seen{0, items.size(), 0, total_bytes};
    if (progress) progress(seen);
    bool stopped = false;
    uint32_t moved_files = 0;
    std::vector<std::string> moved_assets;
    std::vector<std::string> errors;
    for (size_t j = 0; j < items.size(); ++j) {
        const auto& item = items[j];
        // Cancelling takes effect only between groups, so a photo is not split between two folders
        // by it: a request that arrives while a.jpg moves still lets a.cr3 follow. Testing j == 0
        // first also keeps j - 1 from wrapping.
        if ((j == 0 || group_index[j] != group_index[j - 1]) && cancel &&
            cancel->load(std::memory_order_acquire)) {
            stopped = true;
            break;
        }
        std::error_code ec;
        fs::create_directories(fs::path(*item.destination_path).parent_path(), ec);
        // A folder that cannot be created counts as a failed move of this file, and the loop goes
        // on with the next.
        Status moved =
            ec ? Status(AppError::io(ec)) : move_one_file(item.source_path, *item.destination_path);
        // Failed files advance the progress too, so it reaches the totals unless the merge is
        // cancelled.
        seen.files_done = j + 1;
        seen.bytes_done += static_cast<uint64_t>(item.source_size);
        if (progress) progress(seen);
        if (moved) {
            ++moved_files;
            // The file is already at its destination here. If the database fails, the operation is
            // left unclosed with this item unfinished, and recovery recognises the move by the
            // missing source and the matching size.
            CV_TRY(db.with_conn([&](db::Connection& c) -> Status {
                if (item.file_id) {
                    CV_TRY(db::AssetRepository::set_file_path(c, *item.file_id, *item.destination_path));
                }
                return Repo::move_item(c, item.id,
                                       {item.state, FileItemState::Completed, std::nullopt, item.source_size,
                                        std::nullopt, std::nullopt});
            }));
            if (!item.asset_id.empty() &&
                std::find(moved_assets.begin(), moved_assets.end(), item.asset_id) == moved_assets.end()) {
                moved_assets.push_back(item.asset_id);
            }
        } else {
            const auto message = moved.error().message;
            log::warn(kTarget, "Could not merge a file", {{"file", item.source_path}, {"error", message}});
            errors.push_back(item.source_path + ": " + message);
            CV_TRY(db.with_conn([&](db::Connection& c) {
                return Repo::move_item(c, item.id, {item.state, FileItemState::Failed, {}, {}, {}, message});
            }));
        }
    }
    remove_empty_dirs(from);

    // A stop is judged before errors: stopped after three files is partially completed, stopped
    // with none moved is cancelled even if some failed. An empty folder has no errors and counts
    // as completed.
    const auto status =
        stopped ? (moved_files > 0 ? FileOperationStatus::PartiallyCompleted : FileOperationStatus::Cancelled)
        : errors.empty()  ? FileOperationStatus::Completed
        : moved_files > 0 ? FileOperationStatus::PartiallyCompleted
                          : FileOperationStatus::Failed;
    // The operation leaves Running only after the photos have left their sessions, so an error
    // there keeps it open. It stores just the first error; each failed item holds its own message.
    CV_TRY(db.with_conn([&](db::Connection& c) -> Status {
        CV_TRY(leave_sessions(c, op.id, moved_assets));
        CV_TRY(
            Repo::move_operation(c, op.id, FileOperationStatus::Running, status,
                                 errors.empty() ? std::nullopt : std::optional<std::string>(errors.front())));
        return Repo::update_operation_progress(c, op.id, static_cast<uint32_t>(moved_assets.size()),
                                               moved_files, seen.bytes_done);
    }));
    log::info(kTarget, "Folder merged",
              {{"from", source},
               {"into", destination},
               {"moved_files", static_cast<int64_t>(moved_files)},
               {"failed", static_cast<int64_t>(errors.size())},
               {"stopped", stopped ? "true" : "false"}});
    // A merge stopped before anything moved returns no id, as there is nothing to undo. The next
    // value is 1 or 0 for the folder as a whole, not a number of files.
    return LibraryOpResult{stopped && moved_files == 0 ? "" : op.id, moved_files > 0 ? 1u : 0u,
                           static_cast<uint32_t>(errors.size()),     errors,
                           text::sanitize_utf8(destination),         stopped};
}

Status undo_merge(db::Database& db, const model::FileOperation& op, LibraryUndo& undo) {
    const fs::path target(op.destination_dir.value_or(""));
    CV_ASSIGN(const auto items, db.with_conn([&](db::Connection& c) { return Repo::get_items(c, op.id); }));
    std::vector<std::string> photos;
    std::set<fs::path> folders;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const auto& item = *it;
        // Failed items never left the source and rolled back ones have already returned, so only
        // completed items are taken.
        if (item.state != FileItemState::Completed || !item.destination_path) continue;
        const std::string& merged = *item.destination_path;
        struct stat st;
        std::optional<std::string> line;
        // lstat looks at the entry itself, so a link now standing at the merged path is not
        // followed to some other file.
        if (::lstat(merged.c_str(), &st) != 0) {
            line = merged + " is not there any more";
        } else if (st.st_size != item.source_size) {
            line = merged + " changed since: it stays";
        } else if (file_ops::entry_exists(item.source_path)) {
            line = item.source_path + " exists again: the merged file stays";
        } else {
            std::error_code ec;
            // The merge clears emptied source folders, so the file's old folder may have to be
            // made again.
            fs::create_directories(fs::path(item.source_path).parent_path(), ec);
            if (ec) {
                line = AppError::io(ec).message;
            } else if (auto moved = move_one_file(merged, item.source_path); !moved) {
                line = moved.error().message;
            }
        }
        if (line) {
            undo.errors.push_back(*line);
            ++undo.failed;
            continue;
        }
        // The row and the item change together, so the catalogue never names the source while the
        // journal still calls the file merged, or the other way round.
        const auto record = [&] {
            return db.with_conn([&](db::Connection& c) -> Status {
                return db::transaction(c, [&]() -> Status {
                    if (item.file_id) {
                        CV_TRY(db::AssetRepository::set_file_path(c, *item.file_id, item.source_path));
                    }
                    return Repo::move_item(
                        c, item.id, {FileItemState::Completed, FileItemState::RolledBack, {}, {}, {}, {}});
                });
            });
        };
        // The record is one transaction, so a failed first try leaves nothing half written and can
        // be repeated as it is.
        auto recorded = record();
        if (!recorded) recorded = record();
        if (!recorded) {
            // The catalogue still names the merged place: the file goes back there so that disk and
            // catalogue agree, and the merge stays open for another undo.
            if (auto back = move_one_file(item.source_path, merged); !back) {
                log::warn(kTarget, "Could not return a file to the merged folder after a database error",
                          {{"file", item.source_path}, {"error", back.error().text()}});
            }
            return recorded.error();
        }
        if (!item.asset_id.empty() &&
            std::find(photos.begin(), photos.end(), item.asset_id) == photos.end()) {
            photos.push_back(item.asset_id);
        }
        folders.insert(fs::path(merged).parent_path());
    }
    // Folders the merge made and that are empty again go; the target itself always stays.
    for (const auto& folder : folders) {
        // Climbs from each emptied folder towards the target: for /lib/B and /lib/B/2024/May it
        // tries May, then 2024, then stops. The added "/" keeps a sibling such as /lib/B2 from
        // matching.
        for (fs::path f = folder; f != target && f.native().starts_with(target.native() + "/");
             f = f.parent_path()) {
            // rmdir refuses a folder that still holds anything, and then its parents cannot be
            // empty either.
            if (::rmdir(f.c_str()) != 0) break;
        }
    }
    CV_TRY(db.with_conn([&](db::Connection& c) { return rejoin_sessions(c, op.id, photos); }));
    // Counts the merge as one unit: a single file left behind makes it 0, even though the others
    // went back.
    undo.reverted = undo.failed == 0 ? 1 : 0;
    return Status{};
}

}  // namespace corvane::core::library_ops
