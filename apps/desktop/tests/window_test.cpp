// The program's window under a virtual X server (the seamed program, where a test needs its test page
// or stored preferences): it opens, loads its test page under the app origin, and shows the
// corvane:// test pattern, read back from a screenshot of the screen.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/library/roots.hpp"
#include "corvane/desktop/data_dir.hpp"
#include "desktop_support.hpp"

extern char** environ;

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::optional<std::string> find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        const fs::path p = fs::path(dir) / name;
        if (access(p.c_str(), X_OK) == 0) return p.string();
    }
    return std::nullopt;
}

// A child in a process group of its own, so that ending it also ends what it started (the web
// process, the session bus); ended with SIGKILL when the test is done.
class Child {
  public:
    // Open descriptors without close-on-exec (such as Xvfb's -displayfd pipe) are inherited.
    Child(std::vector<std::string> argv, const std::vector<std::string>& env,
          const std::string& log = "/dev/null") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<char*> args, envp;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> env_text = env;
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }
    // Waits on the child's end itself (its process descriptor turns readable when it exits), at most
    // `timeout`; answers whether it has ended.
    bool wait_for_end(std::chrono::milliseconds timeout) {
        if (pid_ <= 0) return true;
        struct Descriptor {
            int fd;
            ~Descriptor() {
                if (fd >= 0) ::close(fd);
            }
        } exited{static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))};
        if (exited.fd < 0) return !running();
        const auto deadline = Clock::now() + timeout;
        pollfd p{exited.fd, POLLIN, 0};
        while (Clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1)));
            if (ready > 0 || (ready < 0 && errno != EINTR)) break;
        }
        return !running();
    }
    int exit_status() const { return exit_status_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int exit_status_ = -1;
};

// Runs a program to its end within `timeout`; 0 once it has ended, -1 when it had to be stopped.
int run_to_end(std::vector<std::string> argv, const std::vector<std::string>& env,
               std::chrono::seconds timeout) {
    Child child(std::move(argv), env);
    return child.wait_for_end(timeout) ? 0 : -1;
}

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// A binary PPM (P6, maximum 255) as ImageMagick writes it.
std::optional<Picture> read_ppm(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int max = 0;
    Picture p;
    if (!(in >> magic >> p.width >> p.height >> max) || magic != "P6" || max != 255) return std::nullopt;
    in.get();
    p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
    if (!in.read(reinterpret_cast<char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size())))
        return std::nullopt;
    return p;
}

bool is(const unsigned char* px, int r, int g, int b) {
    return px[0] == r && px[1] == g && px[2] == b;
}

// Where the pattern's frame (sky blue) begins: the top-left pixel of a 160 x 160 pattern whose
// frame, checkerboard and magenta surroundings all read back exactly. None while it is not shown.
std::optional<std::pair<int, int>> find_pattern(const Picture& p) {
    for (int y = 1; y + 160 < p.height; ++y) {
        for (int x = 1; x + 160 < p.width; ++x) {
            if (!is(p.at(x, y), 56, 189, 248) || is(p.at(x - 1, y), 56, 189, 248) ||
                is(p.at(x, y - 1), 56, 189, 248))
                continue;
            bool whole = is(p.at(x + 159, y + 159), 56, 189, 248) && is(p.at(x + 2, y + 157), 56, 189, 248) &&
                         is(p.at(x - 1, y - 1), 255, 0, 255) && is(p.at(x + 160, y + 160), 255, 0, 255);
            // Squares of 16 pixels from the pattern's own corner: even ones lighter, odd ones darker.
            for (int cy = 8; whole && cy < 152; cy += 16)
                for (int cx = 8; whole && cx < 152; cx += 16) {
                    const bool dark = ((cx / 16) + (cy / 16)) % 2 == 1;
                    whole =
                        dark ? is(p.at(x + cx, y + cy), 15, 23, 42) : is(p.at(x + cx, y + cy), 30, 41, 59);
                }
            if (whole) return std::make_pair(x, y);
        }
    }
    return std::nullopt;
}

