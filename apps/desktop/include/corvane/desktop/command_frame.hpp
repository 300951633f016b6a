// What a command body works with: its arguments read strictly by key, the state, the services,
// and the conversion of results into replies. Included by the command modules and their tests
// only, since it brings in the JSON library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/desktop/commands.hpp"

namespace corvane::desktop {

// A failure before the command runs: the plain text the page receives for an argument that cannot
// be read, or the error for one that was read but whose value is refused (a path that is not
// absolute, say).
struct Rejection {
    Rejection(std::string plain) : text(std::move(plain)) {}
    static Rejection refused(core::AppError error) {
        Rejection out(std::string{});
        out.error = std::move(error);
        return out;
    }
    std::string text;
    std::optional<core::AppError> error;
};

template <class T>
using Arg = std::variant<T, Rejection>;

// One argument key of one command, as commands.json lists it.
struct ArgumentKey {
    std::string_view command;
    std::string_view key;
};

// kArgumentKeys: every command's argument keys, written at build time from commands.json.
#include "corvane/desktop/command_keys.inc"

consteval bool table_names_key(std::string_view command, std::string_view key) {
    for (const auto& named : kArgumentKeys)
        if (named.command == command && named.key == key) return true;
    return false;
}

// Never defined: reached while compiling a Key only for a key the table does not give the command,
// so the compiler names it in its error.
void argument_key_not_in_commands_json();

// The key of an argument a command reads. Every read goes through one, and one can only be made at
// compile time for a key commands.json names for that command: a handler that reads a key the page
// is never told to send does not build.
class Key {
  public:
    consteval Key(std::string_view command, std::string_view key) : key_(key) {
        if (!table_names_key(command, key)) argument_key_not_in_commands_json();
    }
    constexpr std::string_view name() const { return key_; }
    constexpr operator std::string_view() const { return key_; }

