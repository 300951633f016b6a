// The library's file work: the first listing of a folder of 10,000 small JPEGs with EXIF (every
// file registered), the same with each JPEG rated in another program (its stars and label read
// from its XMP packet and recorded), the repeated listing of the same folder (every file only looked up),
// each beside the plain directory walk with a stat per file that any listing pays, and hashing a 1 GiB file
// beside the xxhsum tool on the same file.
//
// Then the first listing as the page asks for it: real photos of about 30 KB with EXIF, 1,000 and
// 10,000 in one folder, all different or all byte-identical copies, registered by the desktop
// command with the picture's own header read for its size, in process and over the loopback host,
// beside `exiftool -fast` reading three tags of every file of the same folder.
//
// Last, opening a folder again with nothing changed since its first listing: 10,000 camera JPEGs
// (the camera's EXIF, each file as long as a 24 MP photo, its picture left a hole), listed in process
// and over the loopback host, each run beside `find -printf` printing the name, size and time of
// every file of the same folder; the ratio is that of the two medians.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/hash.hpp"
#include "corvane/core/library/listing.hpp"
#include "corvane/core/library/roots.hpp"
#include "corvane/core/log.hpp"
#include "corvane/desktop/loopback_host.hpp"
#include "corvane/image/thumbnail.hpp"
#include "exif_fixture.hpp"
#include "http_client.hpp"
#include "run_program.hpp"

using namespace corvane::core;
namespace fs = std::filesystem;

namespace {

constexpr int kPhotos = 10000;

// The scratch folder lives exactly as long as the program: created on first use, removed when the
// statics are destroyed, and removed as well before any abort. Nothing else may outlive it, so the
// path is owned here rather than by a second static that could be destroyed first.
class Scratch {
  public:
    Scratch()
        : root_(fs::temp_directory_path() /
                ("corvane-bench-library-" + std::to_string(std::random_device{}()))) {
        fs::create_directories(root_);
    }
    ~Scratch() { remove(); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& root() const { return root_; }
    void remove() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

  private:
    fs::path root_;
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

const fs::path& scratch_root() {
    return scratch().root();
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "corvane_bench_library: %s\n", what);
    scratch().remove();
    std::abort();
}

const fs::path& photo_folder() {
    static const fs::path folder = [] {
        using namespace corvane::test::exif_fixture;
        const auto dir = scratch_root() / "library" / "Shoot";
        fs::create_directories(dir);
        const auto bytes = jpeg({exif_segment(tiff(true, camera_ifd0(), camera_exif()))});
        for (int i = 0; i < kPhotos; ++i) {
            std::ofstream(dir / ("IMG_" + std::to_string(10000 + i) + ".JPG"), std::ios::binary) << bytes;
        }
        return dir;
    }();
    return folder;
}

// The same photos rated in another program: each JPEG's XMP packet holds stars and a colour label
// as exiftool writes them, which a first listing reads and records.
const fs::path& rated_folder() {
    static const fs::path folder = [] {
        using namespace corvane::test::exif_fixture;
        const auto dir = scratch_root() / "library" / "Rated";
        fs::create_directories(dir);
        const std::string packet =
            "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
            "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Image::ExifTool 12.57'>\n"
            "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n\n"
            " <rdf:Description rdf:about=''\n  xmlns:xmp='http://ns.adobe.com/xap/1.0/'>\n"
            "  <xmp:Label>Green</xmp:Label>\n  <xmp:Rating>4</xmp:Rating>\n </rdf:Description>\n"
            "</rdf:RDF>\n</x:xmpmeta>\n<?xpacket end='w'?>";
        const auto bytes =
            jpeg({exif_segment(tiff(true, camera_ifd0(), camera_exif())), xmp_segment(packet)});
        for (int i = 0; i < kPhotos; ++i) {
            std::ofstream(dir / ("IMG_" + std::to_string(10000 + i) + ".JPG"), std::ios::binary) << bytes;
        }
        return dir;
    }();
    return folder;
}

std::shared_ptr<db::Database> fresh_catalogue(const std::string& name) {
    const auto path = scratch_root() / name / db::kCatalogueFileName;
    fs::remove_all(path.parent_path());
    auto opened = db::Database::open(path.string());
    if (!opened) die("cannot open a catalogue");
    if (!library::add_root(**opened, photo_folder().parent_path().string()))
        die("cannot add the library root");
    return *opened;
}

void list_or_die(db::Database& db, const fs::path& folder = photo_folder()) {
    auto listing = library::list_folder(db, folder.string());
    if (!listing || listing->files.size() != static_cast<size_t>(kPhotos)) die("the listing lost photos");
}

// The anchor of both listings: the directory read with one stat per entry, nothing catalogued.
size_t walk_folder(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) die("cannot open the photo folder");
    size_t files = 0;
    std::string path;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        path.assign(folder.native()).append("/").append(entry->d_name);
        struct stat info;
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ++files;
    }
    ::closedir(dir);
    return files;
}

