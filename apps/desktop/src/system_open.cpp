/*
 * Opens a file with the desktop's default application, or shows it in its folder, through GIO.
 * Both routes turn the path into a file URI first, and each returns nullopt on success or an
 * OpenFailure with a kind and a text. Revealing asks the file manager over the session bus and
 * falls back to opening the parent folder.
 */
#include <gio/gio.h>

#include <filesystem>

#include "corvane/desktop/commands.hpp"

namespace corvane::desktop {

namespace {

// Owns the GError that a GIO call fills in through its address. One instance serves one call,
// because GLib expects the pointer to be null beforehand.
struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error ? error->message : "unknown error"; }
    // GIO says "no application" as NOT_SUPPORTED: the desktop knows none for the file's type.
    std::string kind() const {
        // Error codes are numbered per domain, so the domain is tested before the code is read as
        // a GIO one.
        if (!error || error->domain != G_IO_ERROR) return "open_failed";
        switch (error->code) {
            case G_IO_ERROR_NOT_SUPPORTED:
                return "no_application";
            case G_IO_ERROR_NOT_FOUND:
                return "not_found";
            case G_IO_ERROR_PERMISSION_DENIED:
                return "permission_denied";
            case G_IO_ERROR_NO_SPACE:
                return "disk_full";
            default:
                return "open_failed";
        }
    }
    OpenFailure failure() const { return OpenFailure{kind(), text()}; }
};

std::optional<OpenFailure> file_uri(const std::string& path, std::string& uri) {
    GErrorText err;
    gchar* text = g_filename_to_uri(path.c_str(), nullptr, &err.error);
    if (!text) return err.failure();
    uri = text;
    g_free(text);
    return std::nullopt;
}

std::optional<OpenFailure> open_path(const std::string& path) {
    std::string uri;
    if (auto failure = file_uri(path, uri)) return failure;
    GErrorText err;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err.error)) return err.failure();
    return std::nullopt;
}

// FileManager1 shows the item selected in its folder; desktops without it get the folder opened.
std::optional<OpenFailure> reveal_path(const std::string& path) {
    std::string uri;
    if (auto failure = file_uri(path, uri)) return failure;
    GErrorText bus_err;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_err.error);
    if (bus) {
        // The null entry ends the array: the ^as format reads up to it.
        const gchar* uris[] = {uri.c_str(), nullptr};
        GErrorText call_err;
        // Blocks for at most 5000 ms. The error is not passed on, since the fallback below decides
        // the result.
        GVariant* answer = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &call_err.error);
        g_object_unref(bus);
        if (answer) {
            g_variant_unref(answer);
            return std::nullopt;
        }
    }
    // Reached with no bus or no answer. For /a/b.jpg this opens /a.
    return open_path(std::filesystem::path(path).parent_path().string());
}

}  // namespace

SystemOpener desktop_opener() {
    return SystemOpener{open_path, reveal_path};
}

}  // namespace corvane::desktop
