#include "corvane/core/library_ops/transfer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/file_ops/fs_util.hpp"
#include "corvane/core/file_ops/safe_copy.hpp"
#include "corvane/core/hash.hpp"
#include "corvane/core/library/navigation.hpp"
#include "corvane/core/model/words.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"

namespace corvane::core::library_ops {

namespace fs = std::filesystem;

namespace {

Result<LibraryOpResult> transfer_to_folder(const std::shared_ptr<db::Database>& db,
                                           const std::vector<std::string>& asset_ids,
                                           const std::string& destination, const file_ops::CancelFlag& cancel,
                                           const file_ops::ProgressCallback& progress, bool copy) {
    CV_ASSIGN(const auto located, library::locate(*db, destination));
    const fs::path target(located.path);
    const std::string target_text = text::sanitize_utf8(located.path);

    std::vector<std::string> handed;
    for (const auto& id : unique(asset_ids)) {
        CV_ASSIGN(const auto files, files_in_library(*db, id));
        const bool elsewhere = std::any_of(files.begin(), files.end(), [&](const model::AssetFile& f) {
            // Paths compare by component, so a trailing separator names the same folder.
            return fs::path(f.file_path).parent_path().lexically_normal() != target.lexically_normal();
        });
        if (elsewhere) handed.push_back(id);
    }
    if (handed.empty()) return LibraryOpResult{"", 0, 0, {}, target_text, false};

    CV_ASSIGN(const auto moved, file_ops::move_assets(db, handed, target, cancel, true, copy, progress));
    CV_TRY(db->with_conn([&](db::Connection& c) -> Status {
        CV_TRY(db::FileOperationRepository::set_run(c, moved.operation_id, std::nullopt, kLibrarySection));
        if (copy) return Status{};
        return leave_sessions(c, moved.operation_id, moved.moved_asset_ids);
    }));

    const auto done = static_cast<uint32_t>(moved.moved_asset_ids.size());
    const auto skipped = static_cast<uint32_t>(moved.cancelled_assets);
    const auto total = static_cast<uint32_t>(handed.size());
    const uint32_t failed = total > done + skipped ? total - done - skipped : 0;
    return LibraryOpResult{moved.operation_id, done, failed, moved.errors, target_text, moved.stopped};
}

}  // namespace

Result<LibraryOpResult> move_to_folder(const std::shared_ptr<db::Database>& db,
                                       const std::vector<std::string>& asset_ids,
                                       const std::string& destination, const file_ops::CancelFlag& cancel,
                                       const file_ops::ProgressCallback& progress) {
    return transfer_to_folder(db, asset_ids, destination, cancel, progress, false);
}

Result<LibraryOpResult> copy_to_folder(const std::shared_ptr<db::Database>& db,
                                       const std::vector<std::string>& asset_ids,
                                       const std::string& destination, const file_ops::CancelFlag& cancel,
                                       const file_ops::ProgressCallback& progress) {
    return transfer_to_folder(db, asset_ids, destination, cancel, progress, true);
}

Result<std::vector<model::AssetFile>> asset_files(db::Connection& conn, const std::string& asset_id) {
    CV_ASSIGN(auto stmt,
              conn.prepare("SELECT id, asset_id, file_role, file_path, file_size, file_hash, width, height, "
                           "orientation, modified_at FROM asset_files WHERE asset_id = ? "
                           "ORDER BY file_role, file_path"));
    stmt.bind(1, asset_id);
    std::vector<model::AssetFile> out;
    for (;;) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) return out;
        auto row = stmt.row();
        model::AssetFile f;
        f.id = row.text(0);
        f.asset_id = row.text(1);
        f.file_role = model::from_word_or(row.text(2), model::FileRole::Raster);
        f.file_path = row.text(3);
        f.file_size = row.i64(4);
        f.file_hash = row.opt_text(5);
        f.width = row.opt_u32(6).value_or(0);
        f.height = row.opt_u32(7).value_or(0);
        f.orientation = row.opt_u32(8).value_or(1);
        f.modified_at = row.i64(9);
        CV_TRY(row.status());
        out.push_back(std::move(f));
    }
}

Result<std::vector<model::AssetFile>> files_in_library(db::Database& db, const std::string& asset_id) {
    CV_ASSIGN(auto files, db.with_conn([&](db::Connection& c) { return asset_files(c, asset_id); }));
    if (files.empty()) return AppError::not_found("Asset", asset_id);
    for (const auto& f : files) {
        const fs::path folder = fs::path(f.file_path).parent_path();
        if (folder.empty()) return invalid(f.file_path + " has no folder");
        CV_TRY(library::locate(db, folder.string()));
    }
    return files;
}

