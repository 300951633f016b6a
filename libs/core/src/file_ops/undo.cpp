#include "corvane/core/file_ops/undo.hpp"

#include "corvane/core/file_ops/marks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/repository/library_root_repository.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/file_ops/safe_copy.hpp"
#include "corvane/core/file_ops/xmp.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/hash.hpp"
#include "corvane/core/log.hpp"

namespace corvane::core::file_ops {

namespace fs = std::filesystem;
using model::FileItemState;
using model::FileOperation;
using model::FileOperationItem;
using model::FileOperationStatus;
using model::FileOperationType;

namespace {

constexpr const char* kTarget = "corvane_core::file_ops::undo";

AppError invalid(const char* message) {
    return AppError::make(AppErrorCode::InvalidInput, message);
}

bool is_set(const CancelFlag& cancel) {
    return cancel && cancel->load(std::memory_order_acquire);
}

// An item's undo, the item claimed ("undoing") by this undo; `resumed` when it was "undoing"
// already (an undo a crash or a refused catalogue write cut off, taken up again).
using ItemUndo = std::function<Result<ItemBack>(const FileOperationItem&, bool resumed)>;
using Repo = db::FileOperationRepository;

bool is_busy(const AppError& error) {
    return error.code == AppErrorCode::Busy;
}

// The item's undo is in the journal before its file is touched: "undoing" from the "completed" this
// undo read, so that of two undos racing for it only one goes on. One found "undoing" is an undo a
// crash cut off (or one recovery could not finish), taken up where it stopped.
Result<bool> begin_undo(db::Database& db, const FileOperationItem& item) {
    if (item.state == FileItemState::Undoing) return true;
    auto begun = db.with_conn([&](db::Connection& conn) {
        return Repo::move_item(conn, item.id,
                               {FileItemState::Completed, FileItemState::Undoing, {}, {}, {}, {}});
    });
    if (begun) return true;
    if (is_busy(begun.error())) return false;
    return AppError::make(AppErrorCode::DatabaseError, "Cannot write the journal: " + begun.error().text());
}

// The file was left as it was: the item is "completed" again, to be tried again, with the reason.
void end_undo_unchanged(db::Database& db, const FileOperationItem& item,
                        const std::optional<std::string>& reason) {
    (void)db.with_conn([&](db::Connection& conn) {
        return Repo::move_item(conn, item.id,
                               {FileItemState::Undoing, FileItemState::Completed, {}, {}, {}, reason});
    });
}

// Items a walk claims in one transaction before it takes their files back, so that an undo of
// many files does not pay a commit for each claim.
constexpr size_t kClaimBatch = 64;

// The items an undo of this process is taking back right now. The journal says "undoing" both for
// those and for an undo a crash or a refused catalogue write cut off; only the second kind may be
// taken up by another undo, and this is what tells them apart.
class LiveClaims {
  public:
    bool add(const std::string& id) {
        std::lock_guard<std::mutex> guard(mutex_);
        return ids_.insert(id).second;
    }
    void remove(const std::string& id) {
        std::lock_guard<std::mutex> guard(mutex_);
        ids_.erase(id);
    }
    static LiveClaims& of_process() {
        static LiveClaims claims;
        return claims;
    }

  private:
    std::mutex mutex_;
    std::unordered_set<std::string> ids_;
};

// One item this undo holds, "undoing" in the journal, let go when it goes.
class Claimed {
  public:
    Claimed(FileOperationItem item, bool resumed) : item_(std::move(item)), resumed_(resumed) {
        item_.state = FileItemState::Undoing;
    }
    Claimed(Claimed&& other) noexcept
        : item_(std::move(other.item_)), resumed_(other.resumed_), held_(std::exchange(other.held_, false)) {}
    Claimed(const Claimed&) = delete;
    Claimed& operator=(const Claimed&) = delete;
    Claimed& operator=(Claimed&&) = delete;
    ~Claimed() {
        if (held_) LiveClaims::of_process().remove(item_.id);
    }
    const FileOperationItem& item() const { return item_; }
    bool resumed() const { return resumed_; }

