/*
 * Runs tables of inputs against the log filter and the line format. A filter specification is
 * parsed and asked for the level of a target, and a record is formatted into one line of text,
 * compared whole. The tests share no state and pass records straight to the formatter, so they do
 * not depend on the filter that is set.
 */
#include <gtest/gtest.h>

#include "corvane/core/log.hpp"

using namespace corvane::core::log;

TEST(LogFilter, LongestMatchingTargetWins) {
    struct Case {
        const char* spec;
        const char* target;
        Level level;
    };
    // For "corvane_core::db::connection" two named entries match and the longer one gives Error,
    // though the shorter asks for Debug. A name without a level means Trace, an empty
    // specification gives Error, and an unknown level such as "loud" drops only its own entry, so
    // "info" still applies.
    const Case cases[] = {
        {kDefaultFilter.data(), "corvane_core::db::migrations", Level::Debug},
        {kDefaultFilter.data(), "corvane_desktop_lib::commands", Level::Debug},
        {kDefaultFilter.data(), "frontend", Level::Info},
        {kDefaultFilter.data(), "corvane_corex", Level::Info},  // a prefix only counts at a module boundary
        {"warn,corvane_core=debug,corvane_core::db=error", "corvane_core::db::connection", Level::Error},
        {"warn,corvane_core=debug,corvane_core::db=error", "corvane_core::library", Level::Debug},
        {"corvane_core", "corvane_core::x", Level::Trace},
        {"", "anything", Level::Error},
        {"off", "anything", Level::Off},
        {" INFO , frontend = trace ", "frontend", Level::Trace},
        {"info,bogus=loud", "bogus", Level::Info},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Filter::parse(c.spec).level_for(c.target), c.level) << c.spec << " @ " << c.target;
    }
}

TEST(LogLine, LevelTargetMessageAndQuotedFields) {
    const Record record{Level::Warn,
                        "corvane_core::library",
                        "Could not read folder",
                        {{"path", "/a b/c"}, {"count", 3}, {"why", "say \"no\""}}};
    EXPECT_EQ(format_line(record),
              R"(WARN corvane_core::library: Could not read folder path="/a b/c" count=3 why="say \"no\"")");
}

TEST(LogLine, ControlCharactersInNamesAreEscapedNeverWrittenRaw) {
    // The NUL case passes its length, 8, because a plain literal would end at the NUL. The "csi"
    // literal is split so that the 2 is not read as part of the hex escape.
    const struct {
        std::string value;
        std::string written;
    } cases[] = {
        {"a\rb", R"("a\rb")"},
        {"a\nb", R"("a\nb")"},
        {"a\tb", R"("a\tb")"},
        {"\x1b[31mred\x1b[0m.jpg", R"("\u{1b}[31mred\u{1b}[0m.jpg")"},
        {std::string("nul\0.jpg", 8), R"("nul\u{0}.jpg")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"csi\xc2\x9b"
         "2J",
         R"("csi\u{9b}2J")"},
        {"caf\xc3\xa9.jpg", "caf\xc3\xa9.jpg"},
    };
    for (const auto& c : cases) {
        const Record field{Level::Warn, "t", "m", {{"file", c.value}}};
        EXPECT_EQ(format_line(field), "WARN t: m file=" + c.written) << c.written;
        // A message gets the same escapes as a field but no quotes, so the outer pair is cut off.
        // The "café" value has none to cut.
        std::string bare = c.written;
        if (bare.front() == '"') bare = bare.substr(1, bare.size() - 2);
        const Record message{Level::Warn, "t", "Could not copy " + c.value, {}};
        EXPECT_EQ(format_line(message), "WARN t: Could not copy " + bare) << c.written;
    }
}
