/*
 * Finds, downloads and installs model packs. An offer comes from an index whose signature is
 * checked before its JSON is read, and is picked by app and system version. Installing fetches the
 * files into a partial folder, unpacks them into a staging folder, compares them with the pack's
 * manifest, syncs them and only then renames the result into place. recover_models_dir belongs
 * before an install, at start: it settles what a crash left behind and deletes the staging folder.
 * Staging and target share the models folder, since the final step is a rename.
 */
#include "corvane/ai/pack_install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "corvane/ai/model_pack.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/text.hpp"
#include "corvane/platform/archive.hpp"
#include "corvane/platform/disk.hpp"
#include "corvane/platform/download.hpp"
#include "corvane/platform/fetch_error.hpp"
#include "corvane/platform/fetch_files.hpp"
#include "corvane/platform/signature.hpp"

namespace corvane::ai {

namespace fs = std::filesystem;
using core::AppError;
using core::Status;
using platform::fetch_error;
using platform::FetchFailure;

namespace {

AppError from_ec(const std::error_code& ec, std::string_view what) {
    return platform::fetch_error_from_errno(ec.value(), what);
}

// --- JSON reading: every member required, a repeated member is an error ---------------------------

// Refuses an object that names a member twice, at any depth; nlohmann keeps only the last.
bool has_repeated_member(std::string_view text, std::string& where) {
    // One set of names for each object still open, innermost last. The same name in two different
    // objects is therefore allowed: {"a":{"x":1},"b":{"x":2}} passes, {"x":1,"x":2} does not.
    std::vector<std::set<std::string>> seen;
    bool ok = true;
    nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t event,
                                               nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) seen.emplace_back();
        if (event == E::object_end && !seen.empty()) seen.pop_back();
        if (event == E::key && !seen.empty()) {
            const auto key = parsed.get<std::string>();
            // Only the first repeat is reported; the parse still runs on to its end.
            if (!seen.back().insert(key).second && ok) {
                ok = false;
                where = key;
            }
        }
        // Returning true keeps the value, so the callback only watches.
        return true;
    };
    // With exceptions off, broken JSON ends the parse quietly. That is not reported here;
    // parse_index finds it in its own parse.
    const auto parsed_whole = nlohmann::json::parse(text, cb, false);
    (void)parsed_whole;
    return !ok;
}

// Takes members one by one; the first one missing or mistyped is kept as the failure, and every read
// after it gives a default, so that a reader walks a wrong index to its end and says what was wrong
// first.
struct IndexReader {
    std::optional<std::string> failure;

    void fail(std::string text) {
        if (!failure) failure = std::move(text);
    }

    // Works for strings and unsigned integers. A failed read returns an empty string or 0, which
    // must not be used until failure has been checked.
    template <class T>
    T take(const nlohmann::json& object, const char* key) {
        if (!object.is_object()) {
            fail("expected an object");
            return T{};
        }
        auto it = object.find(key);
        if (it == object.end()) {
            fail(std::string("missing member \"") + key + "\"");
            return T{};
        }
        if constexpr (std::is_same_v<T, std::string>) {
            if (!it->is_string()) {
                fail(std::string("member \"") + key + "\" is not a string");
                return T{};
            }
            return it->template get<std::string>();
        } else {
            // The parser marks only whole numbers without a minus sign as unsigned, so -1 and 1.0
            // are refused, and so is "5" in quotes.
            if (!it->is_number_unsigned()) {
                fail(std::string("member \"") + key + "\" is not an unsigned integer");
                return T{};
            }
            const auto value = it->template get<uint64_t>();
            // Matters for types narrower than 64 bits: 4294967296 does not fit a uint32_t and
            // would become 0 in the cast.
            if (value > std::numeric_limits<T>::max()) {
                fail(std::string("member \"") + key + "\" is too large");
                return T{};
            }
            return static_cast<T>(value);
        }
    }

