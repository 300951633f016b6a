// The application's own updater: a signed release manifest at the configured endpoint names the
// newest version and where its executable is; the executable is downloaded, its minisign signature
// checked with the compiled-in public key, written beside the running one, synced and renamed over
// it, and the program started again in its place.
//
// Nothing replaces the executable before both signatures verify: the manifest's (whose trusted
// comment must name the manifest file) and the executable's (whose trusted comment must name the
// executable's file). Signatures are served beside each file as "{url}.sig", Base64 of the minisign
// file. The manifest and the signatures are read into memory up to small fixed sizes; the executable
// is written to a hidden file beside the running one as it arrives, up to its own bound, and that
// file is removed unless its signature verifies. Neither waits on a server forever: the manifest and
// the signatures have a deadline, the executable a floor on its speed.
//
// The manifest: {"version": "1.2.0", "notes": "text" or null, "url": "corvane-1.2.0"}, the url
// relative to the manifest's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/result.hpp"
#include "corvane/platform/download.hpp"

namespace corvane::desktop {

// The most of a release manifest read into memory before its signature is checked, and the longest
// executable downloaded (the application is some tens of megabytes); longer answers are refused.
inline constexpr uint64_t kMaxManifestBytes = uint64_t{1} << 20;
inline constexpr uint64_t kMaxExecutableBytes = uint64_t{512} << 20;

struct UpdaterSettings {
    std::string endpoint;    // the manifest's URL
    std::string public_key;  // Base64 of a minisign public-key file
    std::string current_version;
    std::filesystem::path executable;  // the file replaced by an installation
    uint64_t max_executable_bytes = kMaxExecutableBytes;
    // The manifest and the signatures have a deadline, the executable a speed floor.
    platform::TransferLimits limits = {};
};

struct UpdateOffer {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::string url;        // the executable's, resolved against the manifest's
    std::string file_name;  // the last segment of url, which its signature must name
};

// Whether version is strictly higher than current (dotted numbers, as ai::version_at_least reads
// them).
bool version_newer(std::string_view version, std::string_view current);

class Updater {
  public:
    // Fails when the endpoint or the key is missing or the key does not read as a minisign key.
    static core::Result<Updater> create(UpdaterSettings settings);

    // The offer when the signed manifest names a higher version than the running one; none otherwise.
    core::Result<std::optional<UpdateOffer>> check() const;
    // Downloads and verifies the offered executable, then swaps it in beside the old one.
    core::Status install(const UpdateOffer& offer) const;

    const UpdaterSettings& settings() const { return settings_; }

  private:
    explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}
    UpdaterSettings settings_;
};

// Replaces the process with executable run with argv; returns only when that fails.
core::AppError restart_as(const std::filesystem::path& executable, const std::vector<std::string>& argv);

}  // namespace corvane::desktop
