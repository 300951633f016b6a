// The file steps that downloads, unpacking and installation share: the SHA-256 of bytes as they
// pass, and a whole write to a descriptor.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/core/result.hpp"

namespace corvane::platform {

// SHA-256 through libcrypto, which takes the processor's SHA instructions where it has them: a pack's
// bytes are hashed once as they arrive and once as they are unpacked, and at a portable C routine's
// pace those two passes would cost more than the download itself.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(const void* data, size_t n);
    // Lower-case hex. A digest that could not be made is empty, and so matches no expected one.
    std::string finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// All of data to fd, through short writes and interruptions; a failure is the fetch error of its
// errno with what in its details.
core::Status write_all(int fd, std::string_view data, std::string_view what);

}  // namespace corvane::platform
