// The finish of 600 photos with "Stars and labels for editors" and without, timed as the page waits
// for it: `finish_run` sent to `corvane --serve` over HTTP, from the request to its answer. The shoot
// is the in-process bench's (150 turned, 150 moved aside, every kept photo renamed, every photo
// rated and labelled), listed, decided and rated through the page's commands; each variant on a
// fresh copy with a program and a catalogue of its own, the variants taking turns going first, each
// started on a file system with nothing left to write. The figure of a shape is the median of its
// rounds, off and on, their ratio, and the section's span as its progress events show it.
//
// A program of its own like the kill probe, whose program starter it shares. Flags: --rounds N (7),
// --program PATH (this build's `corvane`); others (the bench runner's) are ignored.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "finish_kill/served.hpp"
#include "marked_shoot.hpp"

namespace {

using corvane::bench::finish_kill::Served;
using corvane::bench::marked_shoot::name_of;
using corvane::bench::marked_shoot::photo_bytes;
using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPhotos = 600;
constexpr std::array<const char*, 5> kColors = {"red", "yellow", "green", "blue", "purple"};

struct Shape {
    const char* name;
    bool packet;
    bool raw;
};

// The page's answer to a command, or why there was none.
bool ask(const Served& served, const std::string& command, const json& args, json& body, std::string& error) {
    const auto answer = served.invoke(command, args);
    if (answer.status != 200) {
        error = command + " answered " + std::to_string(answer.status) + ": " + answer.text;
        return false;
    }
    body = answer.body;
    return true;
}

// One finish of a fresh copy of the shoot, with the section or without; the seconds of
// `finish_run`, or a negative figure with `error` set; `section` the span of the section's progress.
double one_finish(const std::string& program, const fs::path& base, const Shape& shape, bool marks,
                  double& section, std::string& error) {
    const fs::path dir = base / (marks ? "on" : "off");
    fs::remove_all(dir);
    const fs::path shoot = dir / "Library" / "Bench";
    fs::create_directories(shoot);
    for (int i = 0; i < kPhotos; ++i)
        std::ofstream(shoot / name_of(i, shape.raw), std::ios::binary)
            << photo_bytes(i, 48 * 1024, shape.packet);
    auto started = Served::start(program, dir / "data", dir / "log.txt");
    if (!started) {
        error = started.error().text();
        return -1;
    }
    const Served& served = **started;
    json body;
    if (!ask(served, "library_add_root", {{"path", (dir / "Library").string()}}, body, error)) return -1;
    if (!ask(served, "library_list_folder", {{"path", shoot.string()}}, body, error)) return -1;
    std::map<std::string, std::string> asset_of;
    for (const auto& file : body.value("files", json::array()))
        asset_of[fs::path(file.value("path", "")).filename().string()] = file.value("asset_id", "");
    std::vector<std::string> ids;
    for (int i = 0; i < kPhotos; ++i) {
        const auto at = asset_of.find(name_of(i, shape.raw));
        if (at == asset_of.end()) {
            error = "The listing left out " + name_of(i, shape.raw);
            return -1;
        }
        ids.push_back(at->second);
    }
    if (!ask(served, "library_scope", {{"path", shoot.string()}, {"create", true}}, body, error)) return -1;
    const std::string session = body.value("session_id", "");
    const auto some = [&](size_t from, size_t to) {
        return std::vector<std::string>(ids.begin() + from, ids.begin() + to);
    };
    if (!ask(served, "review_rotate",
             {{"sessionId", session}, {"assetIds", some(0, kPhotos / 4)}, {"clockwise", 90}}, body, error) ||
        !ask(served, "review_set_decision",
             {{"sessionId", session}, {"assetIds", some(kPhotos / 4, kPhotos / 2)}, {"decision", "rejected"}},
             body, error))
        return -1;
    for (uint32_t stars = 1; stars <= 5; ++stars) {
        std::vector<std::string> rated;
        for (size_t i = stars - 1; i < ids.size(); i += 5)
            rated.push_back(ids[i]);
        if (!ask(served, "review_set_rating",
                 {{"sessionId", session}, {"assetIds", rated}, {"rating", stars}}, body, error) ||
            !ask(served, "review_set_color",
                 {{"sessionId", session}, {"assetIds", rated}, {"color", kColors[stars - 1]}}, body, error))
            return -1;
    }
    const json rename = {
        {"template", {{"type", "SessionNumber"}}}, {"session_name", "Bench"}, {"start_number", 1}};
    if (!ask(served, "finish_plan", {{"sessionId", session}, {"rename", rename}}, body, error)) return -1;
    corvane::bench::finish_kill::ProgressReader reader(served);
    if (!reader.wait_connected(std::chrono::seconds(10))) {
        error = "The event stream did not connect";
        return -1;
    }
    ::sync();
    const auto t0 = Clock::now();
    const bool finished =
        ask(served, "finish_run",
            {{"sessionId", session},
             {"options",
              {{"rotate", true}, {"move_rejected", true}, {"rename", rename}, {"editor_marks", marks}}}},
            body, error);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!finished) return -1;
    // A finish timed only when it did its work: a section failing every photo would look fast.
    bool wrote_marks = false;
    for (const auto& one : body.value("sections", json::array())) {
        const std::string name = one.value("section", "");
        const auto done = one.value("done", 0), failed = one.value("failed", 0);
        wrote_marks = wrote_marks || (name == "marks" && done > 0);
        if (failed != 0 || done == 0) {
            error = "The finish's section " + name + " did " + std::to_string(done) + " and failed " +
                    std::to_string(failed);
            return -1;
        }
    }
    if (marks != wrote_marks) {
        error = marks ? "The finish wrote no stars" : "The finish wrote stars it was not asked for";
        return -1;
    }
    // The section's own span, from its first progress to its last, as the page sees it go by.
    reader.wait_until(
        [](const std::vector<corvane::bench::finish_kill::Progress>& events) {
            return std::any_of(events.begin(), events.end(),
                               [](const auto& p) { return p.section == "rename"; });
        },
        std::chrono::seconds(5));
    std::optional<Clock::time_point> first, last;
    for (const auto& p : reader.events()) {
        if (p.section != "marks") continue;
        if (!first) first = p.at;
        last = p.at;
    }
    section = first ? std::chrono::duration<double>(*last - *first).count() : 0;
    reader.close();
    (*started)->stop();
    started->reset();
    fs::remove_all(dir);
    return seconds;
}

