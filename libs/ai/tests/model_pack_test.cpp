/*
 * Checks how a pack folder is opened through its manifest and how a file or folder tree is
 * digested. The manifest tests write one valid text, or a copy with one piece replaced, into a
 * temporary folder beside small files, then compare the opened pack or the error. The digest tests
 * lay out files whose expected input can be written by hand, so the order and form of the hashed
 * bytes are pinned down.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "corvane/ai/model_pack.hpp"
#include "support.hpp"

namespace corvane::ai {
namespace {

using core::AppErrorCode;

// The files written beside this manifest hold just "x", which cannot match "aa", "bb" or "cc", and
// the good pack must still open. So opening looks for the files but does not compare their
// digests.
const char* kGood = R"({"format":1,"model_id":"m","dim":4,"seq_len":8,"image_size":16,
  "image_mean":[0.5,0.5,0.5],"image_std":[0.5,0.5,0.5],"min_macos":"13.0",
  "files":{"image":{"path":"image.onnx","sha256":"aa"},"text":{"path":"text.onnx","sha256":"bb"},
           "tokenizer":{"path":"tokenizer.json","sha256":"cc"}}})";

void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Replaces the first place where `from` stands in the good manifest. A pattern that no longer
// matches is reported by name, and the replace at npos then throws, so no case can run on an
// unchanged manifest by accident.
std::string with(const std::string& from, const std::string& to) {
    std::string s = kGood;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
}

TEST(ModelPack, OpensAGoodPackAndJoinsFilePaths) {
    test::TempDir dir;
    // Adds a member that the good manifest lacks, so a pack with extra manifest members must still
    // open.
    write(dir.path() / "manifest.json", with("\"min_macos\"", "\"extra\":[1,2],\"min_macos\""));
    for (const char* f : {"image.onnx", "text.onnx", "tokenizer.json"})
        write(dir.path() / f, "x");
    auto pack = ModelPack::open(dir.path());
    ASSERT_TRUE(pack) << pack.error().text();
    EXPECT_EQ(pack->file("text"), dir.path() / "text.onnx");
    EXPECT_EQ(pack->manifest().dim, 4u);
    EXPECT_FLOAT_EQ(pack->manifest().image_std[2], 0.5f);
}

TEST(ModelPack, RefusesEachBadManifestWithItsOwnText) {
    struct Case {
        const char* name;
        std::string manifest;
        std::vector<const char*> files;  // created in the pack folder
        AppErrorCode code;
        std::string message_prefix;
    };
    const std::vector<const char*> all = {"image.onnx", "text.onnx", "tokenizer.json"};
    // Some cases have two defects, which fixes the order of the checks. With no tokenizer role and
    // no text.onnx on disk, the error must name text.onnx: each role is looked up and its file
    // found before the next one, in the order image, text, tokenizer.
    const std::vector<Case> cases = {
        {"no seq_len", with("\"seq_len\":8,", ""), all, AppErrorCode::InternalError,
         "Bad model pack manifest: "},
        {"four means", with("\"image_mean\":[0.5,0.5,0.5]", "\"image_mean\":[0.5,0.5,0.5,0.5]"), all,
         AppErrorCode::InternalError, "Bad model pack manifest: "},
        {"repeated dim", with("\"dim\":4,", "\"dim\":4,\"dim\":5,"), all, AppErrorCode::InternalError,
         "Bad model pack manifest: "},
        {"negative dim", with("\"dim\":4,", "\"dim\":-4,"), all, AppErrorCode::InternalError,
         "Bad model pack manifest: "},
        {"not json", "{", all, AppErrorCode::InternalError, "Bad model pack manifest: "},
        {"format 2", with("\"format\":1", "\"format\":2"), all, AppErrorCode::InternalError,
         "Model pack format 2 is not 1"},
        {"no tokenizer, after image and text were found",
         with(R"(,
           "tokenizer":{"path":"tokenizer.json","sha256":"cc"})",
              ""),
         all, AppErrorCode::InternalError, "Model pack has no tokenizer"},
        {"no tokenizer and no image names the image",
         R"({"format":1,"model_id":"m","dim":4,"seq_len":8,"image_size":16,"image_mean":[0,0,0],
             "image_std":[1,1,1],"min_macos":"13.0","files":{"text":{"path":"text.onnx","sha256":"bb"}}})",
         all, AppErrorCode::InternalError, "Model pack has no image"},
        {"image file missing names the manifest's path",
         kGood,
         {"text.onnx", "tokenizer.json"},
         AppErrorCode::NotFound,
         "Model pack file with ID 'image.onnx' was not found"},
        {"text missing while the tokenizer role is absent",
         with(R"(,
           "tokenizer":{"path":"tokenizer.json","sha256":"cc"})",
              ""),
         {"image.onnx"},
         AppErrorCode::NotFound,
         "Model pack file with ID 'text.onnx' was not found"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        write(dir.path() / "manifest.json", c.manifest);
        for (const char* f : c.files)
            write(dir.path() / f, "x");
        auto pack = ModelPack::open(dir.path());
        ASSERT_FALSE(pack) << c.name;
        EXPECT_EQ(pack.error().code, c.code) << c.name;
        // rfind with position 0 can match only at the start, so this is a prefix test; the
        // parser's own wording after the prefix stays free.
        EXPECT_EQ(pack.error().message.rfind(c.message_prefix, 0), 0u)
            << c.name << ": " << pack.error().message;
        EXPECT_FALSE(pack.error().details.has_value()) << c.name;
    }
}

TEST(ModelPack, NoManifestIsAFileSystemNotFound) {
    test::TempDir dir;
    auto pack = ModelPack::open(dir.path());
    ASSERT_FALSE(pack);
    EXPECT_EQ(pack.error().code, AppErrorCode::NotFound);
    // A missing manifest has the same code as a missing pack file, but a different text, so the
    // two can be told apart.
    EXPECT_EQ(pack.error().message, "Filesystem I/O error occurred");
}

// Knows two inputs only. Any other gives an empty string, which makes a comparison with a real
// digest fail.
std::string sha256_of(const std::string& bytes) {
    // Known digests keep the test independent of the implementation.
    if (bytes.empty()) return "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    if (bytes == "abc") return "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    return {};
}

TEST(TreeSha256, FileIsThePlainDigestAndEmptyFolderDigestsEmptyInput) {
    test::TempDir dir;
    write(dir.path() / "f", "abc");
    EXPECT_EQ(*tree_sha256(dir.path() / "f"), sha256_of("abc"));
    std::filesystem::create_directories(dir.path() / "empty");
    EXPECT_EQ(*tree_sha256(dir.path() / "empty"), sha256_of(""));
    EXPECT_FALSE(tree_sha256(dir.path() / "missing"));
}

TEST(TreeSha256, OrdersByComponentsNotByJoinedText) {
    // "a/b" must come before "a-b/x" although '-' (0x2d) sorts before '/' (0x2f) in the joined text.
    test::TempDir tree, by_components, by_text;
    write(tree.path() / "a" / "b", "one");
    write(tree.path() / "a-b" / "x", "two");
    write(tree.path() / "c", "three");
    // The same records fed in the two candidate orders, laid out as single files to digest.
    const std::string nul(1, '\0');
    // A record is the relative path, one NUL, then the content, with nothing between records:
    // "a/b", NUL, "one", then "a-b/x" and so on. A single file's digest is that of its plain
    // bytes, so it gives the expected value.
    write(by_components.path() / "f", "a/b" + nul + "one" + "a-b/x" + nul + "two" + "c" + nul + "three");
    write(by_text.path() / "f", "a-b/x" + nul + "two" + "a/b" + nul + "one" + "c" + nul + "three");
    const auto got = tree_sha256(tree.path());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *tree_sha256(by_components.path() / "f"));
    // Shows that the two orders really give different digests, so the equality above does prove
    // the order.
    EXPECT_NE(*got, *tree_sha256(by_text.path() / "f"));
}

}  // namespace
}  // namespace corvane::ai
