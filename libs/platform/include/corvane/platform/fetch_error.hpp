// How fetching and installing something downloaded fails: nine named failures, each an AppError
// whose message is the failure's word ("Offline", "Server", ...) and whose details say what went
// wrong, so that a caller tells them apart by the word and a log reads "{word}: {details}".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane/core/error.hpp"

namespace corvane::platform {

enum class FetchFailure {
    Offline,        // no connection, a time-out, or the request could not be sent
    Server,         // any other HTTP failure, an unexpected status, an unreadable or unsafe answer
    Signature,      // a key, signature file or signature that does not verify
    Checksum,       // a download or unpacked file of the wrong size or digest
    DiskFull,       // too little free space, or a write that ran out of it
    UnsupportedOs,  // nothing offered fits this system version
    NoPack,         // another index format, or nothing offered for this application version
    Cancelled,      // the caller's cancel flag was seen during a download
    Corrupt,        // any other file-system failure, an unsafe archive, a file that does not open
};

// "Offline", "Server", ...
std::string_view fetch_failure_word(FetchFailure failure);

core::AppError fetch_error(FetchFailure failure, std::string details);
// DiskFull for ENOSPC (and EDQUOT), Corrupt for every other system error; the details are
// "{what}: {the system's text}".
core::AppError fetch_error_from_errno(int errno_value, std::string_view what);

// The failure an error made by fetch_error names; none for any other error.
std::optional<FetchFailure> fetch_failure(const core::AppError& error);

// "{word}: {details}" for a fetch error, text() for any other.
std::string fetch_error_text(const core::AppError& error);

}  // namespace corvane::platform
