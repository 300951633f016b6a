/*
 * Finds, installs and starts a newer release of the running program. Updater::check fetches the
 * manifest and its signature, verifies them and returns an offer when the version is newer.
 * Updater::install downloads the offered file into a hidden neighbour of the executable, verifies
 * it through a memory mapping and only then renames it over the target. restart_as replaces the
 * process with the given executable. A failure before the rename leaves the old executable in
 * place.
 */
#include "corvane/desktop/self_update.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "corvane/ai/pack_install.hpp"
#include "corvane/platform/download.hpp"
#include "corvane/platform/fetch_error.hpp"
#include "corvane/platform/fetch_files.hpp"
#include "corvane/platform/signature.hpp"

namespace corvane::desktop {

namespace fs = std::filesystem;
using platform::fetch_error;
using platform::fetch_error_from_errno;
using platform::FetchFailure;

namespace {

// The last path segment of a URL, without its query or fragment.
std::string last_segment(std::string_view url) {
    // "rel/latest.json?x=1" gives "latest.json". check passes this name to the signature
    // verification, so the query must not be part of it.
    const auto cut = url.find_first_of("?#");
    const auto base = url.substr(0, cut);
    const auto slash = base.rfind('/');
    return std::string(slash == std::string_view::npos ? base : base.substr(slash + 1));
}

// A file name the trusted comment can name and the folder can hold: no separators, not hidden.
bool plain_file_name(std::string_view name) {
    // Refusing a leading dot rules out "." and ".." along with hidden names.
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

}  // namespace

bool version_newer(std::string_view version, std::string_view current) {
    // Strictly newer: for equal versions both comparisons hold, so the second one turns the result
    // false.
    return ai::version_at_least(version, current) && !ai::version_at_least(current, version);
}

core::Result<Updater> Updater::create(UpdaterSettings settings) {
    // An Updater exists only with these three settings filled in, so check and install use them
    // without testing again.
    if (settings.endpoint.empty())
        return fetch_error(FetchFailure::Server, "no update endpoint in this build");
    if (settings.public_key.empty())
        return fetch_error(FetchFailure::Signature, "no update key in this build");
    if (settings.executable.empty())
        return fetch_error(FetchFailure::Corrupt, "the running executable is unknown");
    return Updater(std::move(settings));
}

core::Result<std::optional<UpdateOffer>> Updater::check() const {
    const auto& version_text = settings_.current_version;
    auto manifest =
        platform::get_bytes(settings_.endpoint, version_text, kMaxManifestBytes, settings_.limits);
    if (!manifest) return manifest.error();
    auto signature = platform::get_bytes(settings_.endpoint + ".sig", version_text,
                                         platform::kMaxSignatureBytes, settings_.limits);
    if (!signature) return signature.error();
    // Verified over the raw bytes and before parsing, so nothing in the manifest is acted on until
    // its signature holds. The manifest's own file name is passed along as the expected one.
    auto verified = platform::verify_signature(*manifest, *signature, settings_.public_key,
                                               last_segment(settings_.endpoint));
    if (!verified) return verified.error();

    // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
    // fails the next test.
    const auto json = nlohmann::json::parse(*manifest, nullptr, false);
    if (!json.is_object())
        return fetch_error(FetchFailure::Server, "the release manifest is not a JSON object");
    const auto version = json.find("version");
    const auto url = json.find("url");
    if (version == json.end() || !version->is_string() || url == json.end() || !url->is_string())
        return fetch_error(FetchFailure::Server, "the release manifest lacks a version or a url");
    std::optional<std::string> notes;
    if (const auto n = json.find("notes"); n != json.end() && !n->is_null()) {
        if (!n->is_string()) return fetch_error(FetchFailure::Server, "the release notes are not text");
        notes = n->get<std::string>();
    }
    const auto offered = version->get<std::string>();
    // Being up to date is a success with an empty offer, not an error. An equal or older version
    // ends here too, before its file name is looked at.
    if (!version_newer(offered, settings_.current_version)) return std::optional<UpdateOffer>{};
    const auto file_url = url->get<std::string>();
    // The manifest may name a file but not a place: "app-1.3.0" passes, while "../app" or a full
    // address is refused. The name is then resolved against the endpoint.
    if (file_url.find("://") != std::string::npos || file_url.find('/') != std::string::npos ||
        !plain_file_name(file_url))
        return fetch_error(FetchFailure::Server, "the release manifest names an unsafe file: " + file_url);
    // The bare name travels beside the resolved address because install needs it to verify the
    // file's signature.
    UpdateOffer offer{offered, settings_.current_version, std::move(notes),
                      ai::resolve(settings_.endpoint, file_url), file_url};
    return std::optional<UpdateOffer>(std::move(offer));
}

namespace {

// The new executable on its way in: a hidden file in the target's folder (so that the rename is
// atomic), removed on every way out but the rename over the target.
class StagedExecutable {
  public:
    static core::Result<StagedExecutable> create(const fs::path& target) {
        // A target without a folder part has an empty parent, which stands for the current folder.
        // A rename is atomic only within one file system, hence the same folder.
        const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        std::string pattern = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
        // mkostemp writes the chosen letters into `pattern` itself, so the string afterwards is
        // the real path: for "/opt/app", something like "/opt/.app.update-a1B2c3".
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) return fetch_error_from_errno(errno, "create " + pattern);
        return StagedExecutable(fd, pattern, target, dir);
    }
    StagedExecutable(StagedExecutable&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)),
          path_(std::exchange(other.path_, {})),
          target_(std::move(other.target_)),
          dir_(std::move(other.dir_)) {}
    StagedExecutable& operator=(StagedExecutable&&) = delete;
    ~StagedExecutable() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }

