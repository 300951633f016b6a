#include "user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vips_support.hpp"

namespace corvane::image::detail {

using core::AppError;
using core::Result;

Result<UserFile> UserFile::open(const std::string& path) {
    if (path.find('\0') != std::string::npos) return internal("Path contains a NUL byte");
    struct stat before;
    if (::stat(path.c_str(), &before) != 0) return AppError::io(errno);
    if (!S_ISREG(before.st_mode)) return internal("Not a regular file");
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return AppError::io(errno);
    UserFile file(fd);
    struct stat opened;
    if (::fstat(fd, &opened) != 0) return AppError::io(errno);
    if (!S_ISREG(opened.st_mode)) return internal("Not a regular file");
    // Reads of a regular file never wait on the flag, but later opens of the same description
    // should see an ordinary descriptor.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

UserFile& UserFile::operator=(UserFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

UserFile::~UserFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string UserFile::name() const { return "/proc/self/fd/" + std::to_string(fd_); }

Result<VipsSource*> UserFile::source() const {
    ensure_vips();
    const int fresh = ::open(name().c_str(), O_RDONLY | O_CLOEXEC);
    if (fresh < 0) return AppError::io(errno);
    VipsSource* source = vips_source_new_from_descriptor(fresh);
    // The source holds a duplicate of the descriptor.
    ::close(fresh);
    if (!source) return internal(take_vips_error("cannot read the file"));
    return source;
}

Result<std::vector<uint8_t>> UserFile::read_head(size_t limit) const {
    std::vector<uint8_t> buffer(limit);
    size_t n = 0;
    while (n < buffer.size()) {
        const ssize_t got = ::pread(fd_, buffer.data() + n, buffer.size() - n, static_cast<off_t>(n));
        if (got < 0) {
            if (errno == EINTR) continue;
            return AppError::io(errno);
        }
        if (got == 0) break;
        n += static_cast<size_t>(got);
    }
    buffer.resize(n);
    return buffer;
}

}  // namespace corvane::image::detail
