// Writing a large answer's JSON straight into its text. Building the JSON tree of a 10,000-photo
// folder or shoot and dumping it cost the page more than the catalogue's own reads; these write the
// same bytes a dump of the whole tree gives (text that needs escaping, or is not valid UTF-8, goes
// through the JSON library, with its replacement of invalid bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::core::json_text {

void put(std::string& out, std::string_view text);
inline void put(std::string& out, const std::string& text) {
    put(out, std::string_view(text));
}
// Without it a literal would be taken as a bool.
inline void put(std::string& out, const char* text) {
    put(out, std::string_view(text));
}
// A nested value, dumped as the whole tree's dump would write it.
void put(std::string& out, const nlohmann::ordered_json& value);
inline void put(std::string& out, bool value) {
    out += value ? "true" : "false";
}
template <class Integer>
requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>) void put(std::string& out,
                                                                                 Integer value) {
    out +=
        std::to_string(static_cast<std::conditional_t<std::is_signed_v<Integer>, int64_t, uint64_t>>(value));
}
template <class T>
void put(std::string& out, const std::optional<T>& value) {
    if (value) {
        put(out, *value);
    } else {
        out += "null";
    }
}
void put_texts(std::string& out, const std::vector<std::string>& texts);

// `"key":value`, after a comma unless it is the object's first member. Keys are the code's own
// words, written as they are.
template <class T>
void member(std::string& out, std::string_view key, const T& value, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += key;
    out += "\":";
    put(out, value);
}

}  // namespace corvane::core::json_text
