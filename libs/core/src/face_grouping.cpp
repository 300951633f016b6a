// Grouping faces into people (average-linkage clustering over print sums) and merging people whose
// clothing matches within an hour.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/faces.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::faces {

void GroupPerson::add_with_model(const std::string& asset_id, const std::vector<float>& print,
                                 const std::string& tag) {
    for (size_t i = 0; i < sum.size() && i < print.size(); ++i)
        sum[i] += print[i];
    photos.insert(asset_id);
    if (!model_tag) model_tag = tag;
}

namespace {

void normalise(std::vector<float>& v) {
    double s = 0;
    for (const float x : v)
        s += static_cast<double>(x) * x;
    if (s > 0) {
        const auto n = static_cast<float>(std::sqrt(s));
        for (float& x : v)
            x /= n;
    }
}

struct Cluster {
    std::vector<float> sum;
    std::vector<std::pair<size_t, size_t>> persons;  // (index in the person list, photos at the start)
    std::vector<std::string> faces;
    std::optional<std::string> model_tag;
    std::set<std::string> photos;
    std::set<std::string> excluded;
    bool confirmed = false;
    bool alive = true;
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
    const double na = static_cast<double>(std::max<size_t>(a.photos.size(), 1));
    const double nb = static_cast<double>(std::max<size_t>(b.photos.size(), 1));
    return static_cast<float>(dot(a.sum, b.sum) / (na * nb));
}

float threshold(const Cluster& c) {
    return c.model_tag ? same_person_threshold(*c.model_tag) : kBaseGroupThreshold;
}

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
        if (sim <= limit || (ca.partner && sim <= ca.partner_sim)) continue;
        if (!can_join(ca, clusters[b], persons)) continue;
        {
            ca.partner = b;
            ca.partner_sim = sim;
        }
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> group_faces(std::vector<GroupPerson>& persons,
                                                             std::vector<GroupFace> faces,
                                                             const ExclusionMap& exclusions) {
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
        c.sum.resize(kPrintDim, 0.0F);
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
            if (!pick || c.partner_sim > clusters[*pick].partner_sim) pick = i;
        }
        if (!pick) break;
        const size_t i = *pick;
        const size_t j = *clusters[i].partner;
        const size_t survivor = std::min(i, j);
        const size_t gone = std::max(i, j);
        Cluster& s = clusters[survivor];
        Cluster& g = clusters[gone];
        for (size_t k = 0; k < kPrintDim; ++k)
            s.sum[k] += g.sum[k];
        s.photos.insert(g.photos.begin(), g.photos.end());
        s.excluded.insert(g.excluded.begin(), g.excluded.end());
        if (!s.model_tag) s.model_tag = g.model_tag;
        s.confirmed = s.confirmed || g.confirmed;
        s.persons.insert(s.persons.end(), g.persons.begin(), g.persons.end());
        s.faces.insert(s.faces.end(), g.faces.begin(), g.faces.end());
        g.alive = false;
        g.partner.reset();
        find_partner(clusters, survivor, persons);
        for (size_t k = 0; k < clusters.size(); ++k) {
            Cluster& c = clusters[k];
            if (k == survivor || !c.alive) continue;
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
    std::stable_sort(assignments.begin(), assignments.end(),
                     [&](const auto& a, const auto& b) { return order.at(a.first) < order.at(b.first); });
    persons = std::move(result);
    return assignments;
}

namespace {

// The session's persons ordered by creation, each with the confirmed flag.
struct StoredPerson {
    std::string id;
    bool confirmed = false;
};

Result<std::vector<StoredPerson>> read_persons(db::Connection& conn, const std::string& session_id) {
    CV_ASSIGN(
        auto stmt,
        conn.prepare("SELECT p.id, (p.label IS NOT NULL "
                     "OR EXISTS (SELECT 1 FROM face_prints f WHERE f.person_id = p.id AND f.manual = 1) "
                     "OR EXISTS (SELECT 1 FROM face_exclusions e WHERE e.person_id = p.id)) "
                     "FROM persons p WHERE p.session_id = ? ORDER BY p.created_at, p.id"));
    stmt.bind(1, session_id);
    return db::collect_rows(stmt, [](db::Statement& s) -> Result<StoredPerson> {
        auto row = s.row();
        StoredPerson p{row.text(0), row.i64(1) != 0};
        CV_TRY(row.status());
        return p;
    });
}

Status run_bound(db::Connection& conn, const char* sql, const std::string& a, const std::string& b) {
    CV_ASSIGN(auto stmt, conn.prepare(sql));
    stmt.bind(1, a).bind(2, b);
    return stmt.run();
}

Status delete_person(db::Connection& conn, const std::string& id) {
    CV_ASSIGN(auto stmt, conn.prepare("DELETE FROM persons WHERE id = ?"));
    stmt.bind(1, id);
    return stmt.run();
}

}  // namespace

Result<uint32_t> regroup_session(db::Connection& conn, const std::string& session_id) {
    return db::transaction(conn, [&]() -> Result<uint32_t> {
        ExclusionMap exclusions;
        {
            CV_ASSIGN(auto stmt, conn.prepare("SELECT e.face_id, e.person_id FROM face_exclusions e "
                                              "JOIN persons p ON p.id = e.person_id WHERE p.session_id = ?"));
            stmt.bind(1, session_id);
            while (true) {
                CV_ASSIGN(const bool more, stmt.step());
                if (!more) break;
                auto row = stmt.row();
                auto face = row.text(0);
                auto person = row.text(1);
                CV_TRY(row.status());
                exclusions[face].insert(std::move(person));
            }
        }
        struct Member {
            std::string face_id;
            std::string asset_id;
            std::vector<float> print;
            std::string tag;
        };
        std::vector<GroupFace> to_place;
        std::unordered_map<std::string, std::vector<Member>> members;
        {
            CV_ASSIGN(
                auto stmt,
                conn.prepare("SELECT f.id, f.asset_id, f.size_px, f.embedding, f.person_id, f.manual, "
                             "f.model_tag FROM face_prints f JOIN assets a ON a.id = f.asset_id "
                             "WHERE f.embedding IS NOT NULL AND a.status != 'missing' AND f.asset_id IN "
                             "(SELECT asset_id FROM session_assets WHERE session_id = ?)"));
            stmt.bind(1, session_id);
            while (true) {
                CV_ASSIGN(const bool more, stmt.step());
                if (!more) break;
                auto row = stmt.row();
                auto id = row.text(0);
                auto asset = row.text(1);
                const float size = row.f32(2);
                auto blob = row.blob(3);
                auto person = row.opt_text(4);
                const int64_t manual = row.i64(5);
                auto tag = row.opt_text(6).value_or(std::string(kDefaultModelTag));
                CV_TRY(row.status());
                if (blob.size() != kPrintBytes) continue;
                auto print = decode_floats(blob);
                normalise(print);
                if (!person) {
                    if (size >= kMinGroupFacePx && manual == 0) {
                        to_place.push_back(
                            {std::move(id), std::move(asset), std::move(print), std::move(tag), size});
                    }
                } else {
                    members[*person].push_back(
                        {std::move(id), std::move(asset), std::move(print), std::move(tag)});
                }
            }
        }
        if (to_place.empty()) return uint32_t{0};

        CV_ASSIGN(auto stored, read_persons(conn, session_id));
        std::vector<GroupPerson> persons;
        std::set<std::string> known;
        for (const auto& sp : stored) {
            GroupPerson gp(sp.id);
            gp.confirmed = sp.confirmed;
            if (auto it = members.find(sp.id); it != members.end()) {
                for (const auto& m : it->second) {
                    gp.add_with_model(m.asset_id, m.print, m.tag);
                    if (auto ex = exclusions.find(m.face_id); ex != exclusions.end()) {
                        gp.excluded.insert(ex->second.begin(), ex->second.end());
                    }
                }
            }
            known.insert(sp.id);
            persons.push_back(std::move(gp));
        }
        auto assignments = group_faces(persons, std::move(to_place), exclusions);

        const int64_t now = now_ms();
        CV_ASSIGN(auto insert, conn.prepare("INSERT INTO persons (id, session_id, label, created_at) "
                                            "VALUES (?, ?, NULL, ?)"));
        for (const auto& p : persons) {
            if (known.contains(p.id)) continue;
            CV_TRY(insert.reset());
            insert.bind(1, p.id).bind(2, session_id).bind(3, now);
            CV_TRY(insert.run());
        }
        for (const auto& p : persons) {
            for (const auto& gone : p.absorbed) {
                CV_TRY(run_bound(conn, "UPDATE face_prints SET person_id = ?1 WHERE person_id = ?2", p.id,
                                 gone));
                CV_TRY(delete_person(conn, gone));
            }
        }
        CV_ASSIGN(auto assign, conn.prepare("UPDATE face_prints SET person_id = ? WHERE id = ?"));
        for (const auto& [face, person] : assignments) {
            CV_TRY(assign.reset());
            assign.bind(1, person).bind(2, face);
            CV_TRY(assign.run());
        }
        CV_ASSIGN(auto sweep,
                  conn.prepare("DELETE FROM persons WHERE session_id = ? AND label IS NULL AND NOT EXISTS "
                               "(SELECT 1 FROM face_prints f WHERE f.person_id = persons.id)"));
        sweep.bind(1, session_id);
        CV_TRY(sweep.run());
        return static_cast<uint32_t>(assignments.size());
    });
}

std::vector<std::pair<std::string, std::string>> merge_by_context(std::vector<ContextPerson>& persons,
                                                                  const ExclusionPairs& exclusions) {
    const size_t n = persons.size();
    struct Acc {
        float face = 0;
        float context = 0;
        uint32_t count = 0;
    };
    std::vector<Acc> table(n * n);
    auto at = [&](size_t p, size_t q) -> Acc& { return table[p * n + q]; };

    struct Ref {
        size_t person;
        const ContextFace* face;
    };
    std::vector<Ref> refs;
    for (size_t p = 0; p < n; ++p) {
        for (const auto& f : persons[p].faces) {
            if (f.context) refs.push_back({p, &f});
        }
    }
    std::stable_sort(refs.begin(), refs.end(),
                     [](const Ref& a, const Ref& b) { return a.face->created_at < b.face->created_at; });
    for (size_t a = 0; a < refs.size(); ++a) {
        for (size_t b = a + 1; b < refs.size(); ++b) {
            const ContextFace& fa = *refs[a].face;
            const ContextFace& fb = *refs[b].face;
            if (fb.created_at - fa.created_at > kContextWindowMs) break;
            if (refs[a].person == refs[b].person || fa.model_tag != fb.model_tag) continue;
            const auto face_sim = static_cast<float>(dot(fa.print, fb.print));
            float ctx = 0;
            const size_t bins = std::min(fa.context->size(), fb.context->size());
            for (size_t k = 0; k < bins; ++k)
                ctx += std::min((*fa.context)[k], (*fb.context)[k]);
            for (auto [p, q] :
                 {std::pair{refs[a].person, refs[b].person}, std::pair{refs[b].person, refs[a].person}}) {
                at(p, q).face += face_sim;
                at(p, q).context += ctx;
                at(p, q).count += 1;
            }
        }
    }
    std::vector<std::set<std::string>> photos(n);
    for (size_t p = 0; p < n; ++p) {
        for (const auto& f : persons[p].faces)
            photos[p].insert(f.asset_id);
    }
    std::vector<bool> alive(n, true);
    std::vector<std::pair<std::string, std::string>> merges;
    while (true) {
        std::optional<std::pair<size_t, size_t>> chosen;
        float best = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!alive[i]) continue;
            for (size_t j = i + 1; j < n; ++j) {
                if (!alive[j]) continue;
                const Acc& acc = at(i, j);
                if (acc.count == 0) continue;
                const float mc = acc.context / static_cast<float>(acc.count);
                const float mf = acc.face / static_cast<float>(acc.count);
                if (mc < kMinContextSimilarity || mf < kMinContextFaceSimilarity) continue;
                if (persons[i].confirmed && persons[j].confirmed) continue;
                if (share_any(photos[i], photos[j])) continue;
                if (exclusions.contains({persons[i].id, persons[j].id}) ||
                    exclusions.contains({persons[j].id, persons[i].id})) {
                    continue;
                }
                const float score = mf + mc;
                if (!chosen || score > best) {
                    chosen = {i, j};
                    best = score;
                }
            }
        }
        if (!chosen) break;
        const auto [i, j] = *chosen;
        size_t keeper = i;
        if (persons[j].confirmed) {
            keeper = j;
        } else if (persons[i].confirmed) {
            keeper = i;
        } else if (persons[j].faces.size() > persons[i].faces.size()) {
            keeper = j;
        }
        const size_t gone = keeper == i ? j : i;
        auto& kf = persons[keeper].faces;
        auto& gf = persons[gone].faces;
        kf.insert(kf.end(), std::make_move_iterator(gf.begin()), std::make_move_iterator(gf.end()));
        gf.clear();
        photos[keeper].insert(photos[gone].begin(), photos[gone].end());
        for (size_t k = 0; k < n; ++k) {
            at(keeper, k).face += at(gone, k).face;
            at(keeper, k).context += at(gone, k).context;
            at(keeper, k).count += at(gone, k).count;
        }
        at(keeper, keeper) = Acc{};
        for (size_t k = 0; k < n; ++k)
            at(k, keeper) = at(keeper, k);
        alive[gone] = false;
        merges.emplace_back(persons[gone].id, persons[keeper].id);
    }
    return merges;
}

