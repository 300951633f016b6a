// The search-model pack: its status for the page, the installation attempt with its progress
// events, and the background task that starts it after set-up and tries again later.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "corvane/ai/model_pack.hpp"
#include "corvane/ai/onnx.hpp"
#include "corvane/ai/search_models.hpp"
#include "corvane/ai/service.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/command_frame.hpp"
#include "corvane/desktop/lib.hpp"
#include "corvane/desktop/model_pack.hpp"
#include "corvane/desktop/state.hpp"
#include "corvane/platform/fetch_error.hpp"

#ifndef CORVANE_MODEL_INDEX
// Tracks the state of the search-model pack and installs it from a background thread. PackManager
// stores a status only while an attempt runs; when it is empty, idle_status works the answer out
// from the ONNX engine and the pack in use. PackAutoInstall waits, calls install_pack, and then
// adopts the pack under the analysis lock. Each stage goes through report, which stores it and
// sends it to the page. The thread holds the state weakly while it waits, and the destructor ends
// it through a stop mark, a cancel flag and a wake-up.
#define CORVANE_MODEL_INDEX ""
#endif
#ifndef CORVANE_MODEL_PUBKEY
#define CORVANE_MODEL_PUBKEY ""
#endif

namespace corvane::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "corvane_desktop_lib::commands::model_pack";

std::string_view state_word(PackStatus::State s) {
    switch (s) {
        case PackStatus::State::Unsupported:
            return "unsupported";
        case PackStatus::State::NotInstalled:
            return "not_installed";
        case PackStatus::State::Checking:
            return "checking";
        case PackStatus::State::Downloading:
            return "downloading";
        case PackStatus::State::Unpacking:
            return "unpacking";
        case PackStatus::State::Verifying:
            return "verifying";
        case PackStatus::State::Preparing:
            return "preparing";
        case PackStatus::State::Ready:
            return "ready";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that warns about switches can point out a new state without a word.
    return "not_installed";
}

PackStatus simple(PackStatus::State s) {
    PackStatus status;
    status.state = s;
    return status;
}

// Sets the stored status and tells every window: the status itself, or the idle one for none.
void report(const AppState& state, const std::shared_ptr<EventSink>& events,
            std::optional<PackStatus> status) {
    // Stored before it is sent, so a page that asks for the status on receiving the event does not
    // get the one before. For none, the idle status is worked out after the store is emptied.
    state.packs->set(status);
    const PackStatus payload = status ? *status : idle_status(state);
    if (events) events->emit(kModelPackProgress, to_json(payload).dump());
    using S = PackStatus::State;
    // The test step is called only for the stages after the download, not for checking,
    // downloading or the idle status.
    if (status &&
        (status->state == S::Unpacking || status->state == S::Verifying || status->state == S::Preparing) &&
        state.seams.pack_step)
        state.seams.pack_step();
}

Reply model_pack_status(Call& call) {
    CV_ARG(auto state, call.state());
    // A stored status means an attempt is under way and goes first; otherwise the idle status is
    // worked out anew for each question.
    if (auto stored = state->packs->get()) return reply_json(to_json(*stored));
    return reply_json(to_json(idle_status(*state)));
}

}  // namespace

// Each state adds only the members that belong to it: a download carries file, done and total, a
// ready pack its model id, while checking is just {"state":"checking"}.
nlohmann::ordered_json to_json(const PackStatus& status) {
    nlohmann::ordered_json out;
    out["state"] = state_word(status.state);
    switch (status.state) {
        case PackStatus::State::Unsupported:
            // The page reads the system version under this key, whatever the platform; idle_status
            // fills the value from os_version.
            out["macos"] = status.os;
            break;
        case PackStatus::State::Downloading:
            out["file"] = status.file;
            out["done"] = status.done;
            out["total"] = status.total;
            break;
        case PackStatus::State::Ready:
            out["modelId"] = status.model_id;
            break;
        case PackStatus::State::NotInstalled:
            // Present only when true, so a missing noKey means there is a key.
            if (status.no_key) out["noKey"] = true;
            break;
        default:
            break;
    }
    return out;
}

void PackManager::set(std::optional<PackStatus> status) {
    std::lock_guard guard(lock_);
    status_ = std::move(status);
}

// Returns a copy made under the lock, because the installing thread may replace the status while a
// command reads it.
std::optional<PackStatus> PackManager::get() const {
    std::lock_guard guard(lock_);
    return status_;
}

namespace {
// An unset variable is null and a variable set to nothing is an empty text; both count as not
// given.
bool given(const char* value) {
    return value && value[0];
}
}  // namespace

// Index and key are taken as a pair, so an index from the environment is never combined with the
// built-in key or the other way round. With only one of them given, both come from the build.
PackSource PackSource::chosen(PackSource built, const char* env_index, const char* env_key) {
    if (given(env_index) && given(env_key)) return PackSource{env_index, env_key};
    return built;
}