  private:
    FileOperationItem item_;
    bool resumed_ = false;
    bool held_ = true;
};

// The batch's items this undo may take back, each "undoing" now and held by it: those it moved from
// "completed", and those left "undoing" by an undo that is no longer running. One another undo
// moved first or is at now is left out.
Result<std::vector<Claimed>> claim(db::Database& db, std::span<const FileOperationItem> batch) {
    auto& live = LiveClaims::of_process();
    std::vector<Claimed> mine;
    // Held before the journal is asked, so that no other undo of this process takes one up between.
    for (const auto& item : batch) {
        if (item.state != FileItemState::Completed && item.state != FileItemState::Undoing) continue;
        if (live.add(item.id)) mine.emplace_back(item, item.state == FileItemState::Undoing);
    }
    std::vector<bool> keep(mine.size(), true);
    CV_TRY(db.with_conn([&](db::Connection& conn) -> Status {
        return db::transaction(conn, [&]() -> Status {
            for (size_t i = 0; i < mine.size(); ++i) {
                keep[i] = true;
                if (mine[i].resumed()) continue;
                auto moved =
                    Repo::move_item(conn, mine[i].item().id,
                                    {FileItemState::Completed, FileItemState::Undoing, {}, {}, {}, {}});
                if (!moved && is_busy(moved.error())) {
                    keep[i] = false;
                    continue;
                }
                if (!moved)
                    return AppError::make(AppErrorCode::DatabaseError,
                                          "Cannot write the journal: " + moved.error().text());
            }
            return ok();
        });
    }));
    std::vector<Claimed> kept;
    for (size_t i = 0; i < mine.size(); ++i) {
        if (keep[i]) kept.push_back(std::move(mine[i]));
    }
    return kept;
}

}  // namespace

Result<FileOpSummary> FileOperationUndo::undo_operation(const std::string& operation_id,
                                                        const CancelFlag& cancel) {
    CV_ASSIGN(auto op, db_->with_conn([&](db::Connection& conn) {
        return db::FileOperationRepository::get_operation(conn, operation_id);
    }));
    if (!op) return AppError::not_found("FileOperation", operation_id);
    if (op->status == FileOperationStatus::Cancelled) return invalid("Operation has already been undone");
    switch (op->operation_type) {
        case FileOperationType::Move:
            return undo_move(*op, cancel);
        case FileOperationType::Copy:
            return undo_copy(*op, cancel);
        case FileOperationType::Orientation:
            return undo_orientation(*op, cancel);
        case FileOperationType::EditorMarks:
            return undo_marks(*op, cancel);
        case FileOperationType::LibraryTrash:
        case FileOperationType::LibraryCreateFolder:
        case FileOperationType::LibraryRenameFolder:
        case FileOperationType::LibraryMoveFolder:
        case FileOperationType::LibraryMergeFolder:
            return invalid("Library operations are undone through the library");
        case FileOperationType::UndoMove:
        case FileOperationType::UndoCopy:
        case FileOperationType::UndoOrientation:
        case FileOperationType::UndoEditorMarks:
            return invalid("Cannot undo an undo operation");
        case FileOperationType::Unknown:
            break;
    }
    return invalid("This operation type is not supported and cannot be undone");
}

namespace {

// An item not yet back: "completed", or "undoing" (another undo is at it, or a crash cut one off).
// An item of a move or copy also needs where the file went.
bool open_item(const FileOperationItem& item, bool orientation) {
    if (item.state != FileItemState::Completed && item.state != FileItemState::Undoing) return false;
    return orientation || item.destination_path.has_value();
}

Result<FileOpSummary> walk(db::Database& db, const FileOperation& op, FileOperationType kind,
                           const CancelFlag& cancel, const ItemUndo& undo_item) {
    CV_ASSIGN(const auto items, db.with_conn([&](db::Connection& conn) {
        return db::FileOperationRepository::get_items(conn, op.id);
    }));
    // A turn's or the marks' item names its file alone: nothing moved it anywhere.
    const bool orientation =
        kind == FileOperationType::UndoOrientation || kind == FileOperationType::UndoEditorMarks;
    const std::string undone_text = orientation ? "Orientation operation undone" : "Operation undone";
    const auto mark_undone = [&]() -> Status {
        auto marked = db.with_conn([&](db::Connection& conn) {
            return Repo::move_operation(conn, op.id, op.status, FileOperationStatus::Cancelled, undone_text);
        });
        // Another undo marked it first: it is undone all the same.
        if (!marked && is_busy(marked.error())) return ok();
        return marked;
    };
    bool any_left = false;
    for (const auto& item : items)
        any_left = any_left || open_item(item, orientation);
    if (!any_left) {
        (void)mark_undone();
        return invalid("Operation has already been undone");
    }

    FileOpSummary summary;
    summary.operation_id = op.id;
    summary.operation_type = kind;
    bool stopped = false;
    std::vector<FileOperationItem> to_take;
    for (const auto& item : items) {
        if (open_item(item, orientation)) to_take.push_back(item);
    }
    for (size_t from = 0; from < to_take.size() && !stopped; from += kClaimBatch) {
        if (is_set(cancel)) {
            stopped = true;
            break;
        }
        const std::span<const FileOperationItem> batch(to_take.data() + from,
                                                       std::min(kClaimBatch, to_take.size() - from));
        CV_ASSIGN(auto claimed, claim(db, batch));
        for (size_t i = 0; i < claimed.size(); ++i) {
            if (is_set(cancel)) {
                // Claimed and not yet looked at: theirs to take back another time.
                for (size_t rest = i; rest < claimed.size(); ++rest)
                    end_undo_unchanged(db, claimed[rest].item(), std::nullopt);
                stopped = true;
                break;
            }
            auto outcome = undo_item(claimed[i].item(), claimed[i].resumed());
            if (outcome && *outcome == ItemBack::TakenByAnother) continue;
            if (outcome) {
                ++summary.reverted;
                continue;
            }
            ++summary.failed;
            if (!orientation)
                log::warn(kTarget, "Could not take a file back",
                          {{"op_id", op.id}, {"err_msg", outcome.error().message}});
            summary.errors.push_back(outcome.error().message);
        }
    }
    summary.total = summary.reverted + summary.failed;
    if (summary.failed == 0 && !stopped) {
        // Every file of it is back only once no item is left open, whoever took them back.
        CV_ASSIGN(const auto after, db.with_conn([&](db::Connection& conn) {
            return db::FileOperationRepository::get_items(conn, op.id);
        }));
        const bool open = std::any_of(after.begin(), after.end(), [&](const FileOperationItem& item) {
            return open_item(item, orientation);
        });
        if (open) {
            summary.status = summary.reverted == 0 ? FileOperationStatus::Cancelled
                                                   : FileOperationStatus::PartiallyCompleted;
            return summary;
        }
        auto marked = mark_undone();
        if (!marked) {
            summary.errors.push_back("The files are back, but the journal could not record the undo: " +
                                     marked.error().text());
            summary.status = FileOperationStatus::PartiallyCompleted;
            return summary;
        }
        summary.status = FileOperationStatus::Completed;
    } else if (stopped && summary.failed == 0) {
        // Files after the stop were never looked at: the operation stays open for them.
        summary.status =
            summary.reverted == 0 ? FileOperationStatus::Cancelled : FileOperationStatus::PartiallyCompleted;
    } else {
        summary.status =
            summary.reverted == 0 ? FileOperationStatus::Failed : FileOperationStatus::PartiallyCompleted;
    }
    return summary;
}

// Where a moved file goes back to, and the later moves under it written again for where it is now.
struct MoveBack {
    fs::path from;                                                           // where the file is
    fs::path to;                                                             // where the undo puts it
    std::vector<std::tuple<std::string, std::string, std::string>> rebased;  // item id, source, destination
};

// A move undone while later moves of the same file are still in force (the finish renames a
// photo after restoring it from Rejected/): the file is taken from where they put it, and only
// what this move changed is changed back, the folder or the name; the later moves are written
// again as if they had been made from there, so that each can still be undone alone. When a
// later move changed the same part again, undoing this one alone has no answer: none.
std::optional<MoveBack> move_back_under(const FileOperationItem& item,
                                        const std::vector<db::FileOperationRepository::LaterMove>& later) {
    const fs::path source(item.source_path);
    const fs::path destination(*item.destination_path);
    if (later.empty()) return MoveBack{destination, source, {}};
    const fs::path now(later.back().destination_path);
    const bool folder_changed = source.parent_path() != destination.parent_path();
    const bool name_changed = source.filename() != destination.filename();
    if (folder_changed && now.parent_path() != destination.parent_path()) return std::nullopt;
    if (name_changed && now.filename() != destination.filename()) return std::nullopt;
    const auto rebase = [&](const fs::path& path) {
        const fs::path folder = folder_changed && path.parent_path() == destination.parent_path()
                                    ? source.parent_path()
                                    : path.parent_path();
        return folder / (name_changed && path.filename() == destination.filename() ? source.filename()
                                                                                   : path.filename());
    };
    MoveBack back{now, rebase(now), {}};
    fs::path from = destination;
    for (const auto& move : later) {
        back.rebased.emplace_back(move.item_id, rebase(from).string(),
                                  rebase(fs::path(move.destination_path)).string());
        from = move.destination_path;
    }
    return back;
}

// Points the catalogue back at the source and rolls the item back, in one transaction; retried
// once, since the file has already moved.
Status record_moved_back(db::Database& db, const FileOperationItem& item, const MoveBack& back) {
    auto write = [&] {
        return db.with_conn([&](db::Connection& conn) -> Status {
            return db::transaction(conn, [&]() -> Status {
                for (const auto& [id, from, to] : back.rebased)
                    CV_TRY(db::FileOperationRepository::set_item_paths(conn, id, from, to));
                auto moved = db::FileOperationRepository::update_asset_file_path(
                    conn, item.asset_id, back.from.string(), back.to.string());
                // No row at the destination path: the catalogue already points elsewhere (at the
                // source, after an earlier attempt), which is no reason to keep the item open.
                if (!moved && moved.error().code != AppErrorCode::NotFound) return moved;
                return Repo::move_item(conn, item.id,
                                       {FileItemState::Undoing, FileItemState::RolledBack, {}, {}, {}, {}});
            });
        });
    };
    auto written = write();
    if (!written && !is_busy(written.error())) written = write();
    return written;
}

// Whether the file at `path` is the one the item recorded: same size and, where recorded, hash.
bool matches_record(const fs::path& path, const FileOperationItem& item) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const int64_t expected = item.destination_size.value_or(item.source_size);
    if (static_cast<int64_t>(st.st_size) != expected) return false;
    const auto& recorded = item.destination_hash ? item.destination_hash : item.source_hash;
    if (!recorded) return true;
    const auto actual = hash::compute_file_xxhash64(path);
    return actual && *actual == *recorded;
}

// The later moves of a file whose turn was just taken back record the file as the turn left it.
// Their own undo checks the file's size, which a sidecar put back changes, and a sidecar the turn
// created is gone: nothing of it is left for them to move back.
Status follow_in_later_moves(db::Connection& conn,
                             const std::vector<db::FileOperationRepository::LaterMove>& moved,
                             const std::string& path) {
    if (moved.empty()) return ok();
    struct stat st {};
    const bool present = ::stat(path.c_str(), &st) == 0;
    for (const auto& later : moved) {
        CV_TRY(Repo::move_item(
            conn, later.item_id,
            {FileItemState::Completed, present ? FileItemState::Completed : FileItemState::RolledBack,
             std::nullopt, present ? std::optional<int64_t>(st.st_size) : std::nullopt, std::nullopt,
             std::nullopt}));
    }
    return ok();
}

// Why a moved file is not where this move left it, and where it is now when the journal or the
// catalogue knows: a later move took it on (undone first, that move brings it back), or it went
// elsewhere.
std::string moved_away(db::Database& db, const FileOperationItem& item,
                       const std::vector<db::FileOperationRepository::LaterMove>& later) {
    const std::string& left = *item.destination_path;
    if (!later.empty()) {
        return "Cannot undo move: the file was moved again after this, from " + left + " to " +
               later.back().destination_path + "; undo that move first";
    }
    std::optional<std::string> now;
    if (item.file_id) {
        (void)db.with_read([&](db::Connection& conn) -> Status {
            CV_ASSIGN(const auto photo, db::AssetRepository::get_asset(conn, item.asset_id));
            if (!photo) return ok();
            for (const auto& file : photo->files) {
                if (file.id == *item.file_id && file.file_path != left && path_exists(file.file_path))
                    now = file.file_path;
            }
            return ok();
        });
    }
    if (now)
        return "Cannot undo move: the file was moved after this, from " + left + "; it is now at " + *now;
    return "Cannot undo move: the file is no longer at " + left +
           " (moved or deleted after this; the journal does not say where it went)";
}

}  // namespace

