/*
 * Drives the updater against a loopback server, from the check of a signed manifest to the
 * installed executable being started. The installing tests write a small script as the running
 * program, publish a manifest and an executable with a signature for each, call check, and pass
 * the offer it gives to install. Failures are judged by their error, by the old program still
 * being in place and by its directory holding no other file. Tests that sign with the minisign
 * tool skip when it is not installed; those on size and time limits sign with test::MinisignKey
 * instead.
 */
#include "corvane/desktop/self_update.hpp"

#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "corvane/platform/fetch_error.hpp"
#include "corvane/platform/signature.hpp"
#include "pack_server.hpp"
#include "support.hpp"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using platform::fetch_error;
using platform::fetch_error_text;
using platform::fetch_failure;
using platform::FetchFailure;
using platform::kMaxSignatureBytes;
using test::HttpAnswer;
using test::HttpRequest;
using test::LoopbackServer;
using test::TempDir;

constexpr const char* kMinisign = "/usr/bin/minisign";

// The encoded length from libsodium counts the closing NUL, so the string starts one too long and
// is cut afterwards. Three bytes, for example, give a length of 5 and a text of 4. Left in, the
// NUL would become part of the key or signature text.
std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// A key pair made by Debian's minisign, and signatures made by it with a chosen trusted comment.
struct ToolKey {
    // The order of these members matters: they are initialised from top to bottom, the paths need
    // the directory, and the tool run needs both paths.
    TempDir dir;
    std::string pub = dir.file("key.pub");
    std::string sec = dir.file("key.sec");
    // -W makes a key without a password, so the tool doesn't stop to ask for one. Tests assert
    // this flag before they use the key.
    bool made = test::run_program({kMinisign, "-G", "-W", "-p", pub, "-s", sec}).has_value();

    // The whole key file is encoded, its comment line included, not just the line with the key.
    std::string public_key_text() const { return base64(test::read_file(pub)); }
    // The file name goes into the trusted comment, which the signature covers too. A test can thus
    // sign the right bytes with the right key and still name the wrong file.
    std::string sign(const std::string& data, const std::string& file_name) const {
        const auto message = dir.write("message", data);
        const auto sig = dir.file("message.sig");
        // The result of the tool run is not looked at, so the old signature is removed first;
        // otherwise a failed run could hand back the one from an earlier call.
        fs::remove(sig);
        test::run_program({kMinisign, "-S", "-s", sec, "-m", message, "-x", sig, "-t", "file:" + file_name});
        return base64(test::read_file(sig));
    }
};

// Stands in for the application: a script that prints its version.
std::string program(const std::string& version) {
    return "#!/bin/sh\necho " + version + "\n";
}

// A small web site for one release. The lock guards the files between put and the server's
// handler; the endless and dripped paths are set before the first request is made.
struct ReleaseSite {
    std::mutex lock;
    std::map<std::string, std::string> files;
    // A path whose answer never ends (up to this many bytes), and the bytes it repeats.
    std::string endless;
    uint64_t endless_up_to = 0;
    // A path whose answer comes a byte every 10 ms.
    std::string dripped;
    // Declared last so that it is destroyed first, while the members its handler reads still
    // exist.
    LoopbackServer server{[this](const HttpRequest& r) {
        std::lock_guard guard(lock);
        // Files are looked up without the query. With no '?' in the target, find gives npos and
        // substr keeps all of it.
        const auto path = r.target.substr(0, r.target.find('?'));
        // The endless path is tested before the files, so it wins over a proper file published
        // under the same path.
        if (path == endless) {
            HttpAnswer answer{200, std::string(64 << 10, '{')};
            answer.endless_up_to = endless_up_to;
            return answer;
        }
        const auto it = files.find(path);
        // A path nobody published answers 404.
        if (it == files.end()) return HttpAnswer{404, "no"};
        HttpAnswer answer{200, it->second};
        if (path == dripped) answer.drip_every = std::chrono::milliseconds(10);
        return answer;
    }};
    void put(const std::string& path, std::string content) {
        std::lock_guard guard(lock);
        files[path] = std::move(content);
    }
};

