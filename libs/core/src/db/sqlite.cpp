/*
 * Wraps SQLite handles in owning, movable types and turns its result codes into AppError values. A
 * Connection prepares a Statement; the caller binds values, steps, and reads columns through a
 * Row. Errors are collected along the way: the first failed bind is reported by step(), and the
 * first failed column read by Row::status(), so callers can chain calls and check once. Cached
 * statements are lent out by the connection and return to it, reset, when their CachedStatement is
 * destroyed.
 */
#include "corvane/core/db/sqlite.hpp"

#include "corvane/core/db/fts_functions.hpp"

#include <cstring>
#include <limits>
#include <utility>

#include <sqlite3.h>

namespace corvane::core::db {

// Idle prepared statements of one connection, least recently used first. A statement is taken out
// while it is lent, so two users of the same text never share one; the second gets a fresh one.
class StatementCache {
  public:
    static constexpr size_t kCapacity = 32;

    std::optional<Statement> take(std::string_view sql) {
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (it->first == sql) {
                // The statement is moved out before the erase, which leaves the entry with a null
                // handle, so erasing it does not finalize the statement being lent.
                Statement stmt = std::move(it->second);
                idle_.erase(it);
                return stmt;
            }
        }
        return std::nullopt;
    }

    void give_back(std::string sql, Statement stmt) {
        // Resetting ends the statement's read, so an idle statement never holds a snapshot open.
        (void)stmt.reset();
        // When two statements with the same text were out at once, the first one back is kept and
        // the second is finalized as it goes out of scope here.
        for (const auto& entry : idle_) {
            if (entry.first == sql) return;
        }
        idle_.emplace_back(std::move(sql), std::move(stmt));
        // Returned statements join at the back, so the front is the one idle longest. The list
        // reaches 33 entries for a moment before the front is finalized.
        if (idle_.size() > kCapacity) idle_.erase(idle_.begin());
    }

  private:
    std::vector<std::pair<std::string, Statement>> idle_;
};

Connection::Connection() = default;
Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Connection::~Connection() {
    // Cached statements are finalized before the handle closes.
    cache_.reset();
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

// The cache sits behind a unique_ptr, so its address survives the move, and CachedStatements
// already lent keep pointing to a live cache. They must still be destroyed before the connection
// that owns it.
Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
    other.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The current cache and handle are released first, in the same order as in the destructor,
        // before the other connection's are taken over.
        cache_.reset();
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = other.db_;
        cache_ = std::move(other.cache_);
        other.db_ = nullptr;
    }
    return *this;
}

Result<Connection> Connection::open(std::string_view path, int flags) {
    // SQLite takes the path as a C string, which would end at the first nul and open a different
    // file than the one named.
    if (path.find('\0') != std::string_view::npos) {
        return AppError::database("path contains an interior nul byte");
    }
    const std::string owned(path);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(owned.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails. The message belongs to that
        // handle, so it is copied before the handle is closed.
        std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db != nullptr) sqlite3_close_v2(db);
        return AppError::database(std::move(text));
    }
    sqlite3_extended_result_codes(db, 1);
    // No Connection owns the handle yet, so a failure here has to close it by hand.
    if (const int fts = register_fts_functions(db); fts != SQLITE_OK) {
        std::string text = std::string("Cannot set up full-text search: ") + sqlite3_errstr(fts);
        sqlite3_close_v2(db);
        return AppError::database(std::move(text));
    }
    return Connection(db);
}

Status Connection::exec(std::string_view sql) {
    const std::string owned(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return ok();
    // The message was allocated by SQLite: it is copied into the string and then freed, and
    // freeing a null message does nothing.
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return AppError::database(std::move(text));
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed explicitly, so the view need not end in a nul. With no tail pointer
    // asked for, just the first statement in the text is compiled; exec is the one that runs
    // several.
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt != nullptr) sqlite3_finalize(stmt);
        return last_error();
    }
    return Statement(stmt, db_);
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
    // A default-constructed or moved-from connection has no cache and ends here with an error.
    if (!cache_) return AppError::database("no connection");
    if (auto idle = cache_->take(sql))
        return CachedStatement(cache_.get(), std::string(sql), std::move(*idle));
    CV_ASSIGN(Statement stmt, prepare(sql));
    return CachedStatement(cache_.get(), std::string(sql), std::move(stmt));
}

CachedStatement::CachedStatement(StatementCache* cache, std::string sql, Statement stmt)
    : cache_(cache), sql_(std::move(sql)), stmt_(std::move(stmt)) {}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : cache_(other.cache_), sql_(std::move(other.sql_)), stmt_(std::move(other.stmt_)) {
    other.cache_ = nullptr;
}

