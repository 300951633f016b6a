// Moving or copying every file of a list of photos into one folder, as one journalled operation:
// a photo's files stay together under one stem, nothing in the destination is ever replaced, a
// move prefers a rename and falls back to a verified copy, and a stop lands between photos.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/core/model/file_operation.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Database;
}

namespace corvane::core::file_ops {

// The payload of "library:progress". Cancelled files are not counted as done.
struct TransferProgress {
    uint64_t files_done = 0;
    uint64_t files_total = 0;
    uint64_t bytes_done = 0;
    uint64_t bytes_total = 0;

    bool operator==(const TransferProgress&) const = default;
};

// {"files_done":…,"files_total":…,"bytes_done":…,"bytes_total":…}, in that order; only an
// ordered JSON value keeps that order, so that is the one the progress converts to.
std::string progress_json_text(const TransferProgress& progress);
void to_json(nlohmann::ordered_json& out, const TransferProgress& progress);

struct MoveResult {
    std::string operation_id;
    std::vector<std::string> moved_asset_ids;  // photos with at least one file moved or copied
    std::string destination_dir;
    std::string message;
    uint64_t moved_assets = 0;
    uint64_t moved_files = 0;
    uint64_t failed_files = 0;
    uint64_t cancelled_assets = 0;
    bool stopped = false;
    std::vector<std::string> errors;  // one per failed file: its source path, ": " and the error's message
};

using ProgressCallback = std::function<void(const TransferProgress&)>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Per-file failures are counted and journalled, never errors of the call. A file moved on disk
// whose catalogue row could not be written (after one retry) counts as failed and leaves the
// operation "running", so that start-up recovery points the catalogue at it. `tag` is written with
// the operation before any file is touched.
Result<MoveResult> move_assets(const std::shared_ptr<db::Database>& db,
                               const std::vector<std::string>& asset_ids,
                               const std::filesystem::path& destination_dir, const CancelFlag& cancel,
                               bool include_videos, bool copy, const ProgressCallback& progress,
                               const model::OperationTag& tag = {});

// What the result says: "Moved 3 photos to Select folder.", with "; 1 failed" and "; stopped".
std::string transfer_message(bool copy, uint64_t photos, const std::string& folder, uint64_t failed,
                             bool stopped);

}  // namespace corvane::core::file_ops
