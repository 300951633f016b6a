// The folder dialog of the loopback host. The host has no window and no GTK main loop of its own,
// so the first request starts one on a thread of its own (only where a display is named and GTK
// can open it); every dialog is then shown and answered on that thread, while the command waits.
#include <gtk/gtk.h>

#include <future>
#include <mutex>
#include <thread>

#include "corvane/desktop/window.hpp"

namespace corvane::desktop {

namespace {

struct Ask {
    std::string prompt;
    std::promise<std::optional<std::string>> chosen;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* ask = static_cast<Ask*>(data);
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            path = name;
            g_free(name);
        }
    }
    ask->chosen.set_value(std::move(path));
    g_object_unref(dialog);
}

gboolean show_dialog(gpointer data) {
    auto* ask = static_cast<Ask*>(data);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        ask->prompt.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), ask);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return G_SOURCE_REMOVE;
}

// True once GTK runs on its thread; false where there is no display to open.
bool gtk_thread_running() {
    static std::once_flag once;
    static bool running = false;
    std::call_once(once, [] {
        if (!display_available()) return;
        std::promise<bool> opened;
        auto ready = opened.get_future();
        // The thread lives as long as the process: GTK cannot be shut down and started again.
        std::thread([&opened] {
            const bool ok = gtk_init_check(nullptr, nullptr);
            opened.set_value(ok);
            if (ok) gtk_main();
        }).detach();
        running = ready.get();
    });
    return running;
}

}  // namespace

FolderPicker loopback_folder_picker() {
    return [](const std::string& prompt) -> core::Result<std::optional<std::string>> {
        if (!gtk_thread_running())
            return core::AppError::make(core::AppErrorCode::InternalError, std::string(kNoFolderDialogText));
        Ask ask{prompt, {}};
        auto chosen = ask.chosen.get_future();
        g_main_context_invoke(nullptr, show_dialog, &ask);
        // The user may take as long as they like; a cancel answers no folder.
        return chosen.get();
    };
}

}  // namespace corvane::desktop
