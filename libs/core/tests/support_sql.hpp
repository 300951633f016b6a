// Small SQL helpers for tests that look at rows directly.
#pragma once

#include <string>

#include "corvane/core/db/sqlite.hpp"

namespace corvane::test {

// The first column of the first row as an integer; fails the test's expectation through the Result.
inline core::Result<int64_t> scalar(core::db::Connection& conn, const std::string& sql) {
    CV_ASSIGN(auto stmt, conn.prepare(sql));
    CV_ASSIGN(const bool row, stmt.step());
    if (!row) return core::AppError::database("Query returned no rows");
    auto r = stmt.row();
    const auto value = r.is_null(0) ? 0 : r.i64(0);
    CV_TRY(r.status());
    return value;
}

inline core::Result<std::string> scalar_text(core::db::Connection& conn, const std::string& sql) {
    CV_ASSIGN(auto stmt, conn.prepare(sql));
    CV_ASSIGN(const bool row, stmt.step());
    if (!row) return core::AppError::database("Query returned no rows");
    auto r = stmt.row();
    auto value = r.is_null(0) ? std::string("NULL") : r.text(0);
    CV_TRY(r.status());
    return value;
}

}  // namespace corvane::test
