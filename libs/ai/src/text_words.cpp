#include "text_words.hpp"

#include <algorithm>
#include <string_view>

#include "corvane/core/text.hpp"
#include "word_lists.hpp"

namespace corvane::ai::text {

namespace {

// A word read with less confidence than this is a guess; a word of two or three characters, which a
// texture or an edge makes far more often than a long one, needs more.
constexpr float kMinWordConfidence = 70.0f;
constexpr float kMinShortWordConfidence = 85.0f;
constexpr float kShakyWordConfidence = 50.0f;
// The share of a line's words that must look like words.
constexpr double kMinWordShare = 0.6;
// How much more confidently (0..100) a word must be read in the other alphabet than in its line's to
// be taken in it: the two readers read each other's look-alike letters about as confidently ("and"
// is "апа" to the Ukrainian reader, 93 against 92).
constexpr float kOtherAlphabetMargin = 15.0f;

enum class Script { None, Latin, Cyrillic, Other };

Script script_of(char32_t c) {
    if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
        (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7))
        return Script::Latin;
    if (c >= 0x400 && c <= 0x4FF) return Script::Cyrillic;
    return core::text::is_alphanumeric(c) ? Script::Other : Script::None;
}

bool is_vowel(char32_t c) {
    static constexpr std::u32string_view kVowels =
        U"aeiouyAEIOUYàáâãäåèéêëìíîïòóôõöùúûüýÀÁÂÃÄÅÈÉÊËÌÍÎÏÒÓÔÕÖÙÚÛÜÝ"
        U"аеєиіїоуюяыэёАЕЄИІЇОУЮЯЫЭЁ";
    return kVowels.find(c) != std::u32string_view::npos;
}

bool is_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

// Marks that may stand inside a word or a figure: apostrophes (Ukrainian writes them inside words),
// hyphens, and the separators of times, dates and amounts.
bool is_inner_mark(char32_t c) {
    return c == U'\'' || c == 0x2019 || c == 0x02BC || c == U'-' || c == U'.' || c == U',' || c == U':' ||
           c == U'/' || c == U'_' || c == U'(' || c == U')';
}

}  // namespace

namespace {

// What the letters of a read word are, its confidence aside.
enum class Form {
    Short,      // a single letter or a lone mark
    Word,       // letters of one script with a vowel, or a figure
    Unlikely,   // letters of one script that seldom make a word: no vowel, a capital after a small letter
    Malformed,  // two scripts, a script neither language writes, letters and digits that make no figure,
                // a mark inside, or capitals running into small letters ("WEEKmeca")
};

// A read word without the marks around it: quotes, brackets and stops around a word belong to the
// sentence, not to the word.
std::u32string core_of(std::string_view text) {
    auto chars = core::text::decode_utf8(text);
    auto is_edge = [](char32_t c) { return script_of(c) == Script::None; };
    while (!chars.empty() && is_edge(chars.back()))
        chars.pop_back();
    size_t first = 0;
    while (first < chars.size() && is_edge(chars[first]))
        ++first;
    chars.erase(0, first);
    return chars;
}

// The words of one letter the two languages write; any other letter alone is a stroke or a part of
// a letter read as one.
bool is_one_letter_word(char32_t c) {
    static constexpr std::u32string_view kWords = U"aAIаАіІйЙвВуУзЗоОяЯжЖ";
    return kWords.find(c) != std::u32string_view::npos;
}

Form form_of(std::string_view text) {
    const auto chars = core_of(text);
    if (chars.size() < 2) return Form::Short;

    size_t letters = 0;
    size_t digits = 0;
    size_t vowels = 0;
    size_t uppers_after_lower = 0;
    size_t leading_uppers = 0;
    size_t lowers_after_uppers = 0;
    bool seen_lower = false;
    Script script = Script::None;
    for (const char32_t c : chars) {
        if (is_digit(c)) {
            ++digits;
            continue;
        }
        const Script s = script_of(c);
        if (s == Script::None) {
            if (!is_inner_mark(c)) return Form::Malformed;
            continue;
        }
        if (s == Script::Other) return Form::Malformed;
        if (script != Script::None && s != script) return Form::Malformed;
        script = s;
        ++letters;
        if (is_vowel(c)) ++vowels;
        const bool upper = core::text::to_lower(c) != c;
        if (upper && seen_lower) ++uppers_after_lower;
        if (upper && !seen_lower) ++leading_uppers;
        if (!upper) {
            seen_lower = true;
            if (leading_uppers >= 2) ++lowers_after_uppers;
        }
    }
    // A figure: digits with at most a unit or a letter beside them ("10:30", "24/7", "5kg").
    if (digits > 0) return letters <= 2 || digits >= letters ? Form::Word : Form::Malformed;
    // Capitals that run into small letters are two readings run together; a plural of capitals
    // ("CDs") has one small letter.
    if (lowers_after_uppers >= 2) return Form::Malformed;
    if (vowels == 0 || uppers_after_lower > 0) return Form::Unlikely;
    return Form::Word;
}

}  // namespace

