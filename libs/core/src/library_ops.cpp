// The journal of library operations: the states an operation and its items pass through, what is on
// disk in each, and what start-up recovery (library_ops/recovery.cpp) does from each. The crash
// tests (library_recovery_test.cpp) end a real process at each of these points and walk this table.
//
// Create, rename, move on one volume: the record is written "completed" only after the change on
// disk and in the catalogue succeeded, so none is ever found unfinished.
//
// Move to another volume (library_move_folder), S the folder, D its new place, G the staging
// folder ".{D's name}.corvane-{op id}" beside D:
//
//  operation / items          | on disk                         | catalogue | recovery
//  ---------------------------+---------------------------------+-----------+------------------------
//  running, items pending or  | S whole; G partly filled (a     | S         | G removed; "failed",
//  completed up to file k     | copy cut short leaves only its  |           | "Interrupted while
//                             | hidden temporary inside G; or a |           | copying: the folder
//                             | move that gave up could not     |           | stayed where it was"
//                             | remove G, its disk failing)     |           |
//  running, all completed     | S whole; G complete (crash      | S         | as above
//                             | before the rename)              |           |
//  running, all completed     | S whole; D complete, no G (the  | S         | paths rewritten S -> D,
//                             | staging rename happened)        |           | then as the next row
//  running, all completed     | S whole or partly removed; D    | D         | each source removed
//                             | complete                        |           | whose bytes and whose
//                             |                                 |           | copy's bytes both hash
//                             |                                 |           | to the journalled hash;
//                             |                                 |           | emptied folders go;
//                             |                                 |           | "completed" (with "Some
//                             |                                 |           | files stayed in S..."
//                             |                                 |           | when S is still there)
//  running, some item not     | S whole; no G; D missing or not | S         | "failed", "Interrupted
//  completed, or a copy at D  | ours (a crash before G was      |           | before the copy was
//  missing or of another size | made, or while giving up)       |           | complete: the folder
//                             |                                 |           | stayed where it was";
//                             |                                 |           | nothing deleted
//  running, the parent of S   | a disk not connected            | as it was | nothing: it waits for
//  or D cannot be examined    |                                 |           | the next start
//  running, fewer items than  | S whole; nothing copied (the    | S         | "failed", "The move was
//  the record's file count    | items' write failed or was cut  |           | not journaled whole";
//                             | short)                          |           | nothing touched
//  failed "…: the folder      | S whole; G removed              | S         | final: not looked at
//  stayed where it was"       |                                 |           |
//  completed                  | D; S gone or holding only files | D         | final
//                             | that changed meanwhile          |           |
//
// Merge into an existing folder (library_merge_folder): one item per file, group after group,
// each file moved by a rename where the volume allows, else by a verified copy whose source is
// removed only after the copy proved intact:
//
//  item      | on disk                                   | recovery (per pending or running item)
//  ----------+-------------------------------------------+---------------------------------------
//  pending   | source only (not reached yet)             | failed "Interrupted before it moved: it
//            |                                           | stays where it was"; the file stays
//  pending   | source, and a hidden ".{name}.{uuid}.tmp" | the temporary removed, then as above
//            | beside the destination (copy cut short)   |
//  pending   | destination of the journalled size, no    | completed; the catalogue row (by file
//            | source (moved, not yet recorded)          | id) names the destination
//  pending   | source and destination with equal bytes   | completed, row to the destination, then
//            | (a copy whose source was not yet removed) | the source removed
//  pending   | a destination of other size or bytes      | failed, both left as they are
//  completed | destination; the row names it             | left as it is
//  failed    | source (the merge could not move it)      | left as it is
//
//  operation: "completed" when every item is completed, otherwise "failed", both with
//  "Interrupted operation reconciled on startup"; the photos with a moved file leave their shoots
//  (remembered for the undo) and the emptied folders of S go. A disk not connected: it waits.
//  Fewer items than the record's file count (their write failed): "failed", "The merge was not
//  journaled whole", nothing touched.
//
// After recovery every photo is at exactly one place and the catalogue names it, or (when the
// bytes of the two places differ) at both with the catalogue naming one: a source file is only
// ever removed when a copy with the same bytes exists, and recovery makes the catalogue name
// whichever place keeps the file.
#include "corvane/core/library_ops.hpp"

