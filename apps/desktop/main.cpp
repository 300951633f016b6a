/*
 * Hands the command line, window runner and folder picker to run, returning its status.
 */
#include "corvane/desktop/lib.hpp"
#include "corvane/desktop/window.hpp"

int main(int argc, char** argv) {
    return corvane::desktop::run(argc, argv, corvane::desktop::run_window,
                                 corvane::desktop::loopback_folder_picker);
}
