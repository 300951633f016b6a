// Which words exist: the Hunspell dictionaries Debian installs for the two languages the text reader
// reads, asked whether a read word is a common word of its alphabet's language. The line reader leans
// on it where the letters alone cannot tell the alphabets apart ("TAXI" against "ТАХІ"). Private to the
// library.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace corvane::ai::text {

// Debian's dictionaries: hunspell-en-us and hunspell-uk.
inline constexpr std::string_view kDictionaryFolder = "/usr/share/hunspell";

class WordLists {
  public:
    // The dictionaries of `folder` (en_US and uk_UA); a language whose files are missing knows no word,
    // so that the reader behaves as it does without them.
    static std::unique_ptr<WordLists> load(const std::filesystem::path& folder);
    // Those of `kDictionaryFolder`, loaded on the first call and shared by every reader after it.
    static const WordLists& shared();

    ~WordLists();
    WordLists(const WordLists&) = delete;
    WordLists& operator=(const WordLists&) = delete;

    // Whether the word, the marks around it cut, is a common word of its letters' language: Latin
    // letters English, Cyrillic ones Ukrainian, a word mixing them neither. Asked in small letters, so
    // that a name the dictionary spells only with a capital ("Тарас") counts as no common word.
    bool knows(std::string_view word) const;
    // Whether the dictionary of each alphabet could be loaded.
    bool has_latin() const;
    bool has_cyrillic() const;

  private:
    struct Dictionaries;
    explicit WordLists(std::unique_ptr<Dictionaries> dictionaries);
    std::unique_ptr<Dictionaries> dictionaries_;
};

}  // namespace corvane::ai::text