void BM_ReaddirStat(benchmark::State& state) {
    const auto& folder = photo_folder();
    for (auto _ : state) {
        if (walk_folder(folder) != static_cast<size_t>(kPhotos)) die("the walk lost files");
    }
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kPhotos), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReaddirStat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstListing(benchmark::State& state) {
    log::set_filter("warn");
    for (auto _ : state) {
        state.PauseTiming();
        auto db = fresh_catalogue("first");
        state.ResumeTiming();
        list_or_die(*db);
    }
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kPhotos), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FirstListing)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_FirstListingOfARatedFolder(benchmark::State& state) {
    log::set_filter("warn");
    const auto& folder = rated_folder();
    for (auto _ : state) {
        state.PauseTiming();
        auto db = fresh_catalogue("rated");
        state.ResumeTiming();
        list_or_die(*db, folder);
    }
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kPhotos), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FirstListingOfARatedFolder)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_RepeatedListing(benchmark::State& state) {
    log::set_filter("warn");
    auto db = fresh_catalogue("repeat");
    list_or_die(*db);
    for (auto _ : state)
        list_or_die(*db);
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kPhotos), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RepeatedListing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashOneGiB(benchmark::State& state) {
    constexpr size_t kSize = size_t{1} << 30;
    const auto file = scratch_root() / "one-gib.bin";
    {
        std::ofstream out(file, std::ios::binary);
        std::vector<char> block(1 << 20);
        std::mt19937 rng(3);
        for (auto& c : block)
            c = static_cast<char>(rng());
        for (size_t written = 0; written < kSize; written += block.size())
            out.write(block.data(), block.size());
    }
    const bool have_tool =
        corvane::test::run_program({"xxhsum", "-H3", file.string()}).has_value();  // also warms the cache
    double ours = 0, tool = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto digest = hash::compute_file_xxhash64(file);
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!digest) die("hashing failed");
        state.PauseTiming();
        if (have_tool) {
            start = std::chrono::steady_clock::now();
            auto printed = corvane::test::run_program({"xxhsum", "-H3", file.string()});
            tool += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!printed || printed->find(*digest) == std::string::npos) die("xxhsum disagrees");
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    if (have_tool) state.counters["ours/xxhsum"] = ours / tool;
    std::error_code ec;
    fs::remove(file, ec);
}
BENCHMARK(BM_HashOneGiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A photo of about 30 KB: a Debian sample picture as a JPEG, with the camera's EXIF block after
// its start. Each copy may carry its own capture second, which makes every file different.
const std::string& sample_photo() {
    static const std::string bytes = [] {
        using namespace corvane::test::exif_fixture;
        const auto encoded = scratch_root() / "sample.jpg";
        const std::string source = "/usr/lib/python3/dist-packages/skimage/data/chelsea.png";
        if (!corvane::test::run_program({"vips", "jpegsave", source, encoded.string(), "--Q", "80"}))
            die("cannot encode the sample photo (python3-skimage and libvips-tools)");
        std::ifstream in(encoded, std::ios::binary);
        const std::string picture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return picture.substr(0, 2) + exif_segment(tiff(true, camera_ifd0(), camera_exif())) +
               picture.substr(2);
    }();
    return bytes;
}

// A new folder of `count` photos for one first listing.
fs::path fresh_folder(size_t count, bool identical) {
    static int made = 0;
    const auto dir = scratch_root() / "library" / ("Listed-" + std::to_string(++made));
    fs::create_directories(dir);
    const std::string& base = sample_photo();
    const size_t date = base.find("2024:06:01 12:00:00");
    std::string bytes = base;
    for (size_t i = 0; i < count; ++i) {
        if (!identical) {
            char stamp[40];
            std::snprintf(stamp, sizeof stamp, "2024:06:%02zu %02zu:%02zu:%02zu", 1 + i / 86400,
                          i / 3600 % 24, i / 60 % 60, i % 60);
            bytes.replace(date, 19, stamp);
        }
        std::ofstream(dir / ("IMG_" + std::to_string(10000 + i) + ".JPG"), std::ios::binary) << bytes;
    }
    return dir;
}

// The anchor: exiftool reading the capture time, make and model of every file of the folder.
std::optional<double> exiftool_seconds(const fs::path& folder) {
    const auto start = std::chrono::steady_clock::now();
    const auto printed = corvane::test::run_program(
        {"exiftool", "-fast", "-j", "-DateTimeOriginal", "-Make", "-Model", folder.string()});
    if (!printed) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The catalogue and, for the page's way of asking, the loopback host serving it.
struct Served {
    std::shared_ptr<db::Database> db;
    std::shared_ptr<corvane::desktop::EventHub> events = std::make_shared<corvane::desktop::EventHub>();
    std::unique_ptr<corvane::desktop::CommandHandler> handler;
    std::unique_ptr<corvane::desktop::LoopbackHost> host;
    uint16_t port = 0;

    Served() {
        db = fresh_catalogue("served");
        handler = corvane::desktop::make_command_handler(corvane::desktop::Services{events, {}, {}, {}});
        handler->register_state(
            corvane::desktop::AppState::create(db, (scratch_root() / "thumbnails").string(), "", ""));
        host = std::make_unique<corvane::desktop::LoopbackHost>(*handler, events, "bench",
                                                                corvane::desktop::placeholder_page());
        port = host->start(0).value_or(0);
        if (port == 0) die("the loopback host did not start");
    }
    ~Served() { host->stop(); }
};

Served& served() {
    static Served s;
    return s;
}

// One first listing per iteration, each of a folder never listed; the folder is made untimed.
// Arguments: the number of photos, and 1 for byte-identical copies.
template <class List>
void first_listings(benchmark::State& state, List list) {
    log::set_filter("warn");
    const auto count = static_cast<size_t>(state.range(0));
    const bool identical = state.range(1) != 0;
    double ours = 0, tool = 0;
    bool have_tool = true;
    for (auto _ : state) {
        state.PauseTiming();
        const auto folder = fresh_folder(count, identical);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        if (!list(folder)) {
            state.SkipWithError("the listing failed or lost photos");
            return;
        }
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        if (auto seconds = have_tool ? exiftool_seconds(folder) : std::nullopt) {
            tool += *seconds;
        } else {
            have_tool = false;
        }
        state.ResumeTiming();
    }
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations() * count) / ours);
    if (have_tool && tool > 0) state.counters["ours/exiftool"] = ours / tool;
}

