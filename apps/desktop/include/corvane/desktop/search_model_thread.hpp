// The "search-model" thread of the start: it brings the word index up to date for the photos
// marked dirty, then loads the search models once, so that the first search finds both ready.
// Its owner joins it when it goes, so the thread never outlives the catalogue it writes.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "corvane/core/result.hpp"

namespace corvane::core::db {
class Database;
}
namespace corvane::ai {
class LazySearchModels;
}

namespace corvane::desktop {

// The thread's work: re-index the dirty photos (logging how many, or why it could not), then
// load the search models into their slot; a failed load stays remembered by the slot.
void refresh_search(core::db::Database& db, ai::LazySearchModels& models);

class SearchModelThread {
  public:
    // Starts the thread over these two; an error when the system gives no thread.
    static core::Result<std::unique_ptr<SearchModelThread>> start(
        std::shared_ptr<core::db::Database> db, std::shared_ptr<ai::LazySearchModels> models);
    // Starts the thread on any work, named "search-model" like the real one.
    static core::Result<std::unique_ptr<SearchModelThread>> start(std::function<void()> work);

    // Waits for the work to end.
    ~SearchModelThread();
    SearchModelThread(const SearchModelThread&) = delete;
    SearchModelThread& operator=(const SearchModelThread&) = delete;

    // Waits for the work to end; later calls return at once.
    void join();

  private:
    SearchModelThread() = default;
    std::thread thread_;
};

}  // namespace corvane::desktop
