// The face scan with the one-photo pipeline; apart from the job so that the job links without it.
#include "corvane/ai/face_scan.hpp"

namespace corvane::ai::faces {

core::Status scan_session(core::db::Database& db, const std::string& session_id,
                          const std::atomic<bool>& cancel, const ScanProgressSink& progress) {
    return scan_session_with(db, session_id, cancel, progress, scan_asset);
}

}  // namespace corvane::ai::faces