void BM_FirstListingAsThePageAsks_InProcess(benchmark::State& state) {
    auto& s = served();
    first_listings(state, [&](const fs::path& folder) {
        auto listing = library::list_folder(*s.db, folder.string(), [](const fs::path& file) {
            return corvane::image::read_image_size(file.string());
        });
        return listing && listing->files.size() == static_cast<size_t>(state.range(0));
    });
}

void BM_FirstListingAsThePageAsks_OverLoopback(benchmark::State& state) {
    auto& s = served();
    const std::vector<std::pair<std::string, std::string>> headers = {{"X-Corvane-Token", "bench"}};
    first_listings(state, [&](const fs::path& folder) {
        const nlohmann::json args = {{"path", folder.string()}};
        const auto answer = corvane::desktop::http_request(s.port, "POST", "/invoke/library_list_folder",
                                                           headers, args.dump());
        if (answer.status != 200) return false;
        const auto listing = nlohmann::json::parse(answer.body, nullptr, false);
        return !listing.is_discarded() && listing["files"].size() == static_cast<size_t>(state.range(0));
    });
}

// ---- Opening a folder again -----------------------------------------------------------------------

// A 24 MP camera JPEG's length; the bytes past the camera's header are a hole in the file.
constexpr uintmax_t kCameraJpegBytes = 11'500'000;

