/*
 * Scores an image embedding against tags described by text prompts. The taxonomy's JSON text is
 * parsed and hashed, then building a tagger gives each tag one vector, read from a cache file or
 * summed from its embedded prompts and written back. Tagging takes the dot product of the
 * embedding with each vector and picks winners group by group. The vectors lie in one flat array
 * in taxonomy order, groups first and tags within them, and position alone links a vector to its
 * tag, so that order must stay the same in building, caching and tagging.
 */
#include "corvane/ai/tagger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "corvane/core/log.hpp"

namespace corvane::ai {

using core::AppError;
using core::AppErrorCode;
using core::Result;

namespace {

constexpr std::string_view kLogTarget = "corvane_ai::tagger";

// Total order of floats, high first (NaN above +inf for a clear sign bit), as in the ranking.
int32_t total_order_key(float f) {
    const auto bits = std::bit_cast<int32_t>(f);
    // Negative floats grow in bit value as they fall, so their lower 31 bits are flipped to
    // reverse them: -0.0 (0x80000000) becomes -1, just below +0.0 at 0.
    return bits < 0 ? static_cast<int32_t>(bits ^ 0x7FFFFFFF) : bits;
}

std::vector<std::string> strings(const nlohmann::json& v) {
    // The JSON library also iterates over a single value as if it were a list of one, so a bare
    // string would pass without this check. The exception is caught in `parse`.
    if (!v.is_array()) throw std::invalid_argument("expected an array of strings");
    std::vector<std::string> out;
    for (const auto& s : v)
        out.push_back(s.get<std::string>());
    return out;
}

}  // namespace

uint64_t fnv1a64(std::string_view bytes) {
    // FNV-1a: xor first, then a multiplication that wraps modulo 2^64. The result becomes part of
    // the cache file's name, so changing the algorithm abandons existing caches.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

Result<Taxonomy> Taxonomy::parse(std::string_view json_text) {
    Taxonomy t;
    try {
        const auto root = nlohmann::json::parse(json_text.begin(), json_text.end());
        t.version = root.at("version").get<int32_t>();
        for (const auto& g : root.at("groups")) {
            TagGroup group;
            group.id = g.at("id").get<std::string>();
            group.uk = g.at("uk").get<std::string>();
            group.en = g.at("en").get<std::string>();
            group.max = g.at("max").get<uint32_t>();
            group.needs_faces = g.at("needs_faces").get<bool>();
            for (const auto& d : g.at("tags")) {
                TagDef tag;
                tag.id = d.at("id").get<std::string>();
                tag.prompts = strings(d.at("prompts"));
                tag.uk = strings(d.at("uk"));
                tag.en = strings(d.at("en"));
                // The one optional key; null counts as absent. A tag without it still gets a
                // vector and a cosine, but `tag` never picks it.
                if (const auto it = d.find("min_cos"); it != d.end() && !it->is_null())
                    tag.min_cos = it->get<float>();
                group.tags.push_back(std::move(tag));
            }
            t.groups.push_back(std::move(group));
        }
    } catch (const std::exception& e) {
        return AppError::make(AppErrorCode::InternalError, std::string("Bad taxonomy: ") + e.what());
    }
    // Hashes the raw text, not the parsed values, so even a change of whitespace leads to a new
    // cache file.
    t.hash = fnv1a64(json_text);
    return t;
}

std::shared_ptr<const Taxonomy> Taxonomy::bundled() {
    static const std::shared_ptr<const Taxonomy> taxonomy = [] {
        auto parsed = Taxonomy::parse(bundled_taxonomy_text());
        if (!parsed) {
            std::fprintf(stderr, "the bundled taxonomy parses: %s\n", parsed.error().message.c_str());
            std::abort();
        }
        return std::make_shared<const Taxonomy>(std::move(parsed).value());
    }();
    return taxonomy;
}

size_t Taxonomy::tag_count() const {
    size_t n = 0;
    for (const auto& g : groups)
        n += g.tags.size();
    return n;
}

// The pointer leads into this taxonomy's own vectors and lasts only as long as they do. With
// duplicate ids the first one wins.
const TagDef* Taxonomy::find(std::string_view tag_id) const {
    for (const auto& g : groups)
        for (const auto& t : g.tags)
            if (t.id == tag_id) return &t;
    return nullptr;
}

std::string Tagger::cache_name(const Taxonomy& taxonomy, const std::string& model_id) {
    // Sixteen zero-padded hex digits and the terminating null.
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(taxonomy.hash));
    return "tags-v" + std::to_string(taxonomy.version) + "-" + hash + "-" + model_id + ".f32";
}

namespace {

// Little-endian floats as stored in the cache file (this platform is little-endian already).
static_assert(std::endian::native == std::endian::little);

// Accepts only a file of exactly the expected size; any failure gives nullopt, on which `build`
// computes the vectors anew.
std::optional<std::vector<float>> read_cache(const std::filesystem::path& file, size_t expected_bytes) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<float> out(expected_bytes / sizeof(float));
    size_t got = 0;
    auto* dst = reinterpret_cast<char*>(out.data());
    bool ok = true;
    while (got < expected_bytes) {
        const ssize_t n = ::read(fd, dst + got, expected_bytes - got);
        if (n < 0 && errno == EINTR) continue;
        // Zero here is the end of the file before all bytes came, as after an interrupted write.
        if (n <= 0) {
            ok = false;
            break;
        }
        got += static_cast<size_t>(n);
    }
    // One byte more than expected means another size: not ours.
    char extra;
    if (ok && ::read(fd, &extra, 1) != 0) ok = false;
    ::close(fd);
    if (!ok) return std::nullopt;
    return out;
}

core::Status write_cache(const std::filesystem::path& file, const std::vector<float>& rows) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return AppError::io(errno);
    const auto* src = reinterpret_cast<const char*>(rows.data());
    const size_t total = rows.size() * sizeof(float);
    size_t put = 0;
    while (put < total) {
        const ssize_t n = ::write(fd, src + put, total - put);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because `close` may overwrite errno.
            const int err = errno;
            ::close(fd);
            return AppError::io(err);
        }
        put += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return AppError::io(errno);
    return {};
}

}  // namespace

