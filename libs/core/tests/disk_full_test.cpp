// A copy onto a full volume must say so: DISK_FULL, with the system's reason kept.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "corvane/core/file_ops/safe_copy.hpp"
#include "support.hpp"

using namespace corvane::core;
namespace fs = std::filesystem;

namespace {

// Runs `work` in a child with a private mount namespace holding a 64 KiB tmpfs at `mount_point`,
// and returns what the child wrote, or nothing when such a mount is not allowed here.
template <typename Work>
std::optional<std::string> on_small_tmpfs(const std::string& mount_point, Work work) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string answer = "no mount";
        if (::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") == 0) {
            answer = work();
        }
        (void)!::write(pipe_fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (answer == "no mount") return std::nullopt;
    return answer;
}

}  // namespace

TEST(DiskFull, ACopyOntoAFullVolumeIsDiskFullWithTheSystemsReason) {
    corvane::test::TempDir dir;
    const auto source = dir.write("big.jpg", std::string(512 * 1024, 'p'));
    const auto full = dir.file("full");
    fs::create_directories(full);

    const auto answer = on_small_tmpfs(full, [&]() -> std::string {
        auto copied = file_ops::safe_stream_copy(
            source, full + "/big.jpg", [] { return false; }, file_ops::ExistingDestination::Refuse);
        if (copied) return "copied";
        const auto& e = copied.error();
        return std::string(code_word(e.code)) + "|" + e.message + "|" + e.details.value_or("") + "|" +
               std::to_string(fs::is_empty(full));
    });
    if (!answer) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    EXPECT_EQ(*answer,
              "DISK_FULL|Not enough space at the destination|No space left on device (os error 28)|1");
}
