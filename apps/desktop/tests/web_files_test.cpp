// The page inside the program: the compressed table against the built files, damaged data, and the
// loopback host serving the real page.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "command_support.hpp"
#include "corvane/desktop/app_config.hpp"
#include "corvane/desktop/web_files.hpp"
#include "http_client.hpp"

namespace corvane::desktop {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty text, so it
// shows up as a difference in the comparison.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares in both directions: each entry's bytes with its file on disk, then the two sets of
// paths, so a file missing from the table fails as surely as one left in it after a rebuild.
TEST(EmbeddedPage, TableHoldsEveryBuiltFileAndGivesItBackByteForByte) {
    const fs::path dist = CORVANE_WEB_DIST;
    // Without a built page there is nothing on disk to compare with. The skip leaves the test
    // here, before the folder is walked.
    if (embedded_page_is_placeholder()) {
        ASSERT_EQ(embedded_web_files().size(), 1u);
        EXPECT_EQ(embedded_web_files()[0].path, "/index.html");
        auto page = embedded_page();
        ASSERT_TRUE(page);
        EXPECT_NE(page->at("index.html").body.find("built without its page"), std::string::npos);
        GTEST_SKIP() << "the page was not built before the program; only the placeholder is embedded";
    }
    std::set<std::string> on_disk;
    // Builds paths in the table's form, with a leading slash and forward slashes: assets/a.js
    // under the folder becomes "/assets/a.js".
    for (const auto& item : fs::recursive_directory_iterator(dist))
        if (item.is_regular_file()) on_disk.insert("/" + fs::relative(item.path(), dist).generic_string());
    std::set<std::string> embedded;
    for (const auto& file : embedded_web_files()) {
        embedded.insert(std::string(file.path));
        auto plain = brotli_decompress(file.compressed, file.plain_size);
        ASSERT_TRUE(plain) << file.path;
        // substr(1) drops the leading slash; joined with an absolute path, `dist` would be
        // replaced by it.
        EXPECT_EQ(*plain, read_file(dist / std::string(file.path.substr(1)))) << file.path;
        // Strictly smaller: a built file that does not shrink under compression fails here.
        EXPECT_LT(file.compressed.size(), file.plain_size) << file.path;
    }
    EXPECT_EQ(embedded, on_disk);
    EXPECT_TRUE(embedded.contains("/index.html"));
    EXPECT_TRUE(embedded.contains("/boot-guard.js"));

    // The page's keys have no leading slash, unlike the table's paths.
    auto page = embedded_page();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->at("index.html").content_type, "text/html; charset=utf-8");
    // index.html names its script and style sheet relative to itself; both must be in the table.
    const std::string& index = page->at("index.html").body;
    // Anything under assets/ that does not end in .js must be a style sheet, so an image or font
    // added there fails this loop.
    for (const auto& [path, file] : *page) {
        if (!path.starts_with("assets/")) continue;
        EXPECT_NE(index.find("./" + path), std::string::npos) << path;
        EXPECT_TRUE(file.content_type.starts_with(path.ends_with(".js") ? "text/javascript" : "text/css"))
            << path;
    }
    ASSERT_NE(find_embedded_file("/index.html"), nullptr);
    // Compares pointers: both spellings must lead to the same entry.
    EXPECT_EQ(find_embedded_file("index.html"), find_embedded_file("/index.html"));
    EXPECT_EQ(find_embedded_file("/icons/32x32.png"), nullptr);
}

