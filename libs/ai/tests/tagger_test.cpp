/*
 * Tests how tags are chosen for a photo, with a small hand-written taxonomy and a text embedder
 * that reads its vectors from a table. The taxonomy is parsed, the tagger turns its prompts into
 * one vector for each tag, and tag() compares those with the photo's vector. The photo is (1, 0),
 * so a cosine is simply the first coordinate of a tag's unit vector and can be worked out by hand.
 * The embedder's call counter shows whether a build used the cache file. The last tests pin the
 * bundled taxonomy's contents and the hash.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

#include "corvane/ai/tagger.hpp"
#include "support.hpp"

namespace corvane::ai {
namespace {

// A text tower for the tagger alone: each prompt's vector comes from a table; it counts its calls
// so that a test can tell vectors read from the cache from computed ones.
class TableEmbedder final : public TextEmbedder {
  public:
    explicit TableEmbedder(std::map<std::string, std::vector<float>> table) : table_(std::move(table)) {}
    const std::string& model_id() const override { return id_; }
    // Must agree with the length of the table's vectors and of the photo's; the expected size of
    // the cache file rests on it too.
    size_t dim() const override { return 2; }
    core::Result<std::vector<float>> embed_text(std::string_view text) override {
        ++calls;
        const auto it = table_.find(std::string(text));
        // A prompt missing from the table is an error, which the build is expected to pass on
        // unchanged.
        if (it == table_.end())
            return core::AppError::make(core::AppErrorCode::InternalError, "unknown prompt");
        // A copy, so that normalising leaves the table as it was given.
        auto v = it->second;
        normalize_unit(v);
        return v;
    }
    int calls = 0;

  private:
    std::string id_ = "table";
    std::map<std::string, std::vector<float>> table_;
};

// Unit vectors at known angles from the photo (1, 0): cosines of x.
std::vector<float> at_cos(float c) {
    // The second coordinate makes the length 1: a cosine of 0.8 gives (0.8, 0.6). The argument
    // must lie between -1 and 1, or the root is NaN.
    return {c, std::sqrt(1.0f - c * c)};
}

// Nine tags in three groups, each tag there for one rule: a threshold met exactly, a null one,
// equal margins, a cosine too low, a negative threshold, two prompts and none. The version, 3,
// shows up in the cache file's name.
const char* kTaxonomy = R"({"version": 3, "note": "test", "groups": [
  {"id": "mood", "uk": "Настрій", "en": "Mood", "max": 2, "needs_faces": true, "tags": [
    {"id": "smile", "prompts": ["p-smile"], "uk": ["усмішка"], "en": ["smile"], "min_cos": 0.5}]},
  {"id": "scene", "uk": "Сцена", "en": "Scene", "exclusive": false, "max": 2, "needs_faces": false, "tags": [
    {"id": "exact", "prompts": ["p-exact"], "uk": ["точно"], "en": ["exact"], "min_cos": 1.0},
    {"id": "never", "prompts": ["p-never"], "uk": ["ніколи"], "en": ["never"], "min_cos": null},
    {"id": "tie_a", "prompts": ["p-tie-a"], "uk": ["а"], "en": ["a"], "min_cos": 0.7},
    {"id": "tie_b", "prompts": ["p-tie-b"], "uk": ["б"], "en": ["b"], "min_cos": 0.7},
    {"id": "below", "prompts": ["p-below"], "uk": ["нижче"], "en": ["below"], "min_cos": 0.95},
    {"id": "negative", "prompts": ["p-negative"], "uk": ["мінус"], "en": ["minus"], "min_cos": -0.05}]},
  {"id": "two", "uk": "Два", "en": "Two", "max": 1, "needs_faces": false, "tags": [
    {"id": "summed", "prompts": ["p-left", "p-right"], "uk": ["сума"], "en": ["sum"], "min_cos": 0.9},
    {"id": "no_prompts", "prompts": [], "uk": ["порожньо"], "en": ["empty"], "min_cos": -1.0}]}
]})";

// Gives a new embedder each time, so its call count starts at zero. "p-left" and "p-right" mirror
// each other, so their second coordinates cancel when summed; "p-negative" has a cosine of about
// -0.02, which is 0.03 above its threshold of -0.05.
std::shared_ptr<TableEmbedder> table() {
    return std::make_shared<TableEmbedder>(
        std::map<std::string, std::vector<float>>{{"p-smile", at_cos(0.9f)},
                                                  {"p-exact", {1.0f, 0.0f}},
                                                  {"p-never", at_cos(1.0f)},
                                                  {"p-tie-a", at_cos(0.8f)},
                                                  {"p-tie-b", at_cos(0.8f)},
                                                  {"p-below", at_cos(0.9f)},
                                                  {"p-negative", {-0.02f, 1.0f}},
                                                  {"p-left", {1.0f, 0.2f}},
                                                  {"p-right", {1.0f, -0.2f}}});
}

TEST(Tagger, AppliesThresholdsGroupLimitsAndFaces) {
    auto taxonomy = Taxonomy::parse(kTaxonomy);
    ASSERT_TRUE(taxonomy) << taxonomy.error().text();
    // No cache directory is given, so the vectors are computed from the table.
    auto tagger = Tagger::build(*taxonomy, table(), std::nullopt);
    ASSERT_TRUE(tagger) << tagger.error().text();
    const std::vector<float> photo = {1.0f, 0.0f};
    struct Case {
        const char* name;
        uint32_t faces;
        std::vector<std::string> ids;
    };
    // scene candidates: exact (cosine 1 at threshold 1, margin 0), tie_a and tie_b (margin 0.1 each),
    // negative (margin ~0.03); two places: the equal margins keep taxonomy order, so tie_a then tie_b. "two":
    // the two prompts sum to (1, 0), cosine 1; the all-zero row of no prompts scores 0 >= -1 but the group
    // gives one tag only, the best margin (summed: 0.1 vs no_prompts: 1.0).
    const std::vector<Case> cases = {
        {"no faces: no mood tag", 0, {"tie_a", "tie_b", "no_prompts"}},
        {"one face: the mood group counts", 1, {"smile", "tie_a", "tie_b", "no_prompts"}},
    };
    for (const auto& c : cases) {
        const auto tags = (*tagger)->tag(photo, c.faces);
        std::vector<std::string> ids;
        for (const auto& [id, score] : tags)
            ids.push_back(id);
        // The order is checked as well: groups follow the taxonomy, and within the scene group the
        // larger margins come first, which leaves no room for "exact" and "negative".
        EXPECT_EQ(ids, c.ids) << c.name;
    }
    // A photo vector of three dimensions does not fit the tagger's two and gets no tags rather
    // than an error.
    EXPECT_TRUE((*tagger)->tag(std::vector<float>{1.0f, 0.0f, 0.0f}, 1).empty());
}

TEST(Tagger, GivesATagAtExactlyItsThresholdAndNeverANullOne) {
    // A single group with room for every tag shows the threshold rule without the limit.
    auto text = std::string(kTaxonomy);
    text.replace(text.find("\"max\": 2, \"needs_faces\": false"), 7, "\"max\": 9");
    auto taxonomy = Taxonomy::parse(text);
    ASSERT_TRUE(taxonomy);
    auto tagger = Tagger::build(*taxonomy, table(), std::nullopt);
    ASSERT_TRUE(tagger);
    // Kept by id, since only presence and score matter here, not the order.
    std::map<std::string, float> got;
    for (const auto& [id, score] : (*tagger)->tag(std::vector<float>{1.0f, 0.0f}, 0))
        got[id] = score;
    EXPECT_TRUE(got.count("tie_a") && got.count("tie_b"));
    EXPECT_TRUE(got.count("exact")) << "a cosine equal to the threshold is enough";
    EXPECT_TRUE(got.count("negative")) << "a slightly negative cosine passes a negative threshold";
    // Its cosine is 1, the highest there is, so only the null threshold keeps it out.
    EXPECT_FALSE(got.count("never"));
    // A cosine of 0.9 falls short of the threshold of 0.95.
    EXPECT_FALSE(got.count("below"));
    // The margin would be 0.8 - 0.7 = 0.1, far outside the tolerance.
    EXPECT_NEAR(got["tie_a"], 0.8f, 1e-5) << "the stored score is the cosine, not the margin";
}

TEST(Tagger, CacheFileIsReusedAndAShortOneIsRewritten) {
    test::TempDir dir;
    auto taxonomy = Taxonomy::parse(kTaxonomy);
    ASSERT_TRUE(taxonomy);
    const auto file = dir.path() / ".cache" / Tagger::cache_name(*taxonomy, "table");
    EXPECT_EQ(file.filename().string().rfind("tags-v3-", 0), 0u);
    // One row of two floats for each tag, including the tag without prompts and the one with a
    // null threshold: 9 x 2 x 4 = 72 bytes.
    const size_t full = taxonomy->tag_count() * 2 * sizeof(float);

    auto first_text = table();
    // The .cache folder does not exist yet; the build has to create it along with the file.
    auto first = Tagger::build(*taxonomy, first_text, dir.path() / ".cache");
    ASSERT_TRUE(first);
    EXPECT_GT(first_text->calls, 0);
    EXPECT_EQ(std::filesystem::file_size(file), full);

    // A separate embedder, so the calls of the first build are not counted again.
    auto second_text = table();
    auto second = Tagger::build(*taxonomy, second_text, dir.path() / ".cache");
    ASSERT_TRUE(second);
    EXPECT_EQ(second_text->calls, 0) << "vectors come from the cache";
    EXPECT_EQ((*second)->vectors(), (*first)->vectors());

    // One byte short is enough for the file to be refused; the build then computes the vectors and
    // writes the full size again.
    std::filesystem::resize_file(file, full - 1);
    auto third_text = table();
    auto third = Tagger::build(*taxonomy, third_text, dir.path() / ".cache");
    ASSERT_TRUE(third);
    EXPECT_GT(third_text->calls, 0) << "a short file is ignored";
    EXPECT_EQ(std::filesystem::file_size(file), full);
}

TEST(Tagger, APromptThatCannotBeEmbeddedFailsTheBuild) {
    auto taxonomy = Taxonomy::parse(kTaxonomy);
    ASSERT_TRUE(taxonomy);
    // The table is empty, so the first prompt asked for already fails.
    auto tagger =
        Tagger::build(*taxonomy, std::make_shared<TableEmbedder>(std::map<std::string, std::vector<float>>{}),
                      std::nullopt);
    ASSERT_FALSE(tagger);
    EXPECT_EQ(tagger.error().message, "unknown prompt");
}

TEST(Taxonomy, BundledHasItsGroupsTagsAndShownCount) {
    const auto t = Taxonomy::bundled();
    // Fatal on a mismatch, because the loop below indexes ten groups.
    ASSERT_EQ(t->groups.size(), 10u);
    EXPECT_EQ(t->tag_count(), 135u);
    size_t shown = 0, prompts = 0, two_prompts = 0;
    for (const auto& g : t->groups)
        for (const auto& tag : g.tags) {
            // Adds 1 for a tag that has a threshold; a tag without one can never be given to a
            // photo.
            shown += tag.min_cos.has_value();
            prompts += tag.prompts.size();
            two_prompts += tag.prompts.size() == 2;
            EXPECT_FALSE(tag.uk.empty() || tag.en.empty()) << tag.id;
        }
    EXPECT_EQ(shown, 65u);
    EXPECT_EQ(prompts, 166u);
    // These 31 tags take 62 of the 166 prompts, which leaves 104 for the other 104 tags.
    EXPECT_EQ(two_prompts, 31u);
    const std::vector<std::pair<std::string, uint32_t>> groups = {
        {"people", 2},  {"emotion", 2}, {"light", 2}, {"weather", 2}, {"event", 2},
        {"framing", 1}, {"style", 2},   {"place", 2}, {"objects", 3}, {"clothing", 3}};
    for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(t->groups[i].id, groups[i].first);
        EXPECT_EQ(t->groups[i].max, groups[i].second);
        // Emotion is the one group that needs a face in the photo.
        EXPECT_EQ(t->groups[i].needs_faces, groups[i].first == "emotion");
    }
    for (const auto& tag : t->groups[5].tags)
        EXPECT_FALSE(tag.min_cos) << "framing gives no tag";
    const auto* street = t->find("street");
    ASSERT_NE(street, nullptr);
    // Real thresholds lie close to zero and can be negative, so a sign check is no substitute for
    // comparing with them.
    EXPECT_FLOAT_EQ(*street->min_cos, -0.0091f);
    EXPECT_EQ(street->uk.front(), "вулиця");
    EXPECT_FLOAT_EQ(*t->find("dinner")->min_cos, 0.1021f);
    // The hash is taken over the raw text, not over the parsed groups, so a change of spacing
    // counts as a change too.
    EXPECT_EQ(t->hash, fnv1a64(bundled_taxonomy_text()));
}

TEST(Taxonomy, HashIsFnv1a64AndABadTextIsRefused) {
    // Empty input leaves the hash at its starting value; "a" then checks one round of xor and
    // multiply.
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    auto bad = Taxonomy::parse(R"({"version": 1})");
    ASSERT_FALSE(bad);
    // Only the fixed prefix is compared, so the detail after it may be worded freely.
    EXPECT_EQ(bad.error().message.rfind("Bad taxonomy: ", 0), 0u);
}

}  // namespace
}  // namespace corvane::ai
