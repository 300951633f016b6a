#include <gtest/gtest.h>

#include <vector>

#include "upright_guess.hpp"

namespace corvane::ai {
namespace {

// A portrait stored a quarter off shows its face upright in one quarter turn; a false face that the other
// turn shows must not cost the photo its turn, and two real faces that disagree must still leave it be.
TEST(UprightGuess, SetsAsideOnlyAFalseFaceFarWeakerAndSmallerThanTheStrongest) {
    using Faces = std::vector<UprightFace>;
    const struct {
        const char* name;
        Faces left, right;
        uint32_t counted_left, counted_right;
    } cases[] = {
        {"one turn only", {{25, 140}}, {}, 1, 0},
        {"one turn only, a weak small face kept", {{25, 140}, {12, 40}}, {}, 2, 0},
        {"a weak small face in the other turn", {{25, 140}}, {{12, 40}}, 1, 0},
        {"the same the other way round", {{13, 50}}, {{26, 150}}, 0, 1},
        {"a weak face as large as the portrait's", {{25, 140}}, {{12, 120}}, 1, 1},
        {"a small face as clear as the portrait's", {{25, 140}}, {{20, 40}}, 1, 1},
        {"two portraits that disagree", {{24, 140}}, {{26, 150}}, 1, 1},
        {"two weak faces", {{9, 70}}, {{10, 70}}, 1, 1},
        {"nothing", {}, {}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [left, right] = quarter_turn_counts(c.left, c.right);
        EXPECT_EQ(left, c.counted_left);
        EXPECT_EQ(right, c.counted_right);
    }
}

}  // namespace
}  // namespace corvane::ai
