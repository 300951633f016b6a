#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_words.hpp"

namespace corvane::ai::text {
namespace {

const char* name_of(WordVerdict v) {
    switch (v) {
        case WordVerdict::Word:
            return "word";
        case WordVerdict::NotWord:
            return "not a word";
        case WordVerdict::Neutral:
            return "neutral";
    }
    return "?";
}

// What the line reader hands over from signs, pages and textures, one token at a time.
TEST(WordFilter, KeepsWordsAndFiguresAndDropsTheReadersGuesses) {
    const struct {
        const char* token;
        float confidence;
        WordVerdict verdict;
    } cases[] = {
        // Words of either script, in any case, with the marks a sentence puts around them.
        {"OPEN", 90, WordVerdict::Word},
        {"Welcome", 90, WordVerdict::Word},
        {"ВІДЧИНЕНО", 90, WordVerdict::Word},
        {"Вихід", 85, WordVerdict::Word},
        {"\"Kyiv,\"", 80, WordVerdict::Word},
        {"(station)", 80, WordVerdict::Word},
        {"п'ять", 80, WordVerdict::Word},
        {"п’ять", 80, WordVerdict::Word},
        {"don't", 80, WordVerdict::Word},
        {"real-world", 80, WordVerdict::Word},
        {"Café", 80, WordVerdict::Word},
        {"iPhone", 80, WordVerdict::NotWord},  // a capital after a small letter reads as noise
        // Figures: times, dates, amounts, with a unit or a letter beside them.
        {"10:30", 80, WordVerdict::Word},
        {"24/7", 80, WordVerdict::Word},
        {"16.12.2026", 80, WordVerdict::Word},
        {"5kg", 80, WordVerdict::Word},
        {"12:00.", 80, WordVerdict::Word},
        // What a smear, a texture or a face reads as.
        {"rnrnm", 90, WordVerdict::NotWord},  // no vowel
        {"ЖЩРК", 90, WordVerdict::NotWord},
        {"aBcD", 90, WordVerdict::NotWord},
        {"ВиXід", 90, WordVerdict::NotWord},  // two scripts in one word
        {"a1b2c3d", 90, WordVerdict::NotWord},
        {"ab§cd", 90, WordVerdict::NotWord},
        {"he|lo", 90, WordVerdict::NotWord},
        {"日本", 90, WordVerdict::NotWord},   // a script neither language reads
        {"House", 40, WordVerdict::NotWord},  // read without confidence
        {"12:30", 30, WordVerdict::NotWord},
        // Too short to tell either way.
        {"a", 90, WordVerdict::Neutral},
        {"І", 90, WordVerdict::Neutral},
        {"—", 90, WordVerdict::Neutral},
        {"\"x\"", 20, WordVerdict::Neutral},
        {"", 90, WordVerdict::Neutral},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_STREQ(name_of(judge_word({c.token, c.confidence})), name_of(c.verdict));
    }
}

std::vector<ReadWord> line_of(std::initializer_list<const char*> tokens, float confidence = 90) {
    std::vector<ReadWord> words;
    for (const char* t : tokens)
        words.push_back({t, confidence});
    return words;
}

TEST(WordFilter, KeepsALineWhenMostOfWhatCanBeToldIsWords) {
    const struct {
        const char* name;
        std::vector<ReadWord> words;
        bool kept;
    } cases[] = {
        {"a sign", line_of({"PRIVATE", "PARKING"}), true},
        {"a sentence with a stray letter", line_of({"I", "saw", "a", "rnrnm", "there"}), true},
        {"three of five", line_of({"one", "two", "three", "xqzt", "wvb"}), true},
        {"two of five", line_of({"one", "two", "xqzt", "wvb", "rnrnm"}), false},
        {"single letters only", line_of({"a", "I", "о"}), false},
        {"guesses at a texture", line_of({"\\\\", "ii", "rnm", "WwW"}), false},
        {"words read without confidence", line_of({"Sports", "Centre"}, 30), false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reads_as_words(c.words), c.kept);
    }
}

// The reader takes Latin and Cyrillic look-alikes for each other; a line settles them to its script.
TEST(WordFilter, SettlesLookAlikeLettersToTheLinesScript) {
    const struct {
        const char* name;
        std::vector<ReadWord> words;
        std::vector<std::string> settled;
    } cases[] = {
        {"a Cyrillic preposition in an English line",
         line_of({"walk", "іп", "the", "park"}),
         {"walk", "in", "the", "park"}},
        {"a mixed word in a Ukrainian line", line_of({"Київ", "вокзaл"}), {"Київ", "вокзал"}},
        {"a whole English word on a Ukrainian sign stays",
         line_of({"Вихід", "OPEN", "тут"}),
         {"Вихід", "OPEN", "тут"}},
        {"a word with a letter without a twin stays", line_of({"hello", "щo"}), {"hello", "щo"}},
        {"a line that cannot tell its script stays", line_of({"ТО", "TO"}), {"ТО", "TO"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto words = c.words;
        settle_script(words);
        std::vector<std::string> got;
        for (const auto& w : words)
            got.push_back(w.text);
        EXPECT_EQ(got, c.settled);
    }
}

}  // namespace
}  // namespace corvane::ai::text