    // Returns a reference into object, so the parsed JSON must outlive the loop over it. On
    // failure it refers to a static empty array and the loop simply runs zero times. A value that
    // isn't an object has no members to find and counts as missing one.
    const nlohmann::json& take_array(const nlohmann::json& object, const char* key) {
        static const nlohmann::json kNone = nlohmann::json::array();
        auto it = object.find(key);
        if (it == object.end()) {
            fail(std::string("missing member \"") + key + "\"");
            return kNone;
        }
        if (!it->is_array()) {
            fail(std::string("member \"") + key + "\" is not an array");
            return kNone;
        }
        return *it;
    }
};

// --- files ---------------------------------------------------------------------------------------

Status copy_into(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return from_ec(ec, from.string());
    return Status{};
}

// A path that does not exist counts as success, so callers need not check first.
Status remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return from_ec(ec, path.string());
    return Status{};
}

// Opening read-only is enough for fsync. O_NOFOLLOW makes a symbolic link at the end of the path
// an error, and callers pass O_DIRECTORY when the path must be a folder.
Status sync_path(const fs::path& path, int flags) {
    core::file_ops::UniqueFd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return platform::fetch_error_from_errno(errno, path.string());
    if (::fsync(fd.get()) != 0) return platform::fetch_error_from_errno(errno, path.string());
    return Status{};
}

// Every file and folder under root, and root itself, on the disk: the files before the folders
// that name them.
Status sync_tree(const fs::path& root) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec);
    if (ec) return from_ec(ec, root.string());
    std::vector<fs::path> folders;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return from_ec(ec, root.string());
        // Looks at the entry itself and not at what a link points to, so links are neither
        // followed nor synced.
        const auto status = it->symlink_status(ec);
        if (ec) return from_ec(ec, it->path().string());
        if (fs::is_directory(status)) {
            folders.push_back(it->path());
        } else if (fs::is_regular_file(status)) {
            if (auto synced = sync_path(it->path(), 0); !synced) return synced.error();
        }
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop before
    // the check inside it can run. Without this line a half-read tree would pass as synced.
    if (ec) return from_ec(ec, root.string());
    folders.push_back(root);
    for (auto f = folders.rbegin(); f != folders.rend(); ++f)
        if (auto synced = sync_path(*f, O_DIRECTORY); !synced) return synced.error();
    return Status{};
}

// Replaces the contents of an existing file, but refuses to write through a symbolic link. The
// data is not synced here; sync_tree does that for the whole staging folder.
Status write_file(const fs::path& path, std::string_view data) {
    core::file_ops::UniqueFd out(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!out) return platform::fetch_error_from_errno(errno, path.string());
    return platform::write_all(out.get(), data, path.string());
}

// Decimal megabytes, rounded down: 1,999,999 bytes give "1". Meant for messages only.
std::string mb(uint64_t bytes) {
    return std::to_string(bytes / 1'000'000);
}

}  // namespace

// Reads the whole index and checks for failure once at the end, so an error names the first bad
// member and no half-filled index gets out. Whether the format number is supported is decided in
// offer.
core::Result<PackIndex> parse_index(std::string_view text) {
    std::string repeated;
    if (has_repeated_member(text, repeated))
        return fetch_error(FetchFailure::Server, "index: repeated member \"" + repeated + "\"");
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return fetch_error(FetchFailure::Server, "index: not JSON");
    IndexReader read;
    PackIndex index;
    index.format = read.take<uint32_t>(json, "format");
    for (const auto& p : read.take_array(json, "packs")) {
        PackOffer offer;
        offer.model_id = read.take<std::string>(p, "model_id");
        offer.min_app = read.take<std::string>(p, "min_app");
        offer.min_os = read.take<std::string>(p, "min_macos");
        offer.download_size = read.take<uint64_t>(p, "download_size");
        offer.installed_size = read.take<uint64_t>(p, "installed_size");
        for (const auto& f : read.take_array(p, "files")) {
            IndexFile file;
            file.name = read.take<std::string>(f, "name");
            file.url = read.take<std::string>(f, "url");
            file.sha256 = read.take<std::string>(f, "sha256");
            file.size = read.take<uint64_t>(f, "size");
            offer.files.push_back(std::move(file));
        }
        index.packs.push_back(std::move(offer));
    }
    if (read.failure) return fetch_error(FetchFailure::Server, "index: " + *read.failure);
    return index;
}

