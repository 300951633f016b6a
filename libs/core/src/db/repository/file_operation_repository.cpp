// The journal's states and the moves between them. Every change of an item's state or an
// operation's status is one of these, written as a compare-and-set on the state its writer saw
// (UPDATE ... WHERE id = ? AND state = ?), so that a second writer who raced the first (a double
// click, a second page, a retry, recovery) finds the row moved and does nothing.
//
//  item          | may move to                          | who moves it
//  --------------+--------------------------------------+--------------------------------------------
//  pending       | running, completed, failed, cancelled | the writer doing the file; start-up recovery
//  running       | completed, failed, cancelled          | the writer; start-up recovery
//  completed     | undoing                               | an undo, before it touches the file
//                | rolled_back                           | an undo that took this file back with
//                |                                       | another item's (a later move of a turned
//                |                                       | file whose sidecar went with the turn)
//                | failed                                | start-up recovery putting a half-turned
//                |                                       | photo back whole
//  undoing       | rolled_back                           | the undo, with the catalogue, once the
//                |                                       | file is back
//                | completed                             | the undo, when the file could not be put
//                |                                       | back and was left as it was
//  failed        | completed, failed                     | start-up recovery finding the file done;
//  cancelled     | completed, failed                     | a later reason
//  rolled_back   | -                                     |
//
//  Any state may also "move" to itself: the item's other columns are written, still guarded by it.
//
//  operation           | may move to
//  --------------------+--------------------------------------------------------------------------
//  pending             | running, failed, cancelled
//  running             | cancelling, completed, partially_completed, failed, cancelled, recoverable
//  cancelling          | cancelled, completed, partially_completed, failed, recoverable
//  completed,          | cancelled (undone)
//  partially_completed,|
//  failed, recoverable |
//  cancelled           | -
#include "corvane/core/db/repository/file_operation_repository.hpp"

#include <unordered_set>

#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/time.hpp"

