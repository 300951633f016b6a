#include "corvane/ai/pack_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "corvane/ai/model_pack.hpp"
#include "corvane/core/text.hpp"

namespace corvane::ai {

namespace fs = std::filesystem;

namespace {

PackError err(PackErrorCode code, std::string message) {
    return PackError{code, std::move(message)};
}

PackError from_ec(const std::error_code& ec, std::string_view what) {
    return PackError::from_errno(ec.value(), what);
}

// --- JSON reading: every member required, a repeated member is an error ---------------------------

struct JsonError {
    std::string text;
};

// Refuses an object that names a member twice, at any depth; nlohmann keeps only the last.
bool has_repeated_member(std::string_view text, std::string& where) {
    std::vector<std::set<std::string>> seen;
    bool ok = true;
    nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t event,
                                               nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) seen.emplace_back();
        if (event == E::object_end && !seen.empty()) seen.pop_back();
        if (event == E::key && !seen.empty()) {
            const auto key = parsed.get<std::string>();
            if (!seen.back().insert(key).second && ok) {
                ok = false;
                where = key;
            }
        }
        return true;
    };
    const auto parsed_whole = nlohmann::json::parse(text, cb, false);
    (void)parsed_whole;
    return !ok;
}

template <class T>
T take(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) throw JsonError{"expected an object"};
    auto it = object.find(key);
    if (it == object.end()) throw JsonError{std::string("missing member \"") + key + "\""};
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) throw JsonError{std::string("member \"") + key + "\" is not a string"};
        return it->template get<std::string>();
    } else {
        if (!it->is_number_unsigned())
            throw JsonError{std::string("member \"") + key + "\" is not an unsigned integer"};
        const auto value = it->template get<uint64_t>();
        if (value > std::numeric_limits<T>::max())
            throw JsonError{std::string("member \"") + key + "\" is too large"};
        return static_cast<T>(value);
    }
}

const nlohmann::json& take_array(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw JsonError{std::string("missing member \"") + key + "\""};
    if (!it->is_array()) throw JsonError{std::string("member \"") + key + "\" is not an array"};
    return *it;
}

// --- HTTP through libcurl ------------------------------------------------------------------------

void curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// One handle per request, each with the same settings: the application's user agent, 15 s to
// connect, at most 60 s without a byte of the answer, no limit on the whole transfer; proxies come
// from the environment as libcurl reads them, certificates from the system store.
CurlHandle new_request(const std::string& url, const std::string& app_version, char* error_buffer) {
    curl_global();
    CurlHandle c(curl_easy_init());
    if (!c) return c;
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_USERAGENT, ("Corvane/" + app_version).c_str());
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, error_buffer);
    error_buffer[0] = '\0';
    return c;
}

PackError from_curl(CURLcode code, const char* error_buffer) {
    std::string text = error_buffer && error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
            return err(PackErrorCode::Offline, std::move(text));
        default:
            return err(PackErrorCode::Server, std::move(text));
    }
}

