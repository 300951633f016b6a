// FIFOs, sockets and other non-regular files named like photos: nothing may block on them and
// nothing may catalogue them.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/exif.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/file_ops/orientation_apply.hpp"
#include "corvane/core/file_ops/safe_copy.hpp"
#include "corvane/core/file_ops/xmp.hpp"
#include "corvane/core/fs_util.hpp"
#include "corvane/core/hash.hpp"
#include "corvane/core/library/listing.hpp"
#include "corvane/core/library/roots.hpp"
#include "exif_fixture.hpp"
#include "file_ops_fixture.hpp"
#include "support.hpp"

using namespace corvane::core;
namespace fs = std::filesystem;

namespace {

// Runs `work` on its own thread. Should it still be blocked after a generous while (a reader stuck
// in open on the FIFO), the FIFO gets writers until the thread ends (work that opens it more than
// once blocks again each time), and the test fails instead of hanging the suite.
template <typename T>
std::optional<T> without_hanging(const std::string& fifo, std::function<T()> work) {
    // launch::async forces a real thread. Deferred work would never report ready, and the loop
    // below would not end.
    auto running = std::async(std::launch::async, std::move(work));
    if (running.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return running.get();
    do {
        // With O_NONBLOCK, opening a FIFO for writing fails at once while nobody is reading it, so
        // this thread cannot get stuck. When it succeeds, a reader waiting in open is released,
        // and the close then gives that reader end of file.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    } while (running.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    // Whatever the work produced is dropped: an empty result means that it blocked, not that it
    // failed.
    return std::nullopt;
}

// bind creates the socket's entry in the folder, and the entry stays after the descriptor is
// closed, so nothing has to listen on it.
void make_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array, and the path must fit together with its terminating zero,
    // hence strictly less.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
}

class SpecialFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // Resolves symbolic links in the scratch path, so the folder handed to the library is
        // already in its canonical form.
        folder = fs::canonical(cat.dir.path()).string() + "/lib";
        fs::create_directories(folder);
        fifo = folder + "/fifo.jpg";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    corvane::test::Catalogue cat;
    std::string folder;
    std::string fifo;
};

}  // namespace

TEST_F(SpecialFiles, AListingRegistersOnlyTheRegularFiles) {
    ASSERT_TRUE(library::add_root(*cat.db, folder));
    make_socket(folder + "/sock.jpg");
    // The text is no JPEG and the file must still be listed: what sets it apart from the FIFO and
    // the socket is that it is a regular file.
    cat.dir.write("lib/photo.jpg", "not much of a jpeg");

    const auto listed = without_hanging<Result<library::FolderListing>>(
        fifo, [&] { return library::list_folder(*cat.db, folder); });
    // Two layers to unwrap: the optional says whether the call returned in time, the Result inside
    // it whether the listing worked.
    ASSERT_TRUE(listed) << "the listing blocked on the FIFO";
    ASSERT_TRUE(*listed) << listed->error().text();
    ASSERT_EQ((*listed)->files.size(), 1u);
    EXPECT_EQ((*listed)->files[0].name, "photo.jpg");
}

TEST_F(SpecialFiles, EveryReaderOfAUserFileRefusesAFifoAtOnce) {
    const std::string copy_to = folder + "/copy.jpg";
    // These functions return different result types, so each lambda reduces its call to whether it
    // succeeded and one loop can treat them alike. Calls that write are included because they too
    // have to open the file they are given.
    const std::vector<std::pair<std::string, std::function<bool()>>> readers{
        {"EXIF reader", [&] { return exif::read_capture_info(fifo).has_value(); }},
        {"content hash", [&] { return hash::compute_file_xxhash64(fifo).has_value(); }},
        {"orientation reader", [&] { return file_ops::read_orientation_tag(fifo).has_value(); }},
        {"orientation writer", [&] { return file_ops::write_exif_orientation(fifo, 6).ok(); }},
        {"sidecar inspection", [&] { return file_ops::xmp::inspect(fifo, 1).ok(); }},
        {"sidecar change",
         [&] { return file_ops::xmp::apply(fifo, file_ops::xmp::SidecarChange::Replaced, 1, 6).ok(); }},
        {"sidecar undo",
         [&] { return file_ops::xmp::revert(fifo, file_ops::xmp::SidecarChange::Replaced, 1, 6).ok(); }},
        {"copy",
         [&] {
             return file_ops::safe_stream_copy(
                        fifo, copy_to, [] { return false; }, file_ops::ExistingDestination::Refuse)
                 .ok();
         }},
    };
    for (const auto& [name, read] : readers) {
        const auto succeeded = without_hanging<bool>(fifo, read);
        ASSERT_TRUE(succeeded) << name << " blocked on the FIFO";
        EXPECT_FALSE(*succeeded) << name << " accepted a FIFO";
    }
    // The refused copy must not leave an empty or partial destination behind.
    EXPECT_FALSE(fs::exists(copy_to));
}

