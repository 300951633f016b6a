#include "corvane/platform/fetch_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace corvane::platform {
namespace {

TEST(FetchErrors, TextIsTheWordThenTheDetails) {
    EXPECT_EQ(fetch_error_text(fetch_error(FetchFailure::NoPack, "no pack for this version")),
              "NoPack: no pack for this version");
    EXPECT_EQ(fetch_failure(fetch_error_from_errno(ENOSPC, "x")), FetchFailure::DiskFull);
    EXPECT_EQ(fetch_failure(fetch_error_from_errno(EACCES, "x")), FetchFailure::Corrupt);
}

// Each failure reads back as itself, and an error of another kind, even one whose message happens
// to be a failure's word, as none: a caller that retries on some failures must not take a catalogue
// error for one of them.
TEST(FetchErrors, EachFailureReadsBackAndNoOtherErrorDoes) {
    for (const auto failure : {FetchFailure::Offline, FetchFailure::Server, FetchFailure::Signature,
                               FetchFailure::Checksum, FetchFailure::DiskFull, FetchFailure::UnsupportedOs,
                               FetchFailure::NoPack, FetchFailure::Cancelled, FetchFailure::Corrupt}) {
        const auto error = fetch_error(failure, "why");
        EXPECT_EQ(fetch_failure(error), failure) << fetch_failure_word(failure);
        EXPECT_EQ(error.details, "why");
    }
    EXPECT_EQ(fetch_failure(core::AppError::database("Offline")), std::nullopt);
    EXPECT_EQ(fetch_failure(core::AppError::make(core::AppErrorCode::DatabaseError, "Offline")),
              std::nullopt);
    EXPECT_EQ(fetch_error_text(core::AppError::make(core::AppErrorCode::NotFound, "gone")),
              "[NOT_FOUND]: gone");
}

}  // namespace
}  // namespace corvane::platform