std::string reason_phrase(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 410:
            return "Gone";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// --- minisign ------------------------------------------------------------------------------------

std::optional<std::string> base64_text(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n");
    text = text.substr(first, last - first + 1);
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<std::string> base64_bytes(std::string_view line) {
    std::string out(line.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), line.data(), line.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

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

std::optional<std::string> decoded_text(std::string_view text) {
    auto bytes = base64_text(text);
    if (!bytes || core::text::sanitize_utf8(*bytes) != *bytes) return std::nullopt;
    return bytes;
}

// A minisign file's first line is its untrusted comment; the key or signature follows.
PackResult<PublicKey> read_public_key(const std::string& text) {
    const auto lines = text_lines(text);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
        return err(PackErrorCode::Signature, "public key: no untrusted comment line");
    auto raw = base64_bytes(lines[1]);
    if (!raw || raw->size() != 2 + kKeyNumBytes + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed")
        return err(PackErrorCode::Signature, "public key: not a minisign Ed25519 key");
    return PublicKey{raw->substr(2, kKeyNumBytes), raw->substr(2 + kKeyNumBytes)};
}

PackResult<SignatureFile> read_signature(const std::string& text) {
    const auto lines = text_lines(text);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:"))
        return err(PackErrorCode::Signature, "signature: no untrusted comment line");
    auto raw = base64_bytes(lines[1]);
    if (!raw || raw->size() != 2 + kKeyNumBytes + crypto_sign_BYTES)
        return err(PackErrorCode::Signature, "signature: not a minisign signature");
    SignatureFile sig;
    const auto alg = raw->substr(0, 2);
    if (alg == "ED")
        sig.prehashed = true;
    else if (alg != "Ed")
        return err(PackErrorCode::Signature, "signature: unknown algorithm");
    sig.keynum = raw->substr(2, kKeyNumBytes);
    sig.signature = raw->substr(2 + kKeyNumBytes);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[2].starts_with(kTrusted))
        return err(PackErrorCode::Signature, "signature: no trusted comment");
    sig.trusted_comment = lines[2].substr(kTrusted.size());
    auto global = base64_bytes(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES)
        return err(PackErrorCode::Signature, "signature: no global signature");
    sig.global_signature = std::move(*global);
    return sig;
}

bool ed25519_ok(std::string_view signature, std::string_view message, std::string_view key) {
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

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

// --- files ---------------------------------------------------------------------------------------

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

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

struct DigestDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 through libcrypto, which takes the processor's SHA instructions where it has them: a pack's
// bytes are hashed once as they arrive and once as they are unpacked, and at a portable C routine's
// pace those two passes would cost more than the download itself.
struct Sha256 {
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx{EVP_MD_CTX_new()};
    bool good = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    void update(const void* data, size_t n) {
        if (good) good = EVP_DigestUpdate(ctx.get(), data, n) == 1;
    }
    // A digest that could not be made is empty, and so matches no expected one.
    std::string finish() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!good || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return {};
        good = false;
        return hex(out, len);
    }
};

PackStatusResult write_all(int fd, const char* data, size_t n, std::string_view what) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return PackError::from_errno(errno, what);
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return std::monostate{};
}

PackStatusResult hash_file(const fs::path& path, Sha256& sum) {
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return PackError::from_errno(errno, path.string());
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t r = ::read(in.fd, buf.data(), buf.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            return PackError::from_errno(errno, path.string());
        }
        if (r == 0) break;
        sum.update(buf.data(), static_cast<size_t>(r));
    }
    return std::monostate{};
}

PackStatusResult copy_into(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return from_ec(ec, from.string());
    return std::monostate{};
}

PackStatusResult remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return from_ec(ec, path.string());
    return std::monostate{};
}

// Normal components only: no root, no "..", no empty path. "." components are dropped.
std::optional<fs::path> safe_relative(std::string_view text) {
    if (text.empty() || text.front() == '/') return std::nullopt;
    fs::path out;
    size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        const auto part = text.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out /= std::string(part);
        start = end + 1;
    }
    if (out.empty()) return fs::path(".");
    return out;
}

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveDeleter>;

PackError from_archive(archive* a, std::string_view what) {
    const int e = archive_errno(a);
    const char* text = archive_error_string(a);
    std::string message = std::string(what) + ": " + (text ? text : "archive error");
    if (e == ENOSPC || e == EDQUOT) return err(PackErrorCode::DiskFull, std::move(message));
    return err(PackErrorCode::Corrupt, std::move(message));
}

std::string_view entry_type_name(archive_entry* entry) {
    if (archive_entry_hardlink(entry)) return "Link";
    switch (archive_entry_filetype(entry)) {
        case AE_IFLNK:
            return "Symlink";
        case AE_IFCHR:
            return "Char";
        case AE_IFBLK:
            return "Block";
        case AE_IFIFO:
            return "Fifo";
        case AE_IFSOCK:
            return "Socket";
        case AE_IFREG:
            return "Sparse";
        default:
            return "Unknown";
    }
}

// Decompresses a gzip file, stopping at cap bytes of output.
PackResult<std::string> gunzip_capped(const fs::path& path, uint64_t cap) {
    ArchiveHandle a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_raw(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 32 * 1024) != ARCHIVE_OK)
        return from_archive(a.get(), path.string());
    archive_entry* entry = nullptr;
    if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) return from_archive(a.get(), path.string());
    std::string out;
    std::vector<char> buf(64 * 1024);
    while (out.size() < cap) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), cap - out.size()));
        const la_ssize_t r = archive_read_data(a.get(), buf.data(), want);
        if (r < 0) return from_archive(a.get(), path.string());
        if (r == 0) break;
        out.append(buf.data(), static_cast<size_t>(r));
    }
    return out;
}

