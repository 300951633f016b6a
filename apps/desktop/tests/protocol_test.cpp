#include <gtest/gtest.h>

#include "corvane/core/log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <variant>

#include "corvane/desktop/protocol.hpp"
#include "corvane/image/cache.hpp"
#include "desktop_support.hpp"

namespace corvane::desktop::protocol {
namespace {

using core::model::FileRole;
using test::Bytes;

constexpr const char* kOrigin = "corvane-app://page";
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

std::vector<Header> jpeg(const char* cache_control) {
    return {{"Content-Type", "image/jpeg"},
            {"Cache-Control", cache_control},
            {"Access-Control-Allow-Origin", kOrigin}};
}
const std::vector<Header> kPng = {{"Content-Type", "image/png"},
                                  {"Cache-Control", "public, max-age=3600"},
                                  {"Access-Control-Allow-Origin", kOrigin}};
const std::vector<Header> kTextWithOrigin = {{"Content-Type", "text/plain"},
                                             {"Access-Control-Allow-Origin", kOrigin}};
const std::vector<Header> kText = {{"Content-Type", "text/plain"}};

// What a body must be: exact text, the test pattern, a rendered picture of a given size, or the
// drawn placeholder of a given size.
struct Text {
    std::string text;
};
struct Pattern {};
struct Picture {
    uint32_t width, height;
};
struct Placeholder {
    uint32_t width, height;
};
using Body = std::variant<Text, Pattern, Picture, Placeholder>;

void expect_body(const Response& r, const Body& body) {
    if (auto* text = std::get_if<Text>(&body)) {
        EXPECT_EQ(std::string(r.body.begin(), r.body.end()), text->text);
        return;
    }
    if (std::holds_alternative<Pattern>(body)) {
        EXPECT_EQ(r.body, generate_test_pattern_png());
        return;
    }
    ASSERT_FALSE(r.body.empty());
    const auto pixels = test::decode_pixels(r.body);
    const bool placeholder = std::holds_alternative<Placeholder>(body);
    const uint32_t w = placeholder ? std::get<Placeholder>(body).width : std::get<Picture>(body).width;
    const uint32_t h = placeholder ? std::get<Placeholder>(body).height : std::get<Picture>(body).height;
    EXPECT_EQ(pixels.width, w);
    EXPECT_EQ(pixels.height, h);
    // The placeholder's centre is its flat dark card; the photos here are noise.
    const uint8_t centre = pixels.at(w / 2, h / 2, 2);
    if (placeholder) {
        EXPECT_NEAR(centre, 59, 12);
    }
}

class SchemeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cache = std::make_shared<image::ThumbnailCache>((cat.dir.path() / "thumbnails").string());
        context.register_state({cat.db, cache});
        const std::string photo = cat.dir.write("photos/photo1.jpg", test::picture(800, 600, "jpg"));
        const std::string turned = cat.dir.write("photos/turned.jpg", test::picture(800, 600, "jpg"));
        const std::string raw =
            cat.dir.write("photos/rawonly.cr2", test::synthetic_raw(test::picture(600, 400, "jpg")));
        const std::string broken = cat.dir.write("photos/IMG_0042.cr2", Bytes(3000, 7));
        test::add_asset(*cat.db, "photo1", {{FileRole::Raster, photo}, {FileRole::Sidecar, photo + ".xmp"}});
        // Stored orientation 3: preview version 3, rendered turned half way.
        test::add_asset(*cat.db, "v3", {{FileRole::Raster, turned, 3}});
        // First raster file gone, RAW still there.
        test::add_asset(*cat.db, "rawonly",
                        {{FileRole::Raster, cat.dir.file("photos/gone.jpg")}, {FileRole::Raw, raw}});
        test::add_asset(*cat.db, "brokenraw", {{FileRole::Raw, broken}});
        test::add_asset(*cat.db, "nofile", {{FileRole::Raster, cat.dir.file("photos/missing.jpg")}});
        test::add_face(*cat.db, "face1", "photo1", 0.4f, 0.3f, 0.1f, 0.2f);
        test::add_face(*cat.db, "face-rawonly", "rawonly", 0.4f, 0.3f, 0.1f, 0.2f);
    }

