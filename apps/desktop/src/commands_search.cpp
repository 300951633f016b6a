// Search by words and by meaning, the warm-up before the first search by meaning, and the tag
// taxonomy for naming tags on the page. Every search brings the page's sequence number; a meaning
// search that a newer search overtook gives up rather than finish work nobody will show.
#include <algorithm>
#include <atomic>
#include <filesystem>

#include "corvane/ai/search.hpp"
#include "corvane/ai/tagger.hpp"
#include "corvane/desktop/command_frame.hpp"
#include "corvane/desktop/state.hpp"

namespace corvane::desktop {

namespace {

// A call without a folder gives an empty scope; otherwise the folder text becomes a path as it
// stands, with no check that it exists.
ai::Scope to_scope(const ScopeArg& scope) {
    if (!scope.folder) return std::nullopt;
    return std::filesystem::path(*scope.folder);
}

// Raises the shared number to at least seq in one atomic step.
void raise_seq(std::atomic<uint64_t>& current, uint64_t seq) {
    uint64_t seen = current.load();
    // A failed exchange loads the present number into seen, so the loop tests again against what
    // another thread stored. With 5 stored and seq 7 it writes 7; with 9 stored it writes nothing,
    // so the number never goes down.
    while (seen < seq && !current.compare_exchange_weak(seen, seq)) {
    }
}

// A word search raises the shared number but never tests it: it answers even when a newer search
// has begun, and the seq in the reply tells the page which search the hits belong to.
Reply search_words(Call& call) {
    CV_ARG(const auto seq, read_integer<uint64_t>(call.args(), Key{"search_words", "seq"}));
    CV_ARG(const auto scope, read_scope(call.args(), Key{"search_words", "scope"}));
    CV_ARG(const auto text, read_string(call.args(), Key{"search_words", "text"}));
    CV_ARG(auto state, call.state());
    // This comes before the lookup, so that an older meaning search still at work sees it has been
    // overtaken at its next test.
    raise_seq(*state->search_seq, seq);
    auto hits = state->search->lexical(text, to_scope(scope));
    if (!hits) return Reply::failed(hits.error());
    nlohmann::ordered_json out;
    out["seq"] = seq;
    out["hits"] = nlohmann::ordered_json::array();
    for (const auto& h : *hits)
        out["hits"].push_back(h);
    return reply_json(out);
}

Reply search_meaning(Call& call) {
    CV_ARG(const auto seq, read_integer<uint64_t>(call.args(), Key{"search_meaning", "seq"}));
    CV_ARG(const auto scope, read_scope(call.args(), Key{"search_meaning", "scope"}));
    CV_ARG(const auto text, read_string(call.args(), Key{"search_meaning", "text"}));
    CV_ARG(auto state, call.state());
    const auto current = state->search_seq;
    raise_seq(*current, seq);
    // The test is strict because this search has just stored its own number: seq 7 goes on while 7
    // is stored and gives up once 8 is.
    if (current->load() > seq) return Reply::ok_json("null");
    const auto folder = to_scope(scope);
    auto meaning = state->search->semantic(text, folder);
    if (!meaning) return Reply::failed(meaning.error());
    // The result has two layers: a failure was answered above, while a success without a value
    // becomes null, the same reply as for an overtaken search.
    if (!meaning->has_value()) return Reply::ok_json("null");
    // The number may have risen while the semantic search ran; testing again here spares the word
    // search and the fusion.
    if (current->load() > seq) return Reply::ok_json("null");
    auto words = state->search->lexical(text, folder);
    if (!words) return Reply::failed(words.error());
    const auto& found = **meaning;
    nlohmann::ordered_json out;
    out["seq"] = seq;
    out["hits"] = nlohmann::ordered_json::array();
    for (const auto& h : ai::fuse(*words, &found.hits))
        out["hits"].push_back(h);
    out["embedded"] = found.embedded;
    out["total"] = found.total;
    return reply_json(out);
}

Reply search_warmup(Call& call) {
    CV_ARG(auto state, call.state());
    if (!state->search->has_meaning()) return Reply::ok_json("false");
    // The query is run for its side effect and its hits are dropped. No sequence number is raised,
    // so a warm-up cannot make a real search give up.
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
            // The page learns only whether a tag has a min_cos, not its value.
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
