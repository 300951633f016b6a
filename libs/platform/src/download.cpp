/*
 * Fetches over HTTP with libcurl into memory, into an open descriptor, or into a part file that
 * can be resumed and is checked by size and SHA-256. A request is built with common options, given
 * a time bound, and run with a write callback that sees the body piece by piece. A callback stops
 * a transfer by returning 0 and leaves the reason in its state struct. The caller therefore looks
 * at that state and at the HTTP status before curl's own result, which would show just a write
 * error.
 */
#include "corvane/platform/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "corvane/core/fs_util.hpp"
#include "corvane/platform/fetch_error.hpp"
#include "corvane/platform/fetch_files.hpp"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr long kDownloadBuffer = 512L * 1024;

core::AppError server(std::string details) {
    return fetch_error(FetchFailure::Server, std::move(details));
}

// curl's global setup has to come before the first easy handle; call_once makes concurrent first
// requests wait until it is done.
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

// Returns an empty handle if curl cannot make one, and then error_buffer is left unset. The buffer
// must hold CURL_ERROR_SIZE bytes and outlive the handle, as curl keeps the pointer; callers
// declare it before the handle, so it is destroyed after it.
CurlHandle new_request(const std::string& url, std::string_view app_version, char* error_buffer) {
    curl_global();
    CurlHandle c(curl_easy_init());
    if (!c) return c;
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_USERAGENT, ("Corvane/" + std::string(app_version)).c_str());
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, 15L);
    // The default floor: a transfer below 1 byte a second for 60 seconds is ended. set_bound
    // replaces both values for Bound::Floor and leaves them in force for Bound::Deadline.
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed, so the schemes are limited for their targets as well as for the
    // first URL.
    curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, error_buffer);
    error_buffer[0] = '\0';
    return c;
}

// Prefers the detailed text curl wrote for this transfer and falls back to the general text of the
// code. Failures to resolve, connect or send, and time-outs, count as Offline; other codes count
// as Server.
core::AppError from_curl(CURLcode code, const char* error_buffer) {
    std::string text = error_buffer && error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
            return fetch_error(FetchFailure::Offline, std::move(text));
        default:
            return server(std::move(text));
    }
}

// What ends a transfer that runs too long: a deadline for an answer held in memory, the speed
// floor for a file.
enum class Bound { Deadline, Floor };

// The deadline covers the whole transfer, connecting included, and would cut off a large file on a
// slow but working line. The floor sets no total time and ends a transfer only when it stays too
// slow for the whole window. curl takes the first in milliseconds and the window in seconds.
void set_bound(CURL* c, Bound bound, const TransferLimits& limits) {
    if (bound == Bound::Deadline) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.answer_deadline.count()));
    } else {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.download_floor));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.floor_window.count()));
    }
}

// Whole seconds are shown as such: 2000 gives "2 s", 1500 gives "1500 ms".
std::string duration_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    return std::to_string(ms.count()) + " ms";
}

// A transfer that ended for a limit says which and how far it came; any other break is curl's.
class BoundedTransfer {
  public:
    // Applies the bound at once, so build it before the transfer starts. The handle is borrowed
    // and must outlive this object; the limits are copied.
    BoundedTransfer(CURL* c, Bound bound, const TransferLimits& limits)
        : curl_(c), bound_(bound), limits_(limits) {
        set_bound(c, bound, limits);
    }

    // Call after the transfer has ended and while the handle is alive, since the connect time is
    // read from it. curl uses one time-out code for the deadline and the speed floor, so bound_
    // decides which of the two the text names.
    core::AppError failure(CURLcode code, const char* error_buffer, const std::string& url,
                           uint64_t received) const {
        // A time-out before the connection stood is the connection's; after it, the limit's.
        curl_off_t connected = 0;
        curl_easy_getinfo(curl_, CURLINFO_CONNECT_TIME_T, &connected);
        if (code != CURLE_OPERATION_TIMEDOUT || connected <= 0) return from_curl(code, error_buffer);
        const std::string came = " (" + std::to_string(received) + " bytes came)";
        if (bound_ == Bound::Deadline)
            return fetch_error(FetchFailure::Offline, url + ": no whole answer within " +
                                                          duration_text(limits_.answer_deadline) + came);
        return fetch_error(FetchFailure::Offline,
                           url + ": slower than " + std::to_string(limits_.download_floor) +
                               " bytes a second for " + duration_text(limits_.floor_window) + came);
    }