// Compares up to three numeric parts from left to right, so 1.10.0 is above 1.9.3 because 10 > 9.
// Missing parts count as 0, which makes 1.2 equal to 1.2.0, and an empty requirement is met by
// every version.
bool version_at_least(std::string_view version, std::string_view required) {
    auto parts = [](std::string_view text) {
        std::array<uint64_t, 3> out{0, 0, 0};
        size_t start = 0;
        for (int i = 0; i < 3 && start <= text.size(); ++i) {
            auto end = text.find_first_of(".-+", start);
            if (end == std::string_view::npos) end = text.size();
            const auto part = text.substr(start, end - start);
            uint64_t value = 0;
            bool good = !part.empty();
            for (char c : part) {
                // The bound is tested before multiplying, so value * 10 + 9 still fits in 64 bits.
                // A part with a non-digit or too many digits counts as 0: 2.0.0-rc1 compares as
                // 2.0.0, and 1.x.3 as 1.0.3.
                if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
                    good = false;
                    break;
                }
                value = value * 10 + static_cast<uint64_t>(c - '0');
            }
            out[i] = good ? value : 0;
            if (end == text.size()) break;
            start = end + 1;
        }
        return out;
    };
    return parts(version) >= parts(required);
}

// The text becomes a single path component. No slash is allowed, and the ban on a leading dot
// rules out ".." as well as the ".staging" and ".old-" names used beside the packs. Upper-case
// letters and underscores are refused too.
bool valid_model_id(std::string_view text) {
    if (text.empty() || text.size() > 64 || text.front() == '.') return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    return true;
}

// Puts file_url in the folder of the index, after dropping the query and fragment:
// "a/b/index.json?x=1" with "m.bin" gives "a/b/m.bin". The cut comes first because a query may
// contain slashes of its own.
std::string resolve(std::string_view index_url, std::string_view file_url) {
    const auto cut = index_url.find_first_of("?#");
    const auto base = index_url.substr(0, cut);
    const auto slash = base.rfind('/');
    if (slash == std::string_view::npos) return std::string(file_url);
    return std::string(base.substr(0, slash)) + "/" + std::string(file_url);
}

// No value means the space could not be found out, and install then goes ahead without the space
// check.
std::optional<uint64_t> free_space(const fs::path& path) {
    const auto space = platform::get_disk_space(path.string());
    if (!space) return std::nullopt;
    return space.value().available_bytes;
}

// Run this while no install is going on, since it deletes the staging folder. It has no result to
// return; what it can't repair stays as it is.
void recover_models_dir(const fs::path& models_dir) {
    std::error_code ec;
    fs::directory_iterator it(models_dir, ec);
    if (ec) return;
    // Collected first and handled afterwards, so that the folder doesn't change while it is being
    // listed.
    std::vector<fs::path> olds;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename().string();
        if (name.starts_with(".old-")) olds.push_back(it->path());
    }
    for (const auto& old : olds) {
        // Five is the length of ".old-", so ".old-clip-b32" belongs to the pack "clip-b32".
        const auto id = old.filename().string().substr(5);
        if (!valid_model_id(id)) continue;
        const auto target = models_dir / id;
        // With a pack at the target, the new one made it in and the old one is a leftover. Without
        // one, the old pack goes back to its place.
        if (fs::exists(target, ec)) {
            fs::remove_all(old, ec);
        } else {
            // The crash fell between moving the installed pack aside and moving the new one in.
            ::renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        }
    }
    // May hold a half-unpacked pack, or the replaced one if the crash came right after an
    // exchange. Neither is needed: unpacking starts afresh each time.
    fs::remove_all(models_dir / ".staging", ec);
}

