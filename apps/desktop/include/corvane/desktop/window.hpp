// The desktop window: one GTK window holding a WebKitGTK web view that shows the embedded page
// under the app's own origin, answers its commands and the corvane:// image scheme, and sends it
// the backend's events. Declared without GTK types, so only the window's own sources see them.
#pragma once

#include <string_view>

#include "corvane/desktop/commands.hpp"

namespace corvane::desktop {

struct StartSeams;  // lib.hpp

// Runs the window until it is closed; the exit status. Fails (non-zero) without a display. The seams are
// those of a test (lib.hpp); a real start gives none.
int run_window(int argc, char** argv, const StartSeams& seams);

// The folder dialog of the loopback host: GTK's, on a thread of its own, where a display can be
// opened; elsewhere it fails with kNoFolderDialogText.
FolderPicker loopback_folder_picker();
inline constexpr std::string_view kNoFolderDialogText =
    "No folder dialog is available here: drop a folder onto the page instead";

// True when the environment names a display (DISPLAY or WAYLAND_DISPLAY).
bool display_available();

}  // namespace corvane::desktop