  private:
    CURL* curl_;
    Bound bound_;
    TransferLimits limits_;
};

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
        // The caller leaves out an empty phrase, so a 418 reads "HTTP 418".
        default:
            return "";
    }
}

// The answer's status, read at its first piece of body: the write callbacks decide on it before
// they take any of the body.
struct AnswerStatus {
    CURL* curl = nullptr;
    bool seen = false;
    long code = 0;

    // True at the first piece only.
    bool first_piece() {
        if (seen) return false;
        seen = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return true;
    }
    // The answer's code, also of one that came without a body (0 when none came).
    long final_code() {
        // Without a body no callback ran, so the code is read after the transfer. Once seen is
        // set, the code read at the first piece stands.
        if (!seen) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

// A body taken piece by piece and refused once it runs past its bound; the body of an answer that
// is not a 2xx one is never needed, so the transfer stops at its first piece.
struct CappedBody {
    uint64_t max_bytes = 0;
    std::function<core::Status(std::string_view)> take;
    AnswerStatus status;
    uint64_t received = 0;
    bool too_large = false;
    // Set when take fails; it keeps the sink's own error, which curl could not carry.
    std::optional<core::AppError> failure;
};

size_t on_capped_body(char* data, size_t size, size_t n, void* user) {
    auto& s = *static_cast<CappedBody*>(user);
    const size_t len = size * n;
    s.status.first_piece();
    if (s.status.code < 200 || s.status.code > 299) return 0;
    // Compared by subtraction, which cannot wrap because received never passes max_bytes. With a
    // bound of 100 and 90 received, a piece of 20 is more than the 10 left and is refused whole,
    // before take sees it.
    if (len > s.max_bytes - s.received) {
        s.too_large = true;
        return 0;
    }
    s.received += len;
    if (auto taken = s.take(std::string_view(data, len)); !taken) {
        s.failure = taken.error();
        return 0;
    }
    return len;
}

// Hands a 2xx body to take piece by piece and returns its length. Pieces taken before a failure
// are not undone, so on an error the caller's sink may hold part of a body.
core::Result<uint64_t> get_capped(const std::string& url, std::string_view app_version, uint64_t max_bytes,
                                  Bound bound, const TransferLimits& limits,
                                  std::function<core::Status(std::string_view)> take) {
    char error_buffer[CURL_ERROR_SIZE];
    auto c = new_request(url, app_version, error_buffer);
    if (!c) return server("cannot build the HTTP client");
    const BoundedTransfer bounded(c.get(), bound, limits);
    CappedBody body;
    body.max_bytes = max_bytes;
    body.take = std::move(take);
    body.status.curl = c.get();
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_capped_body);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(c.get());
    // These two come first: in both cases this side broke off a 2xx answer, and neither the status
    // nor curl's code tells why.
    if (body.too_large) return server(url + ": more than " + std::to_string(max_bytes) + " bytes");
    if (body.failure) return *body.failure;
    const long status = body.status.final_code();
    // A 404 with a body stops at its first piece, so curl reports a write error although the 404
    // is the cause; seen tells the two apart. With no connection the status is 0, which also
    // counts as refused, but seen is false and curl's failure is reported.
    const bool refused = status < 200 || status > 299;
    // A transfer this side broke off for a refused answer is reported by its status, not as the break.
    if (code != CURLE_OK && !(refused && body.status.seen))
        return bounded.failure(code, error_buffer, url, body.received);
    if (refused) {
        std::string text = url + ": HTTP " + std::to_string(status);
        if (auto phrase = reason_phrase(status); !phrase.empty()) text += " " + phrase;
        return server(std::move(text));
    }
    return body.received;
}

// Feeds the file into sum without finishing it, so that the download can go on hashing from where
// the file ends. A read interrupted by a signal is tried again.
core::Status hash_file(const fs::path& path, Sha256& sum) {
    core::file_ops::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fetch_error_from_errno(errno, path.string());
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t r = ::read(in.get(), buf.data(), buf.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            return fetch_error_from_errno(errno, path.string());
        }
        if (r == 0) break;
        sum.update(buf.data(), static_cast<size_t>(r));
    }
    return core::Status{};
}