namespace corvane::core::db {

using model::FileItemState;
using model::FileOperation;
using model::FileOperationItem;
using model::FileOperationStatus;

namespace {

// The order is shared by the binds in create_operation and the indexes in read_operation, so a new
// column has to be added in all three places, along with one more placeholder. The session, run,
// section and created folder are not in the list; they are written and read by their own
// statements.
constexpr std::string_view kOperationColumns =
    "id, operation_type, status, source_dir, destination_dir, total_assets, processed_assets, total_files, "
    "processed_files, total_bytes, processed_bytes, error_message, created_at, started_at, finished_at, "
    "version";
// Shared in the same way by insert_items and read_item_at. interrupted_undos spells out the same
// 19 columns with a table prefix and must be kept in this order too.
constexpr std::string_view kItemColumns =
    "id, operation_id, asset_id, file_id, file_role, source_path, destination_path, source_size, "
    "source_hash, "
    "destination_size, destination_hash, state, error_message, created_at, updated_at, undo_record, "
    "orientation_before, orientation_after, sidecar_change";

// An unrecognised type word falls back to Unknown and an unrecognised status word to Pending, so
// one odd row does not stop a whole listing. Such a row still cannot be moved from Pending,
// because the guard in move_operation compares the word that is actually stored.
Result<FileOperation> read_operation(Statement& stmt) {
    auto row = stmt.row();
    FileOperation op;
    op.id = row.text(0);
    op.operation_type = model::from_word_or(row.text(1), model::FileOperationType::Unknown);
    op.status = model::from_word_or(row.text(2), FileOperationStatus::Pending);
    op.source_dir = row.opt_text(3);
    op.destination_dir = row.opt_text(4);
    op.total_assets = row.u32(5);
    op.processed_assets = row.u32(6);
    op.total_files = row.u32(7);
    op.processed_files = row.u32(8);
    op.total_bytes = row.u64(9);
    op.processed_bytes = row.u64(10);
    op.error_message = row.opt_text(11);
    op.created_at = row.i64(12);
    op.started_at = row.opt_i64(13);
    op.finished_at = row.opt_i64(14);
    op.version = row.u32(15);
    CV_TRY(row.status());
    return op;
}

// The item columns from `base` on (kItemColumns, in their order).
Result<FileOperationItem> read_item_at(Statement& stmt, int base) {
    // `base` lets a query put columns of its own in front: interrupted_undos has the operation
    // type in column 0 and passes 1, so the item's id is read from column 1 and its sidecar change
    // from column 19.
    auto row = stmt.row();
    FileOperationItem item;
    item.id = row.text(base + 0);
    item.operation_id = row.text(base + 1);
    item.asset_id = row.text(base + 2);
    item.file_id = row.opt_text(base + 3);
    item.file_role = model::from_word_or(row.text(base + 4), model::FileRole::Raster);
    item.source_path = row.text(base + 5);
    item.destination_path = row.opt_text(base + 6);
    item.source_size = row.i64(base + 7);
    item.source_hash = row.opt_text(base + 8);
    item.destination_size = row.opt_i64(base + 9);
    item.destination_hash = row.opt_text(base + 10);
    item.state = model::from_word_or(row.text(base + 11), FileItemState::Pending);
    item.error_message = row.opt_text(base + 12);
    item.created_at = row.i64(base + 13);
    item.updated_at = row.i64(base + 14);
    item.undo_record = row.opt_text(base + 15);
    item.orientation_before = row.opt_i64(base + 16);
    item.orientation_after = row.opt_i64(base + 17);
    item.sidecar_change = row.opt_text(base + 18);
    CV_TRY(row.status());
    return item;
}

Result<FileOperationItem> read_item(Statement& stmt) {
    return read_item_at(stmt, 0);
}

// One UPDATE that must touch a row; none touched is NOT_FOUND for that kind and id.
Status update_one(Connection& conn, Statement& stmt, std::string_view kind, const std::string& id) {
    // The count belongs to the last write on the connection, so nothing else may be written
    // between the run and the check. SQLite counts matched rows even when the values stay the
    // same, so writing an unchanged value is not mistaken for a missing row.
    CV_TRY(stmt.run());
    if (conn.changes() == 0) return AppError::not_found(kind, id);
    return ok();
}

}  // namespace

// Writes the operation exactly as given, including its status. The move rules do not apply, since
// a new row has no earlier status to guard. No session or run is attached here; create_journalled
// or the setters do that.
Status FileOperationRepository::create_operation(Connection& conn, const FileOperation& op) {
    CV_ASSIGN(auto stmt,
              conn.prepare(std::string("INSERT INTO file_operations (") + std::string(kOperationColumns) +
                           ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    stmt.bind(1, op.id)
        .bind(2, model::to_word(op.operation_type))
        .bind(3, model::to_word(op.status))
        .bind(4, op.source_dir)
        .bind(5, op.destination_dir)
        .bind(6, op.total_assets)
        .bind(7, op.processed_assets)
        .bind(8, op.total_files)
        .bind(9, op.processed_files)
        .bind(10, op.total_bytes)
        .bind(11, op.processed_bytes)
        .bind(12, op.error_message)
        .bind(13, op.created_at)
        .bind(14, op.started_at)
        .bind(15, op.finished_at)
        .bind(16, op.version);
    return stmt.run();
}

namespace {

// Prepares once and runs the statement for each item. It opens no transaction of its own and stops
// at the first item that fails, so keeping the batch whole is left to the caller's transaction.
Status insert_items(Connection& conn, const std::vector<FileOperationItem>& items) {
    CV_ASSIGN(auto stmt,
              conn.prepare(std::string("INSERT INTO file_operation_items (") + std::string(kItemColumns) +
                           ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    for (const auto& item : items) {
        // SQLite refuses new bindings on a statement that has been run and not reset, so the
        // second item would fail without this.
        CV_TRY(stmt.reset());
        stmt.bind(1, item.id)
            .bind(2, item.operation_id)
            .bind(3, item.asset_id)
            .bind(4, item.file_id)
            .bind(5, model::to_word(item.file_role))
            .bind(6, item.source_path)
            .bind(7, item.destination_path)
            .bind(8, item.source_size)
            .bind(9, item.source_hash)
            .bind(10, item.destination_size)
            .bind(11, item.destination_hash)
            .bind(12, model::to_word(item.state))
            .bind(13, item.error_message)
            .bind(14, item.created_at)
            .bind(15, item.updated_at)
            .bind(16, item.undo_record)
            .bind(17, item.orientation_before)
            .bind(18, item.orientation_after)
            .bind(19, item.sidecar_change);
        CV_TRY(stmt.run());
    }
    return ok();
}

}  // namespace

Status FileOperationRepository::create_items(Connection& conn, const std::vector<FileOperationItem>& items) {
    // With nothing to write, no transaction is opened.
    if (items.empty()) return ok();
    return transaction(conn, [&]() -> Status { return insert_items(conn, items); });
}

// Writes the operation, its tag and its items in one transaction, so that no reader finds an
// operation whose items are not there yet. The first failing step ends the sequence.
Status FileOperationRepository::create_journalled(Connection& conn, const FileOperation& op,
                                                  const model::OperationTag& tag,
                                                  const std::vector<FileOperationItem>& items) {
    return transaction(conn, [&]() -> Status {
        CV_TRY(create_operation(conn, op));
        // The tag columns are outside kOperationColumns, so they are filled in by a second
        // statement on the row just inserted.
        CV_ASSIGN(auto stmt,
                  conn.prepare("UPDATE file_operations SET session_id = ?, run_id = ?, section = ?, "
                               "created_dir = ? WHERE id = ?"));
        stmt.bind(1, tag.session_id)
            .bind(2, tag.run_id)
            .bind(3, tag.section)
            .bind(4, tag.created_dir)
            .bind(5, op.id);
        CV_TRY(stmt.run());
        // Calls insert_items directly because create_items would open another transaction inside
        // this one.
        return insert_items(conn, items);
    });
}

// An unknown id gives an empty optional, and the caller decides whether that is an error.
Result<std::optional<FileOperation>> FileOperationRepository::get_operation(Connection& conn,
                                                                            const std::string& id) {
    CV_ASSIGN(auto stmt, conn.prepare(std::string("SELECT ") + std::string(kOperationColumns) +
                                      " FROM file_operations WHERE id = ?"));
    stmt.bind(1, id);
    CV_ASSIGN(const bool found, stmt.step());
    if (!found) return std::optional<FileOperation>{};
    CV_ASSIGN(auto op, read_operation(stmt));
    return std::optional<FileOperation>(std::move(op));
}

// Items written in one batch can share a millisecond, so rowid keeps them in the order in which
// they were inserted.
Result<std::vector<FileOperationItem>> FileOperationRepository::get_items(Connection& conn,
                                                                          const std::string& operation_id) {
    CV_ASSIGN(
        auto stmt,
        conn.prepare(std::string("SELECT ") + std::string(kItemColumns) +
                     " FROM file_operation_items WHERE operation_id = ? ORDER BY created_at ASC, rowid ASC"));
    stmt.bind(1, operation_id);
    return collect_rows(stmt, read_item);
}

// Finds operations that had started and not reached an end, oldest first. Pending ones are not
// included. An interrupted undo does not show here either, as it is recorded on the items;
// interrupted_undos finds those.
Result<std::vector<FileOperation>> FileOperationRepository::get_incomplete_operations(Connection& conn) {
    CV_ASSIGN(auto stmt, conn.prepare(std::string("SELECT ") + std::string(kOperationColumns) +
                                      " FROM file_operations WHERE status IN ('running', 'cancelling') "
                                      "ORDER BY created_at ASC"));
    return collect_rows(stmt, read_operation);
}

// Answers from the two states alone and reads no database. It only says that a move is legal; that
// the row is really in `from` is settled by the guarded UPDATE in move_item or
// move_operation_items. A change here must be matched by the table at the top.
bool FileOperationRepository::item_move_allowed(FileItemState from, FileItemState to) {
    using S = FileItemState;
    // Tested before the switch, so even a rolled back item may have its other columns rewritten,
    // although the switch allows it no move.
    if (from == to) return true;
    switch (from) {
        case S::Pending:
            return to == S::Running || to == S::Completed || to == S::Failed || to == S::Cancelled;
        case S::Running:
            return to == S::Completed || to == S::Failed || to == S::Cancelled;
        case S::Completed:
            return to == S::Undoing || to == S::RolledBack || to == S::Failed;
        case S::Undoing:
            return to == S::RolledBack || to == S::Completed;
        case S::Failed:
        case S::Cancelled:
            return to == S::Completed || to == S::Failed;
        case S::RolledBack:
            return false;
    }
    // Reached only by a value outside the enumeration. The switch has no default, which lets the
    // compiler warn when a new state is not handled.
    return false;
}

namespace {

constexpr std::string_view kJournalTarget = "corvane_core::db::file_operations";

// Why a compare-and-set touched no row: the row is gone, or another writer moved it first.
AppError refused_move(Connection& conn, std::string_view table, std::string_view column,
                      std::string_view kind, const std::string& id, std::string_view from,
                      std::string_view to) {
    // Runs only after an UPDATE has touched nothing, to tell a missing row from one in another
    // state. The table and column names become part of the SQL text, so they must be fixed words
    // from the code; only the id is bound.
    auto stmt = conn.prepare(std::string("SELECT ") + std::string(column) + " FROM " + std::string(table) +
                             " WHERE id = ?");
    std::optional<std::string> now;
    if (stmt) {
        stmt->bind(1, id);
        if (auto found = stmt->step(); found && *found) now = stmt->row().text(0);
    }
    // Also the answer when the lookup itself could not be carried out, since `now` is then still
    // empty.
    if (!now) return AppError::not_found(kind, id);
    log::warn(kJournalTarget, "Journal move refused: another writer moved it first",
              {{"kind", std::string(kind)},
               {"id", id},
               {"from", std::string(from)},
               {"to", std::string(to)},
               {"now", *now}});
    // Busy lets the caller tell a lost race from a missing row. If one writer has moved an item
    // from pending to running, a second one trying pending to cancelled is told that the item is
    // running and no longer pending.
    return AppError::make(AppErrorCode::Busy, std::string(kind) + " " + id + " is " + *now + ", no longer " +
                                                  std::string(from) + ": another change took it");
}

// A pair outside the move table is a mistake in the calling code, not a race, so it is logged as
// an error and returned as InternalError. It is raised before any SQL runs, so the row is
// unchanged.
AppError illegal_move(std::string_view kind, const std::string& id, std::string_view from,
                      std::string_view to) {
    log::error(
        kJournalTarget, "Journal move refused: not a legal move",
        {{"kind", std::string(kind)}, {"id", id}, {"from", std::string(from)}, {"to", std::string(to)}});
    return AppError::make(AppErrorCode::InternalError, std::string(kind) + " " + id + " cannot move from " +
                                                           std::string(from) + " to " + std::string(to));
}

}  // namespace

// Makes one guarded move in three steps: the pair is checked against the table, the UPDATE runs
// only where the stored state still equals `from`, and the number of changed rows tells whether
// this writer won. The caller passes the state it saw, not the one it hopes for.
Status FileOperationRepository::move_item(Connection& conn, const std::string& item_id,
                                          const ItemMove& move) {
    const auto from = model::to_word(move.from);
    const auto to = model::to_word(move.to);
    if (!item_move_allowed(move.from, move.to)) return illegal_move("FileOperationItem", item_id, from, to);
    // Run for every file of a large operation, often many in one transaction.
    CV_ASSIGN(auto stmt, conn.prepare_cached("UPDATE file_operation_items SET state = ?, "
                                             "destination_path = COALESCE(?, destination_path), "
                                             "destination_size = COALESCE(?, destination_size), "
                                             "destination_hash = COALESCE(?, destination_hash), "
                                             "error_message = ?, updated_at = ? WHERE id = ? AND state = ?"));
    // Destination values left empty keep what is stored, so a later move need not repeat them, and
    // they cannot be cleared this way. The error is written as given: a move without one removes
    // the earlier message. The last parameter is the guard on the old state.
    stmt->bind(1, to)
        .bind(2, move.destination_path)
        .bind(3, move.destination_size)
        .bind(4, move.destination_hash)
        .bind(5, move.error)
        .bind(6, now_ms())
        .bind(7, item_id)
        .bind(8, from);
    CV_TRY(stmt->run());
    // A lost race is reported and not retried here, because the caller's view of the file is out
    // of date.
    if (conn.changes() == 0)
        return refused_move(conn, "file_operation_items", "state", "FileOperationItem", item_id, from, to);
    return ok();
}

// Moves all items of one operation that are in `from` with a single statement, and clears their
// error messages. `expected` is the number the caller counted beforehand; zero items expected and
// zero found is a success.
Status FileOperationRepository::move_operation_items(Connection& conn, const std::string& operation_id,
                                                     model::FileItemState from, model::FileItemState to,
                                                     int64_t expected) {
    const auto from_word = model::to_word(from);
    const auto to_word = model::to_word(to);
    if (!item_move_allowed(from, to))
        return illegal_move("FileOperationItem", operation_id, from_word, to_word);
    CV_ASSIGN(auto stmt, conn.prepare("UPDATE file_operation_items SET state = ?, error_message = NULL, "
                                      "updated_at = ? WHERE operation_id = ? AND state = ?"));
    stmt.bind(1, to_word).bind(2, now_ms()).bind(3, operation_id).bind(4, from_word);
    CV_TRY(stmt.run());
    // If 12 were expected and 11 were found, another writer had taken one. Those 11 rows are
    // already changed when Busy is returned, so the caller needs a surrounding transaction that it
    // rolls back on this error.
    if (conn.changes() == expected) return ok();
    log::warn(kJournalTarget, "Journal move refused: another writer moved items first",
              {{"op_id", operation_id},
               {"from", std::string(from_word)},
               {"to", std::string(to_word)},
               {"expected", expected},
               {"found", conn.changes()}});
    return AppError::make(AppErrorCode::Busy, "The items of operation " + operation_id + " are no longer " +
                                                  std::string(from_word) +
                                                  " as expected: another change took them");
}

// Brings the catalogue in line with a file that has a new path. The journal item is left alone;
// its paths are changed by set_item_paths.
Status FileOperationRepository::update_asset_file_path(Connection& conn, const std::string& asset_id,
                                                       const std::string& old_path,
                                                       const std::string& new_path) {
    // The old path alone identifies the row (it is unique), whoever the caller thinks owns it.
    // Cached: run for every file a move or a rename carries, often many in one transaction.
    CV_ASSIGN(auto stmt, conn.prepare_cached("UPDATE asset_files SET file_path = ?, modified_at = ? "
                                             "WHERE (asset_id = ? AND file_path = ?) OR file_path = ?"));
    stmt->bind(1, new_path).bind(2, now_ms()).bind(3, asset_id).bind(4, old_path).bind(5, old_path);
    // The error names the old path, since that is the key the row was looked up by.
    return update_one(conn, *stmt, "AssetFile", old_path);
}

// The counterpart of item_move_allowed for a whole operation. It also judges the pair alone, and
// move_operation adds the guard on the stored status.
bool FileOperationRepository::operation_move_allowed(FileOperationStatus from, FileOperationStatus to) {
    using S = FileOperationStatus;
    // Unlike a rolled back item, a cancelled operation may not even be rewritten in place, so its
    // finish time and message stay fixed.
    if (from == to) return from != S::Cancelled;
    switch (from) {
        case S::Pending:
            return to == S::Running || to == S::Failed || to == S::Cancelled;
        case S::Running:
            // Staying in Running was answered above, so this allows every other status except
            // going back to Pending.
            return to != S::Pending;
        case S::Cancelling:
            // Once cancelling has been asked for, the operation cannot return to Running. It may
            // still end as completed or failed if the work finished before the request took
            // effect.
            return to != S::Pending && to != S::Running;
        case S::Completed:
        case S::PartiallyCompleted:
        case S::Failed:
        case S::Recoverable:
            // An ended operation never runs again. The one move left marks it as undone, and a
            // second such move fails because Cancelled accepts none.
            return to == S::Cancelled;
        case S::Cancelled:
            return false;
    }
    return false;
}

// Works like move_item for the operation's row, but the columns written along with the status
// depend on the target.
Status FileOperationRepository::move_operation(Connection& conn, const std::string& id,
                                               FileOperationStatus from, FileOperationStatus to,
                                               const std::optional<std::string>& error) {
    const auto from_word = model::to_word(from);
    const auto word = model::to_word(to);
    if (!operation_move_allowed(from, to)) return illegal_move("FileOperation", id, from_word, word);
    // The choice for targets that neither start nor end the work: only the message is written, and
    // both times stay as they are.
    std::string_view set = "error_message = ?2";
    switch (to) {
        case FileOperationStatus::Running:
            // The message is not part of this set, so an `error` passed with a move to Running is
            // not stored. Moving from Running to Running sets the start time again.
            set = "started_at = ?3";
            break;
        case FileOperationStatus::Cancelled:
        case FileOperationStatus::Completed:
        case FileOperationStatus::PartiallyCompleted:
        case FileOperationStatus::Failed:
            // An empty `error` clears an earlier message. When a completed operation is later
            // undone, its finish time becomes the time of the undo.
            set = "finished_at = ?3, error_message = ?2";
            break;
        case FileOperationStatus::Pending:
        case FileOperationStatus::Cancelling:
        case FileOperationStatus::Recoverable:
            break;
    }
    CV_ASSIGN(auto stmt, conn.prepare("UPDATE file_operations SET status = ?1, " + std::string(set) +
                                      " WHERE id = ?4 AND status = ?5"));
    // All five values are bound whichever set was chosen. Because the text always uses ?5, SQLite
    // accepts a bind to a lower number that the chosen set leaves out, such as ?2 for Running or
    // ?3 for Cancelling.
    stmt.bind(1, word).bind(2, error).bind(3, now_ms()).bind(4, id).bind(5, from_word);
    CV_TRY(stmt.run());
    if (conn.changes() == 0)
        return refused_move(conn, "file_operations", "status", "FileOperation", id, from_word, word);
    return ok();
}

// Replaces both totals whatever the status is. The byte total is not touched here, and an unknown
// id is NOT_FOUND.
Status FileOperationRepository::update_operation_totals(Connection& conn, const std::string& id,
                                                        uint32_t total_assets, uint32_t total_files) {
    CV_ASSIGN(auto stmt,
              conn.prepare("UPDATE file_operations SET total_assets = ?, total_files = ? WHERE id = ?"));
    stmt.bind(1, total_assets).bind(2, total_files).bind(3, id);
    return update_one(conn, stmt, "FileOperation", id);
}

// The counts are absolute, not steps to add, so repeating a report does no harm, while reports in
// the wrong order would set the progress back. The status is neither checked nor changed.
Status FileOperationRepository::update_operation_progress(Connection& conn, const std::string& id,
                                                          uint32_t processed_assets, uint32_t processed_files,
                                                          uint64_t processed_bytes) {
    CV_ASSIGN(auto stmt, conn.prepare("UPDATE file_operations SET processed_assets = ?, processed_files = ?, "
                                      "processed_bytes = ? WHERE id = ?"));
    stmt.bind(1, processed_assets).bind(2, processed_files).bind(3, processed_bytes).bind(4, id);
    return update_one(conn, stmt, "FileOperation", id);
}

Status FileOperationRepository::set_session(Connection& conn, const std::string& id,
                                            const std::string& session_id) {
    CV_ASSIGN(auto stmt, conn.prepare("UPDATE file_operations SET session_id = ? WHERE id = ?"));
    stmt.bind(1, session_id).bind(2, id);
    // The result is only that of the statement: an unknown id changes nothing and is no error,
    // unlike in the methods that go through update_one.
    return stmt.run();
}

// Both columns are written together, so an empty run_id removes the stored run rather than keeping
// it.
Status FileOperationRepository::set_run(Connection& conn, const std::string& id,
                                        const std::optional<std::string>& run_id,
                                        const std::string& section) {
    CV_ASSIGN(auto stmt, conn.prepare("UPDATE file_operations SET run_id = ?, section = ? WHERE id = ?"));
    stmt.bind(1, run_id).bind(2, section).bind(3, id);
    return stmt.run();
}

// Collects the undo records of editor marks written to this asset at this path since the given
// time, that time included, from oldest to newest. Items still in undoing count as well, because
// their undo has not been confirmed. An item without a record is left out, as it holds nothing to
// return.
Result<std::vector<std::string>> FileOperationRepository::later_marks(Connection& conn,
                                                                      const std::string& asset_id,
                                                                      const std::string& path,
                                                                      int64_t since) {
    CV_ASSIGN(
        auto stmt,
        conn.prepare("SELECT i.undo_record FROM file_operation_items i "
                     "JOIN file_operations o ON o.id = i.operation_id "
                     "WHERE i.asset_id = ? AND i.source_path = ? AND i.state IN ('completed', 'undoing') "
                     "AND i.undo_record IS NOT NULL AND o.operation_type = 'editor_marks' "
                     "AND i.created_at >= ? ORDER BY i.created_at, i.rowid"));
    stmt.bind(1, asset_id).bind(2, path).bind(3, since);
    std::vector<std::string> out;
    for (;;) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) return out;
        auto row = stmt.row();
        auto record = row.text(0);
        CV_TRY(row.status());
        out.push_back(std::move(record));
    }
}

// Follows the file from move to move and returns the hops in order. With A to B at time 10 and B
// to C at time 20, a start at A since 5 gives B and then C. Each query takes only the earliest
// matching move, and the next one starts from its destination. A file that was never moved on
// gives an empty list.
Result<std::vector<FileOperationRepository::LaterMove>> FileOperationRepository::later_moves(
    Connection& conn, const std::string& asset_id, const std::string& path, int64_t since) {
    // Copies leave the file where it was, and an undone move's items are rolled back: neither
    // takes the file on.
    CV_ASSIGN(auto stmt,
              conn.prepare("SELECT i.id, i.destination_path, i.created_at FROM file_operation_items i "
                           "JOIN file_operations o ON o.id = i.operation_id "
                           "WHERE i.asset_id = ? AND i.source_path = ? AND i.state = 'completed' "
                           "AND i.destination_path IS NOT NULL AND i.destination_path <> i.source_path "
                           "AND o.operation_type = 'move' AND o.status <> 'cancelled' AND i.created_at >= ? "
                           "ORDER BY i.created_at, i.rowid LIMIT 1"));
    std::vector<LaterMove> out;
    std::string at = path;
    // The starting path counts as passed already: with A to B and then B to A, the result holds
    // only B.
    std::unordered_set<std::string> seen{at};
    // A journal that leads back to a path it passed stops there instead of going round.
    for (;;) {
        // The one statement serves every hop, and it has to be reset before the new path and time
        // are bound.
        CV_TRY(stmt.reset());
        stmt.bind(1, asset_id).bind(2, at).bind(3, since);
        CV_ASSIGN(const bool found, stmt.step());
        if (!found) return out;
        auto row = stmt.row();
        auto id = row.text(0);
        auto destination = row.text(1);
        const int64_t created = row.i64(2);
        CV_TRY(row.status());
        // insert reports whether the path was new. A path seen before ends the walk, and that last
        // hop is not added.
        if (!seen.insert(destination).second) return out;
        // Copied here because the push below moves the string away.
        at = destination;
        // Raises the lower bound to this hop's time, so that the next query cannot pick up a move
        // from the same path made before the file arrived there. An equal time still counts.
        since = created;
        out.push_back({std::move(id), std::move(destination)});
    }
}

// Replaces both paths without looking at the item's state, so there is no protection against a
// second writer as in move_item. The state itself stays the same.
Status FileOperationRepository::set_item_paths(Connection& conn, const std::string& item_id,
                                               const std::string& source_path,
                                               const std::string& destination_path) {
    CV_ASSIGN(auto stmt,
              conn.prepare("UPDATE file_operation_items SET source_path = ?, destination_path = ?, "
                           "updated_at = ? WHERE id = ?"));
    stmt.bind(1, source_path).bind(2, destination_path).bind(3, now_ms()).bind(4, item_id);
    return update_one(conn, stmt, "FileOperationItem", item_id);
}

// Can set or change the folder after the operation exists; create_journalled writes the same
// column at creation. An unknown id is no error.
Status FileOperationRepository::set_created_dir(Connection& conn, const std::string& id,
                                                const std::string& folder) {
    CV_ASSIGN(auto stmt, conn.prepare("UPDATE file_operations SET created_dir = ? WHERE id = ?"));
    stmt.bind(1, folder).bind(2, id);
    return stmt.run();
}

// An unknown operation and one with no folder recorded both give an empty result.
Result<std::optional<std::string>> FileOperationRepository::created_dir(Connection& conn,
                                                                        const std::string& id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT created_dir FROM file_operations WHERE id = ?"));
    stmt.bind(1, id);
    CV_ASSIGN(const bool found, stmt.step());
    if (!found) return std::optional<std::string>{};
    auto row = stmt.row();
    auto folder = row.opt_text(0);
    CV_TRY(row.status());
    return folder;
}

// True as soon as one item of the asset in this operation is rolled back, even if the asset's
// other items are not.
Result<bool> FileOperationRepository::any_rolled_back(Connection& conn, const std::string& operation_id,
                                                      const std::string& asset_id) {
    CV_ASSIGN(auto stmt,
              conn.prepare("SELECT EXISTS (SELECT 1 FROM file_operation_items WHERE operation_id = ? "
                           "AND asset_id = ? AND state = 'rolled_back')"));
    stmt.bind(1, operation_id).bind(2, asset_id);
    CV_ASSIGN(const bool found, stmt.step());
    // SELECT EXISTS yields one row holding 0 or 1, so the answer lies in the value and not in
    // whether a row was found.
    if (!found) return false;
    auto row = stmt.row();
    const bool any = row.i64(0) != 0;
    CV_TRY(row.status());
    return any;
}

// Finds the items an undo had claimed but neither finished nor handed back, in the order they were
// created. An item enters undoing before its file is touched, so the file may be at its old place
// or its new one. The operation's type comes along because it is stored only on the operation.
Result<std::vector<FileOperationRepository::InterruptedUndo>> FileOperationRepository::interrupted_undos(
    Connection& conn) {
    CV_ASSIGN(auto stmt,
              conn.prepare(
                  "SELECT o.operation_type, i.id, i.operation_id, i.asset_id, i.file_id, i.file_role, "
                  "i.source_path, i.destination_path, i.source_size, i.source_hash, i.destination_size, "
                  "i.destination_hash, i.state, i.error_message, i.created_at, i.updated_at, i.undo_record, "
                  "i.orientation_before, i.orientation_after, i.sidecar_change "
                  "FROM file_operation_items i JOIN file_operations o ON o.id = i.operation_id "
                  "WHERE i.state = 'undoing' ORDER BY i.created_at, i.rowid"));
    std::vector<InterruptedUndo> out;
    for (;;) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) return out;
        InterruptedUndo one;
        one.operation_type = model::from_word_or(stmt.row().text(0), model::FileOperationType::Unknown);
        // Starts at 1 because column 0 of this query is the operation type.
        CV_ASSIGN(one.item, read_item_at(stmt, 1));
        out.push_back(std::move(one));
    }
}

// Gives an empty result both for an unknown operation and for one without a section.
Result<std::optional<std::string>> FileOperationRepository::section(Connection& conn, const std::string& id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT section FROM file_operations WHERE id = ?"));
    stmt.bind(1, id);
    CV_ASSIGN(const bool found, stmt.step());
    if (!found) return std::optional<std::string>{};
    auto row = stmt.row();
    auto section = row.opt_text(0);
    CV_TRY(row.status());
    return section;
}

// Changes this one counter and leaves the file and byte counts alone, unlike
// update_operation_progress. An unknown id is no error here.
Status FileOperationRepository::set_processed_assets(Connection& conn, const std::string& id,
                                                     uint64_t processed_assets) {
    CV_ASSIGN(auto stmt, conn.prepare("UPDATE file_operations SET processed_assets = ? WHERE id = ?"));
    // SQLite integers are signed and 64 bits wide, hence the cast.
    stmt.bind(1, static_cast<int64_t>(processed_assets)).bind(2, id);
    return stmt.run();
}

// An asset can have several items in one operation, so DISTINCT lists it once. One rolled back
// item is enough, which is the same test any_rolled_back makes for a single asset.
Result<std::vector<std::string>> FileOperationRepository::rolled_back_assets(
    Connection& conn, const std::string& operation_id) {
    CV_ASSIGN(auto stmt, conn.prepare("SELECT DISTINCT asset_id FROM file_operation_items "
                                      "WHERE operation_id = ? AND state = 'rolled_back'"));
    stmt.bind(1, operation_id);
    return collect_texts(stmt);
}

}  // namespace corvane::core::db
