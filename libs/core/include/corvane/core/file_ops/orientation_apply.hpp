// Turning photos on disk as one journalled orientation operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/core/model/asset.hpp"
#include "corvane/core/model/file_operation.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Database;
}

namespace corvane::core::file_ops {

// One photo to turn by a number of degrees clockwise.
struct RotationRequest {
    std::string asset_id;
    uint32_t clockwise = 0;
};

struct RotationOutcome {
    std::vector<std::string> turned;          // photos whose files were all changed, in request order
    std::optional<std::string> operation_id;  // none when nothing was planned
    std::vector<std::pair<std::string, uint32_t>> preview_versions;  // of each turned photo, read back
    uint32_t files_done = 0;
    uint32_t blocked = 0;  // photos rotation_block refuses
    uint32_t files_failed = 0;
};

// Why each of `turned` cannot be turned because a file its turn writes (a picture file, or the
// sidecar of a RAW file) is also a file of another photo of `scope` (hard links, one sidecar for
// two RAW photos): one write would turn both photos, while each carries its own turn. Keyed by
// photo id; files are told apart by device and inode, a sidecar not yet written by its path. The
// reason ends with `consequence` (the stars for editors say what a write of theirs would do).
std::unordered_map<std::string, std::string> shared_file_refusals(
    const std::vector<model::AssetWithFiles>& scope, const std::vector<std::string>& turned,
    std::string_view consequence = "turning one would turn both");

// (done, total, current): files handled of the files planned, and the file about to be changed.
using RotationProgress = std::function<void(uint64_t, uint64_t, const std::string&)>;

// Turns the photos on disk as one journalled orientation operation: the EXIF orientation of each
// JPEG in place, the XMP sidecar of each RAW file. A photo is turned completely or not at all;
// the files already changed are put back newest first when one fails. A photo that shares a file
// with another photo of the shoot (`shared_file_refusals`) is not turned, its items failed with the
// reason. A turned photo's
// rotation_applied grows by its turn in the same transaction that completes its journal items, so
// a crash can never leave it turned on disk but due for the same turn again. Request errors (a
// turn that is not a multiple of 90, a photo listed twice or not in the shoot) fail the call
// before anything is touched. The cancel flag is read before each photo; the photos it stops are
// left unturned, their items "cancelled". `tag` is written with the operation (the shoot is
// `session_id` unless the tag names one) before any file is touched.
Result<RotationOutcome> apply_rotations(const std::shared_ptr<db::Database>& db,
                                        const std::optional<std::string>& session_id,
                                        const std::vector<RotationRequest>& requests,
                                        const RotationProgress& progress,
                                        const std::shared_ptr<std::atomic<bool>>& cancel = nullptr,
                                        const model::OperationTag& tag = {});

}  // namespace corvane::core::file_ops