PackInstaller::PackInstaller(InstallerSettings settings) : settings_(std::move(settings)) {}

// Fetches the index and its signature and returns a copy of the chosen pack's entry. The order
// matters: nothing in the index is parsed or acted on until the signature over its raw bytes has
// been verified.
core::Result<PackOffer> PackInstaller::offer() const {
    const auto& url = settings_.index_url;
    // The version joins an existing query with "&" or starts one with "?". The signature below is
    // fetched from the plain address plus ".sig".
    const std::string request =
        url + (url.find('?') != std::string::npos ? "&" : "?") + "v=" + settings_.app_version;
    auto index_bytes = platform::get_bytes(request, settings_.app_version, kMaxIndexBytes, settings_.limits);
    if (!index_bytes) return index_bytes.error();
    auto sig_bytes = platform::get_bytes(url + ".sig", settings_.app_version, platform::kMaxSignatureBytes,
                                         settings_.limits);
    if (!sig_bytes) return sig_bytes.error();
    // The name the signature must carry: the last path component of the index address.
    const auto base = std::string_view(url).substr(0, url.find_first_of("?#"));
    const auto signed_name = base.substr(base.rfind('/') == std::string_view::npos ? 0 : base.rfind('/') + 1);
    auto verified = platform::verify_signature(*index_bytes, core::text::sanitize_utf8(*sig_bytes),
                                               settings_.public_key, signed_name);
    if (!verified) return verified.error();
    auto index = parse_index(*index_bytes);
    if (!index) return index.error();
    if (index->format != 1)
        return fetch_error(FetchFailure::NoPack, "index format " + std::to_string(index->format));
    // Filtered by app version first and system version second, so that the caller can tell "no
    // pack for this app" from "this system is too old".
    std::vector<const PackOffer*> for_app;
    for (const auto& p : index->packs)
        if (version_at_least(settings_.app_version, p.min_app)) for_app.push_back(&p);
    if (for_app.empty()) return fetch_error(FetchFailure::NoPack, "no pack for this version");
    const PackOffer* chosen = nullptr;
    // The last match wins, so the order of the index decides. With packs asking for systems 12, 13
    // and 15 in that order, system 14 gets the second.
    for (const auto* p : for_app)
        if (version_at_least(settings_.os_version, p->min_os)) chosen = p;
    if (!chosen) return fetch_error(FetchFailure::UnsupportedOs, "system " + settings_.os_version);
    // File names become paths in the partial folder, so they follow the same rule as model ids.
    // They must also differ, or two downloads would share one part file.
    bool safe = valid_model_id(chosen->model_id);
    std::set<std::string> names;
    for (const auto& f : chosen->files)
        safe = safe && valid_model_id(f.name) && f.url.find("..") == std::string::npos &&
               names.insert(f.name).second;
    if (!safe) return fetch_error(FetchFailure::Server, "index names unsafe files");
    return *chosen;
}

// Fetches one file to its part file, so a later try can continue from there. The prior argument is
// the total size of the files before it, which makes progress run over the whole pack: 50 bytes
// into a file after 300 finished ones reports 350.
Status PackInstaller::download(const PackOffer& offer, const IndexFile& file, uint64_t prior,
                               const ProgressFn& progress, const std::atomic<bool>& cancel) const {
    const platform::ResumableFile resumable{file.name, resolve(settings_.index_url, file.url),
                                            part_file(file.name), file.size, file.sha256};
    platform::DownloadProgressFn on_disk;
    if (progress)
        on_disk = [&](uint64_t done) {
            progress(Progress{Progress::Kind::Downloading, file.name, prior + done, offer.download_size});
        };
    return platform::download_resumable(resumable, settings_.app_version, on_disk, cancel, settings_.limits);
}

