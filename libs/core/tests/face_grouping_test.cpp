/*
 * Checks how faces are sorted into people on two levels: group_faces and merge_by_context work on
 * vectors in memory, while regroup_session and merge_people_by_context work on a catalogue. The
 * in-memory rules run mostly as tables, where a row gives prints, exclusions and the expected
 * outcome, and one parameterized body judges them. The catalogue tests fill a FaceStore with a
 * session and photos, then people, faces and exclusions, run the function through write, and read
 * the result back by query. Prints are built from angles or wanted cosines, so a row can sit
 * exactly on a bound or just beside it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "corvane/core/face_grouping.hpp"
#include "corvane/core/faces.hpp"
#include "corvane/core/people.hpp"
#include "face_store_fixture.hpp"

namespace corvane::core::faces {
namespace {

using test_support::FaceStore;
using test_support::print_at;
using test_support::print_with_cosine;

// The defaults let a case name just what it tests: a tag where the bound depends on the model, a
// size where order matters.
GroupFace gface(const std::string& id, const std::string& asset, std::vector<float> print,
                const std::string& tag = "sface_v1", float size = 100) {
    // Filled by position, so this order must follow the fields of GroupFace.
    return {id, asset, std::move(print), tag, size};
}

// Each print is added with its photo, because photos decide both who keeps an id and who may not
// join. One tag serves all of the person's prints.
GroupPerson gperson(const std::string& id, std::vector<std::pair<std::string, std::vector<float>>> faces,
                    bool confirmed = false, const std::string& tag = "sface_v1") {
    GroupPerson p(id);
    for (const auto& [asset, print] : faces)
        p.add_with_model(asset, print, tag);
    // Confirmed is how these tests mark a named person: two of them never join, and an unnamed one
    // folds into them.
    p.confirmed = confirmed;
    return p;
}

// The person each face ended in.
std::map<std::string, std::string> placed(const std::vector<std::pair<std::string, std::string>>& a) {
    // A map holds one entry per face, so a face listed twice would vanish here. That is why Rules
    // checks the count on the vector.
    return {a.begin(), a.end()};
}

// Rows fill this by position, with {} for an empty list, so a new field belongs at the end or
// every row must change. Exclusions map a face to the people it must not end in, as in {"out",
// {"p"}}.
struct GroupCase {
    const char* name;
    std::vector<GroupPerson> persons;
    std::vector<GroupFace> faces;
    ExclusionMap exclusions;
    // Pairs of faces (or "person:" ids) that must end together / apart.
    std::vector<std::pair<std::string, std::string>> together;
    std::vector<std::pair<std::string, std::string>> apart;
};

// Where a face or an existing person ended.
std::string where(const std::string& key, const std::map<std::string, std::string>& faces,
                  const std::vector<GroupPerson>& persons) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (key.rfind("person:", 0) == 0) {
        // 7 is the length of "person:", so "person:anon" gives "anon".
        const auto id = key.substr(7);
        for (const auto& p : persons) {
            if (p.id == id) return p.id;
            // A person merged away is no longer in the list itself, but its keeper records the id.
            // After anon folds into anna, "person:anon" resolves to "anna" and compares equal to
            // "person:anna".
            for (const auto& a : p.absorbed) {
                if (a == id) return p.id;
            }
        }
        // The id is part of the marker so that two lost people don't compare equal and satisfy a
        // "together" pair by accident.
        return "lost:" + id;
    }
    auto it = faces.find(key);
    return it == faces.end() ? "unplaced:" + key : it->second;
}

// The table's tests are registered under Table/Grouping, so the plain TEST(Grouping, ...) cases
// below can share the name without a clash.
class Grouping : public ::testing::TestWithParam<GroupCase> {};

TEST_P(Grouping, Rules) {
    // Copied because the parameter is const and group_faces changes the people it is given.
    auto c = GetParam();
    auto persons = c.persons;
    // Two results come back: the returned face and person pairs, and the edited vector, from which
    // absorbed people are gone. The checks need both, as a pair may name a face or an existing
    // person.
    const auto assignments = group_faces(persons, c.faces, c.exclusions);
    EXPECT_EQ(assignments.size(), c.faces.size()) << "every face ends in a person";
    const auto faces = placed(assignments);
    for (const auto& [a, b] : c.together)
        EXPECT_EQ(where(a, faces, persons), where(b, faces, persons)) << a << b;
    for (const auto& [a, b] : c.apart)
        EXPECT_NE(where(a, faces, persons), where(b, faces, persons)) << a << b;
}

const double kNear = 0.2;  // cos 0.2 = 0.98

// For sface_v1 the bound is strict: 0.55 stays apart, 0.5501 joins. The same 0.7 that joins there
// is too low for apple_vision_v3. In the two exclusion rows closeness decides: f2 at 0.01 goes to
// p before "out" at 0.3 can reach it, but at 0.05 f2 is nearer to "out" at 0.04, and the pair then
// carries the exclusion away from p. In the last row f2 and f3 have a cosine of about 0.95, yet f2
// must stay out, as f3 belongs with f1 at 0.99.
INSTANTIATE_TEST_SUITE_P(
    Table, Grouping,
    ::testing::Values(
        GroupCase{"alike strangers cluster",
                  {},
                  {gface("f1", "a1", print_at(0)), gface("f2", "a2", print_at(kNear))},
                  {},
                  {{"f1", "f2"}},
                  {}},
        GroupCase{"unlike strangers stay apart",
                  {},
                  {gface("f1", "a1", print_at(0)), gface("f2", "a2", print_at(1.5))},
                  {},
                  {},
                  {{"f1", "f2"}}},
        GroupCase{"a tie at the threshold does not join",
                  {},
                  {gface("f1", "a1", print_at(0)), gface("f2", "a2", print_with_cosine(0.55F))},
                  {},
                  {},
                  {{"f1", "f2"}}},
        GroupCase{"just above the threshold joins",
                  {},
                  {gface("f1", "a1", print_at(0)), gface("f2", "a2", print_with_cosine(0.5501F))},
                  {},
                  {{"f1", "f2"}},
                  {}},
        GroupCase{"faces of one photo never join",
                  {},
                  {gface("f1", "a1", print_at(0)), gface("f2", "a1", print_at(0))},
                  {},
                  {},
                  {{"f1", "f2"}}},
        GroupCase{"named and named never join",
                  {gperson("anna", {{"a1", print_at(0)}}, true), gperson("bea", {{"a2", print_at(0)}}, true)},
                  {gface("f3", "a3", print_at(0))},
                  {},
                  {},
                  {{"person:anna", "person:bea"}}},
        GroupCase{"an unnamed person folds into a named one",
                  {gperson("anna", {{"a1", print_at(0)}}, true), gperson("anon", {{"a2", print_at(kNear)}})},
                  {gface("f3", "a3", print_at(0.1))},
                  {},
                  {{"person:anna", "person:anon"}, {"f3", "person:anna"}},
                  {}},
        GroupCase{"an exclusion blocks the whole cluster",
                  {gperson("p", {{"a1", print_at(0)}})},
                  {gface("f2", "a2", print_at(0.01)), gface("out", "a3", print_at(0.3))},
                  {{"out", {"p"}}},
                  {{"f2", "person:p"}},
                  {{"out", "person:p"}, {"out", "f2"}}},
        GroupCase{"a cluster carrying an exclusion never takes the person",
                  {gperson("p", {{"a1", print_at(0)}})},
                  {gface("f2", "a2", print_at(0.05)), gface("out", "a3", print_at(0.04))},
                  {{"out", {"p"}}},
                  {{"f2", "out"}},
                  {{"out", "person:p"}, {"f2", "person:p"}}},
        GroupCase{
            "different model tags never join",
            {},
            {gface("f1", "a1", print_at(0), "sface_v1"), gface("f2", "a2", print_at(0), "apple_vision_v3")},
            {},
            {},
            {{"f1", "f2"}}},
        GroupCase{"0.7 joins old prints",
                  {},
                  {gface("f1", "a1", print_at(0)), gface("f2", "a2", print_with_cosine(0.7F))},
                  {},
                  {{"f1", "f2"}},
                  {}},
        GroupCase{"0.7 keeps platform prints apart",
                  {},
                  {gface("f1", "a1", print_at(0), "apple_vision_v3"),
                   gface("f2", "a2", print_with_cosine(0.7F), "apple_vision_v3")},
                  {},
                  {},
                  {{"f1", "f2"}}},
        GroupCase{"our network's strangers at 0.9 stay apart",
                  {},
                  {gface("f1", "a1", print_at(0), "dlib_face_resnet_v1"),
                   gface("f2", "a2", print_with_cosine(0.9F), "dlib_face_resnet_v1"),
                   gface("f3", "a3", print_with_cosine(0.99F), "dlib_face_resnet_v1")},
                  {},
                  {{"f1", "f3"}},
                  {{"f1", "f2"}}}),
    [](const auto& case_info) {
        // GoogleTest refuses parameter names with spaces or punctuation, and they must be unique.
        // "0.7 joins old prints" becomes "0_7_joins_old_prints", so two names may not differ in
        // punctuation alone.
        std::string n = case_info.param.name;
        for (auto& ch : n) {
            // The cast matters because isalnum is undefined for a negative char.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

TEST(Grouping, TheUnconfirmedPersonWithMostPhotosKeepsItsId) {
    // All prints lie within 0.03 radians, a cosine above 0.999, so everyone merges and only the
    // photo counts, 1, 2 and 1, can decide the id. The winner stands in the middle, so position
    // can't explain the result.
    std::vector<GroupPerson> persons{gperson("first", {{"a1", print_at(0)}}),
                                     gperson("bigger", {{"a2", print_at(0.01)}, {"a3", print_at(0.02)}}),
                                     gperson("later", {{"a4", print_at(0.03)}})};
    const auto assignments = group_faces(persons, {gface("f", "a5", print_at(0.01))}, {});
    ASSERT_EQ(persons.size(), 1U);
    EXPECT_EQ(persons[0].id, "bigger");
    // Compared as a set, since the order in which people were absorbed is not part of the rule.
    EXPECT_EQ(std::set<std::string>(persons[0].absorbed.begin(), persons[0].absorbed.end()),
              (std::set<std::string>{"first", "later"}));
    // Only the new face is listed, and with the surviving id. Faces that people already held move
    // without an entry, so a caller must follow absorbed for those.
    EXPECT_EQ(assignments, (std::vector<std::pair<std::string, std::string>>{{"f", "bigger"}}));
}

TEST(Grouping, EqualPhotoCountsKeepTheFirstCreated) {
    // Neither person carries a creation time here, so the order in the vector stands for it.
    // Callers must pass people oldest first for the tie to fall this way.
    std::vector<GroupPerson> persons{gperson("first", {{"a1", print_at(0)}}),
                                     gperson("second", {{"a2", print_at(0)}})};
    (void)group_faces(persons, {gface("f", "a3", print_at(0))}, {});
    ASSERT_EQ(persons.size(), 1U);
    EXPECT_EQ(persons[0].id, "first");
}

TEST(Grouping, AssignmentsFollowFaceSizeThenId) {
    std::vector<GroupPerson> persons;
    // The angles 0, 1.5 and 3 give cosines of at most about 0.07, so nobody joins and only the
    // order is tested. The 200 px face comes first, then the two of 80 px by id, although "b" was
    // passed before "a".
    const auto a = group_faces(
        persons,
        {gface("b", "a1", print_at(0), "sface_v1", 80), gface("c", "a2", print_at(1.5), "sface_v1", 200),
         gface("a", "a3", print_at(3), "sface_v1", 80)},
        {});
    ASSERT_EQ(a.size(), 3U);
    EXPECT_EQ(a[0].first, "c");
    EXPECT_EQ(a[1].first, "a");
    EXPECT_EQ(a[2].first, "b");
}

TEST(RegroupSession, NothingToPlaceWritesNothing) {
    FaceStore s;
    s.session("s1");
    s.asset("a1", 1, "s1");
    s.person("empty", "s1");
    // At 63.9 px the face is just too small to be grouped, while the 80 px faces in other tests
    // are taken.
    s.face({.id = "small", .asset = "a1", .size_px = 63.9F, .print = print_at(0)});
    // Manual with no person means someone took the face out by hand, and regrouping must not put
    // it back.
    s.face({.id = "taken-out", .asset = "a1", .x = 0.5F, .print = print_at(0), .manual = 1});
    auto placed_count = s.write([](db::Connection& conn) { return regroup_session(conn, "s1"); });
    ASSERT_TRUE(placed_count);
    EXPECT_EQ(*placed_count, 0U);
    // With nothing to place, even a person without faces survives. In the next test, where there
    // are faces to place, such a person is deleted.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM persons WHERE id = 'empty'"), 1);
    EXPECT_FALSE(s.person_of("small"));
    EXPECT_FALSE(s.person_of("taken-out"));
}

TEST(RegroupSession, PlacesNewFacesAndRespectsCorrections) {
    FaceStore s;
    s.session("s1");
    for (int i = 1; i <= 6; ++i)
        s.asset("a" + std::to_string(i), i, "s1");
    // A missing photo takes its faces out of the grouping, which is what the ghost person depends
    // on.
    s.asset("gone", 7, "s1", "original", "missing");
    s.person("anna", "s1", "Anna", 1);
    s.person("anon", "s1", std::nullopt, 2);
    s.person("empty", "s1", std::nullopt, 3);
    s.person("ghost", "s1", std::nullopt, 4);
    s.face({.id = "anna1", .asset = "a1", .print = print_at(0), .person = "anna"});
    s.face({.id = "anon1", .asset = "a2", .print = print_at(0.1), .person = "anon"});
    // The same print as anna1, so only the missing photo can keep ghost from merging into Anna.
    s.face({.id = "ghost1", .asset = "gone", .print = print_at(0), .person = "ghost"});
    s.face({.id = "new1", .asset = "a3", .print = print_at(0.04)});
    // cos 0.3 is about 0.955, far above the sface bound, so without the exclusion below this face
    // would join Anna.
    s.face({.id = "out", .asset = "a4", .print = print_at(-0.3)});
    s.exclusion("out", "anna");
    // Plane 3 uses axes 6 and 7, so the cosine with every print in plane 0 is 0. The two strangers
    // match each other at cos 0.1, about 0.995.
    s.face({.id = "stranger1", .asset = "a5", .print = print_at(0, 3)});
    s.face({.id = "stranger2", .asset = "a6", .print = print_at(0.1, 3)});
    auto n = s.write([](db::Connection& conn) { return regroup_session(conn, "s1"); });
    ASSERT_TRUE(n) << n.error().text();
    // Counts the faces that had no person: new1, out, stranger1 and stranger2. The move of anon1
    // to Anna is a merge and isn't counted.
    EXPECT_EQ(*n, 4U);
    EXPECT_EQ(s.person_of("new1"), "anna");
    EXPECT_EQ(s.person_of("anon1"), "anna");
    // They go for different reasons: anon was absorbed by Anna, and empty had no faces at all.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM persons WHERE id IN ('anon', 'empty')"), 0);
    EXPECT_EQ(s.person_of("ghost1"), "ghost") << "a person on missing photos only keeps its faces";
    ASSERT_TRUE(s.person_of("out"));
    EXPECT_NE(s.person_of("out"), "anna");
    ASSERT_TRUE(s.person_of("stranger1"));
    EXPECT_EQ(s.person_of("stranger1"), s.person_of("stranger2"));
    EXPECT_NE(s.person_of("stranger1"), s.person_of("out"));
    // One new person for "out" and one shared by the strangers. Anna is left out by her label and
    // ghost by id.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM persons WHERE session_id = 's1' AND label IS NULL AND id NOT IN "
                      "('ghost')"),
              2);
}

// ---- merging by context

std::vector<float> context_with(float first, float second_bin) {
    std::vector<float> c(kContextBins, 0.0F);
    c[0] = first;
    // The second argument is a switch, not an index: above 0 the rest goes to bin 1, otherwise to
    // bin 2. With 0.55 the two variants are {0.55, 0.45, 0} and {0.55, 0, 0.45}, and the sum of
    // their smaller values is 0.55.
    c[second_bin > 0 ? 1 : 2] = 1.0F - first;
    return c;
}

// Times are in milliseconds, to match gap_ms. A context of nullopt stands for a face that has
// none.
ContextFace cface(const std::string& asset, int64_t at, std::vector<float> print,
                  std::optional<std::vector<float>> context, const std::string& tag = "sface_v1") {
    return {asset, at, std::move(print), std::move(context), tag};
}

// Each row departs from a mergeable pair in as few fields as it can, so a failure points at one
// rule. The tag comes last so that rows with the default can omit it.
struct ContextCase {
    const char* name;
    int64_t gap_ms;
    float face_cosine;
    float context_overlap;  // histogram intersection of the two contexts
    bool named_both;
    bool share_photo;
    bool excluded;
    bool merges;
    const char* tag = "sface_v1";
};

class ContextMerge : public ::testing::TestWithParam<ContextCase> {};

TEST_P(ContextMerge, Bounds) {
    const auto& c = GetParam();
    // Histograms with `overlap` in bin 0 and the rest in different bins: the intersection is `overlap`.
    std::vector<ContextPerson> persons{
        {"p", {cface("a1", 1000, print_at(0), context_with(c.context_overlap, 1), c.tag)}, c.named_both},
        {"q",
         {cface(c.share_photo ? "a1" : "a2", 1000 + c.gap_ms, print_with_cosine(c.face_cosine),
                context_with(c.context_overlap, 0), c.tag)},
         c.named_both}};
    ExclusionPairs ex;
    // These are pairs of person ids, unlike the map from face to people that group_faces takes.
    if (c.excluded) ex.insert({"q", "p"});
    const auto merges = merge_by_context(persons, ex);
    EXPECT_EQ(merges.size(), c.merges ? 1U : 0U) << c.name;
}

// Unlike the grouping bound, these are inclusive: exactly one hour, a face cosine of 0.4 and a
// context of 0.55 still merge, and 0.3999 or 0.5499 does not. Both similarities must pass, so a
// context of 0.99 can't make up for resnet prints at 0.9299, whose floor is 0.93. Each person has
// a single face, so the means equal the row's numbers.
INSTANTIATE_TEST_SUITE_P(
    Table, ContextMerge,
    ::testing::Values(ContextCase{"one_hour_inclusive", 3'600'000, 0.9F, 0.9F, false, false, false, true},
                      ContextCase{"one_hour_and_a_ms", 3'600'001, 0.9F, 0.9F, false, false, false, false},
                      ContextCase{"both_means_at_their_bounds", 10, 0.4F, 0.55F, false, false, false, true},
                      ContextCase{"context_just_below", 10, 0.4F, 0.5499F, false, false, false, false},
                      ContextCase{"face_just_below", 10, 0.3999F, 0.55F, false, false, false, false},
                      ContextCase{"two_named", 10, 0.99F, 0.99F, true, false, false, false},
                      ContextCase{"shared_photo", 10, 0.99F, 0.99F, false, true, false, false},
                      ContextCase{"excluded", 10, 0.99F, 0.99F, false, false, true, false},
                      // The platform's prints keep the floor they were merged at.
                      ContextCase{"platform_prints_at_the_bounds", 10, 0.4F, 0.55F, false, false, false, true,
                                  "apple_vision_v3"},
                      // Two strangers' resnet prints average up to 0.924: matching clothes must not join
                      // them, while a split of one person (below the grouping's 0.935) still mends.
                      ContextCase{"resnet_strangers_in_the_same_clothes", 10, 0.924F, 0.99F, false, false,
                                  false, false, "dlib_face_resnet_v1"},
                      ContextCase{"resnet_one_person_split", 10, 0.93F, 0.6F, false, false, false, true,
                                  "dlib_face_resnet_v1"},
                      ContextCase{"resnet_just_below_its_floor", 10, 0.9299F, 0.99F, false, false, false,
                                  false, "dlib_face_resnet_v1"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(ContextMerge, FacesWithoutContextOrDifferentTagsAddNothing) {
    // Prints and times are identical, so only the missing context of p and the other tag of r can
    // keep these three apart.
    std::vector<ContextPerson> persons{
        {"p", {cface("a1", 0, print_at(0), std::nullopt)}, false},
        {"q", {cface("a2", 0, print_at(0), context_with(1, 1))}, false},
        {"r", {cface("a3", 0, print_at(0), context_with(1, 1), "other_v1")}, false}};
    EXPECT_TRUE(merge_by_context(persons, {}).empty());
}

TEST(ContextMerge, EqualFaceCountsKeepTheEarlierPerson) {
    std::vector<ContextPerson> persons{{"p", {cface("a1", 0, print_at(0), context_with(1, 1))}, false},
                                       {"q", {cface("a2", 5, print_at(0), context_with(1, 1))}, false}};
    const auto merges = merge_by_context(persons, {});
    ASSERT_EQ(merges.size(), 1U);
    // The pair reads absorbed first, keeper second. Code that applies the merges must keep to this
    // direction.
    EXPECT_EQ(merges[0], (std::pair<std::string, std::string>{"q", "p"}));
    // The keeper takes over the faces in place, so later comparisons use the combined person.
    EXPECT_EQ(persons[0].faces.size(), 2U);
}

// A and B have equal prints and merge first, at cosine 1, and B keeps with 2 faces against 1. B
// then holds 3, still fewer than the 4 of C, so C absorbs it at cos 0.3, about 0.955. Face "a"
// therefore moves twice, and applying the merges out of order would leave it with a deleted
// person.
TEST(MergePeopleByContext, ChainPassesFacesOnAndDeletesTheAbsorbed) {
    FaceStore s;
    s.session("s1");
    for (int i = 1; i <= 7; ++i)
        s.asset("a" + std::to_string(i), i * 1000, "s1");
    s.person("A", "s1", std::nullopt, 1);
    s.person("B", "s1", std::nullopt, 2);
    s.person("C", "s1", std::nullopt, 3);
    const auto ctx = context_with(1, 1);
    s.face({.id = "a", .asset = "a1", .print = print_at(0), .person = "A", .context = ctx});
    s.face({.id = "b1", .asset = "a2", .print = print_at(0), .person = "B", .context = ctx});
    s.face({.id = "b2", .asset = "a3", .print = print_at(0), .person = "B", .context = ctx});
    s.face({.id = "c1", .asset = "a4", .print = print_at(0.3), .person = "C", .context = ctx});
    s.face({.id = "c2", .asset = "a5", .print = print_at(0.3), .person = "C", .context = ctx});
    s.face({.id = "c3", .asset = "a6", .print = print_at(0.3), .person = "C", .context = ctx});
    s.face({.id = "c4", .asset = "a7", .print = print_at(0.3), .person = "C", .context = ctx});
    auto merged = s.write([](db::Connection& conn) { return merge_people_by_context(conn, "s1"); });
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(*merged, 2U);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM persons"), 1);
    // All 1 + 2 + 4 faces must arrive, including the one that passed through B.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM face_prints WHERE person_id = 'C'"), 7);
}

TEST(MergePeople, ANamedKeeperKeepsItsPicture) {
    // Anna is named and shown by her 80 px face; the unnamed person is her too, with a larger face.
    struct Case {
        const char* name;
        // Both functions share this signature, so one body can test the same promise for either
        // way of merging.
        Result<uint32_t> (*run)(db::Connection&, const std::string&);
    };
    for (const auto& c :
         {Case{"regrouping", regroup_session}, Case{"clothing merge", merge_people_by_context}}) {
        // A fresh store for each run, as the first merge would leave nothing for the second to do.
        FaceStore s;
        s.session("s1");
        for (int i = 1; i <= 3; ++i)
            s.asset("a" + std::to_string(i), i * 1000, "s1");
        s.person("anna", "s1", "Anna", 1);
        s.person("anon", "s1", std::nullopt, 2);
        const auto ctx = context_with(1, 1);
        s.face({.id = "anna1",
                .asset = "a1",
                .size_px = 80,
                .print = print_at(0),
                .person = "anna",
                .context = ctx});
        s.face({.id = "anon1",
                .asset = "a2",
                .size_px = 300,
                .print = print_at(0),
                .person = "anon",
                .context = ctx});
        // Regrouping writes nothing when no face needs a place, so this one sets it going. Its
        // print is orthogonal to Anna's, so it can't become her cover.
        s.face({.id = "stranger", .asset = "a3", .print = print_at(0, 3)});
        ASSERT_TRUE(s.write([&](db::Connection& conn) { return c.run(conn, "s1"); })) << c.name;
        // Proves that the merge took place. Without it the cover check would also pass when
        // nothing had happened.
        ASSERT_EQ(s.person_of("anon1"), "anna") << c.name;
        auto listed = s.cat.db->with_read([](db::Connection& conn) { return list_persons(conn, "s1", 1); });
        ASSERT_TRUE(listed) << c.name;
        const auto anna =
            std::find_if(listed->begin(), listed->end(), [](const auto& p) { return p.id == "anna"; });
        ASSERT_NE(anna, listed->end()) << c.name;
        // The 300 px face is now hers as well, but size must not replace the picture a named
        // person is known by.
        EXPECT_EQ(anna->cover.id, "anna1") << c.name;
    }
}

TEST(MergePeopleByContext, AnExclusionOfAMovedFaceKeepsThePeopleApart) {
    FaceStore s;
    s.session("s1");
    for (int i = 1; i <= 3; ++i)
        s.asset("a" + std::to_string(i), i * 1000, "s1");
    s.person("P", "s1", std::nullopt, 1);
    s.person("Q", "s1", std::nullopt, 2);
    const auto ctx = context_with(1, 1);
    s.face({.id = "p1", .asset = "a1", .print = print_at(0), .person = "P", .context = ctx});
    s.face({.id = "q1", .asset = "a2", .print = print_at(0), .person = "Q", .context = ctx});
    // F was taken out of P and now belongs to Q.
    s.face({.id = "F", .asset = "a3", .print = print_at(0), .person = "Q", .context = ctx});
    // Q has two faces and P one, so P would be the one absorbed and F itself would stay put. The
    // exclusion has to count in that direction too, since p1 would end beside F.
    s.exclusion("F", "P");
    auto merged = s.write([](db::Connection& conn) { return merge_people_by_context(conn, "s1"); });
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, 0U);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM persons"), 2);
}

}  // namespace
}  // namespace corvane::core::faces
