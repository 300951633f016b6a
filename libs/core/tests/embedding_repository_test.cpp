/*
 * Checks three linked pieces of code: conversion between floats and 16-bit halves, the store that
 * keeps one such vector per photo, and the dot products scored over a loaded matrix. A saved
 * vector goes from floats to packed halves in a blob with its dim, and comes back as floats,
 * singly through get or as matrix rows through load_scope and load_ids. Store tests seed photos
 * before saving vectors, and edit the table with SQL where they need a state or time that save
 * would not give. Stored values are exact in half precision, apart from 0.1, so results can be
 * compared with plain equality.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "corvane/core/db/repository/embedding_repository.hpp"
#include "store_rows.hpp"

using namespace corvane::core;
using namespace corvane::core::db;

namespace {

// Copies the bytes instead of casting the pointer, because reading an integer through a float
// pointer breaks the aliasing rules. It needs a 32-bit float.
float bits_to_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

TEST(HalfFloat, NarrowsToNearestEvenAndWidensExactly) {
    const float inf = std::numeric_limits<float>::infinity();
    // The half is both the expected result of narrowing and the input to widening. The back value
    // differs from in wherever narrowing loses precision: 0.1 becomes 0x2E66, which is 1.599609375
    // / 16 = 0.0999755859375.
    struct Case {
        const char* what;
        float in;
        uint16_t half;
        float back;
    };
    // Ties go to the even mantissa. Halves just above 1 are 2^-10 apart, so 1 + 2^-11 is a tie
    // that falls to 0x3C00, while 1 + 3 * 2^-11 lies between 0x3C01 and 0x3C02 and rises to
    // 0x3C02. In the last case rounding up carries out of the mantissa into the exponent, giving
    // 0x0400.
    const Case cases[] = {
        {"one", 1.0f, 0x3C00, 1.0f},
        {"minus a half", -0.5f, 0xB800, -0.5f},
        {"0.1 to its nearest half", 0.1f, 0x2E66, 0.0999755859375f},
        {"largest finite half", 65504.0f, 0x7BFF, 65504.0f},
        {"halfway to infinity rounds to even: infinity", 65520.0f, 0x7C00, inf},
        {"just below that halfway stays finite", 65519.0f, 0x7BFF, 65504.0f},
        {"beyond the range", 1.0e6f, 0x7C00, inf},
        {"beyond the range, negative", -1.0e6f, 0xFC00, -inf},
        {"infinity", inf, 0x7C00, inf},
        {"smallest subnormal", std::ldexp(1.0f, -24), 0x0001, std::ldexp(1.0f, -24)},
        {"a subnormal stays subnormal", std::ldexp(1.0f, -15), 0x0200, std::ldexp(1.0f, -15)},
        {"half the smallest subnormal ties to zero", std::ldexp(1.0f, -25), 0x0000, 0.0f},
        {"above that halfway rounds up", std::ldexp(1.5f, -25), 0x0001, std::ldexp(1.0f, -24)},
        {"underflow keeps the sign", -1.0e-10f, 0x8000, -0.0f},
        {"tie between 1 and its successor goes down to even", 1.0f + std::ldexp(1.0f, -11), 0x3C00, 1.0f},
        {"tie above an odd mantissa goes up to even", 1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02,
         1.0f + std::ldexp(1.0f, -9)},
        {"largest subnormal to smallest normal by rounding", std::ldexp(1.0f, -14) - std::ldexp(1.0f, -26),
         0x0400, std::ldexp(1.0f, -14)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(float_to_half(c.in), c.half);
        const float back = half_to_float(c.half);
        EXPECT_EQ(back, c.back);
        // Equality can't tell -0.0 from 0.0, so the sign needs its own check. The underflow case
        // depends on it.
        EXPECT_EQ(std::signbit(back), std::signbit(c.back));
    }

    // A half is NaN when its five exponent bits (0x7C00) are all set and its mantissa (0x03FF) is
    // not zero. With a zero mantissa the same exponent means infinity, so both parts are checked
    // and the exact payload is left open.
    const uint16_t nan = float_to_half(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(nan & 0x7C00, 0x7C00);
    EXPECT_NE(nan & 0x03FF, 0);
    EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
    // One mantissa bit away from 0xFC00, negative infinity, so widening must not lose the lowest
    // bit.
    EXPECT_TRUE(std::isnan(half_to_float(0xFC01)));
    EXPECT_TRUE(std::isnan(bits_to_float(0x7FC00000)));
}

TEST(HalfFloat, EveryNonNanHalfSurvivesTheRoundTrip) {
    // The counter is wider than a half because a 16-bit one would wrap from 0xFFFF to 0 and the
    // loop would never end.
    for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        const auto h = static_cast<uint16_t>(bits);
        if ((h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0) continue;  // NaN payloads need not survive
        ASSERT_EQ(float_to_half(half_to_float(h)), h) << std::hex << bits;
    }
}

// The low byte comes first: 0x3C00 is stored as 00 3C. Five bytes hold two halves, and the
// leftover 0x7F is dropped.
TEST(HalfFloat, PacksLittleEndianAndIgnoresATrailingOddByte) {
    const float values[] = {1.0f, -0.5f};
    EXPECT_EQ(pack_halves(values), (std::vector<uint8_t>{0x00, 0x3C, 0x00, 0xB8}));
    const uint8_t odd[] = {0x00, 0x3C, 0x00, 0xB8, 0x7F};
    EXPECT_EQ(unpack_halves(odd), (std::vector<float>{1.0f, -0.5f}));
}

class EmbeddingStore : public corvane::test::StoreTest {
  protected:
    // A failed assertion here returns only from this helper; the test is marked as failed but its
    // body carries on.
    void save(const std::string& id, const std::string& model, std::vector<float> v) {
        auto saved = EmbeddingRepository::save(conn, id, model, v);
        ASSERT_TRUE(saved.ok()) << saved.error().text();
    }
    // Gives an empty vector both for a missing row and for a failed call, but only the failed call
    // also fails the test. EXPECT is used because the ASSERT macros need a function that returns
    // void.
    std::vector<float> get(const std::string& id, const std::string& model) {
        auto got = EmbeddingRepository::get(conn, id, model);
        EXPECT_TRUE(got.ok());
        return got.ok() && *got ? **got : std::vector<float>{};
    }
    // A failed call counts as absent here and is not reported.
    bool has(const std::string& id, const std::string& model) {
        auto got = EmbeddingRepository::get(conn, id, model);
        return got.ok() && got->has_value();
    }
};

TEST_F(EmbeddingStore, SaveStoresHalvesWithTheirCountAndGetReadsThemBack) {
    photo("a");
    save("a", "m", {1.0f, -0.5f});
    EXPECT_EQ(text_of("SELECT hex(vector) FROM asset_embeddings"), "003C00B8");
    EXPECT_EQ(text_of("SELECT dim FROM asset_embeddings"), "2");
    EXPECT_EQ(get("a", "m"), (std::vector<float>{1.0f, -0.5f}));
    // The second save replaces the row instead of adding one. 0x2E66 is stored low byte first, as
    // 66 2E.
    save("a", "m", {0.1f});
    EXPECT_EQ(text_of("SELECT hex(vector) FROM asset_embeddings"), "662E");
    EXPECT_EQ(get("a", "m"), (std::vector<float>{0.0999755859375f}));
}

TEST_F(EmbeddingStore, SaveRefusesEmptyAndNonFiniteVectorsAndKeepsTheOldRow) {
    photo("a");
    save("a", "m", {0.25f});
    // Saved under another model for the same photo. An accepted save would replace the row of
    // model m, so finding 0.25 afterwards shows that the refusal came before any lasting change.
    const std::vector<std::vector<float>> refused = {
        {}, {1.0f, std::nanf("")}, {std::numeric_limits<float>::infinity()}};
    for (const auto& v : refused) {
        auto saved = EmbeddingRepository::save(conn, "a", "other", v);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().code, AppErrorCode::InternalError);
        EXPECT_EQ(saved.error().message, "Embedding of a is empty or not finite");
        EXPECT_FALSE(saved.error().details.has_value());
    }
    EXPECT_EQ(get("a", "m"), (std::vector<float>{0.25f}));
}

TEST_F(EmbeddingStore, AVectorOfAnotherModelReplacesTheRowAndNeedsTaggingAgain) {
    photo("a");
    file("a", "/l/a.jpg");
    // photos_without passes over photos whose analysis is not completed, so without this the empty
    // result below would prove nothing.
    analysis("a", "completed");
    save("a", "A", {1.0f});
    // A nonzero version makes the reset to 0 visible once the vector of model B replaces this one.
    sql("UPDATE asset_embeddings SET tags_version = 3");
    EXPECT_TRUE(EmbeddingRepository::photos_without(conn, "A", std::nullopt)->empty());

    save("a", "B", {2.0f, 3.0f});
    EXPECT_FALSE(has("a", "A"));
    EXPECT_EQ(get("a", "B"), (std::vector<float>{2.0f, 3.0f}));
    EXPECT_EQ(text_of("SELECT tags_version || '/' || dim FROM asset_embeddings"), "0/2");
    EXPECT_EQ(*EmbeddingRepository::photos_without(conn, "A", std::nullopt), (std::vector<std::string>{"a"}));
}

// A generation is a pair: the number of rows across all models, and the newest created_at. An
// empty table gives (0, 0).
TEST_F(EmbeddingStore, GenerationCountsRowsAndFollowsTheNewestSave) {
    EXPECT_EQ(*EmbeddingRepository::generation(conn), (std::pair<int64_t, int64_t>(0, 0)));
    photo("a");
    photo("b");
    save("a", "m", {1.0f});
    sql("UPDATE asset_embeddings SET created_at = 5");
    EXPECT_EQ(*EmbeddingRepository::generation(conn), (std::pair<int64_t, int64_t>(1, 5)));
    save("b", "other", {1.0f});
    const auto [count, newest] = *EmbeddingRepository::generation(conn);
    EXPECT_EQ(count, 2);
    EXPECT_GT(newest, 5);
}

TEST_F(EmbeddingStore, EverySaveChangesTheGenerationEvenWithinOneMillisecond) {
    photo("a");
    photo("b");
    save("a", "m", {1.0f});
    save("b", "m", {1.0f});
    // Stored times ahead of the clock stand for saves in the same millisecond or a clock set back:
    // replacing a vector must still give a generation no cached matrix has seen.
    const int64_t ahead = std::numeric_limits<int32_t>::max() * int64_t{1000};
    // Both rows get the same future time. If save just wrote the clock's time for a, the untouched
    // row b would still hold the maximum and the pair would stay the same.
    sql("UPDATE asset_embeddings SET created_at = " + std::to_string(ahead));
    const auto before = *EmbeddingRepository::generation(conn);
    save("a", "m", {2.0f});
    const auto after = *EmbeddingRepository::generation(conn);
    // The count stays at 2, so the change has to show in the newest time.
    EXPECT_EQ(after.first, before.first);
    EXPECT_NE(after, before);
}

TEST_F(EmbeddingStore, LoadersSkipMalformedRowsThatGetStillDecodes) {
    for (const auto* id : {"a", "b", "c", "d", "e"})
        photo(id);
    save("a", "m", {1.0f, 2.0f});
    save("b", "m", {3.0f, 4.0f});
    save("c", "m", {5.0f, 6.0f, 7.0f});  // a width unlike the first row's
    save("d", "m", {8.0f, 9.0f});
    save("e", "m", {1.0f});
    // d: a blob three bytes short of its dim; e: a dim of 0 with an empty blob, which must not
    // fix the matrix width at 0 for the rows after it.
    sql("UPDATE asset_embeddings SET dim = 4, vector = X'00480048004C00' WHERE asset_id = 'd'");
    sql("UPDATE asset_embeddings SET dim = 0, vector = X'' WHERE asset_id = 'e'");
    // The seven bytes hold three whole halves and one odd byte, so get returns three values
    // although dim says 4.
    EXPECT_EQ(get("d", "m").size(), 3u);

    // The width comes from the first well-formed row, a, with 2 values. Row c is sound in itself
    // but has 3, so it is left out.
    auto scope = EmbeddingRepository::load_scope(conn, "m", std::nullopt);
    ASSERT_TRUE(scope.ok());
    EXPECT_EQ(scope->ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(scope->dim, 2u);
    EXPECT_EQ(scope->values, (std::vector<float>{1, 2, 3, 4}));

    // The two malformed rows are asked for first, so the width has to come from b. The rest follow
    // the order asked for, not the order of ids.
    auto by_ids = EmbeddingRepository::load_ids(conn, "m", {"e", "d", "b", "a"});
    ASSERT_TRUE(by_ids.ok());
    EXPECT_EQ(by_ids->ids, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(by_ids->values, (std::vector<float>{3, 4, 1, 2}));
}

TEST_F(EmbeddingStore, LoadIdsKeepsTheGivenOrderAcrossChunks) {
    // Ids p0000..p1199, each vector holding its own number, so a row shows where it came from.
    std::vector<std::string> all;
    // One transaction around the inserts avoids a commit for each of them.
    sql("BEGIN");
    for (int i = 0; i < 1200; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "p%04d", i);
        all.push_back(id);
        photo(id);
        // Leaves every seventh photo without a vector, starting with p0003 and p0010. The numbers
        // stop at 1199, and halves hold whole numbers exactly up to 2048, so each one survives
        // storage unchanged.
        if (i % 7 != 3) save(id, "m", {static_cast<float>(i), 1.0f});
    }
    sql("COMMIT");
    std::vector<std::string> reversed(all.rbegin(), all.rend());
    std::vector<std::string> strided;
    // Multiplying by 577, which shares no factor with 1200, scatters the 400 ids without repeats:
    // 0, 531, 1062, 393 and so on.
    for (size_t i = 0; i < all.size(); i += 3)
        strided.push_back(all[(i * 577) % all.size()]);

    struct Case {
        const char* what;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {"repeats and an id without a vector", {"p0001", "p0000", "p0001", "p0003", "nobody"}},
        {"reversed across three chunks", reversed},
        {"scattered", strided},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto matrix = EmbeddingRepository::load_ids(conn, "m", c.ids);
        ASSERT_TRUE(matrix.ok());
        std::vector<std::string> expected;
        for (const auto& id : c.ids) {
            // The name test must come first, since std::stoi would throw on the rest of "nobody".
            const bool stored = id != "nobody" && std::stoi(id.substr(1)) % 7 != 3;
            // Only the first appearance of an id counts, so p0001, p0000, p0001 gives p0001,
            // p0000.
            if (stored && std::find(expected.begin(), expected.end(), id) == expected.end())
                expected.push_back(id);
        }
        EXPECT_EQ(matrix->ids, expected);
        EXPECT_EQ(matrix->model_id, "m");
        EXPECT_EQ(matrix->dim, expected.empty() ? 0u : 2u);
        // Matches each row's first value to the number in its id, which catches vectors put under
        // the wrong id even when the id list is right.
        for (size_t i = 0; i < matrix->rows(); ++i) {
            ASSERT_EQ(matrix->row(i)[0], static_cast<float>(std::stoi(matrix->ids[i].substr(1))));
        }
    }
}

TEST_F(EmbeddingStore, ScopeAndPhotosWithoutFollowTheShoot) {
    shoot("s");
    // id, created_at, status, analysis, file role
    struct P {
        const char* id;
        int64_t created;
        const char* status;
        const char* analysed;
        const char* role;
    };
    // Only z, y and x qualify for tagging: offline photos and raw files count, while w is missing,
    // v is still analyzing, u has only a video and t has no analysis. Creation times run z, x, y,
    // unlike the order of ids, so the two sort orders can be told apart.
    const P photos[] = {
        {"z", 10, "available", "completed", "raster"}, {"y", 30, "offline", "completed", "raw"},
        {"x", 20, "available", "completed", "raster"}, {"w", 5, "missing", "completed", "raster"},
        {"v", 6, "available", "analyzing", "raster"},  {"u", 7, "available", "completed", "video"},
        {"t", 8, "available", nullptr, "raster"},
    };
    for (const auto& p : photos) {
        photo(p.id, p.created, p.status);
        file(p.id, std::string("/l/") + p.id, p.role);
        if (p.analysed) analysis(p.id, p.analysed);
        member("s", p.id);
    }
    photo("outside", 1);
    file("outside", "/l/outside.jpg");
    analysis("outside", "completed");

    EXPECT_EQ(*EmbeddingRepository::photos_without(conn, "m", std::string("s")),
              (std::vector<std::string>{"z", "x", "y"}));
    // Without a shoot the photo outside it joins the list, and comes first because it was created
    // at 1.
    EXPECT_EQ(*EmbeddingRepository::photos_without(conn, "m", std::nullopt),
              (std::vector<std::string>{"outside", "z", "x", "y"}));

    save("z", "m", {1.0f});
    save("x", "m", {2.0f});
    save("outside", "m", {3.0f});
    // A vector of another model does not count, so y is still listed as lacking one for m.
    save("y", "other", {4.0f});
    EXPECT_EQ(*EmbeddingRepository::photos_without(conn, "m", std::string("s")),
              (std::vector<std::string>{"y"}));
    auto scope = EmbeddingRepository::load_scope(conn, "m", std::string("s"));
    ASSERT_TRUE(scope.ok());
    // load_scope orders by id, while photos_without goes by creation time, and the values follow
    // their ids.
    EXPECT_EQ(scope->ids, (std::vector<std::string>{"x", "z"}));
    EXPECT_EQ(scope->values, (std::vector<float>{2.0f, 1.0f}));
    EXPECT_EQ(EmbeddingRepository::load_scope(conn, "m", std::nullopt)->ids,
              (std::vector<std::string>{"outside", "x", "z"}));
    EXPECT_EQ(EmbeddingRepository::load_scope(conn, "none", std::nullopt)->dim, 0u);
}

TEST(DotProducts, MatchWideSumsForWidthsWithAndWithoutATail) {
    // 32 and 768 are multiples of 32; the other widths leave a remainder of 1, 13 or 3, so a sum
    // that lost its last elements would show.
    for (size_t dim : {1u, 13u, 32u, 45u, 768u, 771u}) {
        SCOPED_TRACE(dim);
        // Filled by hand, one row after another, so values must hold exactly dim floats for each
        // id.
        EmbeddingMatrix m;
        m.dim = dim;
        for (int r = 0; r < 5; ++r) {
            m.ids.push_back(std::to_string(r));
            for (size_t i = 0; i < dim; ++i)
                m.values.push_back(std::sin(static_cast<float>(r * 31 + i)));
        }
        std::vector<float> query(dim);
        for (size_t i = 0; i < dim; ++i)
            query[i] = std::cos(static_cast<float>(i));
        std::vector<float> scores(m.rows());
        dot_products(m, query, scores);
        for (size_t r = 0; r < m.rows(); ++r) {
            // Summed in double, so the reference has far less rounding error than a float sum.
            double expected = 0;
            for (size_t i = 0; i < dim; ++i)
                expected += double(m.row(r)[i]) * query[i];
            // The tolerance grows with the result but never falls below 1e-4, which matters when
            // the terms nearly cancel: it is 0.0001 at 0 and 0.01 at 99.
            EXPECT_NEAR(scores[r], expected, 1e-4 * (1 + std::abs(expected)));
        }
    }
}

}  // namespace
