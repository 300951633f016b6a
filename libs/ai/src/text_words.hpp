// What the line reader's words are worth: the filter that tells words from the reader's guesses at a
// smear or a texture, and the look-alike letters of Latin and Cyrillic type that it reads in the wrong
// script. Private to the library.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace corvane::ai::text {

class WordLists;

// One word as the line reader read it, with its confidence (0..100) and where it stands along the
// line (from its left end to its right one, in the picture's pixels).
struct ReadWord {
    std::string text;
    float confidence = 0;
    int left = 0;
    int right = 0;
};

// A word's verdict: it looks like a word (letters of one script with a vowel among them, or a figure)
// and was read with confidence, it does not, or it cannot be told: too short (a single letter, a lone
// mark), or a long word of a word's letters read a little short of confidence.
enum class WordVerdict { Neutral, Word, NotWord };

WordVerdict judge_word(const ReadWord& word);

// Letters that Latin and Cyrillic type share, read in the wrong script: within a line mostly of one
// script, a word that mixes the two, or a word of one or two letters of the other, is written in
// the line's script where each of its letters has a twin there ("іп" in an English line is "in"); one
// or two letters of the other script without twins are dropped ("Й" beside "FLOWERS"). A word whose
// letters all have twins is written in the other script instead where only that spelling is a word
// the dictionaries (`lists`, none: letters alone) know.
void settle_script(std::vector<ReadWord>& words, const WordLists* lists = nullptr);

// One line read once in each alphabet (by readers of one language each), as one line whose every word
// is in one alphabet. Words stand where their readings overlap along the line. The line's alphabet is
// that of the reading with the higher confidence over the whole line, and each word takes it ("and",
// not the Ukrainian reader's "апа", in an English line), unless that reading is no word where another
// is ("TARAS" over "ТАГА5"), or another, not the same strokes in the other alphabet ("КАВА", "KABA"),
// is read with clearly more confidence ("Тарас" in an English line). Before all that, where the
// dictionaries (`lists`) know the words of one reading only, as common words of its language, that
// reading is taken ("TAXI", not "ТАХІ"; "OPEN", not "ОРЕМ"), so that a board's line in the other
// language keeps its alphabet. A name in no dictionary ("Taras", "Олена") is left to the rules above.
std::vector<ReadWord> one_alphabet(std::span<const std::vector<ReadWord>> readings,
                                   const WordLists* lists = nullptr);

// Which of a line's readings gives the line its alphabet: the one read with the higher confidence
// over the whole line, the first of equals.
size_t line_reading(std::span<const std::vector<ReadWord>> readings);

// Whether one reading of a line settles it without the other alphabet's: every word of it a word read
// with confidence or too short to tell, at least one a word, and a letter among them that has no twin
// in the other alphabet ("OPEN" by the English reader, not "ОРЕМ" by the Ukrainian one). A reading of
// twins alone ("KABA", "ОРЕМ"), a guess or a word read without confidence needs the other reading;
// so does, given the dictionaries (`lists`), a word of three letters or more made only of letters with
// twins that is no word they know: the line may be of the other language ("ОРЕМ DАILY").
bool settles_its_line(std::span<const ReadWord> words, const WordLists* lists = nullptr);

// The words of a kept line but those whose letters make no word however well read: a word mixing
// alphabets, letters and digits that make no figure ("ТАГА5"), capitals running into small letters
// ("WEEKmeca"), a letter alone that neither language writes as a word ("t", not "a", "I" or "і"), and
// marks alone at the line's ends (a board's rim read as "|"). These are not indexed; a shaky reading
// or an abbreviation ("BBC") is.
std::vector<ReadWord> words_only(std::span<const ReadWord> words);

// Whether a read line reads as words rather than as the reader's guesses: most of the words that can
// be told must be words, and one of them at least three characters long (a texture's guesses are
// short: "LO", "te"). Single letters and lone marks count neither way.
bool reads_as_words(std::span<const ReadWord> words);

}  // namespace corvane::ai::text