Result<std::map<std::string, CataloguedFile>> library_files_under(db::Database& db,
                                                                  const std::string& folder) {
    std::string prefix = text::sanitize_utf8(folder);
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    return db.with_conn([&](db::Connection& c) -> Result<std::map<std::string, CataloguedFile>> {
        // Exact bytes: '0' follows '/', so the range holds exactly the paths beginning "folder/".
        CV_ASSIGN(auto stmt, c.prepare("SELECT file_path, asset_id, id, file_role FROM asset_files "
                                       "WHERE file_path >= ?1 || '/' AND file_path < ?1 || '0'"));
        stmt.bind(1, prefix);
        std::map<std::string, CataloguedFile> out;
        for (;;) {
            CV_ASSIGN(const bool more, stmt.step());
            if (!more) return out;
            auto row = stmt.row();
            auto path = row.text(0);
            CataloguedFile file{row.text(1), row.text(2),
                                model::from_word_or(row.text(3), model::FileRole::Raster)};
            CV_TRY(row.status());
            out.emplace(std::move(path), std::move(file));
        }
    });
}

Status move_one_file(const std::string& source, const std::string& target) {
    if (file_ops::entry_exists(target)) return invalid(target + " is taken");
    const auto renamed = file_ops::rename_no_replace(source, target);
    if (!renamed) return Status{};
    // Taken between the check and the rename: someone else's file, never replaced.
    if (renamed.value() == EEXIST) return invalid(target + " is taken");

    struct stat st;
    if (::stat(source.c_str(), &st) != 0) return AppError::io(errno);
    const auto size = static_cast<uint64_t>(st.st_size);
    CV_ASSIGN(const auto copied,
              file_ops::safe_stream_copy(
                  source, target, [] { return false; }, file_ops::ExistingDestination::Refuse));
    std::error_code ec;
    const bool intact = copied.size == size && fs::exists(target, ec) && fs::file_size(target, ec) == size &&
                        hash::compute_file_xxhash64(target) == std::optional<std::string>(copied.hash);
    if (!intact) {
        fs::remove(target, ec);
        return AppError::make(AppErrorCode::IoError, source + " did not copy intact");
    }
    if (!fs::remove(source, ec) || ec) {
        // Both copies are intact; removing either on a guess could cost the only one someone still relies on.
        const auto why = AppError::io(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
        return AppError::make(AppErrorCode::IoError, source + " was copied but could not be removed (" +
                                                         why.message + "): both copies stay");
    }
    return Status{};
}

Status leave_sessions(db::Connection& conn, const std::string& operation_id,
                      const std::vector<std::string>& asset_ids) {
    return db::transaction(conn, [&]() -> Status {
        CV_ASSIGN(auto remember,
                  conn.prepare("INSERT OR IGNORE INTO operation_memberships (operation_id, asset_id, "
                               "session_id) SELECT ?1, asset_id, session_id FROM session_assets "
                               "WHERE asset_id = ?2"));
        CV_ASSIGN(auto leave, conn.prepare("DELETE FROM session_assets WHERE asset_id = ?"));
        for (const auto& id : asset_ids) {
            remember.bind(1, operation_id).bind(2, id);
            CV_TRY(remember.run());
            CV_TRY(remember.reset());
            leave.bind(1, id);
            CV_TRY(leave.run());
            CV_TRY(leave.reset());
        }
        return Status{};
    });
}

Status rejoin_sessions(db::Connection& conn, const std::string& operation_id,
                       const std::vector<std::string>& asset_ids) {
    const int64_t now = std::max<int64_t>(now_ms(), 0);
    return db::transaction(conn, [&]() -> Status {
        CV_ASSIGN(auto rejoin,
                  conn.prepare("INSERT OR IGNORE INTO session_assets (session_id, asset_id, added_at) "
                               "SELECT m.session_id, m.asset_id, ?3 FROM operation_memberships m "
                               "JOIN sessions s ON s.id = m.session_id "
                               "WHERE m.operation_id = ?1 AND m.asset_id = ?2"));
        CV_ASSIGN(auto forget,
                  conn.prepare("DELETE FROM operation_memberships WHERE operation_id = ? AND asset_id = ?"));
        for (const auto& id : asset_ids) {
            rejoin.bind(1, operation_id).bind(2, id).bind(3, now);
            CV_TRY(rejoin.run());
            CV_TRY(rejoin.reset());
            forget.bind(1, operation_id).bind(2, id);
            CV_TRY(forget.run());
            CV_TRY(forget.reset());
        }
        return Status{};
    });
}

}  // namespace corvane::core::library_ops
