#include "corvane/core/json_text.hpp"

#include <algorithm>

#include "corvane/core/text.hpp"

namespace corvane::core::json_text {

void put(std::string& out, std::string_view value) {
    // Most text needs no escaping and is valid UTF-8 already: it is copied between its quotes, which
    // is what the library's dump writes for it, without a JSON value made and dumped for each.
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
    });
    if (plain && text::is_valid_utf8(value)) {
        out += '"';
        out += value;
        out += '"';
        return;
    }
    put(out, nlohmann::ordered_json(std::string(value)));
}

void put(std::string& out, const nlohmann::ordered_json& value) {
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void put_texts(std::string& out, const std::vector<std::string>& texts) {
    out += '[';
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ',';
        put(out, texts[i]);
    }
    out += ']';
}

}  // namespace corvane::core::json_text
