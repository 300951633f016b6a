#include "corvane/desktop/lib.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include <chrono>
#include <future>
#include <thread>

#include "corvane/ai/linux_vision.hpp"
#include "corvane/ai/pack_install.hpp"
#include "corvane/ai/service.hpp"
#include "corvane/core/db/connection.hpp"
#include "corvane/core/file_ops/service.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/library_ops/recovery.hpp"
#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"
#include "corvane/desktop/data_dir.hpp"
#include "corvane/desktop/loopback_host.hpp"
#include "corvane/desktop/model_pack.hpp"
#include "corvane/desktop/protocol.hpp"
#include "corvane/desktop/search_model_thread.hpp"
#include "corvane/desktop/web_files.hpp"
#include "corvane/desktop/window.hpp"
#include "corvane/image/cache.hpp"
#include "corvane/image/video.hpp"

namespace corvane::desktop {

namespace {

constexpr const char* kTarget = "corvane_desktop_lib";

struct Options {
    bool serve = false;
    std::optional<uint16_t> port;  // none: no --port given
    std::string error;
};

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string port_text;
        if (arg == "--serve") {
            options.serve = true;
            continue;
        } else if (arg == "--port" && i + 1 < argc) {
            port_text = argv[++i];
        } else if (arg.starts_with("--port=")) {
            port_text = arg.substr(7);
        } else {
            options.error = "unknown argument: " + arg;
            return options;
        }
        char* end = nullptr;
        const unsigned long value = std::strtoul(port_text.c_str(), &end, 10);
        if (port_text.empty() || *end != '\0' || value > 65535) {
            options.error = "not a port number: " + port_text;
            return options;
        }
        options.port = static_cast<uint16_t>(value);
    }
    return options;
}

// Written by the stop-signal handler, read by the serving thread.
int g_stop_pipe[2] = {-1, -1};

void note_stop_signal(int signal_number) {
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    const int saved = errno;
    (void)!write(g_stop_pipe[1], &byte, 1);
    errno = saved;
}

// How long the end of the process may wait for work still running once a stop signal came.
constexpr auto kStopDeadline = std::chrono::seconds(5);

// A browser keeps the page's settings and recent folders per address, port included: a host that
// came back on another port would meet the page as a stranger. Without --port the host takes the
// port of its last run again when that one is free.
constexpr const char* kPortFileName = "loopback-port";

uint16_t remembered_port(const std::string& data_dir) {
    std::ifstream in(std::filesystem::path(data_dir) / kPortFileName);
    unsigned long value = 0;
    if (!(in >> value) || value == 0 || value > 65535) return 0;
    return static_cast<uint16_t>(value);
}

// Written aside and renamed into place, so that a start never reads half a number.
void remember_port(const std::string& data_dir, uint16_t port) {
    const auto path = std::filesystem::path(data_dir) / kPortFileName;
    const auto written = std::filesystem::path(data_dir) / (std::string(kPortFileName) + ".new");
    {
        std::ofstream out(written, std::ios::trunc);
        out << port << "\n";
        if (!out.flush()) {
            core::log::warn(kTarget, "Could not keep the port for the next start", {{"path", path.string()}});
            return;
        }
    }
    std::error_code ec;
    std::filesystem::rename(written, path, ec);
    if (ec)
        core::log::warn(kTarget, "Could not keep the port for the next start",
                        {{"path", path.string()}, {"error", ec.message()}});
}

// The page holds the token in its cookie: a host started again over the same data must know it, or
// the page of the last run is refused and cannot come back by itself. The token stays in the data
// directory, readable by its owner alone; a file anyone else could read or write is not trusted
// and a new token takes its place.
constexpr const char* kTokenFileName = "loopback-token";
constexpr size_t kTokenLength = 32;

std::optional<std::string> read_kept_token(const std::filesystem::path& path) {
    core::file_ops::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(kTokenLength))
        return std::nullopt;
    std::string token(kTokenLength, '\0');
    if (read(fd.get(), token.data(), token.size()) != static_cast<ssize_t>(token.size())) return std::nullopt;
    for (const char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return token;
}

