// The answers of the page's commands against the TypeScript types the command table names for them,
// read from web/src/api/types.ts itself: a key renamed, added or dropped on one side only, at any depth
// of the answer, fails here instead of reaching the page as undefined.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "command_support.hpp"
#include "desktop_support.hpp"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A reader of the type declarations of types.ts, enough for the records the commands answer: object types and
// their intersections, arrays, Record<K, V>, unions with null, unions of records, and named types of the
// file. A declaration it cannot read is a fault of the file, which fails the test rather than passing
// unchecked.
class TypeReader {
  public:
    // `type` is the declaration's text, not yet resolved, and `optional` tells whether the name
    // carried a question mark. A faulty member type is therefore noticed only once that type is
    // resolved.
    struct Member {
        std::string type;
        bool optional = false;
    };
    using Members = std::map<std::string, Member>;

    // Comments are stripped once, up front, so a semicolon or bracket inside one cannot disturb
    // the splitting. Stripping can already record faults.
    explicit TypeReader(const std::string& text) : source_(without_comments(text)) {}

    // What the reader could not make out of the file; empty for a file it read whole.
    const std::vector<std::string>& faults() const { return faults_; }

    // The members of a record type, or none for a type that is not one (a union, a primitive).
    std::optional<Members> record(const std::string& type) {
        // Resolved afresh on each call, with nothing cached. A type that could not be read gives
        // none as well, so the caller has to look at faults() to tell the two apart.
        const auto shape = resolve(type, 0);
        if (shape.kind != Shape::Record) return std::nullopt;
        return shape.members;
    }

    // Where an answer and its type part: keys the type does not declare or the answer lacks, at any depth,
    // and records or lists where the type has them and the answer does not.
    std::vector<std::string> mismatches(const std::string& type, const json& value) {
        std::vector<std::string> out;
        // The type's name is also the start of the path in each message, so a finding inside `C`
        // reads like `C.l[0]`.
        check(type, value, type, out, 0);
        return out;
    }

  private:
    struct Shape {
        // Other covers primitives, literals and whatever could not be read; values of that kind
        // are accepted without a look.
        enum Kind { Other, Record, List, Map, Choice } kind = Other;
        bool nullable = false;
        Members members;                        // Record
        std::string element;                    // List and Map: the type of each item
        std::vector<std::string> alternatives;  // Choice: records, one of which the value must be
    };
    // Named types refer to each other; a chain deeper than this is a cycle.
    static constexpr int kMaxDepth = 32;

