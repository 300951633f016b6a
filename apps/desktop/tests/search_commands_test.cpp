/*
 * Runs the search commands through the desktop's command layer against a catalogue of two photos,
 * and the taxonomy command against a desktop of its own. Word search needs the catalogue alone;
 * meaning search answers null until with_pack has built a model pack and reloaded the search
 * models from it. Each request carries a sequence number, which the answer echoes and the state
 * keeps as the latest seen. A meaning search with a lower number than that gives up.
 */
#include <gtest/gtest.h>

#include "command_support.hpp"
#include "corvane/ai/search.hpp"
#include "corvane/ai/search_models.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/embedding_repository.hpp"
#include "corvane/desktop/state.hpp"
#include "tiny_pack.hpp"

namespace corvane::desktop {
namespace {

using nlohmann::json;

const json kLibrary = {{"kind", "library"}};

// Two photos with words in their names; with a pack, vectors pointing at "red" and "blue".
class SearchCommands : public ::testing::Test {
  protected:
    test::Desktop d;
    test::TempDir pack;

    // An empty vector leaves the photo without an embedding. CV_TRY hands the first failure out of
    // the lambda, so a photo that can't be stored shows up at the assertion below with its error
    // text.
    void add(const std::string& id, const std::string& path, std::vector<float> vector) {
        auto done = d.catalogue.db->with_conn([&](core::db::Connection& conn) -> core::Status {
            const auto asset = test::sample_asset(id, 1000, path);
            CV_TRY(core::db::AssetRepository::create_asset(conn, asset.asset, asset.files));
            if (!vector.empty()) CV_TRY(core::db::EmbeddingRepository::save(conn, id, "tiny-clip", vector));
            return {};
        });
        ASSERT_TRUE(done) << done.error().text();
    }
    // Kept out of SetUp so that a test can also see the state without a pack. It must run before
    // any meaning search that is to find something.
    void with_pack() {
        ASSERT_TRUE(test::make_tiny_pack(pack.path()));
        d.state->search_models->reload(pack.path());
    }
    // Both names contain "kite" and one colour each, so a word can match both or just one. The
    // vectors differ in the sign of their first and third numbers: their dot product is -1 + 1 - 1
    // + 0 = -1, which keeps them well apart.
    void SetUp() override {
        add("p-red", "/lib/a/red_kite.jpg", {1, -1, -1, 0});
        add("p-blue", "/lib/b/blue_kite.jpg", {-1, -1, 1, 0});
    }
};

TEST_F(SearchCommands, WordsEchoTheirNumberAndFilterByFolder) {
    const auto all = d.ok("search_words", {{"seq", 3}, {"scope", kLibrary}, {"text", "kite"}});
    EXPECT_EQ(all["seq"], 3);
    EXPECT_EQ(all["hits"].size(), 2u);
    EXPECT_EQ(all["hits"][0]["fields"], json::array({"name"}));
    // The same word that found both photos now finds one, so the scope alone makes the difference.
    const auto folder = d.ok(
        "search_words", {{"seq", 3}, {"scope", {{"kind", "folder"}, {"path", "/lib/b"}}}, {"text", "kite"}});
    ASSERT_EQ(folder["hits"].size(), 1u);
    EXPECT_EQ(folder["hits"][0]["assetId"], "p-blue");
    // Blank text is answered with an empty list and its number, not with null as a meaning search
    // would be.
    const auto blank = d.ok("search_words", {{"seq", 4}, {"scope", kLibrary}, {"text", "   "}});
    EXPECT_EQ(blank, (json{{"seq", 4}, {"hits", json::array()}}));
}

// A page pasted into the search box is searched for its first words, so it is answered at once
// and finds what they find.
TEST_F(SearchCommands, APastedPageIsSearchedForItsFirstWords) {
    // "blue" stands first because it is the word that tells the photos apart: were it dropped,
    // "kite" alone would find both.
    std::string page = "blue";
    while (page.size() < (600 << 10))
        page += " kite";
    const auto pasted = d.ok("search_words", {{"seq", 5}, {"scope", kLibrary}, {"text", page}});
    ASSERT_EQ(pasted["hits"].size(), 1u);
    EXPECT_EQ(pasted["hits"][0]["assetId"], "p-blue");
    // This is "blue" and 31 times " kite", 32 words in 4 + 31 * 5 = 159 bytes. Both searches use
    // the same number, so the whole answers can be compared.
    const auto first_words = page.substr(0, std::string("blue").size() + 31 * std::string(" kite").size());
    EXPECT_EQ(pasted, d.ok("search_words", {{"seq", 5}, {"scope", kLibrary}, {"text", first_words}}));
}

// A missing pack is an ordinary answer here, not an error: d.ok accepts both replies.
TEST_F(SearchCommands, MeaningWithoutAPackIsNullAndWarmUpSaysFalse) {
    EXPECT_TRUE(d.ok("search_meaning", {{"seq", 1}, {"scope", kLibrary}, {"text", "blue kite"}}).is_null());
    EXPECT_EQ(d.ok("search_warmup"), false);
}

TEST_F(SearchCommands, MeaningFusesWordAndMeaningHits) {
    with_pack();
    EXPECT_EQ(d.ok("search_warmup"), true);
    const auto r = d.ok("search_meaning", {{"seq", 1}, {"scope", kLibrary}, {"text", "blue kite"}});
    ASSERT_TRUE(r.is_object()) << r;
    EXPECT_EQ(r["seq"], 1);
    EXPECT_EQ(r["embedded"], 2);
    EXPECT_EQ(r["total"], 2);
    // Just the first hit is pinned; the other photo may follow it, since it has an embedding too.
    // One hit carries both byMeaning and the matched field, which shows that the two searches were
    // merged by photo.
    ASSERT_GE(r["hits"].size(), 1u);
    EXPECT_EQ(r["hits"][0]["assetId"], "p-blue");
    EXPECT_EQ(r["hits"][0]["byMeaning"], true);
    EXPECT_EQ(r["hits"][0]["fields"], json::array({"name"}));
    // Blank or too short: no meaning search at all.
    EXPECT_TRUE(d.ok("search_meaning", {{"seq", 1}, {"scope", kLibrary}, {"text", "ab"}}).is_null());
}

TEST_F(SearchCommands, AMeaningSearchOvertakenByANewerOneGivesUp) {
    with_pack();
    // The word search makes 6 the latest number, so the meaning search numbered 5 is already out
    // of date when it arrives.
    d.ok("search_words", {{"seq", 6}, {"scope", kLibrary}, {"text", "kite"}});
    EXPECT_TRUE(d.ok("search_meaning", {{"seq", 5}, {"scope", kLibrary}, {"text", "blue kite"}}).is_null());
    // The zero count shows that the search gave up before the costly step of embedding its text.
    EXPECT_EQ(d.state->search->query_embeds(), 0u) << "nothing was searched";
    // The same number as the latest is current: both kinds run and echo it.
    const auto same = d.ok("search_meaning", {{"seq", 6}, {"scope", kLibrary}, {"text", "blue kite"}});
    ASSERT_TRUE(same.is_object());
    EXPECT_EQ(same["seq"], 6);
    EXPECT_EQ(d.ok("search_words", {{"seq", 6}, {"scope", kLibrary}, {"text", "kite"}})["seq"], 6);
    // The overtaken request must not have pulled the latest number back to 5.
    EXPECT_EQ(d.state->search_seq->load(), 6u);
}

TEST(TaxonomyCommand, GivesEveryGroupAndTagInOrderWithShownFlags) {
    test::Desktop d;
    const auto t = d.ok("ai_taxonomy");
    EXPECT_EQ(t["version"], 1);
    ASSERT_EQ(t["groups"].size(), 10u);
    // The totals are counted over all groups, so a tag added, dropped or hidden anywhere changes a
    // number here.
    size_t tags = 0, shown = 0;
    for (const auto& g : t["groups"]) {
        EXPECT_EQ(g.size(), 4u) << "id, uk, en and tags only";
        for (const auto& tag : g["tags"]) {
            ++tags;
            // A true flag adds one. get throws if the flag is not a boolean, so its type is
            // checked as well.
            shown += tag["shown"].get<bool>();
            EXPECT_EQ(tag.size(), 4u);
        }
    }
    EXPECT_EQ(tags, 135u);
    EXPECT_EQ(shown, 65u);
    EXPECT_EQ(t["groups"][0]["id"], "people");
    EXPECT_EQ(t["groups"][0]["uk"], "Люди");
    EXPECT_EQ(t["groups"][0]["tags"][0],
              (json{{"id", "portrait"}, {"uk", {"портрет"}}, {"en", {"portrait"}}, {"shown", true}}));
}

}  // namespace
}  // namespace corvane::desktop
