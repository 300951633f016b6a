/*
 * Renames real files in a temporary shoot and checks that the disk, the catalogue and the recorded
 * operation agree afterwards. A test adds photos, builds a plan from the catalogue and hands it to
 * run, which applies it and collects the progress calls. Planning and running are separate steps
 * so that a test can change the folder in between. What happened to the files is read from the
 * summary and the operation's items, as a run can return normally although files failed.
 */
#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/file_ops/rename.hpp"
#include "corvane/core/file_ops/undo.hpp"
#include "file_ops_fixture.hpp"

using namespace corvane::core;
using namespace corvane::core::file_ops;
using corvane::core::model::FileItemState;
using corvane::core::model::FileOperationStatus;
using corvane::core::model::FileRole;
using corvane::test::PhotoFile;
namespace fs = std::filesystem;

namespace {

class RenameRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvane::test::add_folder_shoot(*photos.db(), "s", photos.root.str()));
    }

    // The photo has to join the session as well, since plan lists just the assets in that scope.
    void photo(const std::string& id, const std::vector<PhotoFile>& files) {
        photos.add(id, files);
        auto joined = photos.db()->with_conn(
            [&](db::Connection& c) { return db::SessionRepository::add_assets_to_session(c, "s", {id}); });
        ASSERT_TRUE(joined) << joined.error().text();
    }

    std::vector<RenamePlanItem> plan(const std::string& session_name) {
        auto listed = photos.db()->with_conn([&](db::Connection& c) {
            return db::AssetRepository::list_assets_in_scope(c, std::string("s"));
        });
        EXPECT_TRUE(listed);
        std::vector<RenameCandidate> candidates;
        for (const auto& asset : *listed) {
            // An asset that gives no candidate is left out of the plan and takes no part in the
            // run.
            if (auto candidate = RenameCandidate::from_asset(asset)) candidates.push_back(*candidate);
        }
        // Numbering starts at 1 and is padded to four digits after the session name, so the first
        // photo of session "S" becomes S_0001.
        return build_rename_plan(candidates,
                                 RenameConfig{{RenameTemplateType::SessionNumber, {}}, session_name, "d", 1},
                                 photos.root.path());
    }

    // The cancel flag gets its value before the run starts, so true stands for a cancel that came
    // before any photo. The progress numbers count photos, not files: three files of one photo
    // give the single line "1/1 Shoot_0001".
    Result<RenameRunSummary> run(const std::vector<RenamePlanItem>& items, bool cancelled = false) {
        return apply_rename_plan(
            photos.db(), "s", items, std::make_shared<std::atomic<bool>>(cancelled),
            [&](uint64_t done, uint64_t total, const std::string& stem) {
                progress.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + stem);
            });
    }

    std::vector<std::string> names_on_disk() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(photos.root.path()))
            out.push_back(entry.path().filename());
        // Directory iteration has no fixed order, so the names are sorted before they are compared
        // with a list.
        std::sort(out.begin(), out.end());
        return out;
    }

    corvane::test::Photos photos;
    std::vector<std::string> progress;
};

}  // namespace

