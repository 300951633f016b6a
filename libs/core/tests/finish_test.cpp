#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/exif.hpp"
#include "corvane/core/file_ops/orientation.hpp"
#include "corvane/core/file_ops/orientation_apply.hpp"
#include "corvane/core/file_ops/recovery.hpp"
#include "corvane/core/file_ops/xmp.hpp"
#include "corvane/core/finish.hpp"
#include "corvane/core/text.hpp"
#include "exif_fixture.hpp"
#include "file_ops_fixture.hpp"
#include "run_program.hpp"

using namespace corvane::core;
using namespace corvane::core::finish;
using namespace corvane::test::exif_fixture;
using corvane::core::model::FileRole;
using corvane::test::PhotoFile;
using corvane::test::Photos;
namespace fs = std::filesystem;

namespace {

std::string jpeg_with(uint16_t orientation) {
    return jpeg({exif_segment(tiff(true, {short_entry(256, 64), short_entry(274, orientation)}))});
}

// A JPEG whose XMP packet repeats its EXIF orientation, as cameras and editors write them; `who`
// makes its bytes its own.
std::string jpeg_with_packet(uint16_t orientation, const std::string& who = "") {
    const std::string packet =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" tiff:Orientation=\"" +
        std::to_string(orientation) + "\"/></rdf:RDF></x:xmpmeta>";
    return jpeg({exif_segment(tiff(true, {short_entry(256, 64), short_entry(274, orientation)})),
                 segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + packet),
                 segment(0xFE, who)});
}

// Only the EXIF half of an orientation write, as a crash between the two leaves a JPEG.
void write_exif_only(const fs::path& path, uint16_t value) {
    auto tiff = exif::Tiff::over_file(file_ops::open_regular_file(path, O_RDWR));
    ASSERT_TRUE(tiff);
    const auto at = exif::orientation_entry(*tiff);
    ASSERT_TRUE(at);
    ASSERT_EQ(tiff->write_u16(at->value_position, value), 0);
}

file_ops::RenameConfig session_names(const std::string& name) {
    file_ops::RenameConfig config;
    config.naming.type = file_ops::RenameTemplateType::SessionNumber;
    config.session_name = name;
    return config;
}

// A shoot "s" in the fixture's root with photos whose decisions the tests set directly.
class Finishing : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvane::test::add_folder_shoot(*shoot.db(), "s", shoot.root.str()));
    }

    void make_import_shoot() { shoot.exec("UPDATE sessions SET kind = 'import' WHERE id = 's'"); }
    void photo(const std::string& id, const std::vector<PhotoFile>& files,
               const std::string& state = "picked", uint32_t intent = 0, uint32_t applied = 0) {
        shoot.add(id, files);
        auto joined = shoot.db()->with_conn(
            [&](db::Connection& c) { return db::SessionRepository::add_assets_to_session(c, "s", {id}); });
        ASSERT_TRUE(joined) << joined.error().text();
        shoot.exec("UPDATE assets SET selection_state = '" + state +
                   "', rotation_intent = " + std::to_string(intent) +
                   ", rotation_applied = " + std::to_string(applied) + " WHERE id = '" + id + "'");
    }
    int64_t number(const std::string& sql) const {
        auto got = shoot.db()->with_conn([&](db::Connection& c) { return corvane::test::scalar(c, sql); });
        EXPECT_TRUE(got) << sql;
        return got ? *got : -1;
    }
    int64_t applied(const std::string& id) const {
        return number("SELECT rotation_applied FROM assets WHERE id = '" + id + "'");
    }
    FinishPlan plan_now(const std::optional<file_ops::RenameConfig>& rename = std::nullopt) {
        auto got = plan(shoot.db(), "s", rename);
        EXPECT_TRUE(got) << got.error().text();
        return got ? *got : FinishPlan{};
    }
    FinishResult run_now(FinishOptions options, std::shared_ptr<std::atomic<bool>> cancel = nullptr,
                         FinishProgressCallback progress = {}) {
        if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
        auto got = run(shoot.db(), "s", options, cancel, progress);
        EXPECT_TRUE(got) << got.error().text();
        return got ? *got : FinishResult{};
    }
    std::map<std::string, std::string> disk() const { return corvane::test::hashes_under(shoot.root.path()); }
    Photos shoot;
};

std::vector<std::string> ids_of(const std::vector<PlannedPhoto>& list) {
    std::vector<std::string> out;
    for (const auto& p : list)
        out.push_back(p.asset_id);
    return out;
}

}  // namespace

TEST(FinishArithmetic, TheTurnLeftToMakeIsIntentMinusApplied) {
    struct Case {
        uint32_t intent, applied, expected;
    };
    for (const auto& c : std::vector<Case>{{90, 270, 180},
                                           {0, 0, 0},
                                           {90, 0, 90},
                                           {0, 90, 270},
                                           {270, 90, 180},
                                           {180, 180, 0},
                                           {0, 270, 90}}) {
        EXPECT_EQ(clockwise_turn(c.intent, c.applied), c.expected) << c.intent << " " << c.applied;
    }
}

TEST(FinishArithmetic, TheUndoFindsTheTurnFromTheJournalledOrientations) {
    struct Case {
        int64_t previous;
        std::optional<int64_t> written;
        uint32_t expected;
    };
    for (const auto& c : std::vector<Case>{{1, 6, 90},
                                           {1, 3, 180},
                                           {1, 8, 270},
                                           {6, 3, 90},
                                           {8, 1, 90},
                                           {1, 1, 0},
                                           {1, std::nullopt, 0},
                                           {70000, 6, 0},
                                           {1, 70000, 0},
                                           {0, 6, 0}}) {
        EXPECT_EQ(turn_between(c.previous, c.written), c.expected)
            << c.previous << " -> " << c.written.value_or(-1);
    }
}

TEST(FinishOptionsJson, ReadsObjectAndArrayAndRefusesMissingMembers) {
    using nlohmann::json;
    auto object =
        finish_options_from_json(json::parse(R"({"rotate":true,"move_rejected":false,"rename":null})"));
    ASSERT_TRUE(object);
    EXPECT_TRUE(object->rotate);
    EXPECT_FALSE(object->move_rejected);
    EXPECT_FALSE(object->rename);
    auto array =
        finish_options_from_json(json::parse(R"([false,true,{"template":{"type":"SessionNumber"}}])"));
    ASSERT_TRUE(array);
    EXPECT_TRUE(array->move_rejected);
    ASSERT_TRUE(array->rename);
    for (const char* bad : {R"({"rotate":true})", R"({"rotate":1,"move_rejected":true})", R"("x")",
                            R"({"rotate":true,"move_rejected":true,"rename":{"session_name":"a"}})"}) {
        auto got = finish_options_from_json(json::parse(bad));
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().code, AppErrorCode::InvalidInput) << bad;
    }
}

