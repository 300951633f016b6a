/*
 * Runs search preparation on a thread of its own: dirty photos are indexed first, then the search
 * models are requested. The object returned by start owns the thread, and destroying it waits for
 * the work to end.
 */
#include "corvane/desktop/search_model_thread.hpp"

#include <pthread.h>

#include <system_error>

#include "corvane/ai/search.hpp"
#include "corvane/ai/search_models.hpp"
#include "corvane/core/db/connection.hpp"
#include "corvane/core/log.hpp"

namespace corvane::desktop {

namespace {
constexpr const char* kTarget = "corvane_desktop_lib";
}

// A failed indexing is logged and does not stop the models from being requested.
void refresh_search(core::db::Database& db, ai::LazySearchModels& models) {
    if (auto indexed = ai::reindex_dirty(db); !indexed) {
        core::log::warn(kTarget, "Could not index photos for search", {{"error", indexed.error().text()}});
    } else if (*indexed > 0) {
        core::log::info(kTarget, "Indexed photos for search by words", {{"photos", *indexed}});
    }
    (void)models.get();
}

core::Result<std::unique_ptr<SearchModelThread>> SearchModelThread::start(
    std::shared_ptr<core::db::Database> db, std::shared_ptr<ai::LazySearchModels> models) {
    // The thread holds its own shares of both objects, so the caller may drop its own.
    return start([db = std::move(db), models = std::move(models)] { refresh_search(*db, *models); });
}

core::Result<std::unique_ptr<SearchModelThread>> SearchModelThread::start(std::function<void()> work) {
    std::unique_ptr<SearchModelThread> owner(new SearchModelThread());
    try {
        // An exception leaving `work` would end the program; the catch below covers only a thread
        // that could not be started.
        owner->thread_ = std::thread([work = std::move(work)] {
            pthread_setname_np(pthread_self(), "search-model");
            work();
        });
    } catch (const std::system_error& e) {
        return core::AppError::make(core::AppErrorCode::IoError,
                                    std::string("Cannot start the search-model thread: ") + e.what());
    }
    return owner;
}

SearchModelThread::~SearchModelThread() {
    // Destroying a std::thread that is still joinable ends the program. Nothing here cancels the
    // work, so this may wait long.
    join();
}

void SearchModelThread::join() {
    // The test makes a second call, or one after a failed start, do nothing.
    if (thread_.joinable()) thread_.join();
}

}  // namespace corvane::desktop
