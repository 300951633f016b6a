/*
 * Moves or copies assets into a library folder, and holds the file and session helpers used around
 * such operations. Both public entry points run one shared routine, which resolves the
 * destination, drops assets already there, hands the rest to file_ops::move_assets and then tags
 * the journalled operation as a library one. The operation id from that move ties the steps
 * together: the section tag and the session changes are both stored under it, so they can only
 * follow the move. A separate single-file move tries a rename first and falls back to a verified
 * copy.
 */
#include "corvane/core/library_ops/transfer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/db/repository/library_folder_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/file_ops/safe_copy.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/hash.hpp"
#include "corvane/core/library/navigation.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/time.hpp"

namespace corvane::core::library_ops {

namespace fs = std::filesystem;

namespace {

Result<LibraryOpResult> transfer_to_folder(const std::shared_ptr<db::Database>& db,
                                           const std::vector<std::string>& asset_ids,
                                           const std::string& destination, const file_ops::CancelFlag& cancel,
                                           const file_ops::ProgressCallback& progress, bool copy) {
    // The destination must resolve inside the library before any asset is looked at; a failure
    // here ends the call with nothing changed.
    CV_ASSIGN(const auto located, library::locate(*db, destination));
    const fs::path target(located.path);
    const std::string target_text = text::sanitize_utf8(located.path);

    std::vector<std::string> handed;
    // Every asset is checked before the first file is touched, so one asset without files, or with
    // a file in a folder that library::locate refuses, ends the whole call while the disk is still
    // as it was. Duplicate ids are dropped first and so count once in the totals.
    for (const auto& id : unique(asset_ids)) {
        CV_ASSIGN(const auto files, files_in_library(*db, id));
        // One file outside the target is enough to hand over the whole asset: with one file in /a
        // and another in /b, a move to /a still includes it.
        const bool elsewhere = std::any_of(files.begin(), files.end(), [&](const model::AssetFile& f) {
            // Paths compare by component, so a trailing separator names the same folder.
            return fs::path(f.file_path).parent_path().lexically_normal() != target.lexically_normal();
        });
        if (elsewhere) handed.push_back(id);
    }
    // An empty operation id tells the caller that nothing was journalled, so there is nothing to
    // undo.
    if (handed.empty()) return LibraryOpResult{"", 0, 0, {}, target_text, false};

    CV_ASSIGN(const auto moved, file_ops::move_assets(db, handed, target, cancel, true, copy, progress));
    CV_TRY(db->with_conn([&](db::Connection& c) -> Status {
        CV_TRY(db::FileOperationRepository::set_run(c, moved.operation_id, std::nullopt, kLibrarySection));
        // A copy leaves the originals in place, so the assets keep their sessions; only a move
        // takes them out.
        if (copy) return Status{};
        return leave_sessions(c, moved.operation_id, moved.moved_asset_ids);
    }));

    const auto done = static_cast<uint32_t>(moved.moved_asset_ids.size());
    const auto skipped = static_cast<uint32_t>(moved.cancelled_assets);
    const auto total = static_cast<uint32_t>(handed.size());
    // The values are unsigned, so the comparison comes before the subtraction: 5 handed, 3 moved
    // and 1 cancelled gives 1 failed, while a sum above the total gives 0 instead of wrapping to a
    // huge count.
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
    return db::AssetRepository::files_by_role_then_path(conn, asset_id);
}

// Proves that the asset has files and that each one sits in a folder library::locate accepts. The
// located value itself is dropped, as only its failure matters here. The first bad file ends the
// check, so callers get either the full list or an error.
Result<std::vector<model::AssetFile>> files_in_library(db::Database& db, const std::string& asset_id) {
    CV_ASSIGN(auto files, db.with_conn([&](db::Connection& c) { return asset_files(c, asset_id); }));
    if (files.empty()) return AppError::not_found("Asset", asset_id);
    for (const auto& f : files) {
        const fs::path folder = fs::path(f.file_path).parent_path();
        // A bare name such as "a.jpg" has an empty parent path, which gives nothing to locate.
        if (folder.empty()) return invalid(f.file_path + " has no folder");
        CV_TRY(library::locate(db, folder.string()));
    }
    return files;
}

Result<std::map<std::string, CataloguedFile>> library_files_under(db::Database& db,
                                                                  const std::string& folder) {
    std::string prefix = text::sanitize_utf8(folder);
    // Trailing slashes go, but a lone "/" stays: "/photos//" becomes "/photos", while the root is
    // not reduced to an empty prefix.
    while (prefix.size() > 1 && prefix.back() == '/')
        prefix.pop_back();
    CV_ASSIGN(auto below, db.with_conn([&](db::Connection& c) {
        return db::LibraryFolderRepository::files_below(c, prefix);
    }));
    std::map<std::string, CataloguedFile> out;
    for (auto& file : below) {
        // The map is keyed and sorted by path. If two rows carried the same path, emplace would
        // keep the first and ignore the second.
        out.emplace(std::move(file.path),
                    CataloguedFile{std::move(file.asset_id), std::move(file.file_id), file.role});
    }
    return out;
}

// Moves one file without replacing anything at the target. The source is deleted only after a copy
// has been checked, so a failure on the way leaves it in place.
Status move_one_file(const std::string& source, const std::string& target) {
    if (file_ops::entry_exists(target)) return invalid(target + " is taken");
    const auto renamed = file_ops::rename_no_replace(source, target);
    // An empty result means the rename worked. EEXIST is a refusal; other errors, such as a target
    // on another volume, fall through to the copy.
    if (!renamed) return Status{};
    // Taken between the check and the rename: someone else's file, never replaced.
    if (renamed.value() == EEXIST) return invalid(target + " is taken");

    // The size is read before the copy, so a file that grows or shrinks meanwhile no longer
    // matches and counts as not intact.
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) return AppError::io(errno);
    const auto size = static_cast<uint64_t>(st.st_size);
    // The callback always answers false, so this copy cannot be cancelled, and Refuse covers a
    // target that appears after the checks above.
    CV_ASSIGN(const auto copied,
              file_ops::safe_stream_copy(
                  source, target, [] { return false; }, file_ops::ExistingDestination::Refuse));
    std::error_code ec;
    // The cheap size checks run first, because the hash reads the whole target back. A target that
    // cannot be hashed gives no value and therefore counts as damaged.
    const bool intact = copied.size == size && fs::exists(target, ec) && fs::file_size(target, ec) == size &&
                        hash::compute_file_xxhash64(target) == std::optional<std::string>(copied.hash);
    if (!intact) {
        fs::remove(target, ec);
        return AppError::make(AppErrorCode::IoError, source + " did not copy intact");
    }
    // fs::remove returns false without setting an error when the source is already gone, so that
    // case is given its own reason for the message below.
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
    return db::transaction(
        conn, [&] { return db::SessionRepository::leave_for_operation(conn, operation_id, asset_ids); });
}

Status rejoin_sessions(db::Connection& conn, const std::string& operation_id,
                       const std::vector<std::string>& asset_ids) {
    // A clock reading below zero is stored as 0.
    const int64_t now = std::max<int64_t>(now_ms(), 0);
    return db::transaction(conn, [&] {
        return db::SessionRepository::rejoin_after_operation(conn, operation_id, asset_ids, now);
    });
}

}  // namespace corvane::core::library_ops
