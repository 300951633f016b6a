#include "corvane/core/face_grouping.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "corvane/core/db/repository/face_repository.hpp"
#include "corvane/core/db/repository/person_repository.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/time.hpp"
#include "corvane/core/uuid.hpp"

namespace corvane::core::faces {

float same_person_threshold(std::string_view model_tag) {
    // The platform framework's prints on macOS separate people at 0.78. Our own 128-value network on
    // Linux puts even strangers above 0.8, so its clusters join only above its own calibrated cosine
    // (the same figure as the face-print provider's threshold).
    if (model_tag == "apple_vision_v3") return 0.78F;
    if (model_tag == "dlib_face_resnet_v1") return 0.935F;
    return kBaseGroupThreshold;
}

float context_face_floor(std::string_view model_tag) {
    // Our own network puts strangers 0.75..0.96 alike (median 0.86), so 0.4 held no one apart and
    // people in the same clothes or before the same plain wall became one. Measured on 46 real faces
    // from Debian packages (38 people), each shot again with camera-like edits, grouped as a scan
    // groups them: the people that grouping leaves apart, pair by pair, average 0.77..0.924 over their
    // faces when they are two people, and 0.917..0.925 when grouping split one person. The floor
    // sits between the strangers' highest mean and the grouping's own 0.935, so that the merge only
    // joins what is almost alike enough to group; the people's pairwise precision went from 0.35 to
    // 0.97, recall from 0.998 to 0.990.
    if (model_tag == "dlib_face_resnet_v1") return 0.93F;
    return kMinContextFaceSimilarity;
}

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

// The prints' sums in blocks of kBlock clusters, each block laid out dimension by dimension (dimension 0 of
// its clusters side by side, then dimension 1, ...), so that one cluster is compared with a whole block in
// plain loops over contiguous floats that the compiler turns into vector code. Clusters sit in slots in
// ascending order of their index; the clusters merged away are squeezed out now and then, so that a pass
// spends little of its time on them.
constexpr size_t kBlock = 8;

// Quick dot products of one row with the kBlock clusters of a block, in single precision and in two
// interleaved halves: only good for ruling pairs out, within the bound of kQuickError.
void quick_block_dots(const float* a, const float* block, float* out) {
    float even[kBlock] = {};
    float odd[kBlock] = {};
    for (size_t k = 0; k < kPrintDim; k += 2) {
        const float x = a[k];
        const float y = a[k + 1];
        const float* column = block + k * kBlock;
        for (size_t m = 0; m < kBlock; ++m)
            even[m] += x * column[m];
        for (size_t m = 0; m < kBlock; ++m)
            odd[m] += y * column[kBlock + m];
    }
    for (size_t m = 0; m < kBlock; ++m)
        out[m] = even[m] + odd[m];
}

// A single-precision sum of kPrintDim products, in any order, is off by at most
// kPrintDim * 2^-24 / (1 - kPrintDim * 2^-24) (about 7.7e-6) times the product of the two rows' lengths. The
// figure here is more than twice that, so that it also covers the rounding of the bound's own arithmetic and
// of the exact sum it stands in for.
constexpr double kQuickError = 2e-5;
static_assert(kPrintDim * 0x1p-24 < kQuickError / 2);

class SumTable {
  public:
    explicit SumTable(size_t rows)
        : data_(blocks_for(rows) * kBlock * kPrintDim, 0.0F), cluster_at_(rows), slot_of_(rows) {
        for (size_t i = 0; i < rows; ++i) {
            cluster_at_[i] = static_cast<uint32_t>(i);
            slot_of_[i] = static_cast<uint32_t>(i);
        }
    }

    size_t slots() const { return cluster_at_.size(); }
    // The slots rounded up to whole blocks: the length of what `dots` writes.
    size_t padded_slots() const { return blocks_for(slots()) * kBlock; }
    size_t cluster_at(size_t slot) const { return cluster_at_[slot]; }

    // The first `count` values (at most kPrintDim) of a cluster's sum; the rest are zero.
    void set(size_t cluster, const float* values, size_t count) {
        const size_t slot = slot_of_[cluster];
        float* base = block(slot);
        for (size_t k = 0; k < kPrintDim; ++k)
            base[k * kBlock + slot % kBlock] = k < count ? values[k] : 0.0F;
    }

    void get(size_t cluster, float* out) const {
        const size_t slot = slot_of_[cluster];
        const float* base = block(slot);
        for (size_t k = 0; k < kPrintDim; ++k)
            out[k] = base[k * kBlock + slot % kBlock];
    }

