/*
 * Runs the pack installer against a loopback HTTP server, from choosing an offer in a signed
 * index, through downloading and resuming files, to installing a pack and recovering the models
 * folder. IndexServer holds the index, its signature and per-path answers that a test can replace;
 * PackSite adds a complete small pack on top of it. Tests publish first, since that signs the
 * index, then ask for an offer, and pass that offer to the installation. The download tests skip
 * the index and build an offer by hand. Errors are compared by failure code and text, and the
 * server's request list shows what was or was not asked for.
 */
#include "corvane/ai/pack_install.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <fstream>

#include "corvane/ai/model_pack.hpp"
#include "corvane/ai/search_models.hpp"
#include "corvane/platform/fetch_error.hpp"
#include "corvane/platform/signature.hpp"
#include "pack_server.hpp"
#include "support.hpp"

namespace corvane::ai {
namespace {

namespace fs = std::filesystem;
using platform::fetch_error;
using platform::fetch_error_text;
using platform::fetch_failure;
using platform::FetchFailure;
using platform::kMaxSignatureBytes;
using test::HttpAnswer;
using test::HttpRequest;
using test::LoopbackServer;
using test::MinisignKey;
using test::TarEntry;
using test::TempDir;

// Creates the parent folders first, and replaces a file that is already there.
void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(PackVersions, ComparesUpToThreeNumbers) {
    // Missing numbers count as zero, so "1.2" reaches "1.2.0". Text after the numbers and a fourth
    // number are ignored, and numbers compare by value: 1.10.0 is above 1.9.9. A version that does
    // not start with a digit, or whose number is too large, does not reach even a low requirement.
    struct Case {
        const char* version;
        const char* required;
        bool at_least;
    } cases[] = {
        {"1.2", "1.2.0", true},
        {"1.2.3-beta.4", "1.2.3", true},
        {"1.2.3.9", "1.2.3", true},
        {"v2", "0.0.1", false},
        {"0.9", "1.0", false},
        {"1.10.0", "1.9.9", true},
        {"12", "11", true},
        {"11", "12", false},
        {"0", "0.0.1", false},
        {"2.0+build", "2.0.0", true},
        {"99999999999999999999", "1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_at_least(c.version, c.required), c.at_least) << c.version << " vs " << c.required;
}

TEST(PackNames, ModelIdsAreSafeFolderNames) {
    // An id becomes the name of the pack's folder, so a slash, a leading dot, a capital and a
    // space are refused. The length cases sit on both sides of the limit: 64 characters pass, 65
    // fail. Two dots inside a name are harmless, as "a..b" is still one folder name.
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"siglip-ml-b16-256-v1", true},
        {"", false},
        {std::string(65, 'a'), false},
        {std::string(64, 'a'), true},
        {".hidden", false},
        {"a/b", false},
        {"Image", false},
        {"a..b", true},
        {"a b", false},
        {"tiny.v2", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valid_model_id(c.text), c.valid) << c.text;
}

TEST(PackNames, ResolvesFileUrlsBesideTheIndex) {
    // The query and fragment are cut off before the last slash is looked for; otherwise "?x=/y"
    // would move the base folder. The file part is simply appended, so even a full address stays
    // below the index's own folder and host.
    struct Case {
        const char* index;
        const char* file;
        const char* url;
    } cases[] = {
        {"https://h/models/index.json", "a/b.tgz", "https://h/models/a/b.tgz"},
        {"https://h/models/index.json?x=/y", "f", "https://h/models/f"},
        {"https://h/models/index.json#frag/x", "f", "https://h/models/f"},
        {"index.json", "f", "f"},
        {"https://h/models/index.json", "https://other/f", "https://h/models/https://other/f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve(c.index, c.file), c.url) << c.index;
}

// The served model index: the test edits the index and its signature, the server answers them.
struct IndexServer {
    // The key is made for this server alone, and settings() hands its public half to the
    // installer, so an index signed here verifies and one signed by another key would not.
    MinisignKey key;
    std::mutex lock;
    std::string index = R"({"format":1,"packs":[]})";
    std::string signature;
    // Answers by path without the query. They come before the index and signature below, so a test
    // can replace either of those as well.
    std::map<std::string, std::function<HttpAnswer(const HttpRequest&)>> files;
    // Declared last, so it is built after the state that answer() reads and destroyed before it.
    // Moving it up would let a request reach members that do not exist yet or no longer do.
    LoopbackServer server{[this](const HttpRequest& r) { return answer(r); }};

    // Signs exactly the bytes that are served. The signed comment must name index.json, or the
    // installer refuses the index even though the signature fits it; pass another comment to test
    // that.
    void publish(const nlohmann::json& json, std::string comment = "timestamp:1\tfile:index.json") {
        std::lock_guard guard(lock);
        index = json.dump();
        signature = key.sign(index, comment);
    }
    // The lock is held while a handler from `files` runs, so such a handler must not call
    // publish() or take the lock itself: the mutex is not recursive.
    HttpAnswer answer(const HttpRequest& r) {
        std::lock_guard guard(lock);
        // The installer adds its version as a query, so the path is compared without it. With no
        // '?' find gives npos and substr keeps the whole target.
        const auto path = r.target.substr(0, r.target.find('?'));
        if (auto it = files.find(path); it != files.end()) return it->second(r);
        if (path == "/models/index.json") return {200, index};
        if (path == "/models/index.json.sig") return {200, signature};
        return {404, "no"};
    }
    InstallerSettings settings(const fs::path& models, std::string app = "0.6.0", std::string os = "12") {
        return InstallerSettings{
            server.url("/models/index.json"), key.public_key_text(), models, app, os, {}};
    }
};

// Only the id and the two minimum versions matter for choosing, so the sizes are zero and the file
// list is empty. The members must still be there, because an index that lacks one is refused.
nlohmann::json offer(const std::string& id, const std::string& app, const std::string& os) {
    return {{"model_id", id},     {"min_app", app},      {"min_macos", os},
            {"download_size", 0}, {"installed_size", 0}, {"files", nlohmann::json::array()}};
}

TEST(PackOffer, ChoosesTheLastOfferThatFitsAppAndSystem) {
    IndexServer s;
    s.publish({{"format", 1},
               {"packs",
                {offer("first", "1.0.0", "13.0"), offer("second", "1.0.0", "14.0"),
                 offer("third", "9.0.0", "13.0")}}});
    // On system 14.1 with app 1.5.0 both "first" and "second" fit, and the later one wins; "third"
    // needs app 9.0.0. App 0.9 fits no offer, which gives NoPack. App 2.0 on 12.7 fits two offers
    // by app but none by system, which gives UnsupportedOs instead.
    struct Case {
        const char* app;
        const char* os;
        std::optional<std::string> chosen;
        std::optional<core::AppError> error;
    } cases[] = {
        {"1.5.0", "13.6", "first", std::nullopt},
        {"1.5.0", "14.1", "second", std::nullopt},
        {"0.9", "14.1", std::nullopt, fetch_error(FetchFailure::NoPack, "no pack for this version")},
        {"2.0", "12.7", std::nullopt, fetch_error(FetchFailure::UnsupportedOs, "system 12.7")},
        {"2.0", "0", std::nullopt, fetch_error(FetchFailure::UnsupportedOs, "system 0")},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const auto got = PackInstaller(s.settings(dir.path(), c.app, c.os)).offer();
        if (c.chosen) {
            ASSERT_TRUE(got.ok()) << c.app << " " << c.os << ": " << fetch_error_text(got.error());
            EXPECT_EQ(got->model_id, *c.chosen);
        } else {
            ASSERT_FALSE(got.ok()) << c.app << " " << c.os;
            EXPECT_EQ(got.error(), *c.error);
        }
    }
    // The index request carries the application version; the signature is fetched without it.
    const auto requests = s.server.requests();
    // Must stop the test when it fails, because the lines below index the list. The first two
    // requests belong to the first case, hence version 1.5.0.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/models/index.json?v=1.5.0");
    EXPECT_EQ(requests[0].headers.at("user-agent"), "Corvane/1.5.0");
    EXPECT_EQ(requests[1].target, "/models/index.json.sig");
}

TEST(PackOffer, RefusesBadIndexes) {
    // Each setup leaves the server with one defect. Except in the case that alters the bytes after
    // signing and the one signed for another file, the signature is good, so the refusal comes
    // from reading the index and not from verifying it.
    struct Case {
        const char* what;
        std::function<void(IndexServer&)> setup;
        FetchFailure code;
        std::string message_start;
    } cases[] = {
        {"format 2",
         [](IndexServer& s) {
             s.publish({{"format", 2}, {"packs", nlohmann::json::array()}});
         },
         FetchFailure::NoPack, "index format 2"},
        {"tampered after signing",
         [](IndexServer& s) {
             s.publish({{"format", 1}, {"packs", {offer("a", "0.1", "1")}}});
             // Changes one letter of the model id after signing. The text stays valid JSON of the
             // same length, so only the signature check can notice it.
             s.index[s.index.find("\"a\"") + 1] = 'b';
         },
         FetchFailure::Signature, "signature verification failed"},
        {"signed for another file",
         [](IndexServer& s) {
             // The signature fits these bytes, but its comment names old.json. This keeps a
             // validly signed text for another file from passing as the index.
             s.publish({{"format", 1}, {"packs", {offer("a", "0.1", "1")}}}, "file:old.json");
         },
         FetchFailure::Signature, "the signature is not for index.json"},
        {"member missing",
         [](IndexServer& s) {
             auto o = offer("a", "0.1", "1");
             o.erase("installed_size");
             s.publish({{"format", 1}, {"packs", {o}}});
         },
         FetchFailure::Server, "index: missing member \"installed_size\""},
        {"member repeated",
         [](IndexServer& s) {
             // A JSON object in memory cannot hold the same member twice, so the text is written
             // by hand and signed here instead of through publish().
             std::lock_guard guard(s.lock);
             s.index = R"({"format":1,"format":1,"packs":[]})";
             s.signature = s.key.sign(s.index, "file:index.json");
         },
         FetchFailure::Server, "index: repeated member \"format\""},
        {"model id with a slash",
         [](IndexServer& s) {
             s.publish({{"format", 1}, {"packs", {offer("a/b", "0.1", "1")}}});
         },
         FetchFailure::Server, "index names unsafe files"},
        {"file url going up",
         [](IndexServer& s) {
             auto o = offer("a", "0.1", "1");
             // The address has ".." steps that climb out of its own folder. Apart from that the
             // entry has all its members, so it is not refused for a missing one.
             o["files"] = {{{"name", "image"}, {"url", "x/../../etc"}, {"sha256", ""}, {"size", 1}}};
             s.publish({{"format", 1}, {"packs", {o}}});
         },
         FetchFailure::Server, "index names unsafe files"},
        {"file name in capitals",
         [](IndexServer& s) {
             auto o = offer("a", "0.1", "1");
             o["files"] = {{{"name", "Image"}, {"url", "x/y"}, {"sha256", ""}, {"size", 1}}};
             s.publish({{"format", 1}, {"packs", {o}}});
         },
         FetchFailure::Server, "index names unsafe files"},
    };
    for (const auto& c : cases) {
        IndexServer s;
        c.setup(s);
        TempDir dir;
        const auto got = PackInstaller(s.settings(dir.path())).offer();
        ASSERT_FALSE(got.ok()) << c.what;
        EXPECT_EQ(fetch_failure(got.error()), c.code) << c.what << ": " << fetch_error_text(got.error());
        // An error without details reads as an empty text here and fails the comparison, since
        // each case expects some text.
        EXPECT_TRUE(got.error().details.value_or("").starts_with(c.message_start))
            << c.what << ": " << fetch_error_text(got.error());
    }
}

TEST(PackOffer, NotFoundNamesTheRequestUrlAndStatus) {
    LoopbackServer server([](const HttpRequest&) { return HttpAnswer{404, "gone"}; });
    TempDir dir;
    const MinisignKey key;
    // The address already has a query, so the version must be joined with '&'. The error names the
    // address as requested, with "&v=0.6.0" at its end, and not as configured.
    const auto url = server.url("/models/index.json?channel=beta");
    const auto got = PackInstaller({url, key.public_key_text(), dir.path(), "0.6.0", "12", {}}).offer();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), (fetch_error(FetchFailure::Server, url + "&v=0.6.0: HTTP 404 Not Found")));
}

TEST(PackOffer, NoServerIsOffline) {
    TempDir dir;
    std::string url;
    {
        // Only the address outlives this block. The request goes to a port whose server is gone,
        // so the failure must be Offline and not an error of a server that answered.
        LoopbackServer gone([](const HttpRequest&) { return HttpAnswer{}; });
        url = gone.url("/models/index.json");
    }
    const auto got =
        PackInstaller({url, MinisignKey().public_key_text(), dir.path(), "0.6.0", "12", {}}).offer();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(fetch_failure(got.error()), FetchFailure::Offline) << fetch_error_text(got.error());
}

// --- downloads -----------------------------------------------------------------------------------

struct DownloadCase {
    const char* what;
    std::string on_disk;  // the part file before the attempt; none when empty and !part
    bool part = false;
    std::function<HttpAnswer(const HttpRequest&, const std::string& content)> serve;
    // None means success. The test then requires the part file to hold the whole content and does
    // not look at `part_after`, so a "none" there says nothing about a successful case.
    std::optional<FetchFailure> error;
    std::string message;               // the error's message, with {url} for the file's address
    std::optional<std::string> range;  // the Range header the request must carry; none: no header
    bool requested = true;
    std::optional<std::string> part_after;  // the part file after the attempt; none: removed
};

HttpAnswer honour_range(const HttpRequest& r, const std::string& content) {
    auto it = r.headers.find("range");
    if (it == r.headers.end()) return {200, content};
    // Drops the six characters of "bytes=" and reads the number up to the '-': "bytes=3-" gives 3,
    // so "hello" is answered with "lo". An offset past the end of the content would make substr
    // throw.
    const auto from = std::stoul(it->second.substr(6));
    return {206, content.substr(from)};
}

TEST(PackDownload, ResumesRestartsAndChecks) {
    const std::string content = "hello";
    // The part file's length decides the request. With 3 of 5 bytes on disk the rest is asked for
    // with "bytes=3-"; 12 bytes are more than the file has, so it starts again without a range;
    // exactly 5 bytes need no request and only the digest is checked.
    const DownloadCase cases[] = {
        {"fresh", "", false, honour_range, std::nullopt, "", std::nullopt, true, std::nullopt},
        {"resumed with 206", "hel", true, honour_range, std::nullopt, "", "bytes=3-", true, std::nullopt},
        {"server ignores the range", "hel", true,
         [](auto&, auto& c) {
             // A 200 answer to a range request carries the whole file, so it must replace the
             // three bytes on disk. Appending it would give "helhello".
             return HttpAnswer{200, c};
         },
         std::nullopt, "", "bytes=3-", true, std::nullopt},
        {"416 keeps the part", "hel", true,
         [](auto&, auto&) {
             // An error status says nothing about the bytes already on disk, so they stay as they
             // were. A checksum failure, in contrast, removes the part.
             return HttpAnswer{416, ""};
         },
         FetchFailure::Server, "{url}: HTTP 416", "bytes=3-", true, "hel"},
        {"404", "", false,
         [](auto&, auto&) {
             // The part file is left empty and not absent: the case expects an empty text, whereas
             // none would mean that it was removed.
             return HttpAnswer{404, "nope"};
         },
         FetchFailure::Server, "{url}: HTTP 404", std::nullopt, true, ""},
        {"part longer than the file", "hello, world", true, honour_range, std::nullopt, "", std::nullopt,
         true, std::nullopt},
        {"complete part, no request", "hello", true, honour_range, std::nullopt, "", std::nullopt, false,
         std::nullopt},
        {"complete part, wrong bytes", "jelly", true, honour_range, FetchFailure::Checksum,
         "f: 5 bytes, sha256 " + test::sha256_hex("jelly"), std::nullopt, false, std::nullopt},
        {"server sends too much", "", false,
         [](auto&, auto& c) {
             // One byte more than the index promises is enough to refuse the file, and it is
             // reported as too long without a digest.
             return HttpAnswer{200, c + "!"};
         },
         FetchFailure::Checksum, "f too long", std::nullopt, true, std::nullopt},
        {"server sends other bytes", "", false,
         [](auto&, auto&) {
             // "jelly" is as long as "hello", so the size check passes and only the digest tells
             // them apart.
             return HttpAnswer{200, "jelly"};
         },
         FetchFailure::Checksum, "f: 5 bytes, sha256 " + test::sha256_hex("jelly"), std::nullopt, true,
         std::nullopt},
        {"server sends too little", "", false,
         [](auto&, auto&) {
             // The answer ends properly after 4 bytes, so this is a wrong file and is removed. A
             // connection that breaks off early keeps its part, as the next test shows.
             return HttpAnswer{200, "hell"};
         },
         FetchFailure::Checksum, "f: 4 bytes, sha256 " + test::sha256_hex("hell"), std::nullopt, true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        LoopbackServer server([&](const HttpRequest& r) { return c.serve(r, content); });
        TempDir dir;
        PackInstaller installer({server.url("/models/index.json"), "", dir.path(), "0.6.0", "12", {}});
        // download() is called on its own here, so the folder for part files is made first.
        fs::create_directories(installer.partial_dir());
        if (c.part) write_bytes(installer.part_file("f"), c.on_disk);
        // The address is relative to the index, so the server sees "/models/files/f", which is
        // also what {url} becomes below.
        const IndexFile file{"f", "files/f", test::sha256_hex(content), content.size()};
        PackOffer o;
        o.download_size = content.size();
        o.files = {file};
        std::atomic<bool> cancel{false};
        // The zero is the number of bytes already counted for earlier files of the offer; no
        // progress function is given.
        const auto got = installer.download(o, file, 0, {}, cancel);
        const auto requests = server.requests();
        EXPECT_EQ(!requests.empty(), c.requested) << c.what;
        // A case without a request has no headers to look at, and the line above has already
        // compared whether there was one.
        if (!requests.empty()) {
            auto it = requests[0].headers.find("range");
            EXPECT_EQ(it == requests[0].headers.end() ? std::nullopt : std::optional(it->second), c.range)
                << c.what;
        }
        if (!c.error) {
            EXPECT_TRUE(got.ok()) << c.what << ": " << fetch_error_text(got.error());
            EXPECT_EQ(test::read_file(installer.part_file("f")), content) << c.what;
            continue;
        }
        ASSERT_FALSE(got.ok()) << c.what;
        std::string message = c.message;
        if (auto at = message.find("{url}"); at != std::string::npos)
            message.replace(at, 5, server.url("/models/files/f"));
        EXPECT_EQ(got.error(), (fetch_error(*c.error, message))) << c.what;
        EXPECT_EQ(fs::exists(installer.part_file("f")), c.part_after.has_value()) << c.what;
        if (c.part_after && fs::exists(installer.part_file("f"))) {
            EXPECT_EQ(test::read_file(installer.part_file("f")), *c.part_after) << c.what;
        }
    }
}

// A connection cut part-way keeps what arrived; the next attempt asks only for the rest.
TEST(PackDownload, ResumesAfterTheConnectionIsCut) {
    // The bytes vary along the 3 MiB, so a rest written at the wrong place changes the digest.
    // Content of one repeated byte would hide such a mistake.
    std::string content(3 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7919) >> 3);
    // Cuts after the first byte, after 1 MiB and one byte before the end, so the smallest part,
    // the smallest rest and one in between are resumed.
    for (const size_t cut : {size_t{1}, size_t{1} << 20, content.size() - 1}) {
        std::atomic<int> attempt{0};
        LoopbackServer server([&](const HttpRequest& r) {
            // The first answer promises the whole content but stops after `cut` bytes. Later
            // requests are answered by their range.
            if (attempt++ == 0) return HttpAnswer{200, content, cut};
            return honour_range(r, content);
        });
        TempDir dir;
        PackInstaller installer({server.url("/models/index.json"), "", dir.path(), "0.6.0", "12", {}});
        fs::create_directories(installer.partial_dir());
        const IndexFile file{"f", "f", test::sha256_hex(content), content.size()};
        PackOffer o;
        // The extra 100 bytes stand for other files of the offer that are already done; the same
        // 100 is passed to download() as the starting count.
        o.download_size = content.size() + 100;
        std::atomic<bool> cancel{false};
        const auto first = installer.download(o, file, 100, {}, cancel);
        ASSERT_FALSE(first.ok()) << cut;
        EXPECT_EQ(fetch_failure(first.error()), FetchFailure::Server) << fetch_error_text(first.error());
        // What arrived before the cut is on disk to the last byte. A shorter or longer part would
        // make the range asked for below wrong.
        EXPECT_EQ(fs::file_size(installer.part_file("f")), cut);
        std::vector<Progress> seen;
        const auto second = installer.download(
            o, file, 100, [&](const Progress& p) { seen.push_back(p); }, cancel);
        ASSERT_TRUE(second.ok()) << fetch_error_text(second.error());
        EXPECT_EQ(test::read_file(installer.part_file("f")), content);
        EXPECT_EQ(server.requests().back().headers.at("range"), "bytes=" + std::to_string(cut) + "-");
        ASSERT_GE(seen.size(), 2u);
        // Progress starts from what is already there: with a cut after 1 byte the first report is
        // 101, the last 3,145,828, which is also the total. The count never steps back in between.
        EXPECT_EQ(seen.front().done, 100 + cut);
        EXPECT_EQ(seen.back().done, 100 + content.size());
        EXPECT_EQ(seen.back().total, content.size() + 100);
        for (size_t i = 1; i < seen.size(); ++i)
            EXPECT_GE(seen[i].done, seen[i - 1].done);
    }
}

TEST(PackDownload, ACancelKeepsThePartFile) {
    // At 4 MiB the content is much larger than one piece, so there is still data to come when the
    // flag is raised after the first one.
    const std::string content(4 << 20, 'x');
    LoopbackServer server([&](const HttpRequest&) { return HttpAnswer{200, content}; });
    TempDir dir;
    PackInstaller installer({server.url("/models/index.json"), "", dir.path(), "0.6.0", "12", {}});
    fs::create_directories(installer.partial_dir());
    const IndexFile file{"f", "f", test::sha256_hex(content), content.size()};
    PackOffer o;
    o.download_size = content.size();
    std::atomic<bool> cancel{false};
    // The first progress report after data arrived raises the flag; the next piece sees it.
    const auto got = installer.download(
        o, file, 0,
        [&](const Progress& p) {
            if (p.done > 0) cancel = true;
        },
        cancel);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), (fetch_error(FetchFailure::Cancelled, "cancelled")));
    EXPECT_TRUE(fs::exists(installer.part_file("f")));
    // The part must hold some data and not just exist, or there would be nothing to resume from.
    EXPECT_GT(fs::file_size(installer.part_file("f")), 0u);
}

// A server that never ends its answer gets the answer refused once it runs past its bound: the index
// and its signature are held in memory up to small fixed sizes, a pack file is written to disk up to
// the size its signed index gives. The server counts what it handed out, which is at most the bound
// and what the sockets hold, however long it would go on.
TEST(PackDownload, AnEndlessAnswerIsRefusedAtItsBound) {
    // What the server has handed to its socket may not have been read by the installer yet, so the
    // limit on sent bytes allows for this much more than the bound.
    const uint64_t in_flight = test::bytes_in_flight();
    const uint64_t file_size = 1 << 20;
    using Attempt = std::function<core::AppError(IndexServer&, const fs::path&)>;
    // Both attempts return an empty error if they succeed, which cannot equal the expected one, so
    // an answer that is wrongly accepted fails the comparison below.
    const Attempt offer_fails = [](IndexServer& s, const fs::path& dir) {
        const auto got = PackInstaller(s.settings(dir)).offer();
        return got.ok() ? core::AppError{} : got.error();
    };
    const Attempt download_fails = [&](IndexServer& s, const fs::path& dir) {
        PackInstaller installer(s.settings(dir));
        fs::create_directories(installer.partial_dir());
        const IndexFile file{"f", "files/f", std::string(64, '0'), file_size};
        PackOffer o;
        o.download_size = file.size;
        o.files = {file};
        std::atomic<bool> cancel{false};
        const auto got = installer.download(o, file, 0, {}, cancel);
        // Checked inside the attempt because the installer, which knows the part file's path,
        // exists only here.
        EXPECT_FALSE(fs::exists(installer.part_file("f"))) << "what was written of it is removed";
        return got.ok() ? core::AppError{} : got.error();
    };
    struct Case {
        const char* what;
        std::string path;
        uint64_t bound;
        Attempt attempt;
        FetchFailure code;
        std::string message;  // {base} stands for the server's address
    } cases[] = {
        {"the index", "/models/index.json", kMaxIndexBytes, offer_fails, FetchFailure::Server,
         "{base}/models/index.json?v=0.6.0: more than " + std::to_string(kMaxIndexBytes) + " bytes"},
        {"its signature", "/models/index.json.sig", kMaxSignatureBytes, offer_fails, FetchFailure::Server,
         "{base}/models/index.json.sig: more than " + std::to_string(kMaxSignatureBytes) + " bytes"},
        {"a pack file", "/models/files/f", file_size, download_fails, FetchFailure::Checksum, "f too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IndexServer s;
        s.publish({{"format", 1}, {"packs", nlohmann::json::array()}});
        // Lets the server stop 16 MiB past what is allowed. An installer without a bound would
        // then finish too, and fail the check on the bytes sent, where a truly endless answer
        // would hang the test.
        const uint64_t ceiling = c.bound + in_flight + (16u << 20);
        // Only the path under test is endless. In the signature case the index is still answered
        // normally, which is needed to get as far as the signature.
        s.files[c.path] = [&](const HttpRequest&) {
            HttpAnswer endless{200, std::string(64 << 10, '[')};
            endless.endless_up_to = ceiling;
            return endless;
        };
        TempDir dir;
        const auto error = c.attempt(s, dir.path());
        std::string message = c.message;
        if (const auto at = message.find("{base}"); at != std::string::npos)
            message.replace(at, 6, s.server.url(""));
        EXPECT_EQ(error, (fetch_error(c.code, message)));
        const auto requests = s.server.requests();
        const auto sent = s.server.body_bytes_sent();
        size_t asked = 0;
        // Request i and sent count i belong together. Other paths are skipped: in the signature
        // case the index request comes first and is not the one being measured.
        for (size_t i = 0; i < requests.size(); ++i) {
            if (requests[i].target.substr(0, requests[i].target.find('?')) != c.path) continue;
            ++asked;
            EXPECT_LE(sent[i], c.bound + in_flight) << "of at most " << ceiling;
        }
        // The endless path is asked for once, so a refusal is not followed by another try within
        // the same attempt.
        EXPECT_EQ(asked, 1u);
    }
}

// A server that drips its answer, a byte now and then, passes any wait for silence. The index and its
// signature end at their deadline, a pack file once it runs below the speed floor, each failing
// Offline (which the installation tries again later) and saying why; a pack file keeps what came.
// The limits are lowered so that the drips end quickly; the bodies end on their own after a few
// seconds, so that an attempt without the limits ends too, with another outcome.
TEST(PackDownload, ADrippedAnswerEndsAtItsLimit) {
    using namespace std::chrono_literals;
    platform::TransferLimits limits;
    // The two limits cover different transfers. The index and its signature must be complete
    // within the deadline, however steadily they arrive, while a pack file may take long as long
    // as it keeps to the floor over each window.
    limits.answer_deadline = 300ms;
    limits.download_floor = 1024;
    limits.floor_window = 1s;
    // At one byte every 10 ms the 400 bytes need about 4 seconds, roughly 100 bytes a second. That
    // is far below the floor of 1024, and the one-second window ends well before the file does.
    const std::string content(400, 'x');
    struct Case {
        const char* what;
        std::string path;
        bool offer;           // else the download of the pack file
        std::string message;  // {base} stands for the server's address
    } cases[] = {
        {"the index", "/models/index.json", true,
         "{base}/models/index.json?v=0.6.0: no whole answer within 300 ms"},
        {"its signature", "/models/index.json.sig", true,
         "{base}/models/index.json.sig: no whole answer within 300 ms"},
        {"a pack file", "/models/files/f", false,
         "{base}/models/files/f: slower than 1024 bytes a second for 1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IndexServer s;
        s.publish({{"format", 1}, {"packs", nlohmann::json::array()}});
        // Blanks make the drip last: the index is signed with them, the signature read without them.
        s.index += std::string(200, ' ');
        // Signed again because the blanks changed the bytes; the signature made by publish() would
        // no longer fit. Without the limits the index would then be accepted, and the attempt
        // would end in another way.
        s.signature = s.key.sign(s.index, "timestamp:1\tfile:index.json");
        const std::string body = c.path == "/models/index.json"       ? s.index
                                 : c.path == "/models/index.json.sig" ? s.signature + std::string(200, '\n')
                                                                      : content;
        // The body is captured by value, so the handler keeps its own copy. At least 200 bytes at
        // 10 ms each take over 2 seconds, well past the 300 ms deadline.
        s.files[c.path] = [body](const HttpRequest&) {
            HttpAnswer drip{200, body};
            drip.drip_every = 10ms;
            return drip;
        };
        TempDir dir;
        auto settings = s.settings(dir.path());
        settings.limits = limits;
        PackInstaller installer(settings);
        core::AppError error;
        uint64_t kept = 0;
        if (c.offer) {
            const auto got = installer.offer();
            ASSERT_FALSE(got.ok()) << "an offer of " << got->model_id;
            error = got.error();
        } else {
            fs::create_directories(installer.partial_dir());
            const IndexFile file{"f", "files/f", test::sha256_hex(content), content.size()};
            PackOffer o;
            o.download_size = file.size;
            o.files = {file};
            std::atomic<bool> cancel{false};
            const auto got = installer.download(o, file, 0, {}, cancel);
            ASSERT_FALSE(got.ok()) << "the whole file came";
            error = got.error();
            ASSERT_TRUE(fs::exists(installer.part_file("f"))) << "what came is kept for the next attempt";
            kept = fs::file_size(installer.part_file("f"));
            // Between nothing and everything: the transfer was really under way and was stopped
            // before its end.
            EXPECT_GT(kept, 0u);
            EXPECT_LT(kept, content.size());
        }
        EXPECT_EQ(fetch_failure(error), FetchFailure::Offline) << fetch_error_text(error);
        std::string message = c.message;
        message.replace(message.find("{base}"), 6, s.server.url(""));
        const auto details = error.details.value_or("");
        // The text in brackets after the message depends on timing for the index and its
        // signature, so only its opening is fixed here.
        EXPECT_TRUE(details.starts_with(message + " (")) << details;
        if (!c.offer) {
            // For a pack file the count in the message must be the size of the part file, so no
            // received byte is reported but missing on disk, or the other way round.
            EXPECT_EQ(details, message + " (" + std::to_string(kept) + " bytes came)");
        }
    }
}

// --- whole installations ------------------------------------------------------------------------

struct PackSite {
    IndexServer s;
    TempDir dir;
    std::optional<test::ServedPack> pack;

    // If the small pack cannot be built, `pack` stays empty and nothing is served. Tests must
    // check it before they use the site, and skip.
    explicit PackSite(const std::string& id = "tiny-clip") {
        pack = test::ServedPack::from_tiny_pack(dir.path() / "source", id);
        if (!pack) return;
        serve(*pack);
    }
    // Can be called again with a changed pack. The index is then built from the new files and
    // signed anew, so the download checks pass and a fault inside the pack has to be found after
    // unpacking.
    void serve(const test::ServedPack& p) {
        for (const auto& [name, bytes] : p.files) {
            // The handler gets its own copy of the bytes, so it does not depend on how long the
            // pack passed in lives.
            const std::string content = bytes;
            s.files["/models/files/" + p.model_id + "/" + name] = [content](const HttpRequest& r) {
                return honour_range(r, content);
            };
        }
        s.publish(p.index_json());
    }
    // Not created here, so a first installation also has to make the models folder itself.
    fs::path models() const { return dir.path() / "models"; }
};

std::string tar_gz_bytes(const std::vector<test::TarEntry>& entries) {
    TempDir dir;
    test::write_tar_gz(dir.path() / "archive", entries);
    return test::read_file(dir.path() / "archive");
}

// A folder that does not exist gives an empty list and no exception. The names are sorted because
// directory iteration has no fixed order; hidden names are included, so leftovers such as
// ".staging" show up.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PackInstall, InstallsASignedPackThatLoadsAndReinstallsCleanly) {
    PackSite site;
    if (!site.pack) GTEST_SKIP() << "python3-onnx cannot build the tiny towers";
    PackInstaller installer(site.s.settings(site.models()));
    // The first round installs into an empty place, the second over the pack of the first. The
    // same checks hold for both, so replacing a pack must end in the same state as a fresh
    // installation.
    for (int round = 0; round < 2; ++round) {
        const auto chosen = installer.offer();
        ASSERT_TRUE(chosen.ok()) << fetch_error_text(chosen.error());
        std::vector<Progress> seen;
        std::atomic<bool> cancel{false};
        const auto installed = installer.install(
            *chosen, [&](const Progress& p) { seen.push_back(p); }, cancel);
        ASSERT_TRUE(installed.ok()) << fetch_error_text(installed.error());
        EXPECT_EQ(*installed, site.models() / "tiny-clip");
        auto pack = ModelPack::open(*installed);
        ASSERT_TRUE(pack.ok()) << fetch_error_text(pack.error());
        EXPECT_EQ(pack->manifest().model_id, "tiny-clip");
        EXPECT_TRUE(fs::exists(*installed / "NOTICE.txt"));
        // Opening the pack only finds its files; loading the models shows that the unpacked
        // contents can be used.
        auto models = SearchModels::load(*installed);
        EXPECT_TRUE(models.ok()) << fetch_error_text(models.error());
        // Nothing of the installation stays beside the pack: no part files, staging or old pack.
        EXPECT_EQ(names_in(site.models()), std::vector<std::string>{"tiny-clip"}) << "round " << round;
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front().kind, Progress::Kind::Downloading);
        // This holds in the second round as well: no part files were left behind, so the download
        // counts from zero again.
        EXPECT_EQ(seen.front().done, 0u);
        // The reports end in a fixed order: a last download count equal to the offer's whole
        // download size, then one for unpacking, then one for verifying.
        EXPECT_EQ(seen[seen.size() - 2].kind, Progress::Kind::Unpacking);
        EXPECT_EQ(seen.back().kind, Progress::Kind::Verifying);
        EXPECT_EQ(seen[seen.size() - 3].done, chosen->download_size);
    }
}

TEST(PackInstall, RefusesPacksThatDifferFromTheirManifest) {
    // Each change is made before the pack is served and signed, so what arrives agrees with the
    // index. The contradiction lies between the unpacked files and the pack's own manifest, or
    // inside the manifest.
    struct Case {
        const char* what;
        // The served pack to change and the folder of the towers it was made from.
        std::function<void(test::ServedPack&, const fs::path&)> change;
        core::AppError error;
    } cases[] = {
        {"manifest of another model",
         [](test::ServedPack& p, const fs::path&) {
             auto m = nlohmann::json::parse(p.files["manifest"]);
             // The ids differ only in capitals. The index still offers "tiny-clip", so the
             // comparison must be exact; on a file system that ignores case both would name the
             // same folder.
             m["model_id"] = "Tiny-Clip";
             p.files["manifest"] = m.dump();
         },
         fetch_error(FetchFailure::Corrupt, "manifest of another model")},
        {"tokenizer changed",
         [](test::ServedPack& p, const fs::path&) {
             // The process id in the name keeps test processes that run at the same time from
             // sharing this file, which is removed once its bytes are read.
             const auto dir = fs::temp_directory_path() / ("tok-" + std::to_string(::getpid()));
             test::write_gz(dir, "{\"pieces\":[]}");
             p.files["tokenizer"] = test::read_file(dir);
             fs::remove(dir);
         },
         fetch_error(FetchFailure::Checksum, "tokenizer unpacked differs from its manifest")},
        {"image tower changed",
         [](test::ServedPack& p, const fs::path&) {
             p.files["image"] = tar_gz_bytes({{"image.onnx", test::TarEntry::Type::File, "not a tower", {}}});
         },
         fetch_error(FetchFailure::Checksum, "image unpacked differs from its manifest")},
        {"text tower written right, then again wrong",
         [](test::ServedPack& p, const fs::path& source) {
             // An archive may hold the same name twice, and the second entry replaces the first on
             // disk. A digest taken while the first entry was written would match, so the final
             // file is what must be checked.
             const auto right = test::read_file(source / "text.onnx");
             p.files["text"] = tar_gz_bytes({{"text.onnx", test::TarEntry::Type::File, right, {}},
                                             {"text.onnx", test::TarEntry::Type::File, "wrong", {}}});
         },
         fetch_error(FetchFailure::Checksum, "text unpacked differs from its manifest")},
        {"text archive overwriting the image tower",
         [](test::ServedPack& p, const fs::path& source) {
             // The text tower itself is right, but its archive also writes image.onnx. Checking
             // the image straight after its own archive would pass, so the checks have to come
             // after all the unpacking.
             const auto text = test::read_file(source / "text.onnx");
             p.files["text"] = tar_gz_bytes({{"text.onnx", test::TarEntry::Type::File, text, {}},
                                             {"image.onnx", test::TarEntry::Type::File, "wrong", {}}});
         },
         fetch_error(FetchFailure::Checksum, "image unpacked differs from its manifest")},
        {"manifest pointing outside",
         [](test::ServedPack& p, const fs::path&) {
             auto m = nlohmann::json::parse(p.files["manifest"]);
             // The role "extra" is none of those a pack needs, yet its path is examined too. Two
             // steps up from the pack's folder would lead outside it.
             m["files"]["extra"] = {{"path", "../../outside"}, {"sha256", "0"}};
             p.files["manifest"] = m.dump();
         },
         fetch_error(FetchFailure::Corrupt, "unsafe path ../../outside")},
    };
    for (const auto& c : cases) {
        PackSite site;
        if (!site.pack) GTEST_SKIP() << "python3-onnx cannot build the tiny towers";
        auto changed = *site.pack;
        c.change(changed, site.dir.path() / "source");
        // Replaces the answers and the signed index of the unchanged pack that PackSite served
        // when it was built; this must come before offer() is called.
        site.serve(changed);
        PackInstaller installer(site.s.settings(site.models()));
        const auto chosen = installer.offer();
        ASSERT_TRUE(chosen.ok()) << fetch_error_text(chosen.error());
        std::atomic<bool> cancel{false};
        const auto got = installer.install(*chosen, {}, cancel);
        ASSERT_FALSE(got.ok()) << c.what;
        EXPECT_EQ(got.error(), c.error) << c.what;
        // A refused pack must not appear under its final name, where it would be taken for an
        // installed one.
        EXPECT_FALSE(fs::exists(site.models() / "tiny-clip")) << c.what;
    }
}

TEST(PackInstall, TooLittleSpaceFailsBeforeAnyDownload) {
    PackSite site;
    if (!site.pack) GTEST_SKIP() << "python3-onnx cannot build the tiny towers";
    auto settings = site.s.settings(site.models());
    // Replaces the measurement of free space, so the result does not depend on the disk the test
    // runs on.
    settings.free_space = [](const fs::path&) { return std::optional<uint64_t>(1'500'000); };
    PackInstaller installer(settings);
    auto chosen = installer.offer();
    ASSERT_TRUE(chosen.ok()) << fetch_error_text(chosen.error());
    // The sizes are changed in the offer already received, so the index needs no new signature.
    // The 2,000,000 installed bytes alone are more than the 1,500,000 free, whatever is left to
    // download.
    chosen->download_size = 1'000'000;
    chosen->installed_size = 2'000'000;
    fs::create_directories(installer.partial_dir());
    write_bytes(installer.part_file("image"), std::string(400'000, 'x'));
    // offer() has already made requests, so the count is taken after it; an equal count later
    // means that install() asked for nothing.
    const auto before = site.s.server.requests().size();
    std::atomic<bool> cancel{false};
    const auto got = installer.install(*chosen, {}, cancel);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), (fetch_error(FetchFailure::DiskFull, "1 MB free, 2 MB needed")));
    EXPECT_EQ(site.s.server.requests().size(), before);
    // Running out of space does not cost the user what was downloaded earlier: the part file keeps
    // its full length.
    EXPECT_EQ(fs::file_size(installer.part_file("image")), 400'000u);
}

// The same on a real small volume, where statvfs gives the free space.
TEST(PackInstall, AFullVolumeFailsBeforeAnyDownload) {
    PackSite site;
    if (!site.pack) GTEST_SKIP() << "python3-onnx cannot build the tiny towers";
    const auto mount_point = site.dir.path() / "small";
    fs::create_directories(mount_point);
    // Mounting usually needs special rights, so a refusal skips the test instead of failing it.
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    // Unmounts on each way out, including a failed ASSERT, which returns early. It is declared
    // after `site` and so destroyed first, before the temporary folder that contains the mount
    // point is removed.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{mount_point};
    // Neither folder exists yet, and statvfs fails on a missing path, so the figure has to come
    // from an existing folder above. The limit of 64 KiB shows that it is the small volume and not
    // the disk around it.
    auto free = free_space(mount_point / "models" / "deeper");
    ASSERT_TRUE(free.has_value());
    EXPECT_LE(*free, 64u * 1024);
    auto chosen_pack = *site.pack;
    // Goes into the signed index this time, so the size travels the normal way through the offer:
    // 10,000,000 bytes against at most 65,536 free.
    chosen_pack.installed_size = 10'000'000;
    site.serve(chosen_pack);
    PackInstaller installer(site.s.settings(mount_point / "models"));
    const auto chosen = installer.offer();
    ASSERT_TRUE(chosen.ok()) << fetch_error_text(chosen.error());
    const auto before = site.s.server.requests().size();
    std::atomic<bool> cancel{false};
    const auto got = installer.install(*chosen, {}, cancel);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(fetch_failure(got.error()), FetchFailure::DiskFull) << fetch_error_text(got.error());
    EXPECT_EQ(site.s.server.requests().size(), before);
}

// --- recovery after a crash during the swap ------------------------------------------------------

TEST(PackRecovery, SettlesWhatACrashLeft) {
    struct Case {
        const char* what;
        // Each manifest holds the name of the folder it was first written to, so its text shows
        // afterwards which copy survived.
        std::vector<std::string> dirs;  // folders holding a "manifest.json" naming their role
        std::vector<std::string> after;
        std::map<std::string, std::string> content;  // folder -> manifest text after
    } cases[] = {
        {"between the two renames", {".old-tiny", ".staging/tiny"}, {"tiny"}, {{"tiny", ".old-tiny"}}},
        {"after the swap", {".old-tiny", "tiny", ".staging"}, {"tiny"}, {{"tiny", "tiny"}}},
        {"exchanged old pack left in staging", {"tiny", ".staging/tiny"}, {"tiny"}, {{"tiny", "tiny"}}},
        {"nothing to do", {"tiny"}, {"tiny"}, {{"tiny", "tiny"}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto models = dir.path() / "models";
        for (const auto& d : c.dirs)
            write_bytes(models / d / "manifest.json", d);
        recover_models_dir(models);
        // Compares the complete listing, hidden folders included, so a leftover fails the case
        // even when the right pack is in place.
        EXPECT_EQ(names_in(models), c.after) << c.what;
        for (const auto& [folder, text] : c.content)
            EXPECT_EQ(test::read_file(models / folder / "manifest.json"), text) << c.what;
    }
}

}  // namespace
}  // namespace corvane::ai
