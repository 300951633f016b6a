/*
 * Runs one table of paths through tilde expansion, setting both home variables anew for each row.
 * The rows fix which variable wins and which paths must come back unchanged.
 */
#include <gtest/gtest.h>

#include "corvane/platform/tilde.hpp"
#include "support.hpp"

using corvane::platform::expand_tilde;
using corvane::test::ScopedEnv;

TEST(ExpandTilde, HomeFromUserProfileThenHome) {
    struct Case {
        const char* name;
        std::optional<std::string> userprofile;
        // For both variables, no value means unset, which differs from the empty string: the row
        // with an empty USERPROFILE must fall through to HOME.
        std::optional<std::string> home;
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"home subfolder", std::nullopt, "/home/x", "~/Pictures", "/home/x/Pictures"},
        {"lone tilde", std::nullopt, "/home/x", "~", "/home/x"},
        {"tilde and slash", std::nullopt, "/home/x", "~/", "/home/x"},
        {"deeper path", std::nullopt, "/home/x", "~/a/b c/d.jpg", "/home/x/a/b c/d.jpg"},
        {"userprofile wins", "/home/profile", "/home/x", "~/Pictures", "/home/profile/Pictures"},
        {"empty userprofile is unset", "", "/home/x", "~/Pictures", "/home/x/Pictures"},
        {"no home at all", std::nullopt, std::nullopt, "~/Pictures", "~/Pictures"},
        {"another user's home is not looked up", std::nullopt, "/home/x", "~bob/Pictures", "~bob/Pictures"},
        {"tilde later in the path", std::nullopt, "/home/x", "/data/~/a", "/data/~/a"},
        {"absolute path", std::nullopt, "/home/x", "/srv/photos", "/srv/photos"},
        {"relative path", std::nullopt, "/home/x", "photos/~", "photos/~"},
    };
    for (const auto& c : cases) {
        // Created inside the loop, so the variables are restored before the next row. Both are set
        // for every row, since a value inherited from the caller's environment could otherwise
        // decide the result.
        ScopedEnv env;
        env.set("USERPROFILE", c.userprofile);
        env.set("HOME", c.home);
        EXPECT_EQ(expand_tilde(c.input).string(), c.expected) << c.name;
    }
}
