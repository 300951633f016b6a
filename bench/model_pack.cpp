// Downloading and installing a 300 MB model pack from a loopback server, beside the plain pair of
// `curl -o` and `sha256sum` on the same file: the installer also unpacks and checks every file
// against the manifest, and should stay within about 1.3 times that pair (the "ratio" counter).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "corvane/ai/model_pack.hpp"
#include "corvane/ai/pack_install.hpp"
#include "corvane/platform/fetch_error.hpp"
#include "pack_server.hpp"
#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::test::HttpAnswer;
using corvane::test::HttpRequest;

// Builds a model pack once in a scratch folder, signs its index with a key made on the spot and
// serves both from a loopback server held in memory. Each benchmark iteration first installs that
// pack through the installer, then fetches and hashes the packed image file with outside programs,
// and the medians of the two times give the ratio. The site lives as a function static, so its
// costly set-up falls outside the timing. A failed step marks the benchmark state with an error
// and returns false, which ends the run before medians are taken.
struct Site {
    fs::path dir;
    corvane::test::MinisignKey key;
    std::map<std::string, std::string> files;
    std::string index;
    std::string signature;
    std::unique_ptr<corvane::test::LoopbackServer> server;

    Site() {
        dir = fs::temp_directory_path() / ("corvane-bench-pack-" + std::to_string(::getpid()));
        fs::create_directories(dir / "src");
        // Incompressible bytes: the download is as large as the unpacked model.
        std::string model(300u << 20, '\0');
        // The fixed seed gives the same bytes on each run. Each draw fills 8 bytes, and 300 MiB
        // divides by 8, so no zero tail is left for gzip to squeeze.
        std::mt19937_64 random(7);
        for (size_t i = 0; i + 8 <= model.size(); i += 8) {
            const uint64_t v = random();
            std::memcpy(model.data() + i, &v, 8);
        }
        const std::string text = "text tower";
        const std::string tokenizer = R"({"pieces":[]})";
        corvane::test::write_tar_gz(dir / "src/image",
                                    {{"image.onnx", corvane::test::TarEntry::Type::File, model, {}}});
        corvane::test::write_tar_gz(dir / "src/text",
                                    {{"text.onnx", corvane::test::TarEntry::Type::File, text, {}}});
        corvane::test::write_gz(dir / "src/tokenizer", tokenizer);
        // These digests are of the unpacked contents, while the index below carries digests of the
        // packed files. A changed model text must therefore go through both, in this order.
        nlohmann::json manifest = {
            {"format", 1},
            {"model_id", "bench-pack"},
            {"dim", 4},
            {"seq_len", 8},
            {"image_size", 16},
            {"image_mean", {0.5, 0.5, 0.5}},
            {"image_std", {0.5, 0.5, 0.5}},
            {"min_macos", "0"},
            {"files",
             {{"image", {{"path", "image.onnx"}, {"sha256", corvane::test::sha256_hex(model)}}},
              {"text", {{"path", "text.onnx"}, {"sha256", corvane::test::sha256_hex(text)}}},
              {"tokenizer",
               {{"path", "tokenizer.json"}, {"sha256", corvane::test::sha256_hex(tokenizer)}}}}}};
        files["manifest"] = manifest.dump();
        for (const char* name : {"image", "text", "tokenizer"})
            files[name] = corvane::test::read_file(dir / "src" / name);
        nlohmann::json list = nlohmann::json::array();
        uint64_t download = 0;
        // The manifest is itself a listed download, so it has to be in `files` before this loop
        // takes sizes and digests.
        for (const char* name : {"manifest", "image", "text", "tokenizer"}) {
            list.push_back({{"name", name},
                            {"url", std::string("files/") + name},
                            {"sha256", corvane::test::sha256_hex(files[name])},
                            {"size", files[name].size()}});
            download += files[name].size();
        }
        index = nlohmann::json({{"format", 1},
                                {"packs",
                                 {{{"model_id", "bench-pack"},
                                   {"min_app", "0.1"},
                                   {"min_macos", "0"},
                                   {"download_size", download},
                                   {"installed_size", model.size() + 4096},
                                   {"files", list}}}}})
                    .dump();
        // The signature covers the exact bytes of `index`, so the dumped string is kept and served
        // as it is; dumping the JSON again with any difference would no longer match.
        signature = key.sign(index, "timestamp:1\tfile:index.json");
        // The server starts last because its handler reads `index`, `signature` and `files`
        // through `this`. It is also the last member declared, so it is destroyed before the
        // strings it answers from.
        server = std::make_unique<corvane::test::LoopbackServer>([this](const HttpRequest& r) {
            // A query is cut off before matching; with no '?' `find` gives npos and the whole
            // target stays. The prefix "/models/files/" is 14 characters, so "/models/files/image"
            // looks up "image".
            const auto path = r.target.substr(0, r.target.find('?'));
            if (path == "/models/index.json") return HttpAnswer{200, index};
            if (path == "/models/index.json.sig") return HttpAnswer{200, signature};
            if (path.starts_with("/models/files/")) return HttpAnswer{200, files.at(path.substr(14))};
            return HttpAnswer{404, "no"};
        });
    }
    ~Site() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Site& site() {
    static Site s;
    return s;
}

// Asks for the offer first, since the install works from what it returned. The cancel flag is
// required by the call but is not set here, so an install runs to its end or to an error.
bool install_once(Site& s, benchmark::State& state) {
    corvane::ai::PackInstaller installer(
        {s.server->url("/models/index.json"), s.key.public_key_text(), s.dir / "models", "0.6.0", "12", {}});
    auto offer = installer.offer();
    if (!offer) {
        state.SkipWithError(corvane::platform::fetch_error_text(offer.error()).c_str());
        return false;
    }
    std::atomic<bool> cancel{false};
    auto installed = installer.install(*offer, {}, cancel);
    if (!installed) {
        state.SkipWithError(corvane::platform::fetch_error_text(installed.error()).c_str());
        return false;
    }
    return true;
}

// The second program starts only if the download succeeded, as it reads the file just written. The
// same output name is used each time, so the copies do not pile up.
bool curl_then_sha256(Site& s, benchmark::State& state) {
    const auto out = (s.dir / "curl-image").string();
    if (!corvane::test::run_program({"curl", "-s", "-o", out, s.server->url("/models/files/image")}) ||
        !corvane::test::run_program({"sha256sum", out})) {
        state.SkipWithError("curl or sha256sum failed");
        return false;
    }
    return true;
}

// Takes a copy because it sorts. Seven values give the one at index 3; four give the mean of those
// at 1 and 2. The list must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The installer and the pair take turns, one of each per iteration, so that both meet the same load
// of a shared machine; the figure is the ratio of their medians. What is left of the last install is
// removed outside the timing, and the iteration's time is the installer's alone.
void BM_InstallPackAgainstCurlSha256(benchmark::State& state) {
    auto& s = site();
    using Clock = std::chrono::steady_clock;
    std::vector<double> ours;
    std::vector<double> pair;
    for (auto _ : state) {
        fs::remove_all(s.dir / "models");
        const auto start = Clock::now();
        if (!install_once(s, state)) return;
        const auto installed = Clock::now();
        if (!curl_then_sha256(s, state)) return;
        const auto paired = Clock::now();
        // The middle clock reading ends one span and starts the other, so the pair's time includes
        // starting two programs.
        const std::chrono::duration<double, std::milli> own = installed - start, other = paired - installed;
        ours.push_back(own.count());
        pair.push_back(other.count());
        // The library wants seconds: 1500 ms is passed as 1.5.
        state.SetIterationTime(own.count() / 1000);
    }
    const double ours_ms = median(ours), pair_ms = median(pair);
    state.counters["install_ms"] = ours_ms;
    state.counters["curl_sha256_ms"] = pair_ms;
    state.counters["ratio"] = ours_ms / pair_ms;
    // Counts the packed image alone, the file that the pair also downloads, and leaves out the few
    // small ones.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.files["image"].size()));
}
// A fixed count keeps the library from choosing its own number of these long iterations, and an
// odd one makes the median a time that was really measured.
BENCHMARK(BM_InstallPackAgainstCurlSha256)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace
