// The only source that includes GTK and WebKit.
#include "corvane/desktop/window.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/core/log.hpp"
#include "corvane/desktop/app_config.hpp"
#include "corvane/desktop/commands.hpp"
#include "corvane/desktop/lib.hpp"
#include "corvane/desktop/loopback_host.hpp"
#include "corvane/desktop/protocol.hpp"
#include "corvane/desktop/script_message.hpp"
#include "corvane/desktop/web_files.hpp"

namespace corvane::desktop {

namespace {

constexpr const char* kTarget = "corvane_desktop_lib::window";

// ---- ownership of GLib things ----

struct ObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

template <class T>
GObjectPtr<T> adopt(T* p) {
    return GObjectPtr<T>(p);
}
template <class T>
GObjectPtr<T> share(T* p) {
    return GObjectPtr<T>(static_cast<T*>(g_object_ref(p)));
}

struct Free {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, Free>;

struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* r) const {
        if (r) webkit_script_message_reply_unref(r);
    }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

// Runs `work` on the main thread (at once when already there).
void on_main_thread(std::function<void()> work) {
    auto* job = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- the shell: lives on the main thread for the whole run ----

struct Shell {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;  // owned by the window; null once it is destroyed
    std::unique_ptr<CommandHandler> handler;
    std::shared_ptr<protocol::SchemeContext> images;
    PageFiles page;
    bool test_page = false;
    // WebKit's media player reads no custom scheme (only blob, data, file, http and https): the viewer plays
    // a video over a host of the window's own on 127.0.0.1, which serves no page, only videos' files by
    // ranges, to whoever holds its token.
    std::unique_ptr<LoopbackHost> videos;
    // The videos' host answers no command: the window's page sends its commands through the script
    // handler, and a token that leaks through a video's address must open nothing but videos.
    std::unique_ptr<CommandHandler> no_commands;
};

Shell* g_shell = nullptr;

// Events come from any thread; the page is only touched on the main thread.
class WindowEvents : public EventSink {
  public:
    void emit(std::string_view event, const std::string& payload_json) override {
        on_main_thread([script = event_script(event, payload_json)] {
            if (!g_shell || !g_shell->view) return;
            webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        });
    }
};

// ---- answers of the two schemes ----

void finish(WebKitURISchemeRequest* request, int status, const std::vector<protocol::Header>& headers,
            std::string_view body) {
    auto bytes = g_bytes_new(body.data(), body.size());
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    // Setting the headers replaces the content type, so it travels among them.
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& h : headers)
        soup_message_headers_append(soup_headers, h.name.c_str(), h.value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// WebKit holds a scheme request for as long as the page wants its picture and lets it go when the
// page drops it (a card scrolled past, its source cleared). A weak reference tells the decode
// threads which requests still have a page waiting; the one that begins takes a strong reference,
// which goes back to the main thread with the answer, so that no WebKit object is ever released on
// a decode thread.
struct PendingImage {
    explicit PendingImage(WebKitURISchemeRequest* request) { g_weak_ref_init(&weak, request); }
    ~PendingImage() { g_weak_ref_clear(&weak); }
    PendingImage(const PendingImage&) = delete;
    PendingImage& operator=(const PendingImage&) = delete;

    GObjectPtr<WebKitURISchemeRequest> strong() {
        return GObjectPtr<WebKitURISchemeRequest>(
            static_cast<WebKitURISchemeRequest*>(g_weak_ref_get(&weak)));
    }

    GWeakRef weak;
    std::mutex mutex;
    GObjectPtr<WebKitURISchemeRequest> held;
};

void answer_image(WebKitURISchemeRequest* request, gpointer) {
    if (!g_shell) return;
    auto pending = std::make_shared<PendingImage>(request);
    const auto still_wanted = [pending] {
        auto held = pending->strong();
        if (!held) return false;
        std::lock_guard lock(pending->mutex);
        pending->held = std::move(held);
        return true;
    };
    protocol::spawn_decode(
        g_shell->images, webkit_uri_scheme_request_get_uri(request),
        [pending](protocol::Response r) {
            on_main_thread([pending, r = std::move(r)] {
                GObjectPtr<WebKitURISchemeRequest> held;
                {
                    std::lock_guard lock(pending->mutex);
                    held = std::move(pending->held);
                }
                if (!held) return;
                // WebKit lets a request go once it stops it, here during the decode: then ours was the
                // last reference, the request ends with it, and the answer has nobody to go to.
                held.reset();
                const auto live = pending->strong();
                if (!live) return;
                finish(live.get(), r.status, r.headers,
                       std::string_view(reinterpret_cast<const char*>(r.body.data()), r.body.size()));
            });
        },
        protocol::Asker{still_wanted, {}});
}

constexpr const char* kTestPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Corvane test pattern</title></head>"
    "<body style=\"margin:0;background:#ff00ff\">"
    "<img src=\"corvane://test-pattern/\" width=\"160\" height=\"160\" "
    "style=\"position:absolute;left:40px;top:40px\"></body></html>";

void answer_app(WebKitURISchemeRequest* request, gpointer) {
    if (!g_shell) return;
    const auto file = app_file_of(webkit_uri_scheme_request_get_uri(request));
    if (file && g_shell->test_page && *file == "__test/test-pattern.html") {
        finish(request, 200, {{"Content-Type", "text/html; charset=utf-8"}}, kTestPage);
        return;
    }
    const auto found = file ? g_shell->page.find(*file) : g_shell->page.end();
    if (found == g_shell->page.end()) {
        finish(request, 404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Not found");
        return;
    }
    finish(request, 200, {{"Content-Type", found->second.content_type}, {"Cache-Control", "no-cache"}},
           found->second.body);
}

// ---- commands ----

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer) {
    ReplyPtr held(webkit_script_message_reply_ref(reply));
    auto context = share(jsc_value_get_context(value));
    auto send = [held = std::shared_ptr<WebKitScriptMessageReply>(held.release(), ReplyUnref{}),
                 context =
                     std::shared_ptr<JSCContext>(context.release(), ObjectUnref{})](const ScriptReply& r) {
        if (r.ok) {
            auto result = adopt(jsc_value_new_from_json(context.get(), r.text.c_str()));
            webkit_script_message_reply_return_value(held.get(), result.get());
        } else {
            webkit_script_message_reply_return_error_message(held.get(), r.text.c_str());
        }
    };
    // Only the app's own page may command the backend.
    const char* page_uri = g_shell && g_shell->view ? webkit_web_view_get_uri(g_shell->view) : nullptr;
    if (!page_uri || !is_app_uri(page_uri)) {
        send(ScriptReply{false, "Commands are answered only for Corvane's own page"});
        return TRUE;
    }
    GCharPtr json(jsc_value_to_json(value, 0));
    auto message = read_script_message(json ? json.get() : "");
    if (auto* refused = std::get_if<std::string>(&message)) {
        send(ScriptReply{false, *refused});
        return TRUE;
    }
    const auto& call = std::get<ScriptCall>(message);
    g_shell->handler->invoke(call.cmd, call.args_json,
                             [send](Reply r) { on_main_thread([send, r = script_reply(r)] { send(r); }); });
    return TRUE;
}

// ---- navigation ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The page never leaves its own origin, and never opens another window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !is_app_uri(uri)) {
        core::log::warn(kTarget, "Refused navigation away from the app", {{"uri", uri ? uri : ""}});
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// ---- the Edit menu ----

constexpr const char* kMenuTarget = "corvane_desktop_lib::menu";

// Edit → Undo does not undo by itself: the page decides what to undo (its last decision, or the
// typing in a focused text field, which it asks for with menu_text_undo).
void send_menu_undo() {
    if (!g_shell || !g_shell->handler) {
        core::log::warn(kMenuTarget, "Could not send Edit → Undo to the page", {{"error", "no window"}});
        return;
    }
    g_shell->handler->emit("menu:undo", "null");
}

void run_editing_command(const char* command) {
    if (g_shell && g_shell->view) webkit_web_view_execute_editing_command(g_shell->view, command);
}

GtkWidget* edit_item(GtkWidget* menu, const char* label, guint key, GCallback activate) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
    // The shortcut is shown beside the item; Undo's is handled by the window's key handler, the
    // others stay with the web view, which already cuts, copies, pastes and selects.
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, GDK_CONTROL_MASK);
    g_signal_connect(item, "activate", activate, nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

// A menu bar with the Edit menu of our own: Undo first (it reaches the page), then the web view's
// own editing commands.
GtkWidget* build_menu_bar() {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkWidget* edit = gtk_menu_item_new_with_mnemonic("_Edit");
    GtkWidget* menu = gtk_menu_new();
    edit_item(menu, "_Undo", GDK_KEY_z, G_CALLBACK(+[](GtkMenuItem*, gpointer) { send_menu_undo(); }));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    edit_item(menu, "Cu_t", GDK_KEY_x,
              G_CALLBACK(+[](GtkMenuItem*, gpointer) { run_editing_command(WEBKIT_EDITING_COMMAND_CUT); }));
    edit_item(menu, "_Copy", GDK_KEY_c,
              G_CALLBACK(+[](GtkMenuItem*, gpointer) { run_editing_command(WEBKIT_EDITING_COMMAND_COPY); }));
    edit_item(menu, "_Paste", GDK_KEY_v,
              G_CALLBACK(+[](GtkMenuItem*, gpointer) { run_editing_command(WEBKIT_EDITING_COMMAND_PASTE); }));
    edit_item(menu, "Select _All", GDK_KEY_a, G_CALLBACK(+[](GtkMenuItem*, gpointer) {
                  run_editing_command(WEBKIT_EDITING_COMMAND_SELECT_ALL);
              }));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(edit), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), edit);
    return bar;
}

// Ctrl+Z on the physical Z key, whatever the keyboard layout (a Ukrainian layout types я there).
bool is_undo_key(const GdkEventKey* event) {
    const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
    if (mods != GDK_CONTROL_MASK) return false;
    guint keyval = 0;
    if (!gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(gdk_display_get_default()),
                                             event->hardware_keycode, static_cast<GdkModifierType>(0), 0,
                                             &keyval, nullptr, nullptr, nullptr))
        keyval = event->keyval;
    return gdk_keyval_to_lower(keyval) == GDK_KEY_z;
}

// Ctrl+Z is the Edit menu's, before the page sees it, so that one press undoes one thing; every other
// key goes to the page first, and only keys it leaves go to the window's own shortcuts.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
    if (is_undo_key(event)) {
        send_menu_undo();
        return TRUE;
    }
    if (gtk_window_propagate_key_event(GTK_WINDOW(widget), event)) return TRUE;
    return FALSE;
}

// ---- the folder dialog ----

core::Result<std::optional<std::string>> pick_folder_dialog(const std::string& prompt) {
    if (!g_main_context_is_owner(g_main_context_default()))
        return core::AppError::make(core::AppErrorCode::InternalError,
                                    "The folder dialog opens only on the main thread");
    auto dialog =
        adopt(gtk_file_chooser_native_new(prompt.c_str(), g_shell ? GTK_WINDOW(g_shell->window) : nullptr,
                                          GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT) return std::nullopt;
    GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog.get())));
    if (!path) return std::nullopt;
    return std::optional<std::string>(path.get());
}

// ---- start ----

// The configuration is built on a thread of its own with an 8 MiB stack, before the event loop.
core::Result<AppConfig> config_on_helper_thread() {
    struct Job {
        std::optional<core::Result<AppConfig>> result;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            static_cast<Job*>(data)->result.emplace(build_app_config());
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return build_app_config();
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

}  // namespace

int run_window(int argc, char** argv, const StartSeams& seams) {
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "corvane: cannot open the display; run `corvane --serve` to use Corvane in a browser"
                  << std::endl;
        return 1;
    }
    auto config = config_on_helper_thread();
    if (!config) {
        std::cerr << "corvane: " << config.error().text() << std::endl;
        return 1;
    }
    auto page = embedded_page();
    if (!page) {
        std::cerr << "corvane: " << page.error().text() << std::endl;
        return 1;
    }

    static Shell shell;
    g_shell = &shell;
    shell.page = std::move(*page);
    shell.test_page = seams.test_pattern_page;
    shell.handler = make_command_handler(
        Services{std::make_shared<WindowEvents>(), desktop_opener(), pick_folder_dialog, [] {
                     // The command is answered on the main thread, where WebKit's editor must be called.
                     on_main_thread([] {
                         core::log::debug(kMenuTarget, "Undoing the typing in the page");
                         run_editing_command(WEBKIT_EDITING_COMMAND_UNDO);
                     });
                 }});
    shell.images = std::make_shared<protocol::SchemeContext>(std::string(kAppOrigin));
    auto state = setup(*shell.handler, seams.work);
    if (!state) {
        std::cerr << "corvane: start-up failed: " << state.error().text() << std::endl;
        return 1;
    }
    shell.images->register_state(protocol::ImageState{(*state)->db, (*state)->thumbnails});

    // Web storage (the page's preferences) lives in the data directory beside the catalogue.
    const std::string web_data =
        (std::filesystem::path((*state)->thumbnails_dir).parent_path() / "webview").string();
    auto data_manager =
        adopt(webkit_website_data_manager_new("base-data-directory", web_data.c_str(), "base-cache-directory",
                                              (web_data + "/cache").c_str(), nullptr));
    auto context = adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    for (const char* scheme : {"corvane", "corvane-app"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context.get(), "corvane", answer_image, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context.get(), std::string(kAppScheme).c_str(), answer_app,
                                           nullptr, nullptr);

    const std::string video_token = random_token();
    shell.no_commands = std::make_unique<CommandHandler>(Services{});
    shell.videos = std::make_unique<LoopbackHost>(*shell.no_commands, std::make_shared<EventHub>(),
                                                  video_token, PageFiles{}, SchemeHandler{}, SchemeAtOnce{},
                                                  served_files(shell.images));
    const auto video_port = shell.videos->start(0);
    if (!video_port) core::log::warn(kTarget, "No host for the viewer's videos: they will not play here", {});
    auto content = adopt(webkit_user_content_manager_new());
    g_signal_connect(content.get(), "script-message-with-reply-received::corvane",
                     G_CALLBACK(on_script_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "corvane", nullptr);
    if (video_port) {
        const nlohmann::json videos = {
            {"base", "http://127.0.0.1:" + std::to_string(*video_port) + "/corvane/video/"},
            {"token", video_token}};
        const std::string script = "window.__corvaneVideos = Object.freeze(" + videos.dump() + ");";
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), user_script);
        webkit_user_script_unref(user_script);
    }
    if (seams.page_storage) {
        const auto entries = nlohmann::json::parse(*seams.page_storage, nullptr, false);
        if (!entries.is_object()) {
            std::cerr << "corvane: the page's stored preferences are not a JSON object" << std::endl;
            return 1;
        }
        // Dumped as ASCII, the object is a literal of the script whatever the texts hold.
        const std::string script =
            "(() => { const seed = " + entries.dump(-1, ' ', true) +
            "; for (const [k, v] of Object.entries(seed)) if (k.startsWith('corvane-')) "
            "localStorage.setItem(k, String(v)); })();";
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), user_script);
        webkit_user_script_unref(user_script);
    }

    shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                              "user-content-manager", content.get(), nullptr));
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("CORVANE_DEVTOOLS") != nullptr);

    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(shell.window);
    // Linux window managers show the title in task switchers, so the product name stands there.
    gtk_window_set_title(window, config->product_name.c_str());
    gtk_window_set_default_size(window, config->window.width, config->window.height);
    GdkGeometry hints{};
    hints.min_width = config->window.min_width;
    hints.min_height = config->window.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, config->window.resizable);
    {
        const auto rgba = window_icon_rgba();
        GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
        auto icon = adopt(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
        g_bytes_unref(bytes);
        gtk_window_set_icon(window, icon.get());
    }
    g_signal_connect(shell.window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
    g_signal_connect(shell.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         g_shell->view = nullptr;
                         gtk_main_quit();
                     }),
                     nullptr);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(column), build_menu_bar(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(shell.view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(shell.window), column);

    const std::string start =
        std::string(kAppOrigin) + (shell.test_page ? "/__test/test-pattern.html" : "/index.html");
    if (shell.test_page) core::log::info(kTarget, "Showing the test pattern page", {{"uri", start}});
    webkit_web_view_load_uri(shell.view, start.c_str());
    gtk_widget_show_all(shell.window);
    gtk_widget_grab_focus(GTK_WIDGET(shell.view));
    gtk_main();
    shell.videos.reset();
    shell.no_commands.reset();
    return 0;
}

}  // namespace corvane::desktop
