/*
 * Turns the JSON argument text of a command into typed values, or into a Rejection that says what
 * was wrong. Args::parse comes first: while the parser runs, DuplicateWatch follows its events and
 * notes repeated keys in a KeyRepeats tree, as the finished JSON value no longer shows them. The
 * read functions then look up one key, check its type and return the value or the rejection. Call
 * gives a running body the app state and the event output, and known_session checks an id against
 * the database before work starts on it.
 */
#include "corvane/desktop/command_frame.hpp"

#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/platform/tilde.hpp"

namespace corvane::desktop {

namespace {

// Tracks where the parser is, so that a key met twice in one object can be found by its pointer.
class DuplicateWatch {
  public:
    // The parser reports a container's start before its contents and its end after them, so
    // frames_ mirrors the containers now open. The result is true throughout because false would
    // make the parser drop the value.
    bool on_event(nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
            case E::object_start:
            case E::array_start: {
                // This must run before the push: the index belongs to the enclosing array, and the
                // new frame takes it as its name. Inside an object the segment is already the key.
                step_into_array_element();
                Frame frame{event == E::object_start};
                // Only the outermost container gets its node at once; the others wait until a
                // repeat inside them needs one.
                if (frames_.empty()) {
                    frame.node = KeyRepeats::kRoot;
                } else {
                    frame.name = frames_.back().segment;
                }
                frames_.push_back(std::move(frame));
                break;
            }
            case E::object_end:
            case E::array_end:
                if (!frames_.empty()) frames_.pop_back();
                break;
            case E::key: {
                auto& top = frames_.back();
                top.segment = parsed.get<std::string>();
                // The insert fails for a key this object already had, so {"a":1,"a":2} marks "a"
                // at its second key event. Text without repeats adds no nodes.
                if (!top.keys.insert(top.segment).second) repeats_.mark(node_of_top(), top.segment);
                break;
            }
            case E::value:
                step_into_array_element();
                break;
        }
        return true;
    }

    KeyRepeats take() { return std::move(repeats_); }

  private:
    // One open container. Only objects fill keys and only arrays advance next_index; node stays
    // empty until a repeat is found at or below this level.
    struct Frame {
        bool object;
        std::set<std::string> keys = {};
        std::string segment = {};  // the key or index being read
        size_t next_index = 0;
        std::string name = {};  // where this container sits in its parent
        std::optional<size_t> node = {};
    };

    // In [7,{"a":1}] the number gets segment "0" and the object "1". Objects are skipped, since
    // their key event has set the segment.
    void step_into_array_element() {
        if (!frames_.empty() && !frames_.back().object)
            frames_.back().segment = std::to_string(frames_.back().next_index++);
    }

    // The record's node of the innermost container, made once per container: from the deepest
    // frame that has one, down the stack.
    size_t node_of_top() {
        size_t known = frames_.size() - 1;
        // This ends at the first frame at the latest, whose node was set to kRoot when it was
        // pushed.
        while (!frames_[known].node)
            --known;
        // For a key repeated inside "scope", the root frame has its node already and the frame
        // named "scope" gets a child of it. Parents come first because each step reads the node
        // before it.
        for (size_t i = known + 1; i < frames_.size(); ++i)
            frames_[i].node = repeats_.child(*frames_[i - 1].node, frames_[i].name);
        return *frames_.back().node;
    }

    std::vector<Frame> frames_;
    KeyRepeats repeats_;
};

std::string invalid_args(std::string_view command, std::string_view reason) {
    return "invalid args for command `" + std::string(command) + "`: " + std::string(reason);
}

}  // namespace

// Blank text counts as an empty object, so a command without arguments needs no text. Broken JSON
// becomes a Rejection with the parser's message, and valid JSON of another kind is refused too:
// [1] gives "invalid type: sequence, expected a map".
Arg<Args> Args::parse(std::string_view command, std::string_view text) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return Args(std::string(command), nlohmann::json::object(), {});
    DuplicateWatch watch;
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text,
                                      [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                                          return watch.on_event(event, parsed);
                                      });
    } catch (const nlohmann::json::exception& e) {
        return Rejection{invalid_args(command, e.what())};
    }
    if (!value.is_object())
        return Rejection{invalid_args(command, "invalid type: " + describe_json(value) + ", expected a map")};
    return Args(std::string(command), std::move(value), watch.take());
}

// Returns the existing child or adds one. Nodes are linked by index, which stays valid as nodes_
// grows; the children reference is last used before emplace_back, which in a growing vector could
// invalidate it.
size_t KeyRepeats::child(size_t parent, std::string_view segment) {
    auto& children = nodes_[parent].children;
    if (const auto found = children.find(segment); found != children.end()) return found->second;
    const size_t made = nodes_.size();
    children.emplace(std::string(segment), made);
    nodes_.emplace_back();
    return made;
}

// A key met three times is still recorded once.
void KeyRepeats::mark(size_t container, std::string_view key) {
    if (!nodes_[container].repeated.contains(key)) nodes_[container].repeated.emplace(key);
}

// For "/scope/kind" this walks from the root to the child "scope" and looks for "kind" among its
// repeated keys. A container without a node had no repeats, so a missing child means false. A
// pointer that does not start with a slash is false as well.
bool KeyRepeats::contains(std::string_view pointer) const {
    if (!pointer.starts_with('/')) return false;
    pointer.remove_prefix(1);
    size_t node = kRoot;
    for (;;) {
        const size_t slash = pointer.find('/');
        if (slash == std::string_view::npos) return nodes_[node].repeated.contains(pointer);
        const auto& children = nodes_[node].children;
        const auto next = children.find(pointer.substr(0, slash));
        if (next == children.end()) return false;
        node = next->second;
        pointer.remove_prefix(slash + 1);
    }
}

