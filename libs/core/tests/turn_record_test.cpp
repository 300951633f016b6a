// The journal keeps one record format for the undo of every turn (a JPEG, its embedded packet, a
// sidecar): a record reads back as it was written, the records older catalogues hold still read,
// and a damaged one is no record rather than a wrong undo.
#include <gtest/gtest.h>

#include "corvane/core/file_ops/turn_record.hpp"

using namespace corvane::core;
using namespace corvane::core::file_ops;

TEST(TurnRecord, EveryKindReadsBackAsWritten) {
    TurnRecord created;
    created.created = true;

    TurnRecord replaced;
    replaced.hash = "0123456789abcdef";
    replaced.value = "&#54;";

    TurnRecord added;
    added.hash = "fedcba9876543210";
    added.inserted = AddedAttribute{"tiff", true};

    TurnRecord jpeg;
    jpeg.hash = "00ff00ff00ff00ff";
    jpeg.packet = " 6 ";
    // Bytes of every value, a NUL among them: the record keeps them in hex.
    jpeg.splices = std::vector<exif::Splice>{{20, 12, std::string("\x00\x01\xff\x7f", 4)}, {40, 0, "ab"}};

    for (const auto& record : {created, replaced, added, jpeg}) {
        const auto text = turn_record_text(record);
        const auto back = turn_record_from_text(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, record) << text;
    }
}

TEST(TurnRecord, RecordsOlderJournalsHoldStillRead) {
    // As the sidecar's and the JPEG's records were written before they shared one reader.
    const auto created = turn_record_of(std::string(R"({"created":true})"));
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->created);

    const auto sidecar = turn_record_from_text(R"({"hash":"abc","prefix":"t","declared":false})");
    ASSERT_TRUE(sidecar);
    EXPECT_EQ(sidecar->hash, "abc");
    EXPECT_EQ(sidecar->inserted, (AddedAttribute{"t", false}));
    EXPECT_FALSE(sidecar->value);

    const auto jpeg =
        turn_record_from_text(R"({"hash":"h","packet":"1","splices":[{"at":4,"size":2,"bytes":"0aff"}]})");
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->packet, "1");
    ASSERT_TRUE(jpeg->splices);
    EXPECT_EQ(*jpeg->splices, (std::vector<exif::Splice>{{4, 2, "\x0a\xff"}}));

    EXPECT_FALSE(turn_record_of(std::nullopt));
}

TEST(TurnRecord, ADamagedRecordIsNone) {
    const struct {
        const char* what;
        const char* text;
    } cases[] = {
        {"not JSON", "xmp:created"},
        {"no object", R"(["hash"])"},
        {"no hash", R"({"value":"6"})"},
        {"a hash of the wrong kind", R"({"hash":7})"},
        {"a value of the wrong kind", R"({"hash":"h","value":6})"},
        {"a packet of the wrong kind", R"({"hash":"h","packet":false})"},
        {"a prefix without its declaration", R"({"hash":"h","prefix":"tiff"})"},
        {"created of the wrong kind", R"({"created":"yes"})"},
        {"splices that are no list", R"({"hash":"h","splices":{}})"},
        {"a splice without its bytes", R"({"hash":"h","splices":[{"at":1,"size":0}]})"},
        {"bytes not in hex", R"({"hash":"h","splices":[{"at":1,"size":0,"bytes":"zz"}]})"},
        {"an odd count of hex digits", R"({"hash":"h","splices":[{"at":1,"size":0,"bytes":"abc"}]})"},
        {"a place below zero", R"({"hash":"h","splices":[{"at":-1,"size":0,"bytes":""}]})"},
        {"splices that overlap",
         R"({"hash":"h","splices":[{"at":10,"size":5,"bytes":""},{"at":12,"size":0,"bytes":"00"}]})"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(turn_record_from_text(c.text)) << c.what;
}
