// The small commands that connect the page to the operating system and to the log.
#include <cstdlib>
#include <filesystem>

#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/library/browse.hpp"
#include "corvane/core/library/roots.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/desktop/command_frame.hpp"
#include "corvane/desktop/log_text.hpp"
#include "corvane/desktop/openable.hpp"
#include "corvane/platform/permissions.hpp"
#include "corvane/platform/tilde.hpp"

namespace corvane::desktop {

namespace {

using core::AppError;
using core::AppErrorCode;

constexpr std::string_view kDefaultPrompt = "Choose a folder containing photos:";

Reply pick_folder(Call& call) {
    CV_ARG(auto prompt, read_optional_string(call.args(), Key{"pick_folder", "prompt"}));
    const std::string text = prompt.value_or(std::string(kDefaultPrompt));
    const auto& picker = call.services().pick_folder;
    if (!picker)
        return Reply::failed(AppError::make(AppErrorCode::InternalError,
                                            "Failed to open folder picker: this build has no folder dialog "
                                            "(the folder dialog comes with the desktop window)"));
    auto chosen = picker(text);
    if (!chosen)
        return Reply::failed(AppError::make(AppErrorCode::InternalError,
                                            "Failed to open folder picker: " + chosen.error().message));
    std::string path = chosen->value_or("");
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    if (path.empty()) return Reply::ok_json("null");
    return reply_json(path);
}

Reply open_folder(Call& call) {
    CV_ARG(auto path, read_path(call.args(), Key{"open_folder", "path"}));
    if (!core::file_ops::path_exists(path))
        return Reply::failed(AppError::make(AppErrorCode::NotFound, "Path not found: " + path));
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return Reply::failed(AppError::make(AppErrorCode::NotFound, "Path not found: " + path));
    auto state = call.state_if_registered();
    if (auto allowed = check_openable(state ? state->db.get() : nullptr, canonical.string()); !allowed)
        return Reply::failed(allowed.error());
    if (auto failure = call.services().opener.open(canonical.string()))
        return Reply::failed(open_error("Failed to open folder", *failure));
    return Reply::ok_json("null");
}

Reply check_path_exists(Call& call) {
    CV_ARG(auto path, read_path(call.args(), Key{"check_path_exists", "path"}));
    return Reply::ok_json(core::file_ops::path_exists(platform::expand_tilde(path)) ? "true" : "false");
}

// The page's own folder chooser, where the system has no folder dialog to show (a browser): any
// folder of the disk, as a dialog would show it, with the reason it could not become a root. The
// path is checked as every path argument is; "~" is the home folder.
Reply browse_folder(Call& call) {
    CV_ARG(auto path, read_path(call.args(), Key{"browse_folder", "path"}));
    return reply_json(core::library::browse_folder(path));
}

Reply get_default_destination(Call&) {
    const char* home = std::getenv("USERPROFILE");
    if (!home) home = std::getenv("HOME");
    if (!home) return reply_json("~/Pictures/PhotoSessions");
    const auto path = std::filesystem::path(home) / "Pictures" / "PhotoSessions";
    return reply_json(core::text::sanitize_utf8(path.string()));
}

Reply session_get_stats(Call& call) {
    CV_ARG(auto state, call.state());
    CV_ARG(auto given, read_optional_string(call.args(), Key{"session_get_stats", "sessionId"}));
    const std::string raw = given.value_or("");
    const std::string id(core::text::trim(raw));
    if (id.empty()) return Reply::failed(AppError::make(AppErrorCode::InvalidInput, "No shoot selected"));
    auto result =
        state->db->with_conn([&](core::db::Connection& conn) -> core::Result<nlohmann::ordered_json> {
            using core::db::SessionRepository;
            CV_ASSIGN(auto session, SessionRepository::get_session(conn, id));
            if (!session) return AppError::not_found("Session", id);
            CV_ASSIGN(auto stats, SessionRepository::stats(conn, session->id));
            nlohmann::ordered_json out;
            out["session_id"] = session->id;
            out["session_name"] = session->name;
            out["session_dir"] = session->destination_dir;
            out["imported_photos"] = static_cast<uint64_t>(stats.members);
            out["corrected_orientations"] = static_cast<uint64_t>(stats.turned);
            out["renamed_files"] = static_cast<uint64_t>(stats.moved_in);
            out["moved_to_bad"] = static_cast<uint64_t>(stats.rejected);
            out["no_problem_photos_found"] = stats.rejected == 0;
            return out;
        });
    return reply_with(result);
}

// The standard folders and, once the catalogue is open, every library root: a root the user can no
// longer read is the refusal that matters most. The roots are a best effort; a catalogue failure
// leaves the standard folders alone in the answer.
platform::PermissionsSummary with_library_roots(Call& call, platform::PermissionsSummary summary) {
    auto state = call.state_if_registered();
    if (!state || !state->db) return summary;
    auto roots = core::library::roots(*state->db);
    if (!roots) return summary;
    std::vector<platform::LibraryFolder> folders;
    for (const auto& root : *roots)
        folders.push_back({root.name, root.path});
    platform::add_library_folders(summary, folders);
    return summary;
}

Reply check_folder_permissions(Call& call) {
    return Reply::ok_json(
        platform::to_json_text(with_library_roots(call, platform::check_folder_permissions())));
}

Reply request_folder_permissions(Call& call) {
    return Reply::ok_json(
        platform::to_json_text(with_library_roots(call, platform::request_folder_permissions())));
}

// Linux has no privacy pane: access is the folders' own permissions or a missing mount, so the
// file manager is shown on the first refused folder, or on the nearest folder above it that exists.
Reply open_system_privacy_settings(Call& call) {
    const auto summary = with_library_roots(call, platform::check_folder_permissions());
    for (const auto& item : summary.items) {
        if (!item.denied) continue;
        std::filesystem::path target = platform::expand_tilde(item.path);
        while (!core::file_ops::path_exists(target) && target.has_parent_path() &&
               target.parent_path() != target)
            target = target.parent_path();
        if (auto failure = call.services().opener.open(target.string()))
            return Reply::failed(open_error("Failed to open folder", *failure));
        return Reply::ok_json("null");
    }
    if (auto failure = platform::open_system_privacy_settings())
        return Reply::failed(AppError::make(AppErrorCode::InternalError, *failure));
    return Reply::ok_json("null");
}

// Edit → Undo reached the page while the photographer was typing: the page asks for the typing to be
// undone, whatever the window can do about it, and the reply is the same.
Reply menu_text_undo(Call& call) {
    if (const auto& undo = call.services().text_undo) undo();
    return Reply::ok_json("null");
}

Reply diagnostics_log_frontend_error(Call& call) {
    CV_ARG(auto kind, read_string(call.args(), Key{"diagnostics_log_frontend_error", "kind"}));
    CV_ARG(auto message, read_string(call.args(), Key{"diagnostics_log_frontend_error", "message"}));
    CV_ARG(auto stack, read_optional_string(call.args(), Key{"diagnostics_log_frontend_error", "stack"}));
    CV_ARG(auto context, read_optional_string(call.args(), Key{"diagnostics_log_frontend_error", "context"}));
    namespace log = core::log;
    // The texts go to the log as they came: the log escapes what it writes, and escaping them here
    // as well wrote every backslash of a stack or a Windows path four times.
    if (log::enabled(log::Level::Error, "frontend")) {
        log::error("frontend", "Frontend error",
                   {{"kind", bound_text(kind, 64)},
                    {"error_message", bound_text(message, 4096)},
                    {"stack", bound_text(stack.value_or(""), 4096)},
                    {"context", bound_text(context.value_or(""), 4096)}});
    }
    return Reply::ok_json("null");
}

}  // namespace

void register_system_commands(CommandHandler& handler) {
    handler.register_command("pick_folder", pick_folder);
    handler.register_command("menu_text_undo", menu_text_undo);
    handler.register_command("open_folder", open_folder);
    handler.register_command("check_path_exists", check_path_exists);
    handler.register_command("browse_folder", browse_folder);
    handler.register_command("get_default_destination", get_default_destination);
    handler.register_command("session_get_stats", session_get_stats);
    handler.register_command("check_folder_permissions", check_folder_permissions);
    handler.register_command("request_folder_permissions", request_folder_permissions);
    handler.register_command("open_system_privacy_settings", open_system_privacy_settings);
    handler.register_command("diagnostics_log_frontend_error", diagnostics_log_frontend_error);
}

}  // namespace corvane::desktop