    Response get(const std::string& uri) { return handle_corvane_request(context, uri); }

    test::Catalogue cat;
    std::shared_ptr<image::ThumbnailCache> cache;
    SchemeContext context{kOrigin};
};

TEST_F(SchemeTest, RoutesAndFailuresAnswerAsTheTableSays) {
    struct Case {
        std::string uri;
        int status;
        std::vector<Header> headers;
        Body body;
    } cases[] = {
        // Sizes: default grid, numbers and names case-insensitive, unknown names grid.
        {"corvane://thumbnail/photo1", 200, jpeg("no-store"), Picture{480, 360}},
        {"corvane://thumbnail/photo1/160?v=1", 200, jpeg(kImmutable), Picture{160, 120}},
        {"corvane://thumbnail/photo1/huge?v=1", 200, jpeg(kImmutable), Picture{480, 360}},
        {"corvane://thumbnail/photo1/PREVIEW?v=1", 200, jpeg(kImmutable), Picture{800, 600}},
        {"corvane://thumbnail/photo1/grid/extra/segments", 200, jpeg("no-store"), Picture{480, 360}},
        {"corvane://localhost/thumbnail/photo1/preview", 200, jpeg("no-store"), Picture{800, 600}},
        {"corvane://preview/photo1?v=1", 200, jpeg(kImmutable), Picture{800, 600}},
        {"corvane://localhost/preview/photo1", 200, jpeg("no-store"), Picture{800, 600}},
        {"corvane://full/photo1?v=1", 200, jpeg(kImmutable), Picture{800, 600}},
        // The version in the URL against the photo's preview version (3 here).
        {"corvane://thumbnail/v3?v=3", 200, jpeg(kImmutable), Picture{480, 360}},
        {"corvane://thumbnail/v3?v=1", 200, jpeg("no-store"), Picture{480, 360}},
        // Rendered from the RAW when the first raster file is gone.
        {"corvane://thumbnail/rawonly?v=1", 200, jpeg(kImmutable), Picture{480, 320}},
        // Nothing renders: the placeholder, never cached by the web view.
        {"corvane://thumbnail/brokenraw?v=1", 200, jpeg("no-store"), Placeholder{480, 320}},
        {"corvane://thumbnail/nofile/160?v=1", 200, jpeg("no-store"), Placeholder{160, 106}},
        {"corvane://full/nofile?v=1", 200, jpeg("no-store"), Placeholder{480, 320}},
        // No route.
        {"corvane://thumbnail", 404, kTextWithOrigin, Text{"Asset not found"}},
        {"corvane://localhost/full/photo1", 404, kTextWithOrigin, Text{"Asset not found"}},
        {"corvane://localhost/thumbnail", 404, kTextWithOrigin, Text{"Asset not found"}},
        {"corvane://elsewhere/photo1", 404, kTextWithOrigin, Text{"Asset not found"}},
        {"corvane://thumbnail/unknown", 404, kTextWithOrigin, Text{"Asset not found"}},
        {"corvane://x/test-pattern/1", 404, kTextWithOrigin, Text{"Asset not found"}},
        // Traversal, before any routing, also for the test pattern.
        {"corvane://thumbnail/../photo1", 403, kText, Text{"Forbidden path traversal"}},
        {"corvane://thumbnail/a\\b", 403, kText, Text{"Forbidden path traversal"}},
        {"corvane://..evil/thumbnail/photo1", 403, kText, Text{"Forbidden path traversal"}},
        {"corvane://x/../test-pattern", 403, kText, Text{"Forbidden path traversal"}},
        // The test pattern.
        {"corvane://test-pattern", 200, kPng, Pattern{}},
        {"corvane://x/test-pattern", 200, kPng, Pattern{}},
        {"corvane://test-pattern/anything?v=1", 200, kPng, Pattern{}},
        // Identifiers; an encoded dot pair passes the traversal check and fails here.
        {"corvane://thumbnail/a.b", 400, kText, Text{"Invalid asset ID format"}},
        {"corvane://preview/a%25b", 400, kText, Text{"Invalid asset ID format"}},
        {"corvane://thumbnail/%2e%2e/grid", 400, kText, Text{"Invalid asset ID format"}},
        {"corvane://face/a.b", 400, kText, Text{"Invalid face ID format"}},
        {"corvane://localhost/face/%2e%2e", 400, kText, Text{"Invalid face ID format"}},
        // Faces.
        {"corvane://face/face1?v=2&s=300", 200, jpeg(kImmutable), Picture{300, 300}},
        {"corvane://localhost/face/face1", 200, jpeg(kImmutable), Picture{160, 160}},
        {"corvane://face/unknown?s=300", 404, kTextWithOrigin, Text{"Face not found"}},
        // Its photo's first raster file is gone: no other file is tried.
        {"corvane://face/face-rawonly", 404, kTextWithOrigin, Text{"Face not found"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const Response r = get(c.uri);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers, c.headers);
        expect_body(r, c.body);
    }
}

TEST_F(SchemeTest, FaceSizeComesFromTheFirstSParameter) {
    struct Case {
        const char* query;
        uint32_t side;
    } cases[] = {{"?s=5000", 1024}, {"?s=10", 160},         {"?s=", 160},     {"?s=abc", 160},
                 {"", 160},         {"?size=5&s=300", 300}, {"?s=+200", 200}, {"?s=200&s=300", 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const Response r = get(std::string("corvane://face/face1") + c.query);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(test::decode_pixels(r.body).width, c.side);
    }
}

TEST(CacheControl, VersionRule) {
    struct Case {
        std::optional<std::string_view> query;
        bool immutable;
    } cases[] = {
        {"v=3", true}, {"v=03", true},  {"v=+3", true},          {"x=1&v=3", true},  {"v=3&v=2", true},
        {"v=", false}, {"v=-3", false}, {"v=3a", false},         {"v=2&v=3", false}, {std::nullopt, false},
        {"", false},   {"x=3", false},  {"v=4294967299", false}, {"V=3", false},     {"v=+", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cache_control_for(c.query, 3), c.immutable ? kImmutable : "no-store")
            << c.query.value_or("(none)");
    }
}

TEST_F(SchemeTest, RenderedImagesAreCachedAndPlaceholdersAreNot) {
    ASSERT_EQ(get("corvane://thumbnail/photo1?v=1").status, 200);
    cache->wait_for_writes();
    auto cached = cache->get_cached("photo1_v1", image::ThumbnailSize::Grid);
    ASSERT_TRUE(cached);

    // A cached entry is served as it is, whatever whole JPEG it holds.
    test::TempDir scratch;
    const Bytes marker = test::picture(40, 30, "jpg");
    std::filesystem::copy_file(scratch.write("marker", marker), *cached,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(get("corvane://thumbnail/photo1?v=1").body, marker);

    // An empty entry (a write cut short), one that is no JPEG and one of the old placeholder's
    // size are rendered again.
    for (size_t size : {size_t{0}, size_t{10231}, size_t{10232}}) {
        SCOPED_TRACE(size);
        std::filesystem::copy_file(scratch.write("stale", Bytes(size, 1)), *cached,
                                   std::filesystem::copy_options::overwrite_existing);
        const Response r = get("corvane://thumbnail/photo1?v=1");
        EXPECT_EQ(test::decode_pixels(r.body).width, 480u);
        cache->wait_for_writes();
        EXPECT_EQ(std::filesystem::file_size(*cached), r.body.size());
    }

    // The full image is never cached; the placeholder never either.
    ASSERT_EQ(get("corvane://full/photo1").status, 200);
    ASSERT_EQ(get("corvane://thumbnail/nofile").status, 200);
    cache->wait_for_writes();
    EXPECT_FALSE(cache->get_cached("photo1_v1", image::ThumbnailSize::Preview));
    EXPECT_FALSE(cache->get_cached("nofile_v1", image::ThumbnailSize::Grid));

    // An empty cached face crop is rendered again.
    ASSERT_TRUE(cache->store("face_v2_face1_160", image::ThumbnailSize::Micro, {}));
    EXPECT_EQ(test::decode_pixels(get("corvane://face/face1").body).width, 160u);
    cache->wait_for_writes();
    EXPECT_GT(
        std::filesystem::file_size(*cache->get_cached("face_v2_face1_160", image::ThumbnailSize::Micro)), 0u);
}

// What the loopback host answers on its own thread: a refusal, or a picture the cache holds; anything
// that needs a decode is left to the decode threads.
TEST_F(SchemeTest, OnlyRefusalsAndCachedPicturesAreAnsweredAtOnce) {
    EXPECT_EQ(cached_corvane_answer(context, "corvane://thumbnail/../etc/passwd")->status, 403);
    EXPECT_EQ(cached_corvane_answer(context, "corvane://thumbnail/bad%20id")->status, 400);
    EXPECT_FALSE(cached_corvane_answer(context, "corvane://thumbnail/photo1?v=1"));
    EXPECT_FALSE(cached_corvane_answer(context, "corvane://test-pattern"));
    const Response made = get("corvane://thumbnail/photo1?v=1");
    ASSERT_EQ(made.status, 200);
    const auto at_once = cached_corvane_answer(context, "corvane://thumbnail/photo1?v=1");
    ASSERT_TRUE(at_once);
    EXPECT_EQ(at_once->status, 200);
    EXPECT_EQ(at_once->body, made.body);
    EXPECT_EQ(at_once->headers, made.headers);
    // The full size is never cached; a face once cut is.
    ASSERT_EQ(get("corvane://full/photo1").status, 200);
    EXPECT_FALSE(cached_corvane_answer(context, "corvane://full/photo1"));
    const Response face = get("corvane://face/face1");
    ASSERT_EQ(face.status, 200);
    cache->wait_for_writes();
    ASSERT_TRUE(cached_corvane_answer(context, "corvane://face/face1"));
    EXPECT_EQ(cached_corvane_answer(context, "corvane://face/face1")->body, face.body);
}

// Out of descriptors a photo cannot be opened, and a placeholder would stand in for a photo that is
// fine: the answer is 503 and nothing is cached, so the page asks again.
TEST_F(SchemeTest, APictureThatCannotBeMadeForWantOfDescriptorsIsAnswered503) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit low = before;
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Every free number below the limit taken, so that no open can succeed.
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    const Response r = get("corvane://thumbnail/photo1?v=1");
    for (int fd : fillers)
        ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.headers, (std::vector<Header>{{"Content-Type", "text/plain"},
                                              {"Cache-Control", "no-store"},
                                              {"Access-Control-Allow-Origin", kOrigin},
                                              {"Retry-After", "1"}}));
    cache->wait_for_writes();
    EXPECT_FALSE(cache->get_cached("photo1_v1", image::ThumbnailSize::Grid));
    // With descriptors back, the photo itself.
    const Response again = get("corvane://thumbnail/photo1?v=1");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(test::decode_pixels(again.body).width, 480u);
}

TEST_F(SchemeTest, TheFirstReplyIsWrittenToTheCacheWholeAndServedFromThere) {
    const std::string uri = "corvane://thumbnail/photo1?v=1";
    const Response first = get(uri);
    ASSERT_EQ(first.status, 200);
    ASSERT_EQ(test::decode_pixels(first.body).width, 480u);
    cache->wait_for_writes();
    const std::string entry = cache->get_cache_path("photo1_v1", image::ThumbnailSize::Grid);
    std::ifstream in(entry, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), first.body);
    // Nothing but the entry: no temporary left beside it.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(entry).parent_path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"grid.jpg"});

    // With the photo away, only the cache can answer the picture.
    const std::string photo = cat.dir.file("photos/photo1.jpg");
    const std::string away = cat.dir.file("photos/photo1.away");
    std::filesystem::rename(photo, away);
    EXPECT_EQ(get(uri).body, first.body);

    // A cache file cut short (as a crash mid-write of an older version left it) is never served:
    // without the photo the placeholder answers, with it the picture is made and stored again.
    {
        std::ofstream torn(entry, std::ios::binary | std::ios::trunc);
        torn.write(reinterpret_cast<const char*>(first.body.data()),
                   static_cast<std::streamsize>(first.body.size() / 2));
    }
    const Response without_photo = get(uri);
    EXPECT_NE(without_photo.body, Bytes(first.body.begin(), first.body.begin() + first.body.size() / 2));
    expect_body(without_photo, Placeholder{480, 320});
    std::filesystem::rename(away, photo);
    const Response again = get(uri);
    EXPECT_EQ(test::decode_pixels(again.body).width, 480u);
    cache->wait_for_writes();
    std::ifstream stored(entry, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(stored), {}), again.body);
}

