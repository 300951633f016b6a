// Unicode helpers over UTF-8 text: white-space trimming and lower-casing by the C library's
// Unicode tables, and the replacement of invalid byte sequences.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core::text {

// Code points of UTF-8 text; an invalid byte becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t code_point);

// The text with every invalid sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);
// True when sanitize_utf8 would give the text back unchanged.
bool is_valid_utf8(std::string_view text);

bool is_space(char32_t c);
// A Unicode letter or number, of any script.
bool is_alphanumeric(char32_t c);
char32_t to_lower(char32_t c);
char32_t to_upper(char32_t c);

std::string_view trim(std::string_view text);  // Unicode white space at both ends
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Bytes as lower-case hex digits, two a byte, appended to `out`; and back (none for text that is
// not such digits).
void append_hex(std::string& out, std::string_view bytes);
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view text);

// The most of a caller's input an error text repeats, in bytes.
inline constexpr size_t kEchoLimit = 200;
// An input as an error text may quote it: whole when it is short, else its first bytes up to the
// limit, cut where a UTF-8 character begins, followed by "…". An id of megabytes must not come
// back whole in every reply and log line.
std::string echo(std::string_view input, size_t limit = kEchoLimit);

}  // namespace corvane::core::text