PackStatusResult sync_path(const fs::path& path, int flags) {
    Fd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.fd < 0) return PackError::from_errno(errno, path.string());
    if (::fsync(fd.fd) != 0) return PackError::from_errno(errno, path.string());
    return std::monostate{};
}

// Every file and folder under root, and root itself, on the disk: the files before the folders
// that name them.
PackStatusResult sync_tree(const fs::path& root) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec);
    if (ec) return from_ec(ec, root.string());
    std::vector<fs::path> folders;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return from_ec(ec, root.string());
        const auto status = it->symlink_status(ec);
        if (ec) return from_ec(ec, it->path().string());
        if (fs::is_directory(status)) {
            folders.push_back(it->path());
        } else if (fs::is_regular_file(status)) {
            if (auto synced = sync_path(it->path(), 0); !synced) return synced.error();
        }
    }
    if (ec) return from_ec(ec, root.string());
    folders.push_back(root);
    for (auto f = folders.rbegin(); f != folders.rend(); ++f)
        if (auto synced = sync_path(*f, O_DIRECTORY); !synced) return synced.error();
    return std::monostate{};
}

PackStatusResult write_file(const fs::path& path, std::string_view data) {
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (out.fd < 0) return PackError::from_errno(errno, path.string());
    return write_all(out.fd, data.data(), data.size(), path.string());
}

constexpr size_t kUnpackBlock = 1 << 20;
constexpr long kDownloadBuffer = 512L * 1024;

std::string mb(uint64_t bytes) {
    return std::to_string(bytes / 1'000'000);
}

}  // namespace

std::string_view pack_error_word(PackErrorCode code) {
    switch (code) {
        case PackErrorCode::Offline:
            return "Offline";
        case PackErrorCode::Server:
            return "Server";
        case PackErrorCode::Signature:
            return "Signature";
        case PackErrorCode::Checksum:
            return "Checksum";
        case PackErrorCode::DiskFull:
            return "DiskFull";
        case PackErrorCode::UnsupportedOs:
            return "UnsupportedOs";
        case PackErrorCode::NoPack:
            return "NoPack";
        case PackErrorCode::Cancelled:
            return "Cancelled";
        case PackErrorCode::Corrupt:
            return "Corrupt";
    }
    return "Corrupt";
}

std::string PackError::text() const {
    return std::string(pack_error_word(code)) + ": " + message;
}

PackError PackError::from_errno(int errno_value, std::string_view what) {
    std::string message = std::string(what) + ": " + std::strerror(errno_value);
    if (errno_value == ENOSPC || errno_value == EDQUOT)
        return err(PackErrorCode::DiskFull, std::move(message));
    return err(PackErrorCode::Corrupt, std::move(message));
}

PackResult<PackIndex> parse_index(std::string_view text) {
    std::string repeated;
    if (has_repeated_member(text, repeated))
        return err(PackErrorCode::Server, "index: repeated member \"" + repeated + "\"");
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return err(PackErrorCode::Server, "index: not JSON");
    try {
        PackIndex index;
        index.format = take<uint32_t>(json, "format");
        for (const auto& p : take_array(json, "packs")) {
            PackOffer offer;
            offer.model_id = take<std::string>(p, "model_id");
            offer.min_app = take<std::string>(p, "min_app");
            offer.min_os = take<std::string>(p, "min_macos");
            offer.download_size = take<uint64_t>(p, "download_size");
            offer.installed_size = take<uint64_t>(p, "installed_size");
            for (const auto& f : take_array(p, "files")) {
                IndexFile file;
                file.name = take<std::string>(f, "name");
                file.url = take<std::string>(f, "url");
                file.sha256 = take<std::string>(f, "sha256");
                file.size = take<uint64_t>(f, "size");
                offer.files.push_back(std::move(file));
            }
            index.packs.push_back(std::move(offer));
        }
        return index;
    } catch (const JsonError& e) {
        return err(PackErrorCode::Server, "index: " + e.text);
    }
}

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

