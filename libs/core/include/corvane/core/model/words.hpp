// Stored words: every enumeration lives in the catalogue as its lower-case word and is read back by
// exact, case-sensitive comparison; text that is no word gives no value, which each reader replaces
// by its own default.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace corvane::core::model {

// Specialised for each stored enumeration: `words` lists the words in member order.
template <class E>
struct WordsOf;

template <class E>
constexpr std::string_view to_word(E value) {
    return WordsOf<E>::words[static_cast<size_t>(value)];
}

template <class E>
constexpr std::optional<E> from_word(std::string_view text) {
    const auto& words = WordsOf<E>::words;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

template <class E>
constexpr E from_word_or(std::string_view text, E fallback) {
    return from_word<E>(text).value_or(fallback);
}

}  // namespace corvane::core::model