TEST_F(RenameRun, RenamesAPairWithItsSidecarAndTheUndoOfMovesTakesItBack) {
    photo("pair", {{"IMG_1.CR3", "raw", FileRole::Raw},
                   {"IMG_1.JPG", "jpeg"},
                   {"IMG_1.xmp", "<x/>", FileRole::Sidecar}});
    const auto summary = run(plan("Shoot"));
    ASSERT_TRUE(summary.ok()) << summary.error().text();
    EXPECT_EQ(summary->renamed_photos, 1u);
    EXPECT_EQ(summary->renamed_files, 3u);
    EXPECT_EQ(names_on_disk(),
              (std::vector<std::string>{"Shoot_0001.CR3", "Shoot_0001.JPG", "Shoot_0001.xmp"}));
    EXPECT_EQ(progress, std::vector<std::string>{"1/1 Shoot_0001"});
    // The catalogue must follow the disk, or the photo would point to names that no longer exist.
    for (const auto& path : photos.catalogue_paths("pair"))
        EXPECT_EQ(fs::path(path).stem(), "Shoot_0001") << path;

    const auto op = photos.operation(summary->operation_id);
    // A rename is recorded as a move, with the section "rename" to tell it apart. This lets the
    // undo for moves put the old names back from the recorded items.
    EXPECT_EQ(op.operation_type, model::FileOperationType::Move);
    EXPECT_EQ(op.status, FileOperationStatus::Completed);
    EXPECT_EQ(op.processed_files, 3u);
    EXPECT_EQ(op.destination_dir, photos.root.str());
    const auto items = photos.items(op.id);
    ASSERT_EQ(items.size(), 3u);
    // Item ids are the operation's id with a running number from 0, in the order of the plan.
    EXPECT_EQ(items[0].id, op.id + "_0");
    EXPECT_EQ(items[2].id, op.id + "_2");
    for (const auto& item : items)
        EXPECT_EQ(item.state, FileItemState::Completed);
    auto section = photos.db()->with_conn([&](db::Connection& c) {
        return corvane::test::scalar_text(c,
                                          "SELECT section FROM file_operations WHERE id = '" + op.id + "'");
    });
    ASSERT_TRUE(section);
    EXPECT_EQ(*section, "rename");

    const auto undone =
        FileOperationUndo(photos.db()).undo_operation(op.id, std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(undone.ok()) << undone.error().text();
    EXPECT_EQ(names_on_disk(), (std::vector<std::string>{"IMG_1.CR3", "IMG_1.JPG", "IMG_1.xmp"}));
}

TEST_F(RenameRun, TakenNamesFailTheirFileOnly) {
    photo("a", {{"IMG_1.JPG", "a-jpeg"}, {"IMG_1.CR3", "a-raw", FileRole::Raw}});
    photo("b", {{"IMG_2.JPG", "b-jpeg"}});
    // The plan has to be made before the two files appear, so that the clash is met by the run
    // itself and not by the planning.
    const auto items = plan("S");
    // Names taken after planning, as another program could: a rename never replaces them.
    corvane::test::write_file(photos.path("S_0001.CR3"), "stranger");
    corvane::test::write_file(photos.path("S_0002.JPG"), "stranger too");
    const auto summary = run(items);
    ASSERT_TRUE(summary.ok()) << summary.error().text();
    EXPECT_EQ(summary->renamed_files, 1u);
    EXPECT_EQ(summary->failed_files, 2u);
    // Photo a counts as renamed because its JPEG got through, although its RAW kept the old name.
    // Photo b has no renamed file and isn't counted, so three files give one renamed, two failed
    // and one photo.
    EXPECT_EQ(summary->renamed_photos, 1u);
    EXPECT_EQ(corvane::test::read_file(photos.path("S_0001.CR3")), "stranger");
    // A failed file stays under its old name with its contents, so nothing is lost when the new
    // name is taken.
    EXPECT_EQ(corvane::test::read_file(photos.path("IMG_1.CR3")), "a-raw");
    EXPECT_EQ(corvane::test::read_file(photos.path("S_0001.JPG")), "a-jpeg");
    EXPECT_EQ(corvane::test::read_file(photos.path("IMG_2.JPG")), "b-jpeg");
    const auto op = photos.operation(summary->operation_id);
    EXPECT_EQ(op.status, FileOperationStatus::PartiallyCompleted);
    const auto journal = photos.items(op.id);
    ASSERT_EQ(journal.size(), 3u);
    // The items follow the plan: index 0 is the JPEG of a, index 1 its RAW and index 2 the JPEG of
    // b.
    EXPECT_EQ(journal[1].state, FileItemState::Failed);
    EXPECT_EQ(journal[1].error_message, "Destination already exists: " + photos.path("S_0001.CR3").string());
}

TEST_F(RenameRun, EveryFileFailingEndsFailed) {
    photo("a", {{"IMG_1.JPG", "a"}});
    const auto items = plan("S");
    // The source disappears after planning, so the plan still lists it and the run has to find
    // out.
    fs::remove(photos.path("IMG_1.JPG"));
    const auto summary = run(items);
    // Failures of single files don't turn into an error of the run. They show in the operation's
    // status, which is Failed when no file got through and PartiallyCompleted when some did.
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(photos.operation(summary->operation_id).status, FileOperationStatus::Failed);
    EXPECT_EQ(photos.items(summary->operation_id)[0].error_message,
              "Source file does not exist: " + photos.path("IMG_1.JPG").string());
}

TEST_F(RenameRun, ACancelBeforeTheFirstPhotoRenamesNothing) {
    photo("a", {{"IMG_1.JPG", "a"}});
    photo("b", {{"IMG_2.JPG", "b"}});
    const auto summary = run(plan("S"), true);
    ASSERT_TRUE(summary.ok());
    // A cancel is a normal result with stopped set. The operation and its items are already
    // recorded by then, so the items stay Pending, neither failed nor completed.
    EXPECT_TRUE(summary->stopped);
    EXPECT_EQ(names_on_disk(), (std::vector<std::string>{"IMG_1.JPG", "IMG_2.JPG"}));
    const auto op = photos.operation(summary->operation_id);
    EXPECT_EQ(op.status, FileOperationStatus::Cancelled);
    EXPECT_EQ(op.error_message, "Cancelled by the user");
    for (const auto& item : photos.items(op.id))
        EXPECT_EQ(item.state, FileItemState::Pending);
    EXPECT_TRUE(progress.empty());
}

// A run longer than one recorded batch, with three files a photo so that batches never end at a
// round number of photos: every file renamed, every catalogue row naming a file that is there,
// every item completed, and each photo counted once.
TEST_F(RenameRun, ALongRunRecordsEveryFileOfEveryPhoto) {
    constexpr uint32_t kPhotos = 70;
    for (uint32_t i = 0; i < kPhotos; ++i) {
        // Counting from 1000 keeps the stems at four digits, so they sort the same way as text and
        // as numbers.
        const std::string stem = "IMG_" + std::to_string(1000 + i);
        photo("p" + std::to_string(i), {{stem + ".CR3", "raw " + stem, FileRole::Raw},
                                        {stem + ".JPG", "jpeg " + stem},
                                        {stem + ".xmp", "<x/>", FileRole::Sidecar}});
    }
    const auto summary = run(plan("Long"));
    ASSERT_TRUE(summary.ok()) << summary.error().text();
    EXPECT_EQ(summary->renamed_photos, kPhotos);
    EXPECT_EQ(summary->renamed_files, 3 * kPhotos);
    EXPECT_EQ(summary->failed_files, 0u);
    // One progress call for each photo, 70 in all, even where a photo's three files fall into two
    // batches.
    EXPECT_EQ(progress.size(), kPhotos);
    auto rows = photos.db()->with_conn([](db::Connection& c) -> Result<std::vector<std::string>> {
        CV_ASSIGN(auto stmt, c.prepare("SELECT file_path FROM asset_files"));
        std::vector<std::string> paths;
        while (true) {
            CV_ASSIGN(const bool more, stmt.step());
            if (!more) return paths;
            auto row = stmt.row();
            paths.push_back(row.text(0));
            // The row's status is checked after its text is taken, so a failed read ends the query
            // with an error and the path isn't used unnoticed.
            CV_TRY(row.status());
        }
    });
    ASSERT_TRUE(rows) << rows.error().text();
    // Three files for each of 70 photos make 210 rows. The count comes first because the loop
    // below would pass on an empty list.
    ASSERT_EQ(rows->size(), 3 * kPhotos);
    for (const auto& path : *rows) {
        EXPECT_TRUE(fs::path(path).filename().string().starts_with("Long_")) << path;
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    const auto open_items = photos.db()->with_conn([](db::Connection& c) {
        return corvane::test::scalar(c,
                                     "SELECT COUNT(*) FROM file_operation_items WHERE state != 'completed'");
    });
    ASSERT_TRUE(open_items);
    EXPECT_EQ(*open_items, 0);
    // A file replaced by another would lower this count, so 210 names mean that none was
    // overwritten.
    EXPECT_EQ(names_on_disk().size(), 3 * kPhotos);
}
