/*
 * Covers how a desktop gets its search model pack: choosing the index and key, reading the system
 * version, fetching and installing in a background task, and embedding the photos already in the
 * library. PackDesktop joins a Desktop to a loopback server that serves an index, its signature
 * and the pack's files, and run_auto_install then runs the real task with a timer that records
 * each wait instead of sleeping. What happened is read from those waits, from the progress events,
 * from command answers and from the embeddings in the catalogue. What the server offers has to be
 * set up before the task starts. Tests that need a working pack are skipped where the tiny one
 * cannot be built.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "command_support.hpp"
#include "corvane/ai/search_models.hpp"
#include "corvane/ai/service.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/model_pack.hpp"
#include "corvane/desktop/state.hpp"
#include "fake_vision.hpp"
#include "pack_server.hpp"
#include "tiny_pack.hpp"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using test::Desktop;
using test::HttpAnswer;
using test::HttpRequest;

// Keeps the parsed payloads of pack progress. The mutex is there because the background task may
// emit while the test's own thread reads.
struct RecordedEvents : EventSink {
    std::mutex lock;
    std::vector<nlohmann::json> packs;
    void emit(std::string_view event, const std::string& payload) override {
        // Events of other kinds sent through the same sink must not show up among the pack states.
        if (event != kModelPackProgress) return;
        std::lock_guard guard(lock);
        packs.push_back(nlohmann::json::parse(payload));
    }
    // The states in order, one entry per run of equal states.
    std::vector<std::string> states() {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        // Compares with the last entry only, so a state that comes back later counts again:
        // checking, not_installed, checking gives three entries, while ten downloading events in a
        // row give one.
        for (const auto& p : packs)
            if (out.empty() || out.back() != p["state"]) out.push_back(p["state"]);
        return out;
    }
};

// The dumped text is compared, not the JSON value, because the order of members is what is tested.
// A plain nlohmann::json sorts its keys and would put "done" before "state".
TEST(PackStatusJson, MembersComeInTheirOrder) {
    PackStatus downloading;
    downloading.state = PackStatus::State::Downloading;
    downloading.file = "image";
    downloading.done = 5;
    downloading.total = 9;
    PackStatus ready;
    ready.state = PackStatus::State::Ready;
    ready.model_id = "tiny";
    PackStatus unsupported;
    unsupported.state = PackStatus::State::Unsupported;
    // Comes out under the key "macos", not "os".
    unsupported.os = "0";
    PackStatus keyless;
    // The noKey member is written only when this is true; the default status in the table shows
    // the form without it.
    keyless.no_key = true;
    struct Case {
        PackStatus status;
        const char* json;
    } cases[] = {
        {downloading, R"({"state":"downloading","file":"image","done":5,"total":9})"},
        {ready, R"({"state":"ready","modelId":"tiny"})"},
        {unsupported, R"({"state":"unsupported","macos":"0"})"},
        {PackStatus{}, R"({"state":"not_installed"})"},
        {keyless, R"({"state":"not_installed","noKey":true})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_json(c.status).dump(), c.json);
}

// An empty get means that no attempt is running, and setting nullopt returns the manager to that
// condition. Only get and set are called, so the folder and the empty source serve just to
// construct it.
TEST(PackManagerTest, HoldsTheStatusOfTheRunningAttemptOnly) {
    PackManager packs("/nowhere", PackSource{});
    EXPECT_FALSE(packs.get().has_value());
    PackStatus checking;
    checking.state = PackStatus::State::Checking;
    packs.set(checking);
    EXPECT_EQ(packs.get(), checking);
    packs.set(std::nullopt);
    EXPECT_FALSE(packs.get().has_value());
}

// Index and key are taken as a pair, because an index signed with one key cannot be verified with
// another. An empty variable counts as a missing one: a given index with an empty key yields both
// built values, not a mixture.
TEST(PackSourceTest, TheEnvironmentOverridesTheBuildOnlyWithBothIndexAndKey) {
    const PackSource built{"https://release.example/models/index.json", "release-key"};
    struct Case {
        const char* what;
        const char* index;
        const char* key;
        std::string want_index;
        std::string want_key;
    } cases[] = {
        {"both given", "http://127.0.0.1:9/models/index.json", "test-key",
         "http://127.0.0.1:9/models/index.json", "test-key"},
        {"no key", "http://127.0.0.1:9/models/index.json", nullptr, built.index_url, built.public_key},
        {"no index", nullptr, "test-key", built.index_url, built.public_key},
        {"an empty key", "http://127.0.0.1:9/models/index.json", "", built.index_url, built.public_key},
        {"an empty index", "", "test-key", built.index_url, built.public_key},
        {"none", nullptr, nullptr, built.index_url, built.public_key},
    };
    for (const auto& c : cases) {
        const auto got = PackSource::chosen(built, c.index, c.key);
        EXPECT_EQ(got.index_url, c.want_index) << c.what;
        EXPECT_EQ(got.public_key, c.want_key) << c.what;
    }
}

// The application's own source reads the two variables: set, they are what it fetches from.
TEST(PackSourceTest, BuiltInReadsTheEnvironment) {
    // Puts both variables back however the test ends, since they belong to the whole process and
    // later tests would see them. The optional tells a variable that was not set from one set to
    // an empty text.
    struct Restore {
        std::optional<std::string> index, key;
        Restore() {
            if (const char* v = std::getenv("CORVANE_MODEL_INDEX")) index = v;
            if (const char* v = std::getenv("CORVANE_MODEL_PUBKEY")) key = v;
        }
        ~Restore() {
            // The last argument makes setenv replace the test's value; with 0 it would keep it.
            index ? ::setenv("CORVANE_MODEL_INDEX", index->c_str(), 1) : ::unsetenv("CORVANE_MODEL_INDEX");
            key ? ::setenv("CORVANE_MODEL_PUBKEY", key->c_str(), 1) : ::unsetenv("CORVANE_MODEL_PUBKEY");
        }
    } restore;
    ::setenv("CORVANE_MODEL_INDEX", "http://127.0.0.1:9/models/index.json", 1);
    ::setenv("CORVANE_MODEL_PUBKEY", "test-key", 1);
    const auto overridden = PackSource::built_in();
    EXPECT_EQ(overridden.index_url, "http://127.0.0.1:9/models/index.json");
    EXPECT_EQ(overridden.public_key, "test-key");
    ::unsetenv("CORVANE_MODEL_PUBKEY");
    // The index variable is still set here, but without its key it must not count. The built-in
    // address depends on the build, so the check only says what it is not.
    EXPECT_NE(PackSource::built_in().index_url, "http://127.0.0.1:9/models/index.json");
}

// The value may be in double quotes, in single quotes or bare. Without the line, with an empty
// value or without the file the version is "0", so a caller gets a version to compare in each of
// these cases.
TEST(PackOsVersion, ReadsVersionIdOfOsRelease) {
    test::TempDir dir;
    struct Case {
        const char* text;
        const char* version;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12"},
        {"VERSION_ID=24.04\n", "24.04"},
        {"VERSION_ID='3.19.1'\n", "3.19.1"},
        {"NAME=rolling\n", "0"},
        {"VERSION_ID=\"\"\n", "0"},
    };
    for (const auto& c : cases) {
        // Each round overwrites the same file, so no text is left over from the case before.
        const auto file = dir.write("os-release", c.text);
        EXPECT_EQ(os_version(file), c.version) << c.text;
    }
    EXPECT_EQ(os_version(dir.file("missing")), "0");
}

// A desktop whose pack source is the test's loopback index.
struct PackDesktop {
    std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
    // Takes the sink declared above it; members are initialised in the order of declaration, so
    // events has to stay first.
    Desktop desktop{{}, {}, events};
    test::TempDir dir;
    test::MinisignKey key;
    std::mutex lock;
    std::string index = "{}";
    std::string signature;
    std::map<std::string, std::string> files;
    bool serving = true;
    bool drip_index = false;  // a byte of the index every 5 ms
    // Declared after the fields its handler reads, so that it is built after them and destroyed
    // before them. The handler locks because it runs for requests while the test may publish.
    test::LoopbackServer server{[this](const HttpRequest& r) {
        std::lock_guard guard(lock);
        // Stands before the routing, so that the index itself is refused and an attempt gets no
        // further than its first request.
        if (!serving) return HttpAnswer{503, "down"};
        // Drops a query before the path is matched. Without a '?' find returns npos, and substr
        // then keeps the whole target.
        const auto path = r.target.substr(0, r.target.find('?'));
        if (path == "/models/index.json") {
            HttpAnswer answer{200, index};
            if (drip_index) answer.drip_every = std::chrono::milliseconds(5);
            return answer;
        }
        if (path == "/models/index.json.sig") return HttpAnswer{200, signature};
        if (auto it = files.find(path); it != files.end()) return HttpAnswer{200, it->second};
        return HttpAnswer{404, "no"};
    }};
    // Every wait the task asked for, in order, including the one that ended it.
    std::vector<std::chrono::seconds> waits;
    // How many waits are answered with "go on". The high default only keeps a task that never
    // finishes from looping for ever.
    size_t allowed_waits = 100;

    explicit PackDesktop(bool with_key = true) {
        // An index that drips ends within a moment, not a minute.
        platform::TransferLimits limits;
        // At 5 ms a byte, 200 ms let about 40 bytes through, fewer than the 64 characters of a
        // single SHA-256 in an index.
        limits.answer_deadline = std::chrono::milliseconds(200);
        // Replaces the manager the Desktop was made with, since the server's address is known only
        // once the server exists. The models folder lies in the temporary folder and goes away
        // with it. Without with_key the public key is empty.
        desktop.state->packs = std::make_shared<PackManager>(
            dir.path() / "models",
            PackSource{server.url("/models/index.json"), with_key ? key.public_key_text() : std::string()},
            limits);
    }
    // The signature covers the exact bytes that are served, so the index is dumped once and that
    // one string is both signed and sent.
    void publish(const nlohmann::json& json) {
        std::lock_guard guard(lock);
        index = json.dump();
        signature = key.sign(index, "timestamp:1\tfile:index.json");
    }
    // Returns false when the tiny pack cannot be built, which callers turn into a skip. The files
    // are stored under their full request path, because that is what the handler looks up. The map
    // is filled without the lock, so call this before the task runs.
    bool serve_pack() {
        auto pack = test::ServedPack::from_tiny_pack(dir.path() / "source", "tiny-clip");
        if (!pack) return false;
        for (const auto& [name, bytes] : pack->files)
            files["/models/files/tiny-clip/" + name] = bytes;
        publish(pack->index_json());
        return true;
    }
    // Runs the background task to its end with instant timers.
    void run_auto_install(AdoptFn adopt = {}) {
        AutoInstallTimers timers;
        timers.wait = [this](std::chrono::seconds s) {
            // Recorded before the comparison, so the wait that is refused is in the list too: with
            // allowed_waits at 2, the first two return true and the third is stored and returns
            // false.
            waits.push_back(s);
            return waits.size() <= allowed_waits;
        };
        PackAutoInstall task(desktop.state, events, timers, std::move(adopt));
        // Waits for the task's end; after that the waits and events can be read as final.
        task.join();
    }
    // A shoot "s" of small photos analysed (by the test's own vision) while no pack was loaded, so
    // that none of them has an embedding yet.
    void analyse_shoot(size_t count) {
        const auto& state = desktop.state;
        state->ai =
            std::make_shared<ai::AiAnalysisService>(state->db, std::make_shared<test::FakeVision>(), 3);
        // The service gets the desktop's own search models, which hold no pack yet, so the
        // analysis has nothing to embed with.
        state->ai->with_search(state->search_models);
        const auto bytes = test::photo_bytes(40, 30, true);
        // The session is created first and the photos next, because the last step links the two by
        // their ids. Any failure leaves the lambda through CV_TRY and is reported by the assertion
        // below.
        auto made = state->db->with_conn([&](core::db::Connection& c) -> core::Status {
            core::model::Session shoot;
            shoot.id = "s";
            shoot.name = "Shoot";
            shoot.destination_dir = dir.str();
            CV_TRY(core::db::SessionRepository::create_folder_session(c, shoot));
            std::vector<std::string> ids;
            for (size_t i = 0; i < count; ++i) {
                const std::string id = "p" + std::to_string(i);
                const auto photo =
                    test::sample_asset(id, static_cast<int64_t>(i + 1), dir.write(id + ".jpg", bytes));
                CV_TRY(core::db::AssetRepository::create_asset(c, photo.asset, photo.files));
                ids.push_back(id);
            }
            return core::db::SessionRepository::add_assets_to_session(c, "s", ids);
        });
        ASSERT_TRUE(made.ok()) << made.error().text();
        desktop.ok("review_analyze", {{"sessionId", "s"}});
    }
    // A failed query gives -1, which no count can equal, so a comparison with 0 fails as well.
    int64_t embeddings() {
        auto n = desktop.state->db->with_read([](core::db::Connection& c) -> core::Result<int64_t> {
            CV_ASSIGN(auto stmt, c.prepare("SELECT COUNT(*) FROM asset_embeddings"));
            CV_TRY(stmt.step());
            return stmt.row().i64(0);
        });
        EXPECT_TRUE(n.ok());
        return n.ok() ? *n : -1;
    }
};

TEST(PackAutoInstallTest, InstallsAMissingPackAndReportsEveryStep) {
    PackDesktop d;
    if (!d.serve_pack()) GTEST_SKIP() << "python3-onnx cannot build the tiny towers";
    EXPECT_EQ(d.desktop.ok("model_pack_status"), nlohmann::json({{"state", "not_installed"}}));
    d.run_auto_install();
    // The 20 seconds come before the first attempt. A second entry would mean that the task went
    // on after a successful install.
    EXPECT_EQ(d.waits, std::vector<std::chrono::seconds>{std::chrono::seconds(20)});
    EXPECT_EQ(d.events->states(), (std::vector<std::string>{"checking", "downloading", "unpacking",
                                                            "verifying", "preparing", "ready"}));
    {
        std::lock_guard guard(d.events->lock);
        // Searching from the back finds the last downloading event, which must report the whole
        // size. The block frees the lock before the next command, as emit takes the same mutex.
        const auto& last_download = *std::find_if(d.events->packs.rbegin(), d.events->packs.rend(),
                                                  [](auto& p) { return p["state"] == "downloading"; });
        EXPECT_EQ(last_download["done"], last_download["total"]);
        EXPECT_EQ(d.events->packs.back(), nlohmann::json({{"state", "ready"}, {"modelId", "tiny-clip"}}));
    }
    EXPECT_EQ(d.desktop.ok("model_pack_status"),
              nlohmann::json({{"state", "ready"}, {"modelId", "tiny-clip"}}));
    // The new pack is loaded in the running desktop, not merely written to disk.
    EXPECT_NE(d.desktop.state->search_models->get(), nullptr);
}

// With two waits allowed, a passing failure runs as wait 20, attempt, wait 600, attempt, wait 600
// refused: three waits and two pairs of states. A lasting failure ends the task by itself after
// the first attempt, so only the 20 is recorded.
TEST(PackAutoInstallTest, RetriesWhatMayPassAndStopsOnWhatWillNot) {
    struct Case {
        const char* what;
        bool key;
        std::function<void(PackDesktop&)> setup;
        std::vector<int> waits;
        std::vector<std::string> states;
    } cases[] = {
        {"server down: tried again after ten minutes",
         true,
         [](PackDesktop& d) { d.serving = false; },
         {20, 600, 600},
         {"checking", "not_installed", "checking", "not_installed"}},
        {"an index that drips: ended at its deadline and tried again after ten minutes",
         true,
         [](PackDesktop& d) {
             // Taken whole, it would start a download (which fails: the server has no such file).
             const std::string file = "not served";
             // The low minimum versions and the matching size and hash leave the deadline as the
             // thing that stops this pack. Were the index read to its end, "downloading" would
             // appear among the states.
             d.publish({{"format", 1},
                        {"packs",
                         {{{"model_id", "x"},
                           {"min_app", "0.0.1"},
                           {"min_macos", "0"},
                           {"download_size", file.size()},
                           {"installed_size", file.size()},
                           {"files",
                            {{{"name", "image"},
                              {"url", "files/x/image"},
                              {"sha256", test::sha256_hex(file)},
                              {"size", file.size()}}}}}}}});
             d.drip_index = true;
         },
         {20, 600, 600},
         {"checking", "not_installed", "checking", "not_installed"}},
        {"no pack for this version: one attempt",
         true,
         [](PackDesktop& d) {
             // The minimum version lies above the running one. Waiting cannot change that, so no
             // 600 follows.
             d.publish({{"format", 1},
                        {"packs",
                         {{{"model_id", "x"},
                           {"min_app", "99.0"},
                           {"min_macos", "0"},
                           {"download_size", 0},
                           {"installed_size", 0},
                           {"files", nlohmann::json::array()}}}}});
         },
         {20},
         {"checking", "not_installed"}},
        {"no key in the build: nothing fetched, no event", false, [](PackDesktop&) {}, {20}, {}},
    };
    for (const auto& c : cases) {
        PackDesktop d(c.key);
        c.setup(d);
        d.allowed_waits = 2;  // the third wait ends the task
        d.run_auto_install();
        std::vector<int> waited;
        for (auto w : d.waits)
            waited.push_back(static_cast<int>(w.count()));
        EXPECT_EQ(waited, c.waits) << c.what;
        EXPECT_EQ(d.events->states(), c.states) << c.what;
        // Without a key nothing fetched could be verified, so not even the index is requested. The
        // status command tells this apart from an ordinary missing pack by noKey.
        if (!c.key) {
            EXPECT_TRUE(d.server.requests().empty()) << c.what;
            EXPECT_EQ(d.desktop.ok("model_pack_status"),
                      nlohmann::json({{"state", "not_installed"}, {"noKey", true}}));
        }
    }
}

// The library is embedded for the pack whatever Stop the user gave an analysis before: the pack
// newly installed after a Stop, or found installed at a start after a run whose adoption was cut
// short. The adoption says how it ended in the log.
TEST(PackAutoInstallTest, ThePackIsAdoptedForTheLibraryAfterAStop) {
    struct Case {
        const char* what;
        bool installed_before;  // else served by the index
    } cases[] = {{"installed after a Stop", false}, {"found installed at the start", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PackDesktop d;
        if (!c.installed_before && !d.serve_pack())
            GTEST_SKIP() << "python3-onnx cannot build the tiny towers";
        d.analyse_shoot(3);
        // Makes the count of 3 below meaningful: those embeddings can only come from the adoption.
        ASSERT_EQ(d.embeddings(), 0);
        d.desktop.ok("review_cancel_analysis");
        // The pack is put in place only after the analysis, which would otherwise have found it
        // and could have embedded the photos itself.
        if (c.installed_before) {
            const auto pack = d.desktop.state->packs->models_dir() / "tiny-clip";
            if (!test::make_tiny_pack(pack)) GTEST_SKIP() << "python3-onnx cannot build the tiny towers";
            d.desktop.state->search_models->reload(pack);
        }
        std::mutex lock;
        std::vector<core::log::Record> logged;
        // Lets info records through for this one target and keeps all others at warn.
        core::log::set_filter("warn,corvane_desktop_lib::commands::model_pack=info");
        core::log::set_observer([&](const core::log::Record& r) {
            std::lock_guard guard(lock);
            if (r.target == "corvane_desktop_lib::commands::model_pack") logged.push_back(r);
        });
        // The adoption gets the task's own stop flag, separate from the analysis cancel flag that
        // the user's Stop sets and that stays set throughout.
        d.run_auto_install([](const std::shared_ptr<AppState>& s, const std::atomic<bool>& stop) {
            adopt_installed_pack(*s, stop);
        });
        // The observer refers to locals of this round, so it is removed before they go out of
        // scope and before any assertion that could leave the test early.
        core::log::set_observer({});
        core::log::set_filter("warn");
        EXPECT_TRUE(d.desktop.state->analysis_cancel_flag->load()) << "the Stop itself stays in force";
        EXPECT_EQ(d.embeddings(), 3);
        const auto found = d.desktop.ok("search_meaning",
                                        {{"seq", 1}, {"scope", {{"kind", "library"}}}, {"text", "red kite"}});
        ASSERT_TRUE(found.is_object()) << found;
        EXPECT_EQ(found["embedded"], 3);
        const auto ready = std::find_if(logged.begin(), logged.end(), [](const core::log::Record& r) {
            return r.message == "Library ready for search by meaning";
        });
        ASSERT_NE(ready, logged.end());
        EXPECT_EQ(ready->level, core::log::Level::Info);
        ASSERT_EQ(ready->fields.size(), 1u);
        EXPECT_EQ(ready->fields[0].key, "photos");
        EXPECT_EQ(ready->fields[0].value, "3");
        if (c.installed_before) {
            EXPECT_TRUE(d.server.requests().empty()) << "nothing is fetched for a pack in place";
            EXPECT_TRUE(d.events->states().empty());
        }
    }
}

// A folder counts as a pack only if it holds one: with just a hidden folder and an empty one there
// is no result. An empty preferred path means no preference.
TEST(PackSetup, FindsTheInstalledPackAndSkipsHiddenFolders) {
    test::TempDir dir;
    const auto models = dir.path() / "models";
    fs::create_directories(models / ".staging" / "x");
    fs::create_directories(models / "empty");
    EXPECT_FALSE(find_installed_pack(models, models / "siglip").has_value());
    // A pack installed under another model id is found when the preferred one is missing.
    if (!test::make_tiny_pack(models / "tiny-clip"))
        GTEST_SKIP() << "python3-onnx cannot build the tiny towers";
    EXPECT_EQ(find_installed_pack(models, models / "siglip"), models / "tiny-clip");
    EXPECT_EQ(find_installed_pack(models, {}), models / "tiny-clip");
}

}  // namespace
}  // namespace corvane::desktop
