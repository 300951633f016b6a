/*
 * Copies one file so that the destination name appears only once the content is whole. The bytes
 * go into a temporary file in the destination's folder and are hashed on the way; after the flush
 * and a length check the temporary is renamed into place. A guard removes the temporary on each
 * return before that rename. The caller chooses whether an existing destination is refused or
 * replaced, and gets back the hash and the byte count.
 */
#include "corvane/core/file_ops/safe_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <vector>

#include "corvane/core/fs_util.hpp"
#include "corvane/core/text.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::file_ops {

namespace fs = std::filesystem;

namespace {

// The state is allocated by the hash library and has to be released by it, not with delete.
struct StateFree {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

AppError cancelled_error() {
    return AppError::make(AppErrorCode::InternalError, "Copy operation cancelled by user");
}

// Removes the temporary file on every way out except the final rename.
class TemporaryGuard {
  public:
    // Starts unarmed, so the guard does nothing until the file it names has been created.
    explicit TemporaryGuard(fs::path path) : path_(std::move(path)) {}
    ~TemporaryGuard() {
        if (armed_) ::unlink(path_.c_str());
    }
    // A second guard on the same path could delete a file that the first one had already let go.
    TemporaryGuard(const TemporaryGuard&) = delete;
    TemporaryGuard& operator=(const TemporaryGuard&) = delete;
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }

  private:
    fs::path path_;
    bool armed_ = false;
};

// A single write may take only part of the data: if 6 of 10 bytes go out, the next round sends the
// remaining 4. The error number is handed back in err before another call can change errno.
bool write_all(int fd, const char* data, size_t size, int& err) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A full volume is DISK_FULL with its own sentence, so the page and the log say why every file
// failed instead of a bare I/O error; the system's text stays in the details.
AppError write_error(int err) {
    // A used-up disk quota is treated like a full volume.
    if (err == ENOSPC || err == EDQUOT) {
        return AppError::with_details(AppErrorCode::DiskFull, "Not enough space at the destination",
                                      os_error_text(err));
    }
    return AppError::io(err);
}

}  // namespace

// The temporary lies beside the destination so that the final rename stays within one file system.
// The random part keeps parallel copies of the same name apart: a.jpg becomes .a.jpg.<uuid>.tmp.
fs::path temporary_path_for(const fs::path& destination) {
    const std::string name = text::sanitize_utf8(destination.filename().string());
    return destination.parent_path() / ("." + name + "." + new_uuid_v4() + ".tmp");
}

// One wording for both places a taken name is met: the direct rename of a move and the last step
// of a copy.
AppError destination_exists(const fs::path& destination) {
    return AppError::make(AppErrorCode::IoError,
                          "Destination already exists: " + text::sanitize_utf8(destination.string()));
}

Result<CopyResult> safe_stream_copy(const fs::path& source, const fs::path& destination,
                                    const CancelCheck& cancelled, ExistingDestination existing) {
    struct stat src_st {};
    if (::stat(source.c_str(), &src_st) != 0) {
        return AppError::make(AppErrorCode::NotFound,
                              "Source file does not exist: " + text::sanitize_utf8(source.string()));
    }
    // Size and time are taken once more: the first look only answers whether the source is there.
    if (::stat(source.c_str(), &src_st) != 0) return AppError::io(errno);
    // The size before reading, held against the bytes written at the end.
    const uint64_t expected = static_cast<uint64_t>(src_st.st_size);

    const fs::path parent = destination.parent_path();
    // A bare name such as "photo.jpg" has no parent and is refused, since the folder is needed for
    // the temporary and for the sync.
    if (parent.empty()) {
        return AppError::make(AppErrorCode::InvalidInput,
                              "Invalid destination path without parent directory");
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return AppError::io(ec);

    const fs::path temporary = temporary_path_for(destination);
    UniqueFd in = open_regular_file(source, O_RDONLY);
    if (!in) return AppError::io(errno);
    // The new file gets default permissions reduced by the umask; the source's are not carried
    // over.
    UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) return write_error(errno);
    // Armed only after the open succeeded, so a failed open leaves nothing to remove.
    TemporaryGuard guard(temporary);
    guard.arm();

    std::unique_ptr<XXH3_state_t, StateFree> state(XXH3_createState());
    if (!state || XXH3_64bits_reset_withSeed(state.get(), 0) != XXH_OK) {
        return AppError::make(AppErrorCode::InternalError, "Could not start the content hash");
    }
    uint64_t written = 0;
    // The loop asks only after a chunk has been written, so without this check an empty source
    // could not be cancelled.
    if (cancelled && cancelled()) return cancelled_error();

    std::vector<char> buffer(kCopyBufferSize, 0);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return AppError::io(errno);
        }
        if (n == 0) break;
        int err = 0;
        if (!write_all(out.get(), buffer.data(), static_cast<size_t>(n), err)) return write_error(err);
        (void)XXH3_64bits_update(state.get(), buffer.data(), static_cast<size_t>(n));
        // Counted after the whole chunk is out, so the total holds only bytes that were really
        // written.
        written += static_cast<uint64_t>(n);
        if (cancelled && cancelled()) return cancelled_error();
    }

    // The access time is left alone; only the modification time follows the source.
    const struct timespec times[2] = {{0, UTIME_OMIT}, src_st.st_mtim};
    // This must follow the last write, which would set a new modification time, and precede the
    // fsync, so that the time is flushed too.
    if (::futimens(out.get(), times) != 0) return AppError::io(errno);
    if (::fsync(out.get()) != 0) return write_error(errno);
    // Some file systems report a failed write only on close, so the result is checked before the
    // file gets its final name.
    if (const int err = out.close()) return write_error(err);

    // Catches a source that changed during the copy: if it grew from 1000 to 1200 bytes, the
    // lengths differ and the guard removes the temporary.
    if (written != expected) {
        return AppError::with_details(AppErrorCode::IoError, "File size mismatch after copy",
                                      "Expected " + std::to_string(expected) + " bytes, wrote " +
                                          std::to_string(written) + " bytes for " +
                                          text::sanitize_utf8(source.string()));
    }

    if (existing == ExistingDestination::Refuse) {
        // The check and the rename are one step, so a file that appeared during the copy is not
        // overwritten.
        if (const auto rename_ec = rename_no_replace(temporary, destination)) {
            if (rename_ec == std::errc::file_exists) return destination_exists(destination);
            return AppError::with_details(AppErrorCode::IoError,
                                          "Failed to atomically rename temporary file to destination",
                                          os_error_text(rename_ec.value()));
        }
    } else if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        return AppError::with_details(AppErrorCode::IoError,
                                      "Failed to atomically rename temporary file to destination",
                                      os_error_text(errno));
    }
    // The temporary name is gone after the rename, so the guard has nothing left to remove.
    guard.disarm();
    // The new entry is synced before returning, because a move deletes the source right
    // afterwards.
    sync_folder(parent);

    // Sixteen hex digits and the closing zero. Leading zeros are kept, so a hash of 255 reads
    // 00000000000000ff.
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, static_cast<uint64_t>(XXH3_64bits_digest(state.get())));
    return CopyResult{text, written};
}

}  // namespace corvane::core::file_ops