namespace {

// Takes one moved file back, its item "undoing": the outcome, or the reason the file stays.
Result<ItemBack> move_file_back(db::Database& db, const FileOperationItem& item, const CancelFlag& cancel,
                                bool resumed) {
    auto refuse = [](std::string reason) -> Result<ItemBack> {
        return AppError::make(AppErrorCode::IoError, std::move(reason));
    };
    auto recorded_back = [](const Status& recorded, const char* what) -> Result<ItemBack> {
        if (recorded) return ItemBack::Reverted;
        if (is_busy(recorded.error())) return ItemBack::TakenByAnother;
        return AppError::make(AppErrorCode::DatabaseError, what + recorded.error().text());
    };
    auto later = db.with_conn([&](db::Connection& conn) {
        return db::FileOperationRepository::later_moves(conn, item.asset_id, *item.destination_path,
                                                        item.created_at);
    });
    if (!later) return refuse("Cannot undo move: " + later.error().text());
    const auto back = move_back_under(item, *later);
    if (!back) return refuse(moved_away(db, item, *later));
    const fs::path& destination = back->from;
    const fs::path& source = back->to;
    struct stat st {};
    if (::stat(destination.c_str(), &st) != 0) {
        // An earlier attempt moved the file back but could not write the catalogue: finish that.
        if (matches_record(source, item))
            return recorded_back(record_moved_back(db, item, *back),
                                 "Moved back, but the catalogue could not be updated: ");
        if (back->rebased.empty()) return refuse(moved_away(db, item, {}));
        return refuse("Cannot undo move: the file is no longer at " + destination.string() +
                      ", where a later move put it");
    }
    if (item.destination_size && static_cast<int64_t>(st.st_size) != *item.destination_size)
        return refuse("Cannot undo move: destination file size changed: " + destination.string());
    const std::string taken = "Cannot undo move: original source path already exists: " + source.string();
    if (entry_exists(source)) {
        // An undo across volumes a crash cut off between its verified copy back and the catalogue:
        // both places hold the photo's bytes, and the catalogue still names the moved file. Once it
        // names the copy, the moved file goes.
        if (resumed && matches_record(source, item) && matches_record(destination, item)) {
            auto recorded =
                recorded_back(record_moved_back(db, item, *back), "Failed to move file back during undo: ");
            if (recorded && *recorded == ItemBack::Reverted) {
                (void)::unlink(destination.c_str());
                sync_folder(destination.parent_path());
            }
            return recorded;
        }
        return refuse(taken);
    }

    std::error_code ec;
    fs::create_directories(source.parent_path(), ec);
    // A rename on one volume is atomic: no moment with two copies or none.
    const auto renamed = rename_no_replace(destination, source);
    if (renamed == std::errc::file_exists) return refuse(taken);
    if (renamed) {
        // Another volume: a verified copy back; the moved file goes only once the catalogue
        // names the copy, so a crash in between leaves two copies rather than a stale row.
        const CancelCheck check = [&cancel] { return is_set(cancel); };
        auto copied = safe_stream_copy(destination, source, check, ExistingDestination::Refuse);
        if (!copied) {
            if (entry_exists(source) && !copied.error().details &&
                copied.error().message.rfind("Destination already exists", 0) == 0) {
                return refuse(taken);
            }
            return refuse("Failed to move file back during undo: " + copied.error().text());
        }
        auto recorded = record_moved_back(db, item, *back);
        if (!recorded) {
            // Our own copy goes again, so that the next attempt finds the place free.
            (void)::unlink(source.c_str());
            if (is_busy(recorded.error())) return ItemBack::TakenByAnother;
            return refuse("Failed to move file back during undo: " + recorded.error().text());
        }
        (void)::unlink(destination.c_str());
        sync_folder(destination.parent_path());
        return ItemBack::Reverted;
    }
    sync_folder(source.parent_path());
    sync_folder(destination.parent_path());
    // The next attempt finds the file at its old place and only writes the catalogue.
    return recorded_back(record_moved_back(db, item, *back),
                         "Moved back, but the catalogue could not be updated: ");
}

// Deletes one copied file, its item "undoing", when it is still the copy made.
Result<ItemBack> delete_copy(db::Database& db, const FileOperationItem& item) {
    auto refuse = [](std::string reason) -> Result<ItemBack> {
        return AppError::make(AppErrorCode::IoError, std::move(reason));
    };
    auto rolled_back = [&]() -> Result<ItemBack> {
        auto written = db.with_conn([&](db::Connection& conn) {
            return Repo::move_item(conn, item.id,
                                   {FileItemState::Undoing, FileItemState::RolledBack, {}, {}, {}, {}});
        });
        if (written) return ItemBack::Reverted;
        if (is_busy(written.error())) return ItemBack::TakenByAnother;
        return AppError::make(
            AppErrorCode::DatabaseError,
            "The copy is gone, but the journal could not record it: " + written.error().text());
    };
    const std::string& path = *item.destination_path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return rolled_back();
        return refuse("Cannot undo copy: unable to read metadata for destination file " + path + ": " +
                      os_error_text(errno));
    }
    if (item.destination_size && static_cast<int64_t>(st.st_size) != *item.destination_size) {
        return refuse("Cannot undo copy: destination file size mismatch for " + path + ": expected " +
                      std::to_string(*item.destination_size) + ", found " + std::to_string(st.st_size));
    }
    if (item.destination_hash) {
        const auto actual = hash::compute_file_xxhash64(path);
        if (!actual)
            return refuse("Cannot undo copy: failed to compute hash for destination file " + path +
                          ": unreadable");
        if (*actual != *item.destination_hash)
            return refuse("Cannot undo copy: destination file hash mismatch (modified after copy): " + path);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return refuse("Failed to delete copied file during undo: " + os_error_text(errno));
    sync_folder(fs::path(path).parent_path());
    return rolled_back();
}

// Begins the item's undo, runs `back` on it, and puts the item back to "completed" with the reason
// when the file stayed as it was; a failed catalogue write leaves it "undoing" for recovery.
Result<ItemBack> undo_one(db::Database& db, const FileOperationItem& item,
                          const std::function<Result<ItemBack>()>& back) {
    CV_ASSIGN(const bool mine, begin_undo(db, item));
    if (!mine) return ItemBack::TakenByAnother;
    auto outcome = back();
    if (!outcome && outcome.error().code != AppErrorCode::DatabaseError)
        end_undo_unchanged(db, item, outcome.error().message);
    return outcome;
}

}  // namespace

