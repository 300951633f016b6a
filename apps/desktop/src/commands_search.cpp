// Search by words and by meaning, the warm-up before the first search by meaning, and the tag
// taxonomy for naming tags on the page. The page's word search brings the meaning answer with it,
// so one request searches a text both ways. Every search brings the page's sequence number; a
// meaning search that a newer search overtook gives up rather than finish work nobody will show.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane/ai/search.hpp"
#include "corvane/ai/tagger.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/command_frame.hpp"
#include "corvane/desktop/state.hpp"

namespace corvane::desktop {

namespace {

constexpr std::string_view kTarget = "corvane_desktop_lib::commands::search";

ai::Scope to_scope(const ScopeArg& scope) {
    if (!scope.folder) return std::nullopt;
    return std::filesystem::path(*scope.folder);
}

// Raises the shared number to at least seq in one atomic step.
void raise_seq(std::atomic<uint64_t>& current, uint64_t seq) {
    uint64_t seen = current.load();
    while (seen < seq && !current.compare_exchange_weak(seen, seq)) {
    }
}

using WordHits = std::vector<core::db::SearchHit>;

// The meaning hits fused with the word hits, with the scope's coverage; none when a newer search
// overtook this one, before or after the meaning search, or when the query has no meaning search.
// The word hits are asked for only once the meaning hits are kept.
core::Result<std::optional<nlohmann::ordered_json>> fused_meaning(
    ai::SearchEngine& engine, const std::atomic<uint64_t>& current, uint64_t seq, std::string_view text,
    const ai::Scope& folder, const std::function<core::Result<WordHits>()>& word_hits) {
    using Fused = std::optional<nlohmann::ordered_json>;
    if (current.load() > seq) return Fused();
    CV_ASSIGN(const auto meaning, engine.semantic(text, folder));
    if (!meaning) return Fused();
    if (current.load() > seq) return Fused();
    CV_ASSIGN(const auto words, word_hits());
    nlohmann::ordered_json out;
    out["seq"] = seq;
    out["hits"] = nlohmann::ordered_json::array();
    for (const auto& h : ai::fuse(words, &meaning->hits))
        out["hits"].push_back(h);
    out["embedded"] = meaning->embedded;
    out["total"] = meaning->total;
    return Fused(std::move(out));
}

// The page's one search per settled text: the word hits, and the meaning answer beside them, fused
// with those same hits, so the words are looked up once. A failed meaning search leaves the word
// hits standing: they are what the page shows without meaning.
Reply search_words(Call& call) {
    CV_ARG(const auto seq, read_integer<uint64_t>(call.args(), Key{"search_words", "seq"}));
    CV_ARG(const auto scope, read_scope(call.args(), Key{"search_words", "scope"}));
    CV_ARG(const auto text, read_string(call.args(), Key{"search_words", "text"}));
    CV_ARG(auto state, call.state());
    const auto current = state->search_seq;
    raise_seq(*current, seq);
    const auto folder = to_scope(scope);
    auto hits = state->search->lexical(text, folder);
    if (!hits) return Reply::failed(hits.error());
    nlohmann::ordered_json out;
    out["seq"] = seq;
    out["hits"] = nlohmann::ordered_json::array();
    for (const auto& h : *hits)
        out["hits"].push_back(h);
    auto meaning = fused_meaning(*state->search, *current, seq, text, folder, [&] { return *hits; });
    if (!meaning) {
        core::log::warn(kTarget, "Search by meaning failed; the word hits stand alone",
                        {{"error", meaning.error().text()}});
    }
    out["meaning"] = meaning && *meaning ? std::move(**meaning) : nlohmann::ordered_json();
    return reply_json(out);
}

Reply search_meaning(Call& call) {
    CV_ARG(const auto seq, read_integer<uint64_t>(call.args(), Key{"search_meaning", "seq"}));
    CV_ARG(const auto scope, read_scope(call.args(), Key{"search_meaning", "scope"}));
    CV_ARG(const auto text, read_string(call.args(), Key{"search_meaning", "text"}));
    CV_ARG(auto state, call.state());
    const auto current = state->search_seq;
    raise_seq(*current, seq);
    const auto folder = to_scope(scope);
    auto meaning = fused_meaning(*state->search, *current, seq, text, folder,
                                 [&] { return state->search->lexical(text, folder); });
    if (!meaning) return Reply::failed(meaning.error());
    if (!*meaning) return Reply::ok_json("null");
    return reply_json(**meaning);
}

Reply search_warmup(Call& call) {
    CV_ARG(auto state, call.state());
    if (!state->search->has_meaning()) return Reply::ok_json("false");
    auto warmed = state->search->semantic("warm up", std::filesystem::path("/"));
    if (!warmed) return Reply::failed(warmed.error());
    return Reply::ok_json("true");
}

Reply ai_taxonomy(Call&) {
    const auto taxonomy = ai::Taxonomy::bundled();
    nlohmann::ordered_json out;
    out["version"] = taxonomy->version;
    out["groups"] = nlohmann::ordered_json::array();
    for (const auto& g : taxonomy->groups) {
        nlohmann::ordered_json group;
        group["id"] = g.id;
        group["uk"] = g.uk;
        group["en"] = g.en;
        group["tags"] = nlohmann::ordered_json::array();
        for (const auto& t : g.tags) {
            nlohmann::ordered_json tag;
            tag["id"] = t.id;
            tag["uk"] = t.uk;
            tag["en"] = t.en;
            tag["shown"] = t.min_cos.has_value();
            group["tags"].push_back(std::move(tag));
        }
        out["groups"].push_back(std::move(group));
    }
    return reply_json(out);
}

}  // namespace

void register_search_commands(CommandHandler& handler) {
    handler.register_command("search_words", search_words);
    handler.register_command("search_meaning", search_meaning);
    handler.register_command("search_warmup", search_warmup);
    handler.register_command("ai_taxonomy", ai_taxonomy);
}

}  // namespace corvane::desktop
