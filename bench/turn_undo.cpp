// The undo of a JPEG's turn on a file of 4 GiB (a small picture followed by a sparse hole, as a
// huge file is read whole by the hash either way), beside the turn itself: the time of each, and
// the resident memory the undo adds at its peak (VmHWM, reset before each undo).
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/log.hpp"
#include "exif_fixture.hpp"

using namespace corvane::core;
using namespace corvane::test::exif_fixture;
namespace fs = std::filesystem;

namespace {

constexpr off_t kSize = off_t{4} << 30;

long peak_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A sparse 4 GiB JPEG with orientation 1 and an XMP packet saying so, removed when it goes.
struct HugeJpeg {
    fs::path folder =
        fs::temp_directory_path() / ("corvane-bench-turn-undo-" + std::to_string(std::random_device{}()));
    std::string path = (folder / "IMG_1.jpg").string();

    HugeJpeg() {
        fs::create_directories(folder);
        const std::string packet =
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
            "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
            "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:Orientation=\"1\"/></rdf:RDF></x:xmpmeta>";
        std::ofstream(path, std::ios::binary) << jpeg(
            {exif_segment(tiff(true, {short_entry(256, 64), short_entry(274, 1)})), xmp_segment(packet)});
        if (::truncate(path.c_str(), kSize) != 0) path.clear();
    }
    ~HugeJpeg() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

void BM_TurnOfA4GiBJpeg(benchmark::State& state) {
    log::set_filter("warn");
    HugeJpeg file;
    if (file.path.empty()) return state.SkipWithError("cannot make the sparse file");
    uint16_t value = 6;
    for (auto _ : state) {
        // The finish's work: the record (the hash before) and the write in place.
        const auto record = file_ops::exif_undo_record(file.path);
        const auto written = file_ops::write_exif_orientation(file.path, value);
        if (!record || !written) return state.SkipWithError("the turn failed");
        value = value == 6 ? 1 : 6;
    }
}

void BM_UndoOfATurnOfA4GiBJpeg(benchmark::State& state) {
    log::set_filter("warn");
    HugeJpeg file;
    if (file.path.empty()) return state.SkipWithError("cannot make the sparse file");
    const auto record = file_ops::exif_undo_record(file.path);
    if (!record) return state.SkipWithError("no record");
    long added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!file_ops::write_exif_orientation(file.path, 6)) return state.SkipWithError("the turn failed");
        reset_peak();
        const long before = peak_kib();
        state.ResumeTiming();
        const auto undone = file_ops::undo_exif_turn(file.path, 1, 6, *record);
        state.PauseTiming();
        if (!undone || *undone != file_ops::ExifUndo::Reverted) return state.SkipWithError("the undo failed");
        added = std::max(added, peak_kib() - before);
        state.ResumeTiming();
    }
    state.counters["peak_added_MiB"] = static_cast<double>(added) / 1024.0;
}

}  // namespace

BENCHMARK(BM_TurnOfA4GiBJpeg)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UndoOfATurnOfA4GiBJpeg)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
