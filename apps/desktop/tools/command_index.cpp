// Build step: reads the command table (commands.json) and writes the backend's command index as a
// C++ fragment, so the index the handler matches names against and the page's typed calls come from
// the same rows. A row the handler could not honour (an unknown way to run, a blocking task without
// the label its fault text needs, a name met twice) stops the build here rather than at a call.
//
//   corvane_command_index commands.json OUT.inc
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

bool write_row(const json& c, std::set<std::string>& names, std::ostringstream& out) {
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
        << (c.at("built").get<bool>() ? "true" : "false") << "},\n";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: corvane_command_index commands.json OUT.inc\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "corvane_command_index: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::ostringstream rows;
    std::set<std::string> names;
    try {
        const json table = json::parse(in);
        for (const auto& section : table.at("sections")) {
            rows << "    // " << section.at("title").get<std::string>() << "\n";
            for (const auto& c : section.at("commands"))
                if (!write_row(c, names, rows)) return 1;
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
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text.str();
    if (!out) {
        std::cerr << "corvane_command_index: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
