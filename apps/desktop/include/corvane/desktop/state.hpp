// The one shared state of the backend, built once at start-up and handed to every command that
// needs it. Every field is its own shared pointer so that a task can keep the part it needs alive
// without holding the whole state.
//
// Fields whose services are not built yet (file operations, thumbnail cache, analysis, model
// packs) join as those services arrive.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/core/change_lock.hpp"
#include "corvane/core/db/connection.hpp"
#include "corvane/core/library/kept_listings.hpp"
#include "corvane/core/model/video.hpp"

namespace corvane::ai {
class AiAnalysisService;
class LazySearchModels;
class SearchEngine;
}  // namespace corvane::ai
namespace corvane::core::file_ops {
class FileOpService;
}
namespace corvane::image {
class ThumbnailCache;
}

namespace corvane::desktop {

class PackManager;
class PackAutoInstall;
class SearchModelThread;

// Reads a video's facts; no value when the file cannot be read as a video.
using VideoProbe = std::function<std::optional<core::model::VideoInfo>(const std::string& path)>;

// Points where a test holds or slows the program's work, so that it can act part-way without racing
// it: a loaded machine's page may not have drawn its Stop button before a local transfer of a thousand
// small photos is over. Empty in use: a test in the process sets them, and a test of the whole
// program runs corvane_seamed (apps/desktop/tests), which hands the start those its environment asks for.
struct TestSeams {
    // After each file of a transfer: files done, files in all, and the transfer's stop flag.
    std::function<void(uint64_t, uint64_t, const std::atomic<bool>&)> transfer_step;
    // After each reported step of a finish.
    std::function<void()> finish_step;
    // After each step of a model pack's install on this machine (unpacking, verifying, preparing).
    std::function<void()> pack_step;
    // After each photo an analysis has analysed, on its worker, and after each one a face scan
    // reports done.
    std::function<void()> analysis_step;
    std::function<void()> face_scan_step;
};

// Three analysis workers keep the page responsive while a shoot is analysed.
inline constexpr uint32_t kAnalysisWorkers = 3;

struct AppState {
    std::shared_ptr<core::db::Database> db;
    std::shared_ptr<core::file_ops::FileOpService> file_ops;
    std::shared_ptr<image::ThumbnailCache> thumbnails;
    // The one writer of analysis results, embeddings and tags, on the search-model slot below.
    std::shared_ptr<ai::AiAnalysisService> ai;
    // Work locks guard no data: they keep jobs that must not overlap apart.
    std::shared_ptr<std::mutex> analysis_lock;
    std::shared_ptr<std::atomic<bool>> analysis_cancel_flag;
    std::shared_ptr<std::atomic<bool>> finish_cancel_flag;
    std::shared_ptr<std::mutex> face_scan_lock;
    std::shared_ptr<std::atomic<bool>> face_scan_cancel_flag;
    std::shared_ptr<std::atomic<bool>> transfer_cancel_flag;
    // One change of a shoot's files (a finish, its undo, an undo of one section) at a time, and one
    // undo of a library operation at a time; a second asked meanwhile is answered BUSY at once.
    std::shared_ptr<core::ChangeLocks> change_locks;
    // Without a probe (as in tests that need none), listings leave new videos for a later
    // listing to probe.
    std::shared_ptr<const VideoProbe> video_probe;
    // The folders listed last, given again while nothing of theirs has changed.
    std::shared_ptr<core::library::KeptListings> kept_listings;
    // The one search-model slot and the engine over it; the slot loads the pack on first use.
    std::shared_ptr<ai::LazySearchModels> search_models;
    std::shared_ptr<ai::SearchEngine> search;
    // The highest "seq" any search brought: a meaning search that a newer one overtook gives up.
    std::shared_ptr<std::atomic<uint64_t>> search_seq;
    // The search-model pack: its status and the background task that installs it.
    std::shared_ptr<PackManager> packs;
    std::shared_ptr<PackAutoInstall> pack_install;
    std::string thumbnails_dir;
    std::string search_model_dir;
    std::string models_dir;
    // The data folder of this start (empty in tests that make their state without one).
    std::string data_dir;
    TestSeams seams;
    // The start's re-indexing and model load; last, so that going it waits for that work first.
    std::shared_ptr<SearchModelThread> search_model_thread;

    static std::shared_ptr<AppState> create(std::shared_ptr<core::db::Database> db,
                                            std::string thumbnails_dir, std::string search_model_dir,
                                            std::string models_dir, VideoProbe probe = {});
};

}  // namespace corvane::desktop
