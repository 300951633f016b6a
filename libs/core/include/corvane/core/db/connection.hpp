// The one handle to the catalogue: a single writer connection behind a mutex, through which every
// change is made, and a pool of three read-only connections for reads beside the writer.
//
// A fault (an exception) escaping work under the writer rolls back any open transaction, releases
// the lock and becomes INTERNAL_ERROR; the catalogue stays usable for everyone else. Likewise a
// reader whose work throws goes back to the pool.
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/result.hpp"

namespace corvane::core::db {

inline constexpr const char* kCatalogueFileName = "corvane_library.db";
inline constexpr size_t kReaderCount = 3;

class ReaderPool;

// A connection lent from the pool; giving it up returns the connection.
class Reader {
  public:
    Reader(ReaderPool* pool, Connection conn) : pool_(pool), conn_(std::move(conn)) {}
    ~Reader();
    Reader(Reader&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {
        other.pool_ = nullptr;
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Reader& operator=(Reader&&) = delete;

    Connection& conn() { return conn_; }

  private:
    ReaderPool* pool_;
    Connection conn_;
};

class ReaderPool {
  public:
    explicit ReaderPool(std::vector<Connection> connections) : idle_(std::move(connections)) {}

    // Waits, without a time limit, until a connection is idle; the one given back last is lent first.
    Reader take();
    // A connection when one is idle now; none rather than waiting.
    std::optional<Reader> try_take();
    size_t idle_count();

  private:
    friend class Reader;
    void give_back(Connection conn);

    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<Connection> idle_;
};

// What a fault escaping catalogue work becomes.
AppError fault_error(const char* what);

class Database;

// Keeps the writer from checkpointing the WAL every 1,000 pages while many small commits follow one
// another (a listing registering a folder's photos one transaction each): each of those checkpoints
// writes back and syncs the same b-tree pages again. Holds nest; when the last one ends the writer's
// own setting comes back and one passive checkpoint copies what was written. It must end outside
// work under the writer.
class CheckpointHold {
  public:
    CheckpointHold() = default;
    ~CheckpointHold();
    CheckpointHold(CheckpointHold&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    CheckpointHold& operator=(CheckpointHold&&) = delete;
    CheckpointHold(const CheckpointHold&) = delete;
    CheckpointHold& operator=(const CheckpointHold&) = delete;

    bool holds() const { return db_ != nullptr; }

  private:
    friend class Database;
    explicit CheckpointHold(Database* db) : db_(db) {}
    Database* db_ = nullptr;
};

class Database {
  public:
    // The WAL size, in pages (about 40 MB), at which a commit checkpoints while a hold lasts.
    static constexpr int kHeldCheckpointPages = 10000;

    // A hold that does nothing when the setting cannot be read or changed: that only costs speed.
    CheckpointHold hold_checkpoints();

    // Creates missing parent folders, opens the writer, applies the migrations, then opens the
    // readers so that they always see the current schema. No partial handle exists on failure.
    static Result<std::shared_ptr<Database>> open(const std::string& path);

    // Runs work on the writer under the writer mutex, held for the whole of the work.
    template <class F>
    auto with_conn(F&& work) -> std::invoke_result_t<F&, Connection&> {
        std::lock_guard lock(writer_mutex_);
        try {
            return work(writer_);
        } catch (const std::exception& e) {
            recover_writer();
            return fault_error(e.what());
        } catch (...) {
            recover_writer();
            return fault_error("unknown exception");
        }
    }

    // Runs work on a pooled read-only connection without holding any lock; a write there fails as
    // DATABASE_ERROR. Work given here must not wait for another reader.
    template <class F>
    auto with_read(F&& work) -> std::invoke_result_t<F&, Connection&> {
        if (!readers_) return with_conn(std::forward<F>(work));
        Reader reader = readers_->take();
        try {
            return work(reader.conn());
        } catch (const std::exception& e) {
            if (reader.conn().in_transaction()) (void)reader.conn().exec("ROLLBACK");
            return fault_error(e.what());
        } catch (...) {
            if (reader.conn().in_transaction()) (void)reader.conn().exec("ROLLBACK");
            return fault_error("unknown exception");
        }
    }

    // The same as with_read when a reader is idle now; none, without running `work`, when each is
    // lent (or there is no reader pool): for a thread that must never wait on the catalogue.
    template <typename F>
    auto try_with_read(F&& work) -> std::optional<std::invoke_result_t<F&, Connection&>> {
        if (!readers_) return std::nullopt;
        using Out = std::invoke_result_t<F&, Connection&>;
        auto reader = readers_->try_take();
        if (!reader) return std::nullopt;
        try {
            return work(reader->conn());
        } catch (const std::exception& e) {
            if (reader->conn().in_transaction()) (void)reader->conn().exec("ROLLBACK");
            return Out(fault_error(e.what()));
        } catch (...) {
            if (reader->conn().in_transaction()) (void)reader->conn().exec("ROLLBACK");
            return Out(fault_error("unknown exception"));
        }
    }

    ReaderPool* readers() { return readers_.get(); }

    Database(Connection writer, std::shared_ptr<ReaderPool> readers)
        : writer_(std::move(writer)), readers_(std::move(readers)) {}

  private:
    friend class CheckpointHold;
    void recover_writer();
    void release_checkpoints();

    // Both under the writer mutex.
    size_t checkpoint_holds_ = 0;
    int own_checkpoint_pages_ = 0;

    std::mutex writer_mutex_;
    Connection writer_;
    std::shared_ptr<ReaderPool> readers_;
};

}  // namespace corvane::core::db