// Null means the key is absent; a key given as null yields a pointer to a JSON null, and callers
// must tell the two apart. The pointer refers into this Args and must not outlive it.
const nlohmann::json* Args::find(Key key) const {
    const auto it = value_.find(key.name());
    if (it == value_.end()) return nullptr;
    return &*it;
}

Rejection Args::reject(std::string_view key, std::string_view reason) const {
    return Rejection{"invalid args `" + std::string(key) + "` for command `" + command_ +
                     "`: " + std::string(reason)};
}

std::string describe_json(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        case nlohmann::json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case nlohmann::json::value_t::string:
            // With the replace handler, text that is not valid UTF-8 still gives a message; the
            // default handler would throw.
            return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// An absent key and a wrong type are refused with different reasons. Null counts as a wrong type
// here: "invalid type: null, expected a string".
Arg<std::string> read_string(const Args& args, Key key) {
    const nlohmann::json* v = args.find(key);
    if (!v) return args.reject(key, "missing required key " + std::string(key));
    if (!v->is_string())
        return args.reject(key, "invalid type: " + describe_json(*v) + ", expected a string");
    return v->get<std::string>();
}

// An absent key and null both mean no value, while an empty string is returned as a value.
Arg<std::optional<std::string>> read_optional_string(const Args& args, Key key) {
    const nlohmann::json* v = args.find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string())
        return args.reject(key, "invalid type: " + describe_json(*v) + ", expected a string");
    return std::optional<std::string>(v->get<std::string>());
}

// A missing or non-string argument is rejected as in read_string. Text that cannot be made an
// absolute path is refused with the path function's own error instead.
Arg<std::string> read_path(const Args& args, Key key) {
    auto text = read_string(args, key);
    if (auto* rejected = std::get_if<Rejection>(&text)) return std::move(*rejected);
    auto path = platform::absolute_user_path(std::get<std::string>(text));
    if (!path) return Rejection::refused(path.error());
    return std::move(*path);
}

Arg<bool> read_bool(const Args& args, Key key) {
    const nlohmann::json* v = args.find(key);
    if (!v) return args.reject(key, "missing required key " + std::string(key));
    if (!v->is_boolean())
        return args.reject(key, "invalid type: " + describe_json(*v) + ", expected a boolean");
    return v->get<bool>();
}

// The first item that is not a string refuses the whole list, so no partial list is returned. An
// empty list is accepted.
Arg<std::vector<std::string>> read_string_list(const Args& args, Key key) {
    const nlohmann::json* v = args.find(key);
    if (!v) return args.reject(key, "missing required key " + std::string(key));
    if (!v->is_array())
        return args.reject(key, "invalid type: " + describe_json(*v) + ", expected a sequence");
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
        if (!item.is_string())
            return args.reject(key, "invalid type: " + describe_json(item) + ", expected a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// {"kind":"library"} gives an empty ScopeArg, and {"kind":"folder","path":"/p"} one holding "/p".
// The path is looked at only for a folder.
Arg<ScopeArg> read_scope(const Args& args, Key key) {
    const nlohmann::json* v = args.find(key);
    if (!v) return args.reject(key, "missing required key " + std::string(key));
    if (!v->is_object())
        return args.reject(key, "invalid type: " + describe_json(*v) + ", expected a scope object");
    const std::string base = "/" + std::string(key);
    // The JSON value keeps only the last of repeated keys, so a repeated tag or path would
    // silently pick one of two scopes.
    if (args.duplicated(base + "/kind")) return args.reject(key, "duplicate field `kind`");
    const auto kind = v->find("kind");
    if (kind == v->end()) return args.reject(key, "missing field `kind`");
    if (kind->is_string() && kind->get<std::string>() == "library") return ScopeArg{};
    // The type test comes first because get would throw on a kind that is not a string.
    if (!kind->is_string() || kind->get<std::string>() != "folder") {
        const std::string what = kind->is_string() ? "unknown variant `" + kind->get<std::string>() + "`"
                                                   : "invalid type: " + describe_json(*kind);
        return args.reject(key, what + ", expected `folder` or `library`");
    }
    if (args.duplicated(base + "/path")) return args.reject(key, "duplicate field `path`");
    const auto path = v->find("path");
    if (path == v->end()) return args.reject(key, "missing field `path`");
    if (!path->is_string())
        return args.reject(key, "invalid type: " + describe_json(*path) + ", expected a string");
    return ScopeArg{path->get<std::string>()};
}

// The state is asked for at call time, because a command can arrive before it is registered. The
// returned pointer keeps the state alive while the body uses it.
Arg<std::shared_ptr<AppState>> Call::state() const {
    auto state = handler_.state();
    if (!state) return Rejection{state_missing_text(info_.name)};
    return state;
}

// Invalid UTF-8 in the payload is replaced, so it cannot make the event throw.
void Call::emit(std::string_view event, const nlohmann::json& payload) const {
    handler_.emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A database error is passed on unchanged, and an id without a session becomes a not-found error
// that calls it by kind, such as "Shoot".
core::Status known_session(core::db::Database& db, const std::string& id, std::string_view kind) {
    CV_ASSIGN(const auto session, db.with_read([&](core::db::Connection& conn) {
        return core::db::SessionRepository::get_session(conn, id);
    }));
    if (!session) return core::AppError::not_found(kind, id);
    return core::ok();
}

}  // namespace corvane::desktop
