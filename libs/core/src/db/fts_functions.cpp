#include "corvane/core/db/fts_functions.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// bm25 as FTS5's own computes it (k1 1.2, b 0.75, every column weighted 1), with one difference in
// where a row's length comes from. FTS5 looks each row's length up in the table's docsize shadow
// table, one b-tree search per row; for a word found in most of the library that is most of the
// search. When the query's phrases are all that common, the lengths are read once for the query in
// one pass over the shadow table, in rowid order, and found by binary search.
struct Bm25Query {
    std::vector<double> idf;
    double avgdl = 0;
    std::vector<std::pair<int64_t, int64_t>> lengths;  // rowid, tokens; empty: ask FTS5 per row
    std::vector<double> freq;
};

constexpr int64_t kCommonPhraseRows = 2000;

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* user) {
    ++*static_cast<int64_t*>(user);
    return SQLITE_OK;
}

// An SQLite varint: seven bits a byte, high bit set on all but the last, the ninth byte whole.
bool read_varint(const unsigned char*& at, const unsigned char* end, uint64_t& value) {
    value = 0;
    for (int i = 0; i < 9; ++i) {
        if (at == end) return false;
        const unsigned char b = *at++;
        if (i == 8) {
            value = (value << 8) | b;
            return true;
        }
        value = (value << 7) | (b & 0x7f);
        if ((b & 0x80) == 0) return true;
    }
    return true;
}

int load_lengths(sqlite3* db, const char* docsize_sql, std::vector<std::pair<int64_t, int64_t>>& out) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, docsize_sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 1));
        const int size = sqlite3_column_bytes(stmt, 1);
        int64_t tokens = 0;
        const unsigned char* at = blob;
        const unsigned char* end = blob ? blob + size : blob;
        uint64_t column = 0;
        while (at != end && read_varint(at, end, column))
            tokens += static_cast<int64_t>(column);
        out.emplace_back(sqlite3_column_int64(stmt, 0), tokens);
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void delete_query(void* p) {
    delete static_cast<Bm25Query*>(p);
}

Bm25Query* prepare_query(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context,
                         const char* docsize_sql, int& rc) {
    auto query = std::make_unique<Bm25Query>();
    sqlite3_int64 rows = 0, tokens = 0;
    if ((rc = api->xRowCount(fts, &rows)) != SQLITE_OK) return nullptr;
    if ((rc = api->xColumnTotalSize(fts, -1, &tokens)) != SQLITE_OK) return nullptr;
    query->avgdl = rows > 0 ? static_cast<double>(tokens) / static_cast<double>(rows) : 0;
    const int phrases = api->xPhraseCount(fts);
    int64_t fewest = rows;
    for (int i = 0; i < phrases; ++i) {
        int64_t hits = 0;
        if ((rc = api->xQueryPhrase(fts, i, &hits, count_row)) != SQLITE_OK) return nullptr;
        fewest = std::min(fewest, hits);
        double idf = std::log((static_cast<double>(rows) - static_cast<double>(hits) + 0.5) /
                              (static_cast<double>(hits) + 0.5));
        if (idf <= 0.0) idf = 1e-6;
        query->idf.push_back(idf);
    }
    query->freq.assign(static_cast<size_t>(phrases), 0.0);
    if (fewest >= kCommonPhraseRows) {
        if ((rc = load_lengths(sqlite3_context_db_handle(context), docsize_sql, query->lengths)) != SQLITE_OK)
            return nullptr;
        if (!std::is_sorted(query->lengths.begin(), query->lengths.end())) query->lengths.clear();
    }
    Bm25Query* kept = query.release();
    if ((rc = api->xSetAuxdata(fts, kept, delete_query)) != SQLITE_OK) return nullptr;
    return kept;
}

void library_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int,
                  sqlite3_value**) {
    int rc = SQLITE_OK;
    auto* query = static_cast<Bm25Query*>(api->xGetAuxdata(fts, 0));
    if (!query) {
        query = prepare_query(api, fts, context, static_cast<const char*>(api->xUserData(fts)), rc);
        if (!query) {
            sqlite3_result_error_code(context, rc);
            return;
        }
    }
    std::fill(query->freq.begin(), query->freq.end(), 0.0);
    int count = 0;
    if ((rc = api->xInstCount(fts, &count)) != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    for (int i = 0; i < count; ++i) {
        int phrase = 0, column = 0, offset = 0;
        if ((rc = api->xInst(fts, i, &phrase, &column, &offset)) != SQLITE_OK) {
            sqlite3_result_error_code(context, rc);
            return;
        }
        if (phrase >= 0 && static_cast<size_t>(phrase) < query->freq.size()) query->freq[phrase] += 1.0;
    }
    int64_t tokens = -1;
    if (!query->lengths.empty()) {
        const int64_t rowid = api->xRowid(fts);
        const auto found = std::lower_bound(query->lengths.begin(), query->lengths.end(),
                                            std::pair<int64_t, int64_t>{rowid, INT64_MIN});
        if (found != query->lengths.end() && found->first == rowid) tokens = found->second;
    }
    if (tokens < 0) {
        int size = 0;
        if ((rc = api->xColumnSize(fts, -1, &size)) != SQLITE_OK) {
            sqlite3_result_error_code(context, rc);
            return;
        }
        tokens = size;
    }
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    const double d = static_cast<double>(tokens);
    double score = 0.0;
    for (size_t i = 0; i < query->freq.size(); ++i) {
        score += query->idf[i] *
                 ((query->freq[i] * (k1 + 1.0)) / (query->freq[i] + k1 * (1 - b + b * d / query->avgdl)));
    }
    sqlite3_result_double(context, -1.0 * score);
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
    rc = api->xCreateFunction(api, "matched_columns", nullptr, matched_columns, nullptr);
    if (rc != SQLITE_OK) return rc;
    // The catalogue's one full-text table; the statement is compiled only for a common word.
    static const char kDocsize[] = "SELECT id, sz FROM asset_search_docsize ORDER BY id";
    return api->xCreateFunction(api, "library_bm25", const_cast<char*>(kDocsize), library_bm25, nullptr);
}

}  // namespace corvane::core::db
