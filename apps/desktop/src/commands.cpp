#include "corvane/desktop/commands.hpp"

#include <array>
#include <exception>
#include <future>

#include "corvane/desktop/command_frame.hpp"

namespace corvane::desktop {

namespace {

constexpr Runs H = Runs::Handler;
constexpr Runs B = Runs::Blocking;
constexpr Runs A = Runs::Async;

constexpr std::array<CommandInfo, 61> kIndex{{
    // Library browsing
    {"library_roots", "library", B, "Library roots", true},
    {"library_add_root", "library", B, "Add library root", true},
    {"library_remove_root", "library", B, "Remove library root", true},
    {"library_list_folder", "library", B, "List folder", true},
    {"library_list_subfolders", "library", B, "List subfolders", true},
    {"library_asset_details", "library", B, "Asset details", true},
    {"library_scope", "library", B, "Folder scope", true},
    {"library_entries", "library", B, "Found photos", true},
    // The user sees this label in a fault text, so it names the file manager, not a macOS one.
    {"library_reveal", "library", B, "Show in file manager", true},
    {"library_open_default", "library", B, "Open in default app", true},
    // Library operations
    {"library_create_folder", "library_ops", B, "Create folder", true},
    {"library_rename_folder", "library_ops", B, "Rename folder", true},
    {"library_move", "library_ops", B, "Move", true},
    {"library_move_folder", "library_ops", B, "Move folder", true},
    {"library_copy", "library_ops", B, "Copy", true},
    {"library_trash", "library_ops", B, "Move to Trash", true},
    {"library_undo_operation", "library_ops", B, "Undo library operation", true},
    {"library_cancel", "library_ops", H, "", true},
    // Review and decisions
    {"review_items", "review", B, "Review items", true},
    {"review_set_decision", "review", B, "Decision", true},
    {"review_rotate", "review", B, "Rotate", true},
    {"review_set_rating", "review", B, "Rating", true},
    {"review_set_color", "review", B, "Colour label", true},
    {"review_undo_decision", "review", B, "Undo decision", true},
    // Analysis and text reading
    {"review_analyze", "analysis", B, "Review analysis", true},
    {"review_read_text", "analysis", B, "Photo text", true},
    {"review_cancel_analysis", "shoot", H, "", true},
    // Automatic cull and finish
    {"auto_cull_preview", "finish", B, "Auto-cull preview", true},
    {"auto_cull_run", "finish", B, "Auto-cull", true},
    {"auto_cull_state", "finish", B, "Auto-cull state", true},
    {"finish_plan", "finish", B, "Finish plan", true},
    {"finish_run", "finish", B, "Finish", true},
    {"finish_undo", "finish", B, "Finish undo", true},
    {"finish_cancel", "finish", H, "", true},
    // Search
    {"search_words", "search", B, "Search by words", true},
    {"search_meaning", "search", B, "Search by meaning", true},
    {"search_warmup", "search", B, "Search warm-up", true},
    {"ai_taxonomy", "search", H, "", false},
    // Model pack and updates
    {"model_pack_status", "model_pack", H, "", true},
    {"update_check", "updates", A, "", false},
    {"update_install", "updates", A, "", false},
    // Faces and people
    {"faces_scan", "faces", B, "Face scan", true},
    {"faces_status", "faces", B, "Face status", true},
    {"faces_cancel", "faces", H, "", true},
    {"faces_clear", "faces", B, "Clear faces", true},
    {"persons_list", "faces", B, "People", true},
    {"persons_assets", "faces", B, "People photos", true},
    {"faces_of_asset", "faces", B, "Faces", true},
    {"person_remove_face", "faces", B, "Remove face", true},
    {"persons_merge", "faces", B, "Merge people", true},
    {"person_rename", "faces", B, "Rename person", true},
    // Menu
    {"menu_text_undo", "menu", H, "", false},
    // System and diagnostics
    {"pick_folder", "system", H, "", false},
    {"open_folder", "system", H, "", false},
    {"check_path_exists", "system", H, "", false},
    {"get_default_destination", "system", H, "", false},
    {"session_get_stats", "system", H, "", true},
    {"check_folder_permissions", "system", H, "", false},
    {"request_folder_permissions", "system", H, "", false},
    {"open_system_privacy_settings", "system", H, "", false},
    {"diagnostics_log_frontend_error", "system", H, "", false},
}};

constexpr std::array<std::string_view, 6> kEvents{kLibraryProgress, kAnalysisProgress,  kFacesProgress,
                                                  kFinishProgress,  kModelPackProgress, kMenuUndo};

// Runs a body and turns a fault escaping it into the failure its task label names.
Reply run_guarded(const Body& body, Call& call) {
    const auto& info = call.info();
    const std::string label = info.label.empty() ? std::string(info.name) : std::string(info.label);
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

const CommandInfo* find_command(std::string_view name) {
    for (const auto& info : kIndex)
        if (info.name == name) return &info;
    return nullptr;
}

std::span<const std::string_view> event_names() {
    return kEvents;
}

std::string unknown_command_text(std::string_view name) {
    return "command " + std::string(name) + " not found";
}

std::string state_missing_text(std::string_view name) {
    return "state not registered for command `" + std::string(name) + "`: the application is still starting";
}

CommandHandler::CommandHandler(Services services) : services_(std::move(services)) {}

CommandHandler::~CommandHandler() = default;

void CommandHandler::register_state(std::shared_ptr<AppState> state) {
    state_.store(std::move(state));
}

std::shared_ptr<AppState> CommandHandler::state() const {
    return state_.load();
}

bool CommandHandler::register_command(std::string_view name, Body body) {
    const CommandInfo* info = find_command(name);
    if (!info) return false;
    bodies_[info->name] = std::move(body);
    return true;
}

void CommandHandler::emit(std::string_view event, const std::string& payload_json) const {
    if (services_.events) services_.events->emit(event, payload_json);
}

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
    pool_.submit([this, info, &fn = body->second, text = std::string(args_json), reply = std::move(reply)] {
        auto args = Args::parse(info->name, text);
        if (auto* r = std::get_if<Rejection>(&args)) {
            reply(Reply::rejected(std::move(r->text)));
            return;
        }
        Call call(*info, std::move(std::get<Args>(args)), *this);
        reply(run_guarded(fn, call));
    });
}

Reply CommandHandler::invoke_and_wait(std::string_view name, std::string_view args_json) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    invoke(name, args_json, [promise](Reply r) { promise->set_value(std::move(r)); });
    return answer.get();
}

std::unique_ptr<CommandHandler> make_command_handler(Services services) {
    auto handler = std::make_unique<CommandHandler>(std::move(services));
    register_system_commands(*handler);
    register_library_commands(*handler);
    register_library_op_commands(*handler);
    register_shoot_commands(*handler);
    return handler;
}

}  // namespace corvane::desktop