    std::string without_comments(const std::string& text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            // Quoted text is copied whole before comments are looked for, so a `//` inside a
            // string does not cut off the rest of the line.
            const char c = text[i];
            if (c == '"' || c == '\'' || c == '`') {
                const size_t end = closing_quote(text, i);
                if (end == std::string::npos) {
                    faults_.push_back("an unmatched quote at offset " + std::to_string(i));
                    return out;
                }
                out += text.substr(i, end - i + 1);
                i = end;
            } else if (text.compare(i, 2, "/*") == 0) {
                i = text.find("*/", i + 2);
                if (i == std::string::npos) {
                    faults_.push_back("an unclosed comment");
                    return out;
                }
                ++i;
            } else if (text.compare(i, 2, "//") == 0) {
                i = text.find('\n', i);
                if (i == std::string::npos) break;
                // The line break is kept so that words on neighbouring lines do not run together.
                out += '\n';
            } else {
                out += c;
            }
        }
        return out;
    }

    // The quote that closes the one at `at`, escapes skipped; npos when none does.
    static size_t closing_quote(std::string_view text, size_t at) {
        // Only the character that opened the text closes it, so an apostrophe inside double quotes
        // is passed over. A backslash skips the character behind it, and one at the very end
        // simply ends the search.
        for (size_t i = at + 1; i < text.size(); ++i) {
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == text[at]) {
                return i;
            }
        }
        return std::string::npos;
    }

    static std::string trimmed(std::string_view text) {
        const auto first = text.find_first_not_of(" \n\t\r");
        // Blank text has to leave here, since the length below is worked out from a first and last
        // visible character.
        if (first == std::string_view::npos) return {};
        return std::string(text.substr(first, text.find_last_not_of(" \n\t\r") - first + 1));
    }

    // The parts of `text` between the separator at bracket depth 0, trimmed; quoted text and the arrow of a
    // function type are no brackets. None, with a fault, when a quote or a bracket is left open or closed
    // twice.
    std::optional<std::vector<std::string>> split_top(std::string_view text, char separator) {
        // Starts with one part, so a successful split has at least one, possibly empty, and
        // callers may take front() without asking.
        std::vector<std::string> parts(1);
        int depth = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"' || c == '\'' || c == '`') {
                const size_t end = closing_quote(text, i);
                if (end == std::string::npos)
                    return fault("an unmatched quote in `" + std::string(text) + "`");
                parts.back() += text.substr(i, end - i + 1);
                i = end;
                continue;
            }
            if (c == '{' || c == '[' || c == '(' || c == '<') ++depth;
            // The `>` of `=>` closes nothing. Without this exception `(x: number) => void` would
            // bring the depth to -1 and be reported as a fault.
            if (c == '}' || c == ']' || c == ')' || (c == '>' && (i == 0 || text[i - 1] != '='))) --depth;
            if (depth < 0) return fault("a bracket closed that was not open in `" + std::string(text) + "`");
            // Separators inside brackets stay in their part: `{ a: A; b: B }; rest` splits at the
            // second semicolon only.
            if (c == separator && depth == 0) {
                parts.emplace_back();
                continue;
            }
            parts.back() += c;
        }
        if (depth != 0) return fault("a bracket left open in `" + std::string(text) + "`");
        for (auto& part : parts)
            part = trimmed(part);
        return parts;
    }

    // Returns nullopt so that a function with any optional result can record a fault and leave in
    // one statement. Callers with another return type ignore the value.
    std::nullopt_t fault(std::string text) {
        faults_.push_back(std::move(text));
        return std::nullopt;
    }

    // The text after `export type NAME =` up to its semicolon; none when the file does not declare it.
    std::optional<std::string> declaration(const std::string& name) {
        // The search also hits longer names: looking for `A` finds `export type Answer`. Such a
        // hit is dropped because the next character after any blanks is not `=`, and the search
        // moves on.
        for (size_t at = source_.find("export type " + name); at != std::string::npos;
             at = source_.find("export type " + name, at + 1)) {
            size_t i = at + std::string("export type ").size() + name.size();
            while (i < source_.size() && (source_[i] == ' ' || source_[i] == '\n'))
                ++i;
            if (i >= source_.size() || source_[i] != '=') continue;
            // Splits all the text behind the equals sign and keeps the first part. A bracket left
            // open in a later declaration is therefore a fault here too, even if this one is
            // sound.
            const auto statement = split_top(std::string_view(source_).substr(i + 1), ';');
            if (!statement) return std::nullopt;
            return statement->front();
        }
        return std::nullopt;
    }

    static bool is_name(const std::string& text) {
        // The cast is needed because std::isalnum is undefined for negative values, which a plain
        // char can have for bytes outside ASCII.
        return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
        });
    }

    // The members of `{ a: T; b?: U }`, separated by semicolons or commas.
    std::optional<Members> members_of(const std::string& body) {
        Members members;
        // Splits by semicolon first and then by comma, so either separator works, even mixed. Both
        // splits respect brackets, which keeps `Record<string, number>` and nested records whole.
        const auto lines = split_top(body, ';');
        if (!lines) return std::nullopt;
        for (const auto& line : *lines) {
            const auto entries = split_top(line, ',');
            if (!entries) return std::nullopt;
            for (const auto& entry : *entries) {
                // A separator after the last member leaves an empty part, which is no member.
                if (entry.empty()) continue;
                const auto parts = split_top(entry, ':');
                if (!parts || parts->size() < 2) return fault("a member without its type: `" + entry + "`");
                std::string name = parts->front();
                Member member;
                // The question mark comes off before the quotes, so both `b?` and `"b"?` end up as
                // `b`.
                member.optional = name.ends_with('?');
                if (member.optional) name = trimmed(name.substr(0, name.size() - 1));
                if (name.size() >= 2 && (name.front() == '"' || name.front() == '\''))
                    name = name.substr(1, name.size() - 2);
                if (!is_name(name)) return fault("a member name the reader does not know: `" + entry + "`");
                // Cut from the whole entry at the first colon behind the name, so later colons
                // stay in the type: `on?: (x: number) => void` gives `(x: number) => void`.
                member.type = trimmed(entry.substr(entry.find(':', parts->front().size()) + 1));
                members[name] = std::move(member);
            }
        }
        return members;
    }

    // Reduces a type's text to the shape `check` compares with, peeling one layer per call. Unions
    // are split first because `|` binds loosest. `(A & { z: number })[]` becomes a list of `(A & {
    // z: number })`, which loses its parentheses on the next call and is merged into one record on
    // the one after.
    Shape resolve(const std::string& given, int depth) {
        const std::string type = trimmed(given);
        // Ends the recursion for a declaration such as `type A = A`. `check` passes its own depth
        // in, so levels of the answer count towards the limit too.
        if (depth > kMaxDepth) {
            fault("`" + type + "` refers to itself");
            return {};
        }
        auto choices = split_top(type, '|');
        if (!choices) return {};
        std::erase(*choices, std::string());  // the bar before a union's first line
        if (choices->size() > 1) {
            bool nullable = false;
            std::vector<std::string> rest;
            for (const auto& c : *choices) {
                if (c == "null" || c == "undefined")
                    nullable = true;
                else
                    rest.push_back(c);
            }
            Shape shape;
            // One type beside null is that type made nullable: `number | null` resolves as
            // `number`, and `A | null` as the record A that may also be null.
            if (rest.size() == 1) {
                shape = resolve(rest.front(), depth + 1);
            } else if (std::all_of(rest.begin(), rest.end(), [&](const std::string& c) {
                           return resolve(c, depth + 1).kind == Shape::Record;
                       })) {
                shape.kind = Shape::Choice;
                shape.alternatives = rest;
            }
            // Keeps a null that the remaining type allows by itself, as when a named type is
            // declared with `| null`.
            shape.nullable = shape.nullable || nullable;
            return shape;
        }
        if (type.ends_with("[]")) return Shape{Shape::List, false, {}, type.substr(0, type.size() - 2), {}};
        if (type.starts_with('(') && type.ends_with(')'))
            return resolve(type.substr(1, type.size() - 2), depth + 1);
        const auto parts = split_top(type, '&');
        if (!parts) return {};
        if (parts->size() > 1) {
            // An intersection is one record with the members of all its parts, so `A & { d: D }`
            // requires what A requires as well as `d`. For a name declared in two parts the first
            // one stays, since insert does not overwrite.
            Shape merged{Shape::Record, false, {}, {}, {}};
            for (const auto& part : *parts) {
                const auto shape = resolve(part, depth + 1);
                if (shape.kind != Shape::Record) {
                    fault("`" + part + "` in `" + type + "` is no record");
                    return {};
                }
                merged.members.insert(shape.members.begin(), shape.members.end());
            }
            return merged;
        }
        if (type.starts_with('{') && type.ends_with('}')) {
            auto members = members_of(type.substr(1, type.size() - 2));
            if (!members) return {};
            return Shape{Shape::Record, false, std::move(*members), {}, {}};
        }
        // The opening bracket is part of each prefix, so a named type that merely begins with
        // `Record` is not taken for the generic.
        for (const std::string generic : {"Record<", "Array<", "ReadonlyArray<"}) {
            if (!type.starts_with(generic) || !type.ends_with('>')) continue;
            const auto arguments =
                split_top(type.substr(generic.size(), type.size() - generic.size() - 1), ',');
            if (!arguments) return {};
            if (generic == "Record<") {
                if (arguments->size() != 2) break;
                // Only the value type is kept; which keys a Record allows is not compared. With
                // other than two arguments the loop is left and the type ends in the fault at the
                // bottom.
                return Shape{Shape::Map, false, {}, arguments->back(), {}};
            }
            return Shape{Shape::List, false, {}, arguments->front(), {}};
        }
        static const std::set<std::string> kPrimitives = {"string",  "number", "boolean", "null", "undefined",
                                                          "unknown", "any",    "never",   "void", "bigint"};
        // No fault and no further check: a number sent where the type says string goes unnoticed,
        // because the comparison is about keys and containers.
        if (kPrimitives.contains(type)) return {};
        // Literal types are accepted by form alone, so the `"one"` in `kind: "one"` is never
        // compared with the value sent.
        if (type.front() == '"' || type.front() == '\'' ||
            std::isdigit(static_cast<unsigned char>(type.front())) || type == "true" || type == "false")
            return {};
        if (is_name(type)) {
            const auto declared = declaration(type);
            if (!declared) {
                fault("`" + type + "` is not declared in the file");
                return {};
            }
            // Goes on with the declared text, which may be a further name, a union or any other
            // form handled above.
            return resolve(*declared, depth + 1);
        }
        fault("a type the reader does not know: `" + type + "`");
        return {};
    }

    // Walks the answer and its type side by side and adds each difference to `out` with the path
    // where it occurs. It does not stop at the first, so one run shows all the keys that differ.
    void check(const std::string& type, const json& value, const std::string& where,
               std::vector<std::string>& out, int depth) {
        const auto shape = resolve(type, depth);
        // Comes before the switch, so null is accepted for a nullable type of any shape. A null
        // for a type that is not nullable goes on and is reported as no record, list or map.
        if (shape.nullable && value.is_null()) return;
        switch (shape.kind) {
            case Shape::Other:
                return;
            case Shape::Record:
                if (!value.is_object()) {
                    out.push_back(where + " is " + value.dump() + ", not a record");
                    return;
                }
                // First the keys the answer has, then those it lacks, so an undeclared key is
                // reported before a missing one of the same record. A member's type is resolved
                // only when its key is present; an absent optional member can have a type the
                // reader does not know.
                for (const auto& [key, item] : value.items()) {
                    const auto member = shape.members.find(key);
                    if (member == shape.members.end()) {
                        out.push_back(where + " does not declare the key `" + key + "` the backend sends");
                        continue;
                    }
                    check(member->second.type, item, where + "." + key, out, depth + 1);
                }
                for (const auto& [key, member] : shape.members)
                    if (!member.optional && !value.contains(key))
                        out.push_back(where + " requires `" + key + "`, which the backend does not send");
                return;
            case Shape::List:
            case Shape::Map: {
                const bool list = shape.kind == Shape::List;
                if (list ? !value.is_array() : !value.is_object()) {
                    out.push_back(where + " is " + value.dump().substr(0, 80) + ", not a " +
                                  (list ? "list" : "map"));
                    return;
                }
                // For an array, items() gives the position as the key, so the path becomes `l[0]`,
                // while a map's entry becomes `m.one`.
                for (const auto& [key, item] : value.items())
                    check(shape.element, item, where + (list ? "[" + key + "]" : "." + key), out, depth + 1);
                return;
            }
            // Each alternative is tried with a list of its own, and the first without a mismatch
            // settles it. If all fail, their separate findings are dropped and one message for the
            // whole union is given.
            case Shape::Choice: {
                for (const auto& alternative : shape.alternatives) {
                    std::vector<std::string> missed;
                    check(alternative, value, where, missed, depth + 1);
                    if (missed.empty()) return;
                }
                out.push_back(where + " is " + value.dump().substr(0, 80) + ", none of `" + type + "`");
                return;
            }
        }
    }

    // Must stay declared before `source_`. Members are initialised in this order, and stripping
    // the comments for `source_` already writes into this vector.
    std::vector<std::string> faults_;
    std::string source_;
};

