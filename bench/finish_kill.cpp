// A finish and its undo cut off with SIGKILL, and what the photographer gets back. Each run makes a
// fresh shoot of about thirty photos (JPEGs with an EXIF orientation, some with an XMP packet that
// says the same, some exports whose EXIF has no orientation entry; RAW files with and without a sidecar;
// RAW+JPEG pairs; a kept photo among the rejects), opens it in the real `corvane --serve` as the page does,
// decides and turns photos, and finishes it (turn, write the stars and labels for editors, move the rejects,
// restore, rename). Half the runs kill the program during `finish_run`, aimed in turn at each section; the
// other half let the finish end and kill it during `finish_undo`. The program is started again on the same
// data (its recovery runs), the run is undone from the page's command path, and the shoot is checked:
//   a  every file once, at its place (nothing missing, doubled or stray)
//   b  every byte back, no sidecar left that the finish wrote
//   c  each JPEG's EXIF and XMP orientations agree
//   d  the catalogue's rotation_applied is 0 for every photo, and the next plan turns each photo
//      the first plan turned, by the same turn
//   e  no temporary file left in the shoot
//   f  the undo was made and took everything back (its reverted and failed counts)
//   g  the next plan is the first plan again (rejects, restores, renames)
//   h  a second undo sent while a killed undo runs (as a double click sends it) is answered BUSY at
//      once and takes nothing back
// The kill moments come from an uninterrupted control run. A kill of the finish aimed at a section
// waits for the progress event that opens it, then a delay drawn over that section's length (the
// lengths are measured again by every whole finish of the later runs). The undo sends no progress:
// its journal is read every millisecond while it runs, and a kill of it aimed at a section waits
// until the undo has come to that section, then a delay drawn over the length the section had in
// the control run's undo. Where each kill came is read from the journal it left.
//
// Not timed and not part of the tests: it prints a line per run and the counts, and exits with 1
// when any run broke a check (2 when it could not run). Flags: --runs N (50), --seed S (1),
// --corvane PATH (the program built beside it), --keep (keep the folders of runs that broke a check),
// --own-readers (read the orientations with the project's readers, as where exiftool is not installed).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>

#include "corvane/core/log.hpp"
#include "finish_kill/served.hpp"
#include "finish_kill/shoot.hpp"

using namespace corvane;
using namespace corvane::bench::finish_kill;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Millis = std::chrono::duration<double, std::milli>;

namespace {

constexpr std::array<const char*, 5> kSections = {"rotate", "marks", "reject", "restore", "rename"};
constexpr std::array<char, 8> kChecks = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
constexpr const char* kCheckNames[] = {
    "every file once, at its place",
    "every byte back, no sidecar left",
    "EXIF and XMP orientation agree",
    "rotation_applied 0, next plan turns again",
    "no temporary file left",
    "the undo was made and failed nothing",
    "the next plan is the first plan again",
    "a second undo during the undo was refused",
};
constexpr auto kAnchorTimeout = std::chrono::seconds(10);

const json kRename = {
    {"template", {{"type", "SessionNumber"}}}, {"session_name", "Trip"}, {"start_number", 1}};

struct Options {
    int runs = 50;
    uint32_t seed = 1;
    std::string program = CORVANE_APP;
    bool keep = false;
    bool own_readers = false;  // the project's EXIF and XMP readers even where exiftool is installed
};

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--runs" && has_value) {
            o.runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--seed" && has_value) {
            o.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--corvane" && has_value) {
            o.program = argv[++i];
        } else if (arg == "--keep") {
            o.keep = true;
        } else if (arg == "--own-readers") {
            o.own_readers = true;
        } else if (!arg.starts_with("--benchmark_")) {  // `make bench` passes its flags to every program
            return std::nullopt;
        }
    }
    return o;
}

// How long each section of the finish took, and when each section of the undo began and ended
// (by the section, in the order of kSections; the undo goes rename, reject, restore, marks, rotate).
struct Timeline {
    std::array<double, kSections.size()> window_ms{};
    double undo_ms = 0;
    std::array<double, kSections.size()> undo_from_ms{};
    std::array<double, kSections.size()> undo_to_ms{};
};

constexpr std::array<size_t, kSections.size()> kUndoOrder = {4, 2, 3, 1, 0};

size_t section_index(const std::string& section) {
    return static_cast<size_t>(std::find(kSections.begin(), kSections.end(), section) - kSections.begin());
}

