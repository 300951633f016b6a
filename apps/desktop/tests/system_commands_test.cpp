/*
 * Calls the system commands as the page does, by name with JSON arguments, and checks the replies
 * along with their side effects. The Desktop fixture runs the commands on a catalogue of its own
 * and records what would have been opened or revealed, while d.ok and d.failure give the body of a
 * reply expected to succeed or to fail. Tests that depend on the home folder set HOME and clear
 * USERPROFILE through ScopedEnv. The text helpers for open errors and log lines are checked
 * directly.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "command_support.hpp"
#include "corvane/core/library/roots.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/log_text.hpp"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Desktop;

// What the system said reaches the page as a kind it words itself, under the code the kind means, with
// the system's own text kept apart for the small print.
TEST(OpenError, CarriesTheKindUnderItsCodeAndTheSystemsTextAsDetails) {
    struct Case {
        std::string kind;
        std::string code;
    };
    // Three kinds keep a code of their own; "no_application" and "open_failed" share
    // INTERNAL_ERROR, so the page can tell those two apart by the kind alone.
    for (const auto& c : std::vector<Case>{{"no_application", "INTERNAL_ERROR"},
                                           {"not_found", "NOT_FOUND"},
                                           {"permission_denied", "PERMISSION_DENIED"},
                                           {"disk_full", "DISK_FULL"},
                                           {"open_failed", "INTERNAL_ERROR"}}) {
        const auto sent =
            json::parse(open_error("Failed to open", {c.kind, "the system's words"}).json_text());
        EXPECT_EQ(sent["code"], c.code) << c.kind;
        EXPECT_EQ(sent["kind"], c.kind);
        EXPECT_EQ(sent["details"], "the system's words");
        EXPECT_EQ(sent["message"], "Failed to open: the system's words");
    }
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
  public:
    // The name is kept as a pointer, so it must outlive the object, as a literal does. The old
    // value is copied before the change, which may invalidate what getenv returned. A null value
    // unsets the variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // An empty optional means the variable was not set before, which is different from set to
    // nothing, so it is unset again. Nested objects for one name unwind in reverse order and end
    // at the first value.
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(SystemCommands, PathChecksExpandTheHomeAndFollowLinks) {
    test::TempDir home;
    fs::create_directories(home.path() / "Pictures");
    // The link itself exists but its target does not; the check follows it and must answer false.
    fs::create_symlink(home.path() / "gone", home.path() / "broken");
    // USERPROFILE wins over HOME, as the end of this test shows, so one inherited from the
    // environment would hide the scratch home.
    ScopedEnv no_profile("USERPROFILE", nullptr);
    ScopedEnv home_env("HOME", home.str().c_str());
    Desktop d;
    const struct {
        std::string path;
        bool exists;
    } cases[] = {{"~/Pictures", true},
                 {"~", true},
                 {"~/Missing", false},
                 {home.str() + "/broken", false},
                 {home.str() + "/Pictures", true}};
    for (const auto& c : cases)
        EXPECT_EQ(d.ok("check_path_exists", {{"path", c.path}}), c.exists) << c.path;
    // Nothing here has created PhotoSessions: the reply is a proposed path, not a folder found on
    // the disk.
    EXPECT_EQ(d.ok("get_default_destination"), home.str() + "/Pictures/PhotoSessions");
    // HOME is still set at this point, so the changed answer proves which variable comes first.
    ScopedEnv profile("USERPROFILE", "/profile");
    EXPECT_EQ(d.ok("get_default_destination"), "/profile/Pictures/PhotoSessions");
}

// The page's folder chooser starts in the home folder, which "~" names, and goes anywhere on the disk.
TEST(SystemCommands, BrowsingFoldersStartsAtHomeAndReachesBeyondTheLibrary) {
    test::TempDir home;
    fs::create_directories(home.path() / "Pictures" / "Wedding");
    fs::create_directories(home.path() / "Documents");
    ScopedEnv no_profile("USERPROFILE", nullptr);
    ScopedEnv home_env("HOME", home.str().c_str());
    Desktop d;
    // The temporary folder may itself be reached through a link, and the command replies resolved
    // paths.
    const auto canonical = fs::canonical(home.path()).string();
    const auto at_home = d.ok("browse_folder", {{"path", "~"}});
    EXPECT_EQ(at_home["path"], canonical);
    EXPECT_TRUE(at_home["refusal"].is_null());
    // Documents and Pictures come in order of name, which puts Pictures at index 1. It has
    // subfolders because of Wedding.
    ASSERT_EQ(at_home["folders"].size(), 2u) << at_home;
    EXPECT_EQ(at_home["folders"][1],
              json({{"name", "Pictures"}, {"path", canonical + "/Pictures"}, {"has_subfolders", true}}));
    EXPECT_EQ(d.ok("browse_folder", {{"path", "~/Pictures/"}})["folders"][0]["name"], "Wedding");
    // A missing folder is a successful reply that carries a refusal, not a failed command, so d.ok
    // is the right call.
    EXPECT_EQ(d.ok("browse_folder", {{"path", "~/Shoots"}})["refusal"], "missing");
    // Nothing was added to the library by looking.
    EXPECT_TRUE(d.ok("library_roots").empty());
}

TEST(SystemCommands, OpenFolderOpensFoldersAndRefusesWhatItMustNotStart) {
    Desktop d;
    test::TempDir dir;
    const auto file = dir.write("IMG_1.JPG", "jpeg");
    EXPECT_TRUE(d.ok("open_folder", {{"path", dir.str()}}).is_null());
    // The whole object is compared, so details must be present as null and not left out.
    EXPECT_EQ(d.failure("open_folder", {{"path", dir.str() + "/nothing"}}),
              json({{"code", "NOT_FOUND"},
                    {"message", "Path not found: " + dir.str() + "/nothing"},
                    {"details", nullptr}}));
    // A file the catalogue does not hold is not handed to the desktop.
    EXPECT_EQ(d.failure("open_folder", {{"path", file}})["message"],
              "Only folders and catalogued photos or videos can be opened");
    // Of the three calls just the first got as far as opening anything, and it passed on the
    // resolved path rather than the text it was given.
    EXPECT_EQ(d.opens->opened, std::vector<std::string>{fs::canonical(dir.path()).string()});
    EXPECT_TRUE(d.opens->revealed.empty());
}

TEST(SystemCommands, FolderPickerRepliesThePathWithoutTrailingSlashOrNullOnCancel) {
    std::vector<std::string> prompts;
    std::string answer;
    // Stands in for the system's dialog: it notes the prompt and replies the current answer, an
    // empty one meaning that the user cancelled. It captures both locals by reference, so they are
    // declared before the fixture.
    Desktop d({}, [&](const std::string& prompt) -> core::Result<std::optional<std::string>> {
        prompts.push_back(prompt);
        if (answer.empty()) return std::optional<std::string>();
        return std::optional<std::string>(answer);
    });
    answer = "/home/me/Shoot/";
    EXPECT_EQ(d.ok("pick_folder"), "/home/me/Shoot");
    // Taking the trailing slash off "/" leaves nothing, so choosing the root of the disk replies
    // null just as a cancel does.
    answer = "/";
    EXPECT_TRUE(d.ok("pick_folder", {{"prompt", nullptr}}).is_null());
    answer = "";
    EXPECT_TRUE(d.ok("pick_folder", {{"prompt", "Pick \"one\" \\ please"}}).is_null());
    // A missing prompt and a null one both give the default text, while quotes and a backslash
    // reach the dialog unchanged.
    EXPECT_EQ(prompts,
              (std::vector<std::string>{"Choose a folder containing photos:",
                                        "Choose a folder containing photos:", "Pick \"one\" \\ please"}));

    // With no dialog supplied the command must fail with a message, not reply null, which the page
    // would take for a cancel.
    Desktop without_dialog;
    const auto failure = without_dialog.failure("pick_folder", json::object());
    EXPECT_EQ(failure["code"], "INTERNAL_ERROR");
    EXPECT_TRUE(failure["message"].get<std::string>().starts_with("Failed to open folder picker: "))
        << failure;
}

TEST(SystemCommands, SessionStatsNeedAShootThatExists) {
    Desktop d;
    // Null, blanks and empty text count as no choice, like the absent argument checked next.
    for (const json& id : {json(nullptr), json("   "), json("")})
        EXPECT_EQ(d.failure("session_get_stats", {{"sessionId", id}})["message"], "No shoot selected") << id;
    EXPECT_EQ(d.failure("session_get_stats", json::object())["message"], "No shoot selected");
    // The id is trimmed before the lookup, so the message names 's1' without its spaces.
    EXPECT_EQ(d.failure("session_get_stats", {{"sessionId", " s1 "}})["message"],
              "Session with ID 's1' was not found");

    test::TempDir photos;
    photos.write("IMG_1.JPG", "jpeg");
    const auto root = fs::canonical(photos.path()).string();
    // Makes a real shoot through the commands themselves: the folder becomes a library root, is
    // listed, and library_scope with create set replies the session's id.
    d.ok("library_add_root", {{"path", root}});
    d.ok("library_list_folder", {{"path", root}});
    const std::string id = d.ok("library_scope", {{"path", root}, {"create", true}})["session_id"];
    // Spaces and a tab around a valid id must not stop it from being found.
    const auto stats = d.ok("session_get_stats", {{"sessionId", "  " + id + "\t"}});
    EXPECT_EQ(stats["session_id"], id);
    EXPECT_EQ(stats["session_dir"], root);
    EXPECT_EQ(stats["imported_photos"], 1);
    EXPECT_EQ(stats["moved_to_bad"], 0);
    EXPECT_EQ(stats["no_problem_photos_found"], true);
    std::vector<std::string> keys;
    for (const auto& [k, v] : stats.items())
        keys.push_back(k);
    // Counting the keys makes a field added to the reply, or dropped from it, show up here.
    EXPECT_EQ(keys.size(), 8u);
}

TEST(SystemCommands, PermissionCommandsAnswerTheFolderSummary) {
    Desktop d;
    const auto summary = d.ok("check_folder_permissions");
    EXPECT_TRUE(summary.contains("all_granted") && summary.contains("any_denied"));
    // Five entries is the count with no library root; the next test adds one root and expects six.
    EXPECT_EQ(summary["items"].size(), 5u);
    EXPECT_EQ(d.ok("request_folder_permissions")["items"].size(), 5u);
    EXPECT_EQ(d.failure("open_system_privacy_settings", json::object())["code"], "INTERNAL_ERROR");
}

TEST(SystemCommands, PermissionCommandsListTheLibraryRoots) {
    Desktop d;
    test::TempDir lib;
    // Written straight into the fixture's catalogue, which the commands read. The root's own path
    // is compared below, since it may differ in form from the one passed in.
    auto root = core::library::add_root(*d.catalogue.db, lib.str());
    ASSERT_TRUE(root) << root.error().message;
    for (const auto* command : {"check_folder_permissions", "request_folder_permissions"}) {
        const auto items = d.ok(command)["items"];
        ASSERT_EQ(items.size(), 6u) << command;
        // The five fixed entries come first, so the single root is at index 5.
        EXPECT_EQ(items[5]["id"], "library") << command;
        EXPECT_EQ(items[5]["path"], root->path) << command;
        EXPECT_EQ(items[5]["accessible"], true) << command;
    }
}

// Opening the settings of a refused folder shows that folder in the file manager. File permissions
// do not bind root, so as root the command runs in a child that has become "nobody".
TEST(SystemCommands, OpeningSettingsShowsTheRefusedFolder) {
    // The home stays open to others so that the child, as another user, can still walk into it,
    // while Documents gets mode 0 and refuses everyone but root. Its mode is put back at the end
    // so that the scratch folder can be listed and removed.
    test::TempDir home;
    fs::create_directories(home.path() / "Documents");
    fs::create_directories(home.path() / "Pictures");
    ::chmod(home.path().c_str(), 0755);
    ::chmod((home.path() / "Documents").c_str(), 0);
    ScopedEnv no_profile("USERPROFILE", nullptr);
    ScopedEnv home_env("HOME", home.str().c_str());
    const std::string refused = home.str() + "/Documents";
    // Answers with a bool rather than an expectation, because a failure noted in the forked child
    // would not reach the parent's results. The fixture is built inside, so in the child its files
    // belong to the user it has become.
    auto run = [&refused] {
        Desktop d;
        const auto reply = d.call("open_system_privacy_settings");
        return reply.kind == Reply::Kind::Ok && reply.body == "null" &&
               d.opens->opened == std::vector<std::string>{refused};
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(run());
    } else {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must leave through _exit: returning would run the remaining tests a second
        // time and the parent's clean-up as well. It exits with 0 for the right reply, 1 for a
        // wrong one and 2 when it could not change user.
        if (child == 0) {
            // The group goes first, since a process that has given up root may no longer change
            // it.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            ::_exit(run() ? 0 : 1);
        }
        int status = 0;
        const pid_t waited = ::waitpid(child, &status, 0);
        ASSERT_EQ(waited, child);
        // The exit code means something only if the child ended by itself; one killed by a signal
        // is caught here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    ::chmod((home.path() / "Documents").c_str(), 0700);
}

TEST(LogText, BoundsAtCharacterBoundariesAndEscapesControls) {
    // The bound is inclusive: 64 bytes stay as they are, while 65 are cut to 64 and the marker is
    // added on top, beyond the bound.
    EXPECT_EQ(bound_text(std::string(64, 'k'), 64), std::string(64, 'k'));
    EXPECT_EQ(bound_text(std::string(65, 'k'), 64), std::string(64, 'k') + "…[truncated]");
    // "é" is two bytes; one straddling the bound is left out whole.
    EXPECT_EQ(bound_text("abcé", 4), "abc…[truncated]");
    EXPECT_EQ(bound_text("abcé", 5), "abcé");
    // Newline and carriage return get short escapes, the escape byte becomes \x{1B}, and a
    // backslash is doubled so that real and written escapes differ. The bytes c2 85 are the UTF-8
    // form of control character U+0085, shown by its number, while "é" passes untouched.
    EXPECT_EQ(escape_controls("ok\nINFO forged: line\r\x1b[2J\\ \xc2\x85 é"),
              "ok\\nINFO forged: line\\r\\x{1B}[2J\\\\ \\x{85} é");
}

TEST(SystemCommands, FrontendErrorsAreLoggedBoundedAndEscaped) {
    Desktop d;
    std::vector<core::log::Record> records;
    // The page's errors are logged at Error, which this filter lets through, while Info lines from
    // the commands stay out of the count of two below.
    core::log::set_filter("warn");
    core::log::set_observer([&](const core::log::Record& r) { records.push_back(r); });
    EXPECT_TRUE(
        d.ok("diagnostics_log_frontend_error",
             {{"kind", std::string(64, 'k')}, {"message", std::string(5000, 'm')}, {"stack", "at x\nat y"}})
            .is_null());
    // The second report leaves out the stack and sends a context instead; neither is required.
    EXPECT_TRUE(d.ok("diagnostics_log_frontend_error",
                     {{"kind", "TypeError"}, {"message", R"(C:\shoot "a")"}, {"context", "grid"}})
                    .is_null());
    core::log::set_observer({});
    ASSERT_EQ(records.size(), 2u);
    const auto& r = records[0];
    EXPECT_EQ(r.level, core::log::Level::Error);
    EXPECT_EQ(r.target, "frontend");
    EXPECT_EQ(r.message, "Frontend error");
    ASSERT_EQ(r.fields.size(), 4u);
    EXPECT_EQ(r.fields[0].value, std::string(64, 'k'));
    EXPECT_EQ(r.fields[1].key, "error_message");
    // Of the 5000 characters sent 4096 are kept, while the kind, with exactly 64, stays whole.
    EXPECT_EQ(r.fields[1].value, std::string(4096, 'm') + "…[truncated]");
    // A value the report did not send is still logged as a field, with empty text.
    EXPECT_EQ(r.fields[3].value, "");
    // Each character that needs it is escaped once, by the log: no line is forged, one backslash
    // is written as two.
    const std::string line = core::log::format_line(r);
    EXPECT_NE(line.find(R"( stack="at x\nat y" )"), std::string::npos) << line;
    // A raw newline would let the rest of the stack pass for a log line of its own.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const std::string path_line = core::log::format_line(records[1]);
    EXPECT_NE(path_line.find(R"( error_message="C:\\shoot \"a\"" )"), std::string::npos) << path_line;
}

}  // namespace
}  // namespace corvane::desktop