std::string page_types() {
    // A file that cannot be opened gives an empty string here, which the test using it checks for.
    std::ifstream in(CORVANE_WEB_TYPES);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string command_result(const std::string& name) {
    // An unknown command gives an empty type, which the caller refuses with an assertion.
    const auto* info = find_command(name);
    return info ? std::string(info->result) : std::string();
}

// Checks one answer against its command's result type, nested records and lists included. The fixture must
// give an answer that shows the records: not null, and a list with at least one of them.
void expect_answer_matches(TypeReader& types, const std::string& command, const json& answer) {
    // Names the command and the start of its answer in each failure below, since this function
    // runs for many commands within one test.
    SCOPED_TRACE(command + " answered " + answer.dump().substr(0, 300));
    const std::string type = command_result(command);
    ASSERT_FALSE(type.empty());
    ASSERT_FALSE(answer.is_null()) << "the fixture should give an answer that is not null";
    // An empty list has no items to compare, so it would pass whatever the record type says.
    if (answer.is_array()) {
        ASSERT_FALSE(answer.empty()) << "the fixture should give at least one record";
    }
    // Strips the list or null suffix to get at the record: `A[]` and `A | null` both give `A`, the
    // latter by dropping seven characters. Without this check a type that resolves to Other would
    // pass with nothing compared.
    const std::string element = type.ends_with("[]") ? type.substr(0, type.size() - 2) : type;
    ASSERT_TRUE(types.record(element.ends_with(" | null") ? element.substr(0, element.size() - 7) : element))
        << type << " is not a record type of types.ts";
    for (const auto& mismatch : types.mismatches(type, answer))
        ADD_FAILURE() << mismatch;
    // Faults are never cleared, so with a reader shared between calls one fault is reported again
    // for each later command. The first report is the one to follow.
    EXPECT_EQ(types.faults(), std::vector<std::string>{});
}

TEST(CommandContract, TheTypeReaderComparesNestedRecordsListsAndMaps) {
    // Packs in the forms that are easy to misread: a semicolon inside a comment, a quoted member
    // name, a function type with an arrow, a list of a bracketed intersection, and a union that
    // begins with a bar.
    TypeReader types(R"(
export type A = { a: string; b?: number | null; /** note; with a semicolon */ c: Record<string, number> };
export type B = A & { d: { e: string; f: number }[]; "g": boolean; on?: (x: number) => void };
export type C = { m: Record<string, A>; l: (A & { z: number })[]; n: A | null };
export type U =
  | { kind: "one"; one: number }
  | { kind: "two"; two: string };
)");
    const auto b = types.record("B");
    ASSERT_TRUE(b);
    std::set<std::string> all, required;
    for (const auto& [name, member] : *b) {
        all.insert(name);
        if (!member.optional) required.insert(name);
    }
    EXPECT_EQ(all, (std::set<std::string>{"a", "b", "c", "d", "g", "on"}));
    EXPECT_EQ(required, (std::set<std::string>{"a", "c", "d", "g"}));

    const json a = {{"a", "x"}, {"c", {{"k", 1}}}};
    // The items of `l` are of type `A & { z: number }`, so they need A's members and `z` as well.
    json with_z = a;
    with_z["z"] = 1;
    const json good = {{"m", {{"one", a}}}, {"l", json::array({with_z})}, {"n", nullptr}};
    EXPECT_EQ(types.mismatches("C", good), std::vector<std::string>{});
    json bad = good;
    // Four differences at once: a key missing inside a map's record, an extra and a missing key in
    // a list's item, and a list where a record or null belongs. They are expected in the order of
    // the walk, which follows the sorted keys `l`, `m`, `n`.
    bad["m"]["one"].erase("a");
    bad["l"][0]["extra"] = 1;
    bad["l"][0].erase("z");
    bad["n"] = json::array();
    EXPECT_EQ(types.mismatches("C", bad), (std::vector<std::string>{
                                              "C.l[0] does not declare the key `extra` the backend sends",
                                              "C.l[0] requires `z`, which the backend does not send",
                                              "C.m.one requires `a`, which the backend does not send",
                                              "C.n is [], not a record",
                                          }));
    // `b` and `on` are optional and left out, and the empty `c` is a valid map, so the extra `h`
    // inside the list is the only finding. The type of `on` is not resolved, so it adds no fault.
    EXPECT_EQ(
        types.mismatches(
            "B", {{"a", "x"}, {"c", json::object()}, {"d", {{{"e", "y"}, {"f", 1}, {"h", 2}}}}, {"g", true}}),
        std::vector<std::string>{"B.d[0] does not declare the key `h` the backend sends"});
    // The first alternative fails, as it lacks `one` and does not declare `two`, and the second
    // fits. In the next line neither fits, and the union still gives a single message.
    EXPECT_EQ(types.mismatches("U", {{"kind", "two"}, {"two", "2"}}), std::vector<std::string>{});
    EXPECT_EQ(types.mismatches("U", {{"kind", "two"}, {"three", 3}}).size(), 1u);
    EXPECT_EQ(types.faults(), std::vector<std::string>{});
}

// A declaration the reader cannot read fails, and ends: an unmatched quote once made the reader loop for
// ever.
TEST(CommandContract, AMalformedTypeFileIsAFault) {
    // In order: an unmatched quote, a bracket left open, a bracket closed twice, a member without
    // a type, a name that is not declared, and an unclosed comment. The quote and the comment are
    // caught while comments are stripped, the others when the type is asked for.
    for (const std::string text : {
             "export type A = { a: \"x; b: string };",
             "export type A = { a: string; b: { c: number };",
             "export type A = { a: string }};",
             "export type A = { a: string; b };",
             "export type A = { a: Missing };",
             "export type A = { a: string }; /* never closed",
         }) {
        TypeReader types(text);
        const auto members = types.record("A");
        // Reading the record does not resolve the types of its members, so `Missing` goes
        // unnoticed until a value is checked against it. The empty object serves only to start
        // that.
        if (members)
            for (const auto& [name, member] : *members)
                (void)types.mismatches(member.type, json::object());
        EXPECT_FALSE(types.faults().empty()) << text;
    }
}

TEST(CommandContract, AnswersCarryTheKeysTheirPageTypesName) {
    test::Desktop d;
    test::TempDir photos;
    photos.write("Shoot/IMG_0001.JPG", test::picture(64, 48, "jpg"));
    // Gives the subfolder listing something to show, since an empty list is refused as an answer
    // that proves nothing.
    fs::create_directories(photos.path() / "Shoot" / "Picked");
    // Resolves symbolic links in the temporary directory's path, so the commands are given the
    // real location.
    const std::string root = fs::canonical(photos.path()).string();
    const std::string shoot = root + "/Shoot";
    const auto source = page_types();
    ASSERT_FALSE(source.empty());
    TypeReader types(source);

    // Hands the answer back because later calls need ids from earlier ones. An assertion failing
    // inside expect_answer_matches leaves only that function, so the remaining commands are still
    // tried.
    auto check = [&](const std::string& command, const json& args) {
        const auto answer = d.ok(command, args);
        expect_answer_matches(types, command, answer);
        return answer;
    };
    // The order from here on matters: the listing supplies the asset id, the scope supplies the
    // session id, and most of the later calls take one or both.
    check("library_add_root", {{"path", root}});
    check("library_roots", json::object());
    const auto listing = check("library_list_folder", {{"path", shoot}});
    // Stops the test, because the next line takes the first file and a const JSON array must not
    // be indexed past its end.
    ASSERT_FALSE(listing["files"].empty());
    const std::string asset = listing["files"][0]["asset_id"];
    check("library_list_subfolders", {{"path", shoot}});
    check("library_entries", {{"assetIds", {asset}}});
    check("library_asset_details", {{"assetId", asset}});
    const auto scope = check("library_scope", {{"path", shoot}, {"create", true}});
    const std::string session = scope["session_id"];
    check("review_items", {{"sessionId", session}});
    // Gives the undo on the next line a decision to take back.
    check("review_set_decision", {{"sessionId", session}, {"assetIds", {asset}}, {"decision", "kept"}});
    check("review_undo_decision", {{"sessionId", session}});
    check("auto_cull_preview", {{"sessionId", session}, {"settings", {{"strictness", "standard"}}}});
    check("auto_cull_state", {{"sessionId", session}});
    // A turn asked for, so that the plan lists a photo to rotate with every member its entry has.
    check("review_rotate", {{"sessionId", session}, {"assetIds", {asset}}, {"clockwise", 90}});
    const auto planned = check("finish_plan", {{"sessionId", session}, {"rename", nullptr}});
    // The comparison accepts an empty nested list, so without this the type of a rotate entry
    // could go unchecked.
    EXPECT_FALSE(planned["rotate"].empty());
    // A finish that moves the photo aside: its result's sections, and the plan's last run after it.
    check("review_set_decision", {{"sessionId", session}, {"assetIds", {asset}}, {"decision", "rejected"}});
    // Rotation and renaming are off, so moving the rejected photo is the only work of this run and
    // exactly one section is expected.
    const auto finished =
        check("finish_run", {{"sessionId", session},
                             {"options", {{"rotate", false}, {"move_rejected", true}, {"rename", nullptr}}}});
    ASSERT_EQ(finished["sections"].size(), 1u);
    check("finish_plan", {{"sessionId", session}, {"rename", nullptr}});
    // Only success is required here; the answer is not compared with a type. The run is named by
    // the id the finish returned.
    d.ok("finish_undo", {{"sessionId", session}, {"runId", finished["run_id"]}, {"section", nullptr}});
    check("faces_status", {{"sessionId", session}});
    check("session_get_stats", {{"sessionId", session}});
    // The nested scope is the tagged object form, with `kind` and `path`, and the text is part of
    // the photo's file name so that the search has something to find.
    check("search_words", {{"seq", 1}, {"scope", {{"kind", "folder"}, {"path", shoot}}}, {"text", "IMG"}});
    check("check_folder_permissions", json::object());
    check("browse_folder", {{"path", shoot}});
    check("ai_taxonomy", json::object());
    const auto made = check("library_create_folder", {{"parent", shoot}, {"name", "Made"}});
    // Undoes the folder just made, by the operation id its creation returned, so the two calls
    // cannot change places.
    check("library_undo_operation", {{"operationId", made["operation_id"]}});
}

}  // namespace
}  // namespace corvane::desktop
