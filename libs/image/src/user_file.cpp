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
    core::file_ops::UniqueFd opened_fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened_fd) return AppError::io(errno);
    const int fd = opened_fd.get();
    UserFile file(std::move(opened_fd));
    struct stat opened;
    if (::fstat(fd, &opened) != 0) return AppError::io(errno);
    if (!S_ISREG(opened.st_mode)) return internal("Not a regular file");
    if (opened.st_size == 0) return internal("The file is empty");
    // Reads of a regular file never wait on the flag, but later opens of the same description
    // should see an ordinary descriptor.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

std::string UserFile::name() const {
    return "/proc/self/fd/" + std::to_string(fd_.get());
}

Result<VipsSource*> UserFile::source() const {
    ensure_vips();
    const core::file_ops::UniqueFd fresh(::open(name().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fresh) return AppError::io(errno);
    // libvips maps a file source whole; the map of an empty file fails, and its fallback then reads
    // the file as a pipe whose length it already knows, which it asserts never happens: the whole
    // process aborts. The file may have been emptied since it was opened (a copy being redone), so
    // this descriptor is looked at again.
    struct stat info;
    if (::fstat(fresh.get(), &info) != 0) return AppError::io(errno);
    if (info.st_size == 0) return internal("The file is empty");
    // The source holds a duplicate of the descriptor.
    VipsSource* source = vips_source_new_from_descriptor(fresh.get());
    if (!source) return internal(take_vips_error("cannot read the file"));
    return source;
}

Result<std::vector<uint8_t>> UserFile::read_head(size_t limit) const {
    std::vector<uint8_t> buffer(limit);
    size_t n = 0;
    while (n < buffer.size()) {
        const ssize_t got = ::pread(fd_.get(), buffer.data() + n, buffer.size() - n, static_cast<off_t>(n));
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
