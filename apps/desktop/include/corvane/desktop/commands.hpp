// The command layer: the one handler every call from the page goes through. It matches the name
// against the index of all commands, runs the command in the handler, on the blocking pool or as
// an asynchronous task, and gives exactly one reply: the result as JSON, the AppError as JSON, or
// a plain text when the call failed before the command ran (unknown name, an argument that cannot
// be read, the state not registered yet).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvane/core/error.hpp"
#include "corvane/core/result.hpp"
#include "corvane/desktop/blocking_pool.hpp"
#include "corvane/desktop/state.hpp"

namespace corvane::desktop {

enum class Runs { Handler, Blocking, Async };

struct CommandInfo {
    std::string_view name;
    Runs runs;
    std::string_view label;   // blocking tasks only: names the task in the text of its fault
    bool built;               // a command group registers it; the others answer "command … not found"
    std::string_view result;  // the TypeScript type of its answer, as the page reads it
};

// All commands of the page, built or not, in the order of apps/desktop/commands.json: the one table
// from which the page's typed calls are written too, so a command is added there first.
std::span<const CommandInfo> command_index();
const CommandInfo* find_command(std::string_view name);

// The events the backend sends to the page.
inline constexpr std::string_view kLibraryProgress = "library:progress";
inline constexpr std::string_view kAnalysisProgress = "review:analysis_progress";
inline constexpr std::string_view kFacesProgress = "faces:progress";
inline constexpr std::string_view kFinishProgress = "finish:progress";
inline constexpr std::string_view kModelPackProgress = "model_pack:progress";
inline constexpr std::string_view kMenuUndo = "menu:undo";

// Where events go: every window of the desktop build, every /events stream of the loopback host.
// Called from the thread that does the work; a failed delivery is dropped.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, const std::string& payload_json) = 0;
};

struct Reply {
    enum class Kind { Ok, Failed, Rejected };
    Kind kind = Kind::Ok;
    std::string body;  // Ok: result JSON; Failed: AppError JSON; Rejected: plain text

    static Reply ok_json(std::string json) { return {Kind::Ok, std::move(json)}; }
    static Reply failed(const core::AppError& error) { return {Kind::Failed, error.json_text()}; }
    static Reply rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
    bool operator==(const Reply&) const = default;
};

// Handing a file or folder to the desktop: open it in its default application, or show it
// selected in the file manager. Replaceable so that tests see what would be started.
// Each action answers why the system failed, or none once the handing over has started.
// Why the system did not open a file: a kind the page words ("no_application", "not_found",
// "permission_denied", "disk_full", "open_failed") and the system's own text.
struct OpenFailure {
    std::string kind;
    std::string text;
};
using OpenAction = std::function<std::optional<OpenFailure>(const std::string& path)>;
// A failure of the opener as the page gets it: `what` ("Failed to open") with the system's text as
// the message, the text as the details, and the kind, under the code the kind means.
core::AppError open_error(std::string_view what, const OpenFailure& failure);
struct SystemOpener {
    OpenAction open;
    OpenAction reveal;
};
// Opens through the desktop's default handler of a file:// URI (GIO, never a shell); reveals
// through the file manager's D-Bus interface, else opens the containing folder.
SystemOpener desktop_opener();

// The system's folder dialog: the chosen folder, none when cancelled, or why it could not open.
using FolderPicker = std::function<core::Result<std::optional<std::string>>(const std::string& prompt)>;

struct Services {
    std::shared_ptr<EventSink> events;
    SystemOpener opener;
    FolderPicker pick_folder;  // empty: no dialog in this build
    // Undoes the typing in the focused text field of the window; empty where no window runs (the
    // loopback host's browser undoes its own typing).
    std::function<void()> text_undo;
};

class Call;
using Body = std::function<Reply(Call& call)>;

class CommandHandler {
  public:
    explicit CommandHandler(Services services);
    ~CommandHandler();  // waits for the blocking work already started

    // Registered once by the set-up step; commands that take the state are refused until then.
    void register_state(std::shared_ptr<AppState> state);
    std::shared_ptr<AppState> state() const;

    // Only names of the index can be registered; returns false for any other.
    bool register_command(std::string_view name, Body body);

    // Takes the call and gives exactly one reply, on this thread or on a pool thread.
    void invoke(std::string_view name, std::string_view args_json, std::function<void(Reply)> reply);
    // The same, waiting for the reply.
    Reply invoke_and_wait(std::string_view name, std::string_view args_json);

    const Services& services() const { return services_; }
    void emit(std::string_view event, const std::string& payload_json) const;

  private:
    Services services_;
    std::atomic<std::shared_ptr<AppState>> state_;
    std::unordered_map<std::string_view, Body> bodies_;
    // Bounded far above what a page asks at once, so that no flood of requests spawns threads without end.
    BlockingPool pool_{std::chrono::seconds(10), 256};
};

// The texts of failures raised before a command runs.
std::string unknown_command_text(std::string_view name);
std::string state_missing_text(std::string_view name);

// The handler with every command group built so far.
std::unique_ptr<CommandHandler> make_command_handler(Services services);
void register_system_commands(CommandHandler& handler);
void register_library_commands(CommandHandler& handler);
void register_library_op_commands(CommandHandler& handler);
void register_shoot_commands(CommandHandler& handler);
void register_finish_commands(CommandHandler& handler);
void register_search_commands(CommandHandler& handler);
void register_analysis_commands(CommandHandler& handler);
void register_faces_commands(CommandHandler& handler);

}  // namespace corvane::desktop
