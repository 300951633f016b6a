// The desktop window: one GTK window holding a WebKitGTK web view that shows the embedded page
// under the app's own origin, answers its commands and the corvane:// image scheme, and sends it
// the backend's events. Declared without GTK types, so only the window's own sources see them.
#pragma once

#include <string_view>

#include "corvane/desktop/commands.hpp"

namespace corvane::desktop {

// Runs the window until it is closed; the exit status. Fails (non-zero) without a display.
int run_window(int argc, char** argv);

// The folder dialog of the loopback host: GTK's, on a thread of its own, where a display can be
// opened; elsewhere it fails with kNoFolderDialogText.
FolderPicker loopback_folder_picker();
inline constexpr std::string_view kNoFolderDialogText =
    "No folder dialog is available here: drop a folder onto the page instead";

// True when the environment names a display (DISPLAY or WAYLAND_DISPLAY).
bool display_available();

// Set to "test-pattern", the window shows a test page with the scheme's test pattern in place of
// the real page: the end-to-end test of the window reads its pixels from a screenshot.
inline constexpr const char* kTestPageVariable = "CORVANE_TEST_PAGE";
// A JSON object of the page's stored preferences ("corvane-" keys) written before the page starts, so that a
// test of the window can have it open a folder at start without a pointer or keyboard.
inline constexpr const char* kTestStorageVariable = "CORVANE_TEST_STORAGE";

}  // namespace corvane::desktop
