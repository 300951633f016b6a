// The fast grouping must give what the plain one gives, join for join, on random shoots: persons named and
// unnamed, shared photos, exclusions, two print models and prints coarse enough to make exact ties.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "corvane/core/faces.hpp"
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

class GroupingMatchesThePlainOne : public ::testing::TestWithParam<ShootShape> {};

TEST_P(GroupingMatchesThePlainOne, OnRandomShoots) {
    const auto shoot = make_shoot(GetParam());
    std::set<std::string> known;
    for (const auto& p : shoot.persons)
        known.insert(p.id);

    auto plain_persons = shoot.persons;
    const auto plain = reference::group_faces(plain_persons, shoot.faces, shoot.exclusions);
    auto fast_persons = shoot.persons;
    const auto fast = group_faces(fast_persons, shoot.faces, shoot.exclusions);

    const auto want = describe(plain, plain_persons, known);
    const auto got = describe(fast, fast_persons, known);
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

}  // namespace
}  // namespace corvane::core::faces
