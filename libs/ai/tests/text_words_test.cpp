#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_words.hpp"
#include "word_lists.hpp"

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
        {"zeros_like(coins)", 80, WordVerdict::Word},
        {"Café", 80, WordVerdict::Word},
        {"iPhone", 80, WordVerdict::NotWord},  // a capital after a small letter reads as noise
        // Figures: times, dates, amounts, with a unit or a letter beside them.
        {"10:30", 80, WordVerdict::Word},
        {"24/7", 80, WordVerdict::Word},
        {"16.12.2026", 80, WordVerdict::Word},
        {"5kg", 90, WordVerdict::Word},
        {"12:00.", 80, WordVerdict::Word},
        // What a smear, a texture or a face reads as.
        {"rnrnm", 90, WordVerdict::NotWord},  // no vowel
        {"ЖЩРК", 90, WordVerdict::NotWord},
        {"aBcD", 90, WordVerdict::NotWord},
        {"WEEKmeca", 90, WordVerdict::NotWord},  // capitals running into small letters
        {"ВиXід", 90, WordVerdict::NotWord},     // two scripts in one word
        {"a1b2c3d", 90, WordVerdict::NotWord},
        {"ab§cd", 90, WordVerdict::NotWord},
        {"he|lo", 90, WordVerdict::NotWord},
        {"日本", 90, WordVerdict::NotWord},           // a script neither language reads
        {"House", 40, WordVerdict::NotWord},          // read without confidence
        {"unambiguously", 55, WordVerdict::Neutral},  // a long word read a little short of it
        {"House", 55, WordVerdict::NotWord},
        {"ON", 65, WordVerdict::NotWord},  // a short word needs more, a texture makes so many
        {"5kg", 80, WordVerdict::NotWord},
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
        // What a texture or an edge reads as is short: a line needs a word of three letters or more.
        {"words of two letters only", line_of({"LO", "te"}), false},
        {"a figure of two digits", line_of({"58"}), false},
        {"a word of two letters beside a longer one", line_of({"ON", "AIR"}), true},
        {"a figure of four", line_of({"24/7"}), true},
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
        {"a lone letter of the other script without a twin goes", line_of({"FLOWERS", "Й"}), {"FLOWERS"}},
        {"a Ukrainian line keeps its own lone letter and a whole English word",
         line_of({"Вихід", "Exit", "Щ"}),
         {"Вихід", "Exit", "Щ"}},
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

std::vector<std::string> texts_of(const std::vector<ReadWord>& words) {
    std::vector<std::string> out;
    for (const auto& w : words)
        out.push_back(w.text);
    return out;
}

