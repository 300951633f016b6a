/*
 * Takes a command by name from the page, runs the body registered for it and hands the result to
 * the reply callback. make_command_handler builds the handler and has each command group register
 * its bodies; this has to be finished before commands arrive, since bodies_ is read without a
 * lock. The app state may come later through register_state. invoke runs Handler commands on the
 * caller's thread and gives the others to the pool, and both ways go through run_guarded.
 */
#include "corvane/desktop/commands.hpp"

#include <array>
#include <exception>
#include <future>

#include "corvane/desktop/command_frame.hpp"
#include "corvane/desktop/model_pack.hpp"
#include "corvane/desktop/updates.hpp"

namespace corvane::desktop {

namespace {

// kIndex: every command of the page, written at build time from apps/desktop/commands.json.
#include "command_index.inc"

// Runs a body and turns a fault escaping it into the failure its task label names.
Reply run_guarded(const Body& body, Call& call) {
    const auto& info = call.info();
    const std::string label = info.label.empty() ? std::string(info.name) : std::string(info.label);
    // A pool worker catches nothing around its job, so an exception leaving here would end the
    // process. The last handler covers thrown types not derived from std::exception.
    try {
        return body(call);
    } catch (const std::exception& e) {
        return Reply::failed(
            core::AppError::make(core::AppErrorCode::InternalError, label + " task panicked: " + e.what()));
    } catch (...) {
        return Reply::failed(
            core::AppError::make(core::AppErrorCode::InternalError, label + " task panicked: unknown fault"));
    }
}

}  // namespace

std::span<const CommandInfo> command_index() {
    return kIndex;
}

// The pointer refers into kIndex, so queued tasks can keep it after the caller's name is gone.
// Null means the name is not in the index.
const CommandInfo* find_command(std::string_view name) {
    for (const auto& info : kIndex)
        if (info.name == name) return &info;
    return nullptr;
}

std::string unknown_command_text(std::string_view name) {
    return "command " + std::string(name) + " not found";
}

std::string state_missing_text(std::string_view name) {
    return "state not registered for command `" + std::string(name) + "`: the application is still starting";
}

CommandHandler::CommandHandler(Services services) : services_(std::move(services)) {}

CommandHandler::~CommandHandler() = default;

// Until this is called state() gives null, and bodies that ask for the state are rejected with
// state_missing_text.
void CommandHandler::register_state(std::shared_ptr<AppState> state) {
    state_.store(std::move(state));
}

std::shared_ptr<AppState> CommandHandler::state() const {
    return state_.load();
}

// A name outside the index is refused with false. The body is stored under the index's own name,
// not the caller's text, and a second registration replaces the first.
bool CommandHandler::register_command(std::string_view name, Body body) {
    const CommandInfo* info = find_command(name);
    if (!info) return false;
    bodies_[info->name] = std::move(body);
    return true;
}

void CommandHandler::emit(std::string_view event, const std::string& payload_json) const {
    if (services_.events) services_.events->emit(event, payload_json);
}

// A name missing from the index and a listed one without a body get the same rejection. For a
// Handler command the reply is made before invoke returns; for the others it normally comes later,
// on a pool thread.
void CommandHandler::invoke(std::string_view name, std::string_view args_json,
                            std::function<void(Reply)> reply) {
    const CommandInfo* info = find_command(name);
    const auto body = info ? bodies_.find(info->name) : bodies_.end();
    if (!info || body == bodies_.end()) {
        reply(Reply::rejected(unknown_command_text(name)));
        return;
    }
    if (info->runs == Runs::Handler) {
        auto args = Args::parse(info->name, args_json);
        if (auto* r = std::get_if<Rejection>(&args)) {
            reply(Reply::rejected(std::move(r->text)));
            return;
        }
        Call call(*info, std::move(std::get<Args>(args)), *this);
        reply(run_guarded(body->second, call));
        return;
    }
    // Blocking and asynchronous commands read their arguments and the state on the task, so the
    // caller's thread is free at once.
    auto shared_reply = std::make_shared<std::function<void(Reply)>>(std::move(reply));
    // The argument text is copied because the caller's view may be gone when the task runs. The
    // task also uses this handler and a reference into bodies_, so both must outlast it. The reply
    // is shared so that it can still be called below when the pool refuses the job.
    const bool taken =
        pool_.submit([this, info, &fn = body->second, text = std::string(args_json), shared_reply] {
            auto args = Args::parse(info->name, text);
            if (auto* r = std::get_if<Rejection>(&args)) {
                (*shared_reply)(Reply::rejected(std::move(r->text)));
                return;
            }
            Call call(*info, std::move(std::get<Args>(args)), *this);
            (*shared_reply)(run_guarded(fn, call));
        });
    // Exactly one reply, even when no worker can be had.
    if (!taken) (*shared_reply)(Reply::rejected("The program is stopping; the command did not run"));
}

// Blocks until the reply comes, so it belongs outside the pool: a worker waiting here would hold
// its thread while the inner command needs another. The promise is shared because std::function
// requires a copyable callable and a promise can only be moved.
Reply CommandHandler::invoke_and_wait(std::string_view name, std::string_view args_json) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    invoke(name, args_json, [promise](Reply r) { promise->set_value(std::move(r)); });
    return answer.get();
}

// Some bodies capture a reference to the handler, so it lives on the heap, where its address stays
// the same when ownership moves.
std::unique_ptr<CommandHandler> make_command_handler(Services services) {
    auto handler = std::make_unique<CommandHandler>(std::move(services));
    register_system_commands(*handler);
    register_library_commands(*handler);
    register_library_op_commands(*handler);
    register_shoot_commands(*handler);
    register_finish_commands(*handler);
    register_search_commands(*handler);
    register_analysis_commands(*handler);
    register_faces_commands(*handler);
    register_model_pack_commands(*handler);
    register_update_commands(*handler);
    return handler;
}

// A kind not listed here maps to InternalError, but error.kind still carries the original word.
// The message is "what: text", while the details hold the text alone.
core::AppError open_error(std::string_view what, const OpenFailure& failure) {
    const auto code = failure.kind == "not_found"           ? core::AppErrorCode::NotFound
                      : failure.kind == "permission_denied" ? core::AppErrorCode::PermissionDenied
                      : failure.kind == "disk_full"         ? core::AppErrorCode::DiskFull
                                                            : core::AppErrorCode::InternalError;
    auto error = core::AppError::with_details(code, std::string(what) + ": " + failure.text, failure.text);
    error.kind = failure.kind;
    return error;
}

}  // namespace corvane::desktop