  private:
    std::string_view key_;
};

// A command's name as a template argument, for the helpers several commands share: each
// instantiation checks its keys against its own command.
template <size_t N>
struct CommandName {
    char text[N]{};
    consteval CommandName(const char (&name)[N]) {
        for (size_t i = 0; i < N; ++i)
            text[i] = name[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// Where keys repeat in one JSON text: a tree of the containers on the way to each repeated key.
// A container is entered once however many of its keys repeat, so the record grows with the text,
// never with its depth times its repeats.
class KeyRepeats {
  public:
    static constexpr size_t kRoot = 0;
    // The container under `parent` at `segment` (a key, or an array index as decimal text).
    size_t child(size_t parent, std::string_view segment);
    void mark(size_t container, std::string_view key);
    // Whether the key that a JSON pointer such as "/scope/path" names was met twice or more.
    bool contains(std::string_view pointer) const;

  private:
    struct Node {
        std::map<std::string, size_t, std::less<>> children;
        std::set<std::string, std::less<>> repeated;
    };
    std::vector<Node> nodes_ = std::vector<Node>(1);
};

// The arguments object of one call. Duplicate keys are remembered (looked up by JSON pointers
// such as "/scope/path"), since the JSON value itself keeps only the last of them.
class Args {
  public:
    // An empty text is the empty object; anything but an object is refused.
    static Arg<Args> parse(std::string_view command, std::string_view text);

    Args(std::string command, nlohmann::json value, KeyRepeats duplicates)
        : command_(std::move(command)), value_(std::move(value)), duplicates_(std::move(duplicates)) {}

    std::string_view command() const { return command_; }
    const nlohmann::json& value() const { return value_; }
    // The value under a key, or null when the key is absent.
    const nlohmann::json* find(Key key) const;
    bool duplicated(std::string_view pointer) const { return duplicates_.contains(pointer); }

    // "invalid args `{key}` for command `{command}`: {reason}"
    Rejection reject(std::string_view key, std::string_view reason) const;

  private:
    std::string command_;
    nlohmann::json value_;
    KeyRepeats duplicates_;
};

// "integer `256`", "floating point `2.5`", "string \"x\"", "null", "sequence", "map", ...
std::string describe_json(const nlohmann::json& value);

Arg<std::string> read_string(const Args& args, Key key);
Arg<std::optional<std::string>> read_optional_string(const Args& args, Key key);
Arg<bool> read_bool(const Args& args, Key key);
Arg<std::vector<std::string>> read_string_list(const Args& args, Key key);

// Every path argument goes through these: a text, "~" expanded, which must be absolute and free of
// NUL (INVALID_INPUT otherwise), so no command ever acts on the folder the program runs in.
Arg<std::string> read_path(const Args& args, Key key);

// A whole number in the range of Int: a fraction, a value out of range or another JSON type is
// refused; "u8", "i32", ... name the expected range in the text.
template <class Int>
constexpr std::string_view integer_name() {
    constexpr bool is_signed = std::is_signed_v<Int>;
    switch (sizeof(Int)) {
        case 1:
            return is_signed ? "i8" : "u8";
        case 2:
            return is_signed ? "i16" : "u16";
        case 4:
            return is_signed ? "i32" : "u32";
        default:
            return is_signed ? "i64" : "u64";
    }
}

template <class Int>
Arg<Int> read_integer(const Args& args, Key key) {
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
    const nlohmann::json* v = args.find(key);
    if (!v) return args.reject(key, "missing required key " + std::string(key));
    const std::string expected(integer_name<Int>());
    if (v->is_number_unsigned()) {
        const auto n = v->get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
            return args.reject(key, "invalid value: " + describe_json(*v) + ", expected " + expected);
        return static_cast<Int>(n);
    }
    if (v->is_number_integer()) {
        const auto n = v->get<int64_t>();
        if constexpr (std::is_unsigned_v<Int>) {
            return args.reject(key, "invalid value: " + describe_json(*v) + ", expected " + expected);
        } else {
            if (n < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
                n > static_cast<int64_t>(std::numeric_limits<Int>::max()))
                return args.reject(key, "invalid value: " + describe_json(*v) + ", expected " + expected);
            return static_cast<Int>(n);
        }
    }
    return args.reject(key, "invalid type: " + describe_json(*v) + ", expected " + expected);
}

// The search scope: {"kind": "folder", "path": text} or {"kind": "library"}; other keys are ignored.
struct ScopeArg {
    std::optional<std::string> folder;  // none: the whole library
    bool operator==(const ScopeArg&) const = default;
};
Arg<ScopeArg> read_scope(const Args& args, Key key);

class Call {
  public:
    Call(const CommandInfo& info, Args args, const CommandHandler& handler)
        : info_(info), args_(std::move(args)), handler_(handler) {}

    const CommandInfo& info() const { return info_; }
    const Args& args() const { return args_; }
    const Services& services() const { return handler_.services(); }
    // The registered state, fetched now.
    Arg<std::shared_ptr<AppState>> state() const;
    // The registered state when there is one; for commands that work without it.
    std::shared_ptr<AppState> state_if_registered() const { return handler_.state(); }
    void emit(std::string_view event, const nlohmann::json& payload) const;

  private:
    const CommandInfo& info_;
    Args args_;
    const CommandHandler& handler_;
};

// Reads an argument (or the state) into `lhs`, or ends the body with the rejection.
#define CV_ARG(lhs, expr) CV_ARG_IMPL(CORVANE_CONCAT(cv_arg_, __LINE__), lhs, expr)
#define CV_ARG_IMPL(tmp, lhs, expr)                                                           \
    auto tmp = (expr);                                                                        \
    if (auto* cv_arg_rejection_ = std::get_if<::corvane::desktop::Rejection>(&tmp))           \
        return cv_arg_rejection_->error                                                       \
                   ? ::corvane::desktop::Reply::failed(*cv_arg_rejection_->error)             \
                   : ::corvane::desktop::Reply::rejected(std::move(cv_arg_rejection_->text)); \
    lhs = std::move(std::get<0>(tmp))

// NOT_FOUND "{kind} with ID '{id}' was not found" unless a shoot or folder session has that id, read
// on a pooled reader: a command that would change an unknown one says so instead of answering null
// as if it had done its work.
core::Status known_session(core::db::Database& db, const std::string& id, std::string_view kind);

// The reply of a finished command: its value as JSON (null for a Status), or its error.
template <class T>
Reply reply_with(const core::Result<T>& result) {
    if (!result) return Reply::failed(result.error());
    if constexpr (std::is_void_v<T>) {
        return Reply::ok_json("null");
    } else {
        nlohmann::ordered_json out = result.value();
        return Reply::ok_json(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

inline Reply reply_json(const nlohmann::ordered_json& value) {
    return Reply::ok_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace corvane::desktop