PackSource PackSource::built_in() {
    const char* env_index = std::getenv("CORVANE_MODEL_INDEX");
    const char* env_key = std::getenv("CORVANE_MODEL_PUBKEY");
    const bool from_env = given(env_index) && given(env_key);
    // True when exactly one of the two is given, the case in which chosen silently falls back to
    // the build settings.
    if (!from_env && (given(env_index) || given(env_key)))
        core::log::warn(kTarget,
                        "The model index in the environment is ignored: it takes both "
                        "CORVANE_MODEL_INDEX and CORVANE_MODEL_PUBKEY");
    auto source = chosen(PackSource{CORVANE_MODEL_INDEX, CORVANE_MODEL_PUBKEY}, env_index, env_key);
    // Of the key, the log gets only whether there is one.
    core::log::info(kTarget, "Model index",
                    {{"index", source.index_url},
                     {"from", from_env ? "environment" : "build settings"},
                     {"key", !source.public_key.empty()}});
    return source;
}

// Takes the first VERSION_ID line. For VERSION_ID="24.04" the 11 characters up to the equals sign
// are cut, then the quotes, which leaves 24.04. A file that cannot be opened, one without such a
// line, and a blank value all give "0".
std::string os_version(const fs::path& os_release) {
    std::ifstream in(os_release);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("VERSION_ID=")) continue;
        std::string value = line.substr(11);
        // At least two characters are needed, or a lone quote mark would count as both the opening
        // and the closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        const auto first = value.find_first_not_of(" \t");
        if (first == std::string::npos) return "0";
        return value.substr(first, value.find_last_not_of(" \t") - first + 1);
    }
    return "0";
}

// The preferred pack wins whenever it opens. Otherwise the folders in models_dir that open as
// packs are gathered and the first by path is taken, or none.
std::optional<fs::path> find_installed_pack(const fs::path& models_dir, const fs::path& preferred) {
    if (!preferred.empty() && ai::ModelPack::open(preferred)) return preferred;
    std::error_code ec;
    std::vector<fs::path> found;
    // With the error code, a models folder that does not exist gives an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(models_dir, ec)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(".") || !entry.is_directory(ec)) continue;
        if (ai::ModelPack::open(entry.path())) found.push_back(entry.path());
    }
    if (found.empty()) return std::nullopt;
    // A directory is read in no fixed order, so sorting keeps the choice the same from run to run.
    // The order is that of text, not of numbers: "pack-10" comes before "pack-9".
    std::sort(found.begin(), found.end());
    return found.front();
}

// Gives one of three states: Unsupported, Ready or NotInstalled. run relies on this and goes on to
// install only for the last.
PackStatus idle_status(const AppState& state) {
    // The packs are ONNX towers: a machine whose ONNX engine does not start cannot use any.
    if (!ai::onnx_engine_status()) {
        PackStatus s = simple(PackStatus::State::Unsupported);
        s.os = os_version();
        return s;
    }
    // Ready needs a pack folder that opens at this moment. Without search models, without a
    // folder, or with a pack that does not open, control falls through to NotInstalled.
    if (state.search_models) {
        if (auto dir = state.search_models->dir()) {
            if (auto pack = ai::ModelPack::open(*dir)) {
                PackStatus s = simple(PackStatus::State::Ready);
                s.model_id = pack->manifest().model_id;
                return s;
            }
        }
    }
    PackStatus s = simple(PackStatus::State::NotInstalled);
    s.no_key = !state.packs || state.packs->source().public_key.empty();
    return s;
}

// Needs the packs and search_models of the state to be set. From Checking onwards each return
// first reports none, or the page would go on showing a stage of an attempt that has ended.
core::Result<fs::path> install_pack(const std::shared_ptr<AppState>& state,
                                    const std::shared_ptr<EventSink>& events,
                                    const std::atomic<bool>& cancel) {
    const auto& source = state->packs->source();
    // Returns before anything is reported, so the status stays idle. The Signature kind makes run
    // give up instead of trying again.
    if (source.public_key.empty())
        return platform::fetch_error(platform::FetchFailure::Signature, "No model-index key in this build");
    core::log::info(kTarget, "Downloading the search model");
    report(*state, events, simple(PackStatus::State::Checking));
    ai::PackInstaller installer(ai::InstallerSettings{source.index_url,
                                                      source.public_key,
                                                      state->packs->models_dir(),
                                                      kVersion,
                                                      os_version(),
                                                      {},
                                                      state->packs->limits()});
    auto offer = installer.offer();
    if (!offer) {
        report(*state, events, std::nullopt);
        return offer.error();
    }
    core::log::info(kTarget, "Installing the search model",
                    {{"model", offer->model_id}, {"mb", offer->download_size / 1'000'000}});
    // Turns the installer's progress into a fresh status each time, so the figures of a download
    // do not linger in the stages after it.
    auto progress = [&](const ai::Progress& p) {
        PackStatus s;
        switch (p.kind) {
            case ai::Progress::Kind::Downloading:
                s.state = PackStatus::State::Downloading;
                s.file = p.file;
                s.done = p.done;
                s.total = p.total;
                break;
            case ai::Progress::Kind::Unpacking:
                s.state = PackStatus::State::Unpacking;
                break;
            case ai::Progress::Kind::Verifying:
                s.state = PackStatus::State::Verifying;
                break;
        }
        report(*state, events, s);
    };
    auto installed = installer.install(*offer, progress, cancel);
    if (!installed) {
        report(*state, events, std::nullopt);
        return installed.error();
    }
    report(*state, events, simple(PackStatus::State::Preparing));
    state->search_models->reload(*installed);
    // What reload returned is not looked at; whether a model can now be had is what tells that the
    // pack loaded.
    const bool loaded = state->search_models->get() != nullptr;
    // Comes after the reload, so the idle status worked out here already sees the new pack, and
    // before the check, so a failed load also ends the Preparing stage.
    report(*state, events, std::nullopt);
    // Corrupt is not among the kinds run gives up on, so this leads to another attempt after the
    // retry wait.
    if (!loaded)
        return platform::fetch_error(platform::FetchFailure::Corrupt, "the installed pack does not load");
    return *installed;
}

