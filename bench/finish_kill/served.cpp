/*
 * Runs the desktop program as a child process that serves HTTP on the loopback address, and
 * observes it from outside in three ways. The start waits for the ready line, which carries the
 * port; commands and the event stream then use that port with a token handed over in the child's
 * environment. A background thread turns the stream into timed progress events that callers can
 * wait on. The catalogue queries go around the server and open the SQLite file read-only, so they
 * need a path and no running child.
 */
#include "finish_kill/served.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include <sqlite3.h>

#include "http_client.hpp"

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/desktop/data_dir.hpp"
#include "corvane/desktop/loopback_host.hpp"

extern char** environ;

namespace corvane::bench::finish_kill {

namespace fs = std::filesystem;
using core::AppError;
using core::AppErrorCode;

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(60);
constexpr auto kStopTimeout = std::chrono::seconds(20);

AppError failure(std::string message) {
    return AppError::make(AppErrorCode::InternalError, std::move(message));
}

// Closes a descriptor of the ready pipe on every way out of the start.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A spawn's file actions, destroyed with it.
struct FileActions {
    // The struct exists so that early returns from the start also release the actions.
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// SQLite's read-only flag neither writes to the database nor creates a missing file.
core::Result<core::db::Connection> open_read_only(const fs::path& catalogue) {
    return core::db::Connection::open(catalogue.string(), SQLITE_OPEN_READONLY);
}

}  // namespace

// From the spawn on, each early return destroys served, whose destructor kills and reaps the
// child, so a failed start leaves no process behind.
core::Result<std::unique_ptr<Served>> Served::start(const std::string& program, const fs::path& data,
                                                    const fs::path& log) {
    std::unique_ptr<Served> served(new Served());
    served->data_ = data;
    // The child's home sits beside its data: for data at /tmp/run/data it is /tmp/run/home.
    const fs::path home = data.parent_path() / "home";
    std::error_code ec;
    fs::create_directories(data, ec);
    fs::create_directories(home, ec);
    int ends[2];
    // O_CLOEXEC keeps both pipe ends from leaking into the child; the dup2 action below gives it
    // the write end as stdout alone, because the duplicate does not carry the flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) return AppError::io(errno);
    Fd out{ends[0]};
    Fd write_end{ends[1]};
    FileActions files;
    posix_spawn_file_actions_adddup2(&files.actions, write_end.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The port is not known here; it is read back from the ready line.
    const std::vector<std::string> argv = {program, "--serve", "--port", "0"};
    // This is the child's whole environment; nothing is inherited from the caller.
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + data.string(), "HOME=" + home.string(),
                                          "CORVANE_TOKEN=" + served->token_, "LANG=C.UTF-8",
                                          "PATH=/usr/bin:/bin"};
    // The pointers refer into argv and env, so those vectors must stay alive and unchanged until
    // posix_spawn returns. Both arrays must end in a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (const int err =
            posix_spawn(&served->pid_, program.c_str(), &files.actions, nullptr, args.data(), envp.data());
        err != 0) {
        // After a failed spawn the pid has no defined value, and the destructor signals any
        // positive one.
        served->pid_ = 0;
        return failure("Cannot start " + program + ": " + std::strerror(err));
    }
    ::close(write_end.fd);
    // The parent must give up its write end, or read would never report end of file when the child
    // dies. The -1 stops the destructor from closing the number a second time.
    write_end.fd = -1;

    std::string line;
    // One deadline covers the whole wait, however many pieces the line arrives in: after 45
    // seconds, the next poll gets at most 15000 ms.
    const auto deadline = Clock::now() + kReadyTimeout;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return failure("No ready line from the program within a minute");
        pollfd wait{out.fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return AppError::io(errno);
        char chunk[256];
        const auto got = ::read(out.fd, chunk, sizeof chunk);
        // Zero bytes means that no process holds the write end any more.
        if (got == 0) return failure("The program ended before it was ready; its log is " + log.string());
        if (got > 0) line.append(chunk, static_cast<size_t>(got));
    }
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(^Corvane is serving http://127\.0\.0\.1:(\d+)/\?token=)")))
        return failure("Not the ready line: " + line);
    served->port_ = static_cast<uint16_t>(std::stoi(m[1]));
    return served;
}

Served::~Served() {
    if (pid_ > 0) kill_now();
}

void Served::reap() {
    int status = 0;
    // A signal can interrupt waitpid, so only EINTR retries. The pid is then cleared, since the
    // system may reuse it and a later kill could hit another process.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
}

void Served::kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap();
}

