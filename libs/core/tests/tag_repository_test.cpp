/*
 * These tests drive TagRepository against a test database and check three things: which tags a
 * photo holds, which photos still need tagging, and what a scope lists. A replacement writes the
 * photo's tag rows and, where an embedding row exists, notes the tag version on it. The search for
 * untagged photos then works from that note, so the tests save a vector before they tag.
 */
#include <gtest/gtest.h>

#include "corvane/core/db/repository/embedding_repository.hpp"
#include "corvane/core/db/repository/tag_repository.hpp"
#include "store_rows.hpp"

using namespace corvane::core;
using namespace corvane::core::db;

namespace {

class TagStore : public corvane::test::StoreTest {
  protected:
    // Gives the photo's tags as "id:version" pairs in tag order, such as "t1:3,t2:3". The inner
    // query sorts the rows before they are joined.
    std::string tags_of(const std::string& asset) {
        auto stmt = conn.prepare(
            "SELECT group_concat(tag_id || ':' || taxonomy_version, ',') FROM "
            "(SELECT * FROM asset_tags WHERE asset_id = ? ORDER BY tag_id)");
        stmt->bind(1, asset);
        (void)stmt->step();
        // An aggregate without GROUP BY yields one row even when no tags match; its value is then
        // NULL, which becomes "" here.
        return stmt->row().opt_text(0).value_or("");
    }
};

TEST_F(TagStore, ReplaceSwapsTheTagsAndMarksTheVersionUntilANewVector) {
    for (const auto* id : {"a", "b"}) {
        photo(id);
        ASSERT_TRUE(EmbeddingRepository::save(conn, id, "m", std::vector<float>{1.0f}).ok());
    }
    ASSERT_TRUE(TagRepository::replace(conn, "a", {{"t3", 0.5f}}, 2).ok());
    ASSERT_TRUE(TagRepository::replace(conn, "a", {{"t1", 0.31f}, {"t2", 0.27f}}, 3).ok());
    EXPECT_EQ(tags_of("a"), "t1:3,t2:3");
    EXPECT_EQ(text_of("SELECT tags_version FROM asset_embeddings WHERE asset_id = 'a'"), "3");
    // Photo a carries mark 3, so version 3 leaves b alone, while version 4 makes both due again. A
    // model without vectors has nothing to tag.
    EXPECT_EQ(*TagRepository::untagged(conn, "m", 3), (std::vector<std::string>{"b"}));
    EXPECT_EQ(*TagRepository::untagged(conn, "m", 4), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(TagRepository::untagged(conn, "other", 3)->empty());

    // Tagged with nothing matching still counts as tagged with that version.
    ASSERT_TRUE(TagRepository::replace(conn, "b", {}, 3).ok());
    EXPECT_EQ(tags_of("b"), "");
    EXPECT_TRUE(TagRepository::untagged(conn, "m", 3)->empty());

    // Saving a vector again drops the mark, since the old tags were computed from the old vector.
    ASSERT_TRUE(EmbeddingRepository::save(conn, "a", "m", std::vector<float>{2.0f}).ok());
    EXPECT_EQ(*TagRepository::untagged(conn, "m", 3), (std::vector<std::string>{"a"}));
}

TEST_F(TagStore, ReplaceWithoutAnEmbeddingRowStoresTagsOnly) {
    photo("a");
    ASSERT_TRUE(TagRepository::replace(conn, "a", {{"t1", 0.5f}}, 3).ok());
    EXPECT_EQ(tags_of("a"), "t1:3");
    EXPECT_EQ(text_of("SELECT COUNT(*) FROM asset_embeddings"), "0");
}

TEST_F(TagStore, ATagTwiceFailsTheWholeReplacement) {
    photo("a");
    ASSERT_TRUE(TagRepository::replace(conn, "a", {{"t1", 0.5f}}, 3).ok());
    // The savepoint encloses the failing call, and the old tag is looked for after rolling back to
    // it.
    sql("SAVEPOINT photo");
    auto replaced = TagRepository::replace(conn, "a", {{"t2", 0.5f}, {"t2", 0.4f}}, 4);
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().code, AppErrorCode::DatabaseError);
    sql("ROLLBACK TO photo");
    // ROLLBACK TO leaves the savepoint open in SQLite, so it still has to be released.
    sql("RELEASE photo");
    EXPECT_EQ(tags_of("a"), "t1:3");
}

TEST_F(TagStore, TagsInScopeListBestScoreFirstThenTagId) {
    shoot("s");
    for (const auto* id : {"a", "b", "c"})
        photo(id);
    member("s", "a");
    member("s", "c");
    ASSERT_TRUE(TagRepository::replace(conn, "a", {{"t2", 0.2f}, {"t9", 0.4f}, {"t1", 0.4f}}, 1).ok());
    ASSERT_TRUE(TagRepository::replace(conn, "b", {{"t5", 0.1f}}, 1).ok());

    using Tags = std::map<std::string, std::vector<PhotoTag>>;
    // Photo b is outside the shoot, and c is a member without tags, so it gets no entry. The tie
    // at 0.4 puts t1 before t9.
    const Tags in_shoot = {{"a", {{"t1", 0.4f}, {"t9", 0.4f}, {"t2", 0.2f}}}};
    EXPECT_EQ(*TagRepository::tags_in_scope(conn, std::string("s")), in_shoot);
    Tags all = in_shoot;
    all["b"] = {{"t5", 0.1f}};
    EXPECT_EQ(*TagRepository::tags_in_scope(conn, std::nullopt), all);
}

}  // namespace
