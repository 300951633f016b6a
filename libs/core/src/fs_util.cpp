#include "corvane/core/fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <unordered_set>

namespace corvane::core::file_ops {

namespace fs = std::filesystem;

namespace {
std::error_code errno_code(int err) {
    return {err, std::generic_category()};
}

// The system would read such a name only up to the NUL, and act on another file.
bool holds_nul(const fs::path& path) {
    if (path.native().find('\0') == std::string::npos) return false;
    errno = EINVAL;
    return true;
}
}  // namespace

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return errno_code(err);

    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno_code(errno);
    if (!S_ISDIR(st.st_mode)) {
        // link fails with EEXIST on a taken name, which is the guarantee the flag would give.
        if (::link(from.c_str(), to.c_str()) != 0) return errno_code(errno);
        if (::unlink(from.c_str()) != 0) {
            const int unlink_err = errno;
            ::unlink(to.c_str());
            return errno_code(unlink_err);
        }
        return {};
    }
    // A folder cannot be hard-linked; a file system without the flag leaves only check-then-rename.
    if (::lstat(to.c_str(), &st) == 0) return errno_code(EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_code(errno);
    return {};
}

void sync_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

void PendingFolderSyncs::add(const fs::path& folder) {
    // A batch touches few folders (the shoot's own, its Rejected folder), so a scan beats a set.
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
}

void PendingFolderSyncs::sync_all() {
    for (const auto& folder : folders_)
        sync_folder(folder);
    folders_.clear();
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
}

namespace {

// The thread close_later hands its files to; it ends with the program, closing what is left first.
class LaterCloser {
  public:
    ~LaterCloser() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    void add(std::vector<UniqueFd> files) {
        {
            std::lock_guard lock(mutex_);
            for (auto& file : files)
                queue_.push_back(std::move(file));
            if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        }
        changed_.notify_all();
    }

    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queue_.empty() && closing_ == 0; });
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            UniqueFd file = std::move(queue_.front());
            queue_.pop_front();
            ++closing_;
            lock.unlock();
            file.reset();
            lock.lock();
            --closing_;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<UniqueFd> queue_;
    size_t closing_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

LaterCloser& later_closer() {
    static LaterCloser closer;
    return closer;
}

}  // namespace

void close_later(std::vector<UniqueFd> files) {
    if (!files.empty()) later_closer().add(std::move(files));
}

void wait_closed_later() {
    later_closer().wait();
}

UniqueFd open_regular_file(const fs::path& path, int flags) {
    if (holds_nul(path)) return {};
    UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fd;
    // Closing must not overwrite the reason the caller reads from errno.
    auto refuse = [&fd](int err) {
        fd.reset();
        errno = err;
        return UniqueFd();
    };
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refuse(errno);
    if (!S_ISREG(st.st_mode)) return refuse(EINVAL);
    if ((flags & O_NONBLOCK) == 0) {
        const int status = ::fcntl(fd.get(), F_GETFL);
        if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return refuse(errno);
    }
    return fd;
}

namespace {
constexpr size_t kUniqueDigits = 16;
}  // namespace

TemporaryFile::~TemporaryFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
}

namespace {

// The temporary's name as text: a path made and extended part by part allocated its components
// each time, on threads that share one malloc arena.
std::string temporary_text(const fs::path& path, std::string_view end) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char kDigits[] = "0123456789abcdef";
    uint64_t bits = random();
    std::string out;
    out.reserve(path.native().size() + 1 + kUniqueDigits + end.size());
    out += path.native();
    out += '.';
    for (size_t i = 0; i < kUniqueDigits; ++i) {
        out += kDigits[bits & 0xF];
        bits >>= 4;
    }
    out += end;
    return out;
}

}  // namespace

bool TemporaryFile::create(const fs::path& beside, std::string_view end) {
    // A clash with a name already taken is all but impossible; a few tries cover a freak one.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = temporary_text(beside, end);
        UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (fd) {
            fd_ = std::move(fd);
            path_ = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

fs::path temporary_name(const fs::path& path, std::string_view end) {
    return temporary_text(path, end);
}

bool is_temporary_name(std::string_view name, std::string_view file_name, std::string_view end) {
    if (name.size() != file_name.size() + 1 + kUniqueDigits + end.size()) return false;
    if (name.substr(0, file_name.size()) != file_name || name[file_name.size()] != '.') return false;
    if (name.substr(name.size() - end.size()) != end) return false;
    const auto unique = name.substr(file_name.size() + 1, kUniqueDigits);
    return std::all_of(unique.begin(), unique.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<fs::path> remove_temporaries(const fs::path& file, std::string_view end) {
    const std::string name = file.filename().string();
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    std::vector<fs::path> removed;
    if (!dir) return removed;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!is_temporary_name(entry->d_name, name, end)) continue;
        // Only a file this system wrote: a folder or link under such a name is someone else's.
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(::dirfd(dir.get()), entry->d_name, 0) != 0) continue;
        removed.push_back(folder / entry->d_name);
    }
    if (!removed.empty()) sync_folder(folder);
    return removed;
}

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return !holds_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

bool path_exists(const fs::path& path) {
    struct stat st {};
    return !holds_nul(path) && ::stat(path.c_str(), &st) == 0;
}

std::string_view last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

// Below this many asked files in one folder, looking each up costs less than reading the folder.
constexpr size_t kReadFolderFrom = 8;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The names a folder lists that stand for themselves (anything but a link or an unknown kind); the
// others go to `followed`. False if the folder cannot be read.
bool read_folder(const std::string& folder, std::unordered_set<std::string>& plain,
                 std::unordered_set<std::string>& followed) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return false;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            followed.emplace(entry->d_name);
        } else {
            plain.emplace(entry->d_name);
        }
    }
    return errno == 0;
}

}  // namespace

std::unordered_map<std::string, bool> paths_exist(const std::vector<std::string>& paths) {
    std::unordered_map<std::string, bool> out;
    out.reserve(paths.size());
    std::unordered_map<std::string_view, std::vector<const std::string*>> by_folder;
    for (const auto& path : paths) {
        if (!out.try_emplace(path, false).second) continue;
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || slash + 1 == path.size() || holds_nul(path)) {
            out[path] = path_exists(path);
            continue;
        }
        by_folder[std::string_view(path).substr(0, std::max<size_t>(slash, 1))].push_back(&path);
    }
    for (const auto& [folder, asked] : by_folder) {
        std::unordered_set<std::string> plain, followed;
        bool listed = asked.size() >= kReadFolderFrom && read_folder(std::string(folder), plain, followed);
        // A folder that can be read but not searched lists names that cannot be reached: the
        // listing answers only when a name it holds is reachable as well.
        if (listed) {
            const auto held = std::find_if(asked.begin(), asked.end(), [&](const std::string* p) {
                return plain.contains(p->substr(p->rfind('/') + 1));
            });
            if (held != asked.end()) listed = path_exists(**held);
        }
        for (const std::string* path : asked) {
            if (!listed) {
                out[*path] = path_exists(*path);
                continue;
            }
            const std::string name = path->substr(path->rfind('/') + 1);
            out[*path] = plain.contains(name) || (followed.contains(name) && path_exists(*path));
        }
    }
    return out;
}

}  // namespace corvane::core::file_ops
