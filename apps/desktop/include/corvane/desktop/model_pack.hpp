// The search-model pack as the page sees it: its status, the holder of a running installation's
// status, the background task that installs a missing pack after start and retries, and the
// command that reports the status.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane/ai/pack_install.hpp"
#include "corvane/core/result.hpp"
#include "corvane/platform/download.hpp"

namespace corvane::desktop {

struct AppState;
class EventSink;
class CommandHandler;

struct PackStatus {
    enum class State {
        Unsupported,
        NotInstalled,
        Checking,
        Downloading,
        Unpacking,
        Verifying,
        Preparing,
        Ready
    };
    State state = State::NotInstalled;
    std::string os;        // Unsupported: the system version as read ("0" when unreadable)
    std::string file;      // Downloading
    uint64_t done = 0;     // Downloading
    uint64_t total = 0;    // Downloading
    std::string model_id;  // Ready
    bool no_key = false;   // NotInstalled: this build carries no model-index key, so nothing is fetched

    bool operator==(const PackStatus&) const = default;
};
// {"state": ..., then the variant's members in order}.
nlohmann::ordered_json to_json(const PackStatus& status);

// Where packs come from: the build settings (CORVANE_MODEL_INDEX, CORVANE_MODEL_PUBKEY), or the
// environment variables of the same names when both are set, for a private model server or a test.
struct PackSource {
    std::string index_url;
    std::string public_key;  // empty: nothing downloaded is trusted, so nothing is downloaded
    static PackSource built_in();
    // The built source unless both values from the environment are non-empty: an index without its
    // key (or a key without its index) would pair one server's packs with another's signatures.
    static PackSource chosen(PackSource built, const char* env_index, const char* env_key);
};

// The models directory, where packs come from, and the status of the installation attempt under
// way (none between attempts).
class PackManager {
  public:
    PackManager(std::filesystem::path models_dir, PackSource source, platform::TransferLimits limits = {})
        : models_dir_(std::move(models_dir)), source_(std::move(source)), limits_(limits) {}
    const std::filesystem::path& models_dir() const { return models_dir_; }
    const PackSource& source() const { return source_; }
    // How long the installer's downloads may take (lowered by tests of a server that drips).
    const platform::TransferLimits& limits() const { return limits_; }
    void set(std::optional<PackStatus> status);
    std::optional<PackStatus> get() const;

  private:
    std::filesystem::path models_dir_;
    PackSource source_;
    platform::TransferLimits limits_;
    mutable std::mutex lock_;
    std::optional<PackStatus> status_;
};

// VERSION_ID of /etc/os-release (or of the given file), "0" when it cannot be read.
std::string os_version(const std::filesystem::path& os_release = "/etc/os-release");

// The status when no installation runs, computed afresh each time.
PackStatus idle_status(const AppState& state);

// The first installed pack that opens: the preferred folder, else any pack folder of the models
// directory; none when no pack opens.
std::optional<std::filesystem::path> find_installed_pack(const std::filesystem::path& models_dir,
                                                         const std::filesystem::path& preferred);

// One installation attempt, reporting each step as "model_pack:progress"; gives the pack folder.
core::Result<std::filesystem::path> install_pack(const std::shared_ptr<AppState>& state,
                                                 const std::shared_ptr<EventSink>& events,
                                                 const std::atomic<bool>& cancel);

struct AutoInstallTimers {
    std::chrono::seconds first = std::chrono::seconds(20);
    std::chrono::seconds retry = std::chrono::seconds(600);
    // Waits the given time; false when the task must end instead. Empty: a real wait that ends
    // early when the application stops.
    std::function<bool(std::chrono::seconds)> wait;
};

// Brings the library up to date for the pack in use: embeds the analysed photos still without an
// embedding, tags them again, reindexes the photos marked for the word index; logs how it ended.
// Only stop ends it early: a Stop of an analysis or a finish does not reach it.
void adopt_installed_pack(AppState& state, const std::atomic<bool>& stop);

// Runs under the analysis lock with the task's own stop flag, raised only when the task stops.
using AdoptFn = std::function<void(const std::shared_ptr<AppState>&, const std::atomic<bool>& stop)>;

// The background installation: once, after set-up; ends when a pack is ready, the system cannot
// run one, the failure is not worth retrying, or the application stops.
class PackAutoInstall {
  public:
    // adopt runs once a pack is ready, newly installed or found installed (finishing what an earlier
    // adoption left undone); it may be empty.
    PackAutoInstall(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events,
                    AutoInstallTimers timers = {}, AdoptFn adopt = {});
    ~PackAutoInstall();  // stops the task (a running download is cancelled) and waits for it
    PackAutoInstall(const PackAutoInstall&) = delete;
    PackAutoInstall& operator=(const PackAutoInstall&) = delete;

    // Waits until the task has ended (tests).
    void join();

  private:
    void run();
    void adopt(const std::shared_ptr<AppState>& state);
    bool wait(std::chrono::seconds how_long);
    std::weak_ptr<AppState> state_;
    std::shared_ptr<EventSink> events_;
    AutoInstallTimers timers_;
    AdoptFn adopt_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<bool> cancel_{false};
    std::thread thread_;
};

void register_model_pack_commands(CommandHandler& handler);

}  // namespace corvane::desktop
