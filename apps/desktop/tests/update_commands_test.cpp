/*
 * Runs the update check and install replies against a release site on the loopback interface and a
 * throwaway executable at version 1.0.0. Releases serves a signed manifest and executable,
 * InstallSite turns that site's address and key into an UpdateContext, and the reply functions get
 * that context. Results are read in three places: the reply's JSON, the bytes of the executable on
 * disk, and the paths the recorded restart was called with. A release has to be published before
 * the context is used, as the site answers 404 until then.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "command_support.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/desktop/updates.hpp"
#include "corvane/platform/fetch_error.hpp"
#include "pack_server.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using desktop::Reply;

// The version is part of the text, so comparing a file with program("1.1.0") tells which version
// is installed.
std::string program(const std::string& version) {
    return "#!/bin/sh\necho " + version + "\n";
}

// A release site serving one manifest and executable, signed with its own key.
struct Releases {
    MinisignKey key;
    // Guards `files`: publish and the server's handler both take it, so a lookup never meets the
    // map halfway through a change.
    std::mutex lock;
    std::map<std::string, std::string> files;
    // Declared last because its handler uses `lock` and `files` through `this`: members are
    // destroyed in reverse order, so the server goes before what it reads.
    LoopbackServer server{[this](const HttpRequest& r) {
        std::lock_guard guard(lock);
        const auto it = files.find(r.target);
        return it == files.end() ? HttpAnswer{404, "no"} : HttpAnswer{200, it->second};
    }};
    // With `spoil_executable` the right key signs other bytes (the 6.6.6 script) than those
    // served. The manifest and its signature still match, so only the downloaded executable fails
    // to verify.
    void publish(const std::string& version, bool with_notes, bool spoil_executable = false) {
        std::lock_guard guard(lock);
        nlohmann::json m = {{"version", version}, {"url", "corvane-next"}};
        // Without notes the manifest carries an explicit null; the key is not left out.
        m["notes"] = with_notes ? nlohmann::json("Sharper hints") : nlohmann::json(nullptr);
        files["/update.json"] = m.dump();
        files["/update.json.sig"] = key.sign(m.dump(), "timestamp:1\tfile:update.json");
        files["/corvane-next"] = program(version);
        files["/corvane-next.sig"] = key.sign(spoil_executable ? program("6.6.6") : program(version),
                                              "timestamp:1\tfile:corvane-next");
    }
};

struct Restarts {
    std::vector<fs::path> started;
    // The return type has no value for success, so this notes the path and hands back an error. An
    // install that went through therefore also ends in a Failed reply.
    core::AppError operator()(const fs::path& exe, const std::vector<std::string>&) {
        started.push_back(exe);
        return platform::fetch_error(platform::FetchFailure::Corrupt, "stand-in restart");
    }
};

// `app` comes before `exe` because the folder must exist when the executable is written into it.
struct InstallSite {
    TempDir app;
    std::string exe = app.write("corvane", program("1.0.0"));
    std::shared_ptr<Restarts> restarts = std::make_shared<Restarts>();
    desktop::UpdateContext context(const std::string& identifier, const std::string& endpoint,
                                   const std::string& key) {
        desktop::UpdateContext c;
        c.config.version = "1.0.0";
        c.config.identifier = identifier;
        // An empty endpoint adds no entry, which is how a case asks for a build without one.
        if (!endpoint.empty()) c.config.updater.endpoints = {endpoint};
        c.config.updater.public_key = key;
        c.executable = exe;
        c.argv = {exe};
        // Captures the shared pointer, not a Restarts by value: copies of the context then all
        // write to the one list the test reads.
        c.restart = [r = restarts](const fs::path& p, const std::vector<std::string>& a) {
            return (*r)(p, a);
        };
        return c;
    }
};

nlohmann::json body(const Reply& r) {
    // With exceptions off, text that is not JSON gives a discarded value instead of a parse error
    // thrown from here.
    return nlohmann::json::parse(r.body, nullptr, false);
}

TEST(UpdateCommands, BuildsThatDoNotUpdateThemselvesMakeNoRequest) {
    Releases site;
    site.publish("2.0.0", true);
    struct Case {
        const char* name;
        std::string identifier, endpoint, key;
    };
    // Each case takes away one of the three things an updating build needs and keeps the other
    // two, so each is shown to be enough for a refusal.
    const Case cases[] = {
        {"development identifier", "org.corvane.app.dev", site.server.url("/update.json"),
         site.key.public_key_text()},
        {"no endpoint", "org.corvane.app", "", site.key.public_key_text()},
        {"no key", "org.corvane.app", site.server.url("/update.json"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallSite s;
        const auto ctx = s.context(c.identifier, c.endpoint, c.key);
        const auto check = desktop::update_check_reply(ctx);
        EXPECT_EQ(check.kind, Reply::Kind::Ok);
        EXPECT_EQ(check.body, "null");
        // No state is passed: the refusal has to come before the state is needed.
        const auto install = desktop::update_install_reply(ctx, nullptr);
        ASSERT_EQ(install.kind, Reply::Kind::Failed);
        EXPECT_EQ(body(install)["code"], "INVALID_INPUT");
        EXPECT_EQ(body(install)["message"], "This build does not update itself");
    }
    // One site serves all the cases, so a request from any check or install above would show here.
    EXPECT_TRUE(site.server.requests().empty());
}

TEST(UpdateCommands, CheckRepliesTheOfferInItsOrderOrNull) {
    struct Case {
        const char* version;
        bool notes;
        std::string expected;
    };
    // The reply is compared as text, so the order of its keys counts too. An equal version (1.0.0)
    // and an older one (0.9.0) both give null.
    const Case cases[] = {
        {"1.2.0", true, R"({"version":"1.2.0","current_version":"1.0.0","notes":"Sharper hints"})"},
        {"1.2.0", false, R"({"version":"1.2.0","current_version":"1.0.0","notes":null})"},
        {"1.0.0", true, "null"},
        {"0.9.0", true, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        Releases site;
        site.publish(c.version, c.notes);
        InstallSite s;
        const auto reply = desktop::update_check_reply(
            s.context("org.corvane.app", site.server.url("/update.json"), site.key.public_key_text()));
        EXPECT_EQ(reply.kind, Reply::Kind::Ok);
        EXPECT_EQ(reply.body, c.expected);
    }
}

TEST(UpdateCommands, AnUnreachableEndpointFailsTheCheck) {
    InstallSite s;
    const auto reply =
        desktop::update_check_reply(s.context("org.corvane.app", "http://127.0.0.1:9/update.json", "a2V5"));
    ASSERT_EQ(reply.kind, Reply::Kind::Failed);
    EXPECT_EQ(body(reply)["code"], "INTERNAL_ERROR");
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(body(reply)["message"].get<std::string>().rfind("Update check failed: ", 0), 0u);
}

// Each case: what runs or what is served, and whether the executable may be replaced and restarted.
TEST(UpdateCommands, InstallIsRefusedWhileWorkRunsOrTheDownloadDoesNotVerify) {
    enum class Busy { Nothing, Transfer, Analysis, FaceScan };
    struct Case {
        const char* name;
        const char* version;
        bool spoiled;
        Busy busy;
        const char* code;
        const char* message_start;
        bool installed;
    };
    // The verified update expects INTERNAL_ERROR as well, since the recorded restart returns an
    // error after the executable was replaced; `installed` tells it from the refusals. The last
    // case asks for "Signature" in the message because both failures begin with "Update install
    // failed: ".
    const Case cases[] = {
        {"a verified update", "1.1.0", false, Busy::Nothing, "INTERNAL_ERROR",
         "Update install failed: ", true},
        {"no newer version", "1.0.0", false, Busy::Nothing, "INVALID_INPUT", "No update available", false},
        {"a transfer runs", "1.1.0", false, Busy::Transfer, "INVALID_INPUT",
         "An update cannot be installed while a transfer runs", false},
        {"an analysis or finish runs", "1.1.0", false, Busy::Analysis, "INVALID_INPUT",
         "An update cannot be installed while a finish or an analysis runs", false},
        {"a face scan runs", "1.1.0", false, Busy::FaceScan, "INVALID_INPUT",
         "An update cannot be installed while a face scan runs", false},
        {"a download that does not verify", "1.1.0", true, Busy::Nothing, "INTERNAL_ERROR",
         "Update install failed: Signature", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new desktop for each case, so that neither a running operation nor a held lock carries
        // over to the next.
        Desktop desk;
        Releases site;
        site.publish(c.version, true, c.spoiled);
        InstallSite s;
        // Both start unlocked and are taken only in their own case. They are declared after
        // `desk`, so they unlock before the state that owns the mutexes goes. The install is
        // called on this same thread, so it must not wait for them.
        std::unique_lock<std::mutex> analysis(*desk.state->analysis_lock, std::defer_lock);
        std::unique_lock<std::mutex> faces(*desk.state->face_scan_lock, std::defer_lock);
        if (c.busy == Busy::Analysis) analysis.lock();
        if (c.busy == Busy::FaceScan) faces.lock();
        // A transfer is known by its stored row, not by a lock: one operation with status Running
        // is enough, and no file is moved.
        if (c.busy == Busy::Transfer) {
            core::model::FileOperation op;
            op.id = "op-1";
            op.operation_type = core::model::FileOperationType::Move;
            op.status = core::model::FileOperationStatus::Running;
            op.created_at = 1;
            ASSERT_TRUE(desk.state->db->with_conn([&](core::db::Connection& conn) {
                return core::db::FileOperationRepository::create_operation(conn, op);
            }));
        }
        const auto reply = desktop::update_install_reply(
            s.context("org.corvane.app", site.server.url("/update.json"), site.key.public_key_text()),
            desk.state.get());
        ASSERT_EQ(reply.kind, Reply::Kind::Failed);
        EXPECT_EQ(body(reply)["code"], c.code);
        EXPECT_EQ(body(reply)["message"].get<std::string>().rfind(c.message_start, 0), 0u) << reply.body;
        // A refusal must leave the 1.0.0 script in place, while a verified update leaves the text
        // of the published version.
        EXPECT_EQ(read_file(s.exe), program(c.installed ? c.version : "1.0.0"));
        // Exactly one restart, of the installed path, or none at all.
        EXPECT_EQ(s.restarts->started, c.installed ? std::vector<fs::path>{s.exe} : std::vector<fs::path>{});
    }
}

}  // namespace
}  // namespace corvane::test