// Shared between download_resumable and its write callback. The pointers are borrowed from that
// call and valid while the transfer runs. on_disk counts the resumed bytes too, received only
// those of this request.
struct DownloadState {
    int fd = -1;
    Sha256* sum = nullptr;
    uint64_t on_disk = 0;
    uint64_t size = 0;
    uint64_t last_report = 0;
    const ResumableFile* file = nullptr;
    const DownloadProgressFn* progress = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    AnswerStatus status;
    uint64_t received = 0;  // of this request's body
    std::optional<core::AppError> failure;
    bool too_long = false;
};

// A 206 continues the part file and a 200 replaces it; other answers stop here before their body
// can reach the file. The file, the hash and on_disk advance together, so the digest covers what
// the file holds.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto& s = *static_cast<DownloadState*>(user);
    const size_t len = size * n;
    if (s.status.first_piece()) {
        if (s.status.code == 200) {
            // The server sends the whole file: start it over.
            s.on_disk = 0;
            *s.sum = Sha256();
            // The descriptor is open for appending, so after the cut the next write lands at
            // offset 0 without a seek.
            if (::ftruncate(s.fd, 0) != 0) {
                s.failure = fetch_error_from_errno(errno, s.file->name);
                return 0;
            }
        } else if (s.status.code != 206) {
            return 0;
        }
    }
    // Looked at once a piece, so a cancel during a stall takes effect when the next piece comes or
    // the speed floor ends the transfer.
    if (s.cancel->load(std::memory_order_acquire)) {
        s.failure = fetch_error(FetchFailure::Cancelled, "cancelled");
        return 0;
    }
    s.received += len;
    s.on_disk += len;
    // Tested before the write, so that bytes past the expected size do not reach the file.
    if (s.on_disk > s.size) {
        s.too_long = true;
        return 0;
    }
    if (auto w = write_all(s.fd, std::string_view(data, len), s.file->name); !w) {
        s.failure = w.error();
        return 0;
    }
    s.sum->update(data, len);
    // Reports at steps of at least 1 MiB. After a restart from zero on_disk may be below
    // last_report; the unsigned difference then wraps to a huge value, and the lower count is
    // reported at once.
    if (s.on_disk - s.last_report >= (1u << 20)) {
        s.last_report = s.on_disk;
        if (*s.progress) (*s.progress)(s.on_disk);
    }
    return len;
}

}  // namespace

// For small answers held in memory. On a failure the bytes gathered so far are dropped and only
// the error is returned.
core::Result<std::string> get_bytes(const std::string& url, std::string_view app_version, uint64_t max_bytes,
                                    const TransferLimits& limits) {
    std::string bytes;
    auto got = get_capped(url, app_version, max_bytes, Bound::Deadline, limits, [&](std::string_view piece) {
        bytes.append(piece);
        return core::Status{};
    });
    if (!got) return got.error();
    return bytes;
}

// Writes from the descriptor's current position and leaves it open for the caller. A failure
// leaves the pieces already written in place. The URL serves as the name in write errors.
core::Result<uint64_t> get_to_file(const std::string& url, std::string_view app_version, int fd,
                                   uint64_t max_bytes, const TransferLimits& limits) {
    return get_capped(url, app_version, max_bytes, Bound::Floor, limits,
                      [&](std::string_view piece) { return write_all(fd, piece, url); });
}

