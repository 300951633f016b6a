/*
 * Checks the small building blocks of the library operations one at a time: the rule for new
 * folder names, the journal record, and the path and JSON helpers. The name rule runs over a table
 * of inputs, with no disk or catalogue. The journal test writes a record to a scratch catalogue
 * and reads its section back by id, so the write has to come first. The helper checks need at most
 * a temporary folder.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/repository/file_operation_repository.hpp"
#include "corvane/core/library_ops.hpp"
#include "support.hpp"

using namespace corvane::core;
using namespace corvane::core::library_ops;

TEST(LibraryOps, NewFolderNames) {
    struct Case {
        std::string name;
        // Empty in a row without a refusal too: the name must then pass, but the result is not
        // compared.
        std::optional<std::string> accepted;
        std::string refusal;
    };
    // Several rows fix the order of the checks: ".a/b" gets the separator message and ".\x1b" the
    // control character one, not the dot's, while " Trip\n" passes because trimming comes first.
    const Case cases[] = {
        {"   ", std::nullopt, "A folder needs a name"},
        {"  Trip  ", "Trip", ""},
        {"a/b", std::nullopt, "A folder name cannot contain / or :"},
        {"a:b", std::nullopt, "A folder name cannot contain / or :"},
        {std::string("a\0b", 3), std::nullopt, "A folder name cannot contain / or :"},
        {".a/b", std::nullopt, "A folder name cannot contain / or :"},
        {".hidden", std::nullopt, "A folder name cannot start with a dot"},
        {"Trip\x1b[2J", std::nullopt, "A folder name cannot contain control characters"},
        {"Day 1\r\nDay 2", std::nullopt, "A folder name cannot contain control characters"},
        {"a\tb", std::nullopt, "A folder name cannot contain control characters"},
        {"a\x7f", std::nullopt, "A folder name cannot contain control characters"},
        {"a\u009bb", std::nullopt, "A folder name cannot contain control characters"},
        {".\x1b", std::nullopt, "A folder name cannot contain control characters"},
        {" Trip\n", "Trip", ""},
        {"Löwen – Kyiv № 5", "Löwen – Kyiv № 5", ""},
        {std::string(255, 'x'), std::string(255, 'x'), ""},
        {std::string(256, 'x'), std::nullopt, "This folder name is too long"},
        {[] {
             std::string s;
             // Two bytes a letter in UTF-8, so 200 bytes in all, under the 255 that the rows above
             // accept.
             for (int i = 0; i < 100; ++i)
                 s += "ї";
             return s;
         }(),
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto r = folder_name(c.name);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().code, AppErrorCode::InvalidInput);
            EXPECT_EQ(r.error().message, c.refusal);
        } else {
            ASSERT_TRUE(r) << c.name;
            if (c.accepted) {
                EXPECT_EQ(*r, *c.accepted);
            }
        }
    }
}

TEST(LibraryOps, JournalRecordsAreMarkedLibrary) {
    corvane::test::Catalogue cat;
    auto op = new_operation(model::FileOperationType::LibraryCreateFolder, std::nullopt, "/L/New", 0, 0);
    EXPECT_EQ(op.status, model::FileOperationStatus::Running);
    EXPECT_EQ(op.created_at, op.started_at);
    op.status = model::FileOperationStatus::Completed;
    ASSERT_TRUE(write_journal(*cat.db, op));
    auto section = cat.db->with_conn([&](db::Connection& c) { return operation_section(c, op.id); });
    ASSERT_TRUE(section);
    EXPECT_EQ(*section, "library");
    // An unknown id is no error: the call succeeds and the optional inside it is empty.
    auto none = cat.db->with_conn([&](db::Connection& c) { return operation_section(c, "nope"); });
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
}

TEST(LibraryOps, HelpersAndTheResultForm) {
    EXPECT_EQ(unique({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
    corvane::test::TempDir dir;
    const auto a = dir.write("a");
    // The two paths differ as text, so comparing strings would not be enough.
    EXPECT_TRUE(same_entry(a, dir.str() + "/./a"));
    EXPECT_FALSE(same_entry(a, dir.write("b")));
    EXPECT_FALSE(same_entry(a, dir.file("missing")));
    EXPECT_TRUE(same_volume(a, dir.str()));
    // The ordered JSON type keeps insertion order, so this pins the order of the fields as well as
    // their defaults.
    EXPECT_EQ(nlohmann::ordered_json(LibraryOpResult{}).dump(),
              R"({"operation_id":"","done":0,"failed":0,"errors":[],"path":null,"cancelled":false})");
    const auto merge = nlohmann::json::parse(R"({"merge":null})");
    const auto keep = nlohmann::json("keep_both");
    const auto bad = nlohmann::json("replace");
    EXPECT_EQ(*folder_clash_from_json(nullptr), FolderClash::Refuse);
    EXPECT_EQ(*folder_clash_from_json(&merge), FolderClash::Merge);
    EXPECT_EQ(*folder_clash_from_json(&keep), FolderClash::KeepBoth);
    // An unknown word is an error and does not fall back to Refuse, which a null pointer gives.
    EXPECT_FALSE(folder_clash_from_json(&bad));
}
