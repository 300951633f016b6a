/*
 * Provides an incremental SHA-256 over OpenSSL and a write that finishes the whole buffer.
 */
#include "corvane/platform/fetch_files.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "corvane/platform/fetch_error.hpp"

namespace corvane::platform {

namespace {

struct DigestDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Two lowercase digits a byte, high half first: 0xAF gives "af".
std::string hex(const unsigned char* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

}  // namespace

// A failed setup or update clears good, which turns later updates into no-ops, so callers see the
// failure only as an empty digest.
struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx{EVP_MD_CTX_new()};
    bool good = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, size_t n) {
    if (state_ && state_->good) state_->good = EVP_DigestUpdate(state_->ctx.get(), data, n) == 1;
}

std::string Sha256::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!state_ || !state_->good || EVP_DigestFinal_ex(state_->ctx.get(), out, &len) != 1) return {};
    // A finished context cannot be used again: a second finish returns an empty string.
    state_->good = false;
    return hex(out, len);
}

core::Status write_all(int fd, std::string_view data, std::string_view what) {
    // One write may take less than it was given, so the rest is offered again; a call interrupted
    // by a signal is repeated.
    while (!data.empty()) {
        const ssize_t w = ::write(fd, data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return fetch_error_from_errno(errno, what);
        }
        data.remove_prefix(static_cast<size_t>(w));
    }
    return core::Status{};
}

}  // namespace corvane::platform
