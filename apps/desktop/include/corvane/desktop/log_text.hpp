// Text that comes from the page and goes into the log: bounded, and with its control characters
// written as escapes, so that it can neither flood the log nor forge lines of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::desktop {

// Whole when within `max_bytes`; else cut at the last character boundary at or before the bound,
// followed by "…[truncated]".
std::string bound_text(std::string_view text, size_t max_bytes);

// C0 and C1 control characters and DEL become "\n", "\r", "\t" or "\x{HH}"; a backslash is doubled.
std::string escape_controls(std::string_view text);

}  // namespace corvane::desktop
