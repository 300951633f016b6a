/*
 * Keeps folder listings within a budget of files, dropping the least recently used first. A list
 * in order of use holds them, and a map finds each folder's place in it. One mutex guards both and
 * the running total; drop expects it held.
 */
#include "corvane/core/library/kept_listings.hpp"

namespace corvane::core::library {

namespace {

// An empty folder counts as one file, so that the budget also bounds how many listings are kept.
size_t files_of(const KeptListing& listing) {
    return (listing.files ? listing.files->size() : 0) + 1;
}

}  // namespace

std::shared_ptr<const KeptListing> KeptListings::find(const std::string& folder) {
    std::lock_guard lock(mutex_);
    const auto found = by_folder_.find(folder);
    if (found == by_folder_.end()) return nullptr;
    // Splicing moves the node itself, so the map's iterator stays valid.
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
}

void KeptListings::keep(const std::string& folder, std::shared_ptr<const KeptListing> listing) {
    std::lock_guard lock(mutex_);
    // The old listing goes even when the new one is null or too large.
    if (const auto found = by_folder_.find(folder); found != by_folder_.end()) drop(found->second);
    if (!listing || files_of(*listing) > max_files_) return;
    files_ += files_of(*listing);
    order_.emplace_front(folder, std::move(listing));
    by_folder_.emplace(folder, order_.begin());
    while (files_ > max_files_ && !order_.empty())
        drop(std::prev(order_.end()));
}

void KeptListings::drop(Order::iterator at) {
    files_ -= files_of(*at->second);
    by_folder_.erase(at->first);
    order_.erase(at);
}

}  // namespace corvane::core::library
