// The plain grouping, kept beside the tests as the yardstick for the fast one: every join rescans every
// cluster whose partner took part in it, in full, over string sets. Slow, but short enough to read line by
// line.
#pragma once

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "corvane/core/face_grouping.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::faces::reference {
namespace {

// A group in the making, which starts as one person or one face. Clusters are referred to by
// index, so one that is joined into another stays in the list with alive false instead of being
// erased.
struct Cluster {
    std::vector<float> sum;
    std::vector<std::pair<size_t, size_t>> persons;  // (index in the person list, photos at the start)
    std::vector<std::string> faces;
    std::optional<std::string> model_tag;
    std::set<std::string> photos;
    std::set<std::string> excluded;
    bool confirmed = false;
    bool alive = true;
    // The best cluster to join as seen from this one, under its own threshold. It need not be
    // mutual: a can name b while b names c or nothing.
    std::optional<size_t> partner;
    float partner_sim = 0;
};

double dot(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        s += static_cast<double>(a[i]) * b[i];
    return s;
}

bool share_any(const std::set<std::string>& a, const std::set<std::string>& b) {
    const auto& small = a.size() <= b.size() ? a : b;
    const auto& large = a.size() <= b.size() ? b : a;
    return std::any_of(small.begin(), small.end(), [&](const std::string& s) { return large.contains(s); });
}

// A missing model tag fits any other. Exclusions are checked in both directions, because either
// side may hold the one that names a person on the other.
bool can_join(const Cluster& a, const Cluster& b, const std::vector<GroupPerson>& persons) {
    if (a.confirmed && b.confirmed) return false;
    if (a.model_tag && b.model_tag && *a.model_tag != *b.model_tag) return false;
    if (share_any(a.photos, b.photos)) return false;
    for (const auto& [index, count] : b.persons) {
        if (a.excluded.contains(persons[index].id)) return false;
    }
    for (const auto& [index, count] : a.persons) {
        if (b.excluded.contains(persons[index].id)) return false;
    }
    return true;
}

// Single precision, as the threshold is: a similarity equal to it must not join.
float similarity(const Cluster& a, const Cluster& b) {
    // Dividing by both photo counts turns the product of sums into the product of averages: sums
    // over 4 and 2 photos with a dot product of 4.8 give 4.8 / 8 = 0.6. The floor of 1 avoids
    // dividing by zero for a person without photos.
    const double na = static_cast<double>(std::max<size_t>(a.photos.size(), 1));
    const double nb = static_cast<double>(std::max<size_t>(b.photos.size(), 1));
    return static_cast<float>(dot(a.sum, b.sum) / (na * nb));
}

float threshold(const Cluster& c) {
    return c.model_tag ? same_person_threshold(*c.model_tag) : kBaseGroupThreshold;
}

// Scans all living clusters afresh and forgets the former partner first, so a cluster with nothing
// left to join ends up with none.
void find_partner(std::vector<Cluster>& clusters, size_t a, const std::vector<GroupPerson>& persons) {
    Cluster& ca = clusters[a];
    ca.partner.reset();
    ca.partner_sim = 0;
    const float limit = threshold(ca);
    for (size_t b = 0; b < clusters.size(); ++b) {
        if (b == a || !clusters[b].alive) continue;
        // The dot product is cheap and rules out most pairs; the photo and exclusion sets are read only
        // after.
        const float sim = similarity(ca, clusters[b]);
        // Both comparisons leave out equality: a similarity at the limit does not count, and of
        // two equal candidates, say at indices 2 and 5, the lower one stays.
        if (sim <= limit || (ca.partner && sim <= ca.partner_sim)) continue;
        if (!can_join(ca, clusters[b], persons)) continue;
        {
            ca.partner = b;
            ca.partner_sim = sim;
        }
    }
}

}  // namespace