std::string kept_token(const std::string& data_dir) {
    const auto path = std::filesystem::path(data_dir) / kTokenFileName;
    if (auto kept = read_kept_token(path)) return *kept;
    std::string token = random_token();
    const auto written = std::filesystem::path(data_dir) / (std::string(kTokenFileName) + ".new");
    std::error_code ec;
    std::filesystem::remove(written, ec);
    bool saved = false;
    {
        core::file_ops::UniqueFd fd(
            ::open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        saved = fd && write(fd.get(), token.data(), token.size()) == static_cast<ssize_t>(token.size()) &&
                fsync(fd.get()) == 0 && fd.close() == 0;
    }
    if (saved) std::filesystem::rename(written, path, ec);
    if (!saved || ec) {
        std::filesystem::remove(written, ec);
        core::log::warn(kTarget, "Could not keep the token for the next start", {{"path", path.string()}});
    }
    return token;
}

// The soft limit on descriptors is often 1,024 while the hard one is far higher: a browser's burst of
// connections, the decodes and the catalogue share it, so the host takes what it is allowed.
void raise_descriptor_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
    r.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &r) != 0)
        core::log::warn(kTarget, "Could not raise the limit on open files",
                        {{"error", std::strerror(errno)}});
}

int serve(std::optional<uint16_t> port, int ready_fd, FolderPicker picker, const TestSeams& seams) {
    // A handler rather than a blocked mask: a thread some library started before this point would
    // not share the mask, and a stop signal delivered to it would end the process uncleanly.
    if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) return 1;
    struct sigaction on_stop {};
    on_stop.sa_handler = note_stop_signal;
    sigemptyset(&on_stop.sa_mask);
    sigaction(SIGINT, &on_stop, nullptr);
    sigaction(SIGTERM, &on_stop, nullptr);

    auto events = std::make_shared<EventHub>();
    auto handler = make_command_handler(Services{events, desktop_opener(), std::move(picker), {}});
    auto state = setup(*handler, seams);
    if (!state) {
        std::cerr << "corvane: start-up failed: " << state.error().text() << std::endl;
        return 1;
    }
    const char* env_token = std::getenv("CORVANE_TOKEN");
    const std::string token = env_token && env_token[0] ? env_token : kept_token((*state)->data_dir);
    // Images are answered by the same handler and decode threads the desktop window uses. The page
    // and its images share one origin here, so no cross-origin header is sent.
    auto scheme = std::make_shared<protocol::SchemeContext>("");
    scheme->register_state(protocol::ImageState{(*state)->db, (*state)->thumbnails});
    auto page = embedded_page();
    if (!page) {
        std::cerr << "corvane: " << page.error().text() << std::endl;
        return 1;
    }
    if (embedded_page_is_placeholder())
        core::log::warn(kTarget, "This program was built without its page; serving a placeholder");
    raise_descriptor_limit();
    LoopbackHost host(*handler, events, token, std::move(*page), served_images(scheme),
                      served_at_once(scheme), served_files(scheme));
    const std::string& data_dir = (*state)->data_dir;
    const uint16_t last = port ? 0 : remembered_port(data_dir);
    const auto bound = host.start(port.value_or(0), last);
    if (!bound) {
        std::cerr << "corvane: cannot listen on 127.0.0.1:" << port.value_or(0) << std::endl;
        return 1;
    }
    if (last != 0 && *bound != last)
        core::log::info(kTarget, "The port of the last start is taken; serving on another",
                        {{"last", static_cast<int>(last)}, {"port", static_cast<int>(*bound)}});
    remember_port(data_dir, *bound);
    const std::string line = host.ready_line() + "\n";
    if (write(ready_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    unsigned char signal_byte = 0;
    while (read(g_stop_pipe[0], &signal_byte, 1) < 0 && errno == EINTR) {
    }
    const int signal_number = signal_byte;
    core::log::info(kTarget, "Stopping the loopback host", {{"signal", signal_number}});
    // A worker stuck for good (a decode or a command blocked in the kernel) would hold the end of
    // the process forever. The catalogue and the journal are safe against an end at any moment,
    // so after a bounded wait the process ends without them.
    std::thread([] {
        std::this_thread::sleep_for(kStopDeadline);
        core::log::warn(kTarget, "Work still running after the stop signal; ending without it");
        std::fflush(nullptr);
        _exit(0);
    }).detach();
    if (!host.stop()) {
        core::log::warn(kTarget, "Requests still running after the stop signal; ending without them");
        std::fflush(nullptr);
        _exit(0);
    }
    return 0;
}

}  // namespace

