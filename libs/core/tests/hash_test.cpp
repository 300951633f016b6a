/*
 * Holds the streaming file and descriptor hashes against three yardsticks: the one-shot XXH3
 * function of the library, digests written down as constants, and the xxhsum tool where it is
 * installed. The remaining tests cover the text form of the digest, paths that give no hash, and a
 * read interrupted by signals. Inputs come from a shared byte pattern and are written to temporary
 * files, with sizes chosen around multiples of 65536, where a block-wise reader is most likely to
 * slip.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/core/hash.hpp"
#include "patterned_bytes.hpp"
#include "support.hpp"
#include "thread_state.hpp"

using corvane::core::hash::compute_fd_xxhash64;
using corvane::core::hash::compute_file_xxhash64;
using corvane::test::patterned;
using corvane::test::TempDir;

namespace {

// Sixteen hex digits padded with zeros, plus the terminating NUL, fill the 17 characters exactly.
std::string one_shot(const std::string& bytes) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64,
                  static_cast<uint64_t>(XXH3_64bits(bytes.data(), bytes.size())));
    return text;
}

}  // namespace

TEST(ContentHash, EqualsTheOneShotDigestAcrossBlockBoundaries) {
    TempDir dir;
    struct Case {
        const char* name;
        size_t size;
    };
    const Case cases[] = {
        {"empty", 0},
        {"one byte", 1},
        {"one block", 65536},
        {"one block and a byte", 65537},
        {"three blocks and a tail", 3 * 65536 + 1234},
    };
    for (const auto& c : cases) {
        const auto bytes = patterned(c.size);
        const auto path = dir.write(c.name, bytes);
        const auto hash = compute_file_xxhash64(path);
        ASSERT_TRUE(hash.has_value()) << c.name;
        EXPECT_EQ(*hash, one_shot(bytes)) << c.name;
        EXPECT_EQ(hash->size(), 16u) << c.name;
    }
    EXPECT_EQ(compute_file_xxhash64(dir.write("empty2", "")), "2d06800538d394c2");
}

// Digests as the journal has stored them (computed once by `xxhsum -H3`): whatever reads the file
// and however it is hashed, the same bytes must give these texts, so a stored hash stays valid.
TEST(ContentHash, KnownDigestsStayTheSame) {
    TempDir dir;
    struct Case {
        size_t size;
        const char* digest;
    };
    // XXH3 handles inputs of up to 240 bytes differently from longer ones, hence the pair 240 and
    // 241.
    const Case cases[] = {
        {0, "2d06800538d394c2"},       {1, "8c40219a46b9f81b"},
        {240, "ee5465a9db5643c1"},     {241, "ed6c556491388c90"},
        {1024, "b5aa99d25acd0f6a"},    {65536, "86231d12d45af896"},
        {65537, "44c3e657bece9c07"},   {1048576, "915dabdcf02ccfeb"},
        {1048577, "facba8ba2d3a5a89"}, {4 * 1048576 + 12345, "2279b5da8c9be4ac"},
    };
    // Each case is a prefix of this one buffer, so the digests above hold only while the pattern
    // stays the same.
    const auto bytes = patterned(4 * 1048576 + 12345);
    for (const auto& c : cases) {
        const auto path = dir.write("f" + std::to_string(c.size), bytes.substr(0, c.size));
        EXPECT_EQ(compute_file_xxhash64(path), std::optional<std::string>(c.digest)) << c.size;
        // A fresh descriptor starts at offset 0, so this route covers the whole file as well.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(compute_fd_xxhash64(fd), std::optional<std::string>(c.digest)) << c.size;
        ::close(fd);
    }
}

TEST(ContentHash, AgreesWithTheXxhsumTool) {
    // Either spelling of the version switch proves that the tool is there; the test is skipped
    // only when both fail.
    if (!corvane::test::run_program({"xxhsum", "--version"}).has_value() &&
        !corvane::test::run_program({"xxhsum", "-V"}).has_value()) {
        GTEST_SKIP() << "xxhsum is not installed (Debian package xxhash)";
    }
    TempDir dir;
    for (size_t size : {size_t{0}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{2 * 65536 + 99}}) {
        const auto path = dir.write("f" + std::to_string(size), patterned(size));
        // The path is printed before the digest, so the digest is searched for from the end, and
        // taking 16 characters leaves the newline out.
        const auto printed = corvane::test::run_program({"xxhsum", "-H3", path});
        ASSERT_TRUE(printed.has_value()) << size;
        // "XXH3 (path) = digest"
        const auto digest = printed->substr(printed->rfind("= ") + 2, 16);
        EXPECT_EQ(compute_file_xxhash64(path), digest) << size;
    }
}

TEST(ContentHash, SameBytesSameTextAndOneByteChangesIt) {
    TempDir dir;
    auto bytes = patterned(2 * 65536 + 7);
    const auto a = compute_file_xxhash64(dir.write("a", bytes));
    const auto b = compute_file_xxhash64(dir.write("b", bytes));
    // Flips the lowest bit of the fourth byte after the first 65536, so a hash that covered only
    // the first block would miss the change.
    bytes[65536 + 3] ^= 1;
    const auto c = compute_file_xxhash64(dir.write("c", bytes));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *c);
}

TEST(ContentHash, DigestsWithLeadingZeroBitsKeepSixteenDigits) {
    TempDir dir;
    // Search small inputs for a digest below 2^60, so its text must start with a zero.
    for (uint32_t i = 0;; ++i) {
        const std::string bytes = std::to_string(i);
        // The shift leaves the top four bits, which are the first hex digit. About one input in
        // sixteen has a zero there, so the search ends quickly although it has no upper bound.
        if (XXH3_64bits(bytes.data(), bytes.size()) >> 60 != 0) continue;
        const auto hash = compute_file_xxhash64(dir.write("z", bytes));
        ASSERT_TRUE(hash.has_value());
        EXPECT_EQ(*hash, one_shot(bytes));
        EXPECT_EQ(hash->front(), '0');
        EXPECT_EQ(hash->size(), 16u);
        break;
    }
}

TEST(ContentHash, UnreadablePathsHaveNoHash) {
    TempDir dir;
    dir.write("sub/file", "x");
    // An empty file does have a digest, so a folder must give no value at all instead of passing
    // for empty content.
    EXPECT_EQ(compute_file_xxhash64(dir.path() / "sub"), std::nullopt);
    EXPECT_EQ(compute_file_xxhash64(dir.path() / "missing"), std::nullopt);
    EXPECT_EQ(compute_file_xxhash64(""), std::nullopt);
}

// The writer sends 1000 of 3000 bytes and holds back the rest, so the reader blocks in read and
// can be interrupted there. The final hash must cover all 3000 bytes.
TEST(ContentHash, ReadInterruptedBySignalIsRetried) {
    TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Without SA_RESTART a signal makes a blocked read fail with EINTR.
    struct sigaction action {};
    struct sigaction previous {};
    // Even an empty handler is needed: by default SIGUSR1 ends the process, and an ignored signal
    // would not interrupt the read.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    // A reader that gives up early closes the pipe; the write must then fail, not kill the tests.
    struct sigaction ignore {};
    struct sigaction previous_pipe {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_pipe), 0);

    std::atomic<bool> done{false};
    std::optional<std::string> hash;
    pthread_t reader_thread{};
    std::atomic<pid_t> reader_tid{0};
    std::thread reader([&] {
        reader_thread = pthread_self();
        // Stored after reader_thread, so once the main thread sees a non-zero id the handle for
        // pthread_kill is set too.
        reader_tid = gettid();
        // Paths to FIFOs are refused, so the descriptor is hashed; the retry lives in that loop.
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            hash = compute_fd_xxhash64(fd);
            ::close(fd);
        }
        done = true;
    });
    // Opening a FIFO for writing blocks until a reader has opened it, so from here on both ends
    // exist.
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    const auto bytes = patterned(3000);
    ASSERT_EQ(::write(writer, bytes.data(), 1000), 1000);
    // The reader now waits in read for the rest; interrupt it a few times, each time once it is back in read.
    while (reader_tid.load() == 0)
        std::this_thread::yield();
    // The done flag ends the loop and the wait inside it if the reader has finished early and will
    // not enter read again.
    for (int i = 0; i < 5 && !done; ++i) {
        corvane::test::wait_until_blocked_in(reader_tid.load(), SYS_read, [&] { return done.load(); });
        pthread_kill(reader_thread, SIGUSR1);
    }
    EXPECT_EQ(::write(writer, bytes.data() + 1000, 2000), 2000);
    ::close(writer);
    // The reader sees the end of the file only because the writing end was closed above; without
    // that close this join would never return.
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::sigaction(SIGPIPE, &previous_pipe, nullptr);

    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(*hash, one_shot(bytes));
}
