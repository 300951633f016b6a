#include "corvane/core/db/fts_functions.hpp"

#include <cstdint>

#include <sqlite3.h>

namespace corvane::core::db {

namespace {

// matched_columns(table): a bit per column (column 0 the lowest) holding at least one instance of
// any phrase of the query, read from the instance list the match already made for the row, so no
// further look at the index is needed to tell where a hit matched.
void matched_columns(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int,
                     sqlite3_value**) {
    int count = 0;
    if (const int rc = api->xInstCount(fts, &count); rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    int64_t mask = 0;
    for (int i = 0; i < count; ++i) {
        int phrase = 0, column = 0, offset = 0;
        if (const int rc = api->xInst(fts, i, &phrase, &column, &offset); rc != SQLITE_OK) {
            sqlite3_result_error_code(context, rc);
            return;
        }
        if (column >= 0 && column < 63) mask |= int64_t{1} << column;
    }
    sqlite3_result_int64(context, mask);
}

}  // namespace

int register_fts_functions(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW) return rc == SQLITE_OK || rc == SQLITE_DONE ? SQLITE_ERROR : rc;
    if (api == nullptr || api->iVersion < 2) return SQLITE_ERROR;
    return api->xCreateFunction(api, "matched_columns", nullptr, matched_columns, nullptr);
}

}  // namespace corvane::core::db