// Returns the folder of the installed pack. Until the swap near the end, a failure or a cancel
// leaves an already installed pack untouched, and the part files stay for the next try.
core::Result<fs::path> PackInstaller::install(const PackOffer& offer, const ProgressFn& progress,
                                              const std::atomic<bool>& cancel) const {
    const auto& models = settings_.models_dir;
    const auto partial = partial_dir();
    const auto staging_parent = models / ".staging";
    const auto staging = staging_parent / offer.model_id;
    if (!valid_model_id(offer.model_id)) return fetch_error(FetchFailure::Server, "index names unsafe files");
    std::error_code ec;
    fs::create_directories(partial, ec);
    if (ec) return from_ec(ec, partial.string());

    const auto free = settings_.free_space ? settings_.free_space(models) : free_space(models);
    if (free) {
        // Bytes already in part files take up their space now and need no second share. A part
        // file that doesn't exist yet gives an error code and adds nothing.
        uint64_t have = 0;
        for (const auto& f : offer.files) {
            const auto size = fs::file_size(part_file(f.name), ec);
            if (!ec) have += size;
        }
        const uint64_t to_fetch = offer.download_size > have ? offer.download_size - have : 0;
        // Reserves the installed size plus a tenth, since the pack is unpacked while the downloads
        // are still there. Dividing first keeps the products small, and the second term handles
        // the last digit: 1234 gives 123 * 11 + 4 * 11 / 10 = 1353 + 4 = 1357.
        const uint64_t needed =
            to_fetch + offer.installed_size / 10 * 11 + offer.installed_size % 10 * 11 / 10;
        if (*free < needed)
            return fetch_error(FetchFailure::DiskFull, mb(*free) + " MB free, " + mb(needed) + " MB needed");
    }

    uint64_t done = 0;
    for (const auto& f : offer.files) {
        auto fetched = download(offer, f, done, progress, cancel);
        if (!fetched) return fetched.error();
        done += f.size;
    }
    if (progress) progress(Progress{Progress::Kind::Unpacking, {}, 0, 0});

    // Leftovers of an interrupted try would otherwise mix with the new files and end up in the
    // installed pack.
    if (auto removed = remove_tree(staging); !removed) return removed.error();
    fs::create_directories(staging, ec);
    if (ec) return from_ec(ec, staging.string());
    // The same tenth of headroom as in the space check, used here as the limit for unpacking.
    const uint64_t cap = offer.installed_size / 10 * 11 + offer.installed_size % 10 * 11 / 10;
    // Every file is hashed as it is written, so checking it against the manifest needs no second read.
    platform::FileDigests written;
    // The index must use exactly these names for its files, because part_file finds each download
    // by the name it was fetched under.
    for (const char* role : {"image", "text"}) {
        auto unpacked = platform::unpack_tar_gz(part_file(role), staging, cap, &written);
        if (!unpacked) return unpacked.error();
    }
    auto tokenizer = platform::gunzip_capped(part_file("tokenizer"), cap);
    if (!tokenizer) return tokenizer.error();
    if (auto w = write_file(staging / "tokenizer.json", *tokenizer); !w) return w.error();
    platform::Sha256 tokenizer_sum;
    tokenizer_sum.update(tokenizer->data(), tokenizer->size());
    // Replaces a digest recorded for a tokenizer.json from one of the archives, since that file
    // has just been overwritten.
    written[fs::path("tokenizer.json")] = tokenizer_sum.finish();
    // Copied files are not hashed on the way: a manifest naming one has it read back.
    written.erase(fs::path("manifest.json"));
    // If an archive brought a file of this name, its recorded digest no longer fits once the copy
    // below has replaced it.
    written.erase(fs::path("NOTICE.txt"));
    if (auto c = copy_into(part_file("manifest"), staging / "manifest.json"); !c) return c.error();
    // The notice is optional; the manifest above is not, and its absence ends the install.
    if (fs::exists(part_file("notice"), ec))
        if (auto c = copy_into(part_file("notice"), staging / "NOTICE.txt"); !c) return c.error();

    if (progress) progress(Progress{Progress::Kind::Verifying, {}, 0, 0});
    auto pack = ModelPack::open(staging);
    if (!pack) return fetch_error(FetchFailure::Corrupt, pack.error().text());
    // The folder is named after the offer's id, so a pack with another id inside would sit under
    // the wrong name.
    if (pack->manifest().model_id != offer.model_id)
        return fetch_error(FetchFailure::Corrupt, "manifest of another model");
    for (const auto& [role, entry] : pack->manifest().files) {
        // A manifest must not point outside its own folder, nor through a link.
        const auto relative = platform::safe_relative(entry.path);
        if (!relative || *relative == fs::path("."))
            return fetch_error(FetchFailure::Corrupt, "unsafe path " + entry.path);
        const auto path = staging / *relative;
        if (fs::is_symlink(path, ec)) return fetch_error(FetchFailure::Corrupt, "unsafe path " + entry.path);
        // A folder (a tree digest over its files) or a file not hashed while written is read again.
        std::string digest;
        if (const auto known = written.find(*relative); known != written.end()) {
            digest = known->second;
        } else {
            auto read = tree_sha256(path);
            if (!read) return fetch_error(FetchFailure::Corrupt, read.error().text());
            digest = std::move(*read);
        }
        // The downloads were checked against the index; this compares what came out of them with
        // the manifest, file by file or folder by folder.
        if (digest != entry.sha256)
            return fetch_error(FetchFailure::Checksum, role + " unpacked differs from its manifest");
    }

    // The downloads are done with once the unpacked pack is checked; removed now, before the sync,
    // their pages never have to be written to the disk.
    for (const auto& f : offer.files)
        fs::remove(part_file(f.name), ec);
    // The staged pack reaches the disk before the swap names it the installed one, so that a crash
    // after the swap finds the whole pack, never files the disk had not been given yet.
    if (auto synced = sync_tree(staging); !synced) return synced.error();

    // The swap: with the pack already installed, one exchange puts the new pack in place and the
    // old one into staging, so no moment exists without a pack at the target.
    const auto target = models / offer.model_id;
    // Only the fallback below moves a pack here, and recover_models_dir knows it by this name. It
    // is cleared first because a folder can't be renamed onto one that isn't empty.
    const auto old = models / (".old-" + offer.model_id);
    if (auto removed = remove_tree(old); !removed) return removed.error();
    if (fs::exists(target, ec)) {
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
            // These two codes say that the exchange isn't supported here. Other errors are real
            // failures, and the fallback is not tried for them.
            if (errno != EINVAL && errno != ENOSYS)
                return platform::fetch_error_from_errno(errno, target.string());
            // A file system without the exchange: move aside, then in; a crash between the two is
            // settled at the next start by recover_models_dir.
            if (::rename(target.c_str(), old.c_str()) != 0)
                return platform::fetch_error_from_errno(errno, target.string());
            // If this second rename fails, the previous pack stays under its ".old-" name until
            // recover_models_dir puts it back.
            if (::rename(staging.c_str(), target.c_str()) != 0)
                return platform::fetch_error_from_errno(errno, target.string());
        }
    } else if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        // Nothing was at the target a moment ago. RENAME_NOREPLACE turns a pack that has appeared
        // since into an error and doesn't overwrite it.
        return platform::fetch_error_from_errno(errno, target.string());
    }
    // The swap itself is on the disk once the models folder is.
    if (auto synced = sync_path(models, O_DIRECTORY); !synced) return synced.error();

    // The new pack is in place, so errors from here on are ignored. The replaced pack is in
    // staging after an exchange and in old after the fallback; one of these two lines deletes it.
    fs::remove_all(old, ec);
    fs::remove_all(staging, ec);
    // Plain remove deletes a folder only when it is empty, so part files or staged packs of
    // another model survive.
    fs::remove(partial, ec);
    fs::remove(staging_parent, ec);
    return target;
}

}  // namespace corvane::ai
