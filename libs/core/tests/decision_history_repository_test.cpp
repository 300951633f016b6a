#include <set>
#include <string>

#include <gtest/gtest.h>

#include "corvane/core/db/repository/decision_history_repository.hpp"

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
