#include "corvane/desktop/script_message.hpp"

#include <optional>

#include <nlohmann/json.hpp>

namespace corvane::desktop {

bool is_app_uri(std::string_view uri) {
    return app_file_of(uri).has_value();
}

std::optional<std::string> app_file_of(std::string_view uri) {
    const std::string prefix = std::string(kAppOrigin) + "/";
    if (uri == kAppOrigin) return "index.html";
    if (!uri.starts_with(prefix)) return std::nullopt;
    std::string_view path = uri.substr(prefix.size());
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty()) return "index.html";
    return std::string(path);
}

std::variant<ScriptCall, std::string> read_script_message(std::string_view message_json) {
    static const std::string kShape =
        "Invalid message: expected an object {cmd, args} with the command's name as text";
    const auto message = nlohmann::json::parse(message_json, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return kShape;
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return kShape;
    ScriptCall call;
    call.cmd = cmd->get<std::string>();
    const auto args = message.find("args");
    // Anything but an object is passed on, so that the command layer refuses it with its own text.
    call.args_json = args == message.end() || args->is_null() ? "{}" : args->dump();
    return call;
}

ScriptReply script_reply(const Reply& reply) {
    return ScriptReply{reply.kind == Reply::Kind::Ok, reply.body};
}

std::string event_script(std::string_view event, const std::string& payload_json) {
    const std::string name = nlohmann::json(std::string(event)).dump();
    // The page may not have installed its receiver yet (still loading); the event is then dropped,
    // as a browser drops an event no listener waits for.
    return "window.__corvaneEvent && window.__corvaneEvent(" + name + ", " +
           (payload_json.empty() ? std::string("null") : payload_json) + ");";
}

}  // namespace corvane::desktop