// The shoot as the page opened it, and its first plan.
struct Opened {
    std::string session;
    std::vector<std::string> asset_ids;
    std::map<std::string, std::string> stem_of;  // asset -> the photo's name, for the findings
    std::map<std::string, uint32_t> turns;       // the first plan's: asset -> clockwise
    json plan;
};

struct Record {
    int index = 0;
    std::string kind;  // "control", "finish" or "undo"
    std::string aimed;
    double delay_ms = 0;
    std::string landed;
    std::string cut;            // the section the kill came in
    bool after_answer = false;  // the command had answered when the kill came
    std::string run_source;     // where the run to undo came from
    int undo_status = 0;
    uint64_t reverted = 0;
    uint64_t failed = 0;
    std::string undo_note;
    // The second undo sent during a killed undo: its status (0 when none was sent) and error code.
    int second_status = 0;
    std::string second_code;
    size_t temporaries_at_kill = 0;  // before the restart's recovery
    std::map<char, std::vector<std::string>> findings;
    std::string error;  // the run could not be made
    fs::path dir;

    bool broke(char check) const {
        const auto at = findings.find(check);
        return at != findings.end() && !at->second.empty();
    }
    bool broke_any() const {
        return !error.empty() ||
               std::any_of(kChecks.begin(), kChecks.end(), [&](char c) { return broke(c); });
    }
};

core::AppError failure(std::string message) {
    return core::AppError::make(core::AppErrorCode::InternalError, std::move(message));
}

core::Result<json> ok_answer(const Served& served, const std::string& command, const json& args) {
    const auto answer = served.invoke(command, args);
    if (answer.status != 200)
        return failure(command + " answered " + std::to_string(answer.status) + ": " + answer.text);
    return answer.body;
}

core::Result<Opened> open_shoot(const Served& served, const Shoot& shoot) {
    Opened opened;
    CV_TRY(ok_answer(served, "library_add_root", {{"path", shoot.folder.parent_path().string()}}));
    std::map<std::string, std::string> asset_of_stem;
    for (const auto& folder : {shoot.folder, shoot.folder / "Rejected"}) {
        CV_ASSIGN(const auto listing, ok_answer(served, "library_list_folder", {{"path", folder.string()}}));
        for (const auto& file : listing.value("files", json::array()))
            asset_of_stem[fs::path(file.value("path", "")).stem().string()] = file.value("asset_id", "");
    }
    CV_ASSIGN(const auto scope,
              ok_answer(served, "library_scope", {{"path", shoot.folder.string()}, {"create", true}}));
    if (!scope.is_object() || !scope["session_id"].is_string()) return failure("No shoot for the folder");
    opened.session = scope["session_id"];
    std::map<std::string, std::vector<std::string>> by_decision;
    std::map<uint32_t, std::vector<std::string>> by_turn;
    for (const auto& photo : shoot.photos) {
        const auto at = asset_of_stem.find(photo.stem);
        if (at == asset_of_stem.end() || at->second.empty())
            return failure("The listing left out " + photo.stem);
        opened.asset_ids.push_back(at->second);
        opened.stem_of[at->second] = photo.stem;
        if (!photo.decision.empty()) by_decision[photo.decision].push_back(at->second);
        if (photo.clockwise != 0) by_turn[photo.clockwise].push_back(at->second);
    }
    for (const auto& [decision, ids] : by_decision) {
        CV_TRY(ok_answer(served, "review_set_decision",
                         {{"sessionId", opened.session}, {"assetIds", ids}, {"decision", decision}}));
    }
    for (const auto& [clockwise, ids] : by_turn) {
        CV_TRY(ok_answer(served, "review_rotate",
                         {{"sessionId", opened.session}, {"assetIds", ids}, {"clockwise", clockwise}}));
    }
    std::map<uint32_t, std::vector<std::string>> by_rating;
    std::map<std::string, std::vector<std::string>> by_color;
    for (size_t i = 0; i < shoot.photos.size(); ++i) {
        by_rating[shoot.photos[i].rating].push_back(opened.asset_ids[i]);
        by_color[shoot.photos[i].color].push_back(opened.asset_ids[i]);
    }
    for (const auto& [rating, ids] : by_rating) {
        CV_TRY(ok_answer(served, "review_set_rating",
                         {{"sessionId", opened.session}, {"assetIds", ids}, {"rating", rating}}));
    }
    for (const auto& [color, ids] : by_color) {
        CV_TRY(ok_answer(served, "review_set_color",
                         {{"sessionId", opened.session}, {"assetIds", ids}, {"color", color}}));
    }
    CV_ASSIGN(opened.plan,
              ok_answer(served, "finish_plan", {{"sessionId", opened.session}, {"rename", kRename}}));
    for (const auto& turn : opened.plan.value("rotate", json::array()))
        opened.turns[turn.value("asset_id", "")] = turn.value("clockwise", 0u);
    return opened;
}

