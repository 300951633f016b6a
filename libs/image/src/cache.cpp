#include "corvane/image/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "corvane/core/fs_util.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::image {

using core::AppError;
using core::AppErrorCode;
using core::Result;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLayout = "v1";
constexpr std::string_view kLogTarget = "corvane_image::cache";
// A grid that scrolls faster than the disk syncs queues this many writes before a renderer waits.
constexpr size_t kMaxQueuedWrites = 64;

bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A temporary file of this cache: ".{size}_{uuid}_{pid}.tmp".
bool is_cache_temporary(const std::string& name) {
    if (name.size() < 6 || name[0] != '.' || !name.ends_with(".tmp")) return false;
    for (auto size : {ThumbnailSize::Micro, ThumbnailSize::Grid, ThumbnailSize::Preview}) {
        const std::string_view word = thumbnail_size_name(size);
        if (name.size() > word.size() + 1 && name.compare(1, word.size(), word) == 0 &&
            name[word.size() + 1] == '_') {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<ThumbnailSize> thumbnail_size_from_str_opt(std::string_view text) {
    const std::string lowered = core::text::to_lower(text);
    if (lowered == "micro" || lowered == "160") return ThumbnailSize::Micro;
    if (lowered == "grid" || lowered == "480") return ThumbnailSize::Grid;
    if (lowered == "preview" || lowered == "1920") return ThumbnailSize::Preview;
    return std::nullopt;
}

std::string_view thumbnail_size_name(ThumbnailSize size) {
    switch (size) {
        case ThumbnailSize::Micro:
            return "micro";
        case ThumbnailSize::Grid:
            return "grid";
        case ThumbnailSize::Preview:
            return "preview";
    }
    return "grid";
}

uint32_t thumbnail_size_bound(ThumbnailSize size) {
    switch (size) {
        case ThumbnailSize::Micro:
            return 160;
        case ThumbnailSize::Grid:
            return 480;
        case ThumbnailSize::Preview:
            return 1920;
    }
    return 480;
}

bool is_valid_cache_key(std::string_view key) {
    if (key.empty() || key.size() > 128) return false;
    for (const char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string ThumbnailCache::get_cache_path(std::string_view key, ThumbnailSize size) const {
    return (fs::path(root_) / kLayout / std::string(key) / (std::string(thumbnail_size_name(size)) + ".jpg"))
        .string();
}

std::optional<std::string> ThumbnailCache::get_cached(std::string_view key, ThumbnailSize size) const {
    if (!is_valid_cache_key(key)) return std::nullopt;
    std::string path = get_cache_path(key, size);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return path;
}

namespace {

// A JPEG that starts with its image marker and ends with its end marker. The zeros trimmed first
// are what a file holds whose size reached the disk before its data did; a JPEG never ends in them.
bool is_whole_jpeg(const std::vector<uint8_t>& bytes) {
    size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == 0)
        --end;
    return end >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[end - 2] == 0xFF &&
           bytes[end - 1] == 0xD9;
}

AppError invalid_key(std::string_view key) {
    return AppError::make(
        AppErrorCode::InvalidInput,
        "Invalid asset_id for thumbnail cache (path traversal prevented): " + std::string(key));
}

// Temporary file, sync, rename onto the entry, sync of the folder: the entry's name only ever
// points at a whole file.
Result<std::string> write_entry(const fs::path& path, ThumbnailSize size, const std::vector<uint8_t>& bytes) {
    const fs::path folder = path.parent_path();
    if (folder.empty())
        return AppError::make(AppErrorCode::InvalidInput, "Invalid cache path without parent directory");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return AppError::io(ec);

    std::string temporary_name(1, '.');
    temporary_name.append(thumbnail_size_name(size)).append(1, '_').append(core::new_uuid_v4());
    temporary_name.append(1, '_').append(std::to_string(::getpid())).append(".tmp");
    const fs::path temporary = folder / temporary_name;
    core::file_ops::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return AppError::io(errno);

    auto discard = [&](int error) {
        fd.reset();
        ::unlink(temporary.c_str());
        return AppError::io(error);
    };
    if (!write_all(fd.get(), bytes.data(), bytes.size())) return discard(errno);
    if (::fsync(fd.get()) != 0) return discard(errno);
    if (const int err = fd.close(); err != 0) return discard(err);

    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return AppError::with_details(AppErrorCode::IoError,
                                      "Failed to atomically rename thumbnail cache file",
                                      core::os_error_text(error));
    }
    // The rename lives in the folder's entries; sync them so a power cut cannot lose the entry
    // while keeping nothing in its place. A failure here leaves a whole file and is not reported.
    core::file_ops::sync_folder(folder);
    return path.string();
}

}  // namespace

// The writes handed over and not yet in place, and the thread that makes them. `pending` maps an
// entry's path to the bytes of its latest write; a queued write whose bytes are no longer the
// latest is skipped, and `write_mutex` keeps a direct store and a queued write from crossing.
struct ThumbnailCache::Writer {
    struct Job {
        fs::path path;
        ThumbnailSize size;
        std::shared_ptr<const std::vector<uint8_t>> bytes;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> queue;
    std::map<std::string, std::shared_ptr<const std::vector<uint8_t>>> pending;
    uint64_t handed = 0;
    uint64_t finished = 0;
    bool stopping = false;
    std::thread thread;
    std::mutex write_mutex;

    ~Writer() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        if (thread.joinable()) thread.join();
    }

    bool is_latest(const Job& job) {
        std::lock_guard lock(mutex);
        const auto it = pending.find(job.path.string());
        return it != pending.end() && it->second == job.bytes;
    }

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !queue.empty() || stopping; });
                if (queue.empty()) return;
                job = std::move(queue.front());
                queue.pop_front();
            }
            changed.notify_all();
            {
                std::lock_guard write(write_mutex);
                if (is_latest(job)) {
                    if (auto stored = write_entry(job.path, job.size, *job.bytes); !stored) {
                        core::log::warn(kLogTarget, "Could not store a thumbnail cache entry",
                                        {{"path", job.path.string()}, {"error", stored.error().message}});
                    }
                }
            }
            {
                std::lock_guard lock(mutex);
                const auto it = pending.find(job.path.string());
                if (it != pending.end() && it->second == job.bytes) pending.erase(it);
                ++finished;
            }
            changed.notify_all();
        }
    }
};

