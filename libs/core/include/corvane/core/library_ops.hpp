// What every library operation shares (folder create, rename, move, merge; photos moved, copied or
// put in the Trash from the library): its journal record in the section "library", the result the
// page receives, the clash policy of a folder move and the validation of a new folder name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/model/file_operation.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Connection;
class Database;
}  // namespace corvane::core::db

namespace corvane::core::library_ops {

inline constexpr const char* kLibrarySection = "library";

struct LibraryOpResult {
    std::string operation_id;  // empty when nothing was journalled or done
    uint32_t done = 0;
    uint32_t failed = 0;
    std::vector<std::string> errors;  // "{path}: {message}"
    std::optional<std::string> path;
    bool cancelled = false;

    bool operator==(const LibraryOpResult&) const = default;
};

// What an undo took back; the unit of the counts depends on the kind of operation.
struct LibraryUndo {
    std::string operation_id;
    uint64_t reverted = 0;
    uint64_t failed = 0;
    std::vector<std::string> errors;

    bool operator==(const LibraryUndo&) const = default;
};

enum class FolderClash { Refuse, KeepBoth, Merge };

// The clash argument of a folder move: absent or null is refuse; a word or {"word": null}.
Result<FolderClash> folder_clash_from_json(const nlohmann::json* value);

// A running record of a library operation; nothing is written.
model::FileOperation new_operation(model::FileOperationType type, const std::optional<std::string>& source,
                                   const std::optional<std::string>& destination, uint32_t total_assets,
                                   uint32_t total_files);
// Inserts the record, marks it "library", then inserts its items (in their own transaction), under
// one hold of the writer; a failure leaves the earlier steps in force.
Status write_journal(db::Database& db, const model::FileOperation& op,
                     const std::vector<model::FileOperationItem>& items = {});
Result<std::optional<std::string>> operation_section(db::Connection& conn, const std::string& operation_id);

// A C0 or C1 control character or DEL, anywhere in the UTF-8 text.
bool has_control_character(std::string_view name);
// The trimmed name, or INVALID_INPUT with the reason.
Result<std::string> folder_name(std::string_view name);
// The same file or folder (device and inode), following links; false when either cannot be examined.
bool same_entry(const std::string& a, const std::string& b);
bool same_volume(const std::string& a, const std::string& b);
std::vector<std::string> unique(const std::vector<std::string>& ids);
AppError invalid(std::string text);

void to_json(nlohmann::ordered_json& out, const LibraryOpResult& result);
void to_json(nlohmann::ordered_json& out, const LibraryUndo& undo);

}  // namespace corvane::core::library_ops
