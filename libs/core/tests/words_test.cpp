#include "corvane/core/words.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

using namespace corvane::core::words;

namespace {

TEST(Fold, ReplacesItsCharactersAndNothingElse) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"Й й Ё ё Ї ї", "И и E e I i"},
        {"Київ", "Kиib"},
        {"п’ять п`ять пʼять п'ять", "п'яtь п'яtь п'яtь п'яtь"},
        // Cyrillic look-alikes of Latin capitals, in both cases, are the Latin letters: a word read in
        // either alphabet's look-alikes is one word.
        {"АВЕКМНОРСТХІУ авекмнорстхіу", "ABEKMHOPCTXIY abekmhopctxiy"},
        {"ТАХІ TAXI", "TAXI TAXI"},
        {"КАВА KABA", "KABA KABA"},
        {"ВІДЧИНЕНО", "BIДЧИHEHO"},
        // Case, Latin diacritics and other Cyrillic letters are the tokenizer's business.
        {"ÉCOLE Ğ ґ Є ы Ъ", "ÉCOLE Ğ ґ Є ы Ъ"},
        {"IMG_0042.JPG", "IMG_0042.JPG"},
        {"", ""},
        // Bytes that are no UTF-8 stay as they are; only whole sequences fold.
        {"\xD0\xD0\x99\xFF", "\xD0\xD0\x98\xFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fold(c.in), c.out) << c.in;
}

TEST(Stem, CutsOneUkrainianEndingKeepingFourCharacters) {
    struct Case {
        std::string_view word;
        std::string_view stem;
    };
    const Case cases[] = {
        // English and other words without a Cyrillic letter are never stemmed.
        {"nikon", "nikon"},
        {"img_0042", "img_0042"},
        {"running", "running"},
        {"photos", "photos"},
        {"beaches", "beaches"},
        // Ukrainian endings, longest first.
        {"зелений", "зелен"},
        {"зеленого", "зелен"},
        {"зелена", "зелен"},
        {"зелені", "зелен"},
        {"дерева", "дерев"},
        {"батькові", "батьк"},
        {"містами", "міст"},
        {"вчитель", "вчител"},
        {"квітів", "квіт"},
        // Too short once cut: the ending stays, and a shorter ending is tried next.
        {"білий", "білий"},
        {"київ", "київ"},
        {"мама", "мама"},  // four characters, eight bytes: characters count
        {"горами", "горам"},
        {"сіль", "сіль"},
        // One Cyrillic letter anywhere sends a word through the list.
        {"zoomом", "zoom"},
        {"фото2024", "фото2024"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stem(c.word), c.stem) << c.word;
}

TEST(QueryTerms, LowerCaseThenOneEndingCutThenFolded) {
    struct Case {
        std::string_view text;
        std::vector<std::string> terms;
    };
    const Case cases[] = {
        // The ending is cut before folding: "ий" is spelled with a letter that fold replaces.
        {"Червоний ЧЕРВОНА", {"чepboh", "чepboh"}},
        {"Їжаки йоржі", {"iжak", "иopж"}},
        // A word typed in either alphabet finds its look-alikes read in the other.
        {"ТАКСІ taxi ТАХІ", {"takc", "taxi", "taxi"}},
        {"кава KABA", {"kaba", "kaba"}},
        {"Nikon  Z6\tIMG_0042", {"nikon", "z6", "img_0042"}},
        {"— ... !!!", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(query_terms(c.text), c.terms) << c.text;
}

}  // namespace
