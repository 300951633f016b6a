/*
 * Checks the rules that turn raw vision results into stored values: a quality score, an eye
 * summary, an upright turn and the text read from a photo. Most tests walk a table of inputs and
 * expected results, naming the row through SCOPED_TRACE so that a failure tells which one broke.
 * The checks inside the loops are EXPECT, so one wrong row does not hide the rows after it. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/ai/vision_rules.hpp"

namespace corvane::ai {
namespace {

using core::model::EyeState;
using core::model::FaceData;

struct QualityCase {
    const char* name;
    float sharpness;
    uint32_t faces;
    float mean_confidence;
    uint8_t eyes;
    float quality;
};

// The rows fit a sum of parts: sharpness gives a base kept within 10 to 85, faces add 15 times
// their mean confidence, and closed eyes take off 35. With sharpness 100 the base is 60, so one
// face at 0.9 gives 60 + 13.5 = 73.5, and a closed eye leaves 38.5. The soft photo would reach 10
// + 7.5 - 35 = -17.5 and stops at 0.
TEST(VisionQuality, FollowsTheFormula) {
    const QualityCase cases[] = {
        {"no faces, sharp: capped at 85", 200, 0, 1.0f, kEyesNoneClosed, 85},
        {"no faces, soft: raised to 10", 5, 0, 1.0f, kEyesNoneClosed, 10},
        {"no faces, in range", 100, 0, 1.0f, kEyesNoneClosed, 60},
        {"one face, eyes open", 100, 1, 0.9f, kEyesNoneClosed, 73.5f},
        {"one face, an eye closed", 100, 1, 0.9f, kEyesSomeClosed, 38.5f},
        {"uncertain eyes cost nothing", 100, 1, 0.9f, kEyesUncertain, 73.5f},
        {"closed eyes on a soft photo stop at 0", 5, 1, 0.5f, kEyesSomeClosed, 0},
        {"sharp with a confident face: 85 + 15", 1000, 3, 1.0f, kEyesNoneClosed, 100},
        {"confidence ignored without faces", 100, 0, 0.1f, kEyesNoneClosed, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tolerance is needed because values such as 0.9f have no exact binary form.
        EXPECT_NEAR(vision_quality(c.sharpness, c.faces, c.mean_confidence, c.eyes), c.quality, 1e-4);
    }
}

TEST(VisionQuality, FallbackIsHalfTheSharpnessWithinRange) {
    // 300 would halve to 150 and is held at 100, while 199 stays just below that limit; a negative
    // sharpness gives 0.
    const std::pair<float, float> cases[] = {{300, 100}, {40, 20}, {0, 0}, {-5, 0}, {199, 99.5f}};
    for (const auto& [sharpness, quality] : cases) {
        SCOPED_TRACE(sharpness);
        EXPECT_NEAR(fallback_vision_quality(sharpness), quality, 1e-4);
    }
}

FaceData face(EyeState left, EyeState right) {
    FaceData f;
    f.left_eye_state = left;
    f.right_eye_state = right;
    return f;
}

// The mixed rows come in both orders, so a summary that stopped at the first uncertain face would
// fail.
TEST(EyeSummary, ClosedWinsOverUncertain) {
    const auto O = EyeState::Open;
    const auto C = EyeState::Closed;
    const auto U = EyeState::Uncertain;
    const struct {
        const char* name;
        std::vector<FaceData> faces;
        uint8_t summary;
    } cases[] = {
        {"no faces", {}, kEyesNoneClosed},
        {"all open", {face(O, O), face(O, O)}, kEyesNoneClosed},
        {"one uncertain eye", {face(O, O), face(O, U)}, kEyesUncertain},
        {"one closed eye", {face(O, C)}, kEyesSomeClosed},
        {"closed after an uncertain face", {face(U, U), face(C, O)}, kEyesSomeClosed},
        {"closed before an uncertain face", {face(C, O), face(U, U)}, kEyesSomeClosed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(eye_summary(c.faces), c.summary);
    }
}

// A turn needs all the evidence on one side: 4 left against 1 right still gives 0, as does a
// single face that is upright already.
TEST(UprightDecision, TurnsOnlyWhenEveryUprightFaceAgrees) {
    const struct {
        const char* name;
        uint32_t up, left, right;
        int32_t turn;
    } cases[] = {
        {"nothing anywhere", 0, 0, 0, kUprightNoEvidence},
        {"upright faces only", 2, 0, 0, 0},
        {"one face upright only to the left", 0, 1, 0, 270},
        {"one face upright only to the right", 0, 0, 1, 90},
        {"several faces, all to the left", 0, 3, 0, 270},
        {"left and right tie", 0, 2, 2, 0},
        {"more to the left than to the right", 0, 4, 1, 0},
        {"more to the right than to the left", 0, 1, 4, 0},
        {"as it is and to the left", 1, 3, 0, 0},
        {"as it is and to the right", 1, 0, 3, 0},
        {"all three", 1, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t turn = upright_decision(c.up, c.left, c.right);
        EXPECT_EQ(turn, c.turn);
        // Also keeps the no-evidence value distinct from a half turn, since the first row returns
        // it.
        EXPECT_NE(turn, 180);
    }
}

// The limit counts bytes, not characters: at 3, "ab" plus a two-byte letter would keep half the
// letter, so only "ab" remains.
TEST(CutUtf8, NeverSplitsACharacter) {
    const struct {
        const char* name;
        std::string text;
        size_t max;
        std::string kept;
    } cases[] = {
        {"fits", "abc", 3, "abc"},
        {"plain cut", "abcdef", 4, "abcd"},
        {"two-byte letter at the edge", "ab\xd0\x9a", 3, "ab"},
        {"two-byte letter fits", "ab\xd0\x9a", 4, "ab\xd0\x9a"},
        {"three-byte sign cut in its middle", "a\xe2\x82\xac", 3, "a"},
        {"four-byte emoji cut after one byte", "a\xf0\x9f\x98\x80", 2, "a"},
        {"nothing fits", "\xd0\x9a", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_utf8(c.text, c.max), c.kept);
    }
}

// A confidence of 0.4 is just enough and 0.39 is not. One line of invalid UTF-8 refuses the whole
// text, even beside a good line.
TEST(JoinTextLines, KeepsConfidentLinesAndRefusesEmptyOrBrokenText) {
    const struct {
        const char* name;
        std::vector<TextObservation> lines;
        std::optional<std::string> text;
    } cases[] = {
        {"no lines", {}, std::nullopt},
        {"two confident lines", {{"STOP", 0.9f}, {"Київ", 0.4f}}, "STOP\nКиїв"},
        {"a doubtful line is dropped", {{"STOP", 0.9f}, {"xq", 0.39f}, {"here", 0.5f}}, "STOP\nhere"},
        {"empty lines are dropped", {{"", 0.9f}, {"a", 0.9f}}, "a"},
        {"only white space", {{"  ", 0.9f}, {"\t", 0.9f}}, std::nullopt},
        {"white space kept as read", {{" a ", 0.9f}}, " a "},
        {"invalid UTF-8", {{"ok", 0.9f}, {"\xff\xfe", 0.9f}}, std::nullopt},
        {"all doubtful", {{"a", 0.1f}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares optionals, so a present but empty string would not pass for a refused text.
        EXPECT_EQ(join_text_lines(c.lines), c.text);
    }
}

TEST(JoinTextLines, CutsLongTextAtTheLastWholeCharacter) {
    // 2047 two-byte letters are 4094 bytes; one more would need 4096 and is left out whole.
    std::string letters;
    // 2100 letters make 4200 bytes, enough to force a cut.
    for (int i = 0; i < 2100; ++i)
        letters += "ж";
    const auto text = join_text_lines({{letters, 1.0f}});
    // Stops the test here when there is no text, because the lines below dereference it.
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 4094u);
    EXPECT_EQ(text->substr(text->size() - 2), "ж");

    // One-byte characters can fill the limit exactly, which shows that it is 4095 bytes and that
    // the 4094 above comes from the letter's width.
    std::string ascii(5000, 'a');
    const auto cut = join_text_lines({{ascii, 1.0f}});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->size(), 4095u);
}

}  // namespace
}  // namespace corvane::ai