Result<ItemBack> take_back_move(db::Database& db, const FileOperationItem& item, const CancelFlag& cancel) {
    if (!item.destination_path) return invalid("Journal does not say where the file was moved");
    const bool resumed = item.state == FileItemState::Undoing;
    return undo_one(db, item, [&] { return move_file_back(db, item, cancel, resumed); });
}

Result<ItemBack> take_back_copy(db::Database& db, const FileOperationItem& item) {
    if (!item.destination_path) return invalid("Journal does not say where the file was copied");
    return undo_one(db, item, [&] { return delete_copy(db, item); });
}

Result<FileOpSummary> FileOperationUndo::undo_move(const FileOperation& op, const CancelFlag& cancel) {
    log::info(kTarget, "Starting Move Undo", {{"op_id", op.id}});
    auto& db = *db_;
    return walk(db, op, FileOperationType::UndoMove, cancel,
                [&](const FileOperationItem& item, bool resumed) {
                    return undo_one(db, item, [&] { return move_file_back(db, item, cancel, resumed); });
                });
}

Result<FileOpSummary> FileOperationUndo::undo_copy(const FileOperation& op, const CancelFlag& cancel) {
    log::info(kTarget, "Starting Copy Undo", {{"op_id", op.id}});
    auto& db = *db_;
    return walk(db, op, FileOperationType::UndoCopy, cancel,
                [&](const FileOperationItem& item, bool) { return take_back_copy(db, item); });
}

