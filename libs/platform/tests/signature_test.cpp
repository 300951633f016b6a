/*
 * Tests signature verification with keys and signatures made on the spot, both by the fixtures and
 * by the minisign program where it is installed. Signature and key reach the verifier as Base64 of
 * whole minisign files, together with the file name that the trusted comment must carry.
 * Rejections are matched on their exact details, which tells apart a bad data signature, a wrong
 * key, a wrong file name and an altered comment. The last test runs the verifier in a child with a
 * capped heap to show that it does not copy its input.
 */
#include "corvane/platform/signature.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <new>

#include "corvane/platform/fetch_error.hpp"
#include "fetch_fixtures.hpp"
#include "run_program.hpp"
#include "support.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using test::MinisignKey;
using test::TempDir;

TEST(Signature, AcceptsOnlyTheKeysOwnSignatureNamingTheFile) {
    const MinisignKey key;
    const MinisignKey other;
    const std::string data = R"({"format":1,"packs":[]})";
    // The fields of the trusted comment are separated by tabs, and the file: field is the one that
    // ties a signature to a name.
    const std::string comment = "timestamp:1700000000\tfile:index.json\thashed";
    struct Case {
        const char* what;
        std::string data;
        std::string signature;
        std::string key;
        // No value means that the signature must be accepted; otherwise this is the exact details
        // text of the error.
        std::optional<std::string> error;
    } cases[] = {
        {"prehashed", data, key.sign(data, comment, true), key.public_key_text(), std::nullopt},
        {"legacy", data, key.sign(data, "file:index.json", false), key.public_key_text(), std::nullopt},
        {"one byte changed", data + " ", key.sign(data, comment), key.public_key_text(),
         "signature verification failed"},
        {"another key", data, other.sign(data, comment), key.public_key_text(), "signed with another key"},
        {"an old signature for another file", data, key.sign(data, "timestamp:1\tfile:index-2025.json"),
         key.public_key_text(), "the signature is not for index.json"},
        {"no file named", data, key.sign(data, "timestamp:1"), key.public_key_text(),
         "the signature is not for index.json"},
        {"signature not base64", data, "%%%", key.public_key_text(), "not base64 text"},
        {"key not base64", data, key.sign(data, comment), "not a key!", "not base64 text"},
    };
    for (const auto& c : cases) {
        // The expected name is index.json for every case, so the row signed for index-2025.json is
        // refused although its data, key and signature all match.
        const auto result = verify_signature(c.data, c.signature, c.key, "index.json");
        if (!c.error) {
            EXPECT_TRUE(result.ok()) << c.what << ": " << fetch_error_text(result.error());
        } else {
            // An ASSERT, because the checks after it read the error, which exists only in a failed
            // result.
            ASSERT_FALSE(result.ok()) << c.what;
            EXPECT_EQ(fetch_failure(result.error()), FetchFailure::Signature) << c.what;
            EXPECT_EQ(result.error().details, *c.error) << c.what;
        }
    }
}

TEST(Signature, RefusesATrustedCommentChangedAfterSigning) {
    const MinisignKey key;
    const std::string data = "{}";
    // Sign with one trusted comment, then swap in another line: the global signature no longer holds.
    std::string file;
    {
        const auto b64 = key.sign(data, "file:index-old.json");
        // Base64 turns three bytes into four characters, so the encoded length is a sufficient
        // upper bound for the decoded bytes; the real length arrives in len and trims the buffer.
        std::string raw(b64.size(), '\0');
        size_t len = 0;
        ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), b64.data(),
                                    b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
                  0);
        raw.resize(len);
        const auto at = raw.find("file:index-old.json");
        // 19 is the length of "file:index-old.json". The new text has 15 characters, so the file
        // shrinks by four bytes. The signature over the data is untouched, and the new comment
        // names the expected file, which leaves the comment's own signature as the check that must
        // fail.
        raw.replace(at, 19, "file:index.json");
        file = raw;
    }
    // The length macro counts a closing NUL: three bytes need four characters plus the NUL, so 5.
    // The resize after encoding drops it, since the NUL is not part of the Base64 text.
    std::string b64(sodium_base64_ENCODED_LEN(file.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(file.data()),
                      file.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(std::strlen(b64.c_str()));
    const auto result = verify_signature(data, b64, key.public_key_text(), "index.json");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().details, "trusted comment verification failed");
}

