/*
 * Pins down what the error type gives its callers: the messages its factories build, the bracketed
 * text form, the JSON form, the names of the codes, the code chosen for an errno value and the
 * shortening of echoed input. Expected strings are written out by hand, so a change of wording,
 * key order or escaping fails here. The tests share no state and can run in any order.
 */
#include <cerrno>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/error.hpp"
#include "corvane/core/text.hpp"

using corvane::core::AppError;
using corvane::core::AppErrorCode;

// The empty ID still gets its quotes, so the message shows that the ID was blank. Details stay
// unset rather than becoming an empty string.
TEST(AppError, NotFoundWithEmptyIdKeepsBothQuotes) {
    const auto e = AppError::not_found("FileOperation", "");
    EXPECT_EQ(e.code, AppErrorCode::NotFound);
    EXPECT_EQ(e.message, "FileOperation with ID '' was not found");
    EXPECT_FALSE(e.details.has_value());
}

// The two errors differ only in their details, so equal texts prove that nothing of the details
// leaks into this form.
TEST(AppError, TextFormNeverShowsDetails) {
    const auto a = AppError::with_details(AppErrorCode::DatabaseError, "Database operation failed", "one");
    const auto b = AppError::with_details(AppErrorCode::DatabaseError, "Database operation failed", "two");
    EXPECT_EQ(a.text(), "[DATABASE_ERROR]: Database operation failed");
    EXPECT_EQ(a.text(), b.text());
}

// Absent details are written as null, while an unset kind leaves no key at all. The keys come out
// in alphabetical order, which puts kind between details and message.
TEST(AppError, JsonHasAllThreeMembersInKeyOrder) {
    const auto absent = AppError::make(AppErrorCode::InvalidInput, "No shoot selected");
    EXPECT_EQ(absent.json_text(), R"({"code":"INVALID_INPUT","details":null,"message":"No shoot selected"})");

    // A quote, a backslash and a newline each need escaping; the parse below must give back the
    // very same string.
    const auto tricky = AppError::with_details(AppErrorCode::IoError, "m", "say \"hi\"\\\nnext");
    EXPECT_EQ(tricky.json_text(), R"({"code":"IO_ERROR","details":"say \"hi\"\\\nnext","message":"m"})");
    auto kinded = AppError::with_details(AppErrorCode::InternalError, "Failed to open: x", "x");
    kinded.kind = "no_application";
    EXPECT_EQ(
        kinded.json_text(),
        R"({"code":"INTERNAL_ERROR","details":"x","kind":"no_application","message":"Failed to open: x"})");
    const auto parsed = nlohmann::json::parse(tricky.json_text());
    EXPECT_EQ(parsed["details"].get<std::string>(), *tricky.details);
}

// The loop covers only the rows listed, so a new code needs its own row here.
TEST(AppError, EveryCodeHasItsWordAndEnumerator) {
    struct Case {
        AppErrorCode code;
        const char* word;
        const char* enumerator;
    };
    const Case cases[] = {
        {AppErrorCode::DatabaseError, "DATABASE_ERROR", "DatabaseError"},
        {AppErrorCode::IoError, "IO_ERROR", "IoError"},
        {AppErrorCode::NotFound, "NOT_FOUND", "NotFound"},
        {AppErrorCode::InvalidInput, "INVALID_INPUT", "InvalidInput"},
        {AppErrorCode::DiskFull, "DISK_FULL", "DiskFull"},
        {AppErrorCode::PermissionDenied, "PERMISSION_DENIED", "PermissionDenied"},
        {AppErrorCode::ProtocolError, "PROTOCOL_ERROR", "ProtocolError"},
        {AppErrorCode::InternalError, "INTERNAL_ERROR", "InternalError"},
        {AppErrorCode::Busy, "BUSY", "Busy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(corvane::core::code_word(c.code), c.word);
        EXPECT_EQ(corvane::core::code_enumerator(c.code), c.enumerator);
    }
}

// EACCES and EPERM share one code, and the message is the same for each row; what tells the errors
// apart is in the details.
TEST(AppError, IoConversionByKind) {
    struct Case {
        int err;
        AppErrorCode code;
    };
    // A full volume is an ordinary I/O error: DISK_FULL is only ever chosen by an operation itself.
    const Case cases[] = {{ENOENT, AppErrorCode::NotFound},
                          {EACCES, AppErrorCode::PermissionDenied},
                          {EPERM, AppErrorCode::PermissionDenied},
                          {ENOSPC, AppErrorCode::IoError},
                          {EIO, AppErrorCode::IoError}};
    for (const auto& c : cases) {
        const auto e = AppError::io(c.err);
        EXPECT_EQ(e.code, c.code) << c.err;
        EXPECT_EQ(e.message, "Filesystem I/O error occurred");
    }
    EXPECT_EQ(*AppError::io(ENOENT).details, "No such file or directory (os error 2)");
    // The overload taking a std::error_code must choose the same code as the plain errno value.
    EXPECT_EQ(AppError::io(std::make_error_code(std::errc::no_such_file_or_directory)).code,
              AppErrorCode::NotFound);
}

// The limit is 200 bytes, not characters, and the ellipsis comes on top of it. After 198 letters
// the two bytes of é end exactly at 200 and stay; after 199 they would end at 201, so the cut
// moves back to 199.
TEST(AppError, EchoedInputIsCutAtACharacterBoundary) {
    const std::string e_acute = "\xc3\xa9";
    const struct {
        std::string input;
        std::string echoed;
    } cases[] = {
        {"", ""},
        {std::string(200, 'a'), std::string(200, 'a')},
        {std::string(201, 'a'), std::string(200, 'a') + "\u2026"},
        // The limit falls inside the two bytes of é: the whole character goes.
        {std::string(199, 'a') + e_acute + "tail", std::string(199, 'a') + "\u2026"},
        {std::string(198, 'a') + e_acute + "tail", std::string(198, 'a') + e_acute + "\u2026"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(corvane::core::text::echo(c.input), c.echoed) << c.input.size();
}

// The factory shortens the ID itself, so a 10 MiB ID adds only 200 bytes and the ellipsis to the
// message.
TEST(AppError, ErrorsQuoteAHugeInputOnlyInPart) {
    const std::string huge(10 * 1024 * 1024, 'x');
    const auto missing = AppError::not_found("Asset", huge);
    EXPECT_EQ(missing.message, "Asset with ID '" + std::string(200, 'x') + "\u2026' was not found");
}
