// The application's configuration, compiled into the program: its identity, the one window, the
// updater's settings and the bundle's icons. There is no configuration file to read at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/result.hpp"

namespace corvane::desktop {

struct SemanticVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    bool operator==(const SemanticVersion&) const = default;
};
// "MAJOR.MINOR.PATCH", each part a number without leading zeros.
core::Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct WindowConfig {
    std::string label;
    std::string entry;  // the page's file among the embedded files
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    std::string title;  // empty: the title bar shows no name
    // Off: files dropped on the window reach the page as HTML drag-and-drop events.
    bool shell_file_drop = false;
    bool resizable = true;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    // The Base64 text of a minisign public-key file; empty when this build was given none, and then
    // nothing downloaded can be verified, so nothing is installed.
    std::string public_key;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    SemanticVersion semantic_version;
    std::string identifier;
    std::string package_name;
    std::string description;
    std::string frontend_entry;
    std::vector<std::string> bundle_icons;
    WindowConfig window;
    UpdaterConfig updater;
};

// Builds the configuration from the compiled-in values; fails only if the version is not a
// semantic version.
core::Result<AppConfig> build_app_config();

// The 32 x 32 window icon as raw RGBA pixels (4,096 bytes).
std::vector<uint8_t> window_icon_rgba();

}  // namespace corvane::desktop
