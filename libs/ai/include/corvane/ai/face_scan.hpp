// The face scan of one scope: the photos not yet scanned at the current face analyzer version are
// scanned on up to three workers, each result is saved as it arrives by the calling thread (the only
// writer), people are regrouped every 20 photos, and the end regroups once more and merges people by
// their clothing. Log target `corvane_ai::faces`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "corvane/ai/face_pipeline.hpp"
#include "corvane/core/faces.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Database;
}

namespace corvane::ai::face_scan {

inline constexpr uint32_t kRegroupEvery = 20;
inline constexpr uint32_t kMaxScanWorkers = 3;

// The payload of "faces:progress".
struct FaceScanProgress {
    std::string session_id;
    uint32_t scanned = 0;
    uint32_t total = 0;
    bool grouped = false;
    bool done = false;
    bool operator==(const FaceScanProgress&) const = default;
};

// Receives (scanned, grouped, done) on the calling thread.
using ScanProgressSink = std::function<void(uint32_t scanned, bool grouped, bool done)>;
// The worker step: the faces of one catalogued photo.
using ScanAssetFn =
    std::function<core::Result<std::vector<ScannedFace>>(core::db::Database&, const std::string&)>;

// The scanned faces as the face store saves them.
std::vector<core::faces::NewFacePrint> to_new_prints(const std::vector<ScannedFace>& faces);

// Returns success also when `cancel` stopped it early; a failed write is the job's error. A fault
// (exception) of a worker is rethrown on the calling thread after every worker has ended.
core::Status scan_session_with(core::db::Database& db, const std::string& session_id,
                               const std::atomic<bool>& cancel, const ScanProgressSink& progress,
                               const ScanAssetFn& scan, uint32_t max_workers = kMaxScanWorkers);

// The worker step of the face scan: the catalogued photo's first raster (else RAW) file, loaded
// upright at most 3072 pixels, scanned. NOT_FOUND for an unknown asset; INVALID_INPUT "The photo has
// no image file"; INTERNAL_ERROR "File does not exist: {path}".
core::Result<std::vector<ScannedFace>> scan_asset(core::db::Database& db, const std::string& asset_id);

// With the one-photo pipeline (`scan_asset`).
core::Status scan_session(core::db::Database& db, const std::string& session_id,
                          const std::atomic<bool>& cancel, const ScanProgressSink& progress);

}  // namespace corvane::ai::face_scan
