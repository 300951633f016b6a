/*
 * Finds a newer release, downloads it and puts it in place of the program's executable. The check
 * fetches a manifest and its signature and reads the JSON only after verification; the install
 * does the same for the file the offer names. The new file is written beside the old one and
 * renamed over it, after which a restart can run it. Until that rename, a failure leaves the old
 * executable as it was.
 */
#include "corvane/ai/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace corvane::ai {

namespace fs = std::filesystem;

namespace {

PackError fail(PackErrorCode code, std::string message) {
    return PackError{code, std::move(message)};
}

// The last path segment of a URL, without its query or fragment.
std::string last_segment(std::string_view url) {
    // "a/latest.json?x=1" gives "latest.json". Text without a slash comes back whole.
    const auto cut = url.find_first_of("?#");
    const auto base = url.substr(0, cut);
    const auto slash = base.rfind('/');
    return std::string(slash == std::string_view::npos ? base : base.substr(slash + 1));
}

// A file name the trusted comment can name and the folder can hold: no separators, not hidden.
bool plain_file_name(std::string_view name) {
    // Refusing a leading dot also rules out "." and "..".
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

}  // namespace

// Strictly newer: for equal versions both comparisons hold, so the answer is false and no offer is
// made.
bool version_newer(std::string_view version, std::string_view current) {
    return version_at_least(version, current) && !version_at_least(current, version);
}

// Endpoint, key and executable are checked once here, so the other methods can rely on them being
// set.
PackResult<Updater> Updater::create(UpdaterSettings settings) {
    if (settings.endpoint.empty()) return fail(PackErrorCode::Server, "no update endpoint in this build");
    if (settings.public_key.empty()) return fail(PackErrorCode::Signature, "no update key in this build");
    if (settings.executable.empty()) return fail(PackErrorCode::Corrupt, "the running executable is unknown");
    return Updater(std::move(settings));
}

PackResult<std::string> Updater::get(const std::string& url) const {
    // The pack installer's HTTP client: the same proxy, certificate and time-out rules.
    PackInstaller client(
        InstallerSettings{settings_.endpoint, settings_.public_key, {}, settings_.current_version, {}, {}});
    return client.get_bytes(url);
}

PackResult<std::optional<UpdateOffer>> Updater::check() const {
    auto manifest = get(settings_.endpoint);
    if (!manifest) return manifest.error();
    auto signature = get(settings_.endpoint + ".sig");
    if (!signature) return signature.error();
    // The expected name comes from the configured endpoint, not from anything in the reply.
    auto verified =
        verify_signature(*manifest, *signature, settings_.public_key, last_segment(settings_.endpoint));
    if (!verified) return verified.error();

    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // fails the next test.
    const auto json = nlohmann::json::parse(*manifest, nullptr, false);
    if (!json.is_object()) return fail(PackErrorCode::Server, "the release manifest is not a JSON object");
    const auto version = json.find("version");
    const auto url = json.find("url");
    if (version == json.end() || !version->is_string() || url == json.end() || !url->is_string())
        return fail(PackErrorCode::Server, "the release manifest lacks a version or a url");
    std::optional<std::string> notes;
    if (const auto n = json.find("notes"); n != json.end() && !n->is_null()) {
        if (!n->is_string()) return fail(PackErrorCode::Server, "the release notes are not text");
        notes = n->get<std::string>();
    }
    const auto offered = version->get<std::string>();
    // Being up to date is a normal answer, not an error. The file name is looked at only for a
    // newer version.
    if (!version_newer(offered, settings_.current_version)) return std::optional<UpdateOffer>{};
    const auto file_url = url->get<std::string>();
    if (file_url.find("://") != std::string::npos || file_url.find('/') != std::string::npos ||
        !plain_file_name(file_url))
        return fail(PackErrorCode::Server, "the release manifest names an unsafe file: " + file_url);
    // The bare name is resolved against the endpoint, and install later verifies the download
    // under that same name.
    UpdateOffer offer{offered, settings_.current_version, std::move(notes),
                      resolve(settings_.endpoint, file_url), file_url};
    return std::optional<UpdateOffer>(std::move(offer));
}

PackStatusResult Updater::install(const UpdateOffer& offer) const {
    auto data = get(offer.url);
    if (!data) return data.error();
    auto signature = get(offer.url + ".sig");
    if (!signature) return signature.error();
    // Verification comes before the data is used in any way, so unverified bytes do not reach the
    // disk.
    auto verified = verify_signature(*data, *signature, settings_.public_key, offer.file_name);
    if (!verified) return verified.error();
    if (data->empty()) return fail(PackErrorCode::Corrupt, "the downloaded executable is empty");
    return replace_executable(settings_.executable, *data);
}

PackStatusResult replace_executable(const fs::path& target, const std::string& data) {
    // A bare file name has an empty parent, which stands for the current folder.
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // The temporary file shares the target's folder because a rename cannot cross file systems.
    // mkstemp replaces the X characters in place, so pattern holds the real name afterwards.
    std::string pattern = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return PackError::from_errno(errno, "create " + pattern);
    const fs::path temp = pattern;
    auto give_up = [&](int error, const std::string& what) {
        ::close(fd);
        ::unlink(temp.c_str());
        return PackStatusResult(PackError::from_errno(error, what));
    };
    size_t done = 0;
    while (done < data.size()) {
        // A write may take only part of the data, so the loop continues from what was accepted and
        // retries after a signal.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(errno, "write " + temp.string());
        }
        done += static_cast<size_t>(n);
    }
    // mkstemp creates the file readable and writable by its owner alone; without this the new
    // program could not be started.
    if (::fchmod(fd, 0755) != 0) return give_up(errno, "chmod " + temp.string());
    // The data must be on disk before the rename, or a power cut could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) return give_up(errno, "sync " + temp.string());
    if (::close(fd) != 0) {
        // Saved first because unlink may overwrite errno. The descriptor is not closed a second
        // time, so give_up is not used here.
        const int e = errno;
        ::unlink(temp.c_str());
        return PackError::from_errno(e, "close " + temp.string());
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return PackError::from_errno(e, "rename over " + target.string());
    }
    // The rename lasts a power cut only once the folder itself is synced.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failure to open or sync the folder is not reported, since the new file is already in place.
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return std::monostate{};
}

// Returns only on failure, because a successful execv replaces the running process. The caller
// supplies the whole argument list, program name included.
PackError restart_as(const fs::path& executable, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    ::execv(executable.c_str(), args.data());
    return PackError::from_errno(errno, "restart " + executable.string());
}

}  // namespace corvane::ai
