// The fast grouping must give what the plain one gives, join for join, on random shoots: persons named and
// unnamed, shared photos, exclusions, two print models and prints coarse enough to make exact ties.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "corvane/core/face_grouping.hpp"
#include "grouping_reference.hpp"

namespace corvane::core::faces {
namespace {

struct ShootShape {
    const char* name;
    uint32_t seed;
    size_t faces;
    size_t people;      // directions the faces gather around
    float noise;        // spread around a direction
    size_t persons;     // existing persons
    size_t photos;      // photos the faces fall in (fewer than faces: some photos hold two faces)
    bool coarse;        // prints on a coarse grid, so that many similarities are exactly equal
    bool two_models;    // some faces from the other print model
    size_t exclusions;  // face -> person exclusions
};

void PrintTo(const ShootShape& s, std::ostream* os) {
    *os << s.name;
}

std::vector<float> unit(std::vector<float> v) {
    double s = 0;
    for (const float x : v)
        s += static_cast<double>(x) * x;
    if (s > 0) {
        for (float& x : v)
            x = static_cast<float>(x / std::sqrt(s));
    }
    return v;
}

struct Shoot {
    std::vector<GroupPerson> persons;
    std::vector<GroupFace> faces;
    ExclusionMap exclusions;
};

Shoot make_shoot(const ShootShape& s) {
    std::mt19937 rng(s.seed);
    std::normal_distribution<float> any(0.0F, 1.0F);
    std::normal_distribution<float> noise(0.0F, s.noise);
    std::vector<std::vector<float>> centres(s.people, std::vector<float>(kPrintDim));
    for (auto& c : centres) {
        for (auto& v : c)
            v = s.coarse ? static_cast<float>(static_cast<int>(rng() % 3) - 1) : any(rng);
    }
    auto print_near = [&](size_t person) {
        auto p = centres[person];
        if (s.coarse) {
            // A few grid steps off the centre, no more: equal prints and equal sums happen often.
            for (size_t k = 0; k < 3; ++k)
                p[rng() % kPrintDim] += static_cast<float>(static_cast<int>(rng() % 3) - 1);
        } else {
            for (auto& v : p)
                v += noise(rng);
        }
        return unit(p);
    };
    Shoot shoot;
    for (size_t i = 0; i < s.persons; ++i) {
        GroupPerson p("person-" + std::to_string(i));
        const size_t who = rng() % s.people;
        const size_t count = 1 + rng() % 4;
        for (size_t k = 0; k < count; ++k)
            p.add_with_model("photo-" + std::to_string(rng() % s.photos), print_near(who), "sface_v1");
        p.confirmed = rng() % 3 == 0;
        if (rng() % 4 == 0 && i > 0) p.excluded.insert("person-" + std::to_string(rng() % i));
        shoot.persons.push_back(std::move(p));
    }
    for (size_t i = 0; i < s.faces; ++i) {
        const bool other_model = s.two_models && rng() % 5 == 0;
        // Equal sizes are common, so the id breaks the order; ids are not in size order.
        shoot.faces.push_back({"face-" + std::to_string((i * 7919) % s.faces),
                               "photo-" + std::to_string(rng() % s.photos), print_near(rng() % s.people),
                               other_model ? "apple_vision_v3" : "sface_v1",
                               static_cast<float>(64 + rng() % 4)});
    }
    for (size_t i = 0; i < s.exclusions && s.persons > 0; ++i) {
        shoot.exclusions["face-" + std::to_string(rng() % s.faces)].insert("person-" +
                                                                           std::to_string(rng() % s.persons));
    }
    return shoot;
}

// A result with the random ids of new persons replaced by their place in the list, so two runs compare.
struct Outcome {
    std::vector<std::pair<std::string, std::string>> assignments;
    std::vector<std::string> people;
};

Outcome describe(const std::vector<std::pair<std::string, std::string>>& assignments,
                 const std::vector<GroupPerson>& persons, const std::set<std::string>& known) {
    std::map<std::string, std::string> names;
    Outcome out;
    for (size_t i = 0; i < persons.size(); ++i) {
        const auto& p = persons[i];
        const auto name = known.contains(p.id) ? p.id : "new-" + std::to_string(i);
        names[p.id] = name;
        std::string line = name + " absorbed";
        for (const auto& a : p.absorbed)
            line += " " + a;
        line += " photos";
        for (const auto& ph : p.photos)
            line += " " + ph;
        line += " excluded";
        for (const auto& e : p.excluded)
            line += " " + e;
        line += " tag " + p.model_tag.value_or("-") + (p.confirmed ? " confirmed" : "") + " sum";
        for (const float v : p.sum)
            line += " " + std::to_string(v);
        out.people.push_back(line);
    }
    for (const auto& [face, person] : assignments)
        out.assignments.emplace_back(face, names.at(person));
    return out;
}

// The plain grouping and the fast one, each run on its own copy of the shoot's persons.
struct BothOutcomes {
    Outcome want;
    Outcome got;
};

BothOutcomes group_both_ways(const Shoot& shoot) {
    std::set<std::string> known;
    for (const auto& p : shoot.persons)
        known.insert(p.id);
    auto plain_persons = shoot.persons;
    const auto plain = reference::group_faces(plain_persons, shoot.faces, shoot.exclusions);
    auto fast_persons = shoot.persons;
    const auto fast = group_faces(fast_persons, shoot.faces, shoot.exclusions);
    return {describe(plain, plain_persons, known), describe(fast, fast_persons, known)};
}

class GroupingMatchesThePlainOne : public ::testing::TestWithParam<ShootShape> {};

TEST_P(GroupingMatchesThePlainOne, OnRandomShoots) {
    const auto shoot = make_shoot(GetParam());
    const auto [want, got] = group_both_ways(shoot);
    // The shoot must group into something, or the comparison proves little.
    ASSERT_LT(want.people.size(), shoot.persons.size() + shoot.faces.size());
    EXPECT_EQ(got.assignments, want.assignments);
    EXPECT_EQ(got.people, want.people);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, GroupingMatchesThePlainOne,
    ::testing::Values(
        // name, seed, faces, people, noise, persons, photos, coarse, two models, exclusions
        ShootShape{"TightFewPeople", 1, 300, 4, 0.05F, 0, 300, false, false, 0},
        ShootShape{"LooseManyPeople", 2, 400, 40, 0.15F, 0, 400, false, false, 0},
        ShootShape{"WithPersons", 3, 250, 6, 0.08F, 12, 260, false, false, 0},
        ShootShape{"SharedPhotos", 4, 300, 5, 0.06F, 6, 90, false, false, 0},
        ShootShape{"Exclusions", 5, 300, 5, 0.06F, 10, 300, false, false, 60},
        ShootShape{"TwoModels", 6, 300, 5, 0.05F, 4, 300, false, true, 10},
        ShootShape{"CoarseTies", 7, 300, 3, 0.0F, 5, 200, true, false, 10},
        ShootShape{"CoarseTiesManyPeople", 8, 400, 12, 0.0F, 8, 300, true, true, 20},
        ShootShape{"OnePersonEverywhere", 9, 200, 1, 0.2F, 3, 120, false, false, 5},
        ShootShape{"Everything", 10, 500, 8, 0.1F, 20, 350, false, true, 40}),
    [](const auto& shape) { return std::string(shape.param.name); });

// Crafted shoots where the fast grouping's shortcuts decide: pairs whose cosine lies a hair either side of
// the limit (where a quick single-precision product cannot tell and the exact sum must), persons whose long
// sums widen that margin, and joins that take away two candidates a third cluster holds at once, with ties.
struct CraftedShoot {
    const char* name;
    Shoot shoot;
    bool on_the_limit = true;  // each pair either side of the limit, so that some join and some do not
};

void PrintTo(const CraftedShoot& s, std::ostream* os) {
    *os << s.name;
}

// `groups` pairs, each a base and a face whose cosine with it is the limit plus an offset that walks from
// -groups/2 steps to +groups/2 steps; bases far apart. A base is an existing person of `photos` photos of the
// same print when `photos` is not zero, else a face.
Shoot boundary_shoot(const std::string& tag, size_t groups, double step, size_t photos) {
    const double limit = same_person_threshold(tag);
    std::mt19937 rng(11);
    std::normal_distribution<double> any(0.0, 1.0);
    Shoot shoot;
    for (size_t g = 0; g < groups; ++g) {
        std::vector<double> u(kPrintDim);
        std::vector<double> w(kPrintDim);
        for (auto& x : u)
            x = any(rng);
        for (auto& x : w)
            x = any(rng);
        auto scale = [](std::vector<double>& v) {
            double n = 0;
            for (const double x : v)
                n += x * x;
            for (double& x : v)
                x /= std::sqrt(n);
        };
        scale(u);
        double along = 0;
        for (size_t k = 0; k < kPrintDim; ++k)
            along += u[k] * w[k];
        for (size_t k = 0; k < kPrintDim; ++k)
            w[k] -= along * u[k];
        scale(w);
        const double c = limit + (static_cast<double>(g) - static_cast<double>(groups) / 2) * step;
        std::vector<float> base(kPrintDim);
        std::vector<float> near(kPrintDim);
        for (size_t k = 0; k < kPrintDim; ++k) {
            base[k] = static_cast<float>(u[k]);
            near[k] = static_cast<float>(c * u[k] + std::sqrt(1 - c * c) * w[k]);
        }
        const auto id = std::to_string(g);
        if (photos == 0) {
            shoot.faces.push_back({"base-" + id, "photo-base-" + id, base, tag, 100});
        } else {
            GroupPerson p("person-" + id);
            for (size_t k = 0; k < photos; ++k)
                p.add_with_model("photo-" + id + "-" + std::to_string(k), base, tag);
            shoot.persons.push_back(std::move(p));
        }
        shoot.faces.push_back({"near-" + id, "photo-near-" + id, near, tag, 90});
    }
    return shoot;
}

// Four clusters in a row on one plane, the first two closest: their join takes both out of the third's list.
// Then two prints equal to each other, a third equally alike to both, and a named person between them.
Shoot held_twice_shoot() {
    Shoot shoot;
    using test_angle = std::pair<const char*, double>;
    for (const auto& [id, angle] : {test_angle{"a", 0.0}, {"b", 0.01}, {"c", 0.3}, {"d", 0.6}, {"e", 0.9}}) {
        shoot.faces.push_back(
            {id, std::string("photo-") + id,
             unit({static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))}), "sface_v1",
             100});
    }
    for (auto& f : shoot.faces)
        f.print.resize(kPrintDim, 0.0F);
    auto plane = [](float x, float y) {
        std::vector<float> v(kPrintDim, 0.0F);
        v[2] = x;
        v[3] = y;
        return unit(v);
    };
    shoot.faces.push_back({"tie-1", "photo-t1", plane(1, 0), "sface_v1", 100});
    shoot.faces.push_back({"tie-2", "photo-t2", plane(1, 0), "sface_v1", 100});
    shoot.faces.push_back({"tie-3", "photo-t3", plane(0.8F, 0.6F), "sface_v1", 100});
    GroupPerson named("named");
    named.add_with_model("photo-n", plane(0.8F, -0.6F), "sface_v1");
    named.confirmed = true;
    shoot.persons.push_back(std::move(named));
    return shoot;
}