namespace {

// A sidecar the stars for editors were written into after its turn: the turn alone is taken back,
// the stars stay, proved by the text with both taken out hashing as the sidecar did before the turn.
Status revert_turn_under_marks(db::Database& db, const FileOperationItem& item, const std::string& path,
                               xmp::SidecarChange change, uint16_t turned, AppError refused) {
    CV_ASSIGN(const auto marks, db.with_read([&](db::Connection& conn) {
        return db::FileOperationRepository::later_marks(conn, item.asset_id, item.source_path,
                                                        item.created_at);
    }));
    const auto record = turn_record_of(item.undo_record);
    if (marks.empty() || !record) return refused;
    CV_ASSIGN(const auto text, xmp::read_sidecar(path));
    if (!text) return refused;
    auto kept = xmp::before_the_turn(*text, *record, change, turned);
    if (!kept) return refused;
    std::optional<std::string> bare = *kept;
    for (auto it = marks.rbegin(); it != marks.rend() && bare; ++it)
        bare = without_marks(*bare, *it);
    if (!bare || hash::compute_bytes_xxhash64(*bare) != record->hash) return refused;
    CV_TRY(xmp::write_sidecar(path, *kept, xmp::Placement::Replace, *text));
    CV_ASSIGN(const auto back, xmp::read_sidecar(path));
    if (!back || *back != *kept)
        return AppError::make(AppErrorCode::IoError, "The sidecar does not read back as meant");
    return ok();
}

// Puts the file back as it was before the turn; whether it was back already.
Status revert_turn_file(db::Database& db, const FileOperationItem& item, const std::string& path,
                        uint16_t previous, uint16_t turned, const std::optional<xmp::SidecarChange>& change) {
    if (!change) {
        if (!entry_exists(path)) return AppError::make(AppErrorCode::NotFound, "File not found");
        CV_ASSIGN(const auto undone, undo_exif_turn(path, previous, turned, item.undo_record));
        (void)undone;
        return ok();
    }
    // A crash after the sidecar was back, before the journal said so, leaves nothing to write.
    if (xmp::as_before_turn(path, *change, item.undo_record)) return ok();
    if (!entry_exists(path)) return AppError::make(AppErrorCode::NotFound, "File not found");
    CV_ASSIGN(const auto roots,
              db.with_read([](db::Connection& conn) { return db::LibraryRootRepository::list(conn); }));
    if (auto refused = sidecar_link_refusal(path, roots))
        return AppError::make(AppErrorCode::PermissionDenied, std::move(*refused));
    auto reverted = xmp::revert(path, *change, previous, turned, item.undo_record);
    if (reverted || *change == xmp::SidecarChange::Created) return reverted;
    return revert_turn_under_marks(db, item, path, *change, turned, std::move(reverted).error());
}

// The catalogue follows the file back in the transaction that rolls the item back: the photo's
// orientations, a sidecar the turn created, the later moves, and rotation_applied, which goes back
// with the photo's first file taken back, as the turn added it with the photo's files.
Status record_turn_undone(db::Database& db, const FileOperationItem& item, const std::string& path,
                          uint16_t previous, const std::optional<xmp::SidecarChange>& change,
                          const std::vector<db::FileOperationRepository::LaterMove>& moved) {
    return db.with_conn([&](db::Connection& conn) -> Status {
        return db::transaction(conn, [&]() -> Status {
            if (change) {
                CV_TRY(db::AssetRepository::set_raw_orientation(conn, item.asset_id, previous));
                if (*change == xmp::SidecarChange::Created && item.file_id) {
                    CV_TRY(db::AssetRepository::remove_file(conn, *item.file_id));
                }
            } else if (item.file_id) {
                CV_TRY(db::AssetRepository::set_file_orientation(conn, *item.file_id, previous));
            }
            CV_TRY(follow_in_later_moves(conn, moved, path));
            CV_ASSIGN(const bool photo_back,
                      db::FileOperationRepository::any_rolled_back(conn, item.operation_id, item.asset_id));
            if (!photo_back) {
                const uint32_t turn = turn_between(static_cast<uint16_t>(item.orientation_before.value_or(0)),
                                                   static_cast<uint16_t>(item.orientation_after.value_or(0)));
                CV_TRY(db::AssetRepository::add_rotation_applied(conn, item.asset_id, (360 - turn) % 360));
            }
            // Of two undos that took the file back, only the one whose move lands writes the
            // catalogue: the other's transaction, rotation_applied included, is rolled back.
            return Repo::move_item(conn, item.id,
                                   {FileItemState::Undoing, FileItemState::RolledBack, {}, {}, {}, {}});
        });
    });
}

}  // namespace

