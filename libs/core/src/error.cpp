/*
 * Builds AppError values and renders them as text or JSON. The factories all end in make or
 * with_details, which leave kind unset. Operating system errors go through io, which picks the
 * code from the errno and keeps the system's wording in the details, behind a fixed message. Both
 * renderings take their code from code_word, so they agree on it.
 */
#include "corvane/core/error.hpp"

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "corvane/core/text.hpp"

namespace corvane::core {

std::string_view code_word(AppErrorCode code) {
    switch (code) {
        case AppErrorCode::DatabaseError:
            return "DATABASE_ERROR";
        case AppErrorCode::IoError:
            return "IO_ERROR";
        case AppErrorCode::NotFound:
            return "NOT_FOUND";
        case AppErrorCode::InvalidInput:
            return "INVALID_INPUT";
        case AppErrorCode::DiskFull:
            return "DISK_FULL";
        case AppErrorCode::PermissionDenied:
            return "PERMISSION_DENIED";
        case AppErrorCode::ProtocolError:
            return "PROTOCOL_ERROR";
        case AppErrorCode::InternalError:
            return "INTERNAL_ERROR";
        case AppErrorCode::Busy:
            return "BUSY";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, compilers
    // can warn when a new enumerator has no case.
    return "INTERNAL_ERROR";
}

std::string_view code_enumerator(AppErrorCode code) {
    switch (code) {
        case AppErrorCode::DatabaseError:
            return "DatabaseError";
        case AppErrorCode::IoError:
            return "IoError";
        case AppErrorCode::NotFound:
            return "NotFound";
        case AppErrorCode::InvalidInput:
            return "InvalidInput";
        case AppErrorCode::DiskFull:
            return "DiskFull";
        case AppErrorCode::PermissionDenied:
            return "PermissionDenied";
        case AppErrorCode::ProtocolError:
            return "ProtocolError";
        case AppErrorCode::InternalError:
            return "InternalError";
        case AppErrorCode::Busy:
            return "Busy";
    }
    return "InternalError";
}

AppError AppError::make(AppErrorCode code, std::string message) {
    return AppError{code, std::move(message), std::nullopt, std::nullopt};
}

AppError AppError::with_details(AppErrorCode code, std::string message, std::string details) {
    return AppError{code, std::move(message), std::move(details), std::nullopt};
}

AppError AppError::not_found(std::string_view kind, std::string_view id) {
    std::string message;
    message.reserve(kind.size() + id.size() + 24);
    message.append(kind).append(" with ID '").append(text::echo(id)).append("' was not found");
    return make(AppErrorCode::NotFound, std::move(message));
}

// The driver's wording goes into the details, so it shows in the JSON but not in text().
AppError AppError::database(std::string driver_text) {
    return with_details(AppErrorCode::DatabaseError, "Database operation failed", std::move(driver_text));
}

std::string os_error_text(int errno_value) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in our buffer.
    const char* text = strerror_r(errno_value, buffer, sizeof buffer);
    // The text is copied into a string here, while the buffer it may point to still exists.
    // ENOENT, 2 on Linux, ends in "(os error 2)".
    return std::string(text) + " (os error " + std::to_string(errno_value) + ")";
}

// An errno without a case of its own becomes IoError; its number can still be read in the details.
static AppErrorCode io_code(int errno_value) {
    switch (errno_value) {
        case ENOENT:
            return AppErrorCode::NotFound;
        case EACCES:
        case EPERM:
            return AppErrorCode::PermissionDenied;
        default:
            return AppErrorCode::IoError;
    }
}

AppError AppError::io(int errno_value) {
    return with_details(io_code(errno_value), "Filesystem I/O error occurred", os_error_text(errno_value));
}

AppError AppError::io(const std::error_code& ec) {
    // Only these two categories carry errno numbers on POSIX. A value of 1 from another category
    // would be taken for EPERM, so such errors keep just their message.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return io(ec.value());
    }
    return with_details(AppErrorCode::IoError, "Filesystem I/O error occurred", ec.message());
}

std::string AppError::text() const {
    std::string out = "[";
    out.append(code_word(code)).append("]: ").append(message);
    return out;
}

void to_json(nlohmann::json& out, const AppError& error) {
    // nlohmann::json keeps object members sorted by key, which gives "code", "details", "kind", "message".
    out = nlohmann::json::object();
    out["code"] = code_word(error.code);
    out["message"] = error.message;
    // Absent details are written as null, while an absent kind leaves its key out. Both arms are
    // made json so that the conditional has one type.
    out["details"] = error.details ? nlohmann::json(*error.details) : nlohmann::json(nullptr);
    if (error.kind) out["kind"] = *error.kind;
}

std::string AppError::json_text() const {
    nlohmann::json value = *this;
    // By default dump() throws on a string that is not valid UTF-8, so the message and details
    // must be UTF-8.
    return value.dump();
}

}  // namespace corvane::core