WordVerdict judge_word(const ReadWord& word) {
    switch (form_of(word.text)) {
        case Form::Short:
            return WordVerdict::Neutral;
        case Form::Unlikely:
        case Form::Malformed:
            return WordVerdict::NotWord;
        case Form::Word:
            break;
    }
    const size_t length = core::text::decode_utf8(word.text).size();
    const float least = length <= 3 ? kMinShortWordConfidence : kMinWordConfidence;
    if (word.confidence >= least) return WordVerdict::Word;
    // A long word of a word's letters read a little short of confidence is a shaky reading of one,
    // more than a texture's guess: it counts neither way.
    return length >= 6 && word.confidence >= kShakyWordConfidence ? WordVerdict::Neutral
                                                                  : WordVerdict::NotWord;
}

namespace {

// Twins: the same place in both strings.
constexpr std::u32string_view kLatinTwins = U"aeopcyxijsnABEKMHOPCTXIJSY";
constexpr std::u32string_view kCyrillicTwins = U"аеорсухіјѕпАВЕКМНОРСТХІЈЅУ";

char32_t twin_of(char32_t c, Script into) {
    const auto& from = into == Script::Latin ? kCyrillicTwins : kLatinTwins;
    const auto& to = into == Script::Latin ? kLatinTwins : kCyrillicTwins;
    const auto at = from.find(c);
    return at == std::u32string_view::npos ? 0 : to[at];
}

}  // namespace

namespace {

// The word with every letter written as its twin in `into`; empty when a letter of the other script
// has none.
std::u32string in_script(std::u32string chars, Script into) {
    for (auto& c : chars) {
        const Script s = script_of(c);
        if (s != Script::Latin && s != Script::Cyrillic) continue;
        if (s == into) continue;
        const char32_t twin = twin_of(c, into);
        if (twin == 0) return {};
        c = twin;
    }
    return chars;
}

// Whether every letter of the word has a twin in the other alphabet, with three letters or more: a
// word the letters alone cannot place.
bool all_twins(std::string_view text) {
    const auto chars = core_of(text);
    size_t letters = 0;
    for (const char32_t c : chars) {
        const Script s = script_of(c);
        if (s != Script::Latin && s != Script::Cyrillic) continue;
        if (twin_of(c, s == Script::Latin ? Script::Cyrillic : Script::Latin) == 0) return false;
        ++letters;
    }
    return letters >= 3;
}

}  // namespace

void settle_script(std::vector<ReadWord>& words, const WordLists* lists) {
    // The line's script, from the letters that have no twin: those the reader cannot have confused.
    size_t latin = 0;
    size_t cyrillic = 0;
    for (const auto& w : words) {
        for (const char32_t c : core::text::decode_utf8(w.text)) {
            const Script s = script_of(c);
            if (s == Script::Latin && kLatinTwins.find(c) == std::u32string_view::npos) ++latin;
            if (s == Script::Cyrillic && kCyrillicTwins.find(c) == std::u32string_view::npos) ++cyrillic;
        }
    }
    if (latin == cyrillic) return;
    const Script line = latin > cyrillic ? Script::Latin : Script::Cyrillic;
    const Script other = line == Script::Latin ? Script::Cyrillic : Script::Latin;
    for (auto& w : words) {
        auto chars = core::text::decode_utf8(w.text);
        size_t in_line = 0;
        size_t in_other = 0;
        bool all_twinned = true;
        for (const char32_t c : chars) {
            const Script s = script_of(c);
            if (s == line) ++in_line;
            if (s == other) {
                ++in_other;
                if (twin_of(c, line) == 0) all_twinned = false;
            }
        }
        // A whole word of the other script may be just that (a name, "OPEN" on a Ukrainian sign);
        // only a mixed word or a word too short to tell is taken for the reader's confusion. One or
        // two letters of the other script that have no twin in the line's are no word of the line
        // but the reader's guess at an edge ("Й" beside "FLOWERS"): they go.
        if (in_line == 0 && in_other > 0 && in_other <= 2 && !all_twinned) {
            w.text.clear();
            continue;
        }
        if (in_other == 0 || !all_twinned || (in_line == 0 && in_other > 2)) continue;
        const auto as_line = in_script(chars, line);
        if (lists != nullptr) {
            // Letters that are all twins may be the other language's word ("ТАХІ" in a Ukrainian
            // line holding "TAXI" read in part as Cyrillic).
            const auto as_other = in_script(chars, other);
            if (!as_other.empty() && lists->knows(core::text::encode_utf8(as_other)) &&
                !lists->knows(core::text::encode_utf8(as_line))) {
                w.text = core::text::encode_utf8(as_other);
                continue;
            }
        }
        w.text = core::text::encode_utf8(as_line);
    }
    std::erase_if(words, [](const ReadWord& w) { return w.text.empty(); });
}

