/*
 * Builds the application's shared state in one call, from a database handle, some directories and
 * an optional video probe. The arguments are moved into the state first and read back from there,
 * so each later part has to follow the members it is built from. The search engine and the
 * analysis service are given the same search models object and the same database.
 */
#include "corvane/desktop/state.hpp"

#include "corvane/ai/search.hpp"
#include "corvane/ai/search_models.hpp"
#include "corvane/ai/service.hpp"
#include "corvane/desktop/model_pack.hpp"

namespace corvane::desktop {

std::shared_ptr<AppState> AppState::create(std::shared_ptr<core::db::Database> db, std::string thumbnails_dir,
                                           std::string search_model_dir, std::string models_dir,
                                           VideoProbe probe) {
    auto state = std::make_shared<AppState>();
    state->db = std::move(db);
    state->analysis_lock = std::make_shared<std::mutex>();
    state->analysis_cancel_flag = std::make_shared<std::atomic<bool>>(false);
    state->finish_cancel_flag = std::make_shared<std::atomic<bool>>(false);
    state->change_locks = std::make_shared<core::ChangeLocks>();
    state->face_scan_lock = std::make_shared<std::mutex>();
    state->face_scan_cancel_flag = std::make_shared<std::atomic<bool>>(false);
    state->transfer_cancel_flag = std::make_shared<std::atomic<bool>>(false);
    // An empty probe leaves video_probe null, so a pointer that is set holds a probe that can be
    // called.
    if (probe) state->video_probe = std::make_shared<const VideoProbe>(std::move(probe));
    state->kept_listings = std::make_shared<core::library::KeptListings>();
    state->thumbnails_dir = std::move(thumbnails_dir);
    state->search_model_dir = std::move(search_model_dir);
    // An empty directory is passed on as nullopt, which keeps "no model directory" apart from a
    // path.
    state->search_models = std::make_shared<ai::LazySearchModels>(
        state->search_model_dir.empty() ? std::nullopt
                                        : std::optional<std::filesystem::path>(state->search_model_dir));
    state->search = std::make_shared<ai::SearchEngine>(state->db, state->search_models);
    // No vision yet: the set-up step gives the service the platform's provider once its models load.
    state->ai = std::make_shared<ai::AiAnalysisService>(state->db, nullptr, kAnalysisWorkers);
    state->ai->with_search(state->search_models);
    state->search_seq = std::make_shared<std::atomic<uint64_t>>(0);
    state->models_dir = std::move(models_dir);
    state->packs = std::make_shared<PackManager>(state->models_dir, PackSource::built_in());
    return state;
}

}  // namespace corvane::desktop
