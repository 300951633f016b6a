// Fetching and installing the search model pack: the signed index and the choice of an offer,
// the resumable, checked downloads, the guarded unpacking into a staging folder, the final check
// against the pack's own manifest and the atomic swap into place.
//
// Nothing downloaded is trusted before it is checked: the index only after its minisign signature
// (made with the publisher's key, compiled in as a public key) verifies and its trusted comment names
// the index file; every download only after its size and SHA-256 equal the signed index's; the
// unpacked pack only after every file's digest equals its manifest's. Until then a download is also
// bounded: the index and signatures are held in memory up to a small fixed size, and a pack file
// goes to disk, never past the size its signed index gives. Nor does a download last forever: the
// index and its signature have a deadline, a pack file a floor on its speed. The downloads, the
// signature check and the unpacking are the platform's (download, signature, archive); every
// failure is one of their fetch errors (fetch_error.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/result.hpp"
#include "corvane/platform/download.hpp"

namespace corvane::ai {

// The most of an index that is read into memory before its signature is checked; a longer answer is
// refused, so that a server that never ends its answer cannot fill the memory. A real index is a few
// kilobytes.
inline constexpr uint64_t kMaxIndexBytes = uint64_t{1} << 20;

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

// Reads the index JSON; a missing, repeated or mistyped member is a Server fetch error with the
// reader's text.
core::Result<PackIndex> parse_index(std::string_view text);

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

// Free bytes for an unprivileged writer on the volume of path (or of its nearest existing
// ancestor); none when that cannot be found out.
std::optional<uint64_t> free_space(const std::filesystem::path& path);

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
    // The index and its signature have a deadline, the pack files a speed floor.
    platform::TransferLimits limits = {};
};

class PackInstaller {
  public:
    explicit PackInstaller(InstallerSettings settings);

    // Fetches the index and its signature, verifies them and chooses the offer.
    core::Result<PackOffer> offer() const;
    // Downloads, checks, unpacks and swaps in the offer; gives the installed pack folder.
    core::Result<std::filesystem::path> install(const PackOffer& offer, const ProgressFn& progress,
                                                const std::atomic<bool>& cancel) const;
    // One file of the offer into its part file, resumed from what is on disk.
    core::Status download(const PackOffer& offer, const IndexFile& file, uint64_t prior,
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
