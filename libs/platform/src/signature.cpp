/*
 * Checks a minisign signature over a block of data, with the signature and the public key each
 * given as base64 of a whole minisign file. verify_signature decodes and parses the key, then the
 * signature, compares their key numbers and runs two Ed25519 checks: one over the data or its
 * digest, one over the signature joined to its trusted comment. The trusted comment is searched
 * for the expected file name only after both have passed. Each refusal is built by refused(), so
 * callers see one kind of failure with differing details.
 */
#include "corvane/platform/signature.hpp"

#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane/core/text.hpp"
#include "corvane/platform/fetch_error.hpp"

namespace corvane::platform {

namespace {

core::AppError refused(std::string details) {
    return fetch_error(FetchFailure::Signature, std::move(details));
}

// The buffer is as long as the input, which is enough because base64 decodes to fewer bytes than
// it has characters. With no ignore set and no end pointer passed, libsodium fails on a stray
// character anywhere, a blank included. An empty line decodes to an empty string, so callers check
// the length.
std::optional<std::string> base64_bytes(std::string_view line) {
    std::string out(line.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), line.data(), line.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// Base64 of a whole minisign file, blanks around it allowed, that decodes to valid UTF-8 text.
std::optional<std::string> decoded_text(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n");
    auto bytes = base64_bytes(text.substr(first, last - first + 1));
    // Text that sanitizing would change is refused, not repaired, so the parsers see exactly the
    // decoded bytes.
    if (!bytes || core::text::sanitize_utf8(*bytes) != *bytes) return std::nullopt;
    return bytes;
}

// Blank lines inside the text are kept as empty strings, so the parsers can rely on fixed line
// numbers, while a final newline adds no extra line: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> text_lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// The key number follows a two-byte algorithm tag in both formats, so a decoded key has 2 + 8 + 32
// = 42 bytes and a decoded signature 2 + 8 + 64 = 74.
constexpr size_t kKeyNumBytes = 8;

struct PublicKey {
    std::string keynum;
    std::string key;  // 32 bytes
};

struct SignatureFile {
    bool prehashed = false;
    std::string keynum;
    std::string signature;  // 64 bytes
    std::string trusted_comment;
    std::string global_signature;  // 64 bytes
};

// A minisign file's first line is its untrusted comment; the key or signature follows.
core::Result<PublicKey> read_public_key(const std::string& text) {
    const auto lines = text_lines(text);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return refused("public key: no untrusted comment line");
    auto raw = base64_bytes(lines[1]);
    // The exact length is tested before anything is cut out. It guarantees the 32 key bytes that
    // ed25519_ok later reads without a length of its own.
    if (!raw || raw->size() != 2 + kKeyNumBytes + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
        return refused("public key: not a minisign Ed25519 key");
    return PublicKey{raw->substr(2, kKeyNumBytes), raw->substr(2 + kKeyNumBytes)};
}

core::Result<SignatureFile> read_signature(const std::string& text) {
    const auto lines = text_lines(text);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:"))
        return refused("signature: no untrusted comment line");
    auto raw = base64_bytes(lines[1]);
    if (!raw || raw->size() != 2 + kKeyNumBytes + crypto_sign_BYTES)
        return refused("signature: not a minisign signature");
    SignatureFile sig;
    // The two tags differ only in the case of the second letter, so the comparison must stay
    // case-sensitive.
    const auto alg = raw->substr(0, 2);
    if (alg == "ED")
        sig.prehashed = true;
    else if (alg != "Ed")
        return refused("signature: unknown algorithm");
    sig.keynum = raw->substr(2, kKeyNumBytes);
    sig.signature = raw->substr(2 + kKeyNumBytes);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[2].starts_with(kTrusted)) return refused("signature: no trusted comment");
    // The prefix is dropped because the global signature covers only the text after it; that text
    // must be kept byte for byte or the second check fails.
    sig.trusted_comment = lines[2].substr(kTrusted.size());
    auto global = base64_bytes(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return refused("signature: no global signature");
    sig.global_signature = std::move(*global);
    return sig;
}

// libsodium takes no length for the signature or the key, so callers must pass at least 64 and 32
// bytes.
bool ed25519_ok(std::string_view signature, std::string_view message, std::string_view key) {
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

// Compares whole tab-separated fields: in "a:1\tfile:x.bin" the name "x.bin" matches and "bin"
// does not. After the last field start becomes size + 1, which ends the loop.
bool names_file(std::string_view trusted_comment, std::string_view name) {
    const std::string wanted = "file:" + std::string(name);
    size_t start = 0;
    while (start <= trusted_comment.size()) {
        auto end = trusted_comment.find('\t', start);
        if (end == std::string_view::npos) end = trusted_comment.size();
        if (trusted_comment.substr(start, end - start) == wanted) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

core::Status verify_signature(std::string_view data, std::string_view signature_text,
                              std::string_view public_key_text, std::string_view signed_name) {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure and repeated calls are fine.
    if (sodium_init() < 0) return refused("no signature library");
    auto key_text = decoded_text(public_key_text);
    if (!key_text) return refused("not base64 text");
    auto key = read_public_key(*key_text);
    if (!key) return key.error();
    auto sig_text = decoded_text(signature_text);
    if (!sig_text) return refused("not base64 text");
    auto sig = read_signature(*sig_text);
    if (!sig) return sig.error();
    // The key number is a mere label: a mismatch gives a clearer error, but a match proves nothing
    // until the Ed25519 checks pass.
    if (sig->keynum != key->keynum) return refused("signed with another key");
    // The data is read where it lies (for the updater, a mapped file of up to hundreds of
    // megabytes), never copied: a prehashed signature covers its BLAKE2b digest, a legacy one the
    // data itself.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    // The view borrows either the caller's data or the digest array, which is declared outside the
    // branch so that it still exists when the signature is checked.
    std::string_view message = data;
    if (sig->prehashed) {
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        message = std::string_view(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    if (!ed25519_ok(sig->signature, message, key->key)) return refused("signature verification failed");
    // The first signature does not cover the trusted comment, so its text may be relied on only
    // after this second check.
    if (!ed25519_ok(sig->global_signature, sig->signature + sig->trusted_comment, key->key))
        return refused("trusted comment verification failed");
    // A genuine signature of a different file made with the same key passes both checks above; the
    // name ties it to the file the caller asked for.
    if (!names_file(sig->trusted_comment, signed_name))
        return refused("the signature is not for " + std::string(signed_name));
    return core::Status{};
}

}  // namespace corvane::platform