// The plain size must match exactly, one byte less or more is refused, and so is a stream cut in
// half.
TEST(EmbeddedPage, DamagedOrMislabelledDataIsRefused) {
    const auto& file = embedded_web_files().front();
    ASSERT_TRUE(brotli_decompress(file.compressed, file.plain_size));
    EXPECT_FALSE(brotli_decompress(file.compressed, file.plain_size - 1));
    EXPECT_FALSE(brotli_decompress(file.compressed, file.plain_size + 1));
    EXPECT_FALSE(brotli_decompress(file.compressed.first(file.compressed.size() / 2), file.plain_size));
    std::vector<unsigned char> flipped(file.compressed.begin(), file.compressed.end());
    // Changes bytes 0, 7, 14 and so on; XOR with a value other than zero alters each of them.
    for (size_t i = 0; i < flipped.size(); i += 7)
        flipped[i] ^= 0x5a;
    auto damaged = brotli_decompress(flipped, file.plain_size);
    // Brotli carries no checksum, so a damaged stream may still decode to something. The test asks
    // only that it does not give the original back.
    EXPECT_FALSE(damaged && *damaged == *brotli_decompress(file.compressed, file.plain_size));
}

TEST(EmbeddedPage, LoopbackHostServesTheEmbeddedPage) {
    test::Desktop d;
    auto page = embedded_page();
    ASSERT_TRUE(page);
    // Copied before the page is moved into the host, to have something to compare the answers
    // with.
    const PageFiles expected = *page;
    LoopbackHost host(*d.handler, std::make_shared<EventHub>(), "secret", std::move(*page));
    // Port 0 lets the system pick a free port, and the requests go to the port that start gives
    // back.
    const auto port = host.start(0);
    ASSERT_TRUE(port);
    const std::vector<std::pair<std::string, std::string>> auth = {{"X-Corvane-Token", "secret"}};
    const auto root = http_request(*port, "GET", "/", auth);
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(root.body, expected.at("index.html").body);
    for (const auto& [path, file] : expected) {
        const auto answer = http_request(*port, "GET", "/" + path, auth);
        EXPECT_EQ(answer.status, 200) << path;
        EXPECT_EQ(answer.content_type, file.content_type) << path;
        EXPECT_EQ(answer.body, file.body) << path;
    }
    // An unknown path gets a 404, not the index page.
    EXPECT_EQ(http_request(*port, "GET", "/icons/32x32.png", auth).status, 404);
    host.stop();
}

TEST(AppConfiguration, CompiledInValues) {
    auto config = build_app_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->product_name, "Corvane");
    EXPECT_EQ(config->version, "0.6.0");
    // The parsed form of the version text above; a new version number has to be changed in both.
    EXPECT_EQ(config->semantic_version, (SemanticVersion{0, 6, 0}));
    EXPECT_EQ(config->identifier, "com.corvane.desktop");
    EXPECT_EQ(config->window.label, "main");
    EXPECT_EQ(config->window.entry, "index.html");
    EXPECT_EQ(std::make_pair(config->window.width, config->window.height), std::make_pair(1100, 760));
    EXPECT_EQ(std::make_pair(config->window.min_width, config->window.min_height), std::make_pair(860, 580));
    EXPECT_FALSE(config->window.shell_file_drop);
    // A build with no endpoints passes, as the loop then has nothing to check.
    for (const auto& endpoint : config->updater.endpoints) {
        EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
        EXPECT_TRUE(endpoint.ends_with("/updates/latest.json")) << endpoint;
    }
    // At four bytes a pixel, 4096 bytes make 1024 pixels, the area of a 32 x 32 square.
    EXPECT_EQ(window_icon_rgba().size(), 4096u);
}

TEST(AppConfiguration, SemanticVersions) {
    EXPECT_EQ(*parse_semantic_version("0.6.0"), (SemanticVersion{0, 6, 0}));
    EXPECT_EQ(*parse_semantic_version("12.0.345"), (SemanticVersion{12, 0, 345}));
    // Exactly three plain numbers are accepted. A lone 0 is fine but 06 is not, and neither is a
    // prefix, a sign, an empty part or a trailing space.
    for (const char* bad : {"", "0.6", "0.6.0.1", "v0.6.0", "0.06.0", "0.6.x", "0..0", "0.6.0 ", "-1.0.0"})
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

}  // namespace
}  // namespace corvane::desktop