    // Mode 0755, synced, renamed over the target, and the folder synced.
    core::Status commit() {
        // mkostemp creates the file readable and writable by its owner alone, so it could not be
        // executed without this.
        if (::fchmod(fd_, 0755) != 0) return fetch_error_from_errno(errno, "chmod " + path_.string());
        // The contents must reach the disk before the rename; otherwise a power cut could leave
        // the target's name on an incomplete file.
        if (::fsync(fd_) != 0) return fetch_error_from_errno(errno, "sync " + path_.string());
        // The descriptor is given up before the result is known, so the destructor does not close
        // the same number again when close reports an error.
        const int closed = ::close(std::exchange(fd_, -1));
        if (closed != 0) return fetch_error_from_errno(errno, "close " + path_.string());
        if (::rename(path_.c_str(), target_.c_str()) != 0)
            return fetch_error_from_errno(errno, "rename over " + target_.string());
        // The file now bears the target's name, so the destructor has nothing left to remove.
        path_.clear();
        // The rename lasts a power cut only once the folder itself is synced.
        const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The target is already replaced by now, so a folder that cannot be opened or synced does
        // not turn the install into a failure.
        if (dir_fd >= 0) {
            ::fsync(dir_fd);
            ::close(dir_fd);
        }
        return core::Status{};
    }

  private:
    StagedExecutable(int fd, fs::path path, fs::path target, fs::path dir)
        : fd_(fd), path_(std::move(path)), target_(std::move(target)), dir_(std::move(dir)) {}
    int fd_ = -1;
    fs::path path_;
    fs::path target_;
    fs::path dir_;
};

// A file's bytes mapped for reading: the signature check reads the download from the page cache,
// which the kernel may drop and read again, instead of from a copy on the heap.
class MappedFile {
  public:
    // `size` must not be 0, which mmap refuses; install rejects an empty download beforehand. The
    // mapping does not depend on `fd` staying open.
    static core::Result<MappedFile> map(int fd, uint64_t size, const fs::path& path) {
        // Matters where size_t is narrower than 64 bits: the cast below would silently cut the
        // size.
        if (size > std::numeric_limits<size_t>::max())
            return fetch_error(FetchFailure::Corrupt, "too large to map");
        void* at = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (at == MAP_FAILED) return fetch_error_from_errno(errno, "map " + path.string());
        (void)::madvise(at, static_cast<size_t>(size), MADV_SEQUENTIAL);
        return MappedFile(at, static_cast<size_t>(size));
    }
    MappedFile(MappedFile&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile() {
        if (data_) ::munmap(data_, size_);
    }
    // The view points into the mapping and is valid only as long as this object lives.
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

  private:
    MappedFile(void* data, size_t size) : data_(data), size_(size) {}
    void* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace

core::Status Updater::install(const UpdateOffer& offer) const {
    const auto& version_text = settings_.current_version;
    // The signature first: without it the download would be for nothing.
    auto signature =
        platform::get_bytes(offer.url + ".sig", version_text, platform::kMaxSignatureBytes, settings_.limits);
    if (!signature) return signature.error();
    // From here on each early return destroys `staged`, which closes and removes the partial
    // download.
    auto staged = StagedExecutable::create(settings_.executable);
    if (!staged) return staged.error();
    auto length = platform::get_to_file(offer.url, version_text, staged->fd(), settings_.max_executable_bytes,
                                        settings_.limits);
    if (!length) return length.error();
    if (*length == 0) return fetch_error(FetchFailure::Corrupt, "the downloaded executable is empty");
    {
        // The inner block ends the mapping before commit. What is verified is read through the
        // same descriptor the download was written to, not by opening the path again.
        auto mapped = MappedFile::map(staged->fd(), *length, staged->path());
        if (!mapped) return mapped.error();
        // Checking against the offer's file name ties the signature to this very release, not just
        // to the key.
        auto verified =
            platform::verify_signature(mapped->bytes(), *signature, settings_.public_key, offer.file_name);
        if (!verified) return verified.error();
    }
    return staged->commit();
}

// Returns only on failure: a successful execv replaces the process and does not come back.
core::AppError restart_as(const fs::path& executable, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the list by this null pointer. The other entries point into `argv`'s
    // strings, which live through the call.
    args.push_back(nullptr);
    ::execv(executable.c_str(), args.data());
    return fetch_error_from_errno(errno, "restart " + executable.string());
}

}  // namespace corvane::desktop