namespace {

// The letters of a reading with every Cyrillic twin written as its Latin one: two readings that come
// out the same are the same strokes, which only the line can tell apart.
std::u32string latin_shape(std::u32string_view text) {
    std::u32string out(text);
    for (auto& c : out) {
        if (const char32_t twin = twin_of(c, Script::Latin); twin != 0) c = twin;
    }
    return out;
}

// A reading's confidence over its whole line: its words' confidences, each counted once for each of
// its characters. A mean, so that a reader that takes a line for more letters than it holds gains
// nothing by it.
double confidence_of(std::span<const ReadWord> words) {
    double sum = 0;
    double characters = 0;
    for (const auto& w : words) {
        const auto n = static_cast<double>(core::text::decode_utf8(w.text).size());
        sum += static_cast<double>(w.confidence) * n;
        characters += n;
    }
    return characters == 0 ? 0 : sum / characters;
}

// One reading's words at one place of the line.
struct Candidate {
    size_t reading = 0;
    std::vector<ReadWord> words;
    float confidence = 0;     // the least of its words'
    bool words_only = true;   // every word of it a word read with confidence, or too short to tell
    bool well_formed = true;  // no word of it malformed
};

}  // namespace

size_t line_reading(std::span<const std::vector<ReadWord>> readings) {
    size_t line = 0;
    for (size_t r = 1; r < readings.size(); ++r) {
        if (confidence_of(readings[r]) > confidence_of(readings[line])) line = r;
    }
    return line;
}

std::vector<ReadWord> one_alphabet(std::span<const std::vector<ReadWord>> readings, const WordLists* lists) {
    if (readings.empty()) return {};
    if (readings.size() == 1) return readings.front();
    const size_t line = line_reading(readings);
    // Every reading's words from the left; a word joins the place before it where it overlaps it by
    // more than a third of the narrower, so a word one reader splits and the other does not is one
    // place.
    struct Item {
        size_t reading;
        const ReadWord* word;
    };
    std::vector<Item> items;
    for (size_t r = 0; r < readings.size(); ++r) {
        for (const auto& w : readings[r])
            items.push_back({r, &w});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.word->left < b.word->left; });
    std::vector<ReadWord> out;
    for (size_t start = 0; start < items.size();) {
        int left = items[start].word->left;
        int right = items[start].word->right;
        size_t end = start + 1;
        for (; end < items.size(); ++end) {
            const auto& w = *items[end].word;
            const int overlap = std::min(right, w.right) - std::max(left, w.left);
            const int narrower = std::min(right - left, w.right - w.left);
            if (3 * overlap <= narrower) break;
            left = std::min(left, w.left);
            right = std::max(right, w.right);
        }
        std::vector<Candidate> candidates;
        for (size_t i = start; i < end; ++i) {
            auto at = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const Candidate& c) { return c.reading == items[i].reading; });
            if (at == candidates.end()) {
                candidates.push_back({items[i].reading, {}, items[i].word->confidence, true});
                at = candidates.end() - 1;
            }
            at->words.push_back(*items[i].word);
            at->confidence = std::min(at->confidence, items[i].word->confidence);
            if (judge_word(*items[i].word) == WordVerdict::NotWord) at->words_only = false;
            if (form_of(items[i].word->text) == Form::Malformed) at->well_formed = false;
        }
        start = end;
        auto text_of = [](const Candidate& c) {
            std::u32string text;
            for (const auto& w : c.words)
                text += (text.empty() ? U"" : U" ") + core::text::decode_utf8(w.text);
            return text;
        };
        const auto line_reading = std::find_if(candidates.begin(), candidates.end(),
                                               [&](const Candidate& c) { return c.reading == line; });
        const Candidate* best = nullptr;
        for (const auto& c : candidates) {
            if (best == nullptr ||
                std::pair(c.words_only, c.confidence) > std::pair(best->words_only, best->confidence))
                best = &c;
        }
        const Candidate* chosen = best;
        if (line_reading != candidates.end() && best != &*line_reading) {
            // The line's reading stays unless its letters make no word where the other is a word read
            // with confidence, or the other is read with clearly more confidence and is not the same
            // strokes. A reading of the line's alphabet that is merely shaky stays: the other reader's
            // letters for a word it does not know are no better.
            const bool twins = latin_shape(text_of(*best)) == latin_shape(text_of(*line_reading));
            const bool better =
                best->words_only && (!line_reading->well_formed ||
                                     best->confidence > line_reading->confidence + kOtherAlphabetMargin);
            if (twins || !better) chosen = &*line_reading;
        }
        if (lists != nullptr && candidates.size() > 1) {
            // Words that exist settle what the letters leave open: the one reading whose words the
            // dictionaries know, read as a word, is the place's, whichever alphabet the line took.
            auto known = [&](const Candidate& c) {
                bool some = false;
                for (const auto& w : c.words) {
                    if (core_of(w.text).size() < 2) continue;
                    if (!lists->knows(w.text)) return false;
                    some = true;
                }
                return some;
            };
            const Candidate* only_known = nullptr;
            size_t known_count = 0;
            for (const auto& c : candidates) {
                if (known(c)) {
                    only_known = &c;
                    ++known_count;
                }
            }
            if (known_count == 1 && only_known->words_only) chosen = only_known;
        }
        out.insert(out.end(), chosen->words.begin(), chosen->words.end());
    }
    return out;
}