Result<std::shared_ptr<Tagger>> Tagger::build(Taxonomy taxonomy, const std::shared_ptr<TextEmbedder>& text,
                                              const std::optional<std::filesystem::path>& cache_dir) {
    const size_t dim = text->dim();
    // In bytes: 10 tags of 512 floats make 20480.
    const size_t expected = taxonomy.tag_count() * dim * sizeof(float);
    std::optional<std::filesystem::path> cache_file;
    if (cache_dir) {
        cache_file = *cache_dir / cache_name(taxonomy, text->model_id());
        if (auto cached = read_cache(*cache_file, expected))
            return std::shared_ptr<Tagger>(new Tagger(std::move(taxonomy), std::move(*cached), dim));
    }
    std::vector<float> rows;
    rows.reserve(taxonomy.tag_count() * dim);
    for (const auto& group : taxonomy.groups) {
        for (const auto& tag : group.tags) {
            std::vector<float> row(dim, 0.0f);
            for (const auto& prompt : tag.prompts) {
                CV_ASSIGN(auto v, text->embed_text(prompt));
                for (size_t i = 0; i < std::min(dim, v.size()); ++i)
                    row[i] += v[i];
            }
            // Normalizing the sum gives the prompts' mean direction, so no division by their
            // number is needed.
            normalize_unit(row);
            rows.insert(rows.end(), row.begin(), row.end());
        }
    }
    // The cache is only a shortcut: a failure is logged and the tagger is still returned. An error
    // creating the directory is not checked here, since opening the file then fails too.
    if (cache_file) {
        std::error_code ec;
        std::filesystem::create_directories(*cache_dir, ec);
        if (auto written = write_cache(*cache_file, rows); !written)
            core::log::write(core::log::Level::Warn, kLogTarget, "Could not keep the tag vectors",
                             {{"error", written.error().text()}});
    }
    return std::shared_ptr<Tagger>(new Tagger(std::move(taxonomy), std::move(rows), dim));
}

std::vector<float> Tagger::cosines(std::span<const float> embedding) const {
    std::vector<float> out;
    // A wrong length yields an empty result, which `tag` turns into no tags; the zero check also
    // guards the division below.
    if (embedding.size() != dim_ || dim_ == 0) return out;
    const size_t n = vectors_.size() / dim_;
    out.resize(n);
    for (size_t r = 0; r < n; ++r) {
        float sum = 0.0f;
        const float* row = vectors_.data() + r * dim_;
        // This equals the cosine only when both sides have unit length; the embedding is used as
        // given.
        for (size_t i = 0; i < dim_; ++i)
            sum += row[i] * embedding[i];
        out[r] = sum;
    }
    return out;
}

std::vector<std::pair<std::string, float>> Tagger::tag(std::span<const float> embedding,
                                                       uint32_t face_count) const {
    std::vector<std::pair<std::string, float>> out;
    const auto cos = cosines(embedding);
    if (cos.empty()) return out;
    size_t first_row = 0;
    for (const auto& group : taxonomy_.groups) {
        const size_t base = first_row;
        // Advanced before the group can be skipped, or later groups would read the wrong rows:
        // after a skipped group of 3 tags, the next still starts at row 3.
        first_row += group.tags.size();
        if (group.needs_faces && face_count == 0) continue;
        struct Candidate {
            size_t index;
            float cosine;
            float margin;
        };
        std::vector<Candidate> found;
        for (size_t i = 0; i < group.tags.size(); ++i) {
            const auto& tag = group.tags[i];
            const float c = cos[base + i];
            // A NaN cosine fails this comparison and drops out.
            if (tag.min_cos && c >= *tag.min_cos) found.push_back({i, c, c - *tag.min_cos});
        }
        // Ranked by margin over each tag's own threshold: 0.30 against 0.25 beats 0.32 against
        // 0.30. Ties keep taxonomy order.
        std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
            return total_order_key(a.margin) > total_order_key(b.margin);
        });
        if (found.size() > group.max) found.resize(group.max);
        // The cosine is returned, not the margin, so values within a group need not descend.
        for (const auto& c : found)
            out.emplace_back(group.tags[c.index].id, c.cosine);
    }
    return out;
}

}  // namespace corvane::ai
