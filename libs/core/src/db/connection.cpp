#include "corvane/core/db/connection.hpp"

#include <filesystem>
#include <system_error>

#include <sqlite3.h>

#include "corvane/core/db/migrations.hpp"
#include "corvane/core/log.hpp"

namespace corvane::core::db {

namespace {

constexpr std::string_view kTarget = "corvane_core::db::connection";
constexpr int kWriterFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kReaderFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
// Each connection keeps up to 32 MiB of pages (SQLite's own default is 2 MiB). A shoot of ten
// thousand photos is read whole by its review list and written whole by its first listing; with
// the default the same pages came from the file again in every statement, so a list cost more
// per photo the larger the shoot. Pages are only held once read.
constexpr const char* kCachePragma = "PRAGMA cache_size = -32768;";

}  // namespace

Reader::~Reader() {
    if (pool_ != nullptr && conn_) pool_->give_back(std::move(conn_));
}

Reader ReaderPool::take() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [this] { return !idle_.empty(); });
    Connection conn = std::move(idle_.back());
    idle_.pop_back();
    return Reader(this, std::move(conn));
}

std::optional<Reader> ReaderPool::try_take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return std::nullopt;
    Connection conn = std::move(idle_.back());
    idle_.pop_back();
    return std::optional<Reader>(std::in_place, this, std::move(conn));
}

size_t ReaderPool::idle_count() {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

void ReaderPool::give_back(Connection conn) {
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(conn));
    }
    available_.notify_one();
}

AppError fault_error(const char* what) {
    log::error(kTarget, "Catalogue work ended with a fault", {{"reason", what}});
    return AppError::with_details(AppErrorCode::InternalError, "Catalogue work ended unexpectedly", what);
}

CheckpointHold::~CheckpointHold() {
    if (db_ != nullptr) db_->release_checkpoints();
}

CheckpointHold Database::hold_checkpoints() {
    auto held = with_conn([&](Connection& c) -> Status {
        if (checkpoint_holds_ == 0) {
            CV_ASSIGN(const int own, c.wal_autocheckpoint());
            CV_TRY(c.set_wal_autocheckpoint(kHeldCheckpointPages));
            own_checkpoint_pages_ = own;
        }
        ++checkpoint_holds_;
        return ok();
    });
    if (!held) {
        log::warn(kTarget, "Could not hold back WAL checkpoints", {{"error", held.error().text()}});
        return CheckpointHold();
    }
    return CheckpointHold(this);
}

void Database::release_checkpoints() {
    auto released = with_conn([&](Connection& c) -> Status {
        if (checkpoint_holds_ == 0 || --checkpoint_holds_ > 0) return ok();
        CV_TRY(c.set_wal_autocheckpoint(own_checkpoint_pages_));
        return c.checkpoint_passive();
    });
    if (!released)
        log::warn(kTarget, "Could not checkpoint the WAL after a hold", {{"error", released.error().text()}});
}

void Database::recover_writer() {
    // The work may have left its transaction open; the next caller must start clean.
    if (writer_.in_transaction()) (void)writer_.exec("ROLLBACK");
}

Result<std::shared_ptr<Database>> Database::open(const std::string& path) {
    if (path.find('\0') != std::string::npos) return AppError::database("path contains an interior nul byte");
    const std::filesystem::path file(path);
    if (file.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) return AppError::io(ec);
    }
    CV_ASSIGN(Connection writer, Connection::open(path, kWriterFlags));
    CV_TRY(run_migrations(writer));
    CV_TRY(writer.exec(kCachePragma));

    std::vector<Connection> readers;
    readers.reserve(kReaderCount);
    for (size_t i = 0; i < kReaderCount; ++i) {
        CV_ASSIGN(Connection reader, Connection::open(path, kReaderFlags));
        CV_TRY(reader.exec("PRAGMA query_only = 1; PRAGMA busy_timeout = 5000;"));
        CV_TRY(reader.exec(kCachePragma));
        readers.push_back(std::move(reader));
    }
    return std::make_shared<Database>(std::move(writer), std::make_shared<ReaderPool>(std::move(readers)));
}

}  // namespace corvane::core::db
