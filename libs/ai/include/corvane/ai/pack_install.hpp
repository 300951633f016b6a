// Fetching and installing the search model pack: the signed index and the choice of an offer,
// the resumable, checked downloads, the guarded unpacking into a staging folder, the final check
// against the pack's own manifest and the atomic swap into place.
//
// Nothing downloaded is trusted before it is checked: the index only after its minisign signature
// (made with the publisher's key, compiled in as a public key) verifies and its trusted comment names
// the index file; every download only after its size and SHA-256 equal the signed index's; the
// unpacked pack only after every file's digest equals its manifest's. Until then a download is also
// bounded: the index and signatures are held in memory up to a small fixed size, and a pack file
// goes to disk, never past the size its signed index gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::ai {

enum class PackErrorCode {
    Offline,        // no connection, a time-out, or the request could not be sent
    Server,         // any other HTTP failure, an unexpected status, an unreadable or unsafe index
    Signature,      // a key, signature file or signature that does not verify
    Checksum,       // a download or unpacked file of the wrong size or digest
    DiskFull,       // too little free space, or a write that ran out of it
    UnsupportedOs,  // no pack fitting this application fits this system version
    NoPack,         // another index format, or no pack for this application version
    Cancelled,      // the caller's cancel flag was seen during a download
    Corrupt,        // any other file-system failure, an unsafe archive, a pack that does not open
};

// The most of an index and of a signature file that is read into memory before the signature is
// checked; a longer answer is refused, so that a server that never ends its answer cannot fill the
// memory. A real index is a few kilobytes, a minisign signature file a few hundred bytes.
inline constexpr uint64_t kMaxIndexBytes = uint64_t{1} << 20;
inline constexpr uint64_t kMaxSignatureBytes = uint64_t{16} << 10;

// "Offline", "Server", ...
std::string_view pack_error_word(PackErrorCode code);

struct PackError {
    PackErrorCode code = PackErrorCode::Corrupt;
    std::string message;

    // "{word}: {message}", as the background task logs it.
    std::string text() const;
    // DiskFull for ENOSPC (and EDQUOT), Corrupt for every other system error.
    static PackError from_errno(int errno_value, std::string_view what);
    bool operator==(const PackError&) const = default;
};

// A value or the PackError that says why not.
template <class T>
class PackResult {
  public:
    PackResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    PackResult(PackError error) : state_(std::in_place_index<1>, std::move(error)) {}
    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const PackError& error() const { return std::get<1>(state_); }

  private:
    std::variant<T, PackError> state_;
};
using PackStatusResult = PackResult<std::monostate>;

struct IndexFile {
    std::string name;    // role name: "image", "text", "tokenizer", "manifest", "notice", or another
    std::string url;     // relative to the index URL
    std::string sha256;  // of the bytes as downloaded, lower-case hex
    uint64_t size = 0;   // exact length as downloaded
};

struct PackOffer {
    std::string model_id;
    std::string min_app;
    std::string min_os;  // the index's "min_macos": the lowest system version the pack needs
    uint64_t download_size = 0;
    uint64_t installed_size = 0;
    std::vector<IndexFile> files;
};

struct PackIndex {
    uint32_t format = 0;
    std::vector<PackOffer> packs;
};

// Reads the index JSON; a missing, repeated or mistyped member is an error with the reader's text.
PackResult<PackIndex> parse_index(std::string_view text);

struct Progress {
    enum class Kind { Downloading, Unpacking, Verifying };
    Kind kind = Kind::Downloading;
    std::string file;    // Downloading: the file's name from the index
    uint64_t done = 0;   // Downloading: bytes of the completed files plus those of this one on disk
    uint64_t total = 0;  // Downloading: the offer's download size
};
using ProgressFn = std::function<void(const Progress&)>;

// Dotted versions of up to three numbers; "-" and "+" also separate; a part that is not all digits
// counts as 0. Equal versions count as "at least".
bool version_at_least(std::string_view version, std::string_view required);
// 1 to 64 of a-z, 0-9, "." and "-", not beginning with ".": safe as a folder or file name.
bool valid_model_id(std::string_view text);
// The URL of a file of the index: the index URL up to its last "/", then the file's url.
std::string resolve(std::string_view index_url, std::string_view file_url);

// Checks a minisign signature (legacy "Ed" or prehashed "ED") and its global signature over the
// trusted comment; the trusted comment must carry the field "file:{signed_name}". The key and the
// signature file are each given as Base64 of the minisign file's text.
PackStatusResult verify_signature(std::string_view data, std::string_view signature_text,
                                  std::string_view public_key_text, std::string_view signed_name);

// Free bytes for an unprivileged writer on the volume of path (or of its nearest existing
// ancestor); none when that cannot be found out.
std::optional<uint64_t> free_space(const std::filesystem::path& path);

// The SHA-256 (lower-case hex) of files as they were written, by their path relative to the folder
// they were written into.
using FileDigests = std::map<std::filesystem::path, std::string>;

// Unpacks a gzip-compressed tar archive into dest: only regular files and folders, every path
// relative without "..", regular files adding up to at most cap bytes. Gives the bytes written;
// with digests, also records each regular file's digest of what was written, the last write of a
// path replacing what an earlier one recorded.
PackResult<uint64_t> unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                   uint64_t cap, FileDigests* digests = nullptr);

// Settles what a crash during an installation left in the models folder: a pack moved aside but
// not replaced is put back, a replaced one and the staging folder are removed.
void recover_models_dir(const std::filesystem::path& models_dir);

struct InstallerSettings {
    std::string index_url;
    std::string public_key;  // Base64 of a minisign public-key file; empty: nothing is trusted
    std::filesystem::path models_dir;
    std::string app_version;
    std::string os_version;
    // Overrides the free-space lookup (tests of the disk rule); empty: free_space.
    std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_space;
};

class PackInstaller {
  public:
    explicit PackInstaller(InstallerSettings settings);

    // Fetches the index and its signature, verifies them and chooses the offer.
    PackResult<PackOffer> offer() const;
    // The whole body of a GET answered with a 2xx status; a body longer than max_bytes is refused
    // (Server) as soon as it runs past them.
    PackResult<std::string> get_bytes(const std::string& url, uint64_t max_bytes) const;
    // The same, the body appended to fd as it arrives instead of held; gives its length.
    PackResult<uint64_t> get_to_file(const std::string& url, int fd, uint64_t max_bytes) const;
    // Downloads, checks, unpacks and swaps in the offer; gives the installed pack folder.
    PackResult<std::filesystem::path> install(const PackOffer& offer, const ProgressFn& progress,
                                              const std::atomic<bool>& cancel) const;
    // One file of the offer into its part file, resumed from what is on disk.
    PackStatusResult download(const PackOffer& offer, const IndexFile& file, uint64_t prior,
                              const ProgressFn& progress, const std::atomic<bool>& cancel) const;

    const InstallerSettings& settings() const { return settings_; }
    std::filesystem::path partial_dir() const { return settings_.models_dir / ".partial"; }
    std::filesystem::path part_file(std::string_view name) const {
        return partial_dir() / (std::string(name) + ".part");
    }

  private:
    InstallerSettings settings_;
};

}  // namespace corvane::ai