// A failure is only logged. The installed pack stays in place, and run adopts again at a later
// start when it finds the pack ready.
void adopt_installed_pack(AppState& state, const std::atomic<bool>& stop) {
    if (!state.ai) return;
    auto adopted = state.ai->adopt_search_model(stop);
    if (adopted) {
        core::log::info(kTarget, "Library ready for search by meaning", {{"photos", *adopted}});
    } else {
        core::log::warn(kTarget, "Could not embed the library", {{"error", adopted.error().text()}});
    }
}

// Started in the body, when the members of the list above have their values, since run uses them
// at once.
PackAutoInstall::PackAutoInstall(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events,
                                 AutoInstallTimers timers, AdoptFn adopt)
    : state_(state), events_(std::move(events)), timers_(std::move(timers)), adopt_(std::move(adopt)) {
    thread_ = std::thread([this] { run(); });
}

PackAutoInstall::~PackAutoInstall() {
    {
        // Set under the lock that wait holds while it tests it. Otherwise the wake-up could fall
        // between the test and the sleep, and the thread would sleep out its whole time.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    // Reaches the work that does not sleep: the installation and the adoption are both given this
    // flag.
    cancel_.store(true, std::memory_order_release);
    wake_.notify_all();
    if (!thread_.joinable()) return;
    // The task may hold the last reference to the state, and so end up here itself.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

// Waits for the task to end by itself and does not ask it to stop. Called from the task's own
// thread it does nothing, as a thread cannot join itself.
void PackAutoInstall::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// True means the time has passed and the task goes on, false that it is to stop. wait_for returns
// the value of stopping_, hence the negation. A wait supplied in the timers must answer in the
// same sense.
bool PackAutoInstall::wait(std::chrono::seconds how_long) {
    if (timers_.wait) return timers_.wait(how_long);
    std::unique_lock guard(lock_);
    return !wake_.wait_for(guard, how_long, [this] { return stopping_; });
}

void PackAutoInstall::adopt(const std::shared_ptr<AppState>& state) {
    if (!adopt_) return;
    // Adoption never overlaps a shoot analysis, a finish or a text reading: it waits for them, and
    // they for it. Its stop flag is the task's own, so a Stop the user gave any of them (which
    // stays raised until the next analysis) does not end it before it began.
    std::lock_guard work(*state->analysis_lock);
    adopt_(state, cancel_);
}

void PackAutoInstall::run() {
    if (!wait(timers_.first)) return;
    for (;;) {
        // Locked anew for each attempt. If the state has gone during the wait, there is nothing
        // left to install for.
        auto state = state_.lock();
        if (!state) return;
        const auto idle = idle_status(*state).state;
        // A pack already in place may have come with an adoption cut short by the end of the last
        // run, or failed: what it left is done now; with nothing left this is a few queries.
        if (idle == PackStatus::State::Ready) {
            adopt(state);
            return;
        }
        // Only Unsupported is left here, and it ends the task without a retry.
        if (idle != PackStatus::State::NotInstalled) return;
        auto installed = install_pack(state, events_, cancel_);
        if (installed) {
            adopt(state);
            return;
        }
        const auto& error = installed.error();
        using F = platform::FetchFailure;
        const auto failure = platform::fetch_failure(error);
        // These three kinds end the task; any other failure is tried again after the retry time.
        if (failure == F::Signature || failure == F::UnsupportedOs || failure == F::NoPack) {
            core::log::warn(kTarget, "Search model not installed",
                            {{"error", platform::fetch_error_text(error)}});
            return;
        }
        core::log::warn(kTarget, "Search model not installed, trying again later",
                        {{"error", platform::fetch_error_text(error)}});
        // Lets the state go before the wait, or this thread would keep it alive for the whole
        // retry time.
        state.reset();
        if (!wait(timers_.retry)) return;
    }
}

// The page can only ask for the status here; installing is started by the thread of
// PackAutoInstall.
void register_model_pack_commands(CommandHandler& handler) {
    handler.register_command("model_pack_status", model_pack_status);
}

}  // namespace corvane::desktop
