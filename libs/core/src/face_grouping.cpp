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

double dot(const std::vector<float>& a, const std::vector<float>& b) {
    double s = 0;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        s += static_cast<double>(a[i]) * b[i];
    return s;
}

struct Candidate {
    float sim = 0;
    uint32_t index = 0;
};

// Higher similarity first; equal similarities go to the lower index.
bool ranks_before(const Candidate& a, const Candidate& b) {
    return a.sim > b.sim || (a.sim == b.sim && a.index < b.index);
}

// Each cluster keeps its best few candidates, so a cluster whose partner was just joined finds its next one
// without looking at every other cluster again. The list is a true top slice of the cluster's candidates;
// when it runs dry before its candidates do, the cluster is searched in full once more.
constexpr size_t kNearList = 24;

struct Cluster {
    std::vector<std::pair<size_t, size_t>> persons;  // (index in the person list, photos at the start)
    std::vector<std::string> faces;
    std::optional<std::string> model_tag;
    std::set<std::string> photos;
    std::set<std::string> excluded;
    std::vector<uint32_t> person_ids;  // the string ids of `persons`, as indexes into the id table
    std::set<uint32_t> excluded_ids;   // `excluded` in the same numbering
    bool confirmed = false;
    bool alive = true;
    float limit = kBaseGroupThreshold;
    std::optional<size_t> partner;
    float partner_sim = 0;
    std::vector<Candidate> near;  // ordered by ranks_before
    bool near_complete = false;   // holds every candidate, not only the best
};

bool share_any(const std::set<std::string>& a, const std::set<std::string>& b) {
    const auto& small = a.size() <= b.size() ? a : b;
    const auto& large = a.size() <= b.size() ? b : a;
    return std::any_of(small.begin(), small.end(), [&](const std::string& s) { return large.contains(s); });
}

float threshold_of(const std::optional<std::string>& tag) {
    return tag ? same_person_threshold(*tag) : kBaseGroupThreshold;
}

// The prints' sums, one row of kPrintDim floats per cluster, side by side so that one cluster is compared
// with many in a single pass.
class SumTable {
  public:
    explicit SumTable(size_t rows) : data_(rows * kPrintDim, 0.0F) {}
    float* row(size_t i) { return data_.data() + i * kPrintDim; }
    const float* row(size_t i) const { return data_.data() + i * kPrintDim; }

  private:
    std::vector<float> data_;
};

// Dot products of one row against eight others. Each sum runs in double over the dimensions in order, exactly
// as a plain loop would; the eight run side by side only so that the processor overlaps them.
constexpr size_t kLanes = 8;

void dot_lanes(const float* a, const float* const* b, double* out) {
    double s[kLanes] = {};
    for (size_t k = 0; k < kPrintDim; ++k) {
        const double x = a[k];
        for (size_t m = 0; m < kLanes; ++m)
            s[m] += x * b[m][k];
    }
    std::copy_n(s, kLanes, out);
}

double dot1(const float* a, const float* b) {
    double s = 0;
    for (size_t k = 0; k < kPrintDim; ++k)
        s += static_cast<double>(a[k]) * b[k];
    return s;
}

class Grouper {
  public:
    Grouper(std::vector<Cluster>& clusters, SumTable& sums) : clusters_(clusters), sums_(sums) {
        for (size_t i = 0; i < clusters_.size(); ++i)
            live_.push_back(static_cast<uint32_t>(i));
    }

    // Single precision, as the threshold is: a similarity equal to it must not join.
    float similarity(double dot, size_t a, size_t b) const {
        const double na = static_cast<double>(std::max<size_t>(clusters_[a].photos.size(), 1));
        const double nb = static_cast<double>(std::max<size_t>(clusters_[b].photos.size(), 1));
        return static_cast<float>(dot / (na * nb));
    }

    static bool can_join(const Cluster& a, const Cluster& b) {
        if (a.confirmed && b.confirmed) return false;
        if (a.model_tag && b.model_tag && *a.model_tag != *b.model_tag) return false;
        if (share_any(a.photos, b.photos)) return false;
        // Person ids are few per cluster; the exclusion sets hold ids as text.
        for (const auto id : b.person_ids) {
            if (a.excluded_ids.contains(id)) return false;
        }
        for (const auto id : a.person_ids) {
            if (b.excluded_ids.contains(id)) return false;
        }
        return true;
    }