void init_logging() {
    // A set value replaces the default, even an empty one (which shows errors alone); a value that
    // is not UTF-8 counts as unset.
    const char* directives = std::getenv("CORVANE_LOG");
    if (directives && core::text::sanitize_utf8(directives) == directives)
        core::log::set_filter(directives);
    else
        core::log::set_filter(core::log::kDefaultFilter);
}

SetupPaths paths_in(const std::string& data_dir) {
    namespace fs = std::filesystem;
    SetupPaths p;
    p.data_dir = data_dir;
    p.catalogue = (fs::path(data_dir) / core::db::kCatalogueFileName).string();
    p.thumbnails = (fs::path(data_dir) / "thumbnails").string();
    p.models = (fs::path(data_dir) / "models").string();
    p.search_model_dir = (fs::path(p.models) / "siglip-ml-b16-256-v1").string();
    return p;
}

core::Result<std::shared_ptr<AppState>> setup(CommandHandler& handler, TestSeams seams) {
    std::string data_dir;
    if (auto dir = user_data_dir()) {
        data_dir = *dir;
    } else {
        CV_ASSIGN(data_dir, fresh_temp_dir());
    }
    core::log::info(kTarget, "Resolved application data directory", {{"data_dir", data_dir}});
    const SetupPaths paths = paths_in(data_dir);
    CV_TRY(create_private_dir(paths.data_dir));
    CV_TRY(create_private_dir(paths.thumbnails));
    core::log::info(kTarget, "Initializing SQLite database", {{"path", paths.catalogue}});
    CV_ASSIGN(auto db, core::db::Database::open(paths.catalogue));
    // A crash during a pack installation may have left the installed pack moved aside.
    ai::recover_models_dir(paths.models);
    const auto pack_dir = find_installed_pack(paths.models, paths.search_model_dir)
                              .value_or(std::filesystem::path(paths.search_model_dir));
    auto state = AppState::create(db, paths.thumbnails, pack_dir.string(), paths.models,
                                  [](const std::string& path) { return image::video_info(path); });
    // Brings the word index up to date and loads the search models while the start goes on.
    CV_ASSIGN(auto search_thread, SearchModelThread::start(state->db, state->search_models));
    state->search_model_thread = std::move(search_thread);
    state->data_dir = paths.data_dir;
    // Folder moves across volumes and folder merges are the library's to settle: only it knows
    // their staging folders and photo groups.
    state->file_ops =
        std::make_shared<core::file_ops::FileOpService>(db, core::library_ops::recover_folder_operation);
    state->thumbnails = std::make_shared<image::ThumbnailCache>(paths.thumbnails);
    // A crash while a thumbnail was written leaves a hidden temporary file; no writer runs yet.
    state->thumbnails->remove_leftover_temporaries();
    // A failed reconciliation never stops the start: the operations stay unfinished for the next one.
    if (auto report = state->file_ops->reconcile_interrupted(); !report) {
        core::log::warn(kTarget, "Startup crash recovery failed", {{"error", report.error().text()}});
    } else if (report->inspected != 0 || report->orphan_cleaned != 0) {
        core::log::info(kTarget, "Startup crash recovery reconciled operations",
                        {{"inspected", report->inspected},
                         {"recovered", report->recovered},
                         {"orphan_cleaned", report->orphan_cleaned}});
    }
    // The analysis looks through the platform's vision; without it (models that cannot be loaded)
    // every photo of an analysis fails with the reason, and the rest of the program runs on.
    auto vision = ai::default_vision_provider();
    if (!vision)
        core::log::warn(kTarget, "Could not start the vision provider", {{"error", vision.error().text()}});
    state->ai = std::make_shared<ai::AiAnalysisService>(db, vision ? *vision : nullptr, kAnalysisWorkers);
    state->ai->with_search(state->search_models);
    if (seams.analysis_step) state->ai->set_photo_observer(seams.analysis_step);
    // Analysis jobs a previous run left running: their photos are listed again by the next analysis.
    if (auto jobs = state->ai->reconcile_interrupted_jobs(); jobs && *jobs != 0) {
        core::log::info(kTarget, "Startup crash recovery reconciled interrupted AI analysis jobs",
                        {{"count", *jobs}});
    }
    state->seams = std::move(seams);
    handler.register_state(state);
    // The missing search model is fetched in the background; the task ends with the state.
    // The pack is adopted for the library: what is not embedded yet is embedded, tags are made
    // again, the word index brought up to date; an analysis or a finish that starts meanwhile waits.
    state->pack_install = std::make_shared<PackAutoInstall>(
        state, handler.services().events, AutoInstallTimers{},
        [](const std::shared_ptr<AppState>& s, const std::atomic<bool>& stop) {
            adopt_installed_pack(*s, stop);
        });
    return state;
}

bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && value[0]) return true;
    }
    return false;
}

void share_one_malloc_arena() {
    // With an arena per thread (up to eight per core), each decode worker keeps the pixel buffers it
    // freed in its own arena, and the next picture on another thread asks the kernel for fresh pages:
    // 150 previews of 24 MP photos over six connections peaked at 370 MB and took 27 s; with one arena,
    // 275 MB and 17 s. Small blocks still come from each thread's own cache, so threads seldom meet
    // on the arena's lock.
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 1);
}

namespace {

// The scheme's answer as the loopback host sends it.
SchemeAnswer scheme_answer(const protocol::Response& r) {
    SchemeAnswer answer;
    answer.status = r.status;
    for (const auto& h : r.headers)
        answer.headers.emplace_back(h.name, h.value);
    answer.body.assign(r.body.begin(), r.body.end());
    return answer;
}

}  // namespace

SchemeHandler served_images(std::shared_ptr<const protocol::SchemeContext> context) {
    return [context = std::move(context)](const std::string& uri, SchemeResponder respond,
                                          SchemeWaiter waiter) {
        protocol::spawn_decode(
            context, uri, [respond = std::move(respond)](protocol::Response r) { respond(scheme_answer(r)); },
            std::move(waiter));
    };
}

// What needs no decode is answered on the host's own thread: a cached picture, a refused request.
SchemeAtOnce served_at_once(std::shared_ptr<const protocol::SchemeContext> context) {
    return [context = std::move(context)](const std::string& uri) -> std::optional<SchemeAnswer> {
        auto r = protocol::cached_corvane_answer(*context, uri);
        if (!r) return std::nullopt;
        return scheme_answer(*r);
    };
}

SchemeFiles served_files(std::shared_ptr<const protocol::SchemeContext> context) {
    return SchemeFiles{[](const std::string& uri) { return protocol::is_video_request(uri); },
                       [context = std::move(context)](const std::string& uri, const std::string& range) {
                           return scheme_answer(protocol::video_answer(*context, uri, range));
                       }};
}

int run(int argc, char** argv, WindowMain window_main, PickerFactory serve_picker, const StartSeams& seams) {
    share_one_malloc_arena();
    const Options options = parse_options(argc, argv);
    // Whatever reads the ready line gets standard output to itself: the log goes to standard error.
    int ready_fd = STDOUT_FILENO;
    if (options.serve && options.error.empty()) {
        std::fflush(stdout);
        ready_fd = dup(STDOUT_FILENO);
        if (ready_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
    }
    init_logging();
    core::log::info(kTarget, std::string("Starting Corvane ") + kVersion);
    if (!options.error.empty()) {
        std::cerr << "corvane: " << options.error << "\nusage: corvane [--serve [--port N]]" << std::endl;
        return 2;
    }
    if (options.serve)
        return serve(options.port, ready_fd, serve_picker ? serve_picker() : FolderPicker{}, seams.work);
    if (!window_main) {
        std::cerr << "corvane: this program has no desktop window; run `corvane --serve` to use Corvane in a "
                     "browser"
                  << std::endl;
        return 1;
    }
    if (!display_available()) {
        std::cerr << "corvane: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); run `corvane "
                     "--serve` to use "
                     "Corvane in a browser"
                  << std::endl;
        return 1;
    }
    return window_main(argc, argv, seams);
}

}  // namespace corvane::desktop