TEST_F(SpecialFiles, OpeningARegularFileLeavesItBlocking) {
    const auto path = cat.dir.write("lib/plain.jpg", "bytes");
    const auto fd = file_ops::open_regular_file(path, O_RDONLY);
    ASSERT_TRUE(fd);
    // F_GETFL returns the status flags of the open file. However the helper avoids blocking in
    // open, the caller must get a descriptor without O_NONBLOCK.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);

    // Cleared so that a value left by an earlier call cannot satisfy the EINVAL check.
    errno = 0;
    EXPECT_FALSE(file_ops::open_regular_file(fifo, O_RDONLY));
    EXPECT_EQ(errno, EINVAL);
    // The system call open accepts a folder for reading, so this refusal has to come from a check
    // of the file type.
    EXPECT_FALSE(file_ops::open_regular_file(folder, O_RDONLY));
}

// A FIFO where a RAW photo's sidecar belongs fails that photo's turn with its reason; the turn of
// the other photos goes on and the call returns (a finish holds the analysis lock meanwhile).
TEST(SpecialSidecars, AFifoSidecarFailsOnlyItsPhoto) {
    using namespace corvane::test::exif_fixture;
    corvane::test::Photos shoot;
    ASSERT_TRUE(corvane::test::add_folder_shoot(*shoot.db(), "s", shoot.root.str()));
    shoot.add("r", {{"IMG_1.CR2", "raw", model::FileRole::Raw}});
    // Tag 274 is the TIFF Orientation tag. It starts at 1, upright, so the turn by 90 must leave
    // 6, which the last check reads back.
    shoot.add("j", {{"IMG_2.jpg", jpeg({exif_segment(tiff(true, {short_entry(274, 1)}))})}});
    auto joined = shoot.db()->with_conn([&](db::Connection& c) {
        return db::SessionRepository::add_assets_to_session(c, "s", {"r", "j"});
    });
    ASSERT_TRUE(joined) << joined.error().text();
    // The sidecar shares the RAW file's stem: IMG_1.CR2 goes with IMG_1.xmp. The FIFO has to be in
    // place before the turn starts.
    const std::string sidecar = shoot.path("IMG_1.xmp").string();
    ASSERT_EQ(::mkfifo(sidecar.c_str(), 0600), 0);

    const auto turned = without_hanging<Result<file_ops::RotationOutcome>>(sidecar, [&] {
        return file_ops::apply_rotations(shoot.db(), std::string("s"), {{"r", 90}, {"j", 90}}, {});
    });
    ASSERT_TRUE(turned) << "the turn blocked on the FIFO";
    // A photo that could not be turned does not make the whole call an error; the outcome lists
    // what was turned and counts the failed files.
    ASSERT_TRUE(*turned) << (*turned).error().text();
    EXPECT_EQ((*turned)->turned, std::vector<std::string>{"j"});
    EXPECT_EQ((*turned)->files_failed, 1u);
    // Without this flag the loop would pass even if the operation had no entry for r.
    bool reported = false;
    for (const auto& item : shoot.items(*(*turned)->operation_id)) {
        if (item.asset_id != "r") continue;
        EXPECT_EQ(item.state, model::FileItemState::Failed);
        EXPECT_EQ(item.error_message, "Cannot read the sidecar: it is not a regular file");
        reported = true;
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(file_ops::read_orientation_tag(shoot.path("IMG_2.jpg").string()), 6);
}