CachedStatement::~CachedStatement() {
    // A moved-from object has a null cache pointer and gives nothing back, so each statement
    // returns to the cache once.
    if (cache_ != nullptr && stmt_.handle() != nullptr) cache_->give_back(std::move(sql_), std::move(stmt_));
}

Result<int> Connection::wal_autocheckpoint() {
    CV_ASSIGN(auto stmt, prepare("PRAGMA wal_autocheckpoint"));
    CV_ASSIGN(const bool found, stmt.step());
    if (!found) return AppError::database("wal_autocheckpoint gave no value");
    auto row = stmt.row();
    const auto pages = row.i32(0);
    CV_TRY(row.status());
    return pages;
}

Status Connection::set_wal_autocheckpoint(int pages) {
    // Zero or a negative number turns automatic checkpoints off for this connection.
    if (const int rc = sqlite3_wal_autocheckpoint(db_, pages); rc != SQLITE_OK)
        return AppError::database(sqlite3_errstr(rc));
    return ok();
}

Status Connection::checkpoint_passive() {
    // A passive checkpoint copies what it can without waiting for readers or writers, so success
    // does not mean that the whole log was copied.
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK) return last_error();
    return ok();
}

bool Connection::in_transaction() const {
    // SQLite leaves autocommit mode between BEGIN and the end of the transaction, so a 0 means
    // that one is open.
    return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}
int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}
std::string Connection::error_text() const {
    return db_ != nullptr ? sqlite3_errmsg(db_) : "no connection";
}
// SQLite keeps the text of the most recent call on the handle, so this must be read before another
// call replaces it.
AppError Connection::last_error() const {
    return AppError::database(error_text());
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), db_(other.db_), bind_failure_(other.bind_failure_) {
    other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = other.stmt_;
        db_ = other.db_;
        bind_failure_ = other.bind_failure_;
        other.stmt_ = nullptr;
    }
    return *this;
}

// The first failure stays until reset(), so a later bind that succeeds cannot hide it.
static void keep_first(int& slot, int rc) {
    if (rc != SQLITE_OK && slot == 0) slot = rc;
}

Statement& Statement::bind(int index, int64_t value) {
    keep_first(bind_failure_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, uint64_t value) {
    // SQLite integers are signed 64-bit: 2^63 - 1 can be bound, while 2^63 would turn negative and
    // is recorded as a range failure instead.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        keep_first(bind_failure_, SQLITE_RANGE);
        return *this;
    }
    return bind(index, static_cast<int64_t>(value));
}

