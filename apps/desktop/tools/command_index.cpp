// Build step: reads the command table (commands.json) and writes the backend's command index as a
// C++ fragment, so the index the handler matches names against and the page's typed calls come from
// the same rows. A row the handler could not honour (an unknown way to run, a blocking task without
// the label its fault text needs, a name met twice) stops the build here rather than at a call.
// It also writes the argument keys of every command, against which each key a handler reads is
// checked when the handler is compiled.
//
//   corvane_command_index commands.json INDEX.inc KEYS.inc
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool fail(const std::string& text) {
    std::cerr << "corvane_command_index: " << text << "\n";
    return false;
}

bool write_row(const json& c, std::set<std::string>& names, std::ostringstream& out, std::ostringstream& keys,
               size_t& key_count) {
    const std::string name = c.at("name").get<std::string>();
    if (!names.insert(name).second) return fail("command " + name + " is listed twice");
    const std::string runs = c.at("runs").get<std::string>();
    const char* runs_cpp = runs == "handler"    ? "Runs::Handler"
                           : runs == "blocking" ? "Runs::Blocking"
                           : runs == "async"    ? "Runs::Async"
                                                : nullptr;
    if (!runs_cpp)
        return fail("command " + name + " runs `" + runs + "`: expected handler, blocking or async");
    const std::string label = c.value("label", std::string());
    if ((runs == "blocking") != !label.empty())
        return fail("command " + name + ": a label is given for blocking tasks, and only for them");
    if (c.contains("note")) out << "    // " << c.at("note").get<std::string>() << "\n";
    // The group and takesState columns describe the row for its readers; no code reads them.
    out << "    {" << quoted(name) << ", " << runs_cpp << ", " << quoted(label) << ", "
        << (c.at("built").get<bool>() ? "true" : "false") << ", " << quoted(c.at("result").get<std::string>())
        << "},\n";
    std::set<std::string> seen;
    for (const auto& arg : c.at("args")) {
        const std::string key = arg.at("name").get<std::string>();
        if (!seen.insert(key).second) return fail("command " + name + " lists the key " + key + " twice");
        keys << "    {" << quoted(name) << ", " << quoted(key) << "},\n";
        ++key_count;
    }
    return true;
}

bool write_file(const char* path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return fail(std::string("cannot write ") + path);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: corvane_command_index commands.json INDEX.inc KEYS.inc\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "corvane_command_index: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::ostringstream rows;
    std::ostringstream keys;
    size_t key_count = 0;
    std::set<std::string> names;
    try {
        const json table = json::parse(in);
        for (const auto& section : table.at("sections")) {
            rows << "    // " << section.at("title").get<std::string>() << "\n";
            for (const auto& c : section.at("commands"))
                if (!write_row(c, names, rows, keys, key_count)) return 1;
        }
    } catch (const json::exception& e) {
        std::cerr << "corvane_command_index: " << argv[1] << ": " << e.what() << "\n";
        return 1;
    }

    std::ostringstream text;
    text << "// Generated from apps/desktop/commands.json by tools/command_index.cpp: edit the table, not "
            "this file.\n"
         << "constexpr std::array<CommandInfo, " << names.size() << "> kIndex{{\n"
         << rows.str() << "}};\n";
    std::ostringstream key_text;
    key_text
        << "// Generated from apps/desktop/commands.json by tools/command_index.cpp: edit the table, not "
           "this file.\n"
        << "inline constexpr std::array<ArgumentKey, " << key_count << "> kArgumentKeys{{\n"
        << keys.str() << "}};\n";
    return write_file(argv[2], text.str()) && write_file(argv[3], key_text.str()) ? 0 : 1;
}
