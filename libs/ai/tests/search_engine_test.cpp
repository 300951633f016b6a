/*
 * Tests photo search from its pure functions up to an engine over a temporary catalogue. The
 * fixture writes a tiny model pack, loads it through the slot the engine also uses, and stores
 * three plain-colour photos with their vectors, tags and, for one, text. Its tests query by words
 * or by meaning, narrow the results to a folder and read the engine's counters to see what was
 * cached. The pack must exist before the slot is first asked, since a failed load is remembered.
 * The remaining tests cover a folder beyond the hit limit and how models are loaded, shared and
 * refused.
 */
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "corvane/ai/search.hpp"
#include "corvane/core/db/repository/ai_analysis_repository.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/embedding_repository.hpp"
#include "corvane/core/db/repository/tag_repository.hpp"
#include "corvane/core/words.hpp"
#include "corvane/image/image.hpp"
#include "support.hpp"
#include "tiny_pack.hpp"

namespace corvane::ai {
namespace {

using core::db::Connection;
using core::db::SearchField;
using core::db::SearchHit;

// ---- Pure parts: query rules, cut-off, fusion ----------------------------------------------------------

TEST(MeaningQuery, NeedsThreeLettersOrDigits) {
    // Characters are counted, not bytes: "ґє1" takes five bytes in UTF-8 but counts as three.
    // Spaces and marks count nothing, so "  x-y " gives 2.
    const std::vector<std::pair<std::string, size_t>> cases = {{"ab", 2},  {"!!!", 0}, {"a b", 2},
                                                               {"abc", 3}, {"ґє1", 3}, {"  x-y ", 2}};
    for (const auto& [q, n] : cases)
        EXPECT_EQ(count_alphanumeric(q), n) << q;
    // Queries that differ only in case or spacing become one text. Ukrainian letters such as ґ and
    // є are lowered but not replaced by look-alikes.
    EXPECT_EQ(core::words::meaning_text("  Red\t  CAR  "), "red car");
    EXPECT_EQ(core::words::meaning_text("ҐАНОК Є"), "ґанок є");
}

TEST(MeaningCutoff, FiveHundredthsBelowTheBestButNeverUnderThreeHundredths) {
    struct Case {
        std::vector<std::pair<size_t, float>> ranked;
        float cutoff;
    };
    // The cut-off is the larger of 0.03 and the best score less 0.05. A best of 0.20 gives 0.15; a
    // best of 0.06 would give 0.01, so the floor of 0.03 holds. An empty list or a NaN score gives
    // the floor too.
    const std::vector<Case> cases = {
        {{{0, 0.20f}, {1, 0.1f}}, 0.20f - 0.05f},
        {{{0, 0.06f}}, 0.03f},
        {{}, 0.03f},
        {{{0, std::nanf("")}}, 0.03f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(meaning_cutoff(c.ranked), c.cutoff);
}

TEST(Fuse, AddsReciprocalRanksAndBreaksTiesByAssetId) {
    const std::vector<SearchHit> words = {{"w0", -1.0, {SearchField::Tag}},
                                          {"w1", -2.0, {SearchField::Name}}};
    const std::vector<SemanticHit> meaning = {{"m0", 0.9f}, {"w1", 0.8f}, {"w0", 0.7f}};
    // Only positions count, not the raw scores: each list adds 1 / (61 + rank), with ranks from 0.
    // w0 gets 1/61 + 1/63 = 0.032266, w1 gets 2/62 = 0.032258 and m0 gets 1/61 = 0.016393, so w0
    // leads w1 by a hair.
    const auto fused = fuse(words, &meaning);
    ASSERT_EQ(fused.size(), 3u);
    // w0: words rank 0 and meaning rank 2; w1: words rank 1 and meaning rank 1; m0: meaning rank 0.
    EXPECT_EQ(fused[0].asset_id, "w0");
    EXPECT_FLOAT_EQ(fused[0].score, 1.0f / 61 + 1.0f / 63);
    EXPECT_TRUE(fused[0].by_meaning);
    // The matched fields come from the words list, so m0, found by meaning alone, has none.
    EXPECT_EQ(fused[0].fields, std::vector<SearchField>{SearchField::Tag});
    EXPECT_EQ(fused[1].asset_id, "w1");
    EXPECT_EQ(fused[2].asset_id, "m0");
    EXPECT_TRUE(fused[2].fields.empty());

    // Equal scores: ascending asset id, whatever order they came in.
    const std::vector<SemanticHit> tied = {{"b", 0.5f}};
    // A null meaning list leaves the words hits to be ranked alone.
    const auto even = fuse({{"a", 0.0, {}}, {"c", 0.0, {}}}, nullptr);
    EXPECT_EQ(even[0].asset_id, "a");
    // Each is first in its own list and scores 1/61, so b leads although the words list is passed
    // first.
    const auto mixed = fuse({{"c", 0.0, {}}}, &tied);
    ASSERT_EQ(mixed.size(), 2u);
    EXPECT_EQ(mixed[0].asset_id, "b");
    EXPECT_EQ(mixed[1].asset_id, "c");

    // ordered_json keeps keys in the order they were written, which the text checks below depend
    // on; the plain json type would sort them.
    nlohmann::ordered_json j = fused[0];
    // The prefix ends after 0.03, so the check does not depend on how the remaining digits of the
    // score are printed.
    EXPECT_EQ(j.dump().substr(0, 28), R"({"assetId":"w0","score":0.03)");
    EXPECT_EQ(j.dump().substr(j.dump().find("\"fields\"")), R"("fields":["tag"],"byMeaning":true})");
}

TEST(TagWords, UkrainianNamesThenEnglishAndNothingForAnUnknownTag) {
    EXPECT_EQ(tag_words("street"), (std::vector<std::string>{"вулиця", "місто", "street", "city"}));
    EXPECT_TRUE(tag_words("no_such_tag").empty());
}

// ---- A real catalogue with the tiny pack ----------------------------------------------------------------

image::Image plain(std::array<uint8_t, 3> rgb) {
    // Three bytes a pixel, one pixel after another without padding: 24 x 16 x 3 = 1152 bytes.
    image::Pixels p{24, 16, 3, {}};
    for (int i = 0; i < 24 * 16; ++i)
        p.data.insert(p.data.end(), rgb.begin(), rgb.end());
    return std::move(image::Image::from_pixels(p)).value();
}

class SearchCatalogue : public ::testing::Test {
  protected:
    test::Catalogue cat;
    test::TempDir pack_dir;
    // Shared with the engine, so the photos are seeded with the same models that later embed the
    // queries.
    std::shared_ptr<LazySearchModels> slot;
    std::shared_ptr<SearchEngine> engine;
    std::shared_ptr<const SearchModels> models;

    // A fatal failure here or in add keeps GoogleTest from running the test body, so the tests can
    // use the models and photos without checking them again.
    void SetUp() override {
        ASSERT_TRUE(test::make_tiny_pack(pack_dir.path())) << "python3-onnx is needed to build the towers";
        slot = std::make_shared<LazySearchModels>(pack_dir.path());
        engine = std::make_shared<SearchEngine>(cat.db, slot);
        models = slot->get();
        ASSERT_TRUE(models);
        // Three photos of plain colours in two folders; the red one carries text.
        add("red", "/lib/a/red.jpg", {230, 20, 20}, "Kyiv marathon finish");
        add("green", "/lib/a/green.jpg", {20, 230, 20}, std::nullopt);
        add("blue", "/lib/b/blue.jpg", {20, 20, 230}, std::nullopt);
    }

    // Stores one photo with all that a search can match: the image tower's vector, the tags drawn
    // from that vector, and the text if there is any.
    void add(const std::string& id, const std::string& path, std::array<uint8_t, 3> rgb,
             std::optional<std::string> text) {
        auto embedded = models->image->embed_image(plain(rgb));
        ASSERT_TRUE(embedded) << embedded.error().text();
        const auto tags = models->tagger->tag(*embedded, 0);
        // The return type is spelled out because it cannot be deduced from the empty braces at the
        // end, which stand for success.
        auto done = cat.db->with_conn([&](Connection& conn) -> core::Status {
            // The asset comes first, as everything after it is stored under its id.
            const auto asset = test::sample_asset(id, 1000, path);
            CV_TRY(core::db::AssetRepository::create_asset(conn, asset.asset, asset.files));
            // The model's id goes in with the vector, since vectors of different models cannot be
            // compared.
            CV_TRY(core::db::EmbeddingRepository::save(conn, id, models->image->model_id(), *embedded));
            CV_TRY(core::db::TagRepository::replace(conn, id, tags, models->tagger->taxonomy().version));
            if (text) {
                CV_TRY(core::db::AiAnalysisRepository::update_status(
                    conn, id, core::model::AiAnalysisStatus::Completed, std::nullopt));
                CV_TRY(core::db::AiAnalysisRepository::save_photo_text(conn, id, *text));
            }
            return {};
        });
        ASSERT_TRUE(done) << done.error().text();
    }

    // Runs a words search and keeps the ids in the engine's order. No scope means the whole
    // catalogue.
    std::vector<std::string> words(const std::string& q, const Scope& scope = std::nullopt) {
        auto hits = engine->lexical(q, scope);
        EXPECT_TRUE(hits) << (hits ? "" : hits.error().text());
        std::vector<std::string> ids;
        for (const auto& h : *hits)
            ids.push_back(h.asset_id);
        return ids;
    }

    // Unwraps two layers: an error is a failed search, while an empty optional means the query was
    // too short to search by meaning. Queries passed here therefore need at least three letters or
    // digits.
    SemanticResult meaning(const std::string& q, const Scope& scope = std::nullopt) {
        auto r = engine->semantic(q, scope);
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        EXPECT_TRUE(r->has_value()) << q;
        return r->value_or(SemanticResult{});
    }
};

TEST_F(SearchCatalogue, FindsAPhotoByItsTagWordsInBothLanguagesAndByItsText) {
    // The red photo's colour lies along the text tower's "red", which one "autumn" prompt holds.
    EXPECT_EQ(words("осінь"), std::vector<std::string>{"red"});
    EXPECT_EQ(words("Autumn"), std::vector<std::string>{"red"});
    EXPECT_EQ(words("marathon"), std::vector<std::string>{"red"});
    auto hits = engine->lexical("marathon", std::nullopt);
    ASSERT_TRUE(hits && hits->size() == 1);
    // A hit also tells where the word was found: in the photo's text here, not in its name or
    // tags.
    EXPECT_EQ((*hits)[0].fields, std::vector<SearchField>{SearchField::Text});
    // A folder scope keeps only hits inside it.
    EXPECT_TRUE(words("marathon", std::filesystem::path("/lib/b")).empty());
    EXPECT_EQ(words("marathon", std::filesystem::path("/lib/a")), std::vector<std::string>{"red"});
}

TEST_F(SearchCatalogue, FindsAPhotoByMeaningAndCountsTheScope) {
    const auto blue = meaning("Blue");
    ASSERT_FALSE(blue.hits.empty());
    EXPECT_EQ(blue.hits[0].asset_id, "blue");
    EXPECT_EQ(blue.hits.size(), 1u) << "the other colours fall below the cut-off";
    // The counts cover every photo in the scope, whether or not it became a hit.
    EXPECT_EQ(blue.embedded, 3u);
    EXPECT_EQ(blue.total, 3u);

    // Blue lies in /lib/b, outside this scope, so the counts drop to the two photos of /lib/a.
    // Having no hits is still a result with counts.
    const auto inside = meaning("blue", std::filesystem::path("/lib/a"));
    EXPECT_TRUE(inside.hits.empty());
    EXPECT_EQ(inside.embedded, 2u);
    EXPECT_EQ(inside.total, 2u);

    // Two letters are one short of the minimum, which gives success without a value rather than an
    // error.
    auto short_query = engine->semantic("ab", std::nullopt);
    ASSERT_TRUE(short_query);
    EXPECT_FALSE(short_query->has_value());
}

TEST_F(SearchCatalogue, ReusesQueryVectorsAndTheMatrixUntilAnEmbeddingChanges) {
    meaning("red");
    EXPECT_EQ(engine->query_embeds(), 1u);
    EXPECT_EQ(engine->matrix_loads(), 1u);
    meaning("  RED ");  // same words once normalised
    EXPECT_EQ(engine->query_embeds(), 1u);
    EXPECT_EQ(engine->matrix_loads(), 1u);

    // Replacing green's vector by a red one must reach the next search at once.
    auto red_vector = models->image->embed_image(plain({230, 20, 20}));
    ASSERT_TRUE(red_vector);
    // The vector is saved through the database alone, without telling the engine, which has to
    // notice the change by itself.
    ASSERT_TRUE(cat.db->with_conn([&](Connection& conn) {
        return core::db::EmbeddingRepository::save(conn, "green", models->image->model_id(), *red_vector);
    }));
    const auto after = meaning("red");
    EXPECT_EQ(engine->matrix_loads(), 2u);
    std::vector<std::string> ids;
    for (const auto& h : after.hits)
        ids.push_back(h.asset_id);
    // Green and red now hold the same vector and so score the same; sorting keeps the check free
    // of their order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"green", "red"}));
}

TEST_F(SearchCatalogue, QueryCacheForgetsTheOldestAfterSixtyFourOthers) {
    meaning("red");
    meaning("red");
    EXPECT_EQ(engine->query_embeds(), 1u);
    // As many distinct queries as the cache holds push "red" out: 1 + kQueryCacheSize embeddings
    // after the loop, and one more when "red" is asked again.
    for (size_t i = 0; i < kQueryCacheSize; ++i)
        meaning("query number " + std::to_string(i));
    EXPECT_EQ(engine->query_embeds(), 1u + kQueryCacheSize);
    meaning("red");
    EXPECT_EQ(engine->query_embeds(), 2u + kQueryCacheSize) << "looked up in between, still evicted";
}

// ---- A folder among many photos with the same word -------------------------------------------------

// More photos elsewhere hold the word than a search keeps; the folder's own must all be found.
TEST(FolderWordsSearch, FindsEveryPhotoOfTheFolderWhenMorePhotosElsewhereHoldTheWord) {
    // Ten more than one search returns, so a search that cut its hits before applying the folder
    // could lose some of the folder's own.
    constexpr int kElsewhere = static_cast<int>(core::db::kSearchHitLimit) + 10;
    constexpr int kInFolder = 50;
    test::Catalogue cat;
    std::vector<core::db::AssetRepository::NewAsset> batch;
    for (int i = 0; i < kElsewhere + kInFolder; ++i) {
        const auto folder = i < kElsewhere ? std::string("/lib/wedding") : std::string("/lib/wedding-50");
        auto asset =
            test::sample_asset("p" + std::to_string(i), i, folder + "/wedding_" + std::to_string(i) + ".jpg");
        batch.push_back({std::move(asset.asset), std::move(asset.files), std::nullopt});
    }
    auto seeded = cat.db->with_conn([&](Connection& conn) -> core::Status {
        CV_ASSIGN(const auto outcomes, core::db::AssetRepository::create_assets(conn, batch));
        // Each asset has its own outcome, so the batch call succeeding does not yet mean that
        // every asset was created.
        for (const auto& outcome : outcomes)
            CV_TRY(outcome);
        return {};
    });
    ASSERT_TRUE(seeded) << seeded.error().text();
    // A words search needs no models, so the engine runs without a slot.
    SearchEngine engine(cat.db, nullptr);
    auto ids_in = [&](const std::string& folder) {
        auto hits = engine.lexical("wedding", std::filesystem::path(folder));
        EXPECT_TRUE(hits) << (hits ? "" : hits.error().text());
        // A set, as the test asks which photos are found and not in what order.
        std::set<std::string> ids;
        if (!hits) return ids;
        for (const auto& h : *hits)
            ids.insert(h.asset_id);
        return ids;
    };
    std::set<std::string> wanted;
    for (int i = kElsewhere; i < kElsewhere + kInFolder; ++i)
        wanted.insert("p" + std::to_string(i));
    // The folder's name is a prefix of the other's as text, not as a path.
    EXPECT_EQ(ids_in("/lib/wedding-50"), wanted);
    // This folder holds ten photos over the limit, so its result is cut to exactly the limit.
    EXPECT_EQ(ids_in("/lib/wedding").size(), static_cast<size_t>(core::db::kSearchHitLimit));
    EXPECT_EQ(ids_in("/lib/wedding").count("p" + std::to_string(kElsewhere)), 0u);
    EXPECT_TRUE(ids_in("/lib/Wedding-50").empty()) << "paths are compared with their letter case";
}

TEST(LazySearchModels, RemembersAMissingOrBrokenPackUntilReload) {
    // Having no pack directory at all gives null models.
    LazySearchModels none(std::nullopt);
    EXPECT_EQ(none.get(), nullptr);

    test::TempDir dir;
    LazySearchModels slot(dir.path());
    // The directory is still empty, so this first load fails, and that failure outlasts the pack's
    // arrival below.
    EXPECT_EQ(slot.get(), nullptr);
    ASSERT_TRUE(test::make_tiny_pack(dir.path()));
    EXPECT_EQ(slot.get(), nullptr) << "a failed load is not retried";
    slot.reload(dir.path());
    const auto loaded = slot.get();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(slot.get(), loaded) << "loaded once, shared";
    // Loading the pack also leaves the tag vectors in its .cache folder, in a file named from the
    // taxonomy and the model id.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / ".cache" /
                                        Tagger::cache_name(loaded->tagger->taxonomy(), "tiny-clip")));
    slot.reload(dir.path());
    // The first models are still held by loaded, so newly made ones cannot be given the same
    // address.
    EXPECT_NE(slot.get(), loaded);
    EXPECT_EQ(loaded->image->model_id(), "tiny-clip") << "holders keep their models";
}

TEST(SearchModels, RefusesTowersOfDifferentModels) {
    test::TempDir a, b;
    test::TinyPackSpec other;
    other.model_id = "other";
    ASSERT_TRUE(test::make_tiny_pack(a.path()) && test::make_tiny_pack(b.path(), other));
    auto pa = ModelPack::open(a.path());
    auto pb = ModelPack::open(b.path());
    auto image = OnnxImageEmbedder::load(*pa);
    auto text = OnnxTextEmbedder::load(*pb);
    ASSERT_TRUE(image && text);
    // The tagger is built with the same text tower that is passed on, so the mismatch left to find
    // is between the image and text towers.
    auto tagger = Tagger::build(*Taxonomy::parse(bundled_taxonomy_text()), *text, std::nullopt);
    ASSERT_TRUE(tagger);
    auto joined = SearchModels::from_parts(*image, *text, *tagger);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message, "Image model tiny-clip and text model other do not match");
}

}  // namespace
}  // namespace corvane::ai