Result<ItemBack> take_back_turn(db::Database& db, const FileOperationItem& item) {
    // A finish moves and renames its photos after turning them: the file is taken back where
    // those later moves put it, whichever of them are still in force.
    auto moved = db.with_conn([&](db::Connection& conn) {
        return db::FileOperationRepository::later_moves(conn, item.asset_id, item.source_path,
                                                        item.created_at);
    });
    if (!moved) {
        return AppError::make(AppErrorCode::DatabaseError, "Failed to read where the file went for item " +
                                                               item.id + ": " + moved.error().text());
    }
    const std::string path = moved->empty() ? item.source_path : moved->back().destination_path;
    auto failed = [&](AppErrorCode code, std::string message) -> AppError {
        log::warn(kTarget, "Orientation undo skipped file", {{"path", path}, {"err_msg", message}});
        return AppError::make(code, path + ": " + message);
    };
    const int64_t before = item.orientation_before.value_or(0);
    if (before < 1 || before > 8 || !item.orientation_after)
        return failed(AppErrorCode::InvalidInput, "Journal has no previous orientation for this file");
    const auto previous = static_cast<uint16_t>(before);
    std::optional<xmp::SidecarChange> change;
    if (item.file_role == model::FileRole::Sidecar) {
        change = item.sidecar_change ? xmp::change_from_word(*item.sidecar_change) : std::nullopt;
        if (!change || *item.orientation_after < 0 || *item.orientation_after > 0xFFFF)
            return failed(AppErrorCode::InvalidInput, "Journal does not say what was done to the sidecar");
    } else if (*item.orientation_after < 1 || *item.orientation_after > 8) {
        return failed(AppErrorCode::InvalidInput, "Journal has no written orientation for this file");
    }
    const auto turned = static_cast<uint16_t>(*item.orientation_after);
    return undo_one(db, item, [&]() -> Result<ItemBack> {
        auto put = revert_turn_file(db, item, path, previous, turned, change);
        if (!put)
            return failed(
                put.error().code == AppErrorCode::DatabaseError ? AppErrorCode::IoError : put.error().code,
                put.error().message);
        auto recorded = record_turn_undone(db, item, path, previous, change, *moved);
        if (recorded) return ItemBack::Reverted;
        if (is_busy(recorded.error())) return ItemBack::TakenByAnother;
        return failed(AppErrorCode::DatabaseError,
                      "Failed to revert DB orientation for item " + item.id + ": " + recorded.error().text());
    });
}