    // Similarities of cluster `a` with every other live cluster, in the order of `live_` (its own slot
    // holds nothing meaningful).
    void row_against_live(size_t a, std::vector<float>& out) const {
        out.resize(live_.size());
        const float* ra = sums_.row(a);
        size_t k = 0;
        double d[kLanes];
        const float* rows[kLanes];
        for (; k + kLanes <= live_.size(); k += kLanes) {
            for (size_t m = 0; m < kLanes; ++m)
                rows[m] = sums_.row(live_[k + m]);
            dot_lanes(ra, rows, d);
            for (size_t m = 0; m < kLanes; ++m)
                out[k + m] = similarity(d[m], a, live_[k + m]);
        }
        for (; k < live_.size(); ++k)
            out[k] = similarity(dot1(ra, sums_.row(live_[k])), a, live_[k]);
    }

    // Adds a candidate to a list being built; keeps the list short by dropping its tail now and then.
    static void offer(Cluster& c, Candidate cand) {
        c.near.push_back(cand);
        if (c.near.size() >= 2 * kNearList) {
            std::nth_element(c.near.begin(), c.near.begin() + kNearList - 1, c.near.end(), ranks_before);
            c.near.resize(kNearList);
            c.near_complete = false;
        }
    }

    static void finish_list(Cluster& c) {
        std::sort(c.near.begin(), c.near.end(), ranks_before);
        if (c.near.size() > kNearList) {
            c.near.resize(kNearList);
            c.near_complete = false;
        }
    }

    static void start_list(Cluster& c) {
        c.near.clear();
        c.near_complete = true;
    }

    void set_partner_from_list(Cluster& c) {
        if (c.near.empty()) {
            c.partner.reset();
            c.partner_sim = 0;
        } else {
            c.partner = c.near.front().index;
            c.partner_sim = c.near.front().sim;
        }
    }

    // Every pair once: each cluster's list and partner from scratch.
    void start() {
        for (auto& c : clusters_)
            start_list(c);
        std::vector<float> sims;
        for (size_t i = 0; i < clusters_.size(); ++i) {
            // Only the clusters after i: the pair's similarity serves both ends.
            const float* ri = sums_.row(i);
            size_t j = i + 1;
            double d[kLanes];
            const float* rows[kLanes];
            auto consider = [&](size_t b, double dot) {
                const float sim = similarity(dot, i, b);
                Cluster& ci = clusters_[i];
                Cluster& cb = clusters_[b];
                if (sim <= ci.limit && sim <= cb.limit) return;
                if (!can_join(ci, cb)) return;
                if (sim > ci.limit) offer(ci, {sim, static_cast<uint32_t>(b)});
                if (sim > cb.limit) offer(cb, {sim, static_cast<uint32_t>(i)});
            };
            for (; j + kLanes <= clusters_.size(); j += kLanes) {
                for (size_t m = 0; m < kLanes; ++m)
                    rows[m] = sums_.row(j + m);
                dot_lanes(ri, rows, d);
                for (size_t m = 0; m < kLanes; ++m)
                    consider(j + m, d[m]);
            }
            for (; j < clusters_.size(); ++j)
                consider(j, dot1(ri, sums_.row(j)));
        }
        for (auto& c : clusters_) {
            finish_list(c);
            set_partner_from_list(c);
        }
    }

    // A cluster searched in full against the live ones.
    void rescan(size_t a) {
        Cluster& ca = clusters_[a];
        start_list(ca);
        row_against_live(a, scratch_);
        for (size_t k = 0; k < live_.size(); ++k) {
            const size_t b = live_[k];
            if (b == a || scratch_[k] <= ca.limit) continue;
            if (!can_join(ca, clusters_[b])) continue;
            offer(ca, {scratch_[k], static_cast<uint32_t>(b)});
        }
        finish_list(ca);
    }

    std::optional<size_t> pick() const {
        std::optional<size_t> best;
        for (const auto i : live_) {
            const auto& c = clusters_[i];
            if (!c.partner) continue;
            if (!best || c.partner_sim > clusters_[*best].partner_sim) best = i;
        }
        return best;
    }

