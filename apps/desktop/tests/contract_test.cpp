// The answers of the page's commands against the TypeScript types the command table names for them,
// read from web/src/api/types.ts itself: a key renamed, added or dropped on one side only fails here
// instead of reaching the page as undefined.
#include <filesystem>
#include <fstream>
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

struct TypeKeys {
    std::set<std::string> all;
    std::set<std::string> required;
};

std::string without_comments(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "/*") == 0) {
            i = text.find("*/", i + 2);
            if (i == std::string::npos) break;
            ++i;
        } else if (text.compare(i, 2, "//") == 0) {
            i = text.find('\n', i);
            if (i == std::string::npos) break;
            out += '\n';
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \n\t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \n\t") - first + 1);
}

// The parts of `text` between the separator at bracket depth 0; quoted words are skipped whole.
std::vector<std::string> split_top(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const size_t end = text.find('"', i + 1);
            parts.back() += text.substr(i, end - i + 1);
            i = end;
            continue;
        }
        if (c == '{' || c == '[' || c == '(' || c == '<') ++depth;
        if (c == '}' || c == ']' || c == ')' || c == '>') --depth;
        if (c == separator && depth == 0) {
            parts.emplace_back();
            continue;
        }
        parts.back() += c;
    }
    return parts;
}

// The members of an object type `{ a: T; b?: U }` or of an intersection of such and named types.
bool collect_keys(const std::string& source, const std::string& type, TypeKeys& keys) {
    const std::string head = "export type " + type + " =";
    const size_t at = source.find(head);
    if (at == std::string::npos) return false;
    const auto statement = split_top(source.substr(at + head.size()), ';').front();
    if (split_top(statement, '|').size() > 1) return false;  // a union: which members depends on the answer
    for (const auto& raw : split_top(statement, '&')) {
        const auto part = trimmed(raw);
        if (part.empty()) return false;
        if (part.front() != '{') {
            if (!collect_keys(source, part, keys)) return false;
            continue;
        }
        for (const auto& raw_member : split_top(part.substr(1, part.size() - 2), ';')) {
            const auto member = trimmed(raw_member);
            if (member.empty()) continue;
            const size_t colon = member.find(':');
            if (colon == std::string::npos) return false;
            std::string name = trimmed(member.substr(0, colon));
            const bool optional = !name.empty() && name.back() == '?';
            if (optional) name.pop_back();
            keys.all.insert(name);
            if (!optional) keys.required.insert(name);
        }
    }
    return true;
}

std::string page_types() {
    std::ifstream in(CORVANE_WEB_TYPES);
    std::stringstream text;
    text << in.rdbuf();
    return without_comments(text.str());
}

std::string command_result(const std::string& name) {
    const auto* info = find_command(name);
    return info ? std::string(info->result) : std::string();
}

// Checks one answer against its command's result type: a record, a list of records (its first one
// is checked) or either or null.
void expect_answer_matches(const std::string& source, const std::string& command, const json& answer) {
    SCOPED_TRACE(command + " answered " + answer.dump().substr(0, 300));
    std::string type = command_result(command);
    ASSERT_FALSE(type.empty());
    const std::string nullable = " | null";
    if (type.size() > nullable.size() && type.ends_with(nullable)) {
        type.resize(type.size() - nullable.size());
        ASSERT_FALSE(answer.is_null()) << "the fixture should give an answer that is not null";
    }
    json record = answer;
    if (type.ends_with("[]")) {
        type.resize(type.size() - 2);
        ASSERT_TRUE(answer.is_array());
        ASSERT_FALSE(answer.empty()) << "the fixture should give at least one record";
        record = answer.front();
    }
    TypeKeys keys;
    ASSERT_TRUE(collect_keys(source, type, keys)) << type << " is not an object type of types.ts";
    ASSERT_TRUE(record.is_object());
    for (const auto& [key, value] : record.items())
        EXPECT_TRUE(keys.all.contains(key))
            << type << " does not name the key `" << key << "` the backend sends";
    for (const auto& key : keys.required)
        EXPECT_TRUE(record.contains(key))
            << type << " requires `" << key << "`, which the backend does not send";
}

TEST(CommandContract, TheTypeReaderFindsMembersOfObjectsAndIntersections) {
    const std::string source = without_comments(R"(
export type A = { a: string; b?: number | null; /** note; with a semicolon */ c: Record<string, number> };
export type B = A & { d: { e: string; f: number }[]; "g": boolean };
export type U = { a: string } | null;
)");
    TypeKeys b;
    ASSERT_TRUE(collect_keys(source, "B", b));
    EXPECT_EQ(b.all, (std::set<std::string>{"a", "b", "c", "d", "\"g\""}));
    EXPECT_EQ(b.required, (std::set<std::string>{"a", "c", "d", "\"g\""}));
    TypeKeys u;
    EXPECT_FALSE(collect_keys(source, "U", u));
}

TEST(CommandContract, AnswersCarryTheKeysTheirPageTypesName) {
    test::Desktop d;
    test::TempDir photos;
    photos.write("Shoot/IMG_0001.JPG", test::picture(64, 48, "jpg"));
    fs::create_directories(photos.path() / "Shoot" / "Picked");
    const std::string root = fs::canonical(photos.path()).string();
    const std::string shoot = root + "/Shoot";
    const auto source = page_types();
    ASSERT_FALSE(source.empty());

    auto check = [&](const std::string& command, const json& args) {
        const auto answer = d.ok(command, args);
        expect_answer_matches(source, command, answer);
        return answer;
    };
    check("library_add_root", {{"path", root}});
    check("library_roots", json::object());
    const auto listing = check("library_list_folder", {{"path", shoot}});
    ASSERT_FALSE(listing["files"].empty());
    const std::string asset = listing["files"][0]["asset_id"];
    check("library_list_subfolders", {{"path", shoot}});
    check("library_entries", {{"assetIds", {asset}}});
    check("library_asset_details", {{"assetId", asset}});
    const auto scope = check("library_scope", {{"path", shoot}, {"create", true}});
    const std::string session = scope["session_id"];
    check("review_items", {{"sessionId", session}});
    check("review_set_decision", {{"sessionId", session}, {"assetIds", {asset}}, {"decision", "kept"}});
    check("review_undo_decision", {{"sessionId", session}});
    check("auto_cull_preview", {{"sessionId", session}, {"settings", {{"strictness", "standard"}}}});
    check("auto_cull_state", {{"sessionId", session}});
    check("finish_plan", {{"sessionId", session}, {"rename", nullptr}});
    check("faces_status", {{"sessionId", session}});
    check("session_get_stats", {{"sessionId", session}});
    check("search_words", {{"seq", 1}, {"scope", {{"kind", "folder"}, {"path", shoot}}}, {"text", "IMG"}});
    check("check_folder_permissions", json::object());
    check("browse_folder", {{"path", shoot}});
    check("ai_taxonomy", json::object());
    const auto made = check("library_create_folder", {{"parent", shoot}, {"name", "Made"}});
    check("library_undo_operation", {{"operationId", made["operation_id"]}});
}

}  // namespace
}  // namespace corvane::desktop