// A line read by the English reader and by the Ukrainian one: each word in one alphabet, chosen by the
// line and by the readings' confidence.
TEST(WordFilter, ReadsEachWordOfALineInOneAlphabet) {
    const struct {
        const char* name;
        std::vector<ReadWord> english;
        std::vector<ReadWord> ukrainian;
        std::vector<std::string> chosen;
    } cases[] = {
        {"a Latin sign the Ukrainian reader reads as look-alikes",
         {{"OPEN", 97, 10, 200}},
         {{"ОРЕМ", 93, 10, 200}},
         {"OPEN"}},
        {"a Cyrillic sign the English reader reads as look-alikes",
         {{"KABA", 90, 10, 200}},
         {{"КАВА", 95, 10, 200}},
         {"КАВА"}},
        {"a word of twins takes the alphabet of its Latin line, not its own higher confidence",
         {{"TAXI", 92, 0, 100}, {"PARKING", 96, 120, 300}},
         {{"ТАХІ", 95, 0, 100}, {"РАВКІМС", 60, 120, 300}},
         {"TAXI", "PARKING"}},
        {"a name the Ukrainian reader reads with a digit",
         {{"OLENA", 90, 0, 100}, {"AND", 92, 120, 200}, {"TARAS", 85, 220, 330}},
         {{"ОЕМА", 60, 0, 100}, {"АМО", 70, 120, 200}, {"ТАГА5", 88, 220, 330}},
         {"OLENA", "AND", "TARAS"}},
        {"a Ukrainian name board",
         {{"Onena", 62, 0, 100}, {"i", 80, 115, 125}, {"Tapac", 58, 140, 240}},
         {{"Олена", 94, 0, 100}, {"і", 90, 115, 125}, {"Тарас", 93, 140, 240}},
         {"Олена", "і", "Тарас"}},
        {"words one reader splits and the other does not are one place",
         {{"Olenaand", 70, 0, 200}},
         {{"Олена", 95, 0, 100}, {"і", 90, 110, 130}},
         {"Олена", "і"}},
        {"look-alikes the other reader reads about as confidently take the line's alphabet",
         {{"Olena", 95, 0, 100}, {"and", 92, 120, 190}, {"Taras", 77, 210, 320}},
         {{"ОЇепа", 46, 0, 100}, {"апа", 93, 120, 190}, {"Тарас", 82, 210, 320}},
         {"Olena", "and", "Taras"}},
        {"a Cyrillic name in an English line",
         {{"Welcome", 95, 0, 200}, {"Onena", 58, 230, 330}},
         {{"Мелсоте", 40, 0, 200}, {"Олена", 94, 230, 330}},
         {"Welcome", "Олена"}},
        {"a place only one reader read", {{"Welcome", 95, 0, 100}}, {}, {"Welcome"}},
        {"a reading that is a word wins over a more confident one that is not",
         {{"Kyiv", 70, 0, 100}},
         {{"Ку1в", 80, 0, 100}},
         {"Kyiv"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::vector<ReadWord>> readings = {c.english, c.ukrainian};
        EXPECT_EQ(texts_of(one_alphabet(readings)), c.chosen);
        // The order of the readers does not matter.
        const std::vector<std::vector<ReadWord>> turned = {c.ukrainian, c.english};
        EXPECT_EQ(texts_of(one_alphabet(turned)), c.chosen);
    }
    const std::vector<std::vector<ReadWord>> one = {{{"ВИХІД", 90, 0, 10}}};
    EXPECT_EQ(texts_of(one_alphabet(one)), std::vector<std::string>{"ВИХІД"});
    EXPECT_TRUE(one_alphabet({}).empty());
}

// A line is read in the other alphabet as well only where the first reading leaves its alphabet open.
TEST(WordFilter, TakesOneReadingForTheLineOnlyWhereItShowsItsAlphabet) {
    const struct {
        const char* name;
        std::vector<ReadWord> words;
        bool settles;
    } cases[] = {
        {"a Latin sign with a letter Cyrillic type lacks", line_of({"OPEN"}), true},
        {"a line of Latin words", line_of({"technical", "details", "are", "too", "complex"}), true},
        {"a Ukrainian line", line_of({"Вранці", "ми", "пішли"}), true},
        {"a line with a stray mark", line_of({"SANTIRAM", "KAL", "|"}), true},
        {"Latin capitals read as their Cyrillic twins", line_of({"ОРЕМ"}), false},
        {"Cyrillic capitals read as their Latin twins", line_of({"KABA"}), false},
        {"a word read without confidence", line_of({"Onena", "i", "Tapac"}, 60), false},
        {"a word that is no word", line_of({"OLENA", "AND", "ТАГА5"}), false},
        {"a line of single letters", line_of({"a", "I"}), false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settles_its_line(c.words), c.settles);
    }
    // The line's alphabet is that of the reading read with more confidence over its characters.
    const std::vector<std::vector<ReadWord>> readings = {{{"Onena", 62, 0, 100}, {"i", 80, 115, 125}},
                                                         {{"Олена", 94, 0, 100}, {"і", 90, 115, 125}}};
    EXPECT_EQ(line_reading(readings), 1u);
    const std::vector<std::vector<ReadWord>> alike = {{{"TO", 90, 0, 10}}, {{"ТО", 90, 0, 10}}};
    EXPECT_EQ(line_reading(alike), 0u);
}

// Of a line that reads as words, a word mixing alphabets or letters and digits is not indexed.
TEST(WordFilter, KeepsOnlyTheWordsOfAKeptLine) {
    EXPECT_EQ(texts_of(words_only(line_of({"OLENA", "AND", "ТАГА5"}))),
              (std::vector<std::string>{"OLENA", "AND"}));
    EXPECT_EQ(texts_of(words_only(line_of({"Вихід", "ВиXід", "10:30", "a"}))),
              (std::vector<std::string>{"Вихід", "10:30", "a"}));
    // A shaky reading or an abbreviation is kept: only a form no word has is not.
    EXPECT_EQ(texts_of(words_only(line_of({"Sports", "Centre"}, 30))),
              (std::vector<std::string>{"Sports", "Centre"}));
    EXPECT_EQ(texts_of(words_only(line_of({"BBC", "News", "WEEKmeca", "CDs"}))),
              (std::vector<std::string>{"BBC", "News", "CDs"}));
    EXPECT_EQ(texts_of(words_only(line_of({"|", "Олена", "-", "Тарас", "|", "]"}))),
              (std::vector<std::string>{"Олена", "-", "Тарас"}));
    // A letter alone is kept where its language writes it as a word, and a digit alone as a figure.
    EXPECT_EQ(texts_of(words_only(line_of({"Fill", "m", "the", "blank", "a", "I", "t", "5"}))),
              (std::vector<std::string>{"Fill", "the", "blank", "a", "I", "5"}));
    EXPECT_EQ(texts_of(words_only(line_of({"Київ", "і", "т", "Львів", "у", "з", "(в)"}))),
              (std::vector<std::string>{"Київ", "і", "Львів", "у", "з", "(в)"}));
}

// Debian's dictionaries, or a skip where they are not installed.
const WordLists* installed_lists() {
    const auto& lists = WordLists::shared();
    return lists.has_latin() && lists.has_cyrillic() ? &lists : nullptr;
}

// Whether a read word exists is asked of its letters' language, in small letters, without the marks
// around it.
TEST(WordLists, KnowTheCommonWordsOfEachAlphabetsLanguage) {
    const auto* lists = installed_lists();
    if (lists == nullptr) GTEST_SKIP() << "hunspell-en-us or hunspell-uk is not installed";
    const struct {
        const char* word;
        bool known;
    } cases[] = {
        {"TAXI", true},      {"ТАХІ", false},   {"OPEN", true},       {"ОРЕМ", false},
        {"КАВА", true},      {"KABA", false},   {"ТАКСІ", true},      {"TAKCI", false},
        {"ВІДЧИНЕНО", true}, {"coffee,", true}, {"\"Готель\"", true}, {"Taras", false},
        {"Тарас", false},    {"OPЕN", false},   {"", false},          {"...", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(lists->knows(c.word), c.known);
    }
    // Without the dictionaries nothing is known, and the reader goes by the letters alone.
    const auto none = WordLists::load("/nonexistent");
    EXPECT_FALSE(none->has_latin());
    EXPECT_FALSE(none->has_cyrillic());
    EXPECT_FALSE(none->knows("TAXI"));
    EXPECT_FALSE(none->knows("КАВА"));
}

// A word whose letters both alphabets write alike takes the reading the dictionaries know, whichever
// alphabet its line took; names they do not know keep their letters as the line and the confidences
// choose them.
TEST(WordFilter, SettlesWordsOfTwinLettersByTheWordsThatExist) {
    const auto* lists = installed_lists();
    if (lists == nullptr) GTEST_SKIP() << "hunspell-en-us or hunspell-uk is not installed";
    const auto none = WordLists::load("/nonexistent");
    const struct {
        const char* name;
        std::vector<ReadWord> english;
        std::vector<ReadWord> ukrainian;
        std::vector<std::string> chosen;
        std::vector<std::string> by_letters;  // without the dictionaries
    } cases[] = {
        {"TAXI alone, more confident as Cyrillic",
         {{"TAXI", 92, 0, 100}},
         {{"ТАХІ", 95, 0, 100}},
         {"TAXI"},
         {"ТАХІ"}},
        {"OPEN DAILY, the Ukrainian reading more confident over the line",
         {{"OPEN", 88, 0, 100}, {"DAILY", 80, 120, 240}},
         {{"ОРЕМ", 96, 0, 100}, {"ОАІЦУ", 90, 120, 240}},
         {"OPEN", "DAILY"},
         {"ОРЕМ", "ОАІЦУ"}},
        {"КАВА, more confident as Latin", {{"KABA", 96, 0, 100}}, {{"КАВА", 90, 0, 100}}, {"КАВА"}, {"KABA"}},
        {"a two-language line",
         {{"KABA", 91, 0, 100}, {"/", 90, 110, 120}, {"COFFEE", 95, 130, 260}},
         {{"КАВА", 93, 0, 100}, {"/", 90, 110, 120}, {"СОЕЕЕЕ", 60, 130, 260}},
         {"КАВА", "/", "COFFEE"},
         {"KABA", "/", "COFFEE"}},
        {"names in an English line",
         {{"Olena", 95, 0, 100}, {"and", 92, 120, 190}, {"Taras", 77, 210, 320}},
         {{"ОЇепа", 46, 0, 100}, {"апа", 93, 120, 190}, {"Тарас", 82, 210, 320}},
         {"Olena", "and", "Taras"},
         {"Olena", "and", "Taras"}},
        {"names in a Ukrainian line",
         {{"Onena", 62, 0, 100}, {"i", 80, 115, 125}, {"Tapac", 58, 140, 240}},
         {{"Олена", 94, 0, 100}, {"і", 90, 115, 125}, {"Тарас", 93, 140, 240}},
         {"Олена", "і", "Тарас"},
         {"Олена", "і", "Тарас"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::vector<ReadWord>> readings = {c.english, c.ukrainian};
        const std::vector<std::vector<ReadWord>> turned = {c.ukrainian, c.english};
        EXPECT_EQ(texts_of(one_alphabet(readings, lists)), c.chosen);
        EXPECT_EQ(texts_of(one_alphabet(turned, lists)), c.chosen);
        EXPECT_EQ(texts_of(one_alphabet(readings, none.get())), c.by_letters);
    }
}

// With the dictionaries, a line's first reading settles it only when they know its words of twin
// letters, and a mixed word of twins is written in the alphabet that makes it a word.
TEST(WordFilter, LeavesALineOpenWhileAWordOfTwinLettersIsNoWord) {
    const auto* lists = installed_lists();
    if (lists == nullptr) GTEST_SKIP() << "hunspell-en-us or hunspell-uk is not installed";
    const struct {
        const char* name;
        std::vector<ReadWord> words;
        bool settles;
    } cases[] = {
        {"a Ukrainian line of words", line_of({"ВІДЧИНЕНО", "КАВА"}), true},
        {"an English line the Ukrainian reader read", line_of({"ОРЕМ", "ДЕНЬ"}), false},
        {"a Latin line of known words", line_of({"OPEN", "TAXI"}), true},
        {"a Latin reading of a Cyrillic line", line_of({"TAKCI", "ВИХІД"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(settles_its_line(c.words, lists), c.settles);
    }
    const struct {
        const char* name;
        std::vector<ReadWord> words;
        std::vector<std::string> settled;
    } mixed[] = {
        {"a Latin word read in part as Cyrillic in a Ukrainian line",
         line_of({"Вихід", "TАXІ"}),
         {"Вихід", "TAXI"}},
        {"a Cyrillic word read in part as Latin in a Ukrainian line",
         line_of({"Вихід", "KАBА"}),
         {"Вихід", "КАВА"}},
        {"a Cyrillic word read in part as Latin in an English line",
         line_of({"Welcome", "to", "KАBА"}),
         {"Welcome", "to", "КАВА"}},
    };
    for (const auto& c : mixed) {
        SCOPED_TRACE(c.name);
        auto words = c.words;
        settle_script(words, lists);
        EXPECT_EQ(texts_of(words), c.settled);
    }
}

}  // namespace
}  // namespace corvane::ai::text
