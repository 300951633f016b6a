// The commands that finish a shoot: what a finish would do, doing it with progress and a stop,
// taking a run or one of its sections back, and the stop itself.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "corvane/core/finish.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/desktop/command_frame.hpp"

namespace corvane::desktop {

namespace {

// Plans, runs, stops and takes back the finish of one shoot. A run and an undo hold the same
// change lock for the shoot, which refuses at once when taken; a plan does without it. A run then
// raises the analysis stop flag and waits for the analysis lock, so its two locks behave
// differently: the first refuses, the second waits. The stop command takes no lock and only raises
// the flag that the run hands to the core work.
constexpr std::string_view kTarget = "corvane_desktop_lib::commands::shoot";

using core::AppError;
using core::AppErrorCode;
namespace finish = core::finish;

// Trims the id and turns a blank one into no shoot: " a1 " gives "a1", while "" and "   " give
// nullopt, which the callers answer with no_shoot.
std::optional<std::string> shoot_id(const std::string& raw) {
    const auto trimmed = core::text::trim(raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Reply no_shoot() {
    return Reply::failed(AppError::make(AppErrorCode::InvalidInput, "No shoot selected"));
}

constexpr std::string_view kShootBusy = "Another change of this shoot is running";

// A missing key and a JSON null both mean no rename and succeed with an empty optional. Only a
// value that is present and does not parse is rejected, with the parser's own message.
Arg<std::optional<core::file_ops::RenameConfig>> read_rename(const Args& args, Key key) {
    const nlohmann::json* v = args.find(key);
    if (!v || v->is_null()) return std::optional<core::file_ops::RenameConfig>{};
    auto config = core::file_ops::rename_config_from_json(*v);
    if (!config) return args.reject(key, config.error().message);
    return std::optional<core::file_ops::RenameConfig>(std::move(*config));
}

// Unlike the rename of a plan, the options must be there: a missing key is rejected here, and a
// null goes to the parser like other values.
Arg<finish::FinishOptions> read_options(const Args& args, Key key) {
    const nlohmann::json* v = args.find(key);
    if (!v) return args.reject(key, "missing required key " + std::string(key));
    auto options = finish::finish_options_from_json(*v);
    if (!options) return args.reject(key, options.error().message);
    return std::move(*options);
}

Arg<std::optional<finish::Section>> read_section(const Args& args, Key key) {
    const nlohmann::json* v = args.find(key);
    if (!v || v->is_null()) return std::optional<finish::Section>{};
    // Checked before the get below, which throws on a value that is not a string.
    if (!v->is_string())
        return args.reject(key, "invalid type: " + describe_json(*v) + ", expected a section word");
    if (auto section = finish::section_from_word(v->get<std::string>()))
        return std::optional<finish::Section>(*section);
    return args.reject(key, "unknown variant `" + v->get<std::string>() +
                                "`, expected one of `rotate`, `reject`, `restore`, `rename`");
}

// For the log: the rename shows only as on or off, never its settings, as in "rotate=true
// move_rejected=false rename=off".
std::string options_text(const finish::FinishOptions& options) {
    return std::string("rotate=") + (options.rotate ? "true" : "false") +
           " move_rejected=" + (options.move_rejected ? "true" : "false") +
           " rename=" + (options.rename ? "on" : "off");
}

Reply finish_plan(Call& call) {
    CV_ARG(auto raw_shoot, read_string(call.args(), Key{"finish_plan", "sessionId"}));
    CV_ARG(auto rename, read_rename(call.args(), Key{"finish_plan", "rename"}));
    CV_ARG(auto state, call.state());
    auto db = state->db;
    const auto session = shoot_id(raw_shoot);
    if (!session) return no_shoot();
    return reply_with(finish::plan(db, *session, rename));
}

// The change lock comes first, so a refused finish neither stops a running analysis nor waits for
// it. Both locks are locals and stay held until the reply has been made.
Reply finish_run(Call& call) {
    CV_ARG(auto raw_shoot, read_string(call.args(), Key{"finish_run", "sessionId"}));
    CV_ARG(auto options, read_options(call.args(), Key{"finish_run", "options"}));
    CV_ARG(auto state, call.state());
    auto db = state->db;
    auto cancel = state->finish_cancel_flag;
    auto analysis_cancel = state->analysis_cancel_flag;
    auto lock = state->analysis_lock;
    const auto session = shoot_id(raw_shoot);
    if (!session) return no_shoot();
    // Before the stop flag is cleared: a second finish refused here must not undo a Stop of the first.
    const auto change = core::ChangeLocks::try_hold(state->change_locks, core::shoot_change_key(*session));
    if (!change) return Reply::failed(core::busy(std::string(kShootBusy)));
    // Lowered before the wait for the analysis lock, so that a Stop given during that wait is kept
    // and reaches the run. Lowering it after the wait would lose it.
    cancel->store(false, std::memory_order_release);
    core::log::info(kTarget, "Finish started",
                    {{"shoot", core::text::echo(*session)}, {"options", options_text(options)}});
    // A running analysis stops at its next photo and lets the lock go.
    analysis_cancel->store(true, std::memory_order_release);
    std::lock_guard<std::mutex> hold(*lock);
    auto sink = call.services().events;
    const auto step = state->seams.finish_step;
    // The callback refers to the locals of this function, so it must not be called after the run
    // has returned.
    return reply_with(finish::run(db, *session, options, cancel, [&](const finish::FinishProgress& progress) {
        if (sink) {
            nlohmann::ordered_json payload = progress;
            // With its default handler dump throws on text that is not valid UTF-8. Here such
            // bytes are replaced, so an odd name cannot break off a finish halfway.
            sink->emit(kFinishProgress,
                       payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
        if (step) step();
    }));
}

Reply finish_undo(Call& call) {
    CV_ARG(auto raw_shoot, read_string(call.args(), Key{"finish_undo", "sessionId"}));
    CV_ARG(auto run_id, read_string(call.args(), Key{"finish_undo", "runId"}));
    CV_ARG(auto section, read_section(call.args(), Key{"finish_undo", "section"}));
    CV_ARG(auto state, call.state());
    auto db = state->db;
    const auto session = shoot_id(raw_shoot);
    if (!session) return no_shoot();
    // The same key as in finish_run, so an undo and a finish of one shoot refuse each other, as do
    // two undos.
    const auto change = core::ChangeLocks::try_hold(state->change_locks, core::shoot_change_key(*session));
    if (!change) return Reply::failed(core::busy(std::string(kShootBusy)));
    return reply_with(finish::undo_run(db, *session, run_id, section));
}

// Takes no shoot, since there is one flag. Raised while nothing runs it does no harm to the next
// finish, which lowers it as it starts.
Reply finish_cancel(Call& call) {
    CV_ARG(auto state, call.state());
    core::log::info(kTarget, "Finish cancelled by the user");
    state->finish_cancel_flag->store(true, std::memory_order_release);
    return Reply::ok_json("null");
}

}  // namespace

void register_finish_commands(CommandHandler& handler) {
    handler.register_command("finish_plan", finish_plan);
    handler.register_command("finish_run", finish_run);
    handler.register_command("finish_undo", finish_undo);
    handler.register_command("finish_cancel", finish_cancel);
}

}  // namespace corvane::desktop