const fs::path& camera_folder() {
    static const fs::path folder = [] {
        using namespace corvane::test::exif_fixture;
        const auto dir = scratch_root() / "library" / "Camera";
        fs::create_directories(dir);
        const auto bytes = jpeg({exif_segment(tiff(true, camera_ifd0(), camera_exif()))});
        for (int i = 0; i < kPhotos; ++i) {
            const auto file = dir / ("DSC_" + std::to_string(10000 + i) + ".JPG");
            std::ofstream(file, std::ios::binary) << bytes;
            fs::resize_file(file, kCameraJpegBytes);
        }
        return dir;
    }();
    return folder;
}

// The anchor: the folder's name, size and modification time of every file, as `find` prints them.
std::optional<double> find_seconds(const fs::path& folder) {
    const auto start = std::chrono::steady_clock::now();
    const auto printed = corvane::test::run_program(
        {"find", folder.string(), "-maxdepth", "1", "-type", "f", "-printf", "%f\t%s\t%T@\n"});
    const auto end = std::chrono::steady_clock::now();
    if (!printed || static_cast<size_t>(std::count(printed->begin(), printed->end(), '\n')) != kPhotos)
        return std::nullopt;
    return std::chrono::duration<double>(end - start).count();
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0.0 : samples[samples.size() / 2];
}

// Each iteration lists the folder again and then runs the anchor on it.
template <class List>
void relistings(benchmark::State& state, List list) {
    log::set_filter("warn");
    const auto& folder = camera_folder();
    if (!list(folder)) {
        state.SkipWithError("the first listing failed or lost photos");
        return;
    }
    std::vector<double> ours, tool;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!list(folder)) {
            state.SkipWithError("the listing failed or lost photos");
            return;
        }
        ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        const auto seconds = find_seconds(folder);
        if (!seconds) {
            state.SkipWithError("find failed (findutils)");
            return;
        }
        tool.push_back(*seconds);
        state.ResumeTiming();
    }
    state.counters["p50_ms"] = median(ours) * 1e3;
    state.counters["find_p50_ms"] = median(tool) * 1e3;
    state.counters["ours/find"] = median(ours) / median(tool);
}

void BM_RelistingBesideFind_InProcess(benchmark::State& state) {
    auto& s = served();
    // As in the program, which keeps the folders it listed last.
    library::KeptListings kept;
    relistings(state, [&](const fs::path& folder) {
        auto listing = library::list_folder(*s.db, folder.string(), {}, &kept);
        return listing && listing->files.size() == static_cast<size_t>(kPhotos);
    });
}
BENCHMARK(BM_RelistingBesideFind_InProcess)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelistingBesideFind_OverLoopback(benchmark::State& state) {
    auto& s = served();
    const std::vector<std::pair<std::string, std::string>> headers = {{"X-Corvane-Token", "bench"}};
    const std::string last = "DSC_" + std::to_string(10000 + kPhotos - 1) + ".JPG";
    relistings(state, [&](const fs::path& folder) {
        const nlohmann::json args = {{"path", folder.string()}};
        const auto answer = corvane::desktop::http_request(s.port, "POST", "/invoke/library_list_folder",
                                                           headers, args.dump());
        return answer.status == 200 && answer.body.find(last) != std::string::npos;
    });
}
BENCHMARK(BM_RelistingBesideFind_OverLoopback)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void listing_sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"photos", "identical"});
    for (int64_t n : {1000, 10000})
        for (int64_t identical : {0, 1})
            b->Args({n, identical});
    b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_FirstListingAsThePageAsks_InProcess)->Apply(listing_sizes);
BENCHMARK(BM_FirstListingAsThePageAsks_OverLoopback)->Apply(listing_sizes);

}  // namespace
