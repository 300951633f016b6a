/*
 * Translates between the fetch failure kinds and the backend's general AppError. The kind travels
 * as the error's message word together with a code, and it is recovered later by matching both.
 * The word, code and list tables must therefore agree.
 */
#include "corvane/platform/fetch_error.hpp"

#include <cerrno>
#include <cstring>

namespace corvane::platform {

namespace {

// The reverse lookup searches this list, so a kind missing here would not be recognised in an
// error.
constexpr FetchFailure kAll[] = {
    FetchFailure::Offline,  FetchFailure::Server,    FetchFailure::Signature,
    FetchFailure::Checksum, FetchFailure::DiskFull,  FetchFailure::UnsupportedOs,
    FetchFailure::NoPack,   FetchFailure::Cancelled, FetchFailure::Corrupt,
};

// The code the rest of the backend reads; the word alone tells the nine apart.
core::AppErrorCode code_of(FetchFailure failure) {
    switch (failure) {
        case FetchFailure::Offline:
        case FetchFailure::Corrupt:
            return core::AppErrorCode::IoError;
        case FetchFailure::Server:
        case FetchFailure::Signature:
        case FetchFailure::Checksum:
            return core::AppErrorCode::ProtocolError;
        case FetchFailure::DiskFull:
            return core::AppErrorCode::DiskFull;
        case FetchFailure::UnsupportedOs:
            return core::AppErrorCode::InvalidInput;
        case FetchFailure::NoPack:
            return core::AppErrorCode::NotFound;
        case FetchFailure::Cancelled:
            return core::AppErrorCode::InternalError;
    }
    // Reached only by a value outside the enumerators; having no default label lets the compiler
    // warn about an unhandled kind.
    return core::AppErrorCode::InternalError;
}

}  // namespace

std::string_view fetch_failure_word(FetchFailure failure) {
    switch (failure) {
        case FetchFailure::Offline:
            return "Offline";
        case FetchFailure::Server:
            return "Server";
        case FetchFailure::Signature:
            return "Signature";
        case FetchFailure::Checksum:
            return "Checksum";
        case FetchFailure::DiskFull:
            return "DiskFull";
        case FetchFailure::UnsupportedOs:
            return "UnsupportedOs";
        case FetchFailure::NoPack:
            return "NoPack";
        case FetchFailure::Cancelled:
            return "Cancelled";
        case FetchFailure::Corrupt:
            return "Corrupt";
    }
    return "Corrupt";
}

core::AppError fetch_error(FetchFailure failure, std::string details) {
    return core::AppError::with_details(code_of(failure), std::string(fetch_failure_word(failure)),
                                        std::move(details));
}

// Takes the errno as a value, so the caller reads it before other calls can change it. ENOSPC and
// EDQUOT become DiskFull; the rest, such as EACCES, become Corrupt.
core::AppError fetch_error_from_errno(int errno_value, std::string_view what) {
    std::string details = std::string(what) + ": " + std::strerror(errno_value);
    if (errno_value == ENOSPC || errno_value == EDQUOT)
        return fetch_error(FetchFailure::DiskFull, std::move(details));
    return fetch_error(FetchFailure::Corrupt, std::move(details));
}

// Codes are shared, Offline and Corrupt both being IoError, so the word is needed; the code in
// turn keeps out an unrelated error whose message happens to be the same word.
std::optional<FetchFailure> fetch_failure(const core::AppError& error) {
    for (const auto failure : kAll)
        if (error.message == fetch_failure_word(failure) && error.code == code_of(failure)) return failure;
    return std::nullopt;
}

// Fetch errors read as "Offline: details"; other errors keep their own text.
std::string fetch_error_text(const core::AppError& error) {
    if (!fetch_failure(error)) return error.text();
    return error.message + ": " + error.details.value_or("");
}

}  // namespace corvane::platform
