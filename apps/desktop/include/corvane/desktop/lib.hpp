// Start-up: logging, then the set-up step that every host runs before it takes a command: the data
// directory, the catalogue, the shared state, registered with the command handler last.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvane/core/result.hpp"
#include "corvane/desktop/commands.hpp"
#include "corvane/desktop/loopback_host.hpp"
#include "corvane/desktop/protocol.hpp"

namespace corvane::desktop {

inline constexpr const char* kVersion = "0.6.0";

// Installs the log filter from CORVANE_LOG when it is set (even empty), else the default.
void init_logging();

struct SetupPaths {
    std::string data_dir;
    std::string catalogue;
    std::string thumbnails;
    std::string models;
    std::string search_model_dir;
};

SetupPaths paths_in(const std::string& data_dir);

// Builds the state and registers it with the handler; an error stops the start.
core::Result<std::shared_ptr<AppState>> setup(CommandHandler& handler, TestSeams seams = {});

// The image scheme as the loopback host asks for it: the decode threads the window uses, with the
// host's word on whether the connection still waits.
SchemeHandler served_images(std::shared_ptr<const protocol::SchemeContext> context);
// What of those needs no decode, answered at once on the host's thread.
SchemeAtOnce served_at_once(std::shared_ptr<const protocol::SchemeContext> context);
// A video's file by ranges, for the page's player.
SchemeFiles served_files(std::shared_ptr<const protocol::SchemeContext> context);

// Lets every thread share one malloc arena (unless MALLOC_ARENA_MAX says otherwise); call before
// any thread starts. `run` does so first.
void share_one_malloc_arena();

// What a test of the whole program has its start do; the real program (main.cpp) gives none, so that
// nothing it runs can be held, slowed or shown a test page by a variable of its environment.
struct StartSeams {
    TestSeams work;
    // The window shows a test page with the image scheme's test pattern in place of the real page: a
    // test of the window reads its pixels from a screenshot.
    bool test_pattern_page = false;
    // A JSON object of the page's stored preferences ("corvane-" keys) written before the page starts,
    // so that a test of the window can have it open a folder at start without a pointer or keyboard.
    std::optional<std::string> page_storage;
};

// The program: `corvane --serve [--port N]` serves over loopback HTTP, with the ready line alone on
// standard output and the log on standard error; without --serve it opens the desktop window
// (`window_main`) when a display exists, else says so and fails.
// `serve_picker` makes the folder dialog of the loopback host (none: the command says there is none).
using WindowMain = int (*)(int argc, char** argv, const StartSeams& seams);
using PickerFactory = FolderPicker (*)();
int run(int argc, char** argv, WindowMain window_main = nullptr, PickerFactory serve_picker = nullptr,
        const StartSeams& seams = {});

}  // namespace corvane::desktop