// Brings the part file to exactly file.size bytes with the expected digest. With a size of 1000
// and 400 bytes present, those 400 are hashed, bytes from 400 on are asked for, and a 206 appends
// the other 600. A part of full length needs no request and goes straight to the digest check. An
// interrupted transfer keeps the part for the next call.
core::Status download_resumable(const ResumableFile& file, std::string_view app_version,
                                const DownloadProgressFn& progress, const std::atomic<bool>& cancel,
                                const TransferLimits& limits) {
    const auto& part = file.part;
    Sha256 sum;
    uint64_t on_disk = 0;
    std::error_code ec;
    if (fs::exists(part, ec)) {
        const auto length = fs::file_size(part, ec);
        if (ec) return fetch_error_from_errno(ec.value(), part.string());
        // A part longer than the file cannot be its beginning, so it is removed and the download
        // starts from zero.
        if (length > file.size) {
            fs::remove(part, ec);
            if (ec) return fetch_error_from_errno(ec.value(), part.string());
        } else {
            on_disk = length;
            if (on_disk > 0) {
                auto hashed = hash_file(part, sum);
                if (!hashed) return hashed.error();
            }
        }
    }
    if (progress) progress(on_disk);
    if (on_disk < file.size) {
        const auto& url = file.url;
        char error_buffer[CURL_ERROR_SIZE];
        auto c = new_request(url, app_version, error_buffer);
        if (!c) return server("cannot build the HTTP client");
        const BoundedTransfer bounded(c.get(), Bound::Floor, limits);
        // curl keeps a pointer to the header list and does not copy it, so the list must live
        // until the transfer has ended.
        std::unique_ptr<curl_slist, SlistDeleter> headers;
        if (on_disk > 0) {
            headers.reset(
                curl_slist_append(nullptr, ("Range: bytes=" + std::to_string(on_disk) + "-").c_str()));
            curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
        }
        core::file_ops::UniqueFd out(
            ::open(part.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!out) return fetch_error_from_errno(errno, part.string());
        DownloadState s;
        s.fd = out.get();
        s.sum = &sum;
        s.on_disk = on_disk;
        // Starts at the resumed length, which has been reported already, so the next report comes
        // after 1 MiB of new data.
        s.last_report = on_disk;
        s.size = file.size;
        s.file = &file;
        s.progress = &progress;
        s.cancel = &cancel;
        s.status.curl = c.get();
        curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &s);
        // Larger pieces of the body per call: each piece is a write to the part file and a hash step.
        curl_easy_setopt(c.get(), CURLOPT_BUFFERSIZE, kDownloadBuffer);
        const CURLcode code = curl_easy_perform(c.get());
        // The order matters: the callback's own reasons first, then a refused status, then curl's
        // code, since a break made by the callback shows up in curl's code as well.
        if (s.too_long) {
            out.reset();
            fs::remove(part, ec);
            return fetch_error(FetchFailure::Checksum, file.name + " too long");
        }
        if (s.failure) return *s.failure;
        const long status = s.status.final_code();
        // A status of 0 means that no answer came; it passes here so that curl's code below can
        // name the cause.
        if (status != 0 && status != 200 && status != 206)
            return server(url + ": HTTP " + std::to_string(status));
        if (code != CURLE_OK) {
            if (cancel.load(std::memory_order_acquire))
                return fetch_error(FetchFailure::Cancelled, "cancelled");
            return bounded.failure(code, error_buffer, url, s.received);
        }
        on_disk = s.on_disk;
        if (progress) progress(on_disk);
        // No sync here: the part file lives only until what it holds is unpacked. One that a crash
        // cut short is resumed from its length, and one whose bytes went wrong fails the digest below
        // and is fetched again.
    }
    const auto digest = sum.finish();
    // The comparison is exact and the computed digest is lowercase hex, so file.sha256 has to be
    // lowercase too. A mismatch removes the part; otherwise the next call would resume from the
    // same wrong bytes.
    if (on_disk != file.size || digest != file.sha256) {
        fs::remove(part, ec);
        if (ec) return fetch_error_from_errno(ec.value(), part.string());
        return fetch_error(FetchFailure::Checksum,
                           file.name + ": " + std::to_string(on_disk) + " bytes, sha256 " + digest);
    }
    return core::Status{};
}

}  // namespace corvane::platform
