/*
 * Writes a TurnRecord as JSON text and reads it back, for the undo that later finds the text in a
 * journal item. The writer leaves out members that are not set, and the reader takes their absence
 * as unset. Damaged text gives nullopt as a whole, not a partly filled record.
 */
#include "corvane/core/file_ops/turn_record.hpp"

#include <nlohmann/json.hpp>

#include "corvane/core/text.hpp"

namespace corvane::core::file_ops {

namespace {

std::optional<std::vector<exif::Splice>> splices_from(const nlohmann::json& list) {
    if (!list.is_array()) return std::nullopt;
    std::vector<exif::Splice> out;
    for (const auto& s : list) {
        // A negative or fractional number does not count as unsigned, so it is refused before the
        // conversion to uint64_t could change it.
        if (!s.is_object() || !s.contains("at") || !s.contains("size") || !s.contains("bytes") ||
            !s["at"].is_number_unsigned() || !s["size"].is_number_unsigned() || !s["bytes"].is_string())
            return std::nullopt;
        auto bytes = text::from_hex(s["bytes"].get<std::string>());
        if (!bytes) return std::nullopt;
        out.push_back({s["at"].get<uint64_t>(), s["size"].get<uint64_t>(), std::move(*bytes)});
    }
    // Applied in file order, one after the other: an overlap could only come from a damaged record.
    for (size_t i = 1; i < out.size(); ++i) {
        // Touching is allowed, overlapping is not: with 4 bytes removed at 10, the next splice may
        // start at 14 but not at 13.
        if (out[i].at < out[i - 1].at + out[i - 1].removed) return std::nullopt;
    }
    return out;
}

// Absent and wrongly typed both give nullopt; only the second sets `bad`, which is not cleared
// here, so one flag can serve several calls.
std::optional<std::string> text_member(const nlohmann::json& parsed, const char* name, bool& bad) {
    const auto found = parsed.find(name);
    if (found == parsed.end()) return std::nullopt;
    if (!found->is_string()) {
        bad = true;
        return std::nullopt;
    }
    return found->get<std::string>();
}

}  // namespace

std::string turn_record_text(const TurnRecord& record) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (record.created) {
        out["created"] = true;
        return out.dump();
    }
    out["hash"] = record.hash;
    if (record.value) out["value"] = *record.value;
    if (record.inserted) {
        out["prefix"] = record.inserted->prefix;
        out["declared"] = record.inserted->declared;
    }
    if (record.packet) out["packet"] = *record.packet;
    if (record.splices) {
        // Bytes go in as hex, because a JSON string must be UTF-8 and dump() throws on anything
        // else.
        auto list = nlohmann::ordered_json::array();
        for (const auto& s : *record.splices)
            list.push_back({{"at", s.at}, {"size", s.removed}, {"bytes", text::to_hex(s.inserted)}});
        out["splices"] = std::move(list);
    }
    return out.dump();
}

std::optional<TurnRecord> turn_record_from_text(std::string_view text) {
    // With exceptions off, malformed text parses to a discarded value, which the object check
    // refuses.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    TurnRecord record;
    if (const auto c = parsed.find("created"); c != parsed.end()) {
        if (!c->is_boolean()) return std::nullopt;
        if (c->get<bool>()) {
            record.created = true;
            return record;
        }
    }
    bool bad = false;
    const auto hash = text_member(parsed, "hash", bad);
    if (!hash) return std::nullopt;
    record.hash = *hash;
    record.value = text_member(parsed, "value", bad);
    record.packet = text_member(parsed, "packet", bad);
    const auto prefix = parsed.find("prefix");
    const auto declared = parsed.find("declared");
    // The two describe one attribute, so one without the other is refused.
    if (prefix != parsed.end() || declared != parsed.end()) {
        if (prefix == parsed.end() || !prefix->is_string() || declared == parsed.end() ||
            !declared->is_boolean()) {
            return std::nullopt;
        }
        record.inserted = AddedAttribute{prefix->get<std::string>(), declared->get<bool>()};
    }
    if (const auto list = parsed.find("splices"); list != parsed.end()) {
        record.splices = splices_from(*list);
        if (!record.splices) return std::nullopt;
    }
    // Tells a mistyped `value` or `packet` from one left out; a mistyped `hash` has already
    // returned.
    if (bad) return std::nullopt;
    return record;
}

std::optional<TurnRecord> turn_record_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return turn_record_from_text(*text);
}

}  // namespace corvane::core::file_ops
