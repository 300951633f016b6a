#include <functional>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "corvane/core/db/repository/decision_history_repository.hpp"
#include "store_rows.hpp"

using namespace corvane::core;
using db::DecisionField;

// Undo reads the field back from its stored word: two fields sharing a word, or a word that reads
// back as another field, would take back the wrong column.
TEST(DecisionHistoryRepository, EveryFieldReadsBackFromItsOwnWord) {
    const DecisionField fields[] = {DecisionField::Rating, DecisionField::Decision, DecisionField::ColorLabel,
                                    DecisionField::Rotation};
    std::set<std::string> words;
    for (const auto field : fields) {
        const auto word = db::to_word(field);
        EXPECT_TRUE(words.emplace(word).second) << word;
        EXPECT_EQ(db::decision_field_from_word(word), field) << word;
    }
    EXPECT_EQ(db::decision_field_from_word("stars"), std::nullopt);
}

namespace {

class DecisionValues : public corvane::test::StoreTest {};

}  // namespace

// A field written through the history must come back in the same field of the shoot's read: a
// column that the write and the read took from different tables would show one change as another.
TEST_F(DecisionValues, EachFieldWrittenIsReadBackInItsOwnPlace) {
    struct Case {
        DecisionField field;
        std::string column;  // where the rest of the catalogue reads it
        std::string value;
        std::function<std::string(const db::StoredDecision&)> read;
    };
    const Case cases[] = {
        {DecisionField::Rating, "rating", "4", [](const auto& d) { return std::to_string(d.rating); }},
        {DecisionField::Decision, "selection_state", "rejected", [](const auto& d) { return d.decision; }},
        {DecisionField::ColorLabel, "color_label", "green", [](const auto& d) { return d.color_label; }},
        {DecisionField::Rotation, "rotation_intent", "270",
         [](const auto& d) { return std::to_string(d.rotation_intent); }},
    };
    shoot("s");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto id = "p" + std::to_string(i);
        photo(id, static_cast<int64_t>(i));
        file(id, "/L/" + id + ".jpg");
        member("s", id);
        ASSERT_TRUE(
            db::DecisionHistoryRepository::write_value(conn, id, cases[i].field, cases[i].value).ok());
        EXPECT_EQ(text_of("SELECT " + cases[i].column + " FROM assets WHERE id = '" + id + "'"),
                  cases[i].value);
    }
    photo("clip", 100);
    file("clip", "/L/clip.mov", "video");
    member("s", "clip");

    auto read = db::DecisionHistoryRepository::shoot_values(conn, "s");
    ASSERT_TRUE(read.ok()) << read.error().text();
    ASSERT_EQ(read->size(), std::size(cases)) << "the video is left out";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& got = (*read)[i];
        const auto word = db::to_word(cases[i].field);
        EXPECT_EQ(got.asset_id, "p" + std::to_string(i)) << word;
        EXPECT_EQ(cases[i].read(got), cases[i].value) << word;
        // Every other field keeps what a new photo has.
        for (size_t j = 0; j < std::size(cases); ++j) {
            if (j == i) continue;
            EXPECT_NE(cases[j].read(got), cases[j].value)
                << word << " also changed " << db::to_word(cases[j].field);
        }
    }
}