// A JPEG whose frame header claims 20000 x 10001 pixels over the scan data of a tiny picture: too
// big to decode whole, while shrink-on-load (which fills what the scan data lacks) still reads it.
Bytes oversized_jpeg() {
    Bytes b = test::picture(16, 8, "jpg");
    for (size_t i = 0; i + 9 < b.size(); ++i) {
        if (b[i] == 0xFF && b[i + 1] == 0xC0) {
            b[i + 5] = 10001 >> 8, b[i + 6] = 10001 & 0xFF;
            b[i + 7] = 20000 >> 8, b[i + 8] = 20000 & 0xFF;
            break;
        }
    }
    return b;
}

TEST_F(SchemeTest, FullSizeRefusedAboveTheLimitAnswersThePreview) {
    test::add_asset(*cat.db, "huge",
                    {{FileRole::Raster, cat.dir.write("photos/huge.jpg", oversized_jpeg())}});
    const Response r = get("corvane://full/huge?v=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, jpeg(kImmutable));
    expect_body(r, Picture{1920, 960});
    cache->wait_for_writes();
    EXPECT_TRUE(cache->get_cached("huge_v1", image::ThumbnailSize::Preview));
}

TEST(DecodePriorityOfARequest, ViewerPicturesBeforeThumbnails) {
    const struct {
        const char* uri;
        image::DecodePriority priority;
    } cases[] = {
        {"corvane://preview/photo1", image::DecodePriority::Viewer},
        {"corvane://localhost/preview/photo1?v=3", image::DecodePriority::Viewer},
        {"corvane://full/photo1", image::DecodePriority::Viewer},
        {"corvane://thumbnail/photo1/preview", image::DecodePriority::Viewer},
        {"corvane://thumbnail/photo1", image::DecodePriority::Grid},
        {"corvane://localhost/thumbnail/photo1/grid", image::DecodePriority::Grid},
        {"corvane://thumbnail/photo1/micro", image::DecodePriority::Grid},
        {"corvane://face/face1?s=320", image::DecodePriority::Grid},
        {"corvane://localhost/full/photo1", image::DecodePriority::Grid},
        {"corvane://test-pattern", image::DecodePriority::Grid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_priority(c.uri), c.priority) << c.uri;
}

TEST(SchemeWithoutState, AnswersNotFoundUntilStartUpRegistersIt) {
    SchemeContext context(kOrigin);
    const Response thumb = handle_corvane_request(context, "corvane://thumbnail/abc");
    EXPECT_EQ(thumb.status, 404);
    EXPECT_EQ(std::string(thumb.body.begin(), thumb.body.end()), "Asset not found");
    const Response face = handle_corvane_request(context, "corvane://face/abc");
    EXPECT_EQ(face.status, 404);
    EXPECT_EQ(std::string(face.body.begin(), face.body.end()), "Face not found");
    EXPECT_EQ(handle_corvane_request(context, "corvane://test-pattern").status, 200);
    // Without an origin to allow, no origin header at all.
    SchemeContext closed("");
    EXPECT_EQ(handle_corvane_request(closed, "corvane://thumbnail/abc").headers, kText);
}

// Every image of a grid is a request: they are logged only where debugging is asked for.
TEST(SchemeWithoutState, RequestsAreLoggedAtDebugLevel) {
    SchemeContext context(kOrigin);
    std::vector<core::log::Record> records;
    core::log::set_observer([&](const core::log::Record& r) {
        if (r.message == "Received corvane:// protocol request") records.push_back(r);
    });
    core::log::set_filter("info");
    handle_corvane_request(context, "corvane://test-pattern");
    EXPECT_TRUE(records.empty());
    core::log::set_filter("debug");
    handle_corvane_request(context, "corvane://test-pattern");
    core::log::set_observer({});
    core::log::set_filter(core::log::kDefaultFilter);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, core::log::Level::Debug);
}

TEST(TestPattern, CheckerboardInAFrame) {
    const auto pixels = test::decode_pixels(generate_test_pattern_png());
    ASSERT_EQ(pixels.width, 160u);
    ASSERT_EQ(pixels.height, 160u);
    auto rgb = [&](uint32_t x, uint32_t y) {
        return std::array<uint8_t, 3>{pixels.at(x, y, 0), pixels.at(x, y, 1), pixels.at(x, y, 2)};
    };
    using C = std::array<uint8_t, 3>;
    EXPECT_EQ(rgb(0, 0), (C{56, 189, 248}));
    EXPECT_EQ(rgb(3, 80), (C{56, 189, 248}));
    EXPECT_EQ(rgb(156, 80), (C{56, 189, 248}));
    EXPECT_EQ(rgb(4, 4), (C{30, 41, 59}));      // 0/16 + 0/16 even
    EXPECT_EQ(rgb(16, 4), (C{15, 23, 42}));     // 1 + 0 odd
    EXPECT_EQ(rgb(155, 155), (C{30, 41, 59}));  // 9 + 9 even
}

std::set<std::string> thread_names() {
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    return names;
}

TEST_F(SchemeTest, DecodePoolAnswersEveryRequestOnItsFourThreads) {
    auto shared = std::make_shared<SchemeContext>(kOrigin);
    shared->register_state({cat.db, cache});
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int> statuses;
    std::set<std::string> answered_on;
    const std::vector<std::string> uris = {"corvane://thumbnail/photo1", "corvane://test-pattern",
                                           "corvane://thumbnail/a.b",    "corvane://face/face1",
                                           "corvane://thumbnail/v3",     "corvane://preview/photo1"};
    for (int round = 0; round < 4; ++round) {
        for (const auto& uri : uris) {
            spawn_decode(shared, uri, [&](Response r) {
                char name[32] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                std::lock_guard lock(mutex);
                statuses.push_back(r.status);
                answered_on.insert(name);
                done.notify_one();
            });
        }
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        done.wait_for(lock, std::chrono::seconds(60), [&] { return statuses.size() == 4 * uris.size(); }));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 4);
    for (const auto& name : answered_on)
        EXPECT_TRUE(name.starts_with("corvane-decode")) << name;
    const auto names = thread_names();
    for (unsigned worker = 0; worker < 4; ++worker) {
        EXPECT_EQ(names.count(decode_thread_name(worker)), 1u) << decode_thread_name(worker);
    }
    // A thread may still be finishing a job after its answer went out, with the catalogue the fixture is
    // about to close: every thread answers one more request that needs no catalogue before the test ends.
    std::set<std::string> drained;
    while (drained.size() < 4) {
        size_t asked = 0, answered = 0;
        for (; asked < 4; ++asked)
            spawn_decode(shared, "corvane://test-pattern", [&](Response) {
                char name[32] = {};
                pthread_getname_np(pthread_self(), name, sizeof name);
                std::lock_guard inner(mutex);
                drained.insert(name);
                ++answered;
                done.notify_one();
            });
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return answered == asked; }));
    }
}

}  // namespace
}  // namespace corvane::desktop::protocol

