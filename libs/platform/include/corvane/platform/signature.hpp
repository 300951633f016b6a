// Checking what was downloaded against its minisign signature, made with the publisher's key that a
// release compiles in as a public key.
#pragma once

#include <cstdint>
#include <string_view>

#include "corvane/core/result.hpp"

namespace corvane::platform {

// The most of a signature file read into memory before it is checked; a longer answer is refused,
// so that a server that never ends its answer cannot fill the memory. A minisign signature file is
// a few hundred bytes.
inline constexpr uint64_t kMaxSignatureBytes = uint64_t{16} << 10;

// Checks a minisign signature (legacy "Ed" or prehashed "ED") and its global signature over the
// trusted comment; the trusted comment must carry the field "file:{signed_name}". The key and the
// signature file are each given as Base64 of the minisign file's text. A failure is a Signature
// fetch error.
core::Status verify_signature(std::string_view data, std::string_view signature_text,
                              std::string_view public_key_text, std::string_view signed_name);

}  // namespace corvane::platform
