// Looking for and installing a newer version of the application: the updater built from the
// application configuration, the refusal while work that must not be cut short runs, and the
// replies of update_check and update_install.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/core/result.hpp"
#include "corvane/desktop/app_config.hpp"
#include "corvane/desktop/commands.hpp"
#include "corvane/desktop/self_update.hpp"

namespace corvane::desktop {

struct AppState;

struct UpdateContext {
    AppConfig config;
    std::filesystem::path executable;  // the running program's file
    std::vector<std::string> argv;     // its arguments, to start it again with
    // Replaces the process; returns only when that fails. The real one is restart_as.
    std::function<core::AppError(const std::filesystem::path&, const std::vector<std::string>&)> restart;
};

// The context of the running program: the compiled-in configuration, /proc/self/exe and
// /proc/self/cmdline.
core::Result<UpdateContext> running_update_context();

// None when this build does not update itself: a development identifier (ending ".dev"), or no
// endpoint or no public key compiled in.
core::Result<std::optional<Updater>> make_updater(const UpdateContext& context);

// What must not be cut short by a restart: "a finish or an analysis", "a face scan", "a transfer";
// none when nothing runs.
std::optional<std::string> work_that_blocks_update(const AppState& state);

Reply update_check_reply(const UpdateContext& context);
// state may be null (before set-up): then no work can be running.
Reply update_install_reply(const UpdateContext& context, const AppState* state);

void register_update_commands(CommandHandler& handler);

}  // namespace corvane::desktop