// Runs the executable through restart_as in a child and gives what it printed.
std::string restarted_output(const fs::path& exe) {
    const std::vector<std::string> argv = {exe.string()};
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        // If this call comes back, the child must end here: _exit leaves at once, without the exit
        // handlers and buffered output it inherited from the test process.
        restart_as(exe, argv);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buf[256];
    // read gives 0 only once every write end is closed, which is why the parent closes its own
    // first; otherwise this loop would hang. Reading comes before waitpid so that a child with
    // much to print can't block on a full pipe.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

TEST(UpdateVersions, OnlyAHigherVersionIsNewer) {
    struct Case {
        const char* offered;
        const char* running;
        bool newer;
    };
    // Parts are compared as numbers: 1.10.0 is newer than 1.9.0, though as text it would sort
    // before it. Equal versions are not newer.
    const Case cases[] = {
        {"1.0.1", "1.0.0", true},  {"1.1.0", "1.0.9", true},   {"2.0.0", "1.9.9", true},
        {"1.0.0", "1.0.0", false}, {"0.9.9", "1.0.0", false},  {"1.0.0", "1.0.1", false},
        {"1.10.0", "1.9.0", true}, {"1.9.0", "1.10.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_newer(c.offered, c.running), c.newer) << c.offered << " vs " << c.running;
}

// An empty endpoint or key is refused at once. The word "key" is enough to pass, so create doesn't
// find out whether a key can be used, and nothing is fetched yet.
TEST(Updater, NeedsEndpointKeyAndExecutable) {
    EXPECT_FALSE(Updater::create({"", "key", "1.0.0", "/x"}).ok());
    EXPECT_FALSE(Updater::create({"http://127.0.0.1/u.json", "", "1.0.0", "/x"}).ok());
    EXPECT_TRUE(Updater::create({"http://127.0.0.1/u.json", "key", "1.0.0", "/x"}).ok());
}

// Each case publishes a release, possibly spoiled, and says where the attempt must stop.
TEST(Updater, InstallsOnlyAVerifiedHigherVersion) {
    if (!fs::exists(kMinisign)) GTEST_SKIP() << "minisign is not installed";
    ToolKey key, other_key;
    ASSERT_TRUE(key.made && other_key.made);
    // Where an attempt ends: the new program is in place, check succeeds without an offer, check
    // fails, or check gives an offer that install then refuses.
    enum class Outcome { Installed, NoUpdate, CheckRefused, InstallRefused };
    struct Release {
        std::string manifest;
        std::string manifest_sig;
        std::string exe;
        std::string exe_sig;
    };
    // The url is a bare file name, and the updater asks for it beside the manifest:
    // /releases/corvane-new here.
    const auto manifest_of = [](const std::string& version) {
        return R"({"version":")" + version + R"(","notes":"Faster culling","url":"corvane-new"})";
    };
    // A release with nothing wrong but perhaps its version. The spoiled cases start from it and
    // change one thing, so a refusal can be put down to that change.
    const auto signed_release = [&](const std::string& version) {
        const auto m = manifest_of(version);
        return Release{m, key.sign(m, "update.json"), program(version),
                       key.sign(program(version), "corvane-new")};
    };
    // Releases are made by a function, so the signing tool runs inside the loop, under the trace
    // of its own case.
    struct Case {
        const char* name;
        std::function<Release()> make;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a signed higher version", [&] { return signed_release("1.1.0"); }, Outcome::Installed},
        {"the same version", [&] { return signed_release("1.0.0"); }, Outcome::NoUpdate},
        {"an older version", [&] { return signed_release("0.9.0"); }, Outcome::NoUpdate},
        {"a tampered executable",
         [&] {
             // The signature still belongs to the program before the extra line. The manifest is
             // untouched, so check gives its offer and the refusal falls to install.
             auto r = signed_release("1.1.0");
             r.exe += "rm -rf \"$HOME\"\n";
             return r;
         },
         Outcome::InstallRefused},
        {"an executable signed under another name",
         [&] {
             auto r = signed_release("1.1.0");
             // The key and the bytes are right; only the file name in the trusted comment is not.
             r.exe_sig = key.sign(r.exe, "something-else");
             return r;
         },
         Outcome::InstallRefused},
        {"an executable signed with another key",
         [&] {
             auto r = signed_release("1.1.0");
             r.exe_sig = other_key.sign(r.exe, "corvane-new");
             return r;
         },
         Outcome::InstallRefused},
        {"a manifest signed with another key",
         [&] {
             auto r = signed_release("1.1.0");
             r.manifest_sig = other_key.sign(r.manifest, "update.json");
             return r;
         },
         Outcome::CheckRefused},
        {"a manifest signed under another name",
         [&] {
             auto r = signed_release("1.1.0");
             r.manifest_sig = key.sign(r.manifest, "index.json");
             return r;
         },
         Outcome::CheckRefused},
        {"a tampered manifest",
         [&] {
             auto r = signed_release("1.1.0");
             // The signature is still that of the 1.1.0 manifest. The version claimed is higher
             // than the running one, so it can't be turned down as old.
             r.manifest = manifest_of("9.0.0");
             return r;
         },
         Outcome::CheckRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir app;
        const auto exe = app.write("corvane", program("1.0.0"));
        // The program is really started below, so its owner needs the right to execute it.
        fs::permissions(exe, fs::perms::owner_all);
        ReleaseSite site;
        const auto r = c.make();
        site.put("/releases/update.json", r.manifest);
        site.put("/releases/update.json.sig", r.manifest_sig);
        site.put("/releases/corvane-new", r.exe);
        site.put("/releases/corvane-new.sig", r.exe_sig);
        auto updater =
            Updater::create({site.server.url("/releases/update.json"), key.public_key_text(), "1.0.0", exe});
        ASSERT_TRUE(updater.ok());
        const auto offer = updater->check();
        if (c.outcome == Outcome::CheckRefused) {
            ASSERT_FALSE(offer.ok());
            // The kind of failure is checked too, so a manifest that merely could not be fetched
            // would not pass for a refused one.
            EXPECT_EQ(fetch_failure(offer.error()), FetchFailure::Signature)
                << fetch_error_text(offer.error());
        } else {
            ASSERT_TRUE(offer.ok()) << fetch_error_text(offer.error());
        }
        // An offer has two layers: ok says the check itself worked, has_value that there is
        // something newer.
        if (offer.ok() && c.outcome == Outcome::NoUpdate) {
            EXPECT_FALSE(offer->has_value());
        }
        // Reached both by the release that installs and by those install must refuse; the outcome
        // decides which result is right.
        if (offer.ok() && offer->has_value()) {
            EXPECT_EQ((*offer)->version, "1.1.0");
            EXPECT_EQ((*offer)->current_version, "1.0.0");
            EXPECT_EQ((*offer)->notes, std::optional<std::string>("Faster culling"));
            const auto installed = updater->install(**offer);
            EXPECT_EQ(installed.ok(), c.outcome == Outcome::Installed)
                << (installed.ok() ? "installed" : fetch_error_text(installed.error()));
        }
        if (c.outcome == Outcome::Installed) {
            // Starting the file shows more than reading it would: the replacement must also be
            // executable. Had no offer come, the old version would be printed here.
            EXPECT_EQ(restarted_output(exe), "1.1.0\n");
        } else {
            EXPECT_EQ(test::read_file(exe), program("1.0.0"));
            EXPECT_EQ(restarted_output(exe), "1.0.0\n");
        }
        // Nothing half-written is left beside the executable.
        size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(app.path()))
            ++files;
        EXPECT_EQ(files, 1u);
    }
}

// A server that never ends its answer gets the answer refused once it runs past its bound: the
// manifest and the signatures are held in memory up to small fixed sizes, the executable is written
// beside the running one up to its own bound and removed again. The server counts what it handed
// out, which is at most the bound and what the sockets hold, however long it would go on.
TEST(Updater, AnEndlessAnswerIsRefusedAtItsBound) {
    // This key's sign takes the whole trusted comment, where ToolKey's takes just the file name.
    // The name stands after a tab here, behind another field.
    const test::MinisignKey key;
    const uint64_t in_flight = test::bytes_in_flight();
    // 1 MiB, given to the updater as its last setting; the bounds of the manifest and the
    // signatures are constants.
    const uint64_t exe_bound = 1 << 20;
    const std::string manifest = R"({"version":"1.1.0","notes":null,"url":"corvane-new"})";
    struct Case {
        const char* what;
        std::string path;
        uint64_t bound;
        bool at_check;  // refused by the check, else by the installation
    } cases[] = {
        {"the manifest", "/update.json", kMaxManifestBytes, true},
        {"its signature", "/update.json.sig", kMaxSignatureBytes, true},
        {"the executable", "/corvane-new", exe_bound, false},
        {"its signature", "/corvane-new.sig", kMaxSignatureBytes, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.path);
        TempDir app;
        const auto exe = app.write("corvane", program("1.0.0"));
        ReleaseSite site;
        // All four files are valid and correctly signed, so only the endless answer can stop the
        // attempt.
        site.put("/update.json", manifest);
        site.put("/update.json.sig", key.sign(manifest, "timestamp:1\tfile:update.json"));
        site.put("/corvane-new", program("1.1.0"));
        site.put("/corvane-new.sig", key.sign(program("1.1.0"), "timestamp:1\tfile:corvane-new"));
        site.endless = c.path;
        // The server would go on for 16 MiB past the bound and what may be in flight, so a reader
        // that ignored its bound would clearly exceed the limit checked below.
        site.endless_up_to = c.bound + in_flight + (16u << 20);
        auto updater = Updater::create(
            {site.server.url("/update.json"), key.public_key_text(), "1.0.0", exe, exe_bound});
        ASSERT_TRUE(updater.ok());
        const auto offer = updater->check();
        // Holds the error of whichever step should fail. If that step succeeds it stays empty, and
        // the comparison with the expected error fails.
        std::optional<core::AppError> error;
        if (c.at_check) {
            if (!offer.ok()) error = offer.error();
        } else {
            ASSERT_TRUE(offer.ok() && offer->has_value())
                << (offer.ok() ? "no offer" : fetch_error_text(offer.error()));
            const auto installed = updater->install(**offer);
            if (!installed.ok()) error = installed.error();
        }
        // The whole error is compared, with address and bound; for the executable it ends in "more
        // than 1048576 bytes".
        EXPECT_EQ(error, (fetch_error(FetchFailure::Server, site.server.url(c.path) + ": more than " +
                                                                std::to_string(c.bound) + " bytes")));
        const auto requests = site.server.requests();
        const auto sent = site.server.body_bytes_sent();
        size_t asked = 0;
        // The two lists run in parallel: sent[i] is the count for requests[i]. Requests for the
        // other files are passed over.
        for (size_t i = 0; i < requests.size(); ++i) {
            if (requests[i].target != c.path) continue;
            ++asked;
            EXPECT_LE(sent[i], c.bound + in_flight) << "of at most " << site.endless_up_to;
        }
        // Asked for once: an answer that overran its bound is not fetched again.
        EXPECT_EQ(asked, 1u);
        EXPECT_EQ(test::read_file(exe), program("1.0.0"));
        size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(app.path()))
            ++files;
        EXPECT_EQ(files, 1u) << "nothing of the download is left beside the executable";
    }
}

// A server dripping an answer a byte at a time ends it at its limit: the manifest and the signatures
// at their deadline, the executable below the speed floor; nothing replaces the executable and
// nothing of the download stays beside it. The limits are lowered so that the drips end quickly.
TEST(Updater, ADrippedAnswerEndsAtItsLimit) {
    using namespace std::chrono_literals;
    const test::MinisignKey key;
    const std::string manifest = R"({"version":"1.1.0","notes":null,"url":"corvane-new"})";
    // Long enough that its drip takes some seconds.
    const std::string release = program("1.1.0") + std::string(400, '#') + "\n";
    struct Case {
        const char* what;
        std::string path;
        bool at_check;       // ended by the check, else by the installation
        std::string reason;  // after the path
    } cases[] = {
        {"the manifest", "/update.json", true, ": no whole answer within 300 ms"},
        {"its signature", "/update.json.sig", true, ": no whole answer within 300 ms"},
        {"the executable", "/corvane-new", false, ": slower than 1024 bytes a second for 1 s"},
        {"its signature", "/corvane-new.sig", false, ": no whole answer within 300 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.path);
        TempDir app;
        const auto exe = app.write("corvane", program("1.0.0"));
        ReleaseSite site;
        site.put("/update.json", manifest);
        site.put("/update.json.sig", key.sign(manifest, "timestamp:1\tfile:update.json"));
        site.put("/corvane-new", release);
        site.put("/corvane-new.sig", key.sign(release, "timestamp:1\tfile:corvane-new"));
        site.dripped = c.path;
        UpdaterSettings settings{site.server.url("/update.json"), key.public_key_text(), "1.0.0", exe};
        // The manifest has 52 bytes, so at 10 ms a byte it needs about half a second and misses
        // this deadline.
        settings.limits.answer_deadline = 300ms;
        // A byte every 10 ms is about 100 a second, far below this floor. The release is 21 + 400
        // + 1 = 422 bytes, some 4 seconds of dripping, so the one-second window passes well before
        // its end. The executable is held to this floor and not to the answer deadline, as its
        // expected reason shows.
        settings.limits.download_floor = 1024;
        settings.limits.floor_window = 1s;
        auto updater = Updater::create(settings);
        ASSERT_TRUE(updater.ok());
        const auto offer = updater->check();
        std::optional<core::AppError> error;
        if (c.at_check) {
            if (!offer.ok()) error = offer.error();
        } else {
            ASSERT_TRUE(offer.ok() && offer->has_value())
                << (offer.ok() ? "no offer" : fetch_error_text(offer.error()));
            const auto installed = updater->install(**offer);
            if (!installed.ok()) error = installed.error();
        }
        // ADD_FAILURE doesn't leave the loop body, so continue is needed: the lines below read the
        // error, which is not there.
        if (!error) {
            ADD_FAILURE() << "the whole answer came";
            continue;
        }
        // An answer that is too slow counts as Offline, while one that is too long counts as
        // Server.
        EXPECT_EQ(fetch_failure(*error), FetchFailure::Offline) << fetch_error_text(*error);
        const auto details = error->details.value_or("");
        // Only the start is compared; what follows the opening bracket is left free.
        EXPECT_TRUE(details.starts_with(site.server.url(c.path) + c.reason + " (")) << details;
        EXPECT_EQ(test::read_file(exe), program("1.0.0"));
        size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(app.path()))
            ++files;
        EXPECT_EQ(files, 1u) << "nothing of the download is left beside the executable";
    }
}

// Covers a step to the parent directory, a full address, a hidden name and a path with a slash.
// The version is higher and the signature valid, so the name alone is the reason to refuse, and
// check already does so before there is an offer to install.
TEST(Updater, AnUnsafeFileNameInTheManifestIsRefused) {
    if (!fs::exists(kMinisign)) GTEST_SKIP() << "minisign is not installed";
    ToolKey key;
    ASSERT_TRUE(key.made);
    for (const std::string url : {"../corvane", "http://elsewhere.example/corvane", ".hidden", "a/b"}) {
        ReleaseSite site;
        const auto m = R"({"version":"2.0.0","notes":null,"url":")" + url + "\"}";
        site.put("/update.json", m);
        site.put("/update.json.sig", key.sign(m, "update.json"));
        auto updater =
            Updater::create({site.server.url("/update.json"), key.public_key_text(), "1.0.0", "/x"});
        ASSERT_TRUE(updater.ok());
        EXPECT_FALSE(updater->check().ok()) << url;
    }
}

// Relies on nothing listening on port 9 of the loopback address. The key is not a real one, yet
// the failure is reported as Offline: the fetch fails before the key matters.
TEST(Updater, AnUnreachableEndpointFailsTheCheck) {
    auto updater = Updater::create({"http://127.0.0.1:9/update.json", "key", "1.0.0", "/x"});
    ASSERT_TRUE(updater.ok());
    const auto offer = updater->check();
    ASSERT_FALSE(offer.ok());
    EXPECT_EQ(fetch_failure(offer.error()), FetchFailure::Offline);
}

}  // namespace
}  // namespace corvane::desktop
