// Shoot commands answered in the handler itself.
#include "corvane/core/log.hpp"
#include "corvane/desktop/command_frame.hpp"

namespace corvane::desktop {

namespace {

// Answers at once; the running analysis or text reading stops at its next photo.
Reply review_cancel_analysis(Call& call) {
    CV_ARG(auto state, call.state());
    core::log::info("corvane_desktop_lib::commands::shoot", "Review analysis cancelled by the user");
    state->analysis_cancel_flag->store(true, std::memory_order_release);
    return Reply::ok_json("null");
}

}  // namespace

void register_shoot_commands(CommandHandler& handler) {
    handler.register_command("review_cancel_analysis", review_cancel_analysis);
}

}  // namespace corvane::desktop