Result<uint32_t> merge_people_by_context(db::Connection& conn, const std::string& session_id) {
    return db::transaction(conn, [&]() -> Result<uint32_t> {
        CV_ASSIGN(auto stored, read_persons(conn, session_id));
        std::vector<ContextPerson> persons;
        std::unordered_map<std::string, size_t> index;
        for (const auto& sp : stored) {
            index.emplace(sp.id, persons.size());
            persons.push_back({sp.id, {}, sp.confirmed});
        }
        {
            CV_ASSIGN(auto stmt,
                      conn.prepare("SELECT f.person_id, f.asset_id, a.created_at, f.embedding, f.context, "
                                   "f.model_tag FROM face_prints f JOIN assets a ON a.id = f.asset_id "
                                   "JOIN persons p ON p.id = f.person_id WHERE p.session_id = ? "
                                   "AND a.status != 'missing' AND f.embedding IS NOT NULL"));
            stmt.bind(1, session_id);
            while (true) {
                CV_ASSIGN(const bool more, stmt.step());
                if (!more) break;
                auto row = stmt.row();
                auto person = row.text(0);
                ContextFace face;
                face.asset_id = row.text(1);
                face.created_at = row.i64(2);
                auto print = row.blob(3);
                auto context = row.opt_blob(4);
                face.model_tag = row.opt_text(5).value_or(std::string(kDefaultModelTag));
                CV_TRY(row.status());
                auto it = index.find(person);
                if (it == index.end() || print.size() != kPrintBytes) continue;
                face.print = decode_floats(print);
                normalise(face.print);
                if (context && context->size() == kContextBytes) face.context = decode_floats(*context);
                persons[it->second].faces.push_back(std::move(face));
            }
        }
        ExclusionPairs exclusions;
        {
            CV_ASSIGN(auto stmt, conn.prepare("SELECT e.person_id, f.person_id FROM face_exclusions e "
                                              "JOIN persons p ON p.id = e.person_id "
                                              "JOIN face_prints f ON f.id = e.face_id "
                                              "WHERE p.session_id = ? AND f.person_id IS NOT NULL"));
            stmt.bind(1, session_id);
            while (true) {
                CV_ASSIGN(const bool more, stmt.step());
                if (!more) break;
                auto row = stmt.row();
                auto excluded = row.text(0);
                auto current = row.text(1);
                CV_TRY(row.status());
                exclusions.emplace(std::move(excluded), std::move(current));
            }
        }
        const auto merges = merge_by_context(persons, exclusions);
        for (const auto& [gone, keeper] : merges) {
            CV_TRY(
                run_bound(conn, "UPDATE face_prints SET person_id = ?1 WHERE person_id = ?2", keeper, gone));
            CV_TRY(delete_person(conn, gone));
        }
        return static_cast<uint32_t>(merges.size());
    });
}

}  // namespace corvane::core::faces
