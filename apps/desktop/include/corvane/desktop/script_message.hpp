// What the window's script message handler does apart from WebKit itself, so that it can be tested
// without a display: reading the page's message, shaping the reply, and the app's own origin.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "corvane/desktop/commands.hpp"

namespace corvane::desktop {

// The page is served under this scheme and host; nothing else is its origin.
inline constexpr std::string_view kAppScheme = "corvane-app";
inline constexpr std::string_view kAppOrigin = "corvane-app://app";

// True for corvane-app://app/ and every address beneath it.
bool is_app_uri(std::string_view uri);
// The file an app address names ("index.html" for the root), without query or fragment; none when
// the address is not the app's.
std::optional<std::string> app_file_of(std::string_view uri);

struct ScriptCall {
    std::string cmd;
    std::string args_json;  // "{}" when the page sent none
};

// The page posts {cmd, args}; the JSON text of that value becomes a call, or the plain text of why
// it cannot (which reaches the page as a failure before any command ran).
std::variant<ScriptCall, std::string> read_script_message(std::string_view message_json);

// How a reply goes back through WebKit: a value (the result's JSON text), or an error message: the
// AppError's JSON text for a failed command, the plain text for a call refused before it ran.
struct ScriptReply {
    bool ok = false;
    std::string text;
    bool operator==(const ScriptReply&) const = default;
};
ScriptReply script_reply(const Reply& reply);

// The script that hands one event to the page: window.__corvaneEvent(name, payload).
std::string event_script(std::string_view event, const std::string& payload_json);

}  // namespace corvane::desktop