namespace corvane::desktop::protocol {
namespace {

TEST_F(SchemeTest, VideoGetsItsPosterFrame) {
    const std::string clip = cat.dir.file("photos/clip.mp4");
    if (!test::run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                         "-frames:v", "10", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-y", clip})) {
        GTEST_SKIP() << "the ffmpeg tool is not installed or could not make the test clip";
    }
    test::add_asset(*cat.db, "video1", {{FileRole::Video, clip}});
    const Response r = get("corvane://thumbnail/video1/160?v=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, jpeg(kImmutable));
    expect_body(r, Picture{160, 120});
    cache->wait_for_writes();
    EXPECT_TRUE(cache->get_cached("video1_v1", image::ThumbnailSize::Micro));
}

// A video's own bytes by range, as the page's player reads them; only a video the catalogue holds is
// read, and no answer holds more than a bounded part of the file.
TEST_F(SchemeTest, AVideoIsServedByRangesOfItsOwnFile) {
    const uint64_t size = kVideoChunk + 1000;
    Bytes bytes(size);
    for (uint64_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xff);
    test::add_asset(*cat.db, "clip", {{FileRole::Video, cat.dir.write("photos/CLIP.MP4", bytes)}});
    test::add_asset(*cat.db, "small", {{FileRole::Video, cat.dir.write("photos/small.webm", Bytes(10, 3))}});
    const std::string total = "/" + std::to_string(size);
    struct Case {
        std::string uri, range;
        int status;
        uint64_t first, length;
        std::string content_range;
    };
    const std::vector<Case> cases = {
        {"corvane://video/clip", "bytes=100-199", 206, 100, 100, "bytes 100-199" + total},
        {"corvane://localhost/video/clip", "bytes=-10", 206, size - 10, 10,
         "bytes " + std::to_string(size - 10) + "-" + std::to_string(size - 1) + total},
        // Open-ended and absent ranges get one bounded part; the player asks again from its end.
        {"corvane://video/clip", "bytes=5-", 206, 5, kVideoChunk,
         "bytes 5-" + std::to_string(kVideoChunk + 4) + total},
        {"corvane://video/clip", "", 206, 0, kVideoChunk,
         "bytes 0-" + std::to_string(kVideoChunk - 1) + total},
        {"corvane://video/small", "", 200, 0, 10, ""},
        {"corvane://video/clip", "bytes=" + std::to_string(size) + "-", 416, 0, 0,
         "bytes */" + std::to_string(size)},
        // A photo has no video file; an unknown id and a path outside the catalogue are never read.
        {"corvane://video/photo1", "", 404, 0, 0, ""},
        {"corvane://video/none", "", 404, 0, 0, ""},
        {"corvane://video/..%2Fetc%2Fpasswd", "", 400, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri + " " + c.range);
        const Response r = video_answer(context, c.uri, c.range);
        ASSERT_EQ(r.status, c.status);
        const auto header = [&](std::string_view name) {
            for (const auto& h : r.headers)
                if (h.name == name) return h.value;
            return std::string();
        };
        EXPECT_EQ(header("Content-Range"), c.content_range);
        if (c.status >= 400) continue;
        EXPECT_EQ(header("Accept-Ranges"), "bytes");
        EXPECT_EQ(header("Content-Type"), c.uri.ends_with("small") ? "video/webm" : "video/mp4");
        const Bytes& source = c.uri.ends_with("small") ? Bytes(10, 3) : bytes;
        EXPECT_TRUE(r.body == Bytes(source.begin() + static_cast<std::ptrdiff_t>(c.first),
                                    source.begin() + static_cast<std::ptrdiff_t>(c.first + c.length)));
    }
    EXPECT_TRUE(is_video_request("corvane://video/clip"));
    EXPECT_FALSE(is_video_request("corvane://preview/clip"));
    // The window streams a range that runs to the end straight from the file: no cap.
    const auto whole = video_part(context, "corvane://video/clip", "bytes=5-", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<VideoPart>(whole));
    EXPECT_EQ(std::get<VideoPart>(whole).length, size - 5);
    EXPECT_EQ(std::get<VideoPart>(whole).path, cat.dir.file("photos/CLIP.MP4"));
}

}  // namespace
}  // namespace corvane::desktop::protocol