bool settles_its_line(std::span<const ReadWord> words, const WordLists* lists) {
    bool word = false;
    bool untwinned = false;
    for (const auto& w : words) {
        if (lists != nullptr && all_twins(w.text) && !lists->knows(w.text)) return false;
        switch (judge_word(w)) {
            case WordVerdict::NotWord:
                return false;
            case WordVerdict::Word:
                word = true;
                break;
            case WordVerdict::Neutral:
                break;
        }
        for (const char32_t c : core::text::decode_utf8(w.text)) {
            const Script s = script_of(c);
            if (s == Script::Latin || s == Script::Cyrillic)
                untwinned =
                    untwinned || twin_of(c, s == Script::Latin ? Script::Cyrillic : Script::Latin) == 0;
        }
    }
    return word && untwinned;
}

std::vector<ReadWord> words_only(std::span<const ReadWord> words) {
    auto marks_only = [](const ReadWord& w) {
        const auto chars = core::text::decode_utf8(w.text);
        return std::none_of(chars.begin(), chars.end(),
                            [](char32_t c) { return script_of(c) != Script::None; });
    };
    // Marks alone at the ends of a line are the edges of what it is written on (a board's rim read as
    // "|"); inside it they are the sentence's.
    size_t first = 0;
    size_t end = words.size();
    while (first < end && marks_only(words[first]))
        ++first;
    while (end > first && marks_only(words[end - 1]))
        --end;
    // A letter alone that neither language writes as a word is a stroke read as one ("t every
    // vertical column"); a digit alone is a figure.
    auto stray_letter = [](const ReadWord& w) {
        const auto chars = core_of(w.text);
        return chars.size() == 1 && script_of(chars[0]) != Script::None && !is_digit(chars[0]) &&
               !is_one_letter_word(chars[0]);
    };
    std::vector<ReadWord> out;
    for (size_t i = first; i < end; ++i) {
        if (form_of(words[i].text) == Form::Malformed) continue;
        if (stray_letter(words[i])) continue;
        out.push_back(words[i]);
    }
    return out;
}

bool reads_as_words(std::span<const ReadWord> words) {
    size_t good = 0;
    size_t bad = 0;
    bool long_word = false;
    for (const auto& w : words) {
        switch (judge_word(w)) {
            case WordVerdict::Word:
                ++good;
                long_word = long_word || core_of(w.text).size() >= 3;
                break;
            case WordVerdict::NotWord:
                ++bad;
                break;
            case WordVerdict::Neutral:
                break;
        }
    }
    return long_word && static_cast<double>(good) >= kMinWordShare * static_cast<double>(good + bad);
}

}  // namespace corvane::ai::text
