// The window's message handler apart from WebKit: what the page posts, what goes back, and which
// addresses count as the app's own.
#include <gtest/gtest.h>

#include "command_support.hpp"
#include "corvane/desktop/script_message.hpp"

namespace corvane::desktop {
namespace {

// read_script_message gives a variant: a ScriptCall when the text can be run as a command, a plain
// string when it can't.
TEST(ScriptMessage, ReadsCmdAndArgsAsThePagePostsThem) {
    auto call = read_script_message(R"({"cmd":"review_set_rating","args":{"rating":3,"assetIds":["a"]}})");
    ASSERT_TRUE(std::holds_alternative<ScriptCall>(call));
    EXPECT_EQ(std::get<ScriptCall>(call).cmd, "review_set_rating");
    // Both sides are parsed before they are compared, so the spacing and key order of args_json
    // stay free.
    EXPECT_EQ(nlohmann::json::parse(std::get<ScriptCall>(call).args_json),
              nlohmann::json::parse(R"({"rating":3,"assetIds":["a"]})"));
    // Missing and null arguments both become an empty object, so a command without arguments can
    // be posted either way.
    for (const char* no_args : {R"({"cmd":"x"})", R"({"cmd":"x","args":null})"})
        EXPECT_EQ(std::get<ScriptCall>(read_script_message(no_args)).args_json, "{}") << no_args;
    // Arguments that are not an object reach the command layer, which refuses them with its own text.
    EXPECT_EQ(std::get<ScriptCall>(read_script_message(R"({"cmd":"x","args":[1]})")).args_json, "[1]");
    // These cover empty and cut-off text, valid JSON that is not an object, and an object whose
    // cmd is missing or not a string.
    for (const char* bad :
         {"", "null", "\"library_roots\"", "[]", "{}", R"({"cmd":7})", R"({"cmd":null})", "{"})
        EXPECT_TRUE(std::holds_alternative<std::string>(read_script_message(bad))) << bad;
}

TEST(ScriptMessage, RepliesCarryTheResultTheAppErrorJsonOrThePlainText) {
    test::Desktop d;
    // Takes a message the whole way: parse, run the command and wait, then shape the reply.
    // std::get throws on a message that doesn't parse, so these messages must be well formed even
    // where the command is to fail.
    auto through = [&](const std::string& message) {
        const auto call = std::get<ScriptCall>(read_script_message(message));
        return script_reply(d.handler->invoke_and_wait(call.cmd, call.args_json));
    };
    const auto listed = through(R"({"cmd":"library_roots","args":{}})");
    EXPECT_TRUE(listed.ok);
    EXPECT_TRUE(nlohmann::json::parse(listed.text).is_array()) << listed.text;

    const auto failed = through(R"({"cmd":"library_list_folder","args":{"path":"/no/such/folder"}})");
    EXPECT_FALSE(failed.ok);
    // With exceptions turned off, text that isn't JSON gives a discarded value; the next check
    // then fails and prints it.
    const auto error = nlohmann::json::parse(failed.text, nullptr, false);
    ASSERT_TRUE(error.is_object()) << failed.text;
    EXPECT_EQ(error["code"], "INVALID_INPUT");
    EXPECT_TRUE(error.contains("message"));
    EXPECT_TRUE(error.contains("details"));

    // Command names match by case, so one capital letter makes this unknown, and the reply is
    // plain text instead of error JSON.
    const auto unknown = through(R"({"cmd":"Library_roots"})");
    EXPECT_EQ(unknown, (ScriptReply{false, unknown_command_text("Library_roots")}));
    const auto bad_args = through(R"({"cmd":"library_list_folder","args":{"path":5}})");
    EXPECT_FALSE(bad_args.ok);
    EXPECT_TRUE(bad_args.text.starts_with("invalid args `path` for command `library_list_folder`"))
        << bad_args.text;
}

TEST(ScriptMessage, OnlyTheAppOriginIsTheApp) {
    // The bare origin and its root both mean index.html. Query and fragment are dropped, and the
    // file name comes back without a leading slash.
    EXPECT_EQ(app_file_of("corvane-app://app"), "index.html");
    EXPECT_EQ(app_file_of("corvane-app://app/"), "index.html");
    EXPECT_EQ(app_file_of("corvane-app://app/index.html?x=1#top"), "index.html");
    EXPECT_EQ(app_file_of("corvane-app://app/assets/index-abc.js"), "assets/index-abc.js");
    // "apps" and "app.evil" both begin with the app's host name, so matching a mere prefix of the
    // address would let them in.
    for (const char* foreign :
         {"https://example.com/", "corvane-app://apps/index.html", "corvane-app://app.evil/",
          "corvane://app/index.html", "file:///etc/passwd", "about:blank", ""})
        EXPECT_FALSE(is_app_uri(foreign)) << foreign;
}

TEST(ScriptMessage, EventScriptCallsThePagesReceiver) {
    // The payload is placed in the script as it stands, while an empty one is written as null. The
    // && makes the script do nothing while the page has no receiver defined.
    EXPECT_EQ(event_script("library:progress", R"({"done":1})"),
              R"(window.__corvaneEvent && window.__corvaneEvent("library:progress", {"done":1});)");
    EXPECT_EQ(event_script("menu:undo", ""),
              R"(window.__corvaneEvent && window.__corvaneEvent("menu:undo", null);)");
    // A name can never close the string it stands in.
    EXPECT_EQ(event_script("a\"b", "null"),
              R"(window.__corvaneEvent && window.__corvaneEvent("a\"b", null);)");
}

}  // namespace
}  // namespace corvane::desktop
