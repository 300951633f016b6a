#include "corvane/core/hash.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <xxh_x86dispatch.h>
#include <xxhash.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <vector>

#include "corvane/core/fs_util.hpp"

namespace corvane::core::hash {

namespace {

// Reads of this size keep the number of system calls small while the block still sits in the
// processor's cache when it is hashed.
constexpr size_t kBlockSize = 1024 * 1024;

struct StateFree {
    void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

}  // namespace

std::optional<std::string> compute_file_xxhash64(const std::filesystem::path& path) {
    const auto file = file_ops::open_regular_file(path, O_RDONLY);
    if (!file) return std::nullopt;
    return compute_fd_xxhash64(file.get());
}

std::optional<std::string> compute_fd_xxhash64(int fd) {
    std::unique_ptr<XXH3_state_t, StateFree> state(XXH3_createState());
    if (!state || XXH3_64bits_reset_withSeed(state.get(), 0) != XXH_OK) return std::nullopt;

    // The whole file is read front to back: the kernel may read ahead further than its default.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<unsigned char> buffer(kBlockSize);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal landing during the read says nothing about the file; giving up would make a
            // sound copy look unverifiable.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        // The library's dispatching update picks the widest vector unit this processor has (AVX2,
        // AVX-512); the plain update is built for the baseline SSE2. Same algorithm, same digest.
        if (XXH3_64bits_update_dispatch(state.get(), buffer.data(), static_cast<size_t>(n)) != XXH_OK)
            return std::nullopt;
    }

    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, static_cast<uint64_t>(XXH3_64bits_digest(state.get())));
    return std::string(text, 16);
}

struct Hasher::State {
    std::unique_ptr<XXH3_state_t, StateFree> xxh{XXH3_createState()};
};

Hasher::Hasher() : state_(std::make_unique<State>()) {
    failed_ = !state_->xxh || XXH3_64bits_reset_withSeed(state_->xxh.get(), 0) != XXH_OK;
}

Hasher::~Hasher() = default;

bool Hasher::update(std::string_view bytes) {
    if (failed_) return false;
    failed_ = XXH3_64bits_update_dispatch(state_->xxh.get(), bytes.data(), bytes.size()) != XXH_OK;
    return !failed_;
}

std::optional<std::string> Hasher::digest() const {
    if (failed_) return std::nullopt;
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64,
                  static_cast<uint64_t>(XXH3_64bits_digest(state_->xxh.get())));
    return std::string(text, 16);
}

std::string compute_bytes_xxhash64(std::string_view bytes) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64,
                  static_cast<uint64_t>(XXH3_64bits_withSeed(bytes.data(), bytes.size(), 0)));
    return std::string(text, 16);
}

}  // namespace corvane::core::hash
