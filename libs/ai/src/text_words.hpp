// What the line reader's words are worth: the filter that tells words from the reader's guesses at a
// smear or a texture, and the look-alike letters of Latin and Cyrillic type that it reads in the wrong
// script. Private to the library.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace corvane::ai::text {

// One word as the line reader read it, with its confidence (0..100).
struct ReadWord {
    std::string text;
    float confidence = 0;
};

// A word's verdict: it looks like a word (letters of one script with a vowel among them, or a figure)
// and was read with confidence, it does not, or it is too short to tell (a single letter, a lone mark).
enum class WordVerdict { Neutral, Word, NotWord };

WordVerdict judge_word(const ReadWord& word);

// Letters that Latin and Cyrillic type share, read in the wrong script: within a line mostly of one
// script, a word that mixes the two, or a word of one or two letters of the other, is written in
// the line's script where each of its letters has a twin there ("іп" in an English line is "in").
void settle_script(std::vector<ReadWord>& words);

// Whether a read line reads as words rather than as the reader's guesses: most of the words that can
// be told must be words. Single letters and lone marks count neither way.
bool reads_as_words(std::span<const ReadWord> words);

}  // namespace corvane::ai::text
