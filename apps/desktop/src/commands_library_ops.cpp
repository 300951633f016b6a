// The commands through which the page changes the library on disk. The work and its journal are
// the library operations' own; these commands read the arguments, run it on the blocking pool with
// a reference of their own to the catalogue, and share the one flag that stops a transfer.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "corvane/core/library_ops/folders.hpp"
#include "corvane/core/library_ops/transfer.hpp"
#include "corvane/core/library_ops/undo.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/command_frame.hpp"
#include "corvane/platform/trash.hpp"

namespace corvane::desktop {

namespace {

namespace ops = core::library_ops;

Reply library_create_folder(Call& call) {
    CV_ARG(auto parent, read_path(call.args(), Key{"library_create_folder", "parent"}));
    CV_ARG(auto name, read_string(call.args(), Key{"library_create_folder", "name"}));
    CV_ARG(auto state, call.state());
    auto db = state->db;
    return reply_with(ops::create_folder(*db, parent, name));
}

Reply library_rename_folder(Call& call) {
    CV_ARG(auto path, read_path(call.args(), Key{"library_rename_folder", "path"}));
    CV_ARG(auto new_name, read_string(call.args(), Key{"library_rename_folder", "newName"}));
    CV_ARG(auto state, call.state());
    auto db = state->db;
    return reply_with(ops::rename_folder(*db, path, new_name));
}

// Every step of a transfer goes to the page as it happens. The payload keeps its member order, so
// it is sent as the text the progress writes itself.
core::file_ops::ProgressCallback progress_to(std::shared_ptr<EventSink> sink, core::file_ops::CancelFlag stop,
                                             const TestSeams& seams) {
    return [sink = std::move(sink), stop = std::move(stop),
            step = seams.transfer_step](const core::file_ops::TransferProgress& progress) {
        if (sink) sink->emit(kLibraryProgress, core::file_ops::progress_json_text(progress));
        if (step && stop) step(progress.files_done, progress.files_total, *stop);
    };
}

template <CommandName Command, class Work>
Reply transfer(Call& call, Work work) {
    CV_ARG(auto ids, read_string_list(call.args(), Key{Command.view(), "assetIds"}));
    CV_ARG(auto target, read_path(call.args(), Key{Command.view(), "target"}));
    CV_ARG(auto state, call.state());
    auto db = state->db;
    auto stop = state->transfer_cancel_flag;
    stop->store(false, std::memory_order_release);
    return reply_with(work(db, ids, target, stop, progress_to(call.services().events, stop, state->seams)));
}

Reply library_move_folder(Call& call) {
    CV_ARG(auto path, read_path(call.args(), Key{"library_move_folder", "path"}));
    CV_ARG(auto target, read_path(call.args(), Key{"library_move_folder", "target"}));
    auto clash = ops::folder_clash_from_json(call.args().find(Key{"library_move_folder", "clash"}));
    if (!clash) return Reply::rejected(call.args().reject("clash", clash.error().message).text);
    CV_ARG(auto state, call.state());
    auto db = state->db;
    auto stop = state->transfer_cancel_flag;
    stop->store(false, std::memory_order_release);
    return reply_with(ops::move_folder(*db, path, target, *clash, stop,
                                       progress_to(call.services().events, stop, state->seams)));
}

Reply library_move(Call& call) {
    return transfer<"library_move">(call, ops::move_to_folder);
}
Reply library_copy(Call& call) {
    return transfer<"library_copy">(call, ops::copy_to_folder);
}

// The freedesktop Trash, handed to the library operations, which know nothing of the platform.
ops::Trash system_trash() {
    return ops::Trash{[](const std::string& path) -> ops::TrashMove {
                          auto went = platform::move_to_trash(path);
                          if (!went) return {std::nullopt, went.error()};
                          return {went.value().string(), ""};
                      },
                      [](const std::string& trashed, const std::string& original) {
                          return platform::put_back_from_trash(trashed, original);
                      }};
}

Reply library_trash(Call& call) {
    CV_ARG(auto ids, read_string_list(call.args(), Key{"library_trash", "assetIds"}));
    CV_ARG(auto state, call.state());
    auto db = state->db;
    return reply_with(ops::move_to_trash(*db, system_trash(), ids));
}

Reply library_undo_operation(Call& call) {
    CV_ARG(auto id, read_string(call.args(), Key{"library_undo_operation", "operationId"}));
    CV_ARG(auto state, call.state());
    auto db = state->db;
    const auto change = core::ChangeLocks::try_hold(state->change_locks, core::operation_change_key(id));
    if (!change) return Reply::failed(core::busy("This change is already being undone"));
    return reply_with(ops::undo_operation(db, system_trash(), id));
}

// Answered at once, whether a transfer runs or not; the next transfer clears the flag as it starts.
Reply library_cancel(Call& call) {
    CV_ARG(auto state, call.state());
    core::log::info("corvane_desktop_lib::commands::library", "Library move or copy stopped by the user");
    state->transfer_cancel_flag->store(true, std::memory_order_release);
    return Reply::ok_json("null");
}

}  // namespace

void register_library_op_commands(CommandHandler& handler) {
    handler.register_command("library_create_folder", library_create_folder);
    handler.register_command("library_rename_folder", library_rename_folder);
    handler.register_command("library_move_folder", library_move_folder);
    handler.register_command("library_move", library_move);
    handler.register_command("library_copy", library_copy);
    handler.register_command("library_trash", library_trash);
    handler.register_command("library_undo_operation", library_undo_operation);
    handler.register_command("library_cancel", library_cancel);
}

}  // namespace corvane::desktop
