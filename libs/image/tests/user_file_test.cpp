// A FIFO, a socket or a device among the photos must never park a caller in open(2) or read(2):
// every reader answers its usual failure at once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "corvane/image/analysis.hpp"
#include "corvane/image/thumbnail.hpp"
#include "corvane/image/video.hpp"
#include "support.hpp"

namespace corvane::image {
namespace {

// Runs the call on its own thread and fails the test when it has not come back within the watchdog
// (the thread is then left behind, blocked: the test program must still end, so it is detached).
bool returns_promptly(const std::function<bool()>& call) {
    auto task = std::make_shared<std::packaged_task<bool()>>(call);
    auto done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the call blocked";
        return false;
    }
    return done.get();
}

TEST(UserFiles, OnlyRegularFilesAreReadAndNothingBlocks) {
    test::TempDir dir;
    std::vector<std::string> refused;
    for (const char* name : {"fifo.jpg", "fifo.cr2", "fifo.mp4"}) {
        const std::string path = dir.file(name);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        refused.push_back(path);
    }
    const std::string socket_path = dir.file("socket.png");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    refused.push_back(socket_path);
    refused.push_back("/dev/zero");

    for (const auto& path : refused) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(returns_promptly([&] {
            auto thumb = generate_thumbnail_bytes(path, 480, {});
            return !thumb && thumb.error().message.starts_with("Failed to decode image: ");
        }));
        EXPECT_TRUE(returns_promptly([&] { return !generate_thumbnail_bytes(path, 160, {true, 6}); }));
        EXPECT_TRUE(returns_promptly([&] { return !generate_full_bytes(path, {}); }));
        EXPECT_TRUE(returns_promptly([&] { return !load_analysis_image(path, kAnalysisBound, {}); }));
        EXPECT_TRUE(
            returns_promptly([&] { return !generate_face_crop(path, 160, {}, 0.1f, 0.1f, 0.2f, 0.2f); }));
        EXPECT_TRUE(returns_promptly([&] { return !extract_embedded_raw_preview(path); }));
        EXPECT_TRUE(returns_promptly([&] { return !system_thumbnail_jpeg(path, 480); }));
        EXPECT_TRUE(returns_promptly([&] { return !video_info(path); }));
        EXPECT_TRUE(returns_promptly([&] { return !video_poster_jpeg(path, 480); }));
    }
    ::close(sock);

    // A photo beside them still renders.
    const std::string photo = dir.write("photo.jpg", test::encode(test::marked_pixels(64, 48), "jpg"));
    EXPECT_TRUE(generate_thumbnail_bytes(photo, 160, {}));
}

}  // namespace
}  // namespace corvane::image