// How long the events these tests wait on may take on a busy machine (a start of the window under a load of
// 40 took 20 s). The bounds only end a test whose event never comes; a test never waits for them otherwise.
constexpr std::chrono::seconds kPatience{180};
// A tool run once (a screenshot, a key sent) is given this long before it counts as hung.
constexpr std::chrono::seconds kToolPatience{60};

TEST(DesktopWindow, WithoutADisplayTheProgramSaysSoAndFails) {
    test::TempDir scratch;
    Child app({CORVANE_PROGRAM}, {"HOME=" + scratch.str(), "XDG_DATA_HOME=" + scratch.file("xdg")},
              scratch.file("corvane.log"));
    ASSERT_TRUE(app.wait_for_end(kPatience));
    EXPECT_NE(app.exit_status(), 0);
    std::ifstream log_file(scratch.file("corvane.log"));
    std::stringstream log;
    log << log_file.rdbuf();
    EXPECT_NE(log.str().find("no display"), std::string::npos) << log.str();
}

// The programs a test of the window runs: the virtual X server, a session bus for WebKit, and the screenshot
// tool.
struct WindowTools {
    std::string xvfb, session, import;
};

std::optional<WindowTools> window_tools() {
    const auto xvfb = find_program("Xvfb");
    const auto session = find_program("dbus-run-session");
    const auto import = find_program("import");
    if (!xvfb || !session || !import) return std::nullopt;
    return WindowTools{*xvfb, *session, *import};
}

// A virtual X server on a display of its own choosing; `display` is empty when it could not start.
struct VirtualDisplay {
    std::unique_ptr<Child> server;
    std::string display;
};

