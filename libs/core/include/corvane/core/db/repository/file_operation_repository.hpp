// The file-operation journal: written before and while files change on disk, so that every
// operation can be undone and one cut short by a crash is settled at the next start.
//
// An operation row is never deleted. Its status follows its writer; one still "running" or
// "cancelling" at start-up was interrupted, and start-up recovery brings it to a final status.
// Items are inserted as one batch and then change state one by one; their destination columns, once
// set, keep their last given value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/model/file_operation.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

class Connection;

struct FileOperationRepository {
    // Writes exactly the values given; no transaction of its own.
    static Status create_operation(Connection& conn, const model::FileOperation& op);
    // All items or none, in a transaction of its own: call it outside any transaction of the caller.
    static Status create_items(Connection& conn, const std::vector<model::FileOperationItem>& items);
    // The operation row with what it belongs to and its items, in one transaction: all or none.
    // Call it outside any transaction of the caller.
    static Status create_journalled(Connection& conn, const model::FileOperation& op,
                                    const model::OperationTag& tag,
                                    const std::vector<model::FileOperationItem>& items);
    static Result<std::optional<model::FileOperation>> get_operation(Connection& conn, const std::string& id);
    // In the order they were written (items of one batch share their creation time).
    static Result<std::vector<model::FileOperationItem>> get_items(Connection& conn,
                                                                   const std::string& operation_id);
    // Operations still running or cancelling, oldest first: the input of start-up recovery.
    static Result<std::vector<model::FileOperation>> get_incomplete_operations(Connection& conn);
    // What an item's state moves from and to, with what the move writes beside it. Destination
    // values that are not given keep their stored value; the error is replaced (cleared when none).
    struct ItemMove {
        model::FileItemState from = model::FileItemState::Pending;
        model::FileItemState to = model::FileItemState::Pending;
        std::optional<std::string> destination_path;
        std::optional<int64_t> destination_size;
        std::optional<std::string> destination_hash;
        std::optional<std::string> error;
    };
    // The one way an item's state changes: a compare-and-set from the state its writer saw, to one
    // the table of legal moves allows (from == to writes the other columns, still guarded by the
    // state). A move the table refuses is INTERNAL_ERROR; an item no longer in `from` is BUSY (both
    // logged, nothing written); an unknown item is NOT_FOUND.
    static Status move_item(Connection& conn, const std::string& item_id, const ItemMove& move);
    // Moves every item of the operation in `from` to `to` at once, by the same rule, when they are
    // exactly the `expected` items its writer knows to be there; otherwise BUSY, nothing written
    // when the caller's transaction rolls back.
    static Status move_operation_items(Connection& conn, const std::string& operation_id,
                                       model::FileItemState from, model::FileItemState to, int64_t expected);
    // Whether the table allows an item to move from one state to the other.
    static bool item_move_allowed(model::FileItemState from, model::FileItemState to);
    // Follows a file to its new path; the row is found by its old path alone.
    static Status update_asset_file_path(Connection& conn, const std::string& asset_id,
                                         const std::string& old_path, const std::string& new_path);
    // The one way an operation's status changes, by the same rule as move_item: a compare-and-set
    // from the status its writer saw to one the table allows (a final status sets finished_at and
    // the error, "running" sets started_at).
    static Status move_operation(Connection& conn, const std::string& id, model::FileOperationStatus from,
                                 model::FileOperationStatus to, const std::optional<std::string>& error);
    static bool operation_move_allowed(model::FileOperationStatus from, model::FileOperationStatus to);
    // How many photos and files the operation covers, for one journalled a part at a time.
    static Status update_operation_totals(Connection& conn, const std::string& id, uint32_t total_assets,
                                          uint32_t total_files);
    static Status update_operation_progress(Connection& conn, const std::string& id,
                                            uint32_t processed_assets, uint32_t processed_files,
                                            uint64_t processed_bytes);
    static Status set_session(Connection& conn, const std::string& id, const std::string& session_id);
    static Status set_run(Connection& conn, const std::string& id, const std::optional<std::string>& run_id,
                          const std::string& section);
    // The part of the program the operation belongs to; none for an unknown id or an unset section.
    static Result<std::optional<std::string>> section(Connection& conn, const std::string& id);
    static Status set_processed_assets(Connection& conn, const std::string& id, uint64_t processed_assets);
    // Where a file went after `path`: the completed items of later moves (renames included) of the
    // same photo, each taking the file on from where the one before left it, oldest first. Empty
    // when the file is still at `path`.
    struct LaterMove {
        std::string item_id;
        std::string destination_path;
    };
    static Result<std::vector<LaterMove>> later_moves(Connection& conn, const std::string& asset_id,
                                                      const std::string& path, int64_t since);
    // The undo records of the stars written for editors into this file of the photo since `since`
    // and still in force (completed, or being taken back), oldest first.
    static Result<std::vector<std::string>> later_marks(Connection& conn, const std::string& asset_id,
                                                        const std::string& path, int64_t since);
    // An item of a later move, written again when an earlier move under it is undone on its own.
    static Status set_item_paths(Connection& conn, const std::string& item_id, const std::string& source_path,
                                 const std::string& destination_path);
    // The folder the operation made for its files; none when the folder was there before.
    static Status set_created_dir(Connection& conn, const std::string& id, const std::string& folder);
    static Result<std::optional<std::string>> created_dir(Connection& conn, const std::string& id);
    // Whether an item of the operation for this photo is rolled back already.
    static Result<bool> any_rolled_back(Connection& conn, const std::string& operation_id,
                                        const std::string& asset_id);
    // Items whose undo began ("undoing") and did not end, with their operation's type: a crash cut
    // it off. Oldest first.
    struct InterruptedUndo {
        model::FileOperationType operation_type = model::FileOperationType::Unknown;
        model::FileOperationItem item;
    };
    static Result<std::vector<InterruptedUndo>> interrupted_undos(Connection& conn);
    // Photos with at least one item of the operation rolled back, each once.
    static Result<std::vector<std::string>> rolled_back_assets(Connection& conn,
                                                               const std::string& operation_id);
};

}  // namespace corvane::core::db