json finish_args(const Opened& opened) {
    return {{"sessionId", opened.session},
            {"options",
             {{"rotate", true}, {"move_rejected", true}, {"rename", kRename}, {"editor_marks", true}}}};
}

json undo_args(const Opened& opened, const std::string& run_id) {
    return {{"sessionId", opened.session}, {"runId", run_id}, {"section", nullptr}};
}

// The section a journalled operation of the finish belongs to. The finish tags an operation with
// its section only once the operation has ended; before, it is told by what it does.
std::string section_of(const JournalledOperation& op) {
    if (!op.section.empty()) return op.section;
    if (op.type == "orientation") return "rotate";
    if (op.type == "editor_marks") return "marks";
    if (op.type != "move") return op.type;
    if (fs::path(op.destination_dir).filename() == "Rejected") return "reject";
    return op.source_dir == op.destination_dir ? "rename" : "restore";
}

// Where a kill during the finish came, from the journal it left: the newest operation, how many
// of its files were done, and whether the run had tagged it yet.
std::string journal_landing(const fs::path& catalogue, std::string& cut) {
    const auto ops = CatalogueView::operations(catalogue);
    if (!ops) return "(journal unreadable: " + ops.error().text() + ")";
    cut = "rotate";
    if (ops->empty()) return "rotate, before the first operation";
    const auto& op = ops->back();
    cut = section_of(op);
    std::string out = cut + " " + std::to_string(op.completed) + "/" + std::to_string(op.items);
    if (op.status != "running") {
        out += " " + op.status;
        cut = "after " + cut;  // between its end and the next section's first step
    }
    if (op.section.empty()) out += ", untagged";
    return out;
}

// The event that opens a section: the kill aimed at it waits for it.
bool opens(const std::string& section, const Progress& p) {
    return (section == "marks" && p.section == "rotate" && p.done == p.total) ||
           (section == "reject" && p.section == "marks" && p.done == p.total) ||
           (section == "restore" && p.section == "reject") || (section == "rename" && p.section == "restore");
}

Clock::time_point opened_at(const std::string& section, const std::vector<Progress>& events,
                            Clock::time_point otherwise) {
    for (const auto& p : events) {
        if (opens(section, p)) return p.at;
    }
    return otherwise;
}

// How far an undo got before its kill: the run's journal items by section, in the undo's order;
// `cut` is the first section not all back.
std::string undo_progress(const fs::path& catalogue, const std::string& run_id, std::string& cut) {
    const auto items = CatalogueView::run_items(catalogue, run_id);
    if (!items) return "(journal unreadable: " + items.error().text() + ")";
    std::string out;
    cut = "after the last section";
    for (const size_t i : kUndoOrder) {
        const std::string section = kSections[i];
        const auto at = items->find(section);
        if (at == items->end()) continue;
        int64_t total = 0;
        for (const auto& [state, count] : at->second)
            total += count;
        const auto back = at->second.count("rolled_back") ? at->second.at("rolled_back") : 0;
        if (back < total && cut.starts_with("after")) cut = section;
        out += (out.empty() ? "" : ", ") + section + " " + std::to_string(back) + "/" +
               std::to_string(total) + " back";
    }
    return out;
}

// A whole finish, timed section by section from its progress events; the sections' lengths go
// into the timeline, so that the kills follow the program's pace as the runs go on.
core::Result<json> timed_finish(const Served& served, const Opened& opened, Timeline& timeline) {
    ProgressReader reader(served);
    if (!reader.wait_connected(std::chrono::seconds(10))) return failure("The event stream did not connect");
    const auto sent = Clock::now();
    CV_ASSIGN(auto finished, ok_answer(served, "finish_run", finish_args(opened)));
    const auto ended = Clock::now();
    const auto events = reader.events();
    reader.close();
    Clock::time_point from = sent;
    for (size_t i = 0; i < kSections.size(); ++i) {
        const auto to =
            i + 1 < kSections.size() ? std::max(from, opened_at(kSections[i + 1], events, ended)) : ended;
        timeline.window_ms[i] = Millis(to - from).count();
        from = to;
    }
    return finished;
}