    // Adds the sum of `from` to the sum of `to`, value by value.
    void add(size_t to, size_t from) {
        const size_t st = slot_of_[to];
        const size_t sf = slot_of_[from];
        float* bt = block(st);
        const float* bf = block(sf);
        for (size_t k = 0; k < kPrintDim; ++k)
            bt[k * kBlock + st % kBlock] += bf[k * kBlock + sf % kBlock];
    }

    // Quick dot products of `a` with every slot from the block holding `first_slot` on, written at out[slot].
    void quick_dots(const float* a, size_t first_slot, float* out) const {
        for (size_t b = first_slot / kBlock; b < blocks_for(slots()); ++b)
            quick_block_dots(a, data_.data() + b * kBlock * kPrintDim, out + b * kBlock);
    }

    // The dot product of `a` with a cluster's sum, in double over the dimensions in order, as a plain loop
    // over two rows gives it.
    double dot(const float* a, size_t cluster) const {
        const size_t slot = slot_of_[cluster];
        const float* base = block(slot) + slot % kBlock;
        double s = 0;
        for (size_t k = 0; k < kPrintDim; ++k)
            s += static_cast<double>(a[k]) * base[k * kBlock];
        return s;
    }

    // The length of a cluster's sum, rounded up a little.
    double length(size_t cluster) const {
        float row[kPrintDim];
        get(cluster, row);
        double s = 0;
        for (const float v : row)
            s += static_cast<double>(v) * v;
        return std::sqrt(s) * (1 + 1e-9) + 1e-30;
    }

    // Keeps only these clusters, in this order.
    void keep(const std::vector<uint32_t>& clusters) {
        std::vector<float> fresh(blocks_for(clusters.size()) * kBlock * kPrintDim, 0.0F);
        float row[kPrintDim];
        for (size_t slot = 0; slot < clusters.size(); ++slot) {
            get(clusters[slot], row);
            float* base = fresh.data() + slot / kBlock * kBlock * kPrintDim;
            for (size_t k = 0; k < kPrintDim; ++k)
                base[k * kBlock + slot % kBlock] = row[k];
        }
        data_ = std::move(fresh);
        cluster_at_ = clusters;
        for (size_t slot = 0; slot < clusters.size(); ++slot)
            slot_of_[clusters[slot]] = static_cast<uint32_t>(slot);
    }

  private:
    static size_t blocks_for(size_t rows) { return (rows + kBlock - 1) / kBlock; }
    float* block(size_t slot) { return data_.data() + slot / kBlock * kBlock * kPrintDim; }
    const float* block(size_t slot) const { return data_.data() + slot / kBlock * kBlock * kPrintDim; }

    std::vector<float> data_;
    std::vector<uint32_t> cluster_at_;  // by slot
    std::vector<uint32_t> slot_of_;     // by cluster; meaningless for a cluster no longer kept
};

// Below every limit: what a similarity ruled out by the quick dot product is taken as.
constexpr float kRuledOut = -std::numeric_limits<float>::infinity();
// Below every similarity a partner can have (they all exceed a limit).
constexpr float kNoPartner = -std::numeric_limits<float>::infinity();

class Grouper {
  public:
    Grouper(std::vector<Cluster>& clusters, SumTable& sums)
        : clusters_(clusters),
          sums_(sums),
          holders_(clusters.size()),
          lengths_(clusters.size()),
          weights_(clusters.size()),
          limits_(clusters.size()),
          alive_(clusters.size(), 1),
          touched_(clusters.size(), 0),
          best_(clusters.size(), kNoPartner),
          live_count_(clusters.size()) {
        for (size_t i = 0; i < clusters_.size(); ++i) {
            lengths_[i] = sums_.length(i);
            weigh(i);
        }
    }

    void weigh(size_t c) {
        weights_[c] = static_cast<double>(std::max<size_t>(clusters_[c].photos.size(), 1));
        limits_[c] = clusters_[c].limit;
    }

    // Single precision, as the threshold is: a similarity equal to it must not join.
    float similarity(double dot, size_t a, size_t b) const {
        return static_cast<float>(dot / (weights_[a] * weights_[b]));
    }