VirtualDisplay start_virtual_display(const std::string& xvfb, test::TempDir& scratch) {
    VirtualDisplay v;
    // Xvfb picks a free display and writes its number to the pipe once it accepts clients. Without
    // -noreset it resets whenever its last client leaves, as each screenshot does before the program has
    // connected, and a client that connects during a reset is dropped: the program then cannot open the
    // display.
    int ready[2];
    if (pipe(ready) != 0) return v;
    const std::string fd_text = std::to_string(ready[1]);
    v.server = std::make_unique<Child>(
        std::vector<std::string>{xvfb, "-displayfd", fd_text, "-screen", "0", "1280x900x24", "-noreset",
                                 "-nolisten", "tcp", "-auth", scratch.file("xauth-none")},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, scratch.file("xvfb.log"));
    close(ready[1]);
    std::string number;
    const auto started = Clock::now();
    while (number.find('\n') == std::string::npos && Clock::now() - started < kToolPatience) {
        pollfd pfd{ready[0], POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0) continue;
        char buf[32];
        const ssize_t n = read(ready[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    close(ready[0]);
    if (number.find('\n') != std::string::npos && v.server->running())
        v.display = ":" + number.substr(0, number.find('\n'));
    return v;
}

std::vector<std::string> window_env(const std::string& display, test::TempDir& scratch) {
    return {"DISPLAY=" + display, "XDG_DATA_HOME=" + scratch.file("xdg"), "HOME=" + scratch.str(),
            "XDG_RUNTIME_DIR=" + scratch.str(), "PATH=/usr/bin:/bin",
            "CORVANE_LOG=info,corvane_desktop_lib::protocol=debug",
            // The software renderer: a virtual display has no GPU.
            "LIBGL_ALWAYS_SOFTWARE=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
}

std::string read_log(const std::string& path) {
    std::ifstream log_file(path);
    std::stringstream log;
    log << log_file.rdbuf();
    return log.str();
}

// Screenshots of the whole screen until `seen` finds what it looks for in one, or the time is up.
template <typename Seen>
auto watch_screen(const std::string& import, const std::string& display, const std::vector<std::string>& env,
                  test::TempDir& scratch, Child& app, Seen seen) -> decltype(seen(std::declval<Picture>())) {
    const fs::path shot = scratch.path() / "screen.ppm";
    decltype(seen(std::declval<Picture>())) found{};
    const auto deadline = Clock::now() + kPatience;
    while (!found && Clock::now() < deadline && app.running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        fs::remove(shot);
        if (run_to_end(
                {import, "-display", display, "-window", "root", "-depth", "8", "ppm:" + shot.string()}, env,
                kToolPatience) != 0)
            continue;
        if (auto picture = read_ppm(shot)) found = seen(*picture);
    }
    // The last screen stays for whoever reads a failure.
    if (!found && fs::exists(shot)) {
        std::error_code ec;
        fs::copy_file(shot, fs::path(::testing::TempDir()) / "corvane-window-last.ppm",
                      fs::copy_options::overwrite_existing, ec);
    }
    return found;
}

// A catalogue that already knows the folder as a library root: the page then reopens it at start, as it
// does for a photographer who chose so.
void add_library_root(test::TempDir& scratch, const fs::path& folder) {
    const fs::path data = fs::path(scratch.file("xdg")) / kBundleIdentifier;
    auto db = core::db::Database::open((data / core::db::kCatalogueFileName).string());
    ASSERT_TRUE(db) << db.error().text();
    auto root = core::library::add_root(**db, folder.string());
    ASSERT_TRUE(root) << root.error().text();
}

TEST(DesktopWindow, ShowsTheTestPatternThroughTheImageScheme) {
    const auto tools = window_tools();
    if (!tools) GTEST_SKIP() << "Xvfb, dbus-run-session or ImageMagick's import is not installed";

    test::TempDir scratch;
    auto screen = start_virtual_display(tools->xvfb, scratch);
    if (screen.display.empty()) GTEST_SKIP() << "Xvfb could not start a virtual display here";

    auto env = window_env(screen.display, scratch);
    env.push_back("CORVANE_TEST_PAGE=test-pattern");
    Child app({tools->session, "--", CORVANE_SEAMED_PROGRAM}, env, scratch.file("corvane.log"));
    ASSERT_GT(app.pid(), 0);

    const auto found = watch_screen(tools->import, screen.display, env, scratch, app, find_pattern);
    const std::string log = read_log(scratch.file("corvane.log"));
    ASSERT_TRUE(found) << "the test pattern never appeared on the screen; the program's log:\n" << log;
    // The test page places the pattern 40 pixels from the page's corner, inside the window.
    EXPECT_GE(found->first, 40);
    EXPECT_GE(found->second, 40);
    EXPECT_NE(log.find("corvane://test-pattern/"), std::string::npos);
}

// The colour of every photo of the library test; thumbnails of a flat picture keep it within a few steps.
constexpr int kPhotoColour[3] = {236, 32, 148};

bool near_photo_colour(const unsigned char* px) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(px[c] - kPhotoColour[c]) > 14) return false;
    return true;
}

// The thumbnails of the grid as they lie on the screen: bands of rows, each holding the same number
// (at least two) of wide runs of the photos' colour. Gives the bands' card counts, top to bottom.
std::optional<std::vector<int>> find_grid(const Picture& p) {
    std::vector<int> bands;
    int band_cards = 0, band_rows = 0;
    auto close_band = [&] {
        // A band of cards is tall: a run of 50 rows, not a line of text or a border.
        if (band_rows >= 50) bands.push_back(band_cards);
        band_cards = 0;
        band_rows = 0;
    };
    for (int y = 0; y < p.height; ++y) {
        int runs = 0;
        for (int x = 0, run = 0; x <= p.width; ++x) {
            if (x < p.width && near_photo_colour(p.at(x, y))) {
                ++run;
                continue;
            }
            if (run >= 60) ++runs;
            run = 0;
        }
        if (runs >= 2 && (band_rows == 0 || runs == band_cards)) {
            band_cards = runs;
            ++band_rows;
        } else {
            close_band();
        }
    }
    close_band();
    if (bands.size() < 2) return std::nullopt;
    return bands;
}

TEST(DesktopWindow, ShowsTheLibraryBrowserWithTheGridOfAFolder) {
    const auto tools = window_tools();
    if (!tools) GTEST_SKIP() << "Xvfb, dbus-run-session or ImageMagick's import is not installed";

    test::TempDir scratch;
    // A library of one folder with eight flat photos.
    const fs::path shoot = scratch.path() / "Shoot";
    fs::create_directories(shoot);
    image::Pixels flat{640, 480, 3, {}};
    flat.data.resize(640 * 480 * 3);
    for (size_t i = 0; i < flat.data.size(); ++i)
        flat.data[i] = static_cast<uint8_t>(kPhotoColour[i % 3]);
    const auto jpeg = test::encode(flat, "jpg");
    for (int i = 1; i <= 8; ++i) {
        std::ofstream out(shoot / ("IMG_" + std::to_string(1000 + i) + ".jpg"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }
    ASSERT_NO_FATAL_FAILURE(add_library_root(scratch, shoot));

    auto screen = start_virtual_display(tools->xvfb, scratch);
    if (screen.display.empty()) GTEST_SKIP() << "Xvfb could not start a virtual display here";
    auto env = window_env(screen.display, scratch);
    const nlohmann::json storage = {{"corvane-browser-reopen-last", "true"},
                                    {"corvane-browser-last-path", shoot.string()},
                                    {"corvane-browser-mode", "grid"},
                                    // Small cards, so that all eight fit in the window's first screen.
                                    {"corvane-browser-card", "120"}};
    env.push_back("CORVANE_TEST_STORAGE=" + storage.dump());
    Child app({tools->session, "--", CORVANE_SEAMED_PROGRAM}, env, scratch.file("corvane.log"));
    ASSERT_GT(app.pid(), 0);

    // Thumbnails arrive one by one: the grid is complete once all eight show.
    std::optional<std::vector<int>> last;
    const auto grid = watch_screen(tools->import, screen.display, env, scratch, app,
                                   [&](const Picture& p) -> std::optional<std::vector<int>> {
                                       last = find_grid(p);
                                       int cards = 0;
                                       for (int n : last.value_or(std::vector<int>{}))
                                           cards += n;
                                       if (cards < 8) return std::nullopt;
                                       return last;
                                   });
    const std::string log = read_log(scratch.file("corvane.log"));
    ASSERT_TRUE(grid) << "no grid of eight thumbnails appeared on the screen (" << (last ? last->size() : 0)
                      << " bands of cards seen); the program's log:\n"
                      << log;
    // Eight photos in rows of equal width: every band but the last is full, and together they hold all eight.
    int cards = 0;
    for (int n : *grid)
        cards += n;
    EXPECT_EQ(cards, 8);
    EXPECT_GE(grid->front(), grid->back());
    // The thumbnails came through the image scheme from the thumbnail cache.
    const fs::path thumbnails = fs::path(scratch.file("xdg")) / kBundleIdentifier / "thumbnails";
    EXPECT_TRUE(fs::exists(thumbnails)) << log;
}

// The photographer's view of a turned camera photo in the desktop window: a 3000 x 2000 JPEG whose EXIF
// orientation 6 stands it upright (green above blue once turned), beside a flat magenta photo whose grid card
// lies under the viewer. The viewer must show the photo itself, upright at its own aspect, over an overlay
// through which nothing of the browser behind it shows.
constexpr int kTurnedTop[3] = {40, 200, 60}, kTurnedBottom[3] = {40, 60, 200};
// The page's accent colour, in which a focused card's ring is drawn.
constexpr int kAccent[3] = {10, 132, 255};

bool near(const unsigned char* px, const int (&colour)[3], int tolerance = 24) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(px[c] - colour[c]) > tolerance) return false;
    return true;
}

// A band of rows in which every row holds one run of the colour at least `min_run` wide.
struct Band {
    int top = -1, bottom = -1, left = 0, right = 0;
    bool found() const { return top >= 0; }
    int height() const { return bottom - top + 1; }
    int width() const { return right - left + 1; }
};

Band find_band(const Picture& p, const int (&colour)[3], int min_run) {
    Band best, current;
    for (int y = 0; y < p.height; ++y) {
        int run_left = -1, widest = 0, widest_left = 0;
        for (int x = 0; x <= p.width; ++x) {
            if (x < p.width && near(p.at(x, y), colour)) {
                if (run_left < 0) run_left = x;
                continue;
            }
            if (run_left >= 0 && x - run_left > widest) widest = x - run_left, widest_left = run_left;
            run_left = -1;
        }
        if (widest >= min_run) {
            // Rounded corners shorten the first and last rows: the band is as wide as its widest row.
            if (!current.found()) current = Band{y, y, widest_left, widest_left + widest - 1};
            if (widest > current.width())
                current.left = widest_left, current.right = widest_left + widest - 1;
            current.bottom = y;
        } else if (current.found()) {
            if (current.height() > best.height() || !best.found()) best = current;
            current = Band{};
        }
    }
    if (current.found() && (!best.found() || current.height() > best.height())) best = current;
    return best;
}

// Where a small upright card of the turned photo lies in the grid: the middle of its green half.
std::optional<std::pair<int, int>> find_turned_card(const Picture& p) {
    const Band top = find_band(p, kTurnedTop, 20);
    if (!top.found() || top.height() < 20) return std::nullopt;
    return std::make_pair((top.left + top.right) / 2, (top.top + top.bottom) / 2);
}

struct ViewedPhoto {
    Band top, bottom;
};

// The viewed photo: a large green band right above a blue one of the same width.
std::optional<ViewedPhoto> find_viewed_photo(const Picture& p) {
    const Band top = find_band(p, kTurnedTop, 150);
    const Band bottom = find_band(p, kTurnedBottom, 150);
    if (!top.found() || !bottom.found() || top.height() < 150 || std::abs(bottom.top - top.bottom) > 3)
        return std::nullopt;
    return ViewedPhoto{top, bottom};
}

TEST(DesktopWindow, TheViewerShowsATurnedCameraPhotoUprightOverAnOpaqueOverlay) {
    const auto tools = window_tools();
    if (!tools) GTEST_SKIP() << "Xvfb, dbus-run-session or ImageMagick's import is not installed";
    const auto xdotool = find_program("xdotool");
    if (!xdotool) GTEST_SKIP() << "xdotool is not installed";

    test::TempDir scratch;
    const fs::path shoot = scratch.path() / "Shoot";
    fs::create_directories(shoot);
    auto write = [&](const std::string& name, const test::Bytes& bytes) {
        std::ofstream out(shoot / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    // Stored sideways: the left half becomes the top once the camera's quarter turn is applied.
    image::Pixels sideways{3000, 2000, 3, {}};
    sideways.data.resize(3000 * 2000 * 3);
    for (uint32_t y = 0; y < 2000; ++y)
        for (uint32_t x = 0; x < 3000; ++x)
            for (int c = 0; c < 3; ++c)
                sideways.data[(static_cast<size_t>(y) * 3000 + x) * 3 + c] =
                    static_cast<uint8_t>(x < 1500 ? kTurnedTop[c] : kTurnedBottom[c]);
    write("A_turned.jpg", test::with_exif_orientation(test::encode(sideways, "jpg"), 6));
    image::Pixels flat{640, 480, 3, {}};
    flat.data.resize(640 * 480 * 3);
    for (size_t i = 0; i < flat.data.size(); ++i)
        flat.data[i] = static_cast<uint8_t>(i % 3 == 1 ? 0 : 255);
    write("B_flat.jpg", test::encode(flat, "jpg"));
    ASSERT_NO_FATAL_FAILURE(add_library_root(scratch, shoot));

    auto screen = start_virtual_display(tools->xvfb, scratch);
    if (screen.display.empty()) GTEST_SKIP() << "Xvfb could not start a virtual display here";
    auto env = window_env(screen.display, scratch);
    const nlohmann::json storage = {
        {"corvane-browser-reopen-last", "true"},
        {"corvane-browser-last-path", shoot.string()},
        {"corvane-browser-mode", "grid"},
        {"corvane-browser-card", "160"},
        // Without the details panel, whose preview of the photo would stand beside it.
        {"corvane-browser-right", "false"}};
    env.push_back("CORVANE_TEST_STORAGE=" + storage.dump());
    Child app({tools->session, "--", CORVANE_SEAMED_PROGRAM}, env, scratch.file("corvane.log"));
    ASSERT_GT(app.pid(), 0);

    const auto card = watch_screen(tools->import, screen.display, env, scratch, app, find_turned_card);
    ASSERT_TRUE(card) << "the turned photo's card never appeared; the program's log:\n"
                      << read_log(scratch.file("corvane.log"));
    ASSERT_EQ(run_to_end({*xdotool, "mousemove", "--sync", std::to_string(card->first),
                          std::to_string(card->second), "click", "--repeat", "2", "--delay", "80", "1"},
                         env, kToolPatience),
              0);

    std::optional<Picture> shot;
    const auto viewed = watch_screen(tools->import, screen.display, env, scratch, app,
                                     [&](const Picture& p) -> std::optional<ViewedPhoto> {
                                         auto found = find_viewed_photo(p);
                                         if (found) shot = p;
                                         return found;
                                     });
    const std::string log = read_log(scratch.file("corvane.log"));
    ASSERT_TRUE(viewed) << "the viewer never showed the upright photo (a placeholder instead?); the log:\n"
                        << log;
    // Upright at the photo's own 2:3 aspect, its two halves equal.
    const int height = viewed->bottom.bottom - viewed->top.top + 1;
    const int width = viewed->top.width();
    EXPECT_NEAR(static_cast<double>(height) / width, 1.5, 0.03) << width << " x " << height;
    EXPECT_NEAR(viewed->top.height(), viewed->bottom.height(), 3);
    EXPECT_NEAR(viewed->top.width(), viewed->bottom.width(), 3);
    EXPECT_EQ(log.find("placeholder"), std::string::npos) << log;

    // The stage around the photo: nothing of the magenta card under the overlay may tint it.
    int tinted = 0;
    const int from = std::max(0, viewed->top.top - 30),
              to = std::min(shot->height - 1, viewed->bottom.bottom + 30);
    for (int y = from; y <= to; ++y)
        for (int x = 0; x < shot->width; ++x) {
            const unsigned char* px = shot->at(x, y);
            if (px[0] >= px[1] + 6 && px[2] >= px[1] + 6) ++tinted;
        }
    EXPECT_EQ(tinted, 0) << "the browser behind the viewer shows through its overlay";
}

// A video in the window's viewer plays from its file: the clip is green for its first two seconds (its
// poster frame and its card) and blue after, so a large blue picture at the clip's 16:9 is the video
// playing in the web view, read by ranges from the window's own video host.
TEST(DesktopWindow, TheViewerPlaysAVideoFromItsFile) {
    const auto tools = window_tools();
    if (!tools) GTEST_SKIP() << "Xvfb, dbus-run-session or ImageMagick's import is not installed";
    const auto xdotool = find_program("xdotool");
    if (!xdotool) GTEST_SKIP() << "xdotool is not installed";

    test::TempDir scratch;
    const fs::path shoot = scratch.path() / "Shoot";
    fs::create_directories(shoot);
    const std::string clip = (shoot / "CLIP_0001.MKV").string();
    if (!test::run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=0x28C83C:s=640x360:r=25:d=2",
                         "-f", "lavfi", "-i", "color=c=0x283CC8:s=640x360:r=25:d=30", "-filter_complex",
                         "[0][1]concat=n=2:v=1:a=0", "-c:v", "libvpx", "-b:v", "300k", "-y", clip}))
        GTEST_SKIP() << "the ffmpeg tool is not installed or could not make the test clip";
    ASSERT_NO_FATAL_FAILURE(add_library_root(scratch, shoot));

    auto screen = start_virtual_display(tools->xvfb, scratch);
    if (screen.display.empty()) GTEST_SKIP() << "Xvfb could not start a virtual display here";
    auto env = window_env(screen.display, scratch);
    const nlohmann::json storage = {{"corvane-browser-reopen-last", "true"},
                                    {"corvane-browser-last-path", shoot.string()},
                                    {"corvane-browser-mode", "grid"},
                                    {"corvane-browser-card", "160"},
                                    {"corvane-browser-right", "false"}};
    env.push_back("CORVANE_TEST_STORAGE=" + storage.dump());
    // No sound server runs here: a sink that fails to reach one would fail the player, so none is tried.
    env.push_back(
        "GST_PLUGIN_FEATURE_RANK=pulsesink:NONE,jackaudiosink:NONE,oss4sink:NONE,osssink:NONE,alsasink:NONE");
    Child app({tools->session, "--", CORVANE_SEAMED_PROGRAM}, env, scratch.file("corvane.log"));
    ASSERT_GT(app.pid(), 0);

    const auto card = watch_screen(tools->import, screen.display, env, scratch, app, find_turned_card);
    ASSERT_TRUE(card) << "the video's card never appeared; the program's log:\n"
                      << read_log(scratch.file("corvane.log"));
    ASSERT_EQ(run_to_end({*xdotool, "mousemove", "--sync", std::to_string(card->first),
                          std::to_string(card->second), "click", "--repeat", "2", "--delay", "80", "1"},
                         env, kToolPatience),
              0);
    const auto playing = watch_screen(tools->import, screen.display, env, scratch, app,
                                      [](const Picture& p) -> std::optional<Band> {
                                          const Band blue = find_band(p, kTurnedBottom, 300);
                                          if (!blue.found() || blue.height() < 150) return std::nullopt;
                                          return blue;
                                      });
    ASSERT_TRUE(playing) << "the viewer never showed the video past its poster; the program's log:\n"
                         << read_log(scratch.file("corvane.log"));
    // Drawn large at the clip's 16:9; the player's controls lie over the picture's foot.
    EXPECT_GT(playing->width(), 600);
    EXPECT_NEAR(playing->height(), playing->width() * 9.0 / 16.0 - 30, 35)
        << playing->width() << " x " << playing->height();
}

// Reads one photo's stars from the catalogue while the program runs (the log's write-ahead keeps a
// reader out of the writer's way).
std::optional<int> stored_rating(test::TempDir& scratch) {
    const fs::path file = fs::path(scratch.file("xdg")) / kBundleIdentifier / core::db::kCatalogueFileName;
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(raw);
        return std::nullopt;
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    sqlite3_busy_timeout(db.get(), 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT rating FROM assets", -1, &stmt, nullptr) != SQLITE_OK)
        return std::nullopt;
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> held(stmt, sqlite3_finalize);
    if (sqlite3_step(stmt) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int(stmt, 0);
}

// Waits until `holds` is true or the time is up; true when it came.
template <typename Holds>
bool wait_until(Holds holds, std::chrono::seconds limit = kPatience) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return holds();
}

// Edit → Undo in the window: Ctrl+Z is the menu's, which hands it to the page; the page takes back its
// last decision, or, with the search field focused, has the window undo the typing instead.
TEST(DesktopWindow, CtrlZUndoesTheLastDecisionOrTheTypingInTheFocusedField) {
    const auto tools = window_tools();
    if (!tools) GTEST_SKIP() << "Xvfb, dbus-run-session or ImageMagick's import is not installed";
    const auto xdotool = find_program("xdotool");
    if (!xdotool) GTEST_SKIP() << "xdotool is not installed";

    test::TempDir scratch;
    const fs::path shoot = scratch.path() / "Shoot";
    fs::create_directories(shoot);
    image::Pixels halves{600, 400, 3, {}};
    halves.data.resize(600 * 400 * 3);
    for (uint32_t y = 0; y < 400; ++y)
        for (uint32_t x = 0; x < 600; ++x)
            for (int c = 0; c < 3; ++c)
                halves.data[(static_cast<size_t>(y) * 600 + x) * 3 + c] =
                    static_cast<uint8_t>(y < 200 ? kTurnedTop[c] : kTurnedBottom[c]);
    {
        const auto jpeg = test::encode(halves, "jpg");
        std::ofstream out(shoot / "IMG_0001.jpg", std::ios::binary);
        out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    }
    ASSERT_NO_FATAL_FAILURE(add_library_root(scratch, shoot));

    auto screen = start_virtual_display(tools->xvfb, scratch);
    if (screen.display.empty()) GTEST_SKIP() << "Xvfb could not start a virtual display here";
    auto env = window_env(screen.display, scratch);
    for (auto& e : env)
        if (e.rfind("CORVANE_LOG=", 0) == 0) e += ",corvane_desktop_lib::menu=debug";
    const nlohmann::json storage = {{"corvane-browser-reopen-last", "true"},
                                    {"corvane-browser-last-path", shoot.string()},
                                    {"corvane-browser-mode", "grid"},
                                    {"corvane-browser-card", "160"},
                                    {"corvane-browser-right", "false"}};
    env.push_back("CORVANE_TEST_STORAGE=" + storage.dump());
    Child app({tools->session, "--", CORVANE_SEAMED_PROGRAM}, env, scratch.file("corvane.log"));
    ASSERT_GT(app.pid(), 0);
    const auto xdo = [&](std::vector<std::string> args) {
        args.insert(args.begin(), *xdotool);
        return run_to_end(std::move(args), env, kToolPatience);
    };

    const auto card = watch_screen(tools->import, screen.display, env, scratch, app, find_turned_card);
    ASSERT_TRUE(card) << "the photo's card never appeared; the log:\n"
                      << read_log(scratch.file("corvane.log"));
    // One click gives the card the focus the key needs. The engine hands the page a key as soon as it comes,
    // but a press only once the page has answered the pointer's move before it: a key sent right after the
    // click can reach a page still busy with the folder's first answers before the click does. The key is
    // sent once the card shows its focus ring.
    const auto accent_pixels = [](const Picture& p) {
        int n = 0;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                n += near(p.at(x, y), kAccent, 30);
        return n;
    };
    const auto before = watch_screen(tools->import, screen.display, env, scratch, app,
                                     [&](const Picture& p) { return std::optional<int>(accent_pixels(p)); });
    ASSERT_TRUE(before);
    ASSERT_EQ(
        xdo({"mousemove", "--sync", std::to_string(card->first), std::to_string(card->second), "click", "1"}),
        0);
    const auto ringed = watch_screen(tools->import, screen.display, env, scratch, app, [&](const Picture& p) {
        return accent_pixels(p) > *before + 200 ? std::optional<bool>(true) : std::nullopt;
    });
    ASSERT_TRUE(ringed) << "the clicked card never showed its focus; the log:\n"
                        << read_log(scratch.file("corvane.log"));
    ASSERT_EQ(xdo({"key", "3"}), 0);
    ASSERT_TRUE(wait_until([&] { return stored_rating(scratch) == 3; }, std::chrono::seconds(30)))
        << "the key after one click on the card stored no stars; the log:\n"
        << read_log(scratch.file("corvane.log"));
    ASSERT_EQ(xdo({"key", "ctrl+z"}), 0);
    EXPECT_TRUE(wait_until([&] { return stored_rating(scratch) == 0; }))
        << "Ctrl+Z did not take the stars back; the log:\n"
        << read_log(scratch.file("corvane.log"));

    // Stars again, then typing in the search field: the text finds nothing and the card goes.
    ASSERT_EQ(xdo({"key", "4"}), 0);
    ASSERT_TRUE(wait_until([&] { return stored_rating(scratch) == 4; }));
    // The search field sits in the header under the menu bar, right of the two buttons of its left end.
    ASSERT_EQ(xdo({"mousemove", "--sync", "360", "53", "click", "1"}), 0);
    ASSERT_EQ(xdo({"type", "--delay", "60", "zzz"}), 0);
    const auto gone = watch_screen(tools->import, screen.display, env, scratch, app, [](const Picture& p) {
        return find_turned_card(p) ? std::nullopt : std::optional<bool>(true);
    });
    ASSERT_TRUE(gone) << "the search did not narrow the grid; the log:\n"
                      << read_log(scratch.file("corvane.log"));
    ASSERT_EQ(xdo({"key", "ctrl+z"}), 0);
    const auto back = watch_screen(tools->import, screen.display, env, scratch, app, find_turned_card);
    const std::string log = read_log(scratch.file("corvane.log"));
    EXPECT_TRUE(back) << "the typing was not undone; the log:\n" << log;
    EXPECT_NE(log.find("Undoing the typing in the page"), std::string::npos) << log;
    EXPECT_EQ(stored_rating(scratch), 4) << "the typing's undo took the stars back too";
}

}  // namespace
}  // namespace corvane::desktop