TEST_F(Finishing, PlanListsWhatEachPhotoNeeds) {
    photo("a", {{"IMG_1.jpg", jpeg_with(1)}}, "picked", 90, 270);            // turn by 180
    photo("b", {{"IMG_2.jpg", jpeg_with(1)}}, "picked", 0, 0);               // nothing
    photo("c", {{"IMG_3.heic", "heic"}}, "picked", 90, 0);                   // cannot be turned
    photo("d", {{"IMG_4.jpg", jpeg_with(1)}}, "rejected", 90, 0);            // moved aside, never turned
    photo("e", {{"Rejected/IMG_5.jpg", jpeg_with(1)}}, "unreviewed", 0, 0);  // back into the kept place
    photo("f", {{"IMG_6.jpg", jpeg_with(1)}}, "unreviewed", 0, 0);
    photo("g", {{"IMG_7.jpg", jpeg_with(1)}}, "picked", 90, 0);
    fs::remove(shoot.path("IMG_7.jpg"));                                   // deleted outside the application
    photo("h", {{"Rejected/IMG_8.jpg", jpeg_with(1)}}, "rejected", 0, 0);  // already aside

    const auto got = plan_now();
    ASSERT_EQ(got.rotate.size(), 1u);
    EXPECT_EQ(got.rotate[0], (PlannedRotation{"a", "IMG_1.jpg", 180, std::nullopt}));
    EXPECT_EQ(ids_of(got.reject), std::vector<std::string>{"d"});
    EXPECT_EQ(got.restore, (std::vector<PlannedPhoto>{{"e", "IMG_5.jpg"}}));
    EXPECT_EQ(ids_of(got.missing), std::vector<std::string>{"g"});
    EXPECT_EQ(got.unreviewed, 2u);
    EXPECT_TRUE(got.rename.empty());
}

TEST_F(Finishing, AnImportShootKeepsItsPhotosInPhotos) {
    make_import_shoot();
    photo("a", {{"IMG_1.jpg", jpeg_with(1)}});
    photo("b", {{"Photos/IMG_2.jpg", jpeg_with(1)}});
    photo("c", {{"Photos/IMG_3.jpg", jpeg_with(1)}}, "rejected");
    const auto got = plan_now(session_names("Trip"));
    EXPECT_EQ(ids_of(got.restore), std::vector<std::string>{"a"});
    EXPECT_EQ(ids_of(got.reject), std::vector<std::string>{"c"});
    // A photo still outside is named for where the restore puts it, and renamed after the move.
    ASSERT_EQ(got.rename.size(), 2u);
    EXPECT_EQ(got.rename[0], (PlannedRename{"a", "IMG_1.jpg", "Trip_0001.jpg"}));

    const auto result = run_now({false, true, session_names("Trip")});
    ASSERT_EQ(result.sections.size(), 3u);
    EXPECT_TRUE(fs::exists(shoot.path("Photos/Trip_0001.jpg")));
    EXPECT_TRUE(fs::exists(shoot.path("Photos/Trip_0002.jpg")));
    EXPECT_TRUE(fs::exists(shoot.path("Rejected/IMG_3.jpg")));
    EXPECT_FALSE(fs::exists(shoot.path("IMG_1.jpg")));
}

TEST_F(Finishing, NothingToDoGivesAnEmptyPlanAndARunWithoutSections) {
    photo("a", {{"IMG_1.jpg", jpeg_with(1)}});
    const auto got = plan_now();
    EXPECT_TRUE(got.rotate.empty() && got.reject.empty() && got.restore.empty() && got.missing.empty());
    const auto before = disk();
    const auto result = run_now({true, true, std::nullopt});
    EXPECT_FALSE(result.run_id.empty());
    EXPECT_TRUE(result.sections.empty());
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(disk(), before);
    auto undone = undo_run(shoot.db(), "s", result.run_id, std::nullopt);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().message, "Nothing of this Finish is left to undo");
}

TEST_F(Finishing, UnknownShootIsNotFound) {
    auto got = plan(shoot.db(), "nope", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, AppErrorCode::NotFound);
    EXPECT_EQ(got.error().message, "Shoot with ID 'nope' was not found");
}

