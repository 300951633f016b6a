// A photographer's file opened for reading: never a FIFO, socket or device, and never a wait.
// Library folders can hold anything; a named pipe called "photo.jpg" must not park a decode thread
// in open(2) or read(2) for ever. Private to the library.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "corvane/core/fs_util.hpp"
#include "corvane/core/result.hpp"

struct _VipsSource;

namespace corvane::image::detail {

class UserFile {
  public:
    // Refuses anything but a regular file (checked before opening and again on the open
    // descriptor, which is opened non-blocking so even a FIFO swapped in between cannot block).
    // A missing or unreadable file answers the file-system error; anything else INTERNAL_ERROR
    // "Not a regular file", and an empty file (no reader has anything to read in it, and libvips
    // aborts the process on one) INTERNAL_ERROR "The file is empty".
    static core::Result<UserFile> open(const std::string& path);

    int fd() const { return fd_.get(); }
    // A name of the very file this descriptor holds, for libraries that open by name (LibRaw,
    // FFmpeg): whatever happens to the original path meanwhile, it leads to the verified file.
    // Valid only while this object lives.
    std::string name() const;
    // A libvips source over a new open of the same file (its own offset), which the source owns;
    // unlike a source made from a name it is never closed and reopened by libvips behind our back.
    // Refused, like open(), when the file is empty by now.
    core::Result<_VipsSource*> source() const;
    // Up to `limit` bytes from the start.
    core::Result<std::vector<uint8_t>> read_head(size_t limit) const;

  private:
    explicit UserFile(core::file_ops::UniqueFd fd) : fd_(std::move(fd)) {}
    core::file_ops::UniqueFd fd_;
};

}  // namespace corvane::image::detail
