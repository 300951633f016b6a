// Downloads over HTTP(S) through libcurl, every answer bounded before anything trusts it: a body
// held in memory or streamed to a descriptor up to a cap, and a file fetched into its part file,
// resumed from what is on disk and checked against its expected size and SHA-256.
//
// Every request has the same settings: the user agent "Corvane/{app_version}", 15 s to connect, at
// most 60 s without a byte of the answer, no limit on the whole transfer; proxies come from the
// environment as libcurl reads them, certificates from the system store. Failures are fetch errors:
// Offline when no answer came, Server for a refused or over-long answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "corvane/core/result.hpp"

namespace corvane::platform {

// The whole body of a GET answered with a 2xx status; a body longer than max_bytes is refused
// (Server) as soon as it runs past them.
core::Result<std::string> get_bytes(const std::string& url, std::string_view app_version, uint64_t max_bytes);
// The same, the body appended to fd as it arrives instead of held; gives its length.
core::Result<uint64_t> get_to_file(const std::string& url, std::string_view app_version, int fd,
                                   uint64_t max_bytes);

struct ResumableFile {
    std::string name;  // in errors: "{name} too long"
    std::string url;
    std::filesystem::path part;  // where the bytes go, kept between attempts
    uint64_t size = 0;           // exact length expected
    std::string sha256;          // expected digest, lower-case hex
};

// Bytes of the file on disk so far, at the start, about every MiB and at the end.
using DownloadProgressFn = std::function<void(uint64_t on_disk)>;

// Fetches the rest of the file into its part file, asking for the bytes after those already there
// (a server that sends the whole file starts it over). A part file longer than the file is dropped
// first; one that ends of the wrong length or digest is removed (Checksum). A raised cancel flag
// ends the transfer (Cancelled) and keeps the part file for the next attempt.
core::Status download_resumable(const ResumableFile& file, std::string_view app_version,
                                const DownloadProgressFn& progress, const std::atomic<bool>& cancel);

}  // namespace corvane::platform