Clock::time_point after(Clock::time_point from, double ms) {
    return from + std::chrono::duration_cast<Clock::duration>(Millis(ms));
}

// The finish killed at its moment; the record says where it came.
void kill_finish(Served& served, const Opened& opened, const Timeline& timeline, const std::string& aimed,
                 std::mt19937& rng, Record& record) {
    ProgressReader reader(served);
    if (!reader.wait_connected(std::chrono::seconds(10))) {
        record.error = "the event stream did not connect";
        return;
    }
    record.delay_ms =
        std::uniform_real_distribution<double>(0, timeline.window_ms[section_index(aimed)])(rng);
    std::atomic<bool> answered{false};
    const auto sent = Clock::now();
    std::thread asking([&] {
        (void)served.invoke("finish_run", finish_args(opened));
        answered = true;
    });
    if (aimed != "rotate") {
        reader.wait_until(
            [&](const std::vector<Progress>& events) {
                return std::any_of(events.begin(), events.end(),
                                   [&](const Progress& p) { return opens(aimed, p); });
            },
            kAnchorTimeout);
    }
    std::this_thread::sleep_until(after(opened_at(aimed, reader.events(), sent), record.delay_ms));
    record.after_answer = answered;
    served.kill_now();
    asking.join();
    reader.close();
    record.landed =
        record.after_answer ? "after the answer" : journal_landing(served.catalogue(), record.cut);
}

// Whether the undo has come to a section: the one before it (in the undo's order) is all back, or
// the section itself has begun.
bool undo_reached(size_t section, const ItemsBySection& items) {
    auto back_of = [&](size_t i, int64_t& total) {
        total = 0;
        const auto at = items.find(kSections[i]);
        if (at == items.end()) return int64_t{0};
        for (const auto& [state, count] : at->second)
            total += count;
        return at->second.count("rolled_back") ? at->second.at("rolled_back") : int64_t{0};
    };
    const auto at = std::find(kUndoOrder.begin(), kUndoOrder.end(), section);
    if (at == kUndoOrder.begin()) return true;
    int64_t total = 0;
    if (back_of(section, total) > 0) return true;
    const auto before = back_of(*(at - 1), total);
    return before == total;
}