// Turns persons and faces into clusters, joins the most similar pair until no cluster has a
// partner, then builds one person per remaining cluster. The person list is replaced in place; the
// result pairs each face id with its person's id.
inline std::vector<std::pair<std::string, std::string>> group_faces(std::vector<GroupPerson>& persons,
                                                                    std::vector<GroupFace> faces,
                                                                    const ExclusionMap& exclusions) {
    // Position decides ties later on, so faces are put in a fixed order, largest first and then by
    // id, whatever order they came in.
    std::stable_sort(faces.begin(), faces.end(), [](const GroupFace& a, const GroupFace& b) {
        if (a.size_px != b.size_px) return a.size_px > b.size_px;
        return a.face_id < b.face_id;
    });
    std::unordered_map<std::string, size_t> order;
    for (size_t i = 0; i < faces.size(); ++i)
        order.emplace(faces[i].face_id, i);

    std::vector<Cluster> clusters;
    clusters.reserve(persons.size() + faces.size());
    for (size_t i = 0; i < persons.size(); ++i) {
        const auto& p = persons[i];
        Cluster c;
        c.sum = p.sum;
        // The join loop indexes kPrintDim elements on both sides, so shorter sums are filled up
        // with zeros here.
        c.sum.resize(kPrintDim, 0.0F);
        // The photo count is taken now because the cluster's photo set grows with each join, while
        // the choice of keeper goes by the count at the start.
        c.persons = {{i, p.photos.size()}};
        c.model_tag = p.model_tag;
        c.photos = p.photos;
        c.excluded = p.excluded;
        c.confirmed = p.confirmed;
        clusters.push_back(std::move(c));
    }
    for (const auto& f : faces) {
        Cluster c;
        c.sum = f.print;
        c.sum.resize(kPrintDim, 0.0F);
        c.faces = {f.face_id};
        c.model_tag = f.model_tag;
        c.photos = {f.asset_id};
        if (auto it = exclusions.find(f.face_id); it != exclusions.end()) c.excluded = it->second;
        clusters.push_back(std::move(c));
    }
    for (size_t i = 0; i < clusters.size(); ++i)
        find_partner(clusters, i, persons);

    while (true) {
        std::optional<size_t> pick;
        for (size_t i = 0; i < clusters.size(); ++i) {
            const auto& c = clusters[i];
            if (!c.alive || !c.partner) continue;
            // Among equal similarities the lowest index wins, which keeps the order of joins
            // repeatable.
            if (!pick || c.partner_sim > clusters[*pick].partner_sim) pick = i;
        }
        if (!pick) break;
        const size_t i = *pick;
        const size_t j = *clusters[i].partner;
        // Persons were added before faces, so a face joining a person always goes into the
        // person's cluster.
        const size_t survivor = std::min(i, j);
        const size_t gone = std::max(i, j);
        Cluster& s = clusters[survivor];
        Cluster& g = clusters[gone];
        for (size_t k = 0; k < kPrintDim; ++k)
            s.sum[k] += g.sum[k];
        s.photos.insert(g.photos.begin(), g.photos.end());
        s.excluded.insert(g.excluded.begin(), g.excluded.end());
        // If both sides have a tag, can_join has already made sure that they are equal.
        if (!s.model_tag) s.model_tag = g.model_tag;
        s.confirmed = s.confirmed || g.confirmed;
        s.persons.insert(s.persons.end(), g.persons.begin(), g.persons.end());
        s.faces.insert(s.faces.end(), g.faces.begin(), g.faces.end());
        // Must come before the searches below, or the absorbed cluster could be chosen as a
        // partner again.
        g.alive = false;
        g.partner.reset();
        find_partner(clusters, survivor, persons);
        for (size_t k = 0; k < clusters.size(); ++k) {
            Cluster& c = clusters[k];
            if (k == survivor || !c.alive) continue;
            // This similarity was measured against a cluster that has changed or gone, so a full
            // search is needed. For the others only the survivor is new, and one comparison is
            // enough; on a tie they keep the partner they have.
            if (c.partner && (*c.partner == survivor || *c.partner == gone)) {
                find_partner(clusters, k, persons);
                continue;
            }
            const float sim = similarity(c, clusters[survivor]);
            if (sim > threshold(c) && (!c.partner || sim > c.partner_sim) &&
                can_join(c, clusters[survivor], persons)) {
                c.partner = survivor;
                c.partner_sim = sim;
            }
        }
    }

    std::vector<GroupPerson> result;
    std::vector<std::pair<std::string, std::string>> assignments;
    for (auto& c : clusters) {
        if (!c.alive) continue;
        std::optional<size_t> keeper_pos;  // position in c.persons
        // Picks whose id lives on: a confirmed person first, then the one with more photos at the
        // start, then the lower index. Unconfirmed persons with 5 and 9 photos and a confirmed one
        // with 2 give the confirmed one.
        for (size_t k = 0; k < c.persons.size(); ++k) {
            if (!keeper_pos) {
                keeper_pos = k;
                continue;
            }
            const auto& [ci, cn] = c.persons[k];
            const auto& [bi, bn] = c.persons[*keeper_pos];
            const bool cc = persons[ci].confirmed;
            const bool bc = persons[bi].confirmed;
            if (cc != bc) {
                if (cc) keeper_pos = k;
                continue;
            }
            if (cn != bn) {
                if (cn > bn) keeper_pos = k;
                continue;
            }
            if (ci < bi) keeper_pos = k;
        }
        // A cluster made of faces alone gets a fresh random id, so such ids differ from run to
        // run.
        GroupPerson keeper(keeper_pos ? persons[c.persons[*keeper_pos].first].id : new_uuid_v4());
        for (size_t k = 0; k < c.persons.size(); ++k) {
            if (keeper_pos && k == *keeper_pos) continue;
            const auto& other = persons[c.persons[k].first];
            keeper.absorbed.push_back(other.id);
            // A person absorbed earlier hands on what it had absorbed.
            keeper.absorbed.insert(keeper.absorbed.end(), other.absorbed.begin(), other.absorbed.end());
        }
        for (const auto& f : c.faces)
            assignments.emplace_back(f, keeper.id);
        keeper.sum = std::move(c.sum);
        keeper.photos = std::move(c.photos);
        keeper.excluded = std::move(c.excluded);
        keeper.model_tag = c.model_tag;
        keeper.confirmed = c.confirmed;
        result.push_back(std::move(keeper));
    }
    // The pairs were collected cluster by cluster; this brings them back into the sorted order of
    // the faces.
    std::stable_sort(assignments.begin(), assignments.end(),
                     [&](const auto& a, const auto& b) { return order.at(a.first) < order.at(b.first); });
    // Replaced only now, because the loop above still reads ids, confirmations and absorbed lists
    // from the old persons.
    persons = std::move(result);
    return assignments;
}

}  // namespace corvane::core::faces::reference
