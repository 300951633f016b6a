// The machine analysis of a shoot from the page: analysing the photos that still need it (with
// progress events), reading the text on them and bringing the search data up to date, and
// stopping either. The work is the analysis service's; these commands choose the photos, hold
// the work locks and handle the one analysis cancel flag.
//
// The cancel flag is cleared only by review_analyze, at its start; a stop (from here or from a
// finish) stays in force until then, so a text reading that follows a stop reads nothing.
#include <mutex>

#include "corvane/ai/search.hpp"
#include "corvane/ai/service.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/decisions.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/desktop/command_frame.hpp"

namespace corvane::desktop {

namespace {

constexpr std::string_view kTarget = "corvane_desktop_lib::commands::shoot";
constexpr std::string_view kDriverTarget = "corvane_desktop_lib::commands::analysis";

using core::AppError;
using core::AppErrorCode;

std::optional<std::string> trimmed_shoot(const std::string& raw) {
    const auto trimmed = core::text::trim(raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Reply no_shoot() {
    return Reply::failed(AppError::make(AppErrorCode::InvalidInput, "No shoot selected"));
}

Reply no_service() {
    return Reply::failed(
        AppError::make(AppErrorCode::InternalError, "The analysis service is not available"));
}

std::string progress_json(const core::model::AiAnalysisProgress& progress) {
    return core::model::to_json_text(progress);
}

// Analyses the shoot's pending photos under the analysis lock, then lets them adopt their
// suggested upright turns; how the job ended reaches the page through the events alone.
void analyze_pending_photos(AppState& state, const std::string& session_id, const CommandHandler& events) {
    std::lock_guard hold(*state.analysis_lock);
    // A stop requested while this waited for the lock (a cancel, or a finish) ends it here.
    if (state.analysis_cancel_flag->load(std::memory_order_acquire)) return;
    auto pending = state.db->with_read([&](core::db::Connection& conn) {
        return core::db::AssetRepository::list_unanalyzed_photo_ids(conn, session_id);
    });
    if (!pending || pending->empty()) return;
    const auto ids = std::move(pending).value();
    core::log::info(
        kDriverTarget, "Analyzing photos of the shoot",
        {{"count", static_cast<uint64_t>(ids.size())}, {"session_id", core::text::echo(session_id)}});
    (void)state.ai->analyze_assets_by_ids(ids, *state.analysis_cancel_flag,
                                          [&](const core::model::AiAnalysisProgress& progress) {
                                              events.emit(kAnalysisProgress, progress_json(progress));
                                          });
    auto turned = core::decisions::adopt_suggested_rotations(*state.db, ids);
    if (turned) {
        core::log::info(kDriverTarget, "Turned analyzed photos upright", {{"turned", *turned}});
    } else {
        core::log::warn(kDriverTarget, "Could not turn analyzed photos upright",
                        {{"error", turned.error().text()}});
    }
}

Reply review_analyze(Call& call, const CommandHandler& handler) {
    CV_ARG(auto state, call.state());
    CV_ARG(auto raw_session_id, read_string(call.args(), Key{"review_analyze", "sessionId"}));
    // Cleared before the shoot is checked: even a refused call lifts an earlier stop.
    state->analysis_cancel_flag->store(false, std::memory_order_release);
    const auto session = trimmed_shoot(raw_session_id);
    if (!session) return no_shoot();
    if (auto known = known_session(*state->db, *session, "Shoot"); !known)
        return Reply::failed(known.error());
    if (!state->ai) return no_service();
    analyze_pending_photos(*state, *session, handler);
    return Reply::ok_json("null");
}

core::Status read_text_steps(AppState& state, const std::string& session_id) {
    std::lock_guard analysis(*state.analysis_lock);
    std::lock_guard faces(*state.face_scan_lock);
    const auto& cancel = *state.analysis_cancel_flag;
    if (cancel.load(std::memory_order_acquire)) return core::ok();
    CV_ASSIGN(const uint32_t with_text, state.ai->read_text_of_shoot(session_id, cancel));
    core::log::info(kTarget, "Read the text on the shoot's photos",
                    {{"with_text", with_text}, {"session_id", core::text::echo(session_id)}});
    CV_TRY(state.ai->embed_pending(session_id, cancel));
    CV_TRY(state.ai->retag_all(cancel));
    CV_TRY(ai::reindex_dirty(*state.db));
    return core::ok();
}

Reply review_read_text(Call& call) {
    CV_ARG(auto raw_session_id, read_string(call.args(), Key{"review_read_text", "sessionId"}));
    CV_ARG(auto state, call.state());
    const auto session = trimmed_shoot(raw_session_id);
    if (!session) return no_shoot();
    // Refused before the locks, so an unknown shoot never waits behind an analysis.
    if (auto known = known_session(*state->db, *session, "Shoot"); !known)
        return Reply::failed(known.error());
    if (!state->ai) return no_service();
    return reply_with(read_text_steps(*state, *session));
}

Reply review_cancel_analysis(Call& call) {
    CV_ARG(auto state, call.state());
    core::log::info(kTarget, "Review analysis cancelled by the user");
    state->analysis_cancel_flag->store(true, std::memory_order_release);
    return Reply::ok_json("null");
}

}  // namespace

void register_analysis_commands(CommandHandler& handler) {
    handler.register_command("review_analyze",
                             [&handler](Call& call) { return review_analyze(call, handler); });
    handler.register_command("review_read_text", review_read_text);
    handler.register_command("review_cancel_analysis", review_cancel_analysis);
}

}  // namespace corvane::desktop