void Served::stop() {
    // The check also matters because kill with pid 0 would signal the caller's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kStopTimeout;
    while (Clock::now() < deadline) {
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        // WNOHANG returns 0 while the child still runs. An error other than EINTR means there is
        // nothing left to wait for, so it ends the wait as well.
        if (got == pid_ || (got < 0 && errno != EINTR)) {
            pid_ = 0;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A child that outlasts the 20 seconds is killed, so the pid is cleared on return either way.
    kill_now();
}

fs::path Served::catalogue() const {
    // The child received data_ as XDG_DATA_HOME, hence the path starts there.
    return data_ / desktop::kBundleIdentifier / core::db::kCatalogueFileName;
}

Answer Served::invoke(const std::string& command, const nlohmann::json& args) const {
    // The replace handler substitutes invalid UTF-8 in the arguments, where dump would otherwise
    // throw.
    const auto got =
        desktop::http_request(port_, "POST", "/invoke/" + command, {{"X-Corvane-Token", token_}},
                              args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    Answer answer;
    answer.status = got.status;
    answer.text = got.body;
    // A prefix test also accepts a type with a charset suffix. Malformed JSON yields a discarded
    // value rather than an exception, and other content is left in text only.
    if (got.content_type.starts_with("application/json"))
        answer.body = nlohmann::json::parse(got.body, nullptr, false);
    return answer;
}

// Owned jointly by the reader and its thread. The mutex guards connected, ended, pending and
// events; the stream is used outside it, so that next can block without holding up waiters.
struct ProgressReader::Shared {
    Shared(uint16_t port, std::string t)
        : stream(port, {{"X-Corvane-Token", t}}, std::chrono::minutes(10)), token(std::move(t)) {}
    // Must be declared before token: members are initialised in this order, and the header needs t
    // before it is moved from.
    desktop::HttpEventStream stream;
    std::string token;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Progress> events;
    bool connected = false;
    bool ended = false;
    std::string pending;

    // Takes the whole blocks of the stream's text; what follows the last blank line waits for more.
    void take(const char* data, size_t length) {
        std::lock_guard lock(mutex);
        pending.append(data, length);
        for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
            const std::string block = pending.substr(0, end);
            pending.erase(0, end + 2);
            // A block starting with a colon is a comment in the event stream format; its arrival
            // shows that the stream is open.
            if (block.starts_with(":")) {
                connected = true;
                continue;
            }
            std::string event;
            std::string payload;
            size_t from = 0;
            // For the block "a\nb", from goes 0, 2, 4 and the loop stops, as 4 exceeds the size 3.
            while (from <= block.size()) {
                auto to = block.find('\n', from);
                if (to == std::string::npos) to = block.size();
                const std::string line = block.substr(from, to - from);
                if (line.starts_with("event: ")) event = line.substr(7);
                if (line.starts_with("data: ")) payload = line.substr(6);
                from = to + 1;
            }
            if (event != "finish:progress") continue;
            const auto json = nlohmann::json::parse(payload, nullptr, false);
            // Text that fails to parse is not an object either, and value() throws on anything
            // else.
            if (!json.is_object()) continue;
            Progress p;
            p.section = json.value("section", "");
            p.done = json.value("done", uint64_t{0});
            p.total = json.value("total", uint64_t{0});
            // This is the arrival time on the reader's clock, not a time sent by the server.
            p.at = Clock::now();
            events.push_back(std::move(p));
        }
        changed.notify_all();
    }
};

ProgressReader::ProgressReader(const Served& served)
    : shared_(std::make_shared<Shared>(served.port(), served.token())) {
    // The lambda holds its own shared pointer and not this, so it depends on the shared state
    // alone.
    thread_ = std::thread([shared = shared_] {
        while (auto piece = shared->stream.next())
            shared->take(piece->data(), piece->size());
        std::lock_guard lock(shared->mutex);
        // Waking the waiters here spares them the rest of their timeout once no more events can
        // come.
        shared->ended = true;
        shared->changed.notify_all();
    });
}

ProgressReader::~ProgressReader() {
    close();
}

void ProgressReader::close() {
    // Makes a repeated close harmless, including the one from the destructor. The stream is
    // stopped before the join because the thread may be blocked in next.
    if (!thread_.joinable()) return;
    shared_->stream.stop();
    thread_.join();
}

bool ProgressReader::wait_connected(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    // The end of the stream cuts the wait short, but the result is still true if it had connected
    // before that.
    return shared_->changed.wait_for(lock, timeout, [&] { return shared_->connected || shared_->ended; }) &&
           shared_->connected;
}

// The predicate runs with the mutex held, so it must not call back into this reader. It is asked
// once more after the wait, so events that arrived before an end or timeout still count.
bool ProgressReader::wait_until(const std::function<bool(const std::vector<Progress>&)>& ready,
                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, timeout, [&] { return shared_->ended || ready(shared_->events); });
    return ready(shared_->events);
}

std::vector<Progress> ProgressReader::events() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->events;
}

