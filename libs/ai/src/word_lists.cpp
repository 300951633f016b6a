/*
 * Answers whether a word is in the English or Ukrainian Hunspell dictionary, chosen by the
 * alphabet of its letters. Loading opens both dictionaries up front and leaves a null handle for
 * one whose files are absent. A lookup then trims the word, picks the handle, lowers the letters
 * and asks Hunspell under one mutex shared by both handles.
 */
#include "word_lists.hpp"

#include <hunspell/hunspell.h>

#include <mutex>
#include <string>

#include "corvane/core/log.hpp"
#include "corvane/core/text.hpp"

namespace corvane::ai::text {

namespace {

constexpr std::string_view kTarget = "corvane_ai::word_lists";

struct HunspellDeleter {
    void operator()(Hunhandle* handle) const { Hunspell_destroy(handle); }
};
using HunspellHandle = std::unique_ptr<Hunhandle, HunspellDeleter>;

// One language's dictionary, or none when its files are not installed: Hunspell opens what it is
// given without saying whether it found it.
HunspellHandle open_dictionary(const std::filesystem::path& folder, const std::string& name) {
    const auto aff = folder / (name + ".aff");
    const auto dic = folder / (name + ".dic");
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined count as not installed instead
    // of throwing.
    if (!std::filesystem::is_regular_file(aff, ec) || !std::filesystem::is_regular_file(dic, ec)) {
        core::log::warn(kTarget, "Dictionary not installed", {{"dictionary", dic.string()}});
        return nullptr;
    }
    return HunspellHandle(Hunspell_create(aff.c_str(), dic.c_str()));
}

enum class Alphabet { None, Latin, Cyrillic, Mixed };

// Characters outside both ranges, such as digits, hyphens and accented Latin letters, are skipped,
// so "café" is Latin and "2024" is None. One letter of the other alphabet ends the scan with
// Mixed.
Alphabet alphabet_of(std::u32string_view word) {
    Alphabet out = Alphabet::None;
    for (const char32_t c : word) {
        Alphabet a = Alphabet::None;
        if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) a = Alphabet::Latin;
        if (c >= 0x400 && c <= 0x4FF) a = Alphabet::Cyrillic;
        if (a == Alphabet::None) continue;
        if (out != Alphabet::None && out != a) return Alphabet::Mixed;
        out = a;
    }
    return out;
}

}  // namespace

struct WordLists::Dictionaries {
    HunspellHandle english;
    HunspellHandle ukrainian;
    // Hunspell keeps scratch state in its handle while it checks a word.
    mutable std::mutex mutex;
};

WordLists::WordLists(std::unique_ptr<Dictionaries> dictionaries) : dictionaries_(std::move(dictionaries)) {}

// Defined here because the unique_ptr needs the complete Dictionaries to destroy it.
WordLists::~WordLists() = default;

std::unique_ptr<WordLists> WordLists::load(const std::filesystem::path& folder) {
    auto d = std::make_unique<Dictionaries>();
    d->english = open_dictionary(folder, "en_US");
    d->ukrainian = open_dictionary(folder, "uk_UA");
    // The constructor is private, which make_unique cannot reach.
    return std::unique_ptr<WordLists>(new WordLists(std::move(d)));
}

const WordLists& WordLists::shared() {
    // Initialising a function-local static is thread-safe, so concurrent first calls load the
    // dictionaries once.
    static const std::unique_ptr<WordLists> lists = load(std::filesystem::path(kDictionaryFolder));
    return *lists;
}

bool WordLists::has_latin() const {
    return dictionaries_->english != nullptr;
}

bool WordLists::has_cyrillic() const {
    return dictionaries_->ukrainian != nullptr;
}

bool WordLists::knows(std::string_view word) const {
    // "«TAXI»," loses its marks at both ends and is looked up as "taxi"; a string of marks alone
    // ends up empty and is unknown.
    auto chars = core::text::decode_utf8(word);
    // Only letters and the apostrophes and hyphens inside a word are the word's.
    auto is_edge = [](char32_t c) { return !core::text::is_alphanumeric(c); };
    while (!chars.empty() && is_edge(chars.back()))
        chars.pop_back();
    size_t first = 0;
    while (first < chars.size() && is_edge(chars[first]))
        ++first;
    chars.erase(0, first);
    if (chars.empty()) return false;
    Hunhandle* dictionary = nullptr;
    switch (alphabet_of(chars)) {
        case Alphabet::Latin:
            dictionary = dictionaries_->english.get();
            break;
        case Alphabet::Cyrillic:
            dictionary = dictionaries_->ukrainian.get();
            break;
        case Alphabet::None:
        case Alphabet::Mixed:
            return false;
    }
    if (dictionary == nullptr) return false;
    const std::string lower = core::text::to_lower(core::text::encode_utf8(chars));
    // Taken last, so that threads wait for each other only during the check itself.
    std::lock_guard lock(dictionaries_->mutex);
    return Hunspell_spell(dictionary, lower.c_str()) != 0;
}

}  // namespace corvane::ai::text
