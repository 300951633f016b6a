// Owning handles for SQLite connections and prepared statements, with typed binding and
// column reads that fail as DATABASE_ERROR the way the catalogue expects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corvane/core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::core::db {

class Statement;
class CachedStatement;
class StatementCache;

class Connection {
  public:
    Connection();
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens with the given SQLITE_OPEN_* flags. A path holding a NUL byte is refused.
    static Result<Connection> open(std::string_view path, int flags);

    // Runs one or more statements, without parameters.
    Status exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // A statement from this connection's cache, compiled on its first use only; for statements run
    // once per photo or per keystroke. It goes back to the cache, reset, when the handle ends, which
    // must happen before the connection ends.
    Result<CachedStatement> prepare_cached(std::string_view sql);

    // The WAL size, in pages, past which a commit copies the WAL back into the database itself.
    Result<int> wal_autocheckpoint();
    Status set_wal_autocheckpoint(int pages);
    // Copies as much of the WAL into the database as no reader still needs, waiting for nobody.
    Status checkpoint_passive();

    // SQLite's autocommit flag is off: a transaction is open.
    bool in_transaction() const;
    int64_t changes() const;
    std::string error_text() const;
    AppError last_error() const;

    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

  private:
    explicit Connection(sqlite3* db);
    sqlite3* db_ = nullptr;
    // Behind a pointer so that lent statements keep pointing at it when the connection moves.
    std::unique_ptr<StatementCache> cache_;
};

// One row, read column by column; the first failure is kept and later reads give empty values,
// so a record can be filled in one pass and checked once.
class Row;

class Statement {
  public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1. Binding never fails on its own terms; an error shows at step().
    Statement& bind(int index, int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Statement& bind(int index, uint32_t value) { return bind(index, static_cast<int64_t>(value)); }
    Statement& bind(int index, uint64_t value);
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind_blob(int index, const void* data, size_t size);
    Statement& bind_null(int index);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind_null(index);
    }

    // True when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps to the end; for statements that return no rows.
    Status run();
    Status reset();

    Row row();

    sqlite3_stmt* handle() const { return stmt_; }

  private:
    friend class Connection;
    friend class Row;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    AppError bind_error_or_step_error(int rc) const;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    int bind_failure_ = 0;
};

// A statement lent by Connection::prepare_cached.
class CachedStatement {
  public:
    ~CachedStatement();
    CachedStatement(CachedStatement&& other) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;

    Statement& operator*() { return stmt_; }
    Statement* operator->() { return &stmt_; }

  private:
    friend class Connection;
    CachedStatement(StatementCache* cache, std::string sql, Statement stmt);

    StatementCache* cache_;
    std::string sql_;
    Statement stmt_;
};

class Row {
  public:
    explicit Row(Statement& stmt) : stmt_(stmt) {}

    std::string text(int col);
    std::optional<std::string> opt_text(int col);
    int64_t i64(int col);
    std::optional<int64_t> opt_i64(int col);
    double f64(int col);
    std::optional<double> opt_f64(int col);
    std::vector<uint8_t> blob(int col);
    std::optional<std::vector<uint8_t>> opt_blob(int col);
    bool is_null(int col) const;
    // Integer reads that must fit the field; a value outside fails the row.
    uint8_t u8(int col);
    uint32_t u32(int col);
    std::optional<uint32_t> opt_u32(int col);
    uint64_t u64(int col);
    int32_t i32(int col);
    float f32(int col) { return static_cast<float>(f64(col)); }
    std::optional<float> opt_f32(int col);

    bool failed() const { return error_.has_value(); }
    // The first failure of this row, or success.
    Status status() const;

  private:
    bool check_type(int col, int expected, bool allow_integer_as_real = false);
    void fail_range(int col, int64_t value);
    std::string column_name(int col) const;

    Statement& stmt_;
    std::optional<AppError> error_;
};

// Runs work inside "BEGIN DEFERRED" ... "COMMIT"; a failed statement or commit rolls back while the
// connection is still inside the transaction (an error of the rollback itself is ignored).
template <class F>
auto transaction(Connection& conn, F&& work) -> decltype(work()) {
    CV_TRY(conn.exec("BEGIN DEFERRED"));
    auto result = work();
    if (!result) {
        if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
        return result;
    }
    if (auto committed = conn.exec("COMMIT"); !committed) {
        if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
        return std::move(committed).error();
    }
    return result;
}

// Steps through every row, reading each with `read` (Statement& -> Result<T>); the first failure ends it.
template <class F>
auto collect_rows(Statement& stmt, F&& read)
    -> Result<std::vector<typename std::invoke_result_t<F&, Statement&>::value_type>> {
    std::vector<typename std::invoke_result_t<F&, Statement&>::value_type> out;
    while (true) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) return out;
        CV_ASSIGN(auto value, read(stmt));
        out.push_back(std::move(value));
    }
}

// The first column of every row, as text.
Result<std::vector<std::string>> collect_texts(Statement& stmt);

// "?,?,?": the placeholder list of an IN clause for n values.
std::string placeholders(size_t n);

}  // namespace corvane::core::db