    void join(size_t survivor, size_t gone) {
        Cluster& s = clusters_[survivor];
        Cluster& g = clusters_[gone];
        float* rs = sums_.row(survivor);
        const float* rg = sums_.row(gone);
        for (size_t k = 0; k < kPrintDim; ++k)
            rs[k] += rg[k];
        s.photos.insert(g.photos.begin(), g.photos.end());
        s.excluded.insert(g.excluded.begin(), g.excluded.end());
        s.excluded_ids.insert(g.excluded_ids.begin(), g.excluded_ids.end());
        if (!s.model_tag) s.model_tag = g.model_tag;
        s.limit = threshold_of(s.model_tag);
        s.confirmed = s.confirmed || g.confirmed;
        s.persons.insert(s.persons.end(), g.persons.begin(), g.persons.end());
        s.person_ids.insert(s.person_ids.end(), g.person_ids.begin(), g.person_ids.end());
        s.faces.insert(s.faces.end(), g.faces.begin(), g.faces.end());
        g.alive = false;
        g.partner.reset();
        g.near.clear();
        live_.erase(std::find(live_.begin(), live_.end(), static_cast<uint32_t>(gone)));

        // One pass over the survivor's row serves its own new partner and every other cluster's update.
        row_against_live(survivor, scratch_);
        const std::vector<float> row = scratch_;
        start_list(s);
        std::vector<uint8_t> joinable(live_.size(), 0);
        for (size_t k = 0; k < live_.size(); ++k) {
            const size_t b = live_[k];
            if (b == survivor) continue;
            const float sim = row[k];
            if (sim <= s.limit && sim <= clusters_[b].limit) continue;
            joinable[k] = can_join(s, clusters_[b]) ? 1 : 0;
            if (joinable[k] && sim > s.limit) offer(s, {sim, static_cast<uint32_t>(b)});
        }
        finish_list(s);
        set_partner_from_list(s);

        const auto s32 = static_cast<uint32_t>(survivor);
        const auto g32 = static_cast<uint32_t>(gone);
        for (size_t k = 0; k < live_.size(); ++k) {
            const size_t b = live_[k];
            if (b == survivor) continue;
            Cluster& c = clusters_[b];
            const float sim = row[k];
            const bool candidate = joinable[k] && sim > c.limit;
            std::erase_if(c.near, [&](const Candidate& x) { return x.index == s32 || x.index == g32; });
            if (candidate) {
                const Candidate cand{sim, s32};
                if (c.near_complete || (!c.near.empty() && ranks_before(cand, c.near.back()))) {
                    c.near.insert(std::upper_bound(c.near.begin(), c.near.end(), cand, ranks_before), cand);
                    if (c.near.size() > kNearList) {
                        c.near.pop_back();
                        c.near_complete = false;
                    }
                }
            }
            if (c.near.empty() && !c.near_complete) rescan(b);
            if (c.partner && (*c.partner == survivor || *c.partner == gone)) {
                set_partner_from_list(c);
            } else if (candidate && (!c.partner || sim > c.partner_sim)) {
                c.partner = survivor;
                c.partner_sim = sim;
            }
        }
    }

    void run() {
        start();
        while (const auto i = pick()) {
            const size_t j = *clusters_[*i].partner;
            join(std::min(*i, j), std::max(*i, j));
        }
    }

  private:
    std::vector<Cluster>& clusters_;
    SumTable& sums_;
    std::vector<uint32_t> live_;
    std::vector<float> scratch_;
};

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

    // Person ids as small numbers; an excluded id that names no person in the list can never match one.
    std::unordered_map<std::string, uint32_t> id_table;
    for (const auto& p : persons)
        id_table.emplace(p.id, static_cast<uint32_t>(id_table.size()));
    auto ids_of = [&](const std::set<std::string>& names) {
        std::set<uint32_t> ids;
        for (const auto& n : names) {
            if (auto it = id_table.find(n); it != id_table.end()) ids.insert(it->second);
        }
        return ids;
    };

    std::vector<Cluster> clusters;
    clusters.reserve(persons.size() + faces.size());
    SumTable sums(persons.size() + faces.size());
    for (size_t i = 0; i < persons.size(); ++i) {
        const auto& p = persons[i];
        Cluster c;
        std::copy_n(p.sum.begin(), std::min(p.sum.size(), kPrintDim), sums.row(clusters.size()));
        c.persons = {{i, p.photos.size()}};
        c.person_ids = {id_table.at(p.id)};
        c.model_tag = p.model_tag;
        c.limit = threshold_of(c.model_tag);
        c.photos = p.photos;
        c.excluded = p.excluded;
        c.excluded_ids = ids_of(p.excluded);
        c.confirmed = p.confirmed;
        clusters.push_back(std::move(c));
    }
    for (const auto& f : faces) {
        Cluster c;
        std::copy_n(f.print.begin(), std::min(f.print.size(), kPrintDim), sums.row(clusters.size()));
        c.faces = {f.face_id};
        c.model_tag = f.model_tag;
        c.limit = threshold_of(c.model_tag);
        c.photos = {f.asset_id};
        if (auto it = exclusions.find(f.face_id); it != exclusions.end()) {
            c.excluded = it->second;
            c.excluded_ids = ids_of(it->second);
        }
        clusters.push_back(std::move(c));
    }
    Grouper(clusters, sums).run();

    std::vector<GroupPerson> result;
    std::vector<std::pair<std::string, std::string>> assignments;
    for (size_t index = 0; index < clusters.size(); ++index) {
        auto& c = clusters[index];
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
        keeper.sum.assign(sums.row(index), sums.row(index) + kPrintDim);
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