ThumbnailCache::ThumbnailCache(std::string root)
    : root_(std::move(root)), writer_(std::make_unique<Writer>()) {}

ThumbnailCache::~ThumbnailCache() = default;

Result<std::string> ThumbnailCache::store(std::string_view key, ThumbnailSize size,
                                          const std::vector<uint8_t>& bytes) const {
    if (!is_valid_cache_key(key)) return invalid_key(key);
    const fs::path path = get_cache_path(key, size);
    std::lock_guard write(writer_->write_mutex);
    {
        // This write is the latest: a queued one for the same entry must not land on top of it.
        std::lock_guard lock(writer_->mutex);
        writer_->pending.erase(path.string());
    }
    return write_entry(path, size, bytes);
}

void ThumbnailCache::store_later(std::string_view key, ThumbnailSize size, std::vector<uint8_t> bytes) const {
    if (!is_valid_cache_key(key)) {
        core::log::warn(kLogTarget, "Could not store a thumbnail cache entry",
                        {{"error", invalid_key(key).message}});
        return;
    }
    Writer& w = *writer_;
    Writer::Job job{get_cache_path(key, size), size,
                    std::make_shared<const std::vector<uint8_t>>(std::move(bytes))};
    {
        std::unique_lock lock(w.mutex);
        w.changed.wait(lock, [&] { return w.queue.size() < kMaxQueuedWrites; });
        w.pending[job.path.string()] = job.bytes;
        w.queue.push_back(std::move(job));
        ++w.handed;
        if (!w.thread.joinable()) w.thread = std::thread([&w] { w.run(); });
    }
    w.changed.notify_all();
}

void ThumbnailCache::wait_for_writes() const {
    Writer& w = *writer_;
    std::unique_lock lock(w.mutex);
    const uint64_t target = w.handed;
    w.changed.wait(lock, [&] { return w.finished >= target; });
}

std::optional<std::vector<uint8_t>> ThumbnailCache::read(std::string_view key, ThumbnailSize size) const {
    if (!is_valid_cache_key(key)) return std::nullopt;
    const std::string path = get_cache_path(key, size);
    {
        std::lock_guard lock(writer_->mutex);
        if (const auto it = writer_->pending.find(path); it != writer_->pending.end()) return *it->second;
    }
    // Read whole at its size: a cached picture may be answered on a thread that serves many requests.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff length = in.tellg();
    if (length < 0) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), length) || !is_whole_jpeg(bytes)) return std::nullopt;
    return bytes;
}

size_t ThumbnailCache::remove_leftover_temporaries() const {
    const fs::path layout = fs::path(root_) / kLayout;
    std::error_code ec;
    size_t removed = 0;
    // Read with error codes throughout: one unreadable entry must not fail the start-up.
    fs::directory_iterator keys(layout, ec);
    if (ec) return 0;
    for (fs::directory_iterator end; keys != end; keys.increment(ec)) {
        if (ec) break;
        std::error_code key_ec;
        if (!keys->is_directory(key_ec)) continue;
        fs::directory_iterator files(keys->path(), key_ec);
        if (key_ec) continue;
        for (; files != end; files.increment(key_ec)) {
            if (key_ec) break;
            if (!is_cache_temporary(files->path().filename().string())) continue;
            std::error_code remove_ec;
            if (fs::remove(files->path(), remove_ec)) ++removed;
        }
    }
    if (removed > 0)
        core::log::info(kLogTarget, "Removed leftover thumbnail cache temporaries", {{"count", removed}});
    return removed;
}

}  // namespace corvane::image
