// Downloads over HTTP(S) through libcurl, every answer bounded before anything trusts it: a body
// held in memory or streamed to a descriptor up to a cap, and a file fetched into its part file,
// resumed from what is on disk and checked against its expected size and SHA-256.
//
// Every request has the same settings: the user agent "Corvane/{app_version}", 15 s to connect;
// proxies come from the environment as libcurl reads them, certificates from the system store. How
// long a transfer may last depends on what it fetches (TransferLimits): an answer held in memory
// (an index, a manifest, a signature) has a deadline for the whole of it, a file (a pack file, an
// executable) may take as long as it needs but ends once it runs slower than a floor for a while,
// so that a server dripping its answer holds neither forever. Failures are fetch errors: Offline
// when no answer came or a limit ended it, Server for a refused or over-long answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "corvane/core/result.hpp"

namespace corvane::platform {

struct TransferLimits {
    // The longest an answer held in memory may take, from the start of the request to its last byte.
    std::chrono::milliseconds answer_deadline{std::chrono::seconds(60)};
    // The slowest a file download may run: below download_floor bytes a second for floor_window,
    // it ends. A drip of a byte now and then never reaches the end of a file, and would otherwise
    // hold the attempt (and everything waiting on it) for as long as the server cares to.
    uint64_t download_floor = 1024;
    std::chrono::seconds floor_window{60};
};

// The whole body of a GET answered with a 2xx status; a body longer than max_bytes is refused
// (Server) as soon as it runs past them, one that has not ended by the answer deadline (Offline).
core::Result<std::string> get_bytes(const std::string& url, std::string_view app_version, uint64_t max_bytes,
                                    const TransferLimits& limits = {});
// The body appended to fd as it arrives instead of held, up to max_bytes; gives its length. A file
// download: held to the speed floor, not to the deadline.
core::Result<uint64_t> get_to_file(const std::string& url, std::string_view app_version, int fd,
                                   uint64_t max_bytes, const TransferLimits& limits = {});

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
// ends the transfer (Cancelled), as does a transfer below the speed floor (Offline); both keep the
// part file for the next attempt.
core::Status download_resumable(const ResumableFile& file, std::string_view app_version,
                                const DownloadProgressFn& progress, const std::atomic<bool>& cancel,
                                const TransferLimits& limits = {});

}  // namespace corvane::platform
