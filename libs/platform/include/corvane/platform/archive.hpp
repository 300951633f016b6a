// Reading what arrived compressed: a gzip-compressed tar archive unpacked into a folder, a gzip file
// into memory, each bounded and refusing what could write outside the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/core/result.hpp"

namespace corvane::platform {

// The SHA-256 (lower-case hex) of files as they were written, by their path relative to the folder
// they were written into.
using FileDigests = std::map<std::filesystem::path, std::string>;

// Unpacks a gzip-compressed tar archive into dest: only regular files and folders, every path
// relative without "..", regular files adding up to at most cap bytes. Gives the bytes written;
// with digests, also records each regular file's digest of what was written, the last write of a
// path replacing what an earlier one recorded. The top-level folders ".compiled" and ".cache" are
// skipped: what they hold is made on this machine, never taken from a download.
core::Result<uint64_t> unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                     uint64_t cap, FileDigests* digests = nullptr);

// The content of a gzip file, stopping at cap bytes of output.
core::Result<std::string> gunzip_capped(const std::filesystem::path& path, uint64_t cap);

// Normal components only: no root, no "..", no empty path; "." components are dropped, and a path
// of nothing else is ".".
std::optional<std::filesystem::path> safe_relative(std::string_view text);

}  // namespace corvane::platform
