/*
 * Checks the tokenizer from JSON text to final ids against one small vocabulary whose scores and
 * ids are chosen so that each expected result can be worked out by hand. The tests take a fresh
 * copy of that JSON, change a member or two, load it and compare ids, normalised text or the
 * error. Expected ids are positions in the piece list, so reordering the pieces breaks the
 * expectations throughout.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane/ai/unigram.hpp"

namespace corvane::ai {
namespace {

using nlohmann::json;

// The UTF-8 bytes of "▁", which stands before a word in the segmented text; a piece that begins
// with it matches only at a word's start.
const std::string kMark = "\xE2\x96\x81";

// A small vocabulary: specials, whole words in English and Ukrainian, pieces that make a split
// word, single letters, and byte pieces for the bytes of "é" (C3 A9) but not for every byte.
json vocabulary(int seq_len = 6) {
    // A piece's id is its index here, so new pieces belong at the end; even then the count of 19
    // used by the pad_id refusal case changes.
    json pieces = json::array({
        {"<pad>", 0.0, "control"},          // 0
        {"</s>", 0.0, "control"},           // 1
        {"<unk>", 0.0, "unknown"},          // 2
        {kMark + "hello", -1.0, "normal"},  // 3
        {kMark + "wor", -2.0, "normal"},    // 4
        {"ld", -2.0, "normal"},             // 5
        {kMark + "world", -5.0, "normal"},  // 6: worse than ▁wor + ld
        {kMark + "м'яч", -1.0, "normal"},   // 7
        {kMark + "ґанок", -1.0, "normal"},  // 8
        {kMark + "є", -1.0, "normal"},      // 9
        {"ї", -1.0, "normal"},              // 10
        {kMark, -3.0, "normal"},            // 11
        {"a", -4.0, "normal"},              // 12
        {"<0xC3>", -10.0, "byte"},          // 13
        {"<0xA9>", -10.0, "byte"},          // 14
        {"<0xZZ>", -10.0, "byte"},          // 15: not a hexadecimal byte, an ordinary piece
        {kMark + "ss", -1.0, "normal"},     // 16
        {"ll", -3.0, "normal"},             // 17
        {"o", -3.0, "normal"},              // 18
    });
    // nlohmann turns the brace pairs of charsmap into an object, as it does with the outer list.
    return json{{"pieces", pieces},
                {"unk_id", 2},
                {"eos_id", 1},
                {"pad_id", 0},
                {"min_score", -10.0},
                {"seq_len", seq_len},
                {"punctuation", ",!.?A"},
                {"charsmap", {{"ab", "x"}, {"a", "y"}, {"x", "z"}}}};
}

UnigramTokenizer load(const json& j) {
    auto t = UnigramTokenizer::from_text(j.dump());
    // ASSERT_TRUE would not compile here, since it returns without a value and this function must
    // return one.
    EXPECT_TRUE(t) << (t ? "" : t.error().text());
    return std::move(t).value();
}

TEST(UnigramTokenizer, EncodesGoldenTexts) {
    auto plain = vocabulary();
    // With the shared map, "a" would become "y", which has no piece, and the last case would lose
    // its id 12.
    plain["charsmap"] = json::object();
    const auto t = load(plain);
    struct Case {
        const char* name;
        std::string text;
        std::vector<uint32_t> ids;
    };
    // Scores add up and the highest sum wins: "▁wor" + "ld" gives -4 against -5 for "▁world",
    // hence 4, 5 and not 6. Then comes eos (1), and pad (0) fills up to six ids. A character with
    // no piece falls back to its bytes, but in "é®" the second character lacks them, so the whole
    // run becomes a single 2.
    const std::vector<Case> cases = {
        {"punctuation and case", "Hello, World!", {3, 4, 5, 1, 0, 0}},
        {"blanks, tabs and capitals", "  HELLO\t\n world  ", {3, 4, 5, 1, 0, 0}},
        {"empty", "", {1, 0, 0, 0, 0, 0}},
        {"only blanks and punctuation", " ,!. \t", {1, 0, 0, 0, 0, 0}},
        {"ukrainian apostrophe word", "М'ЯЧ", {7, 1, 0, 0, 0, 0}},
        {"ґ, є and ї", "Ґанок Єї", {8, 9, 10, 1, 0, 0}},
        {"accented letter through its byte pieces", "é", {11, 13, 14, 1, 0, 0}},
        {"unknown run without byte pieces is one unk", "hello ®®", {3, 11, 2, 1, 0, 0}},
        {"unknown run mixing byte and non-byte characters", "é®", {11, 2, 1, 0, 0, 0}},
        {"cut to seq_len - 1 then eos, no padding",
         "hello hello hello hello hello hello",
         {3, 3, 3, 3, 3, 1}},
        {"upper-case punctuation is never removed", "a", {11, 12, 1, 0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.encode(c.text), c.ids) << c.name;
}

TEST(UnigramTokenizer, NormalisesWithTheCharacterMap) {
    const auto t = load(vocabulary());
    struct Case {
        std::string in, out;
    };
    // The first case also shows the single pass: "ab" stops at "x" although "x" itself maps to
    // "z". In the fourth, lower-casing comes before the map, and the run of blanks shrinks to one.
    const std::vector<Case> cases = {
        {"ab", "x"},   // the two-character key wins over "a" alone
        {"ba", "by"},  // a mapped value is not mapped again
        {"x", "z"},
        {"Ab   C", "x c"},  // upper-case "A" in the punctuation does not remove the lower-cased a
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t.normalize(c.in), c.out) << c.in;
}

TEST(UnigramTokenizer, NeverGivesTwoUnknownsInARow) {
    // Sixteen places leave room for the whole result, so truncation cannot hide a repeated unk.
    auto plain = vocabulary(16);
    plain["charsmap"] = json::object();
    const auto t = load(plain);
    const auto ids = t.encode("®™€ hello");
    for (size_t i = 1; i < ids.size(); ++i)
        EXPECT_FALSE(ids[i] == 2 && ids[i - 1] == 2) << i;
    // The exact start is 11, 2, 3: the lone mark, one unk for all three symbols, then "▁hello".
    EXPECT_EQ(ids[0], 11u);
    EXPECT_EQ(ids[1], 2u);
    EXPECT_EQ(ids[2], 3u);
}

TEST(UnigramTokenizer, ByteTableTakesOnlyHexadecimalBytePieces) {
    auto plain = vocabulary(8);
    plain["charsmap"] = json::object();
    // "<0xZZ>" is in the vocabulary as an ordinary piece, so its text is segmented to its id.
    const auto t = load(plain);
    // Calls viterbi directly because encode would lower-case the text to "<0xzz>", which is not
    // the piece; the result here has no eos or padding.
    EXPECT_EQ(t.viterbi(kMark + "<0xZZ>"), (std::vector<uint32_t>{11, 15}));
}

TEST(UnigramTokenizer, RefusesBadFiles) {
    struct Case {
        const char* name;
        json file;
        std::string message_prefix;
    };
    auto without = [](const char* key) {
        auto j = vocabulary();
        j.erase(key);
        return j;
    };
    auto with = [](const char* key, json value) {
        auto j = vocabulary();
        j[key] = std::move(value);
        return j;
    };
    auto extra = vocabulary();
    extra["something"] = 1;
    // An extra member is accepted, which also shows that the base vocabulary loads, so each
    // refusal below comes from its one change.
    ASSERT_TRUE(UnigramTokenizer::from_text(extra.dump()));
    // 4294967296 is 2^32, one more than a uint32_t holds, and 19 is the first index past the
    // pieces 0 to 18. A wrong shape or number type gets the first message, a well-formed value
    // outside its range the second.
    const std::vector<Case> cases = {
        {"no charsmap", without("charsmap"), "Bad tokenizer file: "},
        {"piece of two elements", with("pieces", json::array({{"a", 0.0}})), "Bad tokenizer file: "},
        {"negative id", with("unk_id", -1), "Bad tokenizer file: "},
        {"id over 32 bits", with("eos_id", 4294967296LL), "Bad tokenizer file: "},
        {"pad equal to the piece count", with("pad_id", 19), "Tokenizer file: special ids out of range"},
        {"seq_len 1", with("seq_len", 1), "Tokenizer file: special ids out of range"},
    };
    for (const auto& c : cases) {
        auto t = UnigramTokenizer::from_text(c.file.dump());
        // Stops the test here, because the checks below read the error, which exists only after a
        // refusal.
        ASSERT_FALSE(t) << c.name;
        EXPECT_EQ(t.error().code, core::AppErrorCode::InternalError) << c.name;
        // rfind from position 0 tests for a prefix, leaving the rest of the message free to
        // change.
        EXPECT_EQ(t.error().message.rfind(c.message_prefix, 0), 0u) << c.name << ": " << t.error().message;
    }
    // A file that cannot be found has its own code, apart from the InternalError of bad content.
    auto missing = UnigramTokenizer::from_file("/nonexistent/tokenizer.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, core::AppErrorCode::NotFound);
}

}  // namespace
}  // namespace corvane::ai