// A key pair and signatures made by Debian's minisign itself, in both of its algorithms.
TEST(Signature, VerifiesSignaturesOfTheMinisignTool) {
    if (!fs::exists("/usr/bin/minisign")) GTEST_SKIP() << "minisign is not installed";
    TempDir dir;
    const auto pub = dir.file("key.pub");
    const auto sec = dir.file("key.sec");
    // -W creates the secret key without a password, so the tool does not stop to ask for one.
    ASSERT_TRUE(test::run_program({"/usr/bin/minisign", "-G", "-W", "-p", pub, "-s", sec}));
    const auto index = dir.write("index.json", R"({"format":1,"packs":[]})");
    // The entire public-key file is encoded, its comment line included, which is the form the
    // verifier takes.
    const std::string key = [&] {
        const auto text = test::read_file(pub);
        std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                          text.size(), sodium_base64_VARIANT_ORIGINAL);
        out.resize(std::strlen(out.c_str()));
        return out;
    }();
    for (const bool legacy : {false, true}) {
        // No trusted comment is passed, so the tool writes its own, and verification against
        // index.json succeeds only if that comment names the file. Both passes write to the same
        // signature file, which is read back before the next pass.
        std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-s", sec, "-m", index, "-x",
                                         dir.file("sig")};
        if (legacy) argv.push_back("-l");
        ASSERT_TRUE(test::run_program(argv));
        const auto sig = test::read_file(dir.file("sig"));
        std::string sig64(sodium_base64_ENCODED_LEN(sig.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(sig64.data(), sig64.size(), reinterpret_cast<const unsigned char*>(sig.data()),
                          sig.size(), sodium_base64_VARIANT_ORIGINAL);
        sig64.resize(std::strlen(sig64.c_str()));
        const auto data = test::read_file(index);
        const auto ok = verify_signature(data, sig64, key, "index.json");
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a successful result.
        EXPECT_TRUE(ok.ok()) << (legacy ? "legacy: " : "prehashed: ") << fetch_error_text(ok.error());
        EXPECT_FALSE(verify_signature(data + "x", sig64, key, "index.json").ok());
    }
}

// The data is checked where it lies: the updater maps the downloaded executable, of up to hundreds
// of megabytes, and a copy of it on the heap would need as much memory again. A child whose heap may
// grow by 16 MiB verifies a mapped 48 MiB file under both algorithms.
TEST(Signature, ChecksMappedDataWithoutCopyingIt) {
    const MinisignKey key;
    TempDir dir;
    std::string data(48u << 20, '\0');
    // Writes one byte into each 4096-byte page, the low eight bits of the page number: offset 4096
    // gets 1, and offset 1048576, page 256, wraps to 0.
    for (size_t i = 0; i < data.size(); i += 4096)
        data[i] = static_cast<char>(i >> 12);
    const auto path = dir.write("corvane-new", data);
    for (const bool prehashed : {true, false}) {
        SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
        // Signing happens in the parent, before any limit is in force, so only the memory used for
        // verification is measured.
        const auto signature = key.sign(data, "timestamp:1\tfile:corvane-new", prehashed);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        void* mapped = ::mmap(nullptr, data.size(), PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        ASSERT_NE(mapped, MAP_FAILED);
        // The view borrows the mapping, which stays valid after the descriptor is closed and is
        // inherited by the child. It must not be used after the munmap below.
        const std::string_view bytes(static_cast<const char*>(mapped), data.size());
        // The limit is lowered in a child because it would otherwise bind the test process, which
        // still holds its own 48 MiB string.
        const pid_t child = ::fork();
        if (child == 0) {
            // The child must never return into the test: it ends here, whatever happens.
            int code = 4;
            // The exit code starts at 4 and keeps that value for an exception other than
            // bad_alloc, since the last handler does not change it.
            try {
                // The heap as it is now, and 16 MiB more.
                uint64_t data_kb = 0;
                std::ifstream status("/proc/self/status");
                // The seven characters of "VmData:" are cut off; stoull then skips the blanks and
                // stops before the unit. "VmData:   51200 kB" yields 51200.
                for (std::string line; std::getline(status, line);)
                    if (line.starts_with("VmData:")) data_kb = std::stoull(line.substr(7));
                rlimit limit{};
                ::getrlimit(RLIMIT_DATA, &limit);
                // The figure is in kB, so 51200 becomes 52428800 bytes, and 16777216 are added.
                // The limit must be relative, because the child inherits the parent's heap with
                // the 48 MiB string in it. A second copy of the data would not fit in the margin
                // and would end as code 3.
                limit.rlim_cur = (data_kb << 10) + (16u << 20);
                if (::setrlimit(RLIMIT_DATA, &limit) != 0) ::_exit(2);
                const auto verified =
                    verify_signature(bytes, signature, key.public_key_text(), "corvane-new");
                code = verified.ok() ? 0 : 1;
            } catch (const std::bad_alloc&) {
                code = 3;
            } catch (...) {
            }
            ::_exit(code);
        }
        // Checked after the child's branch, which never gets this far; here a negative value means
        // that the fork failed.
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::munmap(mapped, data.size());
        // A child killed by a signal has no exit status to read, so that case is separated first
        // and its signal reported.
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "1: refused, 2: no limit set, 3: out of memory, 4: another failure";
    }
}

}  // namespace
}  // namespace corvane::platform
