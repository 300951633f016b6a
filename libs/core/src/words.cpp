#include "corvane/core/words.hpp"

#include <array>

#include "corvane/core/text.hpp"

namespace corvane::core::words {

namespace {

struct Folding {
    std::string_view from;
    std::string_view to;
};

// As UTF-8 byte sequences. Each `from` begins with a lead byte, so a match can never start inside
// another character of valid text, and invalid bytes are copied through untouched.
// Cyrillic letters whose shape Latin type shares, in capitals at least, become the Latin ones in
// both cases: the text reader may read either for the other ("ТАХІ" for "TAXI", "KABA" for "КАВА"),
// so a word is found whichever alphabet its look-alikes were read in. Ё/ё and Ї/ї fold on through
// Е/е and І/і.
constexpr std::array<Folding, 35> kFoldings = {{
    {"\u0419", "\u0418"},  // Й -> И
    {"\u0439", "\u0438"},  // й -> и
    {"\u0401", "E"},       // Ё -> E
    {"\u0451", "e"},       // ё -> e
    {"\u0407", "I"},       // Ї -> I
    {"\u0457", "i"},       // ї -> i
    {"\u0410", "A"},       // А -> A
    {"\u0430", "a"},       // а -> a
    {"\u0412", "B"},       // В -> B
    {"\u0432", "b"},       // в -> b
    {"\u0415", "E"},       // Е -> E
    {"\u0435", "e"},       // е -> e
    {"\u041A", "K"},       // К -> K
    {"\u043A", "k"},       // к -> k
    {"\u041C", "M"},       // М -> M
    {"\u043C", "m"},       // м -> m
    {"\u041D", "H"},       // Н -> H
    {"\u043D", "h"},       // н -> h
    {"\u041E", "O"},       // О -> O
    {"\u043E", "o"},       // о -> o
    {"\u0420", "P"},       // Р -> P
    {"\u0440", "p"},       // р -> p
    {"\u0421", "C"},       // С -> C
    {"\u0441", "c"},       // с -> c
    {"\u0422", "T"},       // Т -> T
    {"\u0442", "t"},       // т -> t
    {"\u0425", "X"},       // Х -> X
    {"\u0445", "x"},       // х -> x
    {"\u0406", "I"},       // І -> I
    {"\u0456", "i"},       // і -> i
    {"\u0423", "Y"},       // У -> Y
    {"\u0443", "y"},       // у -> y
    {"\u2019", "'"},       // right single quotation mark
    {"`", "'"},            // grave accent
    {"\u02BC", "'"},       // modifier letter apostrophe
}};

// Longest first, so that a two-letter ending is never cut where its three-letter form applies.
// One-letter endings exclude each other, so their order does not matter.
constexpr std::array<std::string_view, 29> kSuffixes = {
    "ами", "ями", "ові", "еві", "ого", "ому", "ими", "ах", "ях", "ою", "ів", "їв", "ом", "ем", "ий",
    "ій",  "ої",  "их",  "им",  "і",   "и",   "а",   "я",  "у",  "ю",  "о",  "е",  "є",  "ь",
};

bool has_cyrillic(std::string_view word) {
    for (char32_t c : text::decode_utf8(word)) {
        if (c >= 0x0400 && c <= 0x04FF) return true;
    }
    return false;
}

}  // namespace

std::string fold(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        bool folded = false;
        for (const auto& f : kFoldings) {
            if (text.compare(i, f.from.size(), f.from) == 0) {
                out.append(f.to);
                i += f.from.size();
                folded = true;
                break;
            }
        }
        if (!folded) out.push_back(text[i++]);
    }
    return out;
}

std::string stem(std::string_view word) {
    if (!has_cyrillic(word)) return std::string(word);
    for (const auto suffix : kSuffixes) {
        if (!word.ends_with(suffix)) continue;
        const std::string_view rest = word.substr(0, word.size() - suffix.size());
        if (text::decode_utf8(rest).size() > 3) return std::string(rest);
    }
    return std::string(word);
}

std::vector<std::string> query_words(std::string_view input) {
    if (input.size() > kQueryByteLimit) {
        size_t cut = kQueryByteLimit;
        while (cut > 0 && (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80)
            --cut;
        input = input.substr(0, cut);
    }
    const std::u32string chars = text::decode_utf8(input);
    std::vector<std::string> out;
    size_t i = 0;
    while (i < chars.size() && out.size() < kQueryWordLimit) {
        while (i < chars.size() && text::is_space(chars[i]))
            ++i;
        const size_t begin = i;
        bool usable = false;
        while (i < chars.size() && !text::is_space(chars[i])) {
            usable = usable || text::is_alphanumeric(chars[i]);
            ++i;
        }
        if (usable) out.push_back(text::encode_utf8(std::u32string_view(chars).substr(begin, i - begin)));
    }
    return out;
}

std::string query_term(std::string_view word) {
    // Cut before folding: endings such as "ий" and "їв" are spelled with the letters fold replaces.
    return fold(stem(text::to_lower(word)));
}

std::vector<std::string> query_terms(std::string_view input) {
    auto terms = query_words(input);
    for (auto& term : terms)
        term = query_term(term);
    return terms;
}

std::string meaning_text(std::string_view input) {
    const std::u32string chars = text::decode_utf8(input);
    std::u32string joined;
    bool pending = false;
    for (const char32_t c : chars) {
        if (text::is_space(c)) {
            pending = !joined.empty();
            continue;
        }
        if (pending) joined.push_back(U' ');
        pending = false;
        joined.push_back(c);
    }
    return text::to_lower(text::encode_utf8(joined));
}

}  // namespace corvane::core::words