TEST_F(Finishing, ARunTurnsOnceMovesAsideRenamesAndTheUndoPutsEverythingBack) {
    photo("a", {{"IMG_1.jpg", jpeg_with(1)}}, "picked", 90, 0);
    photo("b", {{"IMG_2.CR2", "raw bytes", FileRole::Raw}}, "picked", 180, 0);
    photo("c", {{"IMG_3.jpg", jpeg_with(1)}}, "rejected");
    const auto before = disk();

    std::vector<FinishProgress> seen;
    const auto result = run_now({true, true, session_names("Trip")}, nullptr,
                                [&](const FinishProgress& p) { seen.push_back(p); });
    ASSERT_EQ(result.sections.size(), 3u);
    EXPECT_EQ(result.sections[0].section, Section::Rotate);
    EXPECT_EQ(result.sections[0].done, 2u);
    EXPECT_EQ(result.sections[1].section, Section::Reject);
    EXPECT_EQ(result.sections[1].done, 1u);
    EXPECT_EQ(result.sections[2].section, Section::Rename);
    EXPECT_EQ(result.sections[2].done, 2u);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().section, Section::Rotate);
    EXPECT_EQ(seen.back().section, Section::Rename);

    // Turned exactly once: the next plan has nothing left to turn.
    EXPECT_EQ(applied("a"), 90);
    EXPECT_EQ(applied("b"), 180);
    EXPECT_TRUE(plan_now().rotate.empty());
    EXPECT_EQ(file_ops::read_orientation_tag(shoot.path("Trip_0001.jpg").string()), 6);
    EXPECT_TRUE(fs::exists(shoot.path("Trip_0002.CR2")));
    EXPECT_TRUE(fs::exists(shoot.path("Trip_0002.xmp")));
    EXPECT_TRUE(fs::exists(shoot.path("Rejected/IMG_3.jpg")));

    auto undone = undo_run(shoot.db(), "s", result.run_id, std::nullopt);
    ASSERT_TRUE(undone) << undone.error().text();
    ASSERT_EQ(undone->size(), 3u);
    EXPECT_EQ((*undone)[0].section, Section::Rename);
    EXPECT_EQ((*undone)[1].section, Section::Reject);
    EXPECT_EQ((*undone)[2].section, Section::Rotate);
    for (const auto& u : *undone)
        EXPECT_EQ(u.failed, 0u);
    EXPECT_EQ(disk(), before);
    EXPECT_EQ(applied("a"), 0);
    EXPECT_EQ(applied("b"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM asset_files WHERE file_role = 'sidecar'"), 0);
    EXPECT_EQ(plan_now().rotate.size(), 2u);
    auto again = undo_run(shoot.db(), "s", result.run_id, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Nothing of this Finish is left to undo");
}

// Two undos of one run at once (two programs on one catalogue, or any caller without the command
// layer's one-change-at-a-time) take each file back once: of all the answers' counts each file is
// back once, and once an undo finds nothing left every byte is back and the next plan is the first.
// Which of the two sees a section first is a race (a turn can be found where a rename not yet taken
// back left it), so a file may be reported not back by one and taken back by a later undo.
TEST_F(Finishing, TwoUndosAtOnceTakeEachFileBackOnce) {
    for (int i = 0; i < 300; ++i) {
        const std::string id = "p" + std::to_string(i);
        const std::string name = "IMG_" + std::to_string(1000 + i) + ".jpg";
        if (i % 3 == 2) {
            photo(id, {{name, jpeg_with(1)}}, "rejected");
        } else {
            photo(id, {{name, i % 2 == 0 ? jpeg_with_packet(1, id) : jpeg_with(1)}}, "picked", 90, 0);
        }
    }
    const auto before = disk();
    const auto first_plan = plan_now();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto result = run_now({true, true, session_names("Trip")});
        ASSERT_EQ(result.sections.size(), 3u);
        std::map<Section, uint32_t> done;
        for (const auto& s : result.sections)
            done[s.section] = s.done;

        std::array<Result<std::vector<SectionUndo>>, 2> answers{
            AppError::make(AppErrorCode::InternalError, ""), AppError::make(AppErrorCode::InternalError, "")};
        std::atomic<int> ready{0};
        auto undo_one = [&](size_t k) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            answers[k] = undo_run(shoot.db(), "s", result.run_id, std::nullopt);
        };
        std::thread a(undo_one, 0), b(undo_one, 1);
        a.join();
        b.join();

        std::map<Section, uint32_t> reverted;
        auto count = [&](const Result<std::vector<SectionUndo>>& answer) {
            if (!answer) {
                EXPECT_EQ(answer.error().message, "Nothing of this Finish is left to undo");
                return;
            }
            for (const auto& u : *answer)
                reverted[u.section] += u.reverted;
        };
        for (const auto& answer : answers)
            count(answer);
        // What either left is taken back by the next undo, as the sheet still offers it.
        for (int again = 0; again < 3; ++again) {
            auto more = undo_run(shoot.db(), "s", result.run_id, std::nullopt);
            if (!more) {
                EXPECT_EQ(more.error().message, "Nothing of this Finish is left to undo");
                break;
            }
            count(more);
        }
        EXPECT_EQ(reverted, done);
        EXPECT_EQ(disk(), before);
        EXPECT_EQ(number("SELECT COUNT(*) FROM assets WHERE rotation_applied <> 0"), 0);
        const auto next = plan_now();
        EXPECT_EQ(next.rotate, first_plan.rotate);
        EXPECT_EQ(next.reject, first_plan.reject);
        EXPECT_FALSE(next.last_run.has_value());
    }
}

TEST_F(Finishing, OneSectionIsUndoneAloneAndOnlyOnce) {
    photo("a", {{"IMG_1.jpg", jpeg_with(1)}}, "picked", 90, 0);
    photo("c", {{"IMG_3.jpg", jpeg_with(1)}}, "rejected");
    const auto result = run_now({true, true, std::nullopt});
    auto undone = undo_run(shoot.db(), "s", result.run_id, Section::Reject);
    ASSERT_TRUE(undone) << undone.error().text();
    ASSERT_EQ(undone->size(), 1u);
    EXPECT_EQ((*undone)[0].reverted, 1u);
    EXPECT_TRUE(fs::exists(shoot.path("IMG_3.jpg")));
    EXPECT_EQ(file_ops::read_orientation_tag(shoot.path("IMG_1.jpg").string()), 6);
    EXPECT_EQ(applied("a"), 90);
    auto again = undo_run(shoot.db(), "s", result.run_id, Section::Reject);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, AppErrorCode::NotFound);
}

TEST_F(Finishing, NumberingContinuesAcrossFinishesAndAnUndoneRenameCountsNoMore) {
    photo("a", {{"IMG_1.jpg", jpeg_with(1)}});
    photo("b", {{"IMG_2.jpg", jpeg_with(1)}});
    const auto first = run_now({false, false, session_names("Trip")});
    ASSERT_EQ(first.sections.size(), 1u);
    photo("c", {{"IMG_3.jpg", jpeg_with(1)}});
    const auto second = plan_now(session_names("Trip"));
    ASSERT_EQ(second.rename.size(), 1u);
    EXPECT_EQ(second.rename[0], (PlannedRename{"c", "IMG_3.jpg", "Trip_0003.jpg"}));

    ASSERT_TRUE(undo_run(shoot.db(), "s", first.run_id, std::nullopt));
    const auto third = plan_now(session_names("Trip"));
    ASSERT_EQ(third.rename.size(), 3u);
    EXPECT_EQ(third.rename[0].to, "Trip_0001.jpg");
}

TEST_F(Finishing, ARepeatedPartialUndoNeverTakesATurnBackTwice) {
    photo("a", {{"IMG_1.jpg", jpeg_with(1)}}, "picked", 90, 0);
    photo("b", {{"IMG_2.jpg", jpeg_with(1)}}, "picked", 90, 0);
    const auto result = run_now({true, false, std::nullopt});
    // Someone changes b's orientation after the finish: the undo leaves it alone.
    ASSERT_TRUE(file_ops::write_exif_orientation(shoot.path("IMG_2.jpg").string(), 3));
    auto first = undo_run(shoot.db(), "s", result.run_id, std::nullopt);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ((*first)[0].reverted, 1u);
    EXPECT_EQ((*first)[0].failed, 1u);
    EXPECT_EQ(applied("a"), 0);
    EXPECT_EQ(applied("b"), 90);

    ASSERT_TRUE(file_ops::write_exif_orientation(shoot.path("IMG_2.jpg").string(), 6));
    auto second = undo_run(shoot.db(), "s", result.run_id, std::nullopt);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ((*second)[0].reverted, 1u);
    EXPECT_EQ(applied("a"), 0);
    EXPECT_EQ(applied("b"), 0);
}

