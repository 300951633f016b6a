#include <gtest/gtest.h>

#include "corvane/core/log.hpp"

using namespace corvane::core::log;

TEST(LogFilter, LongestMatchingTargetWins) {
    struct Case {
        const char* spec;
        const char* target;
        Level level;
    };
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
    const Record record{Level::Warn, "corvane_core::library", "Could not read folder",
                        {{"path", "/a b/c"}, {"count", 3}, {"why", "say \"no\""}}};
    EXPECT_EQ(format_line(record),
              R"(WARN corvane_core::library: Could not read folder path="/a b/c" count=3 why="say \"no\"")");
}
