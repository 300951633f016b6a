// The one error type of the backend: a code the page tells failures apart by, a fixed English
// message chosen by the operation that failed, and the underlying system or driver text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

namespace corvane::core {

enum class AppErrorCode {
    DatabaseError,
    IoError,
    NotFound,
    InvalidInput,
    DiskFull,
    PermissionDenied,
    ProtocolError,
    InternalError,
    // Another change of the same thing is running; asked again once it ends, this one may run.
    Busy,
};

// "DATABASE_ERROR", "IO_ERROR", ...: the only form of the code that leaves the backend.
std::string_view code_word(AppErrorCode code);
// "DatabaseError", "IoError", ...: for diagnostic dumps.
std::string_view code_enumerator(AppErrorCode code);

struct AppError {
    AppErrorCode code = AppErrorCode::InternalError;
    std::string message;
    std::optional<std::string> details;
    // Where one code covers failures the photographer would meet differently (a file the system has no
    // application for, beside one it could not start), a word that tells them apart: "no_application".
    std::optional<std::string> kind;

    static AppError make(AppErrorCode code, std::string message);
    static AppError with_details(AppErrorCode code, std::string message, std::string details);
    // NOT_FOUND "{kind} with ID '{id}' was not found".
    static AppError not_found(std::string_view kind, std::string_view id);

    // Database-driver failures: DATABASE_ERROR "Database operation failed" with the driver's text.
    static AppError database(std::string driver_text);
    // I/O failures by kind: NOT_FOUND, PERMISSION_DENIED or IO_ERROR, "Filesystem I/O error occurred",
    // the details being the system's description and " (os error N)".
    static AppError io(int errno_value);
    static AppError io(const std::error_code& ec);

    // "[{code}]: {message}"; never the details.
    std::string text() const;
    // {"code":…,"details":…|null,"message":…}, with "kind":… after "details" when it has one
    std::string json_text() const;

    bool operator==(const AppError&) const = default;
};

// The JSON value of an error, members sorted by key ("code", "details", "kind" when set, "message").
void to_json(nlohmann::json& out, const AppError& error);

// The text of an errno as the I/O conversion gives it: "{description} (os error {n})".
std::string os_error_text(int errno_value);

}  // namespace corvane::core