core::Result<std::vector<JournalledOperation>> CatalogueView::operations(const fs::path& catalogue) {
    CV_ASSIGN(auto conn, open_read_only(catalogue));
    // The left join keeps operations without items, whose sum is null and becomes 0. Each
    // comparison counts 1 or 0, so three items with two completed give 3 and 2. The rowid settles
    // equal creation times.
    CV_ASSIGN(auto stmt,
              conn.prepare(
                  "SELECT o.operation_type, o.status, COALESCE(o.section, ''), COALESCE(o.source_dir, ''), "
                  "COALESCE(o.destination_dir, ''), COUNT(i.id), "
                  "COALESCE(SUM(i.state = 'completed'), 0) FROM file_operations o "
                  "LEFT JOIN file_operation_items i ON i.operation_id = o.id "
                  "GROUP BY o.id ORDER BY o.created_at, o.rowid"));
    std::vector<JournalledOperation> out;
    for (;;) {
        CV_ASSIGN(const bool more, stmt.step());
        if (!more) return out;
        auto row = stmt.row();
        JournalledOperation op;
        op.type = row.text(0);
        op.status = row.text(1);
        op.section = row.text(2);
        op.source_dir = row.text(3);
        op.destination_dir = row.text(4);
        op.items = row.i64(5);
        op.completed = row.i64(6);
        // The status is checked once after the reads, before the row is kept.
        CV_TRY(row.status());
        out.push_back(std::move(op));
    }
}

core::Result<std::optional<std::string>> CatalogueView::newest_run(const fs::path& catalogue,
                                                                   const std::string& session_id) {
    CV_ASSIGN(auto conn, open_read_only(catalogue));
    CV_ASSIGN(auto stmt,
              conn.prepare("SELECT run_id FROM file_operations WHERE session_id = ? AND run_id IS NOT "
                           "NULL ORDER BY created_at DESC, rowid DESC LIMIT 1"));
    stmt.bind(1, session_id);
    CV_ASSIGN(const bool found, stmt.step());
    // A session without any run is an empty optional, not an error.
    if (!found) return std::optional<std::string>();
    auto row = stmt.row();
    auto run = row.text(0);
    CV_TRY(row.status());
    return std::optional<std::string>(std::move(run));
}

core::Result<std::map<std::string, int64_t>> CatalogueView::rotation_applied(
    const fs::path& catalogue, const std::vector<std::string>& asset_ids) {
    CV_ASSIGN(auto conn, open_read_only(catalogue));
    CV_ASSIGN(auto stmt, conn.prepare("SELECT rotation_applied FROM assets WHERE id = ?"));
    std::map<std::string, int64_t> out;
    for (const auto& id : asset_ids) {
        // One statement serves all the ids, so it is reset before each new binding. An unknown id
        // fails the whole call; an empty list gives an empty map.
        CV_TRY(stmt.reset());
        stmt.bind(1, id);
        CV_ASSIGN(const bool found, stmt.step());
        if (!found) return failure("The catalogue has no photo " + id);
        auto row = stmt.row();
        out[id] = row.i64(0);
        CV_TRY(row.status());
    }
    return out;
}

core::Result<ItemsBySection> CatalogueView::run_items(const fs::path& catalogue, const std::string& run_id) {
    CV_ASSIGN(auto watch, RunWatch::open(catalogue, run_id));
    return watch.read();
}

// The connection moves into the result with its statement, so repeated reads need no reopening or
// preparing.
core::Result<RunWatch> RunWatch::open(const fs::path& catalogue, const std::string& run_id) {
    CV_ASSIGN(auto conn, open_read_only(catalogue));
    CV_ASSIGN(auto stmt,
              conn.prepare("SELECT COALESCE(o.section, ''), i.state, COUNT(*) FROM file_operation_items i "
                           "JOIN file_operations o ON o.id = i.operation_id WHERE o.run_id = ? "
                           "GROUP BY o.section, i.state"));
    return RunWatch(std::move(conn), std::move(stmt), run_id);
}

// The reset runs the query afresh on each call, so successive reads can follow a run's progress. A
// state that no item is in has no entry, rather than a zero.
core::Result<ItemsBySection> RunWatch::read() {
    CV_TRY(stmt_.reset());
    stmt_.bind(1, run_id_);
    ItemsBySection out;
    for (;;) {
        CV_ASSIGN(const bool more, stmt_.step());
        if (!more) return out;
        auto row = stmt_.row();
        auto section = row.text(0);
        auto state = row.text(1);
        const auto count = row.i64(2);
        CV_TRY(row.status());
        out[section][state] = count;
    }
}

}  // namespace corvane::bench::finish_kill