Statement& Statement::bind(int index, double value) {
    keep_first(bind_failure_, sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string may be
    // changed or freed before the statement runs.
    keep_first(bind_failure_,
               sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_blob(int index, const void* data, size_t size) {
    // A zero-length blob must still be a blob, not NULL.
    keep_first(bind_failure_, size == 0 ? sqlite3_bind_zeroblob(stmt_, index, 0)
                                        : sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_null(int index) {
    keep_first(bind_failure_, sqlite3_bind_null(stmt_, index));
    return *this;
}

AppError Statement::bind_error_or_step_error(int rc) const {
    // A bind failure takes precedence and is described by its own code, because the connection's
    // message may by now belong to a later call.
    if (bind_failure_ != 0) return AppError::database(sqlite3_errstr(bind_failure_));
    const char* message = sqlite3_errmsg(db_);
    return AppError::database(message != nullptr ? message : sqlite3_errstr(rc));
}

Result<bool> Statement::step() {
    // A statement with a failed bind is not run at all; otherwise that parameter would keep its
    // earlier value or NULL, and a write could store it.
    if (bind_failure_ != 0) return bind_error_or_step_error(bind_failure_);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return bind_error_or_step_error(rc);
}

Status Statement::run() {
    // Steps until the statement is done and drops any rows it returns. Changes show up in
    // Connection::changes().
    while (true) {
        CV_ASSIGN(const bool more, step());
        if (!more) return ok();
    }
}

Status Statement::reset() {
    // The code returned here repeats the failure of the last step, which step() has already
    // reported, so it is ignored. Parameters go back to NULL and must all be bound again before
    // the next run.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_failure_ = 0;
    return ok();
}

Row Statement::row() {
    return Row(*this);
}

static const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

std::string Row::column_name(int col) const {
    const char* name = sqlite3_column_name(stmt_.stmt_, col);
    return name != nullptr ? name : "?";
}

bool Row::check_type(int col, int expected, bool allow_integer_as_real) {
    // After the first error each further read returns its default without touching the column, so
    // the error that status() reports is the one that came first.
    if (error_) return false;
    const int actual = sqlite3_column_type(stmt_.stmt_, col);
    // SQLite can hold a whole number as an integer, so a real read accepts a stored 1 as 1.0. The
    // other types must match exactly, with no conversion.
    if (actual == expected || (allow_integer_as_real && actual == SQLITE_INTEGER)) return true;
    error_ = AppError::database(std::string("Invalid column type ") + type_name(actual) +
                                " at index: " + std::to_string(col) + ", name: " + column_name(col));
    return false;
}

void Row::fail_range(int col, int64_t value) {
    if (error_) return;
    error_ = AppError::database("Integer " + std::to_string(value) + " out of range at index " +
                                std::to_string(col));
}

bool Row::is_null(int col) const {
    return sqlite3_column_type(stmt_.stmt_, col) == SQLITE_NULL;
}

std::string Row::text(int col) {
    if (!check_type(col, SQLITE_TEXT)) return {};
    // The text is fetched before its size, the order SQLite asks for, because fetching can convert
    // the value and change its length. Using the byte count keeps nul characters inside the text.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.stmt_, col));
    const int size = sqlite3_column_bytes(stmt_.stmt_, col);
    return std::string(data != nullptr ? data : "", static_cast<size_t>(size));
}

std::optional<std::string> Row::opt_text(int col) {
    // NULL gives an empty optional without an error. A value of the wrong type also returns empty
    // but sets the error, so the caller needs status() to tell the two apart; the other opt_
    // readers work the same way.
    if (is_null(col)) return std::nullopt;
    auto value = text(col);
    if (error_) return std::nullopt;
    return value;
}

int64_t Row::i64(int col) {
    if (!check_type(col, SQLITE_INTEGER)) return 0;
    return sqlite3_column_int64(stmt_.stmt_, col);
}

std::optional<int64_t> Row::opt_i64(int col) {
    if (is_null(col)) return std::nullopt;
    const auto value = i64(col);
    if (error_) return std::nullopt;
    return value;
}

double Row::f64(int col) {
    if (!check_type(col, SQLITE_FLOAT, true)) return 0.0;
    return sqlite3_column_double(stmt_.stmt_, col);
}

std::optional<double> Row::opt_f64(int col) {
    if (is_null(col)) return std::nullopt;
    const auto value = f64(col);
    if (error_) return std::nullopt;
    return value;
}

std::optional<float> Row::opt_f32(int col) {
    auto value = opt_f64(col);
    if (!value) return std::nullopt;
    return static_cast<float>(*value);
}

std::vector<uint8_t> Row::blob(int col) {
    if (!check_type(col, SQLITE_BLOB)) return {};
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_.stmt_, col));
    const int size = sqlite3_column_bytes(stmt_.stmt_, col);
    // SQLite returns a null pointer for a blob of length zero, which is a valid empty value here.
    // Through opt_blob it comes back as an empty vector, not as an absent one.
    if (data == nullptr || size <= 0) return {};
    return std::vector<uint8_t>(data, data + size);
}

std::optional<std::vector<uint8_t>> Row::opt_blob(int col) {
    if (is_null(col)) return std::nullopt;
    auto value = blob(col);
    if (error_) return std::nullopt;
    return value;
}

uint8_t Row::u8(int col) {
    const auto value = i64(col);
    // 255 passes and 256 is refused rather than wrapped to 0. After a type error i64 returns 0,
    // which is in range, so the type error stays the one reported.
    if (value < 0 || value > 255) {
        fail_range(col, value);
        return 0;
    }
    return static_cast<uint8_t>(value);
}

uint32_t Row::u32(int col) {
    const auto value = i64(col);
    if (value < 0 || value > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
        fail_range(col, value);
        return 0;
    }
    return static_cast<uint32_t>(value);
}

std::optional<uint32_t> Row::opt_u32(int col) {
    if (is_null(col)) return std::nullopt;
    const auto value = u32(col);
    if (error_) return std::nullopt;
    return value;
}

uint64_t Row::u64(int col) {
    // Values bound as uint64_t are never stored as negatives, so a negative number here did not
    // come through that bind.
    const auto value = i64(col);
    if (value < 0) {
        fail_range(col, value);
        return 0;
    }
    return static_cast<uint64_t>(value);
}

int32_t Row::i32(int col) {
    const auto value = i64(col);
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        fail_range(col, value);
        return 0;
    }
    return static_cast<int32_t>(value);
}

Status Row::status() const {
    if (error_) return *error_;
    return ok();
}

Result<std::vector<std::string>> collect_texts(Statement& stmt) {
    return collect_rows(stmt, [](Statement& s) -> Result<std::string> {
        auto row = s.row();
        auto value = row.text(0);
        CV_TRY(row.status());
        return value;
    });
}

std::string placeholders(size_t n) {
    std::string out;
    // Three gives "?,?,?", five characters within the six reserved; zero gives an empty string.
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back(',');
        out.push_back('?');
    }
    return out;
}

}  // namespace corvane::core::db