bool valid_model_id(std::string_view text) {
    if (text.empty() || text.size() > 64 || text.front() == '.') return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    return true;
}

std::string resolve(std::string_view index_url, std::string_view file_url) {
    const auto cut = index_url.find_first_of("?#");
    const auto base = index_url.substr(0, cut);
    const auto slash = base.rfind('/');
    if (slash == std::string_view::npos) return std::string(file_url);
    return std::string(base.substr(0, slash)) + "/" + std::string(file_url);
}

PackStatusResult verify_signature(std::string_view data, std::string_view signature_text,
                                  std::string_view public_key_text, std::string_view signed_name) {
    if (sodium_init() < 0) return err(PackErrorCode::Signature, "no signature library");
    auto key_text = decoded_text(public_key_text);
    if (!key_text) return err(PackErrorCode::Signature, "not base64 text");
    auto key = read_public_key(*key_text);
    if (!key) return key.error();
    auto sig_text = decoded_text(signature_text);
    if (!sig_text) return err(PackErrorCode::Signature, "not base64 text");
    auto sig = read_signature(*sig_text);
    if (!sig) return sig.error();
    if (sig->keynum != key->keynum) return err(PackErrorCode::Signature, "signed with another key");
    std::string message(data);
    if (sig->prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    if (!ed25519_ok(sig->signature, message, key->key))
        return err(PackErrorCode::Signature, "signature verification failed");
    if (!ed25519_ok(sig->global_signature, sig->signature + sig->trusted_comment, key->key))
        return err(PackErrorCode::Signature, "trusted comment verification failed");
    if (!names_file(sig->trusted_comment, signed_name))
        return err(PackErrorCode::Signature, "the signature is not for " + std::string(signed_name));
    return std::monostate{};
}

std::optional<uint64_t> free_space(const fs::path& path) {
    fs::path at = path;
    std::error_code ec;
    while (!fs::exists(at, ec)) {
        if (!at.has_relative_path() || at.parent_path() == at) return std::nullopt;
        at = at.parent_path();
    }
    struct statvfs st {};
    if (::statvfs(at.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

PackResult<uint64_t> unpack_tar_gz(const fs::path& archive_path, const fs::path& dest, uint64_t cap,
                                   FileDigests* digests) {
    ArchiveHandle a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    // Large reads and writes: a tower runs to hundreds of megabytes, and small blocks cost a system
    // call each on both sides.
    if (archive_read_open_filename(a.get(), archive_path.c_str(), kUnpackBlock) != ARCHIVE_OK)
        return from_archive(a.get(), archive_path.string());
    uint64_t total = 0;
    std::vector<char> buf(kUnpackBlock);
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return from_archive(a.get(), archive_path.string());
        const char* name = archive_entry_pathname(entry);
        const std::string path_text = name ? name : "";
        const auto relative = safe_relative(path_text);
        if (!relative) return err(PackErrorCode::Corrupt, "unsafe path " + path_text);
        const auto type = archive_entry_filetype(entry);
        const bool regular = type == AE_IFREG && !archive_entry_hardlink(entry) &&
                             archive_entry_sparse_count(entry) == 0 && !archive_entry_symlink(entry);
        if (!regular && type != AE_IFDIR)
            return err(PackErrorCode::Corrupt, std::string(entry_type_name(entry)) + " entry " + path_text);
        // A pack's compiled models and caches are made on this machine, never taken from a download.
        const auto top = relative->begin()->string();
        const bool skipped = top == ".compiled" || top == ".cache";
        const fs::path target = dest / *relative;
        std::error_code ec;
        if (type == AE_IFDIR) {
            if (!skipped) fs::create_directories(target, ec);
            if (ec) return from_ec(ec, target.string());
            continue;
        }
        const auto declared =
            archive_entry_size_is_set(entry) ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
        if (total + declared > cap) return err(PackErrorCode::Corrupt, "archive larger than the pack");
        total += declared;
        if (skipped) continue;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return from_ec(ec, target.string());
        Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (out.fd < 0) return PackError::from_errno(errno, target.string());
        // A file written again by a later entry is hashed again: the record holds what is on disk.
        if (digests) digests->erase(*relative);
        Sha256 sum;
        uint64_t written = 0;
        for (;;) {
            const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
            if (n < 0) return from_archive(a.get(), archive_path.string());
            if (n == 0) break;
            written += static_cast<uint64_t>(n);
            // The header's size bounds the data; a reader that gave more would still stop here.
            if (written > declared) return err(PackErrorCode::Corrupt, "archive larger than the pack");
            auto w = write_all(out.fd, buf.data(), static_cast<size_t>(n), target.string());
            if (!w) return w.error();
            if (digests) sum.update(buf.data(), static_cast<size_t>(n));
        }
        if (digests) (*digests)[*relative] = sum.finish();
        // Starts the file's way to the disk while the next entries are unpacked; a hint only, so its
        // failure changes nothing (the sync before the swap waits for the file).
        (void)::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    return total;
}

void recover_models_dir(const fs::path& models_dir) {
    std::error_code ec;
    fs::directory_iterator it(models_dir, ec);
    if (ec) return;
    std::vector<fs::path> olds;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename().string();
        if (name.starts_with(".old-")) olds.push_back(it->path());
    }
    for (const auto& old : olds) {
        const auto id = old.filename().string().substr(5);
        if (!valid_model_id(id)) continue;
        const auto target = models_dir / id;
        if (fs::exists(target, ec)) {
            fs::remove_all(old, ec);
        } else {
            // The crash fell between moving the installed pack aside and moving the new one in.
            ::renameat2(AT_FDCWD, old.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        }
    }
    fs::remove_all(models_dir / ".staging", ec);
}

PackInstaller::PackInstaller(InstallerSettings settings) : settings_(std::move(settings)) {}

namespace {

// A body taken piece by piece and refused once it runs past its bound; the body of an answer that
// is not a 2xx one is never needed, so the transfer stops at its first piece.
struct CappedBody {
    uint64_t max_bytes = 0;
    std::function<PackStatusResult(const char*, size_t)> take;
    CURL* curl = nullptr;
    uint64_t received = 0;
    bool status_seen = false;
    long status = 0;
    bool too_large = false;
    std::optional<PackError> failure;
};

size_t on_capped_body(char* data, size_t size, size_t n, void* user) {
    auto& s = *static_cast<CappedBody*>(user);
    const size_t len = size * n;
    if (!s.status_seen) {
        s.status_seen = true;
        curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &s.status);
    }
    if (s.status < 200 || s.status > 299) return 0;
    if (len > s.max_bytes - s.received) {
        s.too_large = true;
        return 0;
    }
    s.received += len;
    if (auto taken = s.take(data, len); !taken) {
        s.failure = taken.error();
        return 0;
    }
    return len;
}

PackResult<uint64_t> get_capped(const std::string& url, const std::string& app_version, uint64_t max_bytes,
                                std::function<PackStatusResult(const char*, size_t)> take) {
    char error_buffer[CURL_ERROR_SIZE];
    auto c = new_request(url, app_version, error_buffer);
    if (!c) return err(PackErrorCode::Server, "cannot build the HTTP client");
    CappedBody body;
    body.max_bytes = max_bytes;
    body.take = std::move(take);
    body.curl = c.get();
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_capped_body);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(c.get());
    if (body.too_large)
        return err(PackErrorCode::Server, url + ": more than " + std::to_string(max_bytes) + " bytes");
    if (body.failure) return *body.failure;
    long status = body.status;
    if (!body.status_seen) curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    const bool refused = status < 200 || status > 299;
    // A transfer this side broke off for a refused answer is reported by its status, not as the break.
    if (code != CURLE_OK && !(refused && body.status_seen)) return from_curl(code, error_buffer);
    if (refused) {
        std::string text = url + ": HTTP " + std::to_string(status);
        if (auto phrase = reason_phrase(status); !phrase.empty()) text += " " + phrase;
        return err(PackErrorCode::Server, std::move(text));
    }
    return body.received;
}

}  // namespace

PackResult<std::string> PackInstaller::get_bytes(const std::string& url, uint64_t max_bytes) const {
    std::string bytes;
    auto got = get_capped(url, settings_.app_version, max_bytes, [&](const char* data, size_t n) {
        bytes.append(data, n);
        return PackStatusResult(std::monostate{});
    });
    if (!got) return got.error();
    return bytes;
}

PackResult<uint64_t> PackInstaller::get_to_file(const std::string& url, int fd, uint64_t max_bytes) const {
    return get_capped(url, settings_.app_version, max_bytes,
                      [&](const char* data, size_t n) { return write_all(fd, data, n, url); });
}

PackResult<PackOffer> PackInstaller::offer() const {
    const auto& url = settings_.index_url;
    const std::string request =
        url + (url.find('?') != std::string::npos ? "&" : "?") + "v=" + settings_.app_version;
    auto index_bytes = get_bytes(request, kMaxIndexBytes);
    if (!index_bytes) return index_bytes.error();
    auto sig_bytes = get_bytes(url + ".sig", kMaxSignatureBytes);
    if (!sig_bytes) return sig_bytes.error();
    // The name the signature must carry: the last path component of the index address.
    const auto base = std::string_view(url).substr(0, url.find_first_of("?#"));
    const auto signed_name = base.substr(base.rfind('/') == std::string_view::npos ? 0 : base.rfind('/') + 1);
    auto verified = verify_signature(*index_bytes, core::text::sanitize_utf8(*sig_bytes),
                                     settings_.public_key, signed_name);
    if (!verified) return verified.error();
    auto index = parse_index(*index_bytes);
    if (!index) return index.error();
    if (index->format != 1)
        return err(PackErrorCode::NoPack, "index format " + std::to_string(index->format));
    std::vector<const PackOffer*> for_app;
    for (const auto& p : index->packs)
        if (version_at_least(settings_.app_version, p.min_app)) for_app.push_back(&p);
    if (for_app.empty()) return err(PackErrorCode::NoPack, "no pack for this version");
    const PackOffer* chosen = nullptr;
    for (const auto* p : for_app)
        if (version_at_least(settings_.os_version, p->min_os)) chosen = p;
    if (!chosen) return err(PackErrorCode::UnsupportedOs, "system " + settings_.os_version);
    bool safe = valid_model_id(chosen->model_id);
    std::set<std::string> names;
    for (const auto& f : chosen->files)
        safe = safe && valid_model_id(f.name) && f.url.find("..") == std::string::npos &&
               names.insert(f.name).second;
    if (!safe) return err(PackErrorCode::Server, "index names unsafe files");
    return *chosen;
}

namespace {

struct DownloadState {
    int fd = -1;
    Sha256* sum = nullptr;
    uint64_t on_disk = 0;
    uint64_t size = 0;
    uint64_t last_report = 0;
    uint64_t prior = 0;
    uint64_t total = 0;
    const IndexFile* file = nullptr;
    const ProgressFn* progress = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    CURL* curl = nullptr;
    bool status_seen = false;
    long status = 0;
    std::optional<PackError> failure;
    bool too_long = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto& s = *static_cast<DownloadState*>(user);
    const size_t len = size * n;
    if (!s.status_seen) {
        s.status_seen = true;
        curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &s.status);
        if (s.status == 200) {
            // The server sends the whole file: start it over.
            s.on_disk = 0;
            *s.sum = Sha256();
            if (::ftruncate(s.fd, 0) != 0) {
                s.failure = PackError::from_errno(errno, s.file->name);
                return 0;
            }
        } else if (s.status != 206) {
            return 0;
        }
    }
    if (s.cancel->load(std::memory_order_acquire)) {
        s.failure = err(PackErrorCode::Cancelled, "cancelled");
        return 0;
    }
    s.on_disk += len;
    if (s.on_disk > s.size) {
        s.too_long = true;
        return 0;
    }
    if (auto w = write_all(s.fd, data, len, s.file->name); !w) {
        s.failure = w.error();
        return 0;
    }
    s.sum->update(data, len);
    if (s.on_disk - s.last_report >= (1u << 20)) {
        s.last_report = s.on_disk;
        if (*s.progress)
            (*s.progress)(Progress{Progress::Kind::Downloading, s.file->name, s.prior + s.on_disk, s.total});
    }
    return len;
}

}  // namespace

PackStatusResult PackInstaller::download(const PackOffer& offer, const IndexFile& file, uint64_t prior,
                                         const ProgressFn& progress, const std::atomic<bool>& cancel) const {
    const auto part = part_file(file.name);
    Sha256 sum;
    uint64_t on_disk = 0;
    std::error_code ec;
    if (fs::exists(part, ec)) {
        const auto length = fs::file_size(part, ec);
        if (ec) return from_ec(ec, part.string());
        if (length > file.size) {
            fs::remove(part, ec);
            if (ec) return from_ec(ec, part.string());
        } else {
            on_disk = length;
            if (on_disk > 0) {
                auto hashed = hash_file(part, sum);
                if (!hashed) return hashed.error();
            }
        }
    }
    auto report = [&](uint64_t done) {
        if (progress)
            progress(Progress{Progress::Kind::Downloading, file.name, prior + done, offer.download_size});
    };
    report(on_disk);
    if (on_disk < file.size) {
        const auto url = resolve(settings_.index_url, file.url);
        char error_buffer[CURL_ERROR_SIZE];
        auto c = new_request(url, settings_.app_version, error_buffer);
        if (!c) return err(PackErrorCode::Server, "cannot build the HTTP client");
        std::unique_ptr<curl_slist, SlistDeleter> headers;
        if (on_disk > 0) {
            headers.reset(
                curl_slist_append(nullptr, ("Range: bytes=" + std::to_string(on_disk) + "-").c_str()));
            curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
        }
        Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (out.fd < 0) return PackError::from_errno(errno, part.string());
        DownloadState s;
        s.fd = out.fd;
        s.sum = &sum;
        s.on_disk = on_disk;
        s.last_report = on_disk;
        s.size = file.size;
        s.prior = prior;
        s.total = offer.download_size;
        s.file = &file;
        s.progress = &progress;
        s.cancel = &cancel;
        s.curl = c.get();
        curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &s);
        // Larger pieces of the body per call: each piece is a write to the part file and a hash step.
        curl_easy_setopt(c.get(), CURLOPT_BUFFERSIZE, kDownloadBuffer);
        const CURLcode code = curl_easy_perform(c.get());
        if (s.too_long) {
            ::close(out.fd);
            out.fd = -1;
            fs::remove(part, ec);
            return err(PackErrorCode::Checksum, file.name + " too long");
        }
        if (s.failure) return *s.failure;
        long status = s.status;
        if (!s.status_seen) curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status != 0 && status != 200 && status != 206)
            return err(PackErrorCode::Server, url + ": HTTP " + std::to_string(status));
        if (code != CURLE_OK) {
            if (cancel.load(std::memory_order_acquire)) return err(PackErrorCode::Cancelled, "cancelled");
            return from_curl(code, error_buffer);
        }
        on_disk = s.on_disk;
        report(on_disk);
        // No sync here: the part file lives only until its pack is unpacked. One that a crash cut
        // short is resumed from its length, and one whose bytes went wrong fails the digest below
        // and is fetched again; what must reach the disk is the unpacked pack, before the swap.
    }
    const auto digest = sum.finish();
    if (on_disk != file.size || digest != file.sha256) {
        fs::remove(part, ec);
        if (ec) return from_ec(ec, part.string());
        return err(PackErrorCode::Checksum,
                   file.name + ": " + std::to_string(on_disk) + " bytes, sha256 " + digest);
    }
    return std::monostate{};
}

