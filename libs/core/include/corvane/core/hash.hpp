// The content hash that proves a copied or moved file arrived intact: XXH3-64 (seed 0) over the
// whole file, as 16 lower-case hexadecimal digits. Every hash the journal stores has this form.
#pragma once

#include <filesystem>
#include <memory>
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

// The same hash over bytes handed over piece by piece, for a file that is read once while being
// changed on the way, in memory bounded by the pieces whatever the file's size.
class Hasher {
  public:
    Hasher();
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    // False once the state could not be made or an update failed; the digest is then none.
    bool update(std::string_view bytes);
    std::optional<std::string> digest() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
    bool failed_ = false;
};

}  // namespace corvane::core::hash
