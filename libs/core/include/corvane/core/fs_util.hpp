// The small file-system steps every file operation shares: a rename that never replaces, an owned
// descriptor, whether a path exists, and the flush of a folder entry. fsync of the file and then of its
// folder is what makes a new name durable here (the Linux counterpart of a full flush).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace corvane::core::file_ops {

// A rename that never replaces what is at `to`: renameat2(RENAME_NOREPLACE), else, where the
// file system refuses the flag, link and unlink for files. EEXIST when `to` is taken.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens the folder and fsyncs it so that a rename or removal in it survives a power cut.
// Best effort: the caller has nothing better to do when this fails.
void sync_folder(const std::filesystem::path& folder);

// Files a journalled run of renames or moves changes before it records them in one transaction.
// A crash loses none of them: each stays a pending item that recovery settles from the disk.
inline constexpr size_t kRecordBatch = 64;

// Folders whose entries changed, synced once each when asked: a run of renames and moves pays one
// sync per folder for a batch of files instead of one per file, and syncs them before the
// catalogue records the batch, so that a recorded change has reached the disk first.
class PendingFolderSyncs {
  public:
    void add(const std::filesystem::path& folder);
    // Syncs every added folder once and forgets them.
    void sync_all();

  private:
    std::vector<std::filesystem::path> folders_;
};

// An owned file descriptor, closed when it goes.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now; the errno of a failed close, else 0.
    int close();
    void reset() { (void)close(); }

  private:
    int fd_ = -1;
};

// Closes the files on a thread of its own, one after another, and returns at once. A file a write
// replaced gives back its space at its last close, and some file systems wait for the disk there
// (ext4 without a journal and mounted with discard trims the freed blocks then): a photographer
// waiting for a finish need not wait for that too.
void close_later(std::vector<UniqueFd> files);
// Waits until every file handed to close_later so far is closed.
void wait_closed_later();

// Opens a user's file, refusing anything but a regular file. The open itself never blocks: a FIFO
// named like a photo would otherwise hold the caller until some writer appears. O_NONBLOCK is
// cleared again once the descriptor is known to be a regular file. On failure the descriptor is
// empty and errno says why (EINVAL for a FIFO, socket, device or folder, or a name holding a NUL).
UniqueFd open_regular_file(const std::filesystem::path& path, int flags);

// A file written anew goes through a temporary beside it, "{name}.{16 hexadecimal digits}{end}"
// (`end` says which writer made it, such as ".xmp.corvane-tmp"), created exclusively so that no
// file of anyone else's is overwritten, and removed when this goes unless it took the file's place:
// every way out of a write that fails leaves nothing beside the photo.
class TemporaryFile {
  public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    // False, with errno, when it cannot be made.
    bool create(const std::filesystem::path& beside, std::string_view end);
    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }
    // The errno of a failed close, else 0.
    int close() { return fd_.close(); }
    // The file took the other's place: its name is that file's now, and nothing is left to remove.
    void placed() { path_.clear(); }

  private:
    UniqueFd fd_;
    std::filesystem::path path_;
};

// A new name, another on each call, that TemporaryFile would give beside `path`.
std::filesystem::path temporary_name(const std::filesystem::path& path, std::string_view end);
// Whether `name` is one of the names temporary_name gives for a file named `file_name`.
bool is_temporary_name(std::string_view name, std::string_view file_name, std::string_view end);
// Removes the regular files beside `file` named as temporary_name names them for it (a crash
// between a temporary's creation and its rename left them), and nothing else; the folder is synced
// when any went. The paths removed.
std::vector<std::filesystem::path> remove_temporaries(const std::filesystem::path& file,
                                                      std::string_view end);

// Whether anything (a file, a folder, a dangling link) is at the path: the name is taken.
bool entry_exists(const std::filesystem::path& path);
// Whether something can be reached at the path, links followed (a dangling link is not). When
// not, errno says why (ENOENT, EACCES, ...). A name holding a NUL is neither (EINVAL).
bool path_exists(const std::filesystem::path& path);
// The last component of a stored path, as std::filesystem::path::filename gives it, without
// building a path for each of a shoot's thousands of files.
std::string_view last_component(std::string_view path);
// path_exists for many paths at once, keyed by path. A folder holding several of them is read once
// rather than each file looked up alone: on a shoot of 10,000 photos the lookups were a quarter of
// the review list's time. A name the folder lists as a link, or of an unknown kind, is still
// followed by itself.
std::unordered_map<std::string, bool> paths_exist(const std::vector<std::string>& paths);

}  // namespace corvane::core::file_ops