TEST_F(Finishing, ACancelBeforeTheRunSkipsEverySection) {
    photo("a", {{"IMG_1.jpg", jpeg_with(1)}}, "picked", 90, 0);
    photo("c", {{"IMG_3.jpg", jpeg_with(1)}}, "rejected");
    const auto before = disk();
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    const auto result = run_now({true, true, session_names("Trip")}, cancel);
    EXPECT_TRUE(result.sections.empty());
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(disk(), before);
}

// A stop pressed during the turns ends them before the next photo: a deeply nested sidecar or a
// slow disk must not hold the photographer until every photo is turned.
TEST_F(Finishing, ACancelInsideTheTurnsStopsBeforeTheNextPhoto) {
    photo("a", {{"IMG_1.jpg", jpeg_with(1)}}, "picked", 90, 0);
    photo("b", {{"IMG_2.jpg", jpeg_with(1)}}, "picked", 90, 0);
    photo("c", {{"IMG_3.jpg", jpeg_with(1)}}, "picked", 90, 0);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const auto result = run_now({true, false, std::nullopt}, cancel, [&](const FinishProgress& p) {
        if (p.section == Section::Rotate) cancel->store(true);
    });
    ASSERT_EQ(result.sections.size(), 1u);
    EXPECT_EQ(result.sections[0].done, 1u);
    // The photos the stop left are not reached, not failed.
    EXPECT_EQ(result.sections[0].failed, 0u);
    EXPECT_EQ(result.sections[0].not_reached, 2u);
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(applied("a") + applied("b") + applied("c"), 90);
}

// An undo killed between a JPEG's EXIF and XMP writes leaves its item "undoing": the next start
// finishes it, so the two agree again, every byte is back and the catalogue follows the file.
TEST_F(Finishing, AnUndoCutOffBetweenEXIFAndXMPIsFinishedAtTheNextStart) {
    photo("a", {{"IMG_1.jpg", jpeg_with_packet(6, "a")}}, "picked", 90, 0);
    photo("b", {{"IMG_2.jpg", jpeg_with_packet(6, "b")}}, "picked", 90, 0);
    photo("c", {{"IMG_3.CR2", "raw", FileRole::Raw}}, "picked", 90, 0);
    const auto before = disk();
    const auto result = run_now({true, false, std::nullopt});
    ASSERT_EQ(result.sections.at(0).done, 3u);
    ASSERT_EQ(file_ops::read_packet_orientation(shoot.path("IMG_1.jpg").string()), 3);
    shoot.exec("UPDATE file_operation_items SET state = 'undoing' WHERE asset_id IN ('a', 'c')");
    write_exif_only(shoot.path("IMG_1.jpg"), 6);
    // The sidecar's undo was cut off in its write through a temporary.
    const auto partial = file_ops::xmp::temporary_path(shoot.path("IMG_3.xmp"));
    corvane::test::write_file(partial, "partial");

    auto recovered = file_ops::FileOperationRecovery(shoot.db()).reconcile_interrupted_operations();
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(disk().at("IMG_1.jpg"), before.at("IMG_1.jpg"));
    EXPECT_FALSE(fs::exists(shoot.path("IMG_3.xmp"))) << "the sidecar the finish made is still there";
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(recovered->orphan_cleaned, 1u);
    EXPECT_EQ(applied("a"), 0);
    EXPECT_EQ(applied("b"), 90);
    EXPECT_EQ(applied("c"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM file_operation_items WHERE state = 'rolled_back'"), 2);

    // The rest of the run is still offered and taken back.
    auto last = last_run(shoot.db(), "s");
    ASSERT_TRUE(last && last->has_value());
    EXPECT_EQ((*last)->run_id, result.run_id);
    auto undone = undo_run(shoot.db(), "s", result.run_id, std::nullopt);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ((*undone)[0].reverted, 1u);
    EXPECT_EQ(disk(), before);
    EXPECT_EQ(applied("b"), 0);
}

// A turn killed between a JPEG's EXIF and XMP writes leaves the file reading neither orientation
// wholly: recovery puts it back whole, and the next finish turns it.
TEST_F(Finishing, ATurnCutOffBetweenEXIFAndXMPIsPutBackWholeAtTheNextStart) {
    photo("a", {{"IMG_1.jpg", jpeg_with_packet(6, "a")}}, "picked", 90, 0);
    const auto before = disk();
    const auto result = run_now({true, false, std::nullopt});
    const auto op = *result.sections.at(0).operation_id;
    shoot.exec("UPDATE file_operations SET status = 'running' WHERE id = '" + op + "'");
    shoot.exec("UPDATE file_operation_items SET state = 'pending' WHERE operation_id = '" + op + "'");
    shoot.exec("UPDATE assets SET rotation_applied = 0");
    shoot.exec("UPDATE asset_files SET orientation = 6");
    ASSERT_TRUE(file_ops::write_exif_orientation(shoot.path("IMG_1.jpg").string(), 6, std::string("6")));
    write_exif_only(shoot.path("IMG_1.jpg"), 3);

    auto recovered = file_ops::FileOperationRecovery(shoot.db()).reconcile_interrupted_operations();
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(disk(), before);
    EXPECT_EQ(applied("a"), 0);
    EXPECT_EQ(plan_now().rotate.size(), 1u);
}

// A retried undo after a crash finds files at either side of its writes: a JPEG with only its
// EXIF back, a JPEG and a sidecar whose bytes are wholly back before the catalogue heard of it.
// Each counts as put back, and rotation_applied follows each file, so the next plan turns all.
TEST_F(Finishing, ARetriedUndoFinishesItsHalfWriteAndCountsAFileAlreadyBack) {
    photo("a", {{"IMG_1.jpg", jpeg_with_packet(6, "a")}}, "picked", 90, 0);
    photo("b", {{"IMG_2.jpg", jpeg_with(1)}}, "picked", 90, 0);
    const std::string sidecar =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
        "tiff:Orientation=\"1\"/>"
        "</rdf:RDF></x:xmpmeta>\n";
    photo("c", {{"IMG_3.CR2", "raw", FileRole::Raw}, {"IMG_3.xmp", sidecar, FileRole::Sidecar}}, "picked", 90,
          0);
    const auto before = disk();
    const auto result = run_now({true, false, std::nullopt});
    ASSERT_EQ(result.sections.at(0).done, 3u);

    write_exif_only(shoot.path("IMG_1.jpg"), 6);
    ASSERT_TRUE(file_ops::write_exif_orientation(shoot.path("IMG_2.jpg").string(), 1));
    corvane::test::write_file(shoot.path("IMG_3.xmp"), sidecar);
    auto undone = undo_run(shoot.db(), "s", result.run_id, std::nullopt);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ((*undone)[0].reverted, 3u);
    EXPECT_EQ((*undone)[0].failed, 0u) << ((*undone)[0].errors.empty() ? "" : (*undone)[0].errors[0]);
    EXPECT_EQ(disk(), before);
    for (const auto* id : {"a", "b", "c"})
        EXPECT_EQ(applied(id), 0) << id;
    EXPECT_EQ(plan_now().rotate.size(), 3u);
}

// A JPEG replaced by another picture after the finish is not the one turned: the undo writes
// nothing into it, says why, and leaves the photo to be undone once its file is back.
TEST_F(Finishing, AnUndoNeverWritesIntoAFileThatIsNotTheOneFinished) {
    photo("a", {{"IMG_1.jpg", jpeg_with_packet(1, "a")}}, "picked", 90, 0);
    const auto before = disk();
    const auto result = run_now({true, false, std::nullopt});
    ASSERT_EQ(result.sections.at(0).done, 1u);
    const auto turned = corvane::test::read_file(shoot.path("IMG_1.jpg"));
    const auto other = jpeg_with_packet(6, "another picture");
    corvane::test::write_file(shoot.path("IMG_1.jpg"), other);

    auto first = undo_run(shoot.db(), "s", result.run_id, std::nullopt);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ((*first)[0].reverted, 0u);
    ASSERT_EQ((*first)[0].failed, 1u);
    EXPECT_NE((*first)[0].errors.at(0).find("The file was changed after the fix; left as is"),
              std::string::npos)
        << (*first)[0].errors.at(0);
    EXPECT_EQ(corvane::test::read_file(shoot.path("IMG_1.jpg")), other);
    EXPECT_EQ(applied("a"), 90);

    corvane::test::write_file(shoot.path("IMG_1.jpg"), turned);
    auto second = undo_run(shoot.db(), "s", result.run_id, std::nullopt);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ((*second)[0].reverted, 1u);
    EXPECT_EQ(disk(), before);
    EXPECT_EQ(applied("a"), 0);
}

TEST_F(Finishing, ACancelInsideTheRenameStopsBeforeTheNextPhoto) {
    photo("c1", {{"IMG_0.jpg", jpeg_with(1)}}, "rejected");
    photo("k1", {{"IMG_1.jpg", jpeg_with(1)}});
    photo("k2", {{"IMG_2.jpg", jpeg_with(1)}});
    photo("k3", {{"IMG_3.jpg", jpeg_with(1)}});
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const auto result = run_now({false, true, session_names("Trip")}, cancel, [&](const FinishProgress& p) {
        if (p.section == Section::Rename) cancel->store(true);
    });
    ASSERT_EQ(result.sections.size(), 2u);
    EXPECT_EQ(result.sections[0].section, Section::Reject);
    EXPECT_EQ(result.sections[0].done, 1u);
    EXPECT_EQ(result.sections[1].section, Section::Rename);
    EXPECT_EQ(result.sections[1].done, 1u);
    EXPECT_EQ(result.sections[1].failed, 0u);
    EXPECT_EQ(result.sections[1].not_reached, 2u);
    EXPECT_TRUE(result.cancelled);
    EXPECT_TRUE(fs::exists(shoot.path("Trip_0001.jpg")));
    EXPECT_TRUE(fs::exists(shoot.path("IMG_2.jpg")));
    EXPECT_TRUE(fs::exists(shoot.path("IMG_3.jpg")));
}

// Other software must read what a finish wrote: the EXIF tag of each JPEG and the XMP sidecar of
// each RAW, as exiftool reads them.
TEST_F(Finishing, ExiftoolReadsTheWrittenOrientationsAndTheUndoRestoresEveryByte) {
    if (!corvane::test::tool_exists("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    struct Case {
        std::string id, file;
        FileRole role;
        uint32_t intent;
        std::string read_from;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a", "IMG_1.jpg", FileRole::Raster, 90, "IMG_1.jpg", "6"},
        {"b", "IMG_2.jpg", FileRole::Raster, 180, "IMG_2.jpg", "3"},
        {"c", "IMG_3.jpg", FileRole::Raster, 270, "IMG_3.jpg", "8"},
        {"d", "IMG_4.CR2", FileRole::Raw, 90, "IMG_4.xmp", "6"},
    };
    for (const auto& c : cases)
        photo(c.id, {{c.file, c.role == FileRole::Raw ? "raw" : jpeg_with(1), c.role}}, "picked", c.intent);
    // A sidecar another program wrote before, without an orientation.
    photo("e", {{"IMG_5.NEF", "raw", FileRole::Raw}}, "picked", 270);
    corvane::test::write_file(
        shoot.path("IMG_5.xmp"),
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
        "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
        "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"3\"/></rdf:RDF></x:xmpmeta>\n");
    const auto before = disk();
    const auto result = run_now({true, false, std::nullopt});
    ASSERT_EQ(result.sections.size(), 1u);
    EXPECT_EQ(result.sections[0].done, 5u);
    auto read = [&](const std::string& name) {
        auto out =
            corvane::test::run_program({"exiftool", "-s3", "-Orientation", "-n", shoot.path(name).string()});
        return out ? std::string(text::trim(*out)) : std::string("(exiftool failed)");
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(c.read_from), c.expected) << c.read_from;
    EXPECT_EQ(read("IMG_5.xmp"), "8");
    auto rating =
        corvane::test::run_program({"exiftool", "-s3", "-XMP:Rating", shoot.path("IMG_5.xmp").string()});
    ASSERT_TRUE(rating);
    EXPECT_EQ(text::trim(*rating), "3");

    ASSERT_TRUE(undo_run(shoot.db(), "s", result.run_id, std::nullopt));
    EXPECT_EQ(disk(), before);
}

// A real photo whose XMP packet repeats its EXIF orientation (opencv-doc's squirrel), and a RAW
// whose sidecar keeps an old value in a comment before the real one: every place a program may
// take the orientation from says the turn, and the undo gives back every byte.
TEST_F(Finishing, EveryPlaceTheOrientationIsReadFromIsTurnedAndTheUndoRestoresIt) {
    const fs::path squirrel = "/usr/share/doc/opencv-doc/examples/data/squirrel_cls.jpg";
    if (!corvane::test::tool_exists("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    if (!fs::exists(squirrel)) GTEST_SKIP() << "opencv-doc's squirrel_cls.jpg is not installed";
    photo("q", {{"IMG_1.jpg", corvane::test::read_file(squirrel)}}, "picked", 270);
    photo("r", {{"IMG_2.CR2", "raw", FileRole::Raw}}, "picked", 90);
    corvane::test::write_file(
        shoot.path("IMG_2.xmp"),
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
        "<!-- before the last edit: tiff:Orientation=\"1\" -->\n"
        "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        " <rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"\n"
        "   tiff:Orientation=\"6\"/>\n"
        "</rdf:RDF>\n"
        "</x:xmpmeta>\n");
    const auto before = disk();
    const auto result = run_now({true, false, std::nullopt});
    ASSERT_EQ(result.sections.size(), 1u);
    EXPECT_EQ(result.sections[0].done, 2u);
    auto read = [&](const std::string& name, const std::string& tag) {
        auto out = corvane::test::run_program({"exiftool", "-s3", "-n", tag, shoot.path(name).string()});
        return out ? std::string(text::trim(*out)) : std::string("(exiftool failed)");
    };
    EXPECT_EQ(read("IMG_1.jpg", "-IFD0:Orientation"), "8");
    EXPECT_EQ(read("IMG_1.jpg", "-XMP-tiff:Orientation"), "8");
    EXPECT_EQ(fs::file_size(shoot.path("IMG_1.jpg")), fs::file_size(squirrel));
    EXPECT_EQ(read("IMG_2.xmp", "-XMP-tiff:Orientation"), "3");

    ASSERT_TRUE(undo_run(shoot.db(), "s", result.run_id, std::nullopt));
    EXPECT_EQ(disk(), before);
}

// A crash after a photo's files were changed but before the transaction that completes it: the
// journal still says pending. Recovery reads the files, completes the photo with the catalogue
// writes it would have had (the turn in rotation_applied included), and removes the sidecar's
// temporary; a photo changed only in part is put back instead.
TEST_F(Finishing, RecoveryCompletesATurnThatReachedEveryFileAndPutsBackAPartOne) {
    photo("j", {{"IMG_1.jpg", jpeg_with(1)}}, "picked", 90, 0);
    photo("r", {{"IMG_2.CR2", "raw", FileRole::Raw}}, "picked", 90, 0);
    photo("p", {{"IMG_3.jpg", jpeg_with(1)}, {"IMG_3.NEF", "raw", FileRole::Raw}}, "picked", 180, 0);
    const auto before = disk();
    const auto result = run_now({true, false, std::nullopt});
    ASSERT_EQ(result.sections.size(), 1u);
    const std::string op = *result.sections[0].operation_id;
    // Back to the moment before the completing transactions: items pending, nothing recorded.
    shoot.exec("UPDATE file_operations SET status = 'running' WHERE id = '" + op + "'");
    shoot.exec("UPDATE file_operation_items SET state = 'pending' WHERE operation_id = '" + op + "'");
    shoot.exec("UPDATE assets SET rotation_applied = 0");
    shoot.exec("UPDATE asset_files SET orientation = 1");
    shoot.exec("DELETE FROM asset_files WHERE file_role = 'sidecar'");
    // p's sidecar was never written: only its JPEG turned before the crash.
    fs::remove(shoot.path("IMG_3.xmp"));
    const auto partial = file_ops::xmp::temporary_path(shoot.path("IMG_3.xmp"));
    corvane::test::write_file(partial, "partial");

    auto recovered = file_ops::FileOperationRecovery(shoot.db()).reconcile_interrupted_operations();
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(recovered->inspected, 1u);
    EXPECT_EQ(recovered->orphan_cleaned, 1u);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(applied("j"), 90);
    EXPECT_EQ(applied("r"), 90);
    EXPECT_EQ(applied("p"), 0);
    EXPECT_EQ(number("SELECT orientation FROM asset_files WHERE asset_id = 'j'"), 6);
    EXPECT_EQ(number("SELECT COUNT(*) FROM asset_files WHERE asset_id = 'r' AND file_role = 'sidecar'"), 1);
    EXPECT_EQ(number("SELECT orientation FROM asset_files WHERE asset_id = 'r' AND file_role = 'raw'"), 6);
    EXPECT_EQ(file_ops::read_orientation_tag(shoot.path("IMG_3.jpg").string()), 1);
    EXPECT_EQ(disk()["IMG_3.jpg"], before.at("IMG_3.jpg"));
    EXPECT_EQ(shoot.operation(op).status, model::FileOperationStatus::Recoverable);
    // The next plan turns only the photo that was put back.
    const auto next = plan_now();
    ASSERT_EQ(next.rotate.size(), 1u);
    EXPECT_EQ(next.rotate[0].asset_id, "p");
}

namespace {

const char* kSidecarWithoutTurn =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"3\"/></rdf:RDF></x:xmpmeta>\n";

std::string words(const std::vector<Section>& order) {
    std::string out;
    for (const auto s : order)
        out += std::string(out.empty() ? "" : "_") + std::string(to_word(s));
    return out;
}

// One run with every section, then each section undone alone in the order given.
class UndoInAnyOrder : public Finishing, public ::testing::WithParamInterface<std::vector<Section>> {};

}  // namespace

// A run turns, moves aside, restores and renames: a turned photo is later renamed (and one also
// restored from Rejected/), so the files its turns wrote lie elsewhere when the turns are undone;
// a sidecar the turn created or changed is renamed with its RAW and is then removed or changed
// back by the undo of the turn. Whatever the order, every section comes back whole.
TEST_P(UndoInAnyOrder, EachSectionTakesBackAllOfItsFiles) {
    photo("a", {{"IMG_1.jpg", jpeg_with(1)}}, "picked", 90);
    photo("b", {{"IMG_2.CR2", "raw bytes", FileRole::Raw}}, "picked", 180);
    photo("c", {{"IMG_3.NEF", "raw", FileRole::Raw}, {"IMG_3.xmp", kSidecarWithoutTurn, FileRole::Sidecar}},
          "picked", 270);
    photo("d", {{"IMG_4.jpg", jpeg_with(1)}}, "rejected");
    photo("e", {{"Rejected/IMG_5.jpg", jpeg_with(1)}}, "picked", 90);
    const auto before = disk();
    std::map<std::string, std::vector<std::string>> paths;
    for (const char* id : {"a", "b", "c", "d", "e"})
        paths[id] = shoot.catalogue_paths(id);

    const auto result = run_now({true, true, session_names("Trip")});
    ASSERT_EQ(result.sections.size(), 4u);
    for (const auto& s : result.sections)
        ASSERT_EQ(s.failed, 0u) << to_word(s.section);
    ASSERT_EQ(file_ops::read_orientation_tag(shoot.path("Trip_0004.jpg").string()), 6);

    for (const auto section : GetParam()) {
        auto undone = undo_run(shoot.db(), "s", result.run_id, section);
        ASSERT_TRUE(undone) << to_word(section) << ": " << undone.error().text();
        ASSERT_EQ(undone->size(), 1u);
        EXPECT_EQ((*undone)[0].failed, 0u)
            << to_word(section) << ": " << ((*undone)[0].errors.empty() ? "" : (*undone)[0].errors[0]);
        EXPECT_GT((*undone)[0].reverted, 0u) << to_word(section);
        if (section == Section::Rotate) {
            for (const char* id : {"a", "b", "c", "e"})
                EXPECT_EQ(applied(id), 0) << id;
        }
    }
    EXPECT_EQ(disk(), before);
    for (const auto& [id, was] : paths)
        EXPECT_EQ(shoot.catalogue_paths(id), was) << id;
    EXPECT_EQ(number("SELECT COUNT(*) FROM asset_files WHERE file_role = 'sidecar'"), 1);
    EXPECT_EQ(plan_now().rotate.size(), 4u);
    auto again = undo_run(shoot.db(), "s", result.run_id, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Nothing of this Finish is left to undo");
}

INSTANTIATE_TEST_SUITE_P(
    Finishing, UndoInAnyOrder,
    ::testing::Values(
        std::vector<Section>{Section::Rotate, Section::Rename, Section::Restore, Section::Reject},
        std::vector<Section>{Section::Rename, Section::Rotate, Section::Reject, Section::Restore},
        std::vector<Section>{Section::Reject, Section::Rename, Section::Restore, Section::Rotate},
        std::vector<Section>{Section::Rename, Section::Restore, Section::Rotate, Section::Reject},
        std::vector<Section>{Section::Restore, Section::Rotate, Section::Reject, Section::Rename},
        std::vector<Section>{Section::Restore, Section::Rename, Section::Reject, Section::Rotate}),
    [](const ::testing::TestParamInfo<std::vector<Section>>& order) { return words(order.param); });

// A turn that failed for every photo has nothing on disk to take back: "Undo all" takes back the
// other sections and succeeds, and the failure's reason is the journal's.
TEST_F(Finishing, UndoAllAfterATurnThatFailedTakesBackTheRestAndSaysWhy) {
    photo("a", {{"IMG_1.jpg", jpeg({exif_segment(tiff(true, {short_entry(256, 64), short_entry(274, 0)}))})}},
          "picked", 90);
    // The sidecar cannot be read: the JPEG beside it is not turned either, and the sidecar says why.
    photo("g",
          {{"IMG_7.jpg", jpeg_with(1)},
           {"IMG_7.CR2", "raw", FileRole::Raw},
           {"IMG_7.xmp", std::string("\xff\xfe\xfd", 3), FileRole::Sidecar}},
          "picked", 90);
    photo("d", {{"IMG_4.jpg", jpeg_with(1)}}, "rejected");
    const auto before = disk();
    const auto result = run_now({true, true, std::nullopt});
    ASSERT_EQ(result.sections.size(), 2u);
    const auto& turns = result.sections[0];
    EXPECT_EQ(turns.done, 0u);
    EXPECT_EQ(turns.failed, 2u);
    ASSERT_EQ(turns.failures.size(), 2u);
    EXPECT_EQ(turns.failures[0], (SectionFailure{"IMG_1.jpg", "File has no EXIF orientation tag to update"}));
    EXPECT_EQ(turns.failures[1].filename, "IMG_7.xmp");
    EXPECT_NE(turns.failures[1].message, "Not turned: another file of this photo cannot be turned");
    nlohmann::ordered_json shown = result;
    EXPECT_EQ(shown["sections"][0]["failures"][0]["message"], "File has no EXIF orientation tag to update");

    auto undone = undo_run(shoot.db(), "s", result.run_id, std::nullopt);
    ASSERT_TRUE(undone) << undone.error().text();
    ASSERT_EQ(undone->size(), 2u);
    EXPECT_EQ((*undone)[0].section, Section::Reject);
    EXPECT_EQ((*undone)[0].reverted, 1u);
    EXPECT_EQ((*undone)[1].section, Section::Rotate);
    EXPECT_EQ((*undone)[1].reverted, 0u);
    EXPECT_EQ((*undone)[1].failed, 0u);
    EXPECT_EQ(disk(), before);
    auto again = undo_run(shoot.db(), "s", result.run_id, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Nothing of this Finish is left to undo");
}

// The Rejected folder goes with the undo only when the finish made it and nothing else is in it.
TEST_F(Finishing, AnUndoRemovesTheRejectedFolderOnlyWhenTheFinishMadeItAndItIsEmpty) {
    struct Case {
        const char* name;
        bool there_before;
        bool file_added_after;
        bool left;
    };
    const Case cases[] = {
        {"made by the finish", false, false, false},
        {"there before", true, false, true},
        {"holding the photographer's file", false, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "r" + std::to_string(n++);
        photo(id, {{id + ".jpg", jpeg_with(1)}}, "rejected");
        if (c.there_before) fs::create_directories(shoot.path("Rejected"));
        const auto result = run_now({false, true, std::nullopt});
        ASSERT_EQ(result.sections.size(), 1u) << c.name;
        if (c.file_added_after) corvane::test::write_file(shoot.path("Rejected/notes.txt"), "mine");
        ASSERT_TRUE(undo_run(shoot.db(), "s", result.run_id, std::nullopt)) << c.name;
        EXPECT_TRUE(fs::exists(shoot.path(id + ".jpg"))) << c.name;
        EXPECT_EQ(fs::exists(shoot.path("Rejected")), c.left) << c.name;
        fs::remove_all(shoot.path("Rejected"));
        shoot.exec("UPDATE assets SET selection_state = 'picked' WHERE id = '" + id + "'");
    }
}

// Without moving, a photo that is no longer rejected but still lies in Rejected/ is renamed where
// it lies; the plan, shown before the choice to move is made, names it for the kept place.
TEST_F(Finishing, ARenameWithoutMovingRenamesAPhotoInRejectedWhereItLies) {
    photo("a", {{"IMG_1.jpg", jpeg_with(1)}});
    photo("e", {{"Rejected/IMG_5.jpg", jpeg_with(1)}});
    ASSERT_EQ(plan_now(session_names("Trip")).rename.size(), 2u);
    const auto result = run_now({false, false, session_names("Trip")});
    ASSERT_EQ(result.sections.size(), 1u);
    EXPECT_EQ(result.sections[0].done, 2u);
    EXPECT_EQ(result.sections[0].failed, 0u);
    EXPECT_TRUE(result.sections[0].failures.empty());
    EXPECT_TRUE(fs::exists(shoot.path("Trip_0001.jpg")));
    EXPECT_TRUE(fs::exists(shoot.path("Rejected/Trip_0002.jpg")));
    EXPECT_EQ(shoot.catalogue_paths("e"),
              std::vector<std::string>{shoot.path("Rejected/Trip_0002.jpg").string()});
    ASSERT_TRUE(undo_run(shoot.db(), "s", result.run_id, std::nullopt));
    EXPECT_TRUE(fs::exists(shoot.path("Rejected/IMG_5.jpg")));
}

struct SharedFileCase {
    const char* name;
    uint32_t first;
    uint32_t second;
    std::vector<std::string> refused;
};
class SharedFile : public Finishing, public ::testing::WithParamInterface<SharedFileCase> {};

// A real JPEG under two names (link(2)) is two photos of one file: a turn of one would turn both,
// each with its own turn in the catalogue. The plan refuses every such turn with its reason, the
// run refuses what the plan refuses, the file keeps what the plan says, and the next plan asks
// the same and no more; another photo of the shoot is turned as before.
TEST_P(SharedFile, APhotoSharingItsFileWithAnotherIsNotTurnedAndThePlanSaysWhy) {
    const fs::path squirrel = "/usr/share/doc/opencv-doc/examples/data/squirrel_cls.jpg";
    if (!fs::exists(squirrel)) GTEST_SKIP() << "opencv-doc's squirrel_cls.jpg is not installed";
    const auto& c = GetParam();
    const auto bytes = corvane::test::read_file(squirrel);
    photo("a", {{"IMG_1.jpg", bytes}}, "picked", c.first);
    photo("b", {{"IMG_2.jpg", ""}}, "picked", c.second);
    ASSERT_EQ(::unlink(shoot.path("IMG_2.jpg").c_str()), 0);
    ASSERT_EQ(::link(shoot.path("IMG_1.jpg").c_str(), shoot.path("IMG_2.jpg").c_str()), 0);
    photo("c", {{"IMG_3.jpg", jpeg_with(1)}}, "picked", 90);

    const auto planned = plan_now();
    ASSERT_EQ(planned.rotate.size(), 1u);
    EXPECT_EQ(planned.rotate[0].asset_id, "c");
    std::vector<std::string> refused;
    for (const auto& r : planned.rotate_refused) {
        refused.push_back(r.asset_id);
        const std::string other = r.asset_id == "a" ? "IMG_2.jpg" : "IMG_1.jpg";
        EXPECT_EQ(r.message,
                  "This file is also photo " + other + " of this shoot: turning one would turn both");
    }
    EXPECT_EQ(refused, c.refused);

    const auto result = run_now({true, false, std::nullopt});
    ASSERT_EQ(result.sections.size(), 1u);
    EXPECT_EQ(result.sections[0].done, 1u);
    EXPECT_EQ(result.sections[0].failed, 0u);
    EXPECT_EQ(corvane::test::read_file(shoot.path("IMG_1.jpg")), bytes);
    EXPECT_EQ(file_ops::read_orientation_tag(shoot.path("IMG_3.jpg").string()), 6);
    EXPECT_EQ(applied("a"), 0);
    EXPECT_EQ(applied("b"), 0);
    EXPECT_EQ(applied("c"), 90);
    const auto next = plan_now();
    EXPECT_TRUE(next.rotate.empty());
    EXPECT_EQ(next.rotate_refused, planned.rotate_refused);

    // Asked directly, the turns refuse it too, with the reason in the journal.
    auto direct = file_ops::apply_rotations(shoot.db(), std::string("s"), {{c.refused.front(), 90}}, {});
    ASSERT_TRUE(direct) << direct.error().text();
    EXPECT_TRUE(direct->turned.empty());
    EXPECT_EQ(corvane::test::read_file(shoot.path("IMG_1.jpg")), bytes);
    EXPECT_EQ(number("SELECT COUNT(*) FROM file_operation_items WHERE operation_id = '" +
                     direct->operation_id.value_or("") +
                     "' AND state = 'failed' AND error_message LIKE 'This file is also photo %'"),
              1);
}

INSTANTIATE_TEST_SUITE_P(Turns, SharedFile,
                         ::testing::Values(SharedFileCase{"same", 90, 90, {"a", "b"}},
                                           SharedFileCase{"different", 90, 180, {"a", "b"}},
                                           SharedFileCase{"one_only", 0, 270, {"b"}}),
                         [](const ::testing::TestParamInfo<SharedFileCase>& one) { return one.param.name; });

// The reject's move and the rename each change one name of a file two photos share: each photo's
// name is moved or renamed once, the other stays, and the undo gives both names back.
TEST_F(Finishing, AFileUnderTwoNamesIsMovedAndRenamedOneNameAtATime) {
    photo("a", {{"IMG_1.jpg", jpeg_with(1)}}, "rejected");
    photo("b", {{"IMG_2.jpg", ""}}, "picked");
    ASSERT_EQ(::unlink(shoot.path("IMG_2.jpg").c_str()), 0);
    ASSERT_EQ(::link(shoot.path("IMG_1.jpg").c_str(), shoot.path("IMG_2.jpg").c_str()), 0);
    const auto before = disk();

    const auto result = run_now({false, true, session_names("Trip")});
    for (const auto& section : result.sections) {
        EXPECT_EQ(section.done, 1u) << to_word(section.section);
        EXPECT_EQ(section.failed + section.not_reached, 0u) << to_word(section.section);
    }
    const auto moved = shoot.catalogue_paths("a").at(0);
    const auto renamed = shoot.catalogue_paths("b").at(0);
    EXPECT_EQ(fs::path(moved).parent_path(), shoot.path("Rejected"));
    EXPECT_NE(renamed, shoot.path("IMG_2.jpg").string());
    EXPECT_TRUE(fs::equivalent(moved, renamed));
    EXPECT_EQ(fs::hard_link_count(moved), 2u);
    EXPECT_EQ(disk().size(), 2u);

    ASSERT_TRUE(undo_run(shoot.db(), "s", result.run_id, std::nullopt));
    EXPECT_EQ(disk(), before);
    EXPECT_TRUE(fs::equivalent(shoot.path("IMG_1.jpg"), shoot.path("IMG_2.jpg")));
}
