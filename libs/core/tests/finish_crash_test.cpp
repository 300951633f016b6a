// A finish killed with SIGKILL at points inside each section, then the start-up recovery: every
// photo must be on disk exactly once, byte-identical unless turned, turned at most once, and its
// catalogue rows must name where its files are. A second finish then completes the work.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/file_ops/recovery.hpp"
#include "corvane/core/finish.hpp"
#include "exif_fixture.hpp"
#include "file_ops_fixture.hpp"

using namespace corvane::core;
using namespace corvane::test::exif_fixture;
using corvane::core::model::FileRole;
using corvane::test::PhotoFile;
using corvane::test::Photos;
namespace fs = std::filesystem;

namespace {

// Each photo's picture carries its own bytes after the EXIF block, so that its file is known by them.
std::string jpeg_of(const std::string& who) {
    return jpeg({exif_segment(tiff(true, {short_entry(256, 64), short_entry(274, 1)})), segment(0xFE, who)});
}

struct KillPoint {
    finish::Section section;
    uint64_t event;            // the n-th progress event of that section, counted from 1
    uint32_t left_open = 0;    // operations the kill leaves unfinished for recovery
    uint32_t not_reached = 0;  // photos of the section the kill cut off before their files were touched
};

struct Expect {
    std::string asset_id;
    uint32_t intent;
};

file_ops::RenameConfig trip() {
    file_ops::RenameConfig config;
    config.session_name = "Trip";
    return config;
}

class FinishCrash : public ::testing::TestWithParam<KillPoint> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvane::test::add_folder_shoot(*shoot.db(), "s", shoot.root.str()));
        photo("j1", {{"IMG_1.jpg", jpeg_of("j1")}}, "picked", 90);
        photo("p2", {{"IMG_2.jpg", jpeg_of("p2")}, {"IMG_2.CR2", "raw of p2", FileRole::Raw}}, "picked", 180);
        photo("r3", {{"IMG_3.jpg", jpeg_of("r3")}}, "rejected", 0);
        photo("r4", {{"IMG_4.jpg", jpeg_of("r4")}}, "rejected", 0);
        photo("k5", {{"Rejected/IMG_5.jpg", jpeg_of("k5")}}, "picked", 0);
        for (const auto& entry : fs::recursive_directory_iterator(shoot.root.path())) {
            if (entry.is_regular_file()) originals[corvane::test::read_file(entry.path())] = entry.path();
        }
    }
    void photo(const std::string& id, const std::vector<PhotoFile>& files, const std::string& state,
               uint32_t intent) {
        shoot.add(id, files);
        auto joined = shoot.db()->with_conn(
            [&](db::Connection& c) { return db::SessionRepository::add_assets_to_session(c, "s", {id}); });
        ASSERT_TRUE(joined) << joined.error().text();
        shoot.exec("UPDATE assets SET selection_state = '" + state +
                   "', rotation_intent = " + std::to_string(intent) + " WHERE id = '" + id + "'");
        intents[id] = intent;
    }
    int64_t number(const std::string& sql) const {
        auto got = shoot.db()->with_conn([&](db::Connection& c) { return corvane::test::scalar(c, sql); });
        EXPECT_TRUE(got) << sql;
        return got ? *got : -1;
    }

    // Runs the finish in a child that stops dead at the kill point; returns once it is killed.
    void run_and_kill(const KillPoint& point) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const std::string catalogue = (shoot.cat.dir.path() / db::kCatalogueFileName).string();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            auto opened = db::Database::open(catalogue);
            if (!opened) ::_exit(3);
            auto db = std::move(opened).value();
            uint64_t seen = 0;
            auto cancel = std::make_shared<std::atomic<bool>>(false);
            (void)finish::run(db, "s", {true, true, trip()}, cancel, [&](const finish::FinishProgress& p) {
                if (p.section != point.section || ++seen != point.event) return;
                const char byte = 1;
                (void)!::write(ready[1], &byte, 1);
                for (;;)
                    ::pause();
            });
            // The kill point was never reached: the parent's read sees the end of the pipe.
            ::_exit(4);
        }
        ::close(ready[1]);
        char byte = 0;
        const auto got = ::read(ready[0], &byte, 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_EQ(got, 1) << "the run ended before its kill point";
        ASSERT_TRUE(WIFSIGNALED(status));
    }

    // The rule every crash must leave behind once recovery has run.
    void check_disk_and_catalogue(bool finished) {
        std::map<std::string, int> placed;  // asset id -> files of it found on disk
        size_t files_on_disk = 0;
        for (const auto& entry : fs::recursive_directory_iterator(shoot.root.path())) {
            if (!entry.is_regular_file()) continue;
            const auto name = entry.path().filename().string();
            EXPECT_EQ(name.find("corvane"), std::string::npos) << "temporary left: " << entry.path();
            if (entry.path().extension() == ".xmp") continue;
            ++files_on_disk;
        }
        EXPECT_EQ(files_on_disk, originals.size()) << "a photo was lost or doubled";
        for (const auto& [id, intent] : intents) {
            const auto applied = number("SELECT rotation_applied FROM assets WHERE id = '" + id + "'");
            EXPECT_TRUE(applied == 0 || applied == intent) << id << " turned " << applied;
            if (finished) {
                EXPECT_EQ(applied, intent) << id;
            }
            for (const auto& path : shoot.catalogue_paths(id)) {
                ASSERT_TRUE(fs::exists(path)) << id << " catalogue names a vanished " << path;
                const auto ext = fs::path(path).extension().string();
                if (ext == ".jpg") {
                    const auto tag = file_ops::read_orientation_tag(path);
                    EXPECT_EQ(tag, file_ops::compose_orientation(1, static_cast<uint32_t>(applied)))
                        << id << " on disk and rotation_applied disagree";
                    if (applied == 0) {
                        EXPECT_TRUE(originals.count(corvane::test::read_file(path))) << path << " changed";
                    }
                } else if (ext == ".CR2") {
                    EXPECT_TRUE(originals.count(corvane::test::read_file(path))) << "a RAW file was changed";
                }
            }
        }
        EXPECT_EQ(number("SELECT COUNT(*) FROM file_operations WHERE status IN ('running', 'cancelling')"),
                  0);
    }

    Photos shoot;
    std::map<std::string, uint32_t> intents;
    std::map<std::string, fs::path> originals;
};

}  // namespace

