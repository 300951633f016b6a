/*
 * Turns lists of reasons into JSON text and back, and reads the number that ends a file name.
 * Writer and reader share one layout: an array of objects, each with a `kind` word, to which Soft
 * adds `sharper_than_pct` and InStack adds `size` and `best`. A key changed on one side has to
 * change on the other. Failures come back as InternalError results, and one bad element rejects
 * the whole array.
 */
#include "corvane/core/model/auto_cull.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace corvane::core::auto_cull {

namespace {

AppError reasons_error(std::string_view what) {
    return AppError::make(AppErrorCode::InternalError, "Auto-cull reasons: " + std::string(what));
}

// Only JSON unsigned integers count: a negative or fractional number is malformed, not clamped.
std::optional<uint64_t> unsigned_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

Result<Reason> reason_from(const nlohmann::json& item) {
    if (!item.is_object()) return reasons_error("a reason must be an object");
    const auto kind_it = item.find("kind");
    if (kind_it == item.end() || !kind_it->is_string()) return reasons_error("missing field `kind`");
    // A reference into `item`, not a copy: it holds as long as the parsed document does.
    const auto& kind_text = kind_it->get_ref<const std::string&>();
    const auto kind = model::from_word<ReasonKind>(kind_text);
    if (!kind) return reasons_error("unknown variant `" + kind_text + "`");

    switch (*kind) {
        case ReasonKind::Soft: {
            const auto pct = unsigned_member(item, "sharper_than_pct");
            // The range is checked before the narrowing cast: 255 passes, while 256 would
            // otherwise turn into 0.
            if (!pct || *pct > std::numeric_limits<uint8_t>::max()) {
                return reasons_error("missing or invalid field `sharper_than_pct`");
            }
            return Reason::soft(static_cast<uint8_t>(*pct));
        }
        case ReasonKind::InStack: {
            const auto size = unsigned_member(item, "size");
            if (!size) return reasons_error("missing or invalid field `size`");
            const auto best = item.find("best");
            if (best == item.end() || !best->is_string())
                return reasons_error("missing or invalid field `best`");
            return Reason::in_stack(*size, best->get<std::string>());
        }
        // The other kinds carry no data of their own, so further members of the object are
        // ignored.
        default:
            return Reason::of(*kind);
    }
}

}  // namespace

Result<std::string> reasons_to_json(const std::vector<Reason>& reasons) {
    // The ordered variant keeps keys as inserted, so `kind` comes first in every object.
    auto out = nlohmann::ordered_json::array();
    for (const auto& reason : reasons) {
        nlohmann::ordered_json item;
        item["kind"] = model::to_word(reason.kind);
        if (reason.kind == ReasonKind::Soft) item["sharper_than_pct"] = reason.sharper_than_pct;
        if (reason.kind == ReasonKind::InStack) {
            item["size"] = reason.size;
            item["best"] = reason.best;
        }
        out.push_back(std::move(item));
    }
    try {
        return out.dump();
    } catch (const nlohmann::json::exception& e) {
        // dump() refuses text that is not UTF-8 (a stack's best photo id could be anything).
        return reasons_error(e.what());
    }
}

Result<std::vector<Reason>> reasons_from_json(std::string_view text) {
    // Parsing without exceptions: a discarded value means malformed JSON, trailing garbage included.
    const auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return reasons_error("malformed JSON");
    if (!parsed.is_array()) return reasons_error("reasons must be a JSON array");
    std::vector<Reason> out;
    out.reserve(parsed.size());
    for (const auto& item : parsed) {
        CV_ASSIGN(auto reason, reason_from(item));
        out.push_back(std::move(reason));
    }
    return out;
}

// Walks back over the digits that end the stem, then reads them forwards: "IMG_0042.jpg" gives 42
// and "a12-3.jpg" gives 3. A stem that does not end in a digit gives nothing, as does a number too
// large for 64 bits.
std::optional<uint64_t> extract_trailing_sequence_number(std::string_view file_name) {
    // The stem as path handling defines it: the last component, without the text after its last dot,
    // except that a name whose only dot leads (".5") and ".." keep their whole text.
    if (const auto slash = file_name.rfind('/'); slash != std::string_view::npos) {
        file_name = file_name.substr(slash + 1);
    }
    std::string_view stem = file_name;
    if (file_name != "..") {
        const auto dot = file_name.rfind('.');
        if (dot != std::string_view::npos && dot > 0) stem = file_name.substr(0, dot);
    }

    size_t start = stem.size();
    while (start > 0 && stem[start - 1] >= '0' && stem[start - 1] <= '9')
        --start;
    if (start == stem.size()) return std::nullopt;

    uint64_t value = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (size_t i = start; i < stem.size(); ++i) {
        const auto digit = static_cast<uint64_t>(stem[i] - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161 a next digit 5 still fits and gives the maximum; for 6 the bound
        // drops to 1844674407370955160 and the number is refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace corvane::core::auto_cull
