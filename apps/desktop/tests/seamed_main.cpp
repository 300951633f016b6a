// The program as the tests that start it run it: the real start, with the seams their CORVANE_TEST_*
// variables ask for. The real program reads none of them, so that no variable of a user's environment
// can hold, slow or redirect it.
//   CORVANE_TEST_TRANSFER_HOLD_AT=N  a transfer of more than N files waits after its Nth file until it is
//                                    stopped (at most a minute)
//   CORVANE_TEST_FINISH_STEP_DELAY_MS=MS, CORVANE_TEST_PACK_STEP_DELAY_MS=MS,
//   CORVANE_TEST_ANALYSIS_STEP_DELAY_MS=MS, CORVANE_TEST_FACE_SCAN_STEP_DELAY_MS=MS
//                                    each step of a finish, of a pack's install, of an analysis or of a
//                                    face scan takes MS longer
//   CORVANE_TEST_PAGE=test-pattern   the window shows the image scheme's test pattern in place of the page
//   CORVANE_TEST_STORAGE=JSON        the page's stored preferences, written before it starts
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>

#include "corvane/desktop/lib.hpp"
#include "corvane/desktop/window.hpp"

namespace {

using corvane::desktop::StartSeams;

std::chrono::milliseconds delay_from(const char* name) {
    const char* text = std::getenv(name);
    return std::chrono::milliseconds(text ? std::max(0, std::atoi(text)) : 0);
}

std::function<void()> sleeper(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return {};
    return [delay] { std::this_thread::sleep_for(delay); };
}

StartSeams seams_from_environment() {
    StartSeams seams;
    if (const char* text = std::getenv("CORVANE_TEST_TRANSFER_HOLD_AT")) {
        const uint64_t hold = std::strtoull(text, nullptr, 10);
        if (hold > 0) {
            seams.work.transfer_step = [hold](uint64_t done, uint64_t total, const std::atomic<bool>& stop) {
                if (done != hold || total <= hold) return;
                const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                while (!stop.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            };
        }
    }
    seams.work.finish_step = sleeper(delay_from("CORVANE_TEST_FINISH_STEP_DELAY_MS"));
    seams.work.pack_step = sleeper(delay_from("CORVANE_TEST_PACK_STEP_DELAY_MS"));
    seams.work.analysis_step = sleeper(delay_from("CORVANE_TEST_ANALYSIS_STEP_DELAY_MS"));
    seams.work.face_scan_step = sleeper(delay_from("CORVANE_TEST_FACE_SCAN_STEP_DELAY_MS"));
    const char* page = std::getenv("CORVANE_TEST_PAGE");
    seams.test_pattern_page = page && std::string_view(page) == "test-pattern";
    if (const char* storage = std::getenv("CORVANE_TEST_STORAGE")) seams.page_storage = storage;
    return seams;
}

}  // namespace

int main(int argc, char** argv) {
    return corvane::desktop::run(argc, argv, corvane::desktop::run_window,
                                 corvane::desktop::loopback_folder_picker, seams_from_environment());
}