class CraftedGroupingMatchesThePlainOne : public ::testing::TestWithParam<CraftedShoot> {};

TEST_P(CraftedGroupingMatchesThePlainOne, JoinForJoin) {
    const auto& shoot = GetParam().shoot;
    const auto [want, got] = group_both_ways(shoot);
    const size_t clusters = shoot.persons.size() + shoot.faces.size();
    ASSERT_LT(want.people.size(), clusters);
    // Some pairs join and some do not, or the shoot does not sit on the limit.
    if (GetParam().on_the_limit) {
        ASSERT_GT(want.people.size(), clusters / 2);
    }
    EXPECT_EQ(got.assignments, want.assignments);
    EXPECT_EQ(got.people, want.people);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CraftedGroupingMatchesThePlainOne,
    ::testing::Values(
        // Within a few single-precision steps of the limit: every pair needs the exact sum.
        CraftedShoot{"HairAroundTheLimit", boundary_shoot("sface_v1", 100, 2e-9, 0)},
        // Across the quick product's margin: the pairs just outside it are ruled out, those inside decided
        // exactly.
        CraftedShoot{"AcrossTheQuickMargin", boundary_shoot("sface_v1", 40, 2e-6, 0)},
        CraftedShoot{"AcrossTheMarginHighLimit", boundary_shoot("dlib_face_resnet_v1", 40, 2e-6, 0)},
        // Persons of 50 photos: sums 50 long, divided back down.
        CraftedShoot{"LongSumsAroundTheLimit", boundary_shoot("sface_v1", 100, 2e-9, 50)},
        CraftedShoot{"LongSumsAcrossTheMargin", boundary_shoot("apple_vision_v3", 40, 2e-6, 50)},
        CraftedShoot{"HeldTwiceAndTies", held_twice_shoot(), false}),
    [](const auto& shape) { return std::string(shape.param.name); });

}  // namespace
}  // namespace corvane::core::faces
