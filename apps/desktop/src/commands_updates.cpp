/*
 * Checks for a newer release and installs it over the running program, then restarts with the same
 * arguments. Both commands first gather an UpdateContext from the running process, then build an
 * Updater from it, which may be absent for builds that do not update themselves. A check ends with
 * an offer or null; an install repeats the check, refuses while other work runs, installs, and
 * hands over to the restart function. The reply functions take the context as a parameter, so they
 * depend on what it holds and not on the process itself.
 */
#include <fstream>
#include <iterator>
#include <mutex>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/file_ops/service.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/command_frame.hpp"
#include "corvane/desktop/state.hpp"
#include "corvane/desktop/updates.hpp"
#include "corvane/platform/fetch_error.hpp"

namespace corvane::desktop {

namespace fs = std::filesystem;
using core::AppError;
using core::AppErrorCode;

namespace {

constexpr const char* kTarget = "corvane_desktop_lib::commands::updates";

bool ends_with(std::string_view text, std::string_view tail) {
    // The size test comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the tail. For "app.dev" and ".dev" it compares the part from position 3.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

Reply error_reply(AppErrorCode code, std::string message) {
    return Reply::failed(AppError::make(code, std::move(message)));
}

nlohmann::ordered_json to_json(const UpdateOffer& offer) {
    nlohmann::ordered_json out;
    out["version"] = offer.version;
    out["current_version"] = offer.current_version;
    // Missing notes are sent as null, so the key is present in every offer.
    out["notes"] = offer.notes ? nlohmann::ordered_json(*offer.notes) : nlohmann::ordered_json(nullptr);
    return out;
}

// A work lock that is held means its job runs; taking it for a moment disturbs nothing.
bool held(const std::shared_ptr<std::mutex>& lock) {
    if (!lock) return false;
    // try_to_lock never waits, and a lock it does get is released on return. The answer holds only
    // for that moment. The calling thread must not already own the mutex, since trying a
    // std::mutex again from its owner is undefined.
    std::unique_lock<std::mutex> probe(*lock, std::try_to_lock);
    return !probe.owns_lock();
}

}  // namespace

core::Result<UpdateContext> running_update_context() {
    UpdateContext context;
    CV_ASSIGN(context.config, build_app_config());
    std::error_code ec;
    // On Linux this link names the executable of the current process. It has to be read before an
    // install: once the file is replaced, the link can point to the old, deleted one.
    context.executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return AppError::make(AppErrorCode::IoError, "Cannot find the running program: " + ec.message());
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The arguments are separated by zero bytes. "app\0-x\0" gives "app" from 0 to 3 and "-x" from
    // 4 to 6, then start is 7, the size, and the loop ends. An empty argument between two zero
    // bytes is kept as an empty string.
    for (size_t start = 0; start < cmdline.size();) {
        const auto end = cmdline.find('\0', start);
        context.argv.push_back(cmdline.substr(start, end - start));
        // Without a closing zero byte, substr has already taken the rest of the text. Going on
        // would add 1 to npos, wrap start to 0 and read the arguments forever.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // If the command line could not be read or is empty, the program's path stands in as the first
    // argument, so argv is never empty at the restart.
    if (context.argv.empty()) context.argv.push_back(context.executable.string());
    context.restart = restart_as;
    return context;
}

// Has three outcomes: an error when the updater cannot be created, an empty optional when this
// build has no updates, and a ready Updater. The callers must test both layers before using it.
core::Result<std::optional<Updater>> make_updater(const UpdateContext& context) {
    const auto& config = context.config;
    if (ends_with(config.identifier, ".dev")) return std::optional<Updater>{};
    if (config.updater.endpoints.empty() || config.updater.public_key.empty())
        return std::optional<Updater>{};
    // Only the first endpoint is used; the test above guarantees that there is one.
    auto updater = Updater::create(
        {config.updater.endpoints.front(), config.updater.public_key, config.version, context.executable});
    if (!updater)
        return AppError::make(AppErrorCode::InternalError,
                              "Updater unavailable: " + platform::fetch_error_text(updater.error()));
    return std::optional<Updater>(std::move(*updater));
}

// Returns a phrase that fits into "An update cannot be installed while ... runs", or nothing when
// the way is free. The two locks are tried before the catalogue is queried, and without a
// catalogue the transfer test is skipped.
std::optional<std::string> work_that_blocks_update(const AppState& state) {
    // A finish holds the analysis lock for its whole run, so one test covers both.
    if (held(state.analysis_lock)) return "a finish or an analysis";
    if (held(state.face_scan_lock)) return "a face scan";
    if (state.db) {
        auto running = state.db->with_conn([](core::db::Connection& conn) {
            return core::db::FileOperationRepository::get_incomplete_operations(conn);
        });
        // A catalogue that cannot be read cannot vouch that nothing runs.
        if (!running || !running->empty()) return "a transfer";
    }
    return std::nullopt;
}

Reply update_check_reply(const UpdateContext& context) {
    auto updater = make_updater(context);
    if (!updater) return Reply::failed(updater.error());
    // A build without updates and a build that is up to date both answer null, so the page cannot
    // tell them apart; the install command does, with separate messages.
    if (!updater->has_value()) return Reply::ok_json("null");
    const auto offer = (*updater)->check();
    if (!offer) {
        core::log::warn(kTarget, "Update check failed",
                        {{"error", platform::fetch_error_text(offer.error())}});
        return error_reply(AppErrorCode::InternalError,
                           "Update check failed: " + platform::fetch_error_text(offer.error()));
    }
    if (!offer->has_value()) return Reply::ok_json("null");
    core::log::info(kTarget, "Update available", {{"version", (*offer)->version}});
    return reply_json(to_json(**offer));
}

Reply update_install_reply(const UpdateContext& context, const AppState* state) {
    auto updater = make_updater(context);
    if (!updater) return Reply::failed(updater.error());
    if (!updater->has_value())
        return error_reply(AppErrorCode::InvalidInput, "This build does not update itself");
    // The offer is fetched anew, since the call brings no version from an earlier check. What gets
    // installed is therefore the current offer, which may be newer than the one the page showed.
    const auto offer = (*updater)->check();
    if (!offer)
        return error_reply(AppErrorCode::InternalError,
                           "Update check failed: " + platform::fetch_error_text(offer.error()));
    if (!offer->has_value()) return error_reply(AppErrorCode::InvalidInput, "No update available");
    // A restart in the middle of moving files or writing the catalogue would leave them half done.
    if (state) {
        // Tested after the check, which may take a while, so that the answer is recent when the
        // install begins. With a null state there is nothing to test and the install goes ahead.
        if (auto busy = work_that_blocks_update(*state))
            return error_reply(AppErrorCode::InvalidInput,
                               "An update cannot be installed while " + *busy + " runs");
    }
    core::log::info(kTarget, "Installing update", {{"version", (*offer)->version}});
    const auto installed = (*updater)->install(**offer);
    if (!installed) {
        core::log::warn(kTarget, "Update install failed",
                        {{"error", platform::fetch_error_text(installed.error())}});
        return error_reply(AppErrorCode::InternalError,
                           "Update install failed: " + platform::fetch_error_text(installed.error()));
    }
    core::log::info(kTarget, "Update installed, restarting");
    // Any return from restart is treated as a failure, so this function has no success reply. The
    // path and arguments were gathered before the install.
    const auto failed = context.restart(context.executable, context.argv);
    // The new executable is in place; it runs at the next start.
    core::log::warn(kTarget, "Update install failed", {{"error", platform::fetch_error_text(failed)}});
    return error_reply(AppErrorCode::InternalError,
                       "Update install failed: " + platform::fetch_error_text(failed));
}

namespace {

Reply update_check(Call&) {
    auto context = running_update_context();
    if (!context) return Reply::failed(context.error());
    return update_check_reply(*context);
}

Reply update_install(Call& call) {
    auto context = running_update_context();
    if (!context) return Reply::failed(context.error());
    // The state is optional here, so an update can be installed before one is registered. This
    // local keeps it alive while the reply function uses the bare pointer.
    const auto state = call.state_if_registered();
    return update_install_reply(*context, state.get());
}

}  // namespace

void register_update_commands(CommandHandler& handler) {
    handler.register_command("update_check", update_check);
    handler.register_command("update_install", update_install);
}

}  // namespace corvane::desktop
