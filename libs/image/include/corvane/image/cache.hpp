// The disk cache of rendered JPEGs (thumbnails, previews, face crops): one folder per key under
// root/v1, one file per size. No index, no eviction; entries are replaced only by storing again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/result.hpp"

namespace corvane::image {

enum class ThumbnailSize { Micro, Grid, Preview };

// "micro"/"160", "grid"/"480", "preview"/"1920", after lower-casing the whole text; else no value.
std::optional<ThumbnailSize> thumbnail_size_from_str_opt(std::string_view text);
std::string_view thumbnail_size_name(ThumbnailSize size);
// The longest side the renderers are asked for: 160, 480 or 1920 pixels.
uint32_t thumbnail_size_bound(ThumbnailSize size);

// 1 to 128 bytes of ASCII letters, digits, "-" and "_": a key can never leave its folder.
bool is_valid_cache_key(std::string_view key);

class ThumbnailCache {
  public:
    explicit ThumbnailCache(std::string root);
    // Finishes the writes handed to store_later first.
    ~ThumbnailCache();
    ThumbnailCache(const ThumbnailCache&) = delete;
    ThumbnailCache& operator=(const ThumbnailCache&) = delete;

    const std::string& root() const { return root_; }

    // root/v1/key/{size}.jpg; checks nothing.
    std::string get_cache_path(std::string_view key, ThumbnailSize size) const;
    // The entry's path when the key is valid and the path exists; never fails.
    std::optional<std::string> get_cached(std::string_view key, ThumbnailSize size) const;
    // The entry's bytes: those handed to store_later while their write is under way, else the
    // file's. No value when there is no entry, it cannot be read, or it is not a whole JPEG (empty,
    // cut short, or zero-filled by a crash before its data reached the disk). Never fails.
    std::optional<std::vector<uint8_t>> read(std::string_view key, ThumbnailSize size) const;
    // Writes a hidden temporary file in the key's folder, syncs it and renames it onto the entry,
    // so the entry's name only ever points at a whole file. Returns the entry's path.
    core::Result<std::string> store(std::string_view key, ThumbnailSize size,
                                    const std::vector<uint8_t>& bytes) const;
    // The same write on the cache's own writer thread, so that whoever rendered the bytes can
    // answer with them without waiting for the two syncs. Until the file is in place, read()
    // answers these bytes. Writes of one cache happen in the order they were handed over, and a
    // caller waits only when many are queued already. A failed write is logged and leaves the
    // entry as it was.
    void store_later(std::string_view key, ThumbnailSize size, std::vector<uint8_t> bytes) const;
    // Waits until every write handed to store_later before the call has ended.
    void wait_for_writes() const;

    // Removes the temporary files a crash left between writing and renaming. Call once at start,
    // before any store; returns how many were removed.
    size_t remove_leftover_temporaries() const;

  private:
    struct Writer;
    std::string root_;
    std::unique_ptr<Writer> writer_;
};

}  // namespace corvane::image