    // The similarity of `a` (whose sum is `ra`) and `b` from the quick dot product when that rules out its
    // exceeding the lower of their two limits, then a value at or below both; else exactly.
    float similarity_from_quick(float quick, size_t a, const float* ra, size_t b) const {
        const double upper = (static_cast<double>(quick) + kQuickError * lengths_[a] * lengths_[b]) /
                             (weights_[a] * weights_[b]);
        if (upper < static_cast<double>(std::min(limits_[a], limits_[b]))) return kRuledOut;
        return similarity(sums_.dot(ra, b), a, b);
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

    // Similarities of cluster `a` with the cluster in every slot, by slot; the slots of merged-away clusters
    // and `a`'s own hold nothing meaningful.
    void row_against_live(size_t a, std::vector<float>& out) {
        float ra[kPrintDim];
        sums_.get(a, ra);
        quick_.resize(sums_.padded_slots());
        sums_.quick_dots(ra, 0, quick_.data());
        out.assign(sums_.slots(), kRuledOut);
        for (size_t slot = 0; slot < sums_.slots(); ++slot) {
            const size_t b = sums_.cluster_at(slot);
            if (alive_[b] && b != a) out[slot] = similarity_from_quick(quick_[slot], a, ra, b);
        }
    }

    // Adds a candidate to a list being built; keeps the list short by dropping its tail now and then. The
    // candidate learns who holds it, so that its joining later edits only those lists.
    void offer(size_t owner, Candidate cand) {
        Cluster& c = clusters_[owner];
        c.near.push_back(cand);
        holders_[cand.index].push_back(static_cast<uint32_t>(owner));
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

    void set_partner_from_list(size_t i) {
        Cluster& c = clusters_[i];
        if (c.near.empty()) {
            c.partner.reset();
            c.partner_sim = 0;
            best_[i] = kNoPartner;
        } else {
            c.partner = c.near.front().index;
            c.partner_sim = c.near.front().sim;
            best_[i] = c.partner_sim;
        }
    }

    // Every pair once: each cluster's list and partner from scratch.
    void start() {
        for (auto& c : clusters_)
            start_list(c);
        quick_.resize(sums_.padded_slots());
        float ri[kPrintDim];
        for (size_t i = 0; i < clusters_.size(); ++i) {
            // Only the clusters after i: the pair's similarity serves both ends.
            sums_.get(i, ri);
            sums_.quick_dots(ri, i + 1, quick_.data());
            Cluster& ci = clusters_[i];
            for (size_t j = i + 1; j < clusters_.size(); ++j) {
                const float sim = similarity_from_quick(quick_[j], i, ri, j);
                Cluster& cj = clusters_[j];
                if (sim <= ci.limit && sim <= cj.limit) continue;
                if (!can_join(ci, cj)) continue;
                if (sim > ci.limit) offer(i, {sim, static_cast<uint32_t>(j)});
                if (sim > cj.limit) offer(j, {sim, static_cast<uint32_t>(i)});
            }
        }
        for (size_t i = 0; i < clusters_.size(); ++i) {
            finish_list(clusters_[i]);
            set_partner_from_list(i);
        }
    }

    // A cluster searched in full against the live ones.
    void rescan(size_t a) {
        Cluster& ca = clusters_[a];
        start_list(ca);
        row_against_live(a, rescan_row_);
        for (size_t slot = 0; slot < sums_.slots(); ++slot) {
            const size_t b = sums_.cluster_at(slot);
            if (rescan_row_[slot] <= ca.limit || b == a) continue;
            if (!can_join(ca, clusters_[b])) continue;
            offer(a, {rescan_row_[slot], static_cast<uint32_t>(b)});
        }
        finish_list(ca);
    }

    // The live cluster with the most similar partner; equal similarities go to the lower index.
    std::optional<size_t> pick() const {
        std::optional<size_t> best;
        float best_sim = kNoPartner;
        for (size_t slot = 0; slot < sums_.slots(); ++slot) {
            const size_t i = sums_.cluster_at(slot);
            if (best_[i] > best_sim) {
                best = i;
                best_sim = best_[i];
            }
        }
        return best;
    }

    // Squeezes the merged-away clusters out of the table once they fill a quarter of it.
    void compact_if_sparse() {
        if (sums_.slots() <= 4 * kBlock || live_count_ * 4 >= sums_.slots() * 3) return;
        std::vector<uint32_t> kept;
        kept.reserve(live_count_);
        for (size_t slot = 0; slot < sums_.slots(); ++slot) {
            const size_t c = sums_.cluster_at(slot);
            if (alive_[c]) kept.push_back(static_cast<uint32_t>(c));
        }
        sums_.keep(kept);
    }

    void join(size_t survivor, size_t gone) {
        Cluster& s = clusters_[survivor];
        Cluster& g = clusters_[gone];
        sums_.add(survivor, gone);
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
        alive_[gone] = 0;
        g.partner.reset();
        best_[gone] = kNoPartner;
        g.near.clear();
        --live_count_;
        lengths_[survivor] = sums_.length(survivor);
        weigh(survivor);
        ++stamp_;

        // Neither of the two is anyone's candidate as it was; only the lists that held one change. A holder
        // may be named more than once or no longer hold it: the erase is then a no-op.
        const auto s32 = static_cast<uint32_t>(survivor);
        const auto g32 = static_cast<uint32_t>(gone);
        for (const auto x : {survivor, gone}) {
            for (const auto h : holders_[x]) {
                if (h == survivor || !alive_[h]) continue;
                touched_[h] = stamp_;
                std::erase_if(clusters_[h].near,
                              [&](const Candidate& c) { return c.index == s32 || c.index == g32; });
            }
            holders_[x].clear();
        }
        compact_if_sparse();

        // One pass over the survivor's row serves its own new partner and every other cluster's update.
        row_against_live(survivor, row_);
        start_list(s);
        joinable_.assign(sums_.slots(), 0);
        // The survivor's own slot and those of merged-away clusters hold kRuledOut.
        for (size_t slot = 0; slot < sums_.slots(); ++slot) {
            const float sim = row_[slot];
            if (sim == kRuledOut) continue;
            const size_t b = sums_.cluster_at(slot);
            if (sim <= s.limit && sim <= limits_[b]) continue;
            joinable_[slot] = can_join(s, clusters_[b]) ? 1 : 0;
            if (joinable_[slot] && sim > s.limit) offer(survivor, {sim, static_cast<uint32_t>(b)});
        }
        finish_list(s);
        set_partner_from_list(survivor);

        // A cluster that held neither of the two and is not a candidate of the survivor keeps its list and
        // partner as they are: only the others are looked at.
        for (size_t slot = 0; slot < sums_.slots(); ++slot) {
            const size_t b = sums_.cluster_at(slot);
            if (!joinable_[slot] && touched_[b] != stamp_) continue;
            if (b == survivor || !alive_[b]) continue;
            Cluster& c = clusters_[b];
            const float sim = row_[slot];
            const bool candidate = joinable_[slot] && sim > c.limit;
            if (candidate) {
                const Candidate cand{sim, s32};
                if (c.near_complete || (!c.near.empty() && ranks_before(cand, c.near.back()))) {
                    c.near.insert(std::upper_bound(c.near.begin(), c.near.end(), cand, ranks_before), cand);
                    holders_[survivor].push_back(static_cast<uint32_t>(b));
                    if (c.near.size() > kNearList) {
                        c.near.pop_back();
                        c.near_complete = false;
                    }
                }
            }
            if (c.near.empty() && !c.near_complete) rescan(b);
            if (c.partner && (*c.partner == survivor || *c.partner == gone)) {
                set_partner_from_list(b);
            } else if (candidate && (!c.partner || sim > c.partner_sim)) {
                c.partner = survivor;
                c.partner_sim = sim;
                best_[b] = sim;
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
    // By cluster: the clusters whose list took it as a candidate (some since dropped it).
    std::vector<std::vector<uint32_t>> holders_;
    // By cluster, side by side so that a pass over every slot stays in the cache: the length of the sum, the
    // photos (at least one), the limit, whether it is still live, and the last join that edited its list.
    std::vector<double> lengths_;
    std::vector<double> weights_;
    std::vector<float> limits_;
    std::vector<uint8_t> alive_;
    std::vector<uint32_t> touched_;
    // By cluster: the partner's similarity, kNoPartner for a cluster without one or merged away.
    std::vector<float> best_;
    uint32_t stamp_ = 0;
    size_t live_count_;
    std::vector<float> quick_;
    std::vector<float> row_;
    std::vector<float> rescan_row_;
    std::vector<uint8_t> joinable_;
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
        auto& p = persons[i];
        Cluster c;
        sums.set(clusters.size(), p.sum.data(), std::min(p.sum.size(), kPrintDim));
        c.persons = {{i, p.photos.size()}};
        c.person_ids = {id_table.at(p.id)};
        c.model_tag = p.model_tag;
        c.limit = threshold_of(c.model_tag);
        // The person list is replaced by the result; from here on only its ids, flags and absorbed lists are
        // read, so the sets move over rather than being copied (a grown shoot holds thousands of photos).
        c.photos = std::move(p.photos);
        c.excluded_ids = ids_of(p.excluded);
        c.excluded = std::move(p.excluded);
        c.confirmed = p.confirmed;
        clusters.push_back(std::move(c));
    }
    for (const auto& f : faces) {
        Cluster c;
        sums.set(clusters.size(), f.print.data(), std::min(f.print.size(), kPrintDim));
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
        keeper.sum.assign(kPrintDim, 0.0F);
        sums.get(index, keeper.sum.data());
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

Result<uint32_t> regroup_session(db::Connection& conn, const std::string& session_id) {
    return db::transaction(conn, [&]() -> Result<uint32_t> {
        ExclusionMap exclusions;
        {
            CV_ASSIGN(auto pairs, db::FaceRepository::face_exclusions(conn, session_id));
            for (auto& [face, person] : pairs)
                exclusions[face].insert(std::move(person));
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
            CV_ASSIGN(auto prints, db::FaceRepository::grouping_prints(conn, session_id));
            for (auto& stored : prints) {
                if (stored.embedding.size() != kPrintBytes) continue;
                auto print = decode_floats(stored.embedding);
                normalise(print);
                if (!stored.person_id) {
                    if (stored.size_px >= kMinGroupFacePx && stored.manual == 0) {
                        to_place.push_back({std::move(stored.id), std::move(stored.asset_id),
                                            std::move(print), std::move(stored.model_tag), stored.size_px});
                    }
                } else {
                    members[*stored.person_id].push_back({std::move(stored.id), std::move(stored.asset_id),
                                                          std::move(print), std::move(stored.model_tag)});
                }
            }
        }
        if (to_place.empty()) return uint32_t{0};

        CV_ASSIGN(auto stored, db::PersonRepository::of_session(conn, session_id));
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
        for (const auto& p : persons) {
            if (known.contains(p.id)) continue;
            CV_TRY(db::PersonRepository::insert(conn, p.id, session_id, now));
        }
        for (const auto& p : persons) {
            if (!p.absorbed.empty() && known.contains(p.id)) {
                CV_TRY(db::PersonRepository::keep_named_cover(conn, p.id));
            }
            for (const auto& gone : p.absorbed) {
                CV_TRY(db::FaceRepository::move_faces(conn, gone, p.id));
                CV_TRY(db::PersonRepository::remove(conn, gone));
            }
        }
        for (const auto& [face, person] : assignments)
            CV_TRY(db::FaceRepository::assign(conn, face, person));
        CV_TRY(db::PersonRepository::remove_unnamed_empty(conn, session_id));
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
        // The highest floor among the pair's print models; faces of different models never pair, so
        // this is the one model's floor unless a person holds prints of several.
        float floor = 0;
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
            const float floor = context_face_floor(fa.model_tag);
            for (auto [p, q] :
                 {std::pair{refs[a].person, refs[b].person}, std::pair{refs[b].person, refs[a].person}}) {
                at(p, q).face += face_sim;
                at(p, q).context += ctx;
                at(p, q).count += 1;
                at(p, q).floor = std::max(at(p, q).floor, floor);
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
                if (mc < kMinContextSimilarity || mf < acc.floor) continue;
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
            at(keeper, k).floor = std::max(at(keeper, k).floor, at(gone, k).floor);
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
        CV_ASSIGN(auto stored, db::PersonRepository::of_session(conn, session_id));
        std::vector<ContextPerson> persons;
        std::unordered_map<std::string, size_t> index;
        for (const auto& sp : stored) {
            index.emplace(sp.id, persons.size());
            persons.push_back({sp.id, {}, sp.confirmed});
        }
        {
            CV_ASSIGN(auto prints, db::FaceRepository::context_prints(conn, session_id));
            for (auto& print : prints) {
                auto it = index.find(print.person_id);
                if (it == index.end() || print.embedding.size() != kPrintBytes) continue;
                ContextFace face;
                face.asset_id = std::move(print.asset_id);
                face.created_at = print.created_at;
                face.model_tag = std::move(print.model_tag);
                face.print = decode_floats(print.embedding);
                normalise(face.print);
                if (print.context && print.context->size() == kContextBytes)
                    face.context = decode_floats(*print.context);
                persons[it->second].faces.push_back(std::move(face));
            }
        }
        ExclusionPairs exclusions;
        {
            CV_ASSIGN(auto pairs, db::FaceRepository::person_exclusions(conn, session_id));
            for (auto& [excluded, current] : pairs)
                exclusions.emplace(std::move(excluded), std::move(current));
        }
        const auto merges = merge_by_context(persons, exclusions);
        for (const auto& [gone, keeper] : merges) {
            CV_TRY(db::PersonRepository::keep_named_cover(conn, keeper));
            CV_TRY(db::FaceRepository::move_faces(conn, gone, keeper));
            CV_TRY(db::PersonRepository::remove(conn, gone));
        }
        return static_cast<uint32_t>(merges.size());
    });
}

}  // namespace corvane::core::faces