PackResult<fs::path> PackInstaller::install(const PackOffer& offer, const ProgressFn& progress,
                                            const std::atomic<bool>& cancel) const {
    const auto& models = settings_.models_dir;
    const auto partial = partial_dir();
    const auto staging_parent = models / ".staging";
    const auto staging = staging_parent / offer.model_id;
    if (!valid_model_id(offer.model_id)) return err(PackErrorCode::Server, "index names unsafe files");
    std::error_code ec;
    fs::create_directories(partial, ec);
    if (ec) return from_ec(ec, partial.string());

    const auto free = settings_.free_space ? settings_.free_space(models) : free_space(models);
    if (free) {
        uint64_t have = 0;
        for (const auto& f : offer.files) {
            const auto size = fs::file_size(part_file(f.name), ec);
            if (!ec) have += size;
        }
        const uint64_t to_fetch = offer.download_size > have ? offer.download_size - have : 0;
        const uint64_t needed =
            to_fetch + offer.installed_size / 10 * 11 + offer.installed_size % 10 * 11 / 10;
        if (*free < needed)
            return err(PackErrorCode::DiskFull, mb(*free) + " MB free, " + mb(needed) + " MB needed");
    }

    uint64_t done = 0;
    for (const auto& f : offer.files) {
        auto fetched = download(offer, f, done, progress, cancel);
        if (!fetched) return fetched.error();
        done += f.size;
    }
    if (progress) progress(Progress{Progress::Kind::Unpacking, {}, 0, 0});

    if (auto removed = remove_tree(staging); !removed) return removed.error();
    fs::create_directories(staging, ec);
    if (ec) return from_ec(ec, staging.string());
    const uint64_t cap = offer.installed_size / 10 * 11 + offer.installed_size % 10 * 11 / 10;
    // Every file is hashed as it is written, so checking it against the manifest needs no second read.
    FileDigests written;
    for (const char* role : {"image", "text"}) {
        auto unpacked = unpack_tar_gz(part_file(role), staging, cap, &written);
        if (!unpacked) return unpacked.error();
    }
    auto tokenizer = gunzip_capped(part_file("tokenizer"), cap);
    if (!tokenizer) return tokenizer.error();
    if (auto w = write_file(staging / "tokenizer.json", *tokenizer); !w) return w.error();
    Sha256 tokenizer_sum;
    tokenizer_sum.update(tokenizer->data(), tokenizer->size());
    written[fs::path("tokenizer.json")] = tokenizer_sum.finish();
    // Copied files are not hashed on the way: a manifest naming one has it read back.
    written.erase(fs::path("manifest.json"));
    written.erase(fs::path("NOTICE.txt"));
    if (auto c = copy_into(part_file("manifest"), staging / "manifest.json"); !c) return c.error();
    if (fs::exists(part_file("notice"), ec))
        if (auto c = copy_into(part_file("notice"), staging / "NOTICE.txt"); !c) return c.error();

    if (progress) progress(Progress{Progress::Kind::Verifying, {}, 0, 0});
    auto pack = ModelPack::open(staging);
    if (!pack) return err(PackErrorCode::Corrupt, pack.error().text());
    if (pack->manifest().model_id != offer.model_id)
        return err(PackErrorCode::Corrupt, "manifest of another model");
    for (const auto& [role, entry] : pack->manifest().files) {
        // A manifest must not point outside its own folder, nor through a link.
        const auto relative = safe_relative(entry.path);
        if (!relative || *relative == fs::path("."))
            return err(PackErrorCode::Corrupt, "unsafe path " + entry.path);
        const auto path = staging / *relative;
        if (fs::is_symlink(path, ec)) return err(PackErrorCode::Corrupt, "unsafe path " + entry.path);
        // A folder (a tree digest over its files) or a file not hashed while written is read again.
        std::string digest;
        if (const auto known = written.find(*relative); known != written.end()) {
            digest = known->second;
        } else {
            auto read = tree_sha256(path);
            if (!read) return err(PackErrorCode::Corrupt, read.error().text());
            digest = std::move(*read);
        }
        if (digest != entry.sha256)
            return err(PackErrorCode::Checksum, role + " unpacked differs from its manifest");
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
    const auto old = models / (".old-" + offer.model_id);
    if (auto removed = remove_tree(old); !removed) return removed.error();
    if (fs::exists(target, ec)) {
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
            if (errno != EINVAL && errno != ENOSYS) return PackError::from_errno(errno, target.string());
            // A file system without the exchange: move aside, then in; a crash between the two is
            // settled at the next start by recover_models_dir.
            if (::rename(target.c_str(), old.c_str()) != 0)
                return PackError::from_errno(errno, target.string());
            if (::rename(staging.c_str(), target.c_str()) != 0)
                return PackError::from_errno(errno, target.string());
        }
    } else if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        return PackError::from_errno(errno, target.string());
    }
    // The swap itself is on the disk once the models folder is.
    if (auto synced = sync_path(models, O_DIRECTORY); !synced) return synced.error();

    fs::remove_all(old, ec);
    fs::remove_all(staging, ec);
    fs::remove(partial, ec);
    fs::remove(staging_parent, ec);
    return target;
}

}  // namespace corvane::ai
