/*
 * Drives a command handler the way the page does, with a command name and JSON argument text, and
 * compares the replies with exact kinds and texts. Replies pass through the handler's dispatch,
 * argument parsing and registered bodies, while the argument readers are also tested on their own
 * from parsed text, without a handler. A test that needs a working application builds its own
 * Desktop, so replaced commands do not leak into other tests. The log filter and observer are
 * shared by the whole process, so the test that sets them has to put them back before it ends.
 */
#include <malloc.h>

#include <fstream>
#include <future>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_support.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/command_frame.hpp"

namespace corvane::desktop {
namespace {

using test::Desktop;

// The index the build writes holds the table's rows, each once, in its order and with its kind and
// flags: the table is read here as the build reads it, so a row added or lost on one side fails.
TEST(CommandIndex, NamesEveryCommandOfTheTableOnceWithLabelsForBlockingTasks) {
    std::ifstream file(CORVANE_COMMANDS_JSON);
    ASSERT_TRUE(file) << CORVANE_COMMANDS_JSON;
    // With exceptions turned off, malformed text gives a discarded value, which is no object, so
    // the assertion below reports it as an ordinary test failure.
    const auto table = nlohmann::json::parse(file, nullptr, false);
    ASSERT_TRUE(table.is_object() && table.contains("sections"));
    // Sections are flattened in file order, so that position i here and position i of the index
    // stand for the same command.
    std::vector<nlohmann::json> rows;
    for (const auto& section : table["sections"]) {
        for (const auto& row : section["commands"])
            rows.push_back(row);
    }
    const auto index = command_index();
    // Has to stop the test: the loop below indexes `index` by the row count and would read past
    // its end if the index were shorter.
    ASSERT_EQ(index.size(), rows.size());
    // Holds views, not copies, into the index's names. The insertion below reports false for a
    // name already seen, which is how a duplicate shows.
    std::set<std::string_view> names;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& c = index[i];
        const auto& row = rows[i];
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        EXPECT_EQ(c.name, row["name"].get<std::string>());
        const auto runs = row["runs"].get<std::string>();
        // Any word other than `handler` and `blocking` is compared as Async, so a new kind of
        // running in the table needs its own branch here.
        EXPECT_EQ(c.runs, runs == "handler"    ? Runs::Handler
                          : runs == "blocking" ? Runs::Blocking
                                               : Runs::Async)
            << c.name;
        EXPECT_EQ(c.built, row["built"].get<bool>()) << c.name;
        // Compares two booleans, so it fails both for a blocking command without a label and for a
        // label on a command that is not blocking.
        EXPECT_EQ(c.runs == Runs::Blocking, !c.label.empty()) << c.name;
    }
}

// The table's `built` flags and the groups' registrations agree both ways: a built command with no
// handler, or a handler for a command the table calls unbuilt, fails here.
TEST(CommandHandler, DispatchesEveryBuiltCommandAndRefusesTheRestAsUnknown) {
    Desktop d;
    for (const auto& c : command_index()) {
        const std::string name(c.name);
        // Called with the empty object. A built command may well refuse that for a missing
        // argument, which still shows that its handler was reached.
        auto reply = d.call(name);
        if (c.built) {
            // Only the unknown-command text is ruled out; success, failure and refused arguments
            // all count as dispatched.
            EXPECT_NE(reply.body, unknown_command_text(name)) << name;
        } else {
            EXPECT_EQ(reply, Reply::rejected("command " + name + " not found"));
        }
    }
}

// No trimming, case folding or swapping of separators may happen on lookup, and the refusal
// repeats the name exactly as it was sent, spaces and line break included.
TEST(CommandHandler, MatchesNamesExactly) {
    Desktop d;
    for (const std::string name : {"", "Library_roots", "LIBRARY_ROOTS", "library_roots ", " library_roots",
                                   "library-roots", "library_roots\n", "unknown"}) {
        EXPECT_EQ(d.call(name), Reply::rejected("command " + name + " not found")) << name;
    }
    // The counterpart of the refusals: the exact spelling is answered, so the names above fail for
    // their spelling and not because the command is absent.
    EXPECT_EQ(d.call("library_roots").kind, Reply::Kind::Ok);
}

TEST(CommandHandler, RefusesUnreadableArgumentsWithPlainText) {
    Desktop d;
    // Whole texts are compared, so the wording is part of the contract: the argument is named
    // where one is at fault, and left out where the body itself has the wrong shape. The `assetid`
    // case shows that a key in the wrong case counts as missing.
    struct Case {
        const char* command;
        const char* args;
        const char* text;
    } cases[] = {
        {"library_add_root", "{}",
         "invalid args `path` for command `library_add_root`: missing required key path"},
        {"library_add_root", R"({"path":7})",
         "invalid args `path` for command `library_add_root`: invalid type: integer `7`, expected a string"},
        {"library_add_root", R"({"path":null})",
         "invalid args `path` for command `library_add_root`: invalid type: null, expected a string"},
        {"library_scope", R"({"path":"/x","create":"yes"})",
         "invalid args `create` for command `library_scope`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"library_entries", R"({"assetIds":"a"})",
         "invalid args `assetIds` for command `library_entries`: invalid type: string \"a\", expected a "
         "sequence"},
        {"library_entries", R"({"assetIds":["a",2.5]})",
         "invalid args `assetIds` for command `library_entries`: invalid type: floating point `2.5`, "
         "expected a "
         "string"},
        {"library_asset_details", R"({"assetid":"a"})",
         "invalid args `assetId` for command `library_asset_details`: missing required key assetId"},
        {"library_roots", "[]",
         "invalid args for command `library_roots`: invalid type: sequence, expected a map"},
        {"check_path_exists", R"({"path":["/"]})",
         "invalid args `path` for command `check_path_exists`: invalid type: sequence, expected a string"},
    };
    // Goes to the handler directly because Desktop::call takes a JSON value and serialises it,
    // while these cases are about the raw text of the body.
    for (const auto& c : cases)
        EXPECT_EQ(d.handler->invoke_and_wait(c.command, c.args), Reply::rejected(c.text));

    // The body ends after a key, so it is no JSON at all. Only the start of the text is compared,
    // and what follows the colon may vary.
    auto broken = d.handler->invoke_and_wait("library_roots", "{\"a\":");
    EXPECT_EQ(broken.kind, Reply::Kind::Rejected);
    EXPECT_TRUE(broken.body.starts_with("invalid args for command `library_roots`: ")) << broken.body;
    // An empty body is the empty object.
    EXPECT_EQ(d.handler->invoke_and_wait("library_roots", "").kind, Reply::Kind::Ok);
}

// Parses a body the test expects to be readable. The expectation does not stop the test, so for a
// refused body the std::get below throws and ends it there.
Args parsed(const std::string& command, const std::string& text) {
    auto args = Args::parse(command, text);
    EXPECT_TRUE(std::holds_alternative<Args>(args)) << text;
    return std::get<Args>(std::move(args));
}

// Turns either outcome of a reader into text, so that a value wrongly accepted shows up as
// "(accepted)" in a comparison instead of as an exception from std::get.
template <class T>
std::string rejection_of(const Arg<T>& arg) {
    if (const auto* r = std::get_if<Rejection>(&arg)) return r->text;
    return "(accepted)";
}

// Two refusals are kept apart: a value of another JSON type is an invalid type, while an integer
// that does not fit is an invalid value. `3.0` belongs to the first group although it is whole,
// because it is written as a floating point number.
TEST(ArgumentReading, UnsignedByteTakesWholeNumbersInRangeOnly) {
    const std::string prefix = "invalid args `rating` for command `review_set_rating`: ";
    struct Case {
        const char* value;
        std::string text;
    } refused[] = {
        {"2.5", prefix + "invalid type: floating point `2.5`, expected u8"},
        {"3.0", prefix + "invalid type: floating point `3.0`, expected u8"},
        {"256", prefix + "invalid value: integer `256`, expected u8"},
        {"-1", prefix + "invalid value: integer `-1`, expected u8"},
        {"\"5\"", prefix + "invalid type: string \"5\", expected u8"},
        {"true", prefix + "invalid type: boolean `true`, expected u8"},
        {"null", prefix + "invalid type: null, expected u8"},
    };
    for (const auto& c : refused) {
        // The body is joined from text so that the spelling of the number survives: the case `3.0`
        // gives {"rating":3.0}.
        auto args = parsed("review_set_rating", std::string(R"({"rating":)") + c.value + "}");
        EXPECT_EQ(rejection_of(read_integer<uint8_t>(args, Key{"review_set_rating", "rating"})), c.text)
            << c.value;
    }
    EXPECT_EQ(rejection_of(read_integer<uint8_t>(parsed("review_set_rating", "{}"),
                                                 Key{"review_set_rating", "rating"})),
              prefix + "missing required key rating");
    // The two ends of the byte range, and a value between them. The reader checks the range of its
    // type and nothing narrower, so 6 and 255 pass here.
    for (int value : {0, 6, 255}) {
        auto arg =
            read_integer<uint8_t>(parsed("review_set_rating", "{\"rating\":" + std::to_string(value) + "}"),
                                  Key{"review_set_rating", "rating"});
        // Stops before std::get, which would throw on a rejection and hide which value was
        // refused.
        ASSERT_TRUE(std::holds_alternative<uint8_t>(arg)) << value;
        EXPECT_EQ(std::get<uint8_t>(arg), value);
    }
    // A negative number must be refused and not wrapped: -90 turned into 32 unsigned bits would
    // become 4294967206.
    auto clockwise = read_integer<uint32_t>(parsed("review_rotate", R"({"clockwise":-90})"),
                                            Key{"review_rotate", "clockwise"});
    EXPECT_EQ(
        rejection_of(clockwise),
        "invalid args `clockwise` for command `review_rotate`: invalid value: integer `-90`, expected u32");
    // The largest 64-bit value, 2^64 - 1. It fits neither a signed 64-bit integer nor a double
    // exactly, so this fails if the reader passes the number through either of them.
    auto seq = read_integer<uint64_t>(parsed("search_words", R"({"seq":18446744073709551615})"),
                                      Key{"search_words", "seq"});
    EXPECT_EQ(std::get<uint64_t>(seq), UINT64_MAX);
}

TEST(ArgumentReading, ScopeIsATaggedObjectWithoutRepeatedFields) {
    const std::string prefix = "invalid args `scope` for command `search_words`: ";
    // Covers repeated, missing, unknown and wrongly typed fields of the object, and a plain string
    // in its place. Variant names are matched by case, so `Folder` is unknown while `folder` is
    // accepted.
    struct Case {
        const char* scope;
        std::string text;
    } refused[] = {
        {R"({"kind":"folder","path":"/a","path":"/b"})", prefix + "duplicate field `path`"},
        {R"({"kind":"folder","kind":"library"})", prefix + "duplicate field `kind`"},
        {R"({"path":"/a"})", prefix + "missing field `kind`"},
        {R"({"kind":"Folder","path":"/a"})",
         prefix + "unknown variant `Folder`, expected `folder` or `library`"},
        {R"({"kind":"folder"})", prefix + "missing field `path`"},
        {R"({"kind":"folder","path":3})", prefix + "invalid type: integer `3`, expected a string"},
        {R"("library")", prefix + "invalid type: string \"library\", expected a scope object"},
    };
    for (const auto& c : refused) {
        auto args = parsed("search_words", std::string(R"({"scope":)") + c.scope + "}");
        EXPECT_EQ(rejection_of(read_scope(args, Key{"search_words", "scope"})), c.text) << c.scope;
    }
    // The path keeps its surrounding spaces and the unknown key `extra` is passed over, so only
    // the fields the scope knows can refuse it.
    auto folder = read_scope(parsed("search_words", R"({"scope":{"kind":"folder","path":" /x ","extra":1}})"),
                             Key{"search_words", "scope"});
    EXPECT_EQ(std::get<ScopeArg>(folder), ScopeArg{" /x "});
    // A library scope ignores a path sent with it: the result equals the default ScopeArg, not one
    // holding `/x`.
    auto library = read_scope(parsed("search_words", R"({"scope":{"kind":"library","path":"/x"}})"),
                              Key{"search_words", "scope"});
    EXPECT_EQ(std::get<ScopeArg>(library), ScopeArg{});
    // Repeated keys are found at any depth, array elements included, and only where they repeat.
    auto nested = parsed("x", R"({"a":[{"k":1},{"k":1,"k":2}],"b":{"k":1},"k":0})");
    // Places are written as slash-separated paths with array positions as steps, so `/a/1/k` is
    // the key `k` of the second element of `a`.
    EXPECT_TRUE(nested.duplicated("/a/1/k"));
    EXPECT_FALSE(nested.duplicated("/a/0/k"));
    EXPECT_FALSE(nested.duplicated("/b/k"));
    EXPECT_FALSE(nested.duplicated("/k"));
}

// Heap in use by this process, in bytes.
size_t heap_in_use() {
    // Large blocks are mapped on their own and are counted in hblkhd, not in uordblks, so both are
    // needed to see growth whatever the size of the blocks. Both fields are size_t here.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A body a page could send by mistake or a client on purpose: many keys repeated deep inside. What
// is remembered of them must grow with the body, not with its depth times the repeats.
TEST(ArgumentReading, RepeatedKeysDeepInsideCostMemoryInProportionToTheBody) {
    // Chosen so that the two kinds of growth lie far apart. The body is about 298,000 bytes, which
    // allows some 30 MB below, while one full path per repeat, at least 6,000 characters for 3,000
    // steps of `/a`, would take 120 MB for 20,000 repeats.
    constexpr int kDepth = 3000, kRepeats = 20000;
    std::string body = R"({"scope":{"kind":"folder","path":"/a","path":"/b"},"deep":)";
    for (int i = 0; i < kDepth; ++i)
        body += R"({"a":)";
    body += "[";
    for (int i = 0; i < kRepeats; ++i)
        body += std::string(i ? "," : "") + R"({"k":0,"k":1})";
    // Closes the list, then the nested objects, then the outer object, so the body is valid JSON
    // and gets past the parser.
    body += "]" + std::string(kDepth, '}') + "}";

    const size_t before = heap_in_use();
    auto args = Args::parse("search_words", body);
    // Taken while `args` is alive, so what it remembers is counted. The minimum keeps the unsigned
    // subtraction at zero if the heap shrank meanwhile.
    const size_t grown = heap_in_use() - std::min(before, heap_in_use());
    ASSERT_TRUE(std::holds_alternative<Args>(args));
    const auto& parsed_args = std::get<Args>(args);
    EXPECT_LT(grown, 100 * body.size()) << "heap grew by " << grown << " bytes for a body of " << body.size();

    // The repeat near the top must still be found, so memory cannot be saved by forgetting
    // repeats.
    EXPECT_EQ(rejection_of(read_scope(parsed_args, Key{"search_words", "scope"})),
              "invalid args `scope` for command `search_words`: duplicate field `path`");
    std::string deep = "/deep";
    for (int i = 0; i < kDepth; ++i)
        deep += "/a";
    EXPECT_TRUE(parsed_args.duplicated(deep + "/0/k"));
    // The last element, 19999, is found like the first, so no limit on the number of repeats cuts
    // the record short. Position 20000 is one past the end and must not match.
    EXPECT_TRUE(parsed_args.duplicated(deep + "/" + std::to_string(kRepeats - 1) + "/k"));
    EXPECT_FALSE(parsed_args.duplicated(deep + "/" + std::to_string(kRepeats) + "/k"));
    // Keys that do not repeat at their own place: `a` occurs on the way down but not inside an
    // element, and `kind` is given once in the scope.
    EXPECT_FALSE(parsed_args.duplicated(deep + "/0/a"));
    EXPECT_FALSE(parsed_args.duplicated("/scope/kind"));
}

TEST(CommandHandler, BodyThatThrowsGivesThePanicTextWithItsLabel) {
    Desktop d;
    // Takes the place of the body the fixture registered under the same name, so the call below
    // runs this one.
    d.handler->register_command("library_roots",
                                [](Call&) -> Reply { throw std::runtime_error("disk on fire"); });
    // An int is no std::exception and has no message to pass on, so the reply has to fall back to
    // a fixed text.
    d.handler->register_command("check_path_exists", [](Call&) -> Reply { throw 42; });
    auto reply = d.call("library_roots");
    // Failed replies carry a JSON object and rejected ones plain text, so the kind is settled
    // before the body is parsed.
    ASSERT_EQ(reply.kind, Reply::Kind::Failed);
    EXPECT_EQ(nlohmann::json::parse(reply.body),
              (nlohmann::json{{"code", "INTERNAL_ERROR"},
                              {"message", "Library roots task panicked: disk on fire"},
                              {"details", nullptr}}));
    // The message begins with the command's own name here, where the reply above begins with the
    // label `Library roots`.
    auto inline_reply = d.call("check_path_exists");
    EXPECT_EQ(nlohmann::json::parse(inline_reply.body)["message"],
              "check_path_exists task panicked: unknown fault");
    // The handler keeps working afterwards.
    EXPECT_EQ(d.call("library_scope", {{"path", "/nowhere"}, {"create", false}}).kind, Reply::Kind::Failed);
}

TEST(CommandHandler, CommandsThatNeedTheStateWaitForItsRegistration) {
    // Built by hand because the Desktop fixture registers a state in its constructor, and this
    // test needs the time before that.
    auto handler = make_command_handler(Services{});
    std::vector<std::string> logged;
    core::log::set_filter("info");
    // The observer holds a reference to `logged`, so it has to be removed before this test
    // returns. Nothing between here and the removal is an assertion that could leave early.
    core::log::set_observer([&](const core::log::Record& r) { logged.push_back(r.message); });
    for (const char* name :
         {"library_roots", "library_list_folder", "review_cancel_analysis", "session_get_stats"}) {
        EXPECT_EQ(handler->invoke_and_wait(name, R"({"path":"/x","sessionId":"s"})"),
                  Reply::rejected("state not registered for command `" + std::string(name) +
                                  "`: the application is still starting"));
    }
    // Removed before the filter is set back and before `logged` is read, so nothing can be
    // appended during the check. An early call is refused without a log message.
    core::log::set_observer({});
    core::log::set_filter("warn");
    EXPECT_TRUE(logged.empty());
    // Commands without the state work from the first call.
    EXPECT_EQ(handler->invoke_and_wait("check_path_exists", R"({"path":"/"})"), Reply::ok_json("true"));

    test::Catalogue catalogue;
    auto state = AppState::create(catalogue.db, "", "", "");
    // Registered on the handler that has just refused these commands, so the state has to be
    // looked up at each call and not once when the handler is made.
    handler->register_state(state);
    EXPECT_EQ(handler->invoke_and_wait("review_cancel_analysis", "{}"), Reply::ok_json("null"));
    // The handler works on the same AppState object this test holds, so the effect of the cancel
    // command can be read from here.
    EXPECT_TRUE(state->analysis_cancel_flag->load(std::memory_order_acquire));
    EXPECT_EQ(handler->invoke_and_wait("library_roots", "{}"), Reply::ok_json("[]"));
}

TEST(CommandHandler, QuickCommandDoesNotWaitBehindALongOne) {
    Desktop d;
    std::promise<void> release;
    // Shared because the command body below captures it by copy, and a plain future can only be
    // moved.
    auto released = release.get_future().share();
    std::promise<void> started;
    // `started` is captured by reference and can be set only once, so this body may run a single
    // time and the test must outlive it.
    d.handler->register_command("library_list_folder", [released, &started](Call&) {
        started.set_value();
        released.wait();
        return Reply::ok_json("\"long\"");
    });
    std::promise<Reply> long_reply;
    d.handler->invoke("library_list_folder", "{}", [&](Reply r) { long_reply.set_value(std::move(r)); });
    // Makes sure the long job is running and blocked before the quick one is sent. Otherwise the
    // quick one could finish first and the test would prove nothing.
    started.get_future().wait();
    // Would never answer if the pool made it queue behind the long job, which waits for us.
    std::promise<Reply> quick;
    auto quick_answer = quick.get_future();
    d.handler->invoke("library_roots", "{}", [&](Reply r) { quick.set_value(std::move(r)); });
    // A bounded wait turns a queue that never moves into a failure instead of a hang.
    ASSERT_EQ(quick_answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(quick_answer.get(), Reply::ok_json("[]"));
    // Freed only after the quick answer has arrived. Waiting for the long reply then keeps the
    // promises alive until the callbacks that refer to them have run.
    release.set_value();
    EXPECT_EQ(long_reply.get_future().get(), Reply::ok_json("\"long\""));
}

}  // namespace
}  // namespace corvane::desktop
