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
        return invalid(std::string("invalid type: ") + value->type_name() + ", expected `refuse`, `keep_both` or `merge`");
    }
    if (word == "refuse") return FolderClash::Refuse;
    if (word == "keep_both") return FolderClash::KeepBoth;
    if (word == "merge") return FolderClash::Merge;
    return invalid("unknown variant `" + word + "`, expected one of `refuse`, `keep_both`, `merge`");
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
    CV_ASSIGN(auto stmt, conn.prepare("SELECT section FROM file_operations WHERE id = ?"));
    stmt.bind(1, operation_id);
    CV_ASSIGN(const bool found, stmt.step());
    if (!found) return std::optional<std::string>{};
    auto row = stmt.row();
    auto section = row.opt_text(0);
    CV_TRY(row.status());
    return section;
}

Result<std::string> folder_name(std::string_view name) {
    const auto trimmed = text::trim(name);
    if (trimmed.empty()) return invalid("A folder needs a name");
    if (trimmed.find_first_of(std::string_view("/:\0", 3)) != std::string_view::npos) {
        return invalid("A folder name cannot contain / or :");
    }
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

AppError invalid(std::string text) { return AppError::make(AppErrorCode::InvalidInput, std::move(text)); }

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