// A whole finish, then its undo killed at its moment. The undo sends no progress, so its journal
// is read every millisecond over one connection: a kill aimed at a section waits until the undo
// has come to it, then a delay drawn over the length that section had in the control run's undo.
void kill_undo(Served& served, const Opened& opened, Timeline& timeline, const std::string& aimed,
               std::mt19937& rng, Record& record) {
    const auto finished = timed_finish(served, opened, timeline);
    if (!finished) {
        record.error = finished.error().text();
        return;
    }
    const std::string run_id = finished->value("run_id", "");
    auto watch = RunWatch::open(served.catalogue(), run_id);
    if (!watch) {
        record.error = watch.error().text();
        return;
    }
    const size_t index = section_index(aimed);
    record.delay_ms = std::uniform_real_distribution<double>(
        0, timeline.undo_to_ms[index] - timeline.undo_from_ms[index])(rng);
    std::atomic<bool> answered{false};
    const auto sent = Clock::now();
    std::thread asking([&] {
        (void)served.invoke("finish_undo", undo_args(opened, run_id));
        answered = true;
    });
    auto anchor = sent;
    while (!answered && Clock::now() - sent < kAnchorTimeout) {
        const auto items = watch->read();
        anchor = Clock::now();
        if (items && undo_reached(index, *items)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The second undo goes once the first is seen at work in the journal, as a second click comes
    // after the first: sent before it, it could reach the program first and be the one that works.
    const auto begun = [](const ItemsBySection& items) {
        for (const auto& [section, states] : items) {
            if (states.count("undoing") || states.count("rolled_back")) return true;
        }
        return false;
    };
    while (!answered && Clock::now() - sent < kAnchorTimeout) {
        const auto items = watch->read();
        if (items && begun(*items)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!answered) {
        const auto second = served.invoke("finish_undo", undo_args(opened, run_id));
        record.second_status = second.status;
        if (second.body.is_object()) record.second_code = second.body.value("code", "");
        if (second.status == 200 || (second.status == 422 && record.second_code != "BUSY")) {
            // Answered after the first ended: only "nothing left" or no work of its own is sound.
            bool took = false;
            for (const auto& section : second.body.is_array() ? second.body : json::array())
                took = took || section.value("reverted", 0u) > 0;
            if (took)
                record.findings['h'].push_back("a second undo sent during the undo took files back (" +
                                               std::to_string(second.status) + ")");
        } else if (second.status == 422) {
            // BUSY: the expected answer.
        } else if (second.status != 0) {
            record.findings['h'].push_back("a second undo answered " + std::to_string(second.status) + ": " +
                                           second.text);
        }
    }
    std::this_thread::sleep_until(after(anchor, record.delay_ms));
    record.after_answer = answered;
    served.kill_now();
    asking.join();
    record.landed =
        record.after_answer ? "after the answer" : undo_progress(served.catalogue(), run_id, record.cut);
}

// The control run: a whole finish and its whole undo, timed. The undo sends no progress: while it
// runs, its journal is read over and over, and a section has ended once all its files are back.
core::Status control(const Served& served, const Opened& opened, Timeline& timeline, Record& record) {
    CV_ASSIGN(const auto finished, timed_finish(served, opened, timeline));
    const std::string run_id = finished.value("run_id", "");
    std::array<double, kSections.size()> ended{};
    ended.fill(-1);
    std::atomic<bool> answered{false};
    auto watch_items = RunWatch::open(served.catalogue(), run_id);
    if (!watch_items) return watch_items.error();
    const auto undo_sent = Clock::now();
    std::thread watch([&] {
        while (!answered) {
            const auto items = watch_items->read();
            const double now = Millis(Clock::now() - undo_sent).count();
            for (size_t i = 0; items && i < kSections.size(); ++i) {
                const auto at = items->find(kSections[i]);
                if (at == items->end() || ended[i] >= 0) continue;
                int64_t total = 0;
                for (const auto& [state, count] : at->second)
                    total += count;
                if (at->second.count("rolled_back") && at->second.at("rolled_back") == total) ended[i] = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto undone = served.invoke("finish_undo", undo_args(opened, run_id));
    timeline.undo_ms = Millis(Clock::now() - undo_sent).count();
    answered = true;
    watch.join();
    double from = 0;
    for (const size_t i : kUndoOrder) {
        timeline.undo_from_ms[i] = from;
        timeline.undo_to_ms[i] = ended[i] >= from ? ended[i] : timeline.undo_ms;
        from = timeline.undo_to_ms[i];
    }
    record.run_source = "the finish's answer";
    record.undo_status = undone.status;
    for (const auto& section : undone.body.is_array() ? undone.body : json::array()) {
        record.reverted += section.value("reverted", 0u);
        record.failed += section.value("failed", 0u);
    }
    if (undone.status != 200) record.undo_note = undone.text;
    return core::ok();
}

// The run to undo, as the page finds it: the plan's `last_run` (its `run_id`), or, from a program
// that does not give it, the newest run the catalogue journalled for the shoot.
std::optional<std::string> run_to_undo(const Served& served, const Opened& opened, Record& record) {
    const auto plan = served.invoke("finish_plan", {{"sessionId", opened.session}, {"rename", kRename}});
    if (plan.status == 200 && plan.body.is_object() && plan.body.contains("last_run")) {
        const auto& last = plan.body["last_run"];
        record.run_source = "last_run";
        if (last.is_object() && last.contains("run_id") && last["run_id"].is_string())
            return last["run_id"].get<std::string>();
        record.run_source = "last_run (null)";
        return std::nullopt;
    }
    record.run_source = "catalogue";
    const auto newest = CatalogueView::newest_run(served.catalogue(), opened.session);
    if (!newest) {
        record.undo_note = "the catalogue could not be read: " + newest.error().text();
        return std::nullopt;
    }
    if (!*newest) record.run_source = "catalogue (none)";
    return *newest;
}

void undo_after_restart(const Served& served, const Opened& opened, Record& record) {
    const auto run_id = run_to_undo(served, opened, record);
    if (!run_id) return;
    const auto undone = served.invoke("finish_undo", undo_args(opened, *run_id));
    record.undo_status = undone.status;
    if (undone.status != 200) {
        record.undo_note = undone.body.is_object() ? undone.body.value("message", undone.text) : undone.text;
        return;
    }
    for (const auto& section : undone.body.is_array() ? undone.body : json::array()) {
        record.reverted += section.value("reverted", 0u);
        record.failed += section.value("failed", 0u);
        for (const auto& error : section.value("errors", json::array())) {
            if (error.is_string())
                record.undo_note += (record.undo_note.empty() ? "" : "; ") + error.get<std::string>();
        }
    }
}

std::set<std::string> keyed(const json& list, const std::vector<const char*>& keys) {
    std::set<std::string> out;
    for (const auto& item : list.is_array() ? list : json::array()) {
        std::string key;
        for (const char* k : keys)
            key += item.value(k, "") + " ";
        out.insert(key);
    }
    return out;
}

// The checks that ask the program and its catalogue: d and g.
void check_catalogue(const Served& served, const Opened& opened, Record& record) {
    auto& d = record.findings['d'];
    auto& g = record.findings['g'];
    const auto applied = CatalogueView::rotation_applied(served.catalogue(), opened.asset_ids);
    if (!applied) {
        d.push_back("the catalogue could not be read: " + applied.error().text());
    } else {
        for (const auto& [id, value] : *applied) {
            if (value != 0)
                d.push_back("rotation_applied " + std::to_string(value) + " for " + opened.stem_of.at(id));
        }
    }
    const auto plan = served.invoke("finish_plan", {{"sessionId", opened.session}, {"rename", kRename}});
    if (plan.status != 200 || !plan.body.is_object()) {
        d.push_back("finish_plan answered " + std::to_string(plan.status));
        g.push_back("finish_plan answered " + std::to_string(plan.status));
        return;
    }
    std::map<std::string, uint32_t> turns;
    for (const auto& turn : plan.body.value("rotate", json::array()))
        turns[turn.value("asset_id", "")] = turn.value("clockwise", 0u);
    for (const auto& [id, clockwise] : opened.turns) {
        const auto at = turns.find(id);
        if (at == turns.end()) {
            d.push_back("no turn planned again for " + opened.stem_of.at(id));
        } else if (at->second != clockwise) {
            d.push_back("turn " + std::to_string(at->second) + " planned for " + opened.stem_of.at(id) +
                        ", first " + std::to_string(clockwise));
        }
    }
    for (const auto& [id, clockwise] : turns) {
        if (opened.turns.count(id) == 0) {
            const auto stem = opened.stem_of.find(id);
            d.push_back("a turn of " + std::to_string(clockwise) + " planned for " +
                        (stem == opened.stem_of.end() ? id : stem->second));
        }
    }
    for (const auto& [list, keys] : std::vector<std::pair<const char*, std::vector<const char*>>>{
             {"reject", {"asset_id", "filename"}},
             {"restore", {"asset_id", "filename"}},
             {"rename", {"asset_id", "from", "to"}},
             {"missing", {"asset_id", "filename"}}}) {
        if (keyed(plan.body.value(list, json::array()), keys) !=
            keyed(opened.plan.value(list, json::array()), keys))
            g.push_back(std::string("the plan's ") + list + " differs from the first");
    }
}

void check_disk(const Shoot& shoot, const std::string& exiftool, Record& record) {
    auto found = inspect(shoot, exiftool);
    record.findings['a'] = std::move(found.placement);
    record.findings['b'] = std::move(found.bytes);
    record.findings['c'] = std::move(found.orientation);
    record.findings['e'] = std::move(found.temporaries);
    // A folder the finish made and the undo did not take away holds nothing of the photographer's:
    // it is said with the placement.
    for (auto& folder : found.folders)
        record.findings['a'].push_back("folder left " + folder);
}

// f: whether the undo was made and took everything back, judged with what the other checks saw.
void check_undo(Record& record) {
    auto& f = record.findings['f'];
    const bool whole =
        std::none_of(kChecks.begin(), kChecks.end(), [&](char c) { return c != 'f' && record.broke(c); });
    const bool nothing_left =
        record.undo_note.find("Nothing of this Finish is left to undo") != std::string::npos;
    if (record.undo_status == 0) {
        if (!whole)
            f.push_back("no undo was made (run from " + record.run_source + ")" +
                        (record.undo_note.empty() ? "" : ": " + record.undo_note));
    } else if (record.undo_status != 200) {
        if (!(nothing_left && whole))
            f.push_back("the undo answered " + std::to_string(record.undo_status) + ": " + record.undo_note);
    } else if (record.failed != 0) {
        f.push_back("the undo failed " + std::to_string(record.failed) + ": " + record.undo_note);
    }
}

std::string exiftool_path() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        const auto path = fs::path(dir) / "exiftool";
        if (::access(path.c_str(), X_OK) == 0) return path.string();
    }
    return "";
}

struct Probe {
    Options options;
    std::vector<std::string> pictures = load_pictures();
    std::string exiftool = exiftool_path();
    fs::path base;

    fs::path fresh_dir(int index) const { return base / ("run-" + std::to_string(index)); }

    // One run from the fresh shoot to its checks; `timeline` is filled by the control run.
    Record run(int index, const std::string& kind, const std::string& aimed, Timeline& timeline) const {
        Record record;
        record.index = index;
        record.kind = kind;
        record.aimed = aimed;
        record.dir = fresh_dir(index);
        std::mt19937 rng(options.seed * 7919u + static_cast<uint32_t>(index));
        auto made = make_shoot(record.dir / "Library" / "Trip", rng, pictures);
        if (!made) {
            record.error = made.error().text();
            return record;
        }
        const auto& shoot = *made;
        const auto data = record.dir / "data";
        auto first = Served::start(options.program, data, record.dir / "serve.log");
        if (!first) {
            record.error = first.error().text();
            return record;
        }
        auto opened = open_shoot(**first, shoot);
        if (!opened) {
            record.error = opened.error().text();
            return record;
        }
        if (kind == "control") {
            if (auto measured = control(**first, *opened, timeline, record); !measured) {
                record.error = measured.error().text();
                return record;
            }
            (*first)->stop();
        } else if (kind == "finish") {
            kill_finish(**first, *opened, timeline, aimed, rng, record);
        } else {
            kill_undo(**first, *opened, timeline, aimed, rng, record);
        }
        if (!record.error.empty()) return record;
        record.temporaries_at_kill = temporaries(shoot.folder).size();
        auto second = Served::start(options.program, data, record.dir / "serve.log");
        if (!second) {
            record.error = "after the kill: " + second.error().text();
            return record;
        }
        if (kind != "control") undo_after_restart(**second, *opened, record);
        check_catalogue(**second, *opened, record);
        (*second)->stop();
        check_disk(shoot, exiftool, record);
        check_undo(record);
        return record;
    }
};

void print(const Record& r) {
    std::ostringstream line;
    line << "run " << r.index << " " << r.kind;
    if (r.kind != "control")
        line << " aimed " << r.aimed << " +" << static_cast<int>(r.delay_ms) << "ms: " << r.landed;
    if (!r.error.empty()) {
        std::cout << line.str() << " | NOT RUN: " << r.error << std::endl;
        return;
    }
    line << " | undo (" << r.run_source << ") ";
    if (r.undo_status == 0) {
        line << "not made";
    } else {
        line << r.undo_status << " reverted " << r.reverted << " failed " << r.failed;
    }
    line << " |";
    for (const char c : kChecks) {
        line << " " << c << " ";
        if (r.broke(c)) {
            line << r.findings.at(c).size();
        } else {
            line << "ok";
        }
    }
    std::cout << line.str() << std::endl;
    for (const char c : kChecks) {
        if (!r.broke(c)) continue;
        const auto& list = r.findings.at(c);
        for (size_t i = 0; i < list.size() && i < 3; ++i)
            std::cout << "    " << c << ": " << list[i] << std::endl;
        if (list.size() > 3)
            std::cout << "    " << c << ": ... and " << list.size() - 3 << " more" << std::endl;
    }
    if (!r.undo_note.empty() && r.undo_status == 200)
        std::cout << "    undo said: " << r.undo_note.substr(0, 300) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::cerr << "usage: " << argv[0]
                  << " [--runs N] [--seed S] [--corvane PATH] [--keep] [--own-readers]" << std::endl;
        return 2;
    }
    core::log::set_filter("off");
    Probe probe;
    probe.options = *options;
    if (options->own_readers) probe.exiftool.clear();
    char pattern[] = "/tmp/corvane-finish-kill-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 2;
    }
    probe.base = pattern;
    std::cout << "finish kill probe: " << options->runs << " runs, seed " << options->seed << ", "
              << probe.pictures.size() << " pictures, orientations read by "
              << (probe.exiftool.empty() ? "the project's readers" : "exiftool") << ", program "
              << options->program << std::endl;
    const auto started = Clock::now();

    Timeline timeline;
    const auto control = probe.run(0, "control", "", timeline);
    print(control);
    if (!control.broke_any() || !options->keep) fs::remove_all(control.dir);
    if (!control.error.empty()) {
        std::cerr << "The control run could not be made; nothing to aim the kills by." << std::endl;
        if (!options->keep) fs::remove_all(probe.base);
        return 2;
    }
    std::cout << std::fixed << std::setprecision(1) << "control run: the finish's sections took";
    for (size_t i = 0; i < kSections.size(); ++i)
        std::cout << " " << kSections[i] << " " << Millis(timeline.window_ms[i]).count() << "ms";
    std::cout << "; its undo " << timeline.undo_ms << "ms:";
    for (const size_t i : kUndoOrder)
        std::cout << " " << kSections[i] << " " << timeline.undo_from_ms[i] << "-" << timeline.undo_to_ms[i]
                  << "ms";
    std::cout << std::endl;

    std::vector<Record> records;
    for (int i = 1; i <= options->runs; ++i) {
        // Finish and undo kills take turns, each aimed at the sections in turn.
        const bool finish = i % 2 == 1;
        const std::string aimed = kSections[static_cast<size_t>((i - 1) / 2) % kSections.size()];
        auto record = probe.run(i, finish ? "finish" : "undo", aimed, timeline);
        print(record);
        if (!record.broke_any() || !options->keep) fs::remove_all(record.dir);
        records.push_back(std::move(record));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    std::map<std::string, int> landed;
    std::map<std::string, int> undo_cut;
    int during_finish = 0, during_undo = 0, late_finish = 0, late_undo = 0, not_run = 0;
    uint64_t reverted = 0, failed = 0;
    int answered_well_not_whole = 0;
    int temporaries_at_kill = 0;
    std::map<std::string, int> sources;
    std::map<std::string, int> second_answers;  // the second undo's answers, by status and code
    for (const auto& r : records) {
        if (!r.error.empty()) {
            ++not_run;
            continue;
        }
        if (r.kind == "finish") {
            ++during_finish;
            late_finish += r.after_answer ? 1 : 0;
            if (!r.after_answer) ++landed[r.cut];
        } else {
            ++during_undo;
            late_undo += r.after_answer ? 1 : 0;
            if (!r.after_answer) ++undo_cut[r.cut];
        }
        ++sources[r.run_source];
        temporaries_at_kill += r.temporaries_at_kill > 0 ? 1 : 0;
        const bool whole = std::none_of(kChecks.begin(), kChecks.end(), [&](char c) { return r.broke(c); });
        if (r.undo_status == 200 && r.failed == 0 && !whole) ++answered_well_not_whole;
        reverted += r.reverted;
        failed += r.failed;
        if (r.second_status != 0)
            ++second_answers[std::to_string(r.second_status) +
                             (r.second_code.empty() ? "" : " " + r.second_code)];
    }
    std::cout << "\nsummary: " << records.size() << " runs in " << static_cast<int>(seconds) << " s ("
              << not_run << " could not be made), control run "
              << (control.broke_any() ? "BROKE A CHECK" : "ok") << std::endl;
    std::cout << "kills during finish_run: " << during_finish << " (";
    for (const auto& [where, count] : landed)
        std::cout << where << " " << count << ", ";
    std::cout << "after its answer " << late_finish << ")" << std::endl;
    std::cout << "kills during finish_undo: " << during_undo << " (";
    for (const auto& [where, count] : undo_cut)
        std::cout << where << " " << count << ", ";
    std::cout << "after its answer " << late_undo << ")" << std::endl;
    std::cout << "runs with a temporary in the shoot right after the kill, before the restart: "
              << temporaries_at_kill << std::endl;
    std::cout << "second undos sent during an undo:";
    for (const auto& [answer, count] : second_answers)
        std::cout << " " << answer << " " << count << ";";
    std::cout << std::endl;
    std::cout << "run to undo from:";
    for (const auto& [source, count] : sources)
        std::cout << " " << source << " " << count << ";";
    std::cout << "\nundo answers: reverted " << reverted << ", failed " << failed
              << "; runs whose undo failed nothing "
              << "and whose shoot still broke a check: " << answered_well_not_whole << std::endl;
    std::cout << "check                                           runs broken (kill in finish / in undo)"
              << std::endl;
    bool any = control.broke_any() || not_run > 0;
    for (size_t c = 0; c < kChecks.size(); ++c) {
        int in_finish = 0, in_undo = 0;
        for (const auto& r : records) {
            if (!r.broke(kChecks[c])) continue;
            (r.kind == "finish" ? in_finish : in_undo) += 1;
        }
        any = any || in_finish + in_undo > 0;
        std::string name = std::string(1, kChecks[c]) + " " + kCheckNames[c];
        name.resize(48, ' ');
        std::cout << name << (in_finish + in_undo) << " (" << in_finish << " / " << in_undo << ")"
                  << std::endl;
    }
    if (!options->keep) {
        fs::remove_all(probe.base);
    } else {
        std::cout << "the folders of the runs that broke a check are kept in " << probe.base << std::endl;
    }
    return any ? 1 : 0;
}