#include <sys/stat.h>

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::library_ops {

namespace {

constexpr size_t kLongestName = 255;  // bytes of UTF-8, as file systems count them

std::optional<struct stat> examine(const std::string& path) {
    struct stat info;
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

}  // namespace

Result<FolderClash> folder_clash_from_json(const nlohmann::json* value) {
    if (value == nullptr || value->is_null()) return FolderClash::Refuse;
    std::string word;
    if (value->is_string()) {
        word = value->get<std::string>();
    } else if (value->is_object() && value->size() == 1 && value->begin().value().is_null()) {
        word = value->begin().key();
    } else {
        return invalid(std::string("invalid type: ") + value->type_name() +
                       ", expected `refuse`, `keep_both` or `merge`");
    }
    if (word == "refuse") return FolderClash::Refuse;
    if (word == "keep_both") return FolderClash::KeepBoth;
    if (word == "merge") return FolderClash::Merge;
    return invalid("unknown variant `" + text::echo(word) +
                   "`, expected one of `refuse`, `keep_both`, `merge`");
}

model::FileOperation new_operation(model::FileOperationType type, const std::optional<std::string>& source,
                                   const std::optional<std::string>& destination, uint32_t total_assets,
                                   uint32_t total_files) {
    model::FileOperation op;
    op.id = new_uuid_v4();
    op.operation_type = type;
    op.status = model::FileOperationStatus::Running;
    if (source) op.source_dir = text::sanitize_utf8(*source);
    if (destination) op.destination_dir = text::sanitize_utf8(*destination);
    op.total_assets = total_assets;
    op.total_files = total_files;
    op.created_at = now_ms();
    op.started_at = op.created_at;
    return op;
}

Status write_journal(db::Database& db, const model::FileOperation& op,
                     const std::vector<model::FileOperationItem>& items) {
    return db.with_conn([&](db::Connection& c) -> Status {
        CV_TRY(db::FileOperationRepository::create_operation(c, op));
        CV_TRY(db::FileOperationRepository::set_run(c, op.id, std::nullopt, kLibrarySection));
        return db::FileOperationRepository::create_items(c, items);
    });
}

Result<std::optional<std::string>> operation_section(db::Connection& conn, const std::string& operation_id) {
    return db::FileOperationRepository::section(conn, operation_id);
}

bool has_control_character(std::string_view name) {
    for (const char32_t c : text::decode_utf8(name)) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

Result<std::string> folder_name(std::string_view name) {
    const auto trimmed = text::trim(name);
    if (trimmed.empty()) return invalid("A folder needs a name");
    if (trimmed.find_first_of(std::string_view("/:\0", 3)) != std::string_view::npos) {
        return invalid("A folder name cannot contain / or :");
    }
    // An escape, a line end or a tab inside a name is legal to the kernel but no photographer's:
    // it forges lines in a listing or a log and rewrites a terminal that shows the path.
    if (has_control_character(trimmed)) return invalid("A folder name cannot contain control characters");
    if (trimmed.front() == '.') return invalid("A folder name cannot start with a dot");
    if (trimmed.size() > kLongestName) return invalid("This folder name is too long");
    return std::string(trimmed);
}

bool same_entry(const std::string& a, const std::string& b) {
    const auto x = examine(a);
    const auto y = examine(b);
    return x && y && x->st_dev == y->st_dev && x->st_ino == y->st_ino;
}

bool same_volume(const std::string& a, const std::string& b) {
    const auto x = examine(a);
    const auto y = examine(b);
    return x && y && x->st_dev == y->st_dev;
}

std::vector<std::string> unique(const std::vector<std::string>& ids) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    for (const auto& id : ids) {
        if (seen.insert(id).second) out.push_back(id);
    }
    return out;
}

AppError invalid(std::string text) {
    return AppError::make(AppErrorCode::InvalidInput, std::move(text));
}

void to_json(nlohmann::ordered_json& out, const LibraryOpResult& r) {
    out = nlohmann::ordered_json::object();
    out["operation_id"] = r.operation_id;
    out["done"] = r.done;
    out["failed"] = r.failed;
    out["errors"] = r.errors;
    out["path"] = r.path ? nlohmann::ordered_json(*r.path) : nlohmann::ordered_json(nullptr);
    out["cancelled"] = r.cancelled;
}

void to_json(nlohmann::ordered_json& out, const LibraryUndo& u) {
    out = nlohmann::ordered_json::object();
    out["operation_id"] = u.operation_id;
    out["reverted"] = u.reverted;
    out["failed"] = u.failed;
    out["errors"] = u.errors;
}

}  // namespace corvane::core::library_ops
