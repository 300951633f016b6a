// The real program a kill run drives: `corvane --serve` started with a data folder of its own,
// its commands over HTTP as the page sends them, its event stream, and a look into its catalogue
// for what the page cannot ask.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/result.hpp"

namespace corvane::bench::finish_kill {

using Clock = std::chrono::steady_clock;

struct Answer {
    int status = 0;  // 0: the program answered nothing (it was killed meanwhile)
    nlohmann::json body;
    std::string text;
};

class Served {
  public:
    // Starts the program on `data` (its XDG_DATA_HOME) and waits for its ready line; its log goes
    // to `log`.
    static core::Result<std::unique_ptr<Served>> start(const std::string& program,
                                                       const std::filesystem::path& data,
                                                       const std::filesystem::path& log);
    ~Served();
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    Answer invoke(const std::string& command, const nlohmann::json& args) const;
    // SIGKILL, and the process reaped.
    void kill_now();
    // SIGTERM and the clean end; SIGKILL when it does not end in time.
    void stop();

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& token() const { return token_; }
    std::filesystem::path catalogue() const;

  private:
    Served() = default;
    void reap();

    pid_t pid_ = 0;
    uint16_t port_ = 0;
    std::string token_ = "killbench";
    std::filesystem::path data_;
};

struct Progress {
    std::string section;
    uint64_t done = 0;
    uint64_t total = 0;
    Clock::time_point at;
};

// The `finish:progress` events of /events, read on a thread of their own until the program ends
// or `close` is called.
class ProgressReader {
  public:
    explicit ProgressReader(const Served& served);
    ~ProgressReader();
    ProgressReader(const ProgressReader&) = delete;
    ProgressReader& operator=(const ProgressReader&) = delete;

    // Whether the stream said it is connected, so that every later event reaches it.
    bool wait_connected(std::chrono::milliseconds timeout);
    // Waits until `ready` holds for the events so far, the stream ended or `timeout` passed;
    // whether it holds.
    bool wait_until(const std::function<bool(const std::vector<Progress>&)>& ready,
                    std::chrono::milliseconds timeout);
    std::vector<Progress> events() const;
    void close();

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// One file operation of the journal, as a kill left it.
struct JournalledOperation {
    std::string type;
    std::string status;
    std::string section;  // empty until the finish tags the operation with its run
    std::string source_dir;
    std::string destination_dir;
    int64_t items = 0;
    int64_t completed = 0;
};

using ItemsBySection = std::map<std::string, std::map<std::string, int64_t>>;

// Read-only looks into the catalogue, which only the page's commands write.
struct CatalogueView {
    // Every operation of the journal, oldest first.
    static core::Result<std::vector<JournalledOperation>> operations(const std::filesystem::path& catalogue);
    // The newest finish run of the shoot that left an operation in the journal.
    static core::Result<std::optional<std::string>> newest_run(const std::filesystem::path& catalogue,
                                                               const std::string& session_id);
    static core::Result<std::map<std::string, int64_t>> rotation_applied(
        const std::filesystem::path& catalogue, const std::vector<std::string>& asset_ids);
    // For each section of the run: its journal items by state.
    static core::Result<ItemsBySection> run_items(const std::filesystem::path& catalogue,
                                                  const std::string& run_id);
};

// A run's journal items read again and again over one connection, to watch an undo go by while
// taking as little of the machine from it as it can.
class RunWatch {
  public:
    static core::Result<RunWatch> open(const std::filesystem::path& catalogue, const std::string& run_id);
    core::Result<ItemsBySection> read();

  private:
    RunWatch(core::db::Connection conn, core::db::Statement stmt, std::string run_id)
        : conn_(std::move(conn)), stmt_(std::move(stmt)), run_id_(std::move(run_id)) {}
    core::db::Connection conn_;  // ends after the statement
    core::db::Statement stmt_;
    std::string run_id_;
};

}  // namespace corvane::bench::finish_kill
