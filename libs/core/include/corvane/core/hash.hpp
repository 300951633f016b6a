// The content hash that proves a copied or moved file arrived intact: XXH3-64 (seed 0) over the
// whole file, as 16 lower-case hexadecimal digits. Every hash the journal stores has this form.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core::hash {

// No value when the file cannot be opened or read: for callers, a file that cannot be verified.
// Only a regular file is hashed; a FIFO or device is refused without waiting on it.
std::optional<std::string> compute_file_xxhash64(const std::filesystem::path& path);

// The same hash over everything the descriptor yields until its end; no value on a read error.
std::optional<std::string> compute_fd_xxhash64(int fd);
// The same hash over bytes in memory.
std::string compute_bytes_xxhash64(std::string_view bytes);

}  // namespace corvane::core::hash
