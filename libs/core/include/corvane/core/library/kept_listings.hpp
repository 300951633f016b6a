// The photos of the folders listed last, kept so that opening a folder again while nothing has
// changed costs one walk of the folder: no catalogue read and no answer built anew. A kept listing
// holds while the walk finds the same media files and the catalogue's listing stamp is the one it
// was read under.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/core/library/entries.hpp"

namespace corvane::core::library {

struct KeptListing {
    std::string root_id;
    // The media files the walk found, photos then videos, each in the walk's order: a file added,
    // gone or renamed on disk changes them.
    std::vector<std::string> on_disk;
    // The catalogue's listing stamp read before the catalogue was: the entries are at least as new.
    int64_t stamp = 0;
    std::shared_ptr<const std::vector<FileEntry>> files;
    // The same files as a listing's answer writes them.
    std::shared_ptr<const std::string> files_json;
};

// The 10,000 photos of a large shoot take about 9 MB kept; the oldest listings go first past this.
inline constexpr size_t kKeptListingFiles = 50'000;

class KeptListings {
  public:
    explicit KeptListings(size_t max_files = kKeptListingFiles) : max_files_(max_files) {}

    std::shared_ptr<const KeptListing> find(const std::string& folder);
    // Keeps `listing` in place of the folder's last one; a listing larger than the whole budget is
    // not kept (and the folder's last one goes).
    void keep(const std::string& folder, std::shared_ptr<const KeptListing> listing);

  private:
    using Order = std::list<std::pair<std::string, std::shared_ptr<const KeptListing>>>;

    void drop(Order::iterator at);

    std::mutex mutex_;
    size_t max_files_;
    size_t files_ = 0;
    // The listing used last first.
    Order order_;
    std::unordered_map<std::string, Order::iterator> by_folder_;
};

}  // namespace corvane::core::library