TEST_P(FinishCrash, RecoveryLeavesEveryPhotoOnceAndTurnedAtMostOnce) {
    run_and_kill(GetParam());
    auto recovered = file_ops::FileOperationRecovery(shoot.db()).reconcile_interrupted_operations();
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(recovered->inspected, GetParam().left_open);
    check_disk_and_catalogue(false);

    // The next finish does what is left, and nothing twice.
    auto again =
        finish::run(shoot.db(), "s", {true, true, trip()}, std::make_shared<std::atomic<bool>>(false), {});
    ASSERT_TRUE(again) << again.error().text();
    check_disk_and_catalogue(true);
    auto plan = finish::plan(shoot.db(), "s", std::nullopt);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->rotate.empty() && plan->reject.empty() && plan->restore.empty());
    EXPECT_TRUE(fs::exists(shoot.path("Rejected/IMG_3.jpg")) ||
                fs::exists(shoot.path("Rejected/IMG_3_2.jpg")));
}

TEST_P(FinishCrash, AnInterruptedFinishIsUndoneWholeFromTheJournalAfterTheRestart) {
    run_and_kill(GetParam());
    auto recovered = file_ops::FileOperationRecovery(shoot.db()).reconcile_interrupted_operations();
    ASSERT_TRUE(recovered) << recovered.error().text();

    // The restarted program knows the run only from the journal: the photos the crash cut off are
    // not reached, and none of them failed.
    auto last = finish::last_run(shoot.db(), "s");
    ASSERT_TRUE(last) << last.error().text();
    if (last->has_value()) {
        for (const auto& section : (*last)->sections) {
            SCOPED_TRACE(finish::to_word(section.section));
            EXPECT_EQ(section.failed, 0u);
            EXPECT_TRUE(section.failures.empty());
            EXPECT_EQ(section.not_reached,
                      section.section == GetParam().section ? GetParam().not_reached : 0u);
            EXPECT_GT(section.done, 0u);
        }
        auto undone = finish::undo_run(shoot.db(), "s", (*last)->run_id, std::nullopt);
        ASSERT_TRUE(undone) << undone.error().text();
        for (const auto& section : *undone)
            EXPECT_EQ(section.failed, 0u) << finish::to_word(section.section);
        auto after = finish::last_run(shoot.db(), "s");
        ASSERT_TRUE(after);
        EXPECT_FALSE(after->has_value()) << "an undone run is offered again";
    } else {
        EXPECT_EQ(GetParam().section, finish::Section::Rotate) << "the cut-off run is not found";
    }
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(shoot.root.path())) {
        if (entry.is_regular_file()) ++files;
    }
    EXPECT_EQ(files, originals.size()) << "a file was left behind, doubled or lost";
    for (const auto& [bytes, path] : originals) {
        EXPECT_TRUE(fs::exists(path) && corvane::test::read_file(path) == bytes) << path << " is not back";
    }
    for (const auto& [id, intent] : intents)
        EXPECT_EQ(number("SELECT rotation_applied FROM assets WHERE id = '" + id + "'"), 0) << id;
}

INSTANTIATE_TEST_SUITE_P(
    EachSection, FinishCrash,
    // Before the first file is turned; between a pair's JPEG and its sidecar; after
    // the rejects and after the restore (both moves are closed by then); after the
    // first and after the last renamed photo.
    ::testing::Values(KillPoint{finish::Section::Rotate, 1, 1}, KillPoint{finish::Section::Rotate, 3, 1, 1},
                      KillPoint{finish::Section::Reject, 1, 0}, KillPoint{finish::Section::Restore, 1, 0},
                      KillPoint{finish::Section::Rename, 1, 1, 2}, KillPoint{finish::Section::Rename, 3, 1}),
    [](const ::testing::TestParamInfo<KillPoint>& point) {
        return std::string(finish::to_word(point.param.section)) + "_" + std::to_string(point.param.event);
    });
