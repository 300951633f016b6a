// Search words: the one rule by which the word index stores a photo's texts and a search-box text is
// looked up in it, and the form in which a query reaches the text model of the search by meaning.
// Case and Latin diacritics are left to the index's tokenizer, which lower-cases and strips them on
// both sides alike; what it keeps apart but a photographer does not is folded here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core::words {

// Spellings that the tokenizer keeps apart but a photographer does not: Й/й, Ё/ё and Ї/ї become
// И/и, Е/е and І/і; the Cyrillic letters Latin capitals share in shape (А В Е К М Н О Р С Т Х І У)
// become those Latin letters, in either case, as do Ё/ё and Ї/ї through Е/е and І/і, since the text
// reader reads a word of such letters in either alphabet ("ТАХІ" for "TAXI"); and the typographic,
// grave and modifier apostrophes become the plain one. Nothing else changes. Every text the index
// stores passes through it.
std::string fold(std::string_view text);
// Cuts one Ukrainian ending from a lower-case word that holds a Cyrillic letter, keeping at least
// four characters; any other word comes back as it is.
std::string stem(std::string_view word);

// How much of a search-box text is searched for: its first words, at most this many, within its
// first bytes (cut where a character begins). Every word must match, so the rest could only narrow
// the hits, while each word costs the index a look-up of its own: a pasted page would take minutes.
inline constexpr size_t kQueryWordLimit = 32;
inline constexpr size_t kQueryByteLimit = 1024;

// The words of a search-box text, as typed: split at Unicode white space, only those holding a
// letter or digit, within the limits above.
std::vector<std::string> query_words(std::string_view text);
// One typed word as the index is searched for it: lower case, one ending cut, folded. The index
// matches it as a prefix, so the cut ending stands for every other one.
std::string query_term(std::string_view word);
// query_term of every query word, in order.
std::vector<std::string> query_terms(std::string_view text);

// The query as the text model reads it: white space collapsed to single blanks, trimmed, lower
// case. Invalid bytes become U+FFFD.
std::string meaning_text(std::string_view text);

}  // namespace corvane::core::words
