#include "text_words.hpp"

#include <string_view>

#include "corvane/core/text.hpp"

namespace corvane::ai::text {

namespace {

// A word read with less confidence than this is a guess.
constexpr float kMinWordConfidence = 60.0f;
// The share of a line's words that must look like words.
constexpr double kMinWordShare = 0.6;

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
           c == U'/';
}

}  // namespace

WordVerdict judge_word(const ReadWord& word) {
    auto chars = core::text::decode_utf8(word.text);
    // Quotes, brackets and stops around a word belong to the sentence, not to the word.
    auto is_edge = [](char32_t c) { return script_of(c) == Script::None; };
    while (!chars.empty() && is_edge(chars.back()))
        chars.pop_back();
    size_t first = 0;
    while (first < chars.size() && is_edge(chars[first]))
        ++first;
    chars.erase(0, first);
    if (chars.size() < 2) return WordVerdict::Neutral;

    size_t letters = 0;
    size_t digits = 0;
    size_t vowels = 0;
    size_t uppers_after_lower = 0;
    bool seen_lower = false;
    Script script = Script::None;
    for (const char32_t c : chars) {
        if (is_digit(c)) {
            ++digits;
            continue;
        }
        const Script s = script_of(c);
        if (s == Script::None) {
            if (!is_inner_mark(c)) return WordVerdict::NotWord;
            continue;
        }
        if (s == Script::Other) return WordVerdict::NotWord;
        if (script != Script::None && s != script) return WordVerdict::NotWord;
        script = s;
        ++letters;
        if (is_vowel(c)) ++vowels;
        const bool upper = core::text::to_lower(c) != c;
        if (upper && seen_lower) ++uppers_after_lower;
        if (!upper) seen_lower = true;
    }
    if (word.confidence < kMinWordConfidence) return WordVerdict::NotWord;
    // A figure: digits with at most a unit or a letter beside them ("10:30", "24/7", "5kg").
    if (digits > 0) return letters <= 2 || digits >= letters ? WordVerdict::Word : WordVerdict::NotWord;
    if (vowels == 0 || uppers_after_lower > 0) return WordVerdict::NotWord;
    return WordVerdict::Word;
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

void settle_script(std::vector<ReadWord>& words) {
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
        // only a mixed word or a word too short to tell is taken for the reader's confusion.
        if (in_other == 0 || !all_twinned || (in_line == 0 && in_other > 2)) continue;
        for (auto& c : chars) {
            if (script_of(c) == other) c = twin_of(c, line);
        }
        w.text = core::text::encode_utf8(chars);
    }
}

bool reads_as_words(std::span<const ReadWord> words) {
    size_t good = 0;
    size_t bad = 0;
    for (const auto& w : words) {
        switch (judge_word(w)) {
            case WordVerdict::Word:
                ++good;
                break;
            case WordVerdict::NotWord:
                ++bad;
                break;
            case WordVerdict::Neutral:
                break;
        }
    }
    return good > 0 && static_cast<double>(good) >= kMinWordShare * static_cast<double>(good + bad);
}

}  // namespace corvane::ai::text