double middle(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times.empty() ? 0 : times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    std::string program = CORVANE_APP;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--rounds")
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (flag == "--program")
            program = argv[++i];
    }
    char pattern[] = "/tmp/corvane-finish-served-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::cerr << "No scratch folder" << std::endl;
        return 2;
    }
    const fs::path base = pattern;
    const std::array<Shape, 3> shapes = {Shape{"JPEGs, no packet", false, false},
                                         Shape{"JPEGs, a padded packet", true, false},
                                         Shape{"RAW files, no sidecar", false, true}};
    std::cout << "finish_run of " << kPhotos << " photos through corvane --serve, median of " << rounds
              << " rounds\n"
              << std::left << std::setw(26) << "shape" << std::right << std::setw(10) << "off_s"
              << std::setw(10) << "on_s" << std::setw(8) << "ratio" << std::setw(11) << "section_s"
              << std::endl;
    int status = 0;
    for (const auto& shape : shapes) {
        std::vector<double> off, on, spans;
        std::string error;
        for (int r = 0; r < rounds && error.empty(); ++r) {
            const bool on_first = r % 2 == 1;
            for (const bool marks : {on_first, !on_first}) {
                double section = 0;
                const double seconds = one_finish(program, base, shape, marks, section, error);
                if (seconds < 0) break;
                (marks ? on : off).push_back(seconds);
                if (marks) spans.push_back(section);
            }
        }
        if (!error.empty()) {
            std::cerr << shape.name << ": " << error << std::endl;
            status = 1;
            continue;
        }
        const double o = middle(off), n = middle(on);
        std::cout << std::left << std::setw(26) << shape.name << std::right << std::fixed
                  << std::setprecision(3) << std::setw(10) << o << std::setw(10) << n << std::setw(8)
                  << (o > 0 ? n / o : 0) << std::setw(11) << middle(spans) << std::endl;
    }
    fs::remove_all(base);
    return status;
}
