// The full-text functions of our own that every catalogue connection carries.
#pragma once

struct sqlite3;

namespace corvane::core::db {

// Adds matched_columns(table) to the connection's full-text engine: the columns of the current row
// that hold any phrase of the query, as a bit mask (bit 0: the first column); and library_bm25(table),
// bm25 with FTS5's own constants and scores, faster for words found in much of the library. An SQLite
// result code.
int register_fts_functions(sqlite3* db);

}  // namespace corvane::core::db
