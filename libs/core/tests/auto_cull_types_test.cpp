/*
 * Checks how auto-cull values turn into text and back. Reasons must survive a trip through
 * reasons_to_json and reasons_from_json, category words must match exactly, and frame numbers are
 * taken from the digits that end a file name. The tests are mostly tables of input and expected
 * result, with bad input expected to give an error or an empty optional and no partial value.
 */
#include <gtest/gtest.h>

#include "corvane/core/model/auto_cull.hpp"

using namespace corvane::core;
using namespace corvane::core::auto_cull;

namespace {

// One string serves both directions: the writer must produce it byte for byte and the reader must
// turn it back into equal reasons, so a change to key order or spacing on the writing side fails
// here. The last case uses the upper limits, 255 for the percentage and 2^64 - 1 for the stack
// size.
TEST(CullReasons, WriteTheCompactFormAndReadItBack) {
    struct Case {
        std::vector<Reason> reasons;
        const char* json;
    };
    const Case cases[] = {
        {{}, "[]"},
        {{Reason::of(ReasonKind::NotAnalyzed), Reason::of(ReasonKind::Unreadable),
          Reason::of(ReasonKind::RejectedByYou), Reason::of(ReasonKind::VerySoft),
          Reason::of(ReasonKind::EyesClosed)},
         R"([{"kind":"not_analyzed"},{"kind":"unreadable"},{"kind":"rejected_by_you"},{"kind":"very_soft"},)"
         R"({"kind":"eyes_closed"}])"},
        {{Reason::soft(40), Reason::in_stack(3, "a\"1")},
         R"([{"kind":"soft","sharper_than_pct":40},{"kind":"in_stack","size":3,"best":"a\"1"}])"},
        {{Reason::soft(255), Reason::in_stack(18446744073709551615ull, "")},
         R"([{"kind":"soft","sharper_than_pct":255},{"kind":"in_stack","size":18446744073709551615,"best":""}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto written = reasons_to_json(c.reasons);
        ASSERT_TRUE(written.ok());
        EXPECT_EQ(*written, c.json);
        auto read = reasons_from_json(c.json);
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(*read, c.reasons);
    }
}

TEST(CullReasons, ReadingAcceptsWhitespaceAndKeyOrderButNothingElse) {
    auto spaced =
        reasons_from_json(" [ {\"best\":\"b\", \"size\":2, \"kind\":\"in_stack\", \"extra\":1} ] \n");
    ASSERT_TRUE(spaced.ok());
    EXPECT_EQ(*spaced, std::vector<Reason>{Reason::in_stack(2, "b")});

    // One bad entry fails the whole read. The cases go from broken syntax, through the wrong outer
    // shape and unknown or wrongly cased kinds, to fields that are absent, mistyped or out of
    // range, such as 256 where 255 is still accepted.
    const char* malformed[] = {
        "",
        "[",
        "[] x",
        "[][]",
        "{}",
        "null",
        "[1]",
        R"([{}])",
        R"([{"kind":3}])",
        R"([{"kind":"maybe"}])",
        R"([{"kind":"Soft","sharper_than_pct":4}])",
        R"([{"kind":"soft"}])",
        R"([{"kind":"soft","sharper_than_pct":256}])",
        R"([{"kind":"soft","sharper_than_pct":-1}])",
        R"([{"kind":"soft","sharper_than_pct":4.5}])",
        R"([{"kind":"soft","sharper_than_pct":"4"}])",
        R"([{"kind":"in_stack","size":2}])",
        R"([{"kind":"in_stack","best":"b"}])",
        R"([{"kind":"in_stack","size":-2,"best":"b"}])",
        R"([{"kind":"in_stack","size":2,"best":null}])",
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        auto read = reasons_from_json(text);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().code, AppErrorCode::InternalError);
        // rfind with position 0 can match only at the start, so this is a prefix test that leaves
        // the rest of the message free to change.
        EXPECT_EQ(read.error().message.rfind("Auto-cull reasons: ", 0), 0u);
    }
}

// The bytes 0xff and 0xfe never occur in UTF-8, so the writer has to return an error for them; it
// leaves the error's details empty.
TEST(CullReasons, TextThatIsNotUtf8CannotBeWritten) {
    auto written = reasons_to_json({Reason::in_stack(2, "\xff\xfe")});
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, AppErrorCode::InternalError);
    EXPECT_EQ(written.error().message.rfind("Auto-cull reasons: ", 0), 0u);
    EXPECT_FALSE(written.error().details.has_value());
}

TEST(CullCategory, ReadsOnlyItsSixWordsExactly) {
    EXPECT_EQ(model::to_word(Category::EyesClosed), "eyes_closed");
    EXPECT_EQ(model::from_word<Category>("not_sorted"), Category::NotSorted);
    EXPECT_EQ(model::from_word<Category>("highlight"), Category::Highlight);
    for (const char* text : {"Highlight", " selected", "maybe", ""}) {
        EXPECT_FALSE(model::from_word<Category>(text).has_value()) << text;
    }
}

TEST(SequenceNumber, ReadsTheDigitsThatEndTheStem) {
    struct Case {
        const char* name;
        std::optional<uint64_t> number;
    };
    // The last extension is dropped first, then the digits at the end of what remains are read.
    // P1000042.1.jpg leaves P1000042.1 and so gives 1. A value above 2^64 - 1 gives no number, yet
    // leading zeros do not count towards that limit, and frame000 gives a real 0, distinct from no
    // number.
    const Case cases[] = {
        {"DSC_0001.ARW", 1},
        {"DSC_0001.JPG", 1},
        {"IMG1234", 1234},
        {"IMG_5678.CR3.xmp", 3},  // the stem is IMG_5678.CR3
        {"IMG_5678.tar.7z", std::nullopt},
        {"P1000042.1.jpg", 1},
        {"cover.jpg", std::nullopt},
        {"20240101-007.dng", 7},
        {"scan.00", std::nullopt},  // the stem is "scan"
        {"frame000.jpg", 0},
        {".5", 5},  // a leading dot starts no extension
        {"photo.", std::nullopt},
        {"", std::nullopt},
        {"/shoots/a/DSC_0099.jpg", 99},
        {"X18446744073709551615.jpg", 18446744073709551615ull},
        {"X18446744073709551616.jpg", std::nullopt},
        {"X000000000000000000000000042.jpg", 42},
        {"IMG_１２.jpg", std::nullopt},  // only ASCII digits count
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_trailing_sequence_number(c.name), c.number) << c.name;
    }
}

}  // namespace
