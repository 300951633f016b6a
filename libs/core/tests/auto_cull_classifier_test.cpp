/*
 * Runs the classifier on hand-made photos: a list of CullInput goes in, and one CullResult per
 * photo comes out in the same order, with no database behind it. classify takes its evidence from
 * the inputs themselves, while classify_by lets a test supply the similarity of a pair and, if
 * wanted, whether their prints show one scene. The helpers build analysed photos that are sharp
 * and raise no finding, and the tests then change the facts they are about. Expected values pin
 * thresholds, so several cases sit exactly on a bound or just past it.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "corvane/core/auto_cull/classifier.hpp"

using namespace corvane::core::auto_cull;

namespace {

// An analysed photo, sharp and of middling quality, taken at `ms`.
CullInput photo(const std::string& id, int64_t ms, float sharpness = 200, float quality = 50) {
    // Fields not set here keep their defaults, so the photo has no faces, embedding or frame
    // number. Sharpness 200 is well above the soft bound of 70 at standard.
    CullInput in;
    in.asset_id = id;
    in.capture_time = ms;
    in.sharpness = sharpness;
    in.quality = quality;
    in.analysis_state = AnalysisState::Completed;
    return in;
}

// Only the first eye follows `closed_eye` and the other stays open, so the tests also fix that one
// closed eye is enough for a face to count as shut. `size` serves as both width and height.
FaceInput face(float size, bool closed_eye, float confidence = 0.9f) {
    return FaceInput{size, size, confidence, closed_eye ? EyeState::Closed : EyeState::Open, EyeState::Open};
}

std::vector<Category> categories(const std::vector<CullResult>& results) {
    std::vector<Category> out;
    for (const auto& r : results)
        out.push_back(r.category);
    return out;
}

// Photos an hour apart: no stacks unless a test puts them together.
std::vector<CullInput> spread(size_t n) {
    // Sharpness rises by one per photo, so no two tie and the last is the sharpest: of ten, p0 has
    // 200 and p9 has 209.
    std::vector<CullInput> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(
            photo("p" + std::to_string(i), static_cast<int64_t>(i) * 3'600'000, 200 + static_cast<float>(i)));
    return out;
}

// An empty optional means that the pair could not be compared, which differs from a similarity of
// 0: without a value the prints and capture times decide.
const Similarity kNoSimilarity = [](size_t, size_t) { return std::optional<float>{}; };

}  // namespace

// The first and fourth photos keep the default analysis state. The fourth shows that the user's
// rejection outranks a missing analysis, and the third that a NaN sharpness is unreadable even
// when the analysis completed. The callback records whether any pair was compared, because photos
// set aside must not reach that step.
TEST(Classifier, PhotosThatAreNotJudged) {
    std::vector<CullInput> inputs(4);
    inputs[0].asset_id = "never";
    inputs[1].asset_id = "failed";
    inputs[1].analysis_state = AnalysisState::Failed;
    inputs[2] = photo("nan", 0, NAN);
    inputs[3].asset_id = "rejected";
    inputs[3].rejected = true;
    bool called = false;
    const auto results = classify_by(inputs, Strictness::Standard, [&](size_t, size_t) {
        called = true;
        return std::optional<float>{};
    });
    EXPECT_FALSE(called);
    const std::vector<ReasonKind> kinds = {ReasonKind::NotAnalyzed, ReasonKind::Unreadable,
                                           ReasonKind::Unreadable, ReasonKind::RejectedByYou};
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].category, Category::NotSorted);
        EXPECT_EQ(results[i].score, 0.0f);
        // ASSERT ends the test here on a wrong count, before reasons[0] is read from a list that
        // may be empty.
        ASSERT_EQ(results[i].reasons.size(), 1u);
        EXPECT_EQ(results[i].reasons[0].kind, kinds[i]);
    }
}

// Sharpness 60 is under the soft bound of 70, but one photo is too few for that bound to apply, so
// it can still be the highlight.
TEST(Classifier, ASinglePhotoIsTheOneHighlight) {
    const auto results = classify({photo("only", 0, 60, 80)}, Strictness::Standard);
    EXPECT_EQ(results[0].category, Category::Highlight);
    // 80 * 0.35 gives 28, and 12 is the eye term when no face counts, so the score is 40.
    EXPECT_FLOAT_EQ(results[0].score, 0.0f + 80 * 0.35f + 12);  // percentile 0, no faces
}

// Photo 1 is blurry at both sizes because the very soft bound needs no minimum count. Photo 0,
// between the two bounds, changes category only when the twentieth photo arrives.
TEST(Classifier, TheSoftThresholdNeedsTwentyPhotos) {
    for (size_t n : {size_t{19}, size_t{20}}) {
        auto inputs = spread(n);
        inputs[0].sharpness = 60;  // soft at standard (below 70), not very soft (45)
        inputs[1].sharpness = 40;  // very soft
        const auto results = classify_by(inputs, Strictness::Standard, kNoSimilarity);
        EXPECT_EQ(results[1].category, Category::Blurry) << n;
        EXPECT_EQ(results[1].reasons, (std::vector<Reason>{Reason::of(ReasonKind::VerySoft)})) << n;
        if (n == 19) {
            EXPECT_NE(results[0].category, Category::Blurry);
        } else {
            EXPECT_EQ(results[0].category, Category::Blurry);
            // Only photo 1 is less sharp, and 1/19 is 5.26 percent, so the reason carries 5.
            EXPECT_EQ(results[0].reasons, (std::vector<Reason>{Reason::soft(5)}));  // rank 1 of 20: 1/19
        }
    }
}

// Quality 0 and the percentile 0 of a lone photo remove the other terms, so the score equals the
// eye term: 12 when no face counts, 20 when no counted face is judged shut, 0 when one is.
TEST(Classifier, EyesAndFaces) {
    struct Case {
        const char* what;
        std::vector<FaceInput> faces;
        Strictness strictness;
        Category category;
        float eye_term;
    };
    // One shut face of two brings the term to 0 at both levels, but makes the photo EyesClosed
    // only at Standard; More wants both shut. At confidence 0.59 the face still counts, giving 20
    // and not 12, but its closed eye is not believed.
    const Case cases[] = {
        {"faces too small to count", {face(0.05f, true)}, Strictness::Standard, Category::Highlight, 12},
        {"one of two closed, standard",
         {face(0.3f, true), face(0.3f, false)},
         Strictness::Standard,
         Category::EyesClosed,
         0},
        {"one of two closed, more",
         {face(0.3f, true), face(0.3f, false)},
         Strictness::More,
         Category::Highlight,
         0},
        {"all closed, more", {face(0.3f, true), face(0.3f, true)}, Strictness::More, Category::EyesClosed, 0},
        {"not confident enough", {face(0.3f, true, 0.59f)}, Strictness::Standard, Category::Highlight, 20},
        {"a small face beside a big one does not count",
         {face(0.4f, false), face(0.15f, true)},
         Strictness::Standard,
         Category::Highlight,
         20},
    };
    for (const auto& c : cases) {
        auto in = photo("p", 0, 200, 0);
        in.faces = c.faces;
        const auto r = classify({in}, c.strictness)[0];
        EXPECT_EQ(r.category, c.category) << c.what;
        EXPECT_FLOAT_EQ(r.score, c.eye_term) << c.what;
    }
    // Two findings on one photo are both reported, softness first. Sharpness 30 is under the very
    // soft bound of 45.
    auto soft_and_shut = spread(1)[0];
    soft_and_shut.sharpness = 30;
    soft_and_shut.faces = {face(0.3f, true)};
    EXPECT_EQ(classify({soft_and_shut}, Strictness::Standard)[0].reasons,
              (std::vector<Reason>{Reason::of(ReasonKind::VerySoft), Reason::of(ReasonKind::EyesClosed)}));
}

// A result does not say directly that photos were stacked, so each case reads it from the second
// photo's category, which becomes Duplicate only when a stack and matching evidence come together.
TEST(Classifier, StacksByTimeFramesAndSimilarity) {
    struct Case {
        const char* what;
        int64_t dt;
        std::optional<uint64_t> first_frame, second_frame;
        std::optional<float> similarity;
        std::optional<bool> one_scene;  // what the picture prints say
        bool stacked;
    };
    const Case cases[] = {
        {"2000 ms", 2000, {}, {}, {}, true, true},
        {"2001 ms", 2001, {}, {}, {}, true, false},
        {"next frame at 5000 ms", 5000, 41, 42, {}, true, true},
        {"next frame at 5001 ms", 5001, 41, 42, {}, true, false},
        {"similar at exactly 0.93", 60000, {}, {}, 0.93f, {}, true},
        {"similarity just below", 60000, {}, {}, 0.9299f, {}, false},
        {"similar but too far apart", 120001, {}, {}, 0.99f, {}, false},
        // Without embeddings the prints decide, however close the frames.
        {"two scenes 500 ms apart", 500, {}, {}, {}, false, false},
        {"two scenes as next frames", 1000, 41, 42, {}, false, false},
        // One scene is no reason to stack frames taken apart.
        {"one scene a minute apart", 60000, {}, {}, {}, true, false},
        // With embeddings their rules hold, whatever the prints say.
        {"embeddings similar, prints apart", 500, {}, {}, 0.99f, false, true},
        {"embeddings apart, taken together", 500, {}, {}, 0.5f, true, true},
    };
    for (const auto& c : cases) {
        // The first photo is better in both sharpness and quality, so it is the one kept and the
        // second is the one at risk.
        auto a = photo("a", 0, 200, 90);
        auto b = photo("b", c.dt, 100, 10);
        a.sequence_number = c.first_frame;
        b.sequence_number = c.second_frame;
        // Keep one per stack (strict): a stacked second photo becomes a duplicate of the first when the
        // pair's evidence says it shows the first's scene.
        const bool evidence = c.similarity ? *c.similarity >= 0.92f : c.one_scene.value_or(false);
        // Stacking by similarity starts at 0.93, duplicates at 0.92. So 0.9299 a minute apart has
        // the evidence but no stack, while 0.5 at 500 ms has a stack but no evidence; neither
        // makes a duplicate.
        const auto results = classify_by(
            {a, b}, Strictness::Strict, [&](size_t, size_t) { return c.similarity; },
            [&](size_t, size_t) { return c.one_scene; });
        EXPECT_EQ(results[1].category == Category::Duplicate, c.stacked && evidence) << c.what;
        if (c.stacked && evidence) {
            EXPECT_EQ(results[1].reasons, (std::vector<Reason>{Reason::in_stack(2, "a")})) << c.what;
        }
    }
}

TEST(Classifier, DuplicatesBeyondTheKeepCount) {
    // Three frames of a burst at standard: two are kept, the third is compared with the best.
    std::vector<CullInput> burst = {photo("best", 0, 300, 90), photo("second", 500, 250, 80),
                                    photo("third", 1000, 200, 70)};
    // With nothing that compares the pictures, no photo is hidden as a duplicate of another.
    const auto no_evidence = classify(burst, Strictness::Standard);
    EXPECT_EQ(categories(no_evidence),
              (std::vector<Category>{Category::Highlight, Category::Selected, Category::Selected}));

    // Apart from the extra zero the two vectors agree, so only their lengths can keep the third
    // photo from being a duplicate.
    burst[0].embedding = std::vector<float>{1, 0};
    burst[2].embedding = std::vector<float>{1, 0, 0};  // lengths differ: similarity 0, so it is no duplicate
    const auto mixed = classify(burst, Strictness::Standard);
    EXPECT_EQ(mixed[2].category, Category::Selected);

    // The duplicate bound is inclusive: exactly 0.92 is enough.
    const auto at_bound =
        classify_by(burst, Strictness::Standard, [](size_t, size_t) { return std::optional<float>(0.92f); });
    EXPECT_EQ(at_bound[2].category, Category::Duplicate);
    // Every ordered comparison with NaN is false, so the outcome depends on which way round the
    // bound is tested. This fixes it: NaN counts as a duplicate.
    const auto nan =
        classify_by(burst, Strictness::Standard, [](size_t, size_t) { return std::optional<float>(NAN); });
    EXPECT_EQ(nan[2].category, Category::Duplicate);

    // Without embeddings the third is a duplicate when its print shows the best's scene, and only then.
    for (const bool one_scene : {true, false}) {
        // The burst still carries the embeddings set above, but classify_by asks the function it
        // is given, so here only the prints speak.
        const auto by_print = classify_by(burst, Strictness::Standard, kNoSimilarity,
                                          [&](size_t, size_t) { return std::optional<bool>(one_scene); });
        EXPECT_EQ(by_print[2].category, one_scene ? Category::Duplicate : Category::Selected);
    }
}

// The photos from spread are sharp and unstacked, so only the quota limits the highlights. It
// depends on strictness as well as size: 25 photos at Fewer and 20 at More both give 3. Three
// photos at Strict still get one.
TEST(Classifier, HighlightQuota) {
    struct Case {
        Strictness strictness;
        size_t photos;
        size_t highlights;
    };
    const Case cases[] = {{Strictness::Standard, 10, 1},
                          {Strictness::Fewer, 25, 3},
                          {Strictness::More, 20, 3},
                          {Strictness::Strict, 3, 1}};
    for (const auto& c : cases) {
        const auto results = classify_by(spread(c.photos), c.strictness, kNoSimilarity);
        const auto n = std::count_if(results.begin(), results.end(),
                                     [](const auto& r) { return r.category == Category::Highlight; });
        EXPECT_EQ(static_cast<size_t>(n), c.highlights) << to_word(c.strictness) << " " << c.photos;
    }
    // The sharpest photo scores best and is the highlight.
    const auto results = classify_by(spread(10), Strictness::Standard, kNoSimilarity);
    // Quality is equal and there are no faces, so the sharpness percentile alone decides, and
    // index 9 has the highest.
    EXPECT_EQ(results[9].category, Category::Highlight);
}

// Each level must survive the trip to its word and back. Matching is case-sensitive, so a
// capitalised word gives no level at all.
TEST(Classifier, StrictnessWords) {
    for (auto s : {Strictness::Strict, Strictness::Fewer, Strictness::Standard, Strictness::More}) {
        EXPECT_EQ(strictness_from_word(to_word(s)), s);
    }
    EXPECT_EQ(strictness_from_word("Standard"), std::nullopt);
}