Result<ItemBack> take_back_marks(db::Database& db, const FileOperationItem& item) {
    auto moved = db.with_conn([&](db::Connection& conn) {
        return db::FileOperationRepository::later_moves(conn, item.asset_id, item.source_path,
                                                        item.created_at);
    });
    if (!moved) {
        return AppError::make(AppErrorCode::DatabaseError, "Failed to read where the file went for item " +
                                                               item.id + ": " + moved.error().text());
    }
    const std::string path = moved->empty() ? item.source_path : moved->back().destination_path;
    return undo_one(db, item, [&]() -> Result<ItemBack> {
        auto put = revert_marks(path, item.file_role, item.undo_record);
        if (!put) {
            log::warn(kTarget, "Stars undo skipped file", {{"path", path}, {"err_msg", put.error().message}});
            return AppError::make(AppErrorCode::IoError, path + ": " + put.error().message);
        }
        auto recorded = db.with_conn([&](db::Connection& conn) -> Status {
            return db::transaction(conn, [&]() -> Status {
                if (creates_sidecar(item.undo_record) && item.file_id)
                    CV_TRY(db::AssetRepository::remove_file(conn, *item.file_id));
                CV_TRY(follow_in_later_moves(conn, *moved, path));
                return Repo::move_item(conn, item.id,
                                       {FileItemState::Undoing, FileItemState::RolledBack, {}, {}, {}, {}});
            });
        });
        if (recorded) return ItemBack::Reverted;
        if (is_busy(recorded.error())) return ItemBack::TakenByAnother;
        return AppError::make(AppErrorCode::DatabaseError, "Failed to record the stars undone for item " +
                                                               item.id + ": " + recorded.error().text());
    });
}

Result<FileOpSummary> FileOperationUndo::undo_marks(const FileOperation& op, const CancelFlag& cancel) {
    log::info(kTarget, "Starting Stars Undo", {{"op_id", op.id}});
    auto& db = *db_;
    return walk(db, op, FileOperationType::UndoEditorMarks, cancel,
                [&](const FileOperationItem& item, bool) { return take_back_marks(db, item); });
}

Result<FileOpSummary> FileOperationUndo::undo_orientation(const FileOperation& op, const CancelFlag& cancel) {
    log::info(kTarget, "Starting Orientation Undo", {{"op_id", op.id}});
    auto& db = *db_;
    return walk(db, op, FileOperationType::UndoOrientation, cancel,
                [&](const FileOperationItem& item, bool) { return take_back_turn(db, item); });
}

}  // namespace corvane::core::file_ops
