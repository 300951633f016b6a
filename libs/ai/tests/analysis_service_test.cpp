/*
 * Checks the analysis service and its worker pool against a temporary catalogue and a fake vision.
 * A fixture creates the photos, a service built from it runs a job, and the assertions read the
 * resulting rows back through SQL or look at the collected progress events. The fake is shared
 * between fixture and service, so a test sets failures, turns or a cancel point on it before the
 * run. Where batch sizes or the moment of a cancelled analysis matter, the test controls the clock
 * or uses one worker.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "corvane/ai/service.hpp"
#include "corvane/ai/vision.hpp"
#include "corvane/ai/worker_pool.hpp"
#include "corvane/core/db/repository/ai_analysis_repository.hpp"
#include "corvane/core/db/repository/asset_repository.hpp"
#include "corvane/core/db/repository/job_repository.hpp"
#include "corvane/core/db/repository/session_repository.hpp"
#include "corvane/core/log.hpp"
#include "corvane/image/image.hpp"
#include "fake_vision.hpp"
#include "support.hpp"

namespace corvane::ai {
namespace {

using test::FakeVision;
using test::photo_bytes;

using core::db::Connection;
using core::model::AiAnalysisProgress;
using core::model::AiAnalysisStatus;

std::string write_photo(const test::TempDir& dir, const std::string& name, uint32_t w, uint32_t h) {
    return dir.write(name, photo_bytes(w, h));
}

// A catalogue with one session of photos and the fake that analyses them. `ids` lists the photos
// in the order they were added and is what the jobs are given.
struct Shoot {
    test::Catalogue cat;
    std::shared_ptr<FakeVision> vision = std::make_shared<FakeVision>();
    std::vector<std::string> ids;
    std::string session = "shoot-1";

    // `count` photos of 40 x 30 pixels, p000, p001, ..., in one shoot.
    explicit Shoot(size_t count, uint32_t w = 40, uint32_t h = 30) {
        EXPECT_TRUE(test::add_folder_shoot(*cat.db, session, cat.dir.str()).ok());
        const auto bytes = photo_bytes(w, h);
        for (size_t i = 0; i < count; ++i) {
            char id[32];
            // Padding to three digits makes text order match numeric order. The same id names the
            // file, p000.png for p000, which the progress test relies on.
            std::snprintf(id, sizeof id, "p%03zu", i);
            add_photo(id, cat.dir.write(std::string(id) + ".png", bytes), static_cast<int64_t>(i + 1));
        }
    }
    // Creates the asset and its membership of the session through one connection. A failed ASSERT
    // returns from this function alone, so the id is not listed and the calling test goes on.
    void add_photo(const std::string& id, const std::string& path, int64_t created_at) {
        const auto photo = test::sample_asset(id, created_at, path);
        auto made = cat.db->with_conn([&](Connection& c) -> core::Status {
            CV_TRY(core::db::AssetRepository::create_asset(c, photo.asset, photo.files));
            return core::db::SessionRepository::add_assets_to_session(c, session, {id});
        });
        ASSERT_TRUE(made.ok()) << made.error().text() << made.error().details.value_or("");
        ids.push_back(id);
    }
    // The service works on the fixture's own catalogue and fake, so rows it writes can be queried
    // here. One worker makes the order of analysis predictable.
    AiAnalysisService service(uint32_t workers = 3) { return AiAnalysisService(cat.db, vision, workers); }

    // Reads the first column of the first row, with `bound` as parameter ?1 when it is not empty.
    // A query that fails or finds no row fails the test and yields T{}, so the test still goes on
    // to its own comparison.
    template <class T>
    T scalar(const std::string& sql, const std::string& bound = "") {
        auto value = cat.db->with_read([&](Connection& c) -> core::Result<T> {
            CV_ASSIGN(auto stmt, c.prepare(sql));
            if (!bound.empty()) stmt.bind(1, bound);
            CV_ASSIGN(const bool found, stmt.step());
            if (!found) return core::AppError::make(core::AppErrorCode::NotFound, "no row");
            if constexpr (std::is_same_v<T, std::string>) {
                return stmt.row().text(0);
            } else {
                return static_cast<T>(stmt.row().i64(0));
            }
        });
        EXPECT_TRUE(value.ok()) << sql << ": " << value.error().text();
        return value.ok() ? *value : T{};
    }
    int64_t count(const std::string& sql, const std::string& bound = "") {
        return scalar<int64_t>(sql, bound);
    }
};

// Collects progress in the order it is emitted. The emitter keeps a pointer to this object, so the
// object has to outlive the job. The vector has no lock, which holds as long as the events come
// from one thread; `thread` remembers the sender of the last one.
struct Events {
    std::vector<AiAnalysisProgress> all;
    std::thread::id thread;
    ProgressEmitter emitter() {
        return [this](const AiAnalysisProgress& p) {
            thread = std::this_thread::get_id();
            all.push_back(p);
        };
    }
};

// ---- The worker pool ------------------------------------------------------------------------------------

TEST(WorkerPool, StartsNoMoreWorkersThanItemsAndAtLeastOne) {
    // With no items one worker still starts, and a request for 0 workers is raised to 1; otherwise
    // the smaller of the two numbers wins.
    struct Case {
        size_t workers, items, started;
    };
    for (const auto& c :
         std::vector<Case>{{3, 2, 2}, {3, 0, 1}, {0, 5, 1}, {3, 100, 3}, {8, 8, 8}, {1, 1, 1}})
        EXPECT_EQ(pool_worker_count(c.workers, c.items), c.started) << c.workers << " " << c.items;
}

TEST(WorkerPool, ComputesEveryItemOnceAndConsumesOnTheCallingThread) {
    std::vector<int> items(200);
    for (int i = 0; i < 200; ++i)
        items[i] = i;
    std::atomic<bool> cancel{false};
    // A multiset, so an item consumed twice would show as a difference and not vanish into the
    // set.
    std::multiset<int> consumed;
    std::set<std::thread::id> consumers, workers;
    std::mutex m;
    auto status = run_parallel(
        std::span<const int>(items), 3, cancel,
        [&](const int& i) {
            // Workers run this at the same time, so the shared set needs the lock; the consume
            // callback below touches its sets without one because it runs on the calling thread
            // alone.
            std::lock_guard lock(m);
            workers.insert(std::this_thread::get_id());
            return i * 2;
        },
        [&](const int& item, int doubled) -> core::Status {
            EXPECT_EQ(doubled, item * 2);
            consumed.insert(item);
            consumers.insert(std::this_thread::get_id());
            return core::ok();
        });
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(consumed, std::multiset<int>(items.begin(), items.end()));
    EXPECT_EQ(consumers, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(workers.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPool, FirstConsumeErrorIsReturnedAndLaterResultsAreDroppedUnread) {
    std::vector<int> items(1000);
    for (int i = 0; i < 1000; ++i)
        items[i] = i;
    std::atomic<bool> cancel{false};
    int consumed = 0;
    auto status = run_parallel(
        std::span<const int>(items), 3, cancel, [](const int& i) { return i; },
        [&](const int&, int) -> core::Status {
            // The third call fails. The count staying at 3 shows that results computed by then or
            // later are not handed over.
            if (++consumed < 3) return core::ok();
            return core::AppError::make(core::AppErrorCode::DatabaseError, "disk said no");
        });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "disk said no");
    EXPECT_EQ(consumed, 3);
}

// The pool reports ok although no item was consumed, so a caller has to look at the flag to tell a
// cancelled run from a finished one.
TEST(WorkerPool, CancelBeforeTheStartTakesNothing) {
    std::vector<int> items(10, 1);
    std::atomic<bool> cancel{true};
    int consumed = 0;
    auto status = run_parallel(
        std::span<const int>(items), 3, cancel, [](const int& i) { return i; },
        [&](const int&, int) -> core::Status {
            ++consumed;
            return core::ok();
        });
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(consumed, 0);
}

// An exception leaving a thread's function would end the process, so the pool has to catch it on
// the worker and hand its text to the caller as an error.
TEST(WorkerPool, AWorkFunctionThatThrowsEndsThePoolWithAnInternalError) {
    std::vector<int> items(50, 1);
    std::atomic<bool> cancel{false};
    auto status = run_parallel(
        std::span<const int>(items), 2, cancel,
        [](const int&) -> int { throw std::runtime_error("decoder exploded"); },
        [](const int&, int) -> core::Status { return core::ok(); });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, core::AppErrorCode::InternalError);
    EXPECT_NE(status.error().message.find("decoder exploded"), std::string::npos);
}

// ---- Choosing the file ----------------------------------------------------------------------------------

TEST(SelectBestAnalysisFile, RasterThenAnyButSidecarThenTheFirst) {
    using core::model::FileRole;
    // Order in the list does not decide between roles: the raster wins although it comes second,
    // and a sidecar is chosen just when nothing else is there. Of two sidecars the first is taken,
    // and no files gives no choice.
    struct Case {
        std::vector<std::pair<FileRole, std::string>> files;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {{{FileRole::Raw, "a.cr2"}, {FileRole::Raster, "a.jpg"}}, "a.jpg"},
        {{{FileRole::Sidecar, "a.xmp"}, {FileRole::Raw, "a.cr2"}}, "a.cr2"},
        {{{FileRole::Sidecar, "a.xmp"}, {FileRole::Sidecar, "b.xmp"}}, "a.xmp"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        core::model::AssetWithFiles photo;
        for (const auto& [role, path] : c.files) {
            core::model::AssetFile f;
            f.file_role = role;
            f.file_path = path;
            // Set on each file so the check below can tell that the orientation travels with the
            // path.
            f.orientation = 6;
            photo.files.push_back(f);
        }
        const auto chosen = select_best_analysis_file(photo);
        EXPECT_EQ(chosen ? std::optional<std::string>(chosen->path) : std::nullopt, c.chosen);
        if (chosen) {
            EXPECT_EQ(chosen->orientation, 6u);
        }
    }
}

// ---- Batching -------------------------------------------------------------------------------------------

TEST(Batching, DueAtSixteenEntriesOrAfterAQuarterSecond) {
    using std::chrono::milliseconds;
    // The first row sits just below both limits and the next two reach one limit each, so either
    // is enough and both are inclusive. An empty buffer is not due at 0 ms.
    struct Case {
        size_t buffered;
        milliseconds since;
        bool due;
    };
    for (const auto& c : std::vector<Case>{{15, milliseconds(249), false},
                                           {16, milliseconds(0), true},
                                           {1, milliseconds(250), true},
                                           {0, milliseconds(0), false},
                                           {40, milliseconds(1), true}})
        EXPECT_EQ(batch_due(c.buffered, c.since), c.due) << c.buffered << " " << c.since.count();
}

// What the job row's processed count was when each photo's progress event went out: it moves
// only when a batch is written.
std::vector<int64_t> written_at_each_event(Shoot& s, AiAnalysisService& service) {
    // Read inside the callback, while the job is still running, so the values show what was in the
    // database at that moment. The closing event names no photo and is left out, which is why a
    // write after the last photo does not appear here.
    std::vector<int64_t> written;
    std::atomic<bool> cancel{false};
    std::string job;
    auto summary = service.analyze_assets_by_ids(s.ids, cancel, [&](const AiAnalysisProgress& p) {
        if (!p.current_asset_id) return;
        written.push_back(s.count("SELECT processed_items FROM jobs WHERE id = ?1", p.job_id));
    });
    EXPECT_TRUE(summary.ok());
    return written;
}

TEST(Batching, FortyQuickResultsAreWrittenAsSixteenSixteenAndEight) {
    Shoot s(40);
    auto service = s.service(1);
    // A clock that stands still rules out the quarter-second limit, leaving the count of 16 as the
    // one trigger before the end of the job.
    const auto frozen = std::chrono::steady_clock::now();
    service.set_clock([frozen] { return frozen; });
    const auto written = written_at_each_event(s, service);
    ASSERT_EQ(written.size(), 40u);
    for (size_t i = 0; i < 40; ++i) {
        // At i = 15 the count is already 16, so the batch is written before the event of the photo
        // that filled it. The last 8 reach the row after photo 40's event, as the total below
        // shows.
        const int64_t expected = i + 1 >= 32 ? 32 : i + 1 >= 16 ? 16 : 0;
        EXPECT_EQ(written[i], expected) << "after photo " << i + 1;
    }
    EXPECT_EQ(s.count("SELECT processed_items FROM jobs"), 40);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM asset_ai_analysis WHERE status = 'completed'"), 40);
}

TEST(Batching, AQuarterSecondWithoutAWriteWritesWhatWaits) {
    Shoot s(5);
    auto service = s.service(1);
    // Each reading of the clock is 100 ms after the one before, and the write's own reading counts:
    // the third result after the start sees 300 ms, writes 3; the two after it see 100 and 200.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    // The clock advances on being read, so a further reading anywhere in the service would bring
    // the write forward and change the expected list.
    service.set_clock([now] { return *now += std::chrono::milliseconds(100); });
    const auto written = written_at_each_event(s, service);
    // The third photo's event already sees its own batch written. Photos 4 and 5 wait for the
    // write at the end of the job, which comes after the last event recorded here.
    EXPECT_EQ(written, (std::vector<int64_t>{0, 0, 3, 3, 3}));
}

TEST(Batching, EveryBatchWriteIsReportedWithItsEntriesOnTheWritingThread) {
    Shoot s(40);
    // Three workers leave the sizes at 16, 16 and 8, because results are gathered and written on
    // the calling thread whichever thread computed them.
    auto service = s.service(3);
    const auto frozen = std::chrono::steady_clock::now();
    service.set_clock([frozen] { return frozen; });
    std::vector<BatchWrite> writes;
    std::set<std::thread::id> threads;
    service.set_batch_observer([&](const BatchWrite& w) {
        writes.push_back(w);
        threads.insert(std::this_thread::get_id());
    });
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(service.analyze_assets_by_ids(s.ids, cancel, {}).ok());
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].entries, 16u);
    EXPECT_EQ(writes[1].entries, 16u);
    EXPECT_EQ(writes[2].entries, 8u);
    for (const auto& w : writes)
        EXPECT_TRUE(w.written);
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});

    // A batch that cannot be written is reported too: it held the writer all the same.
    writes.clear();
    // Handed to the writer directly, with a job id that has no row, so recording the progress
    // fails and the observer must see `written` as false.
    std::vector<Unwritten> buffer{FailedPhoto{"p000", "x"}, FailedPhoto{"p001", "y"}};
    ASSERT_FALSE(service.write_results(std::string("no-such-job"), buffer, 2).ok());
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].entries, 2u);
    EXPECT_FALSE(writes[0].written);
}

// ---- Writing a batch ------------------------------------------------------------------------------------

AssetOutcome analysed(const std::string& id) {
    // A small completed result for one photo, ready to be put in a buffer. Its label gives it
    // something to store beyond the analysis row itself.
    AssetOutcome out;
    out.record.asset_id = id;
    out.record.provider = "fake_vision";
    out.record.model = "fake_model";
    out.record.model_version = "fake_1";
    out.record.status = AiAnalysisStatus::Completed;
    out.record.sharpness_score = 10;
    out.labels = {{"wide", 1.0f}};
    return out;
}

TEST(WriteResults, APhotoWhoseRowsFailIsRolledBackAloneAndTheBatchIsKept) {
    Shoot s(3);
    auto service = s.service();
    // A NaN in the vector is what the store refuses. Since the failure comes after the analysis
    // row was inserted, an absent row for p001 proves a rollback and not just a skipped write.
    auto bad = analysed("p001");
    // Its analysis row is written first; the vector that cannot be stored then fails the photo.
    bad.search_outcome = SearchOutcome{"m", {std::nanf("")}, {}, 1};
    std::vector<Unwritten> buffer{analysed("p000"), bad, FailedPhoto{"p002", "[INTERNAL_ERROR]: broken"}};
    std::vector<std::string> warned;
    // The observer is global and captures a local by reference, so it has to be taken off before
    // the test ends.
    core::log::set_observer([&](const core::log::Record& r) {
        if (r.message == "Could not save the analysis of a photo") warned.push_back(r.fields[0].value);
    });
    // No job id is passed, so no job progress is involved and the outcome depends on the photos
    // alone.
    ASSERT_TRUE(service.write_results(std::nullopt, buffer, 0).ok());
    core::log::set_observer({});
    // The refused photo leaves the buffer as well: it is logged, not kept for another try.
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(warned, std::vector<std::string>{"p001"});
    EXPECT_EQ(
        s.count("SELECT COUNT(*) FROM asset_ai_analysis WHERE asset_id = 'p000' AND status = 'completed'"),
        1);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM asset_ai_analysis WHERE asset_id = 'p001'"), 0);
    // A photo whose analysis failed earlier is written with its reason, even beside one that was
    // rolled back.
    EXPECT_EQ(s.scalar<std::string>("SELECT error_message FROM asset_ai_analysis WHERE asset_id = 'p002'"),
              "[INTERNAL_ERROR]: broken");
}

TEST(WriteResults, ABatchThatCannotBeWrittenKeepsItsBufferAndWritesNothing) {
    Shoot s(2);
    auto service = s.service();
    std::vector<Unwritten> buffer{analysed("p000"), analysed("p001")};
    // The job's progress cannot be recorded for a job that does not exist: the whole batch fails.
    auto status = service.write_results(std::string("no-such-job"), buffer, 2);
    ASSERT_FALSE(status.ok());
    // Keeping both entries lets the caller try the same buffer again, and the empty table shows
    // that no photo's rows outlive the failed batch.
    EXPECT_EQ(buffer.size(), 2u);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM asset_ai_analysis"), 0);

    std::vector<Unwritten> empty;
    // With nothing buffered the call succeeds even for a job that does not exist, so a last flush
    // needs no check for waiting entries.
    EXPECT_TRUE(service.write_results(std::string("no-such-job"), empty, 0).ok());
}

// ---- The analysis job -----------------------------------------------------------------------------------

TEST(AnalysisJob, WritesEveryPhotoAndReportsEachStepInOrderFromTheCallingThread) {
    Shoot s(20);
    auto service = s.service();
    Events events;
    std::atomic<bool> cancel{false};
    auto summary = service.analyze_assets_by_ids(s.ids, cancel, events.emitter());
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->total, 20u);
    EXPECT_EQ(summary->completed, 20u);
    EXPECT_FALSE(summary->cancelled);
    EXPECT_EQ(events.thread, std::this_thread::get_id());
    // One event per photo and a closing one without a photo.
    ASSERT_EQ(events.all.size(), 21u);
    std::set<std::string> reported;
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(events.all[i].processed, i + 1);
        EXPECT_EQ(events.all[i].total, 20u);
        EXPECT_EQ(events.all[i].status, AiAnalysisStatus::Analyzing);
        // Three workers may finish in any order, so `processed` must rise by one each time while
        // the ids are merely collected and counted.
        reported.insert(*events.all[i].current_asset_id);
        EXPECT_EQ(events.all[i].current_filename, *events.all[i].current_asset_id + ".png");
    }
    EXPECT_EQ(reported.size(), 20u);
    const auto& last = events.all.back();
    EXPECT_EQ(last.status, AiAnalysisStatus::Completed);
    EXPECT_EQ(last.processed, 20u);
    EXPECT_FALSE(last.current_asset_id.has_value());
    EXPECT_EQ(s.scalar<std::string>("SELECT status FROM jobs"), "completed");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM jobs WHERE finished_at IS NOT NULL AND job_type = 'ai_analysis'"),
              1);
    EXPECT_EQ(s.scalar<std::string>(
                  "SELECT provider || '/' || model || '/' || model_version FROM asset_ai_analysis "
                  "WHERE asset_id = 'p007'"),
              "fake_vision/fake_model/fake_1");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM asset_faces"), 20);
    EXPECT_EQ(s.count("SELECT has_closed_eyes FROM asset_ai_analysis WHERE asset_id = 'p007'"), 1);
    // Without search models the vision's labels are stored, with the current labels version.
    EXPECT_EQ(s.count("SELECT labels_version FROM asset_ai_analysis WHERE asset_id = 'p007'"), 2);
}

TEST(AnalysisJob, StoresTheEyeSummaryAsTheProviderGaveIt) {
    const struct {
        const char* name;
        uint8_t eyes;
    } cases[] = {{"no eye closed", ai::kEyesNoneClosed},
                 {"an eye closed", ai::kEyesSomeClosed},
                 {"none closed, one uncertain", ai::kEyesUncertain}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new catalogue for each case, so the query sees just the row written with this summary.
        Shoot s(1);
        s.vision->eyes = c.eyes;
        auto service = s.service(1);
        Events events;
        std::atomic<bool> cancel{false};
        ASSERT_TRUE(service.analyze_assets_by_ids(s.ids, cancel, events.emitter()).ok());
        // The column is compared with the summary's code itself and not with a yes or no, so an
        // uncertain eye is not folded into either.
        EXPECT_EQ(s.count("SELECT has_closed_eyes FROM asset_ai_analysis WHERE asset_id = 'p000'"), c.eyes);
    }
}

// One run of the job and how it must end. The flag can be raised before the start or from within
// an analysis, and `last_processed` also serves as the expected number of rows.
struct StatusCase {
    const char* name;
    size_t photos;
    size_t failing;                // the first n photos fail
    std::optional<int> cancel_at;  // the n-th analysis raises the cancel flag (one worker)
    bool cancel_first;
    const char* job_status;
    AiAnalysisStatus last_status;
    uint32_t last_processed;
};

// Cancelling stops new photos from being taken, but results in hand are kept: raised during the
// 2nd of 6, the flag ends the job as cancelled with 2 processed. Raised during the last of 3, it
// finds nothing left to stop and the job is completed. Two failures in 4 still end completed, and
// so does an empty job.
TEST(AnalysisJob, EndsCompletedFailedOrCancelledByItsPhotos) {
    const std::vector<StatusCase> cases = {
        {"all analysed", 4, 0, std::nullopt, false, "completed", AiAnalysisStatus::Completed, 4},
        {"some failed", 4, 2, std::nullopt, false, "completed", AiAnalysisStatus::Completed, 4},
        // A job in which every photo failed says so in its last event too, not "completed".
        {"every photo failed", 3, 3, std::nullopt, false, "failed", AiAnalysisStatus::Failed, 3},
        {"empty", 0, 0, std::nullopt, false, "completed", AiAnalysisStatus::Completed, 0},
        {"cancelled before the start", 5, 0, std::nullopt, true, "cancelled", AiAnalysisStatus::Cancelled, 0},
        {"cancelled part-way", 6, 0, 2, false, "cancelled", AiAnalysisStatus::Cancelled, 2},
        {"cancelled while the last photo was analysed", 3, 0, 3, false, "completed",
         AiAnalysisStatus::Completed, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shoot s(c.photos);
        for (size_t i = 0; i < c.failing; ++i)
            s.vision->failing.insert(s.ids[i]);
        std::atomic<bool> cancel{c.cancel_first};
        // The fake gets a pointer to the flag, so the flag must live as long as analyses run. With
        // the single worker below, the second analysis is also the second result.
        if (c.cancel_at) s.vision->cancel_at = std::make_pair(*c.cancel_at, &cancel);
        auto service = s.service(1);
        Events events;
        auto summary = service.analyze_assets_by_ids(s.ids, cancel, events.emitter());
        ASSERT_TRUE(summary.ok());
        EXPECT_EQ(s.scalar<std::string>("SELECT status FROM jobs"), c.job_status);
        ASSERT_FALSE(events.all.empty());
        EXPECT_EQ(events.all.back().status, c.last_status);
        EXPECT_EQ(events.all.back().processed, c.last_processed);
        EXPECT_EQ(s.count("SELECT COUNT(*) FROM asset_ai_analysis WHERE status = 'failed'"),
                  static_cast<int64_t>(c.failing));
        // Photos a cancelled job did not reach leave no row, not even a pending one.
        EXPECT_EQ(s.count("SELECT COUNT(*) FROM asset_ai_analysis"), static_cast<int64_t>(c.last_processed));
    }
}

TEST(AnalysisJob, APhotoWithoutAFileOrWithAMissingFileFailsWithItsReason) {
    Shoot s(0);
    // The path is in the catalogue but no such file was written, so a file can be chosen and the
    // failure comes from its absence on disk.
    s.add_photo("gone", s.cat.dir.file("nowhere.png"), 1);
    auto made = s.cat.db->with_conn([&](Connection& c) -> core::Status {
        core::model::Asset bare;
        bare.id = "bare";
        // An empty file list leaves nothing to choose from, so this photo fails one step earlier
        // than "gone".
        CV_TRY(core::db::AssetRepository::create_asset(c, bare, {}));
        return core::db::SessionRepository::add_assets_to_session(c, s.session, {"bare"});
    });
    ASSERT_TRUE(made.ok());
    auto service = s.service();
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(service.analyze_assets_by_ids({"gone", "bare", "unknown"}, cancel, {}).ok());
    // "unknown" matches no asset and is left out of the job's total, which is 2 for the 3 ids.
    EXPECT_EQ(s.count("SELECT total_items FROM jobs"), 2);
    EXPECT_EQ(s.scalar<std::string>("SELECT error_message FROM asset_ai_analysis WHERE asset_id = 'bare'"),
              "[INTERNAL_ERROR]: Asset bare has no associated file");
    EXPECT_EQ(s.scalar<std::string>("SELECT error_message FROM asset_ai_analysis WHERE asset_id = 'gone'"),
              "[INTERNAL_ERROR]: File does not exist: " + s.cat.dir.file("nowhere.png"));
}

TEST(AnalysisJob, TheUprightGuessTurnsTheImageAndIsStored) {
    // The photo is 40 wide and 30 high, so a quarter turn makes the classifier see width 30. A
    // guess of 450 wraps to 90, while -1 turns nothing and leaves the column null, unlike 0, which
    // is stored.
    struct Case {
        int guess;
        std::optional<int64_t> stored;
        std::pair<uint32_t, uint32_t> labelled;  // the width the classifier saw names the turn
    };
    for (const auto& c : std::vector<Case>{{90, 90, {30, 40}},
                                           {270, 270, {30, 40}},
                                           {0, 0, {40, 30}},
                                           {360 + 90, 90, {30, 40}},
                                           {-1, std::nullopt, {40, 30}}}) {
        SCOPED_TRACE(c.guess);
        Shoot s(1);
        s.vision->orientation = c.guess;
        auto service = s.service();
        std::atomic<bool> cancel{false};
        ASSERT_TRUE(service.analyze_assets_by_ids(s.ids, cancel, {}).ok());
        // Queried here without the fixture's helper, which has no way to return a null.
        auto stored = s.cat.db->with_read([&](Connection& conn) -> core::Result<std::optional<int64_t>> {
            CV_ASSIGN(auto stmt, conn.prepare("SELECT suggested_rotation FROM asset_ai_analysis"));
            CV_ASSIGN(const bool found, stmt.step());
            if (!found || stmt.row().is_null(0)) return std::optional<int64_t>();
            return std::optional<int64_t>(stmt.row().i64(0));
        });
        ASSERT_TRUE(stored.ok());
        EXPECT_EQ(*stored, c.stored);
        EXPECT_EQ(s.scalar<std::string>("SELECT label FROM asset_scene_labels"), "wide");
        // The fake hands back the width it was given as the label's confidence, so this number
        // shows whether the turn came before the labelling.
        EXPECT_EQ(s.count("SELECT CAST(confidence AS INTEGER) FROM asset_scene_labels"), c.labelled.first);
    }
}

// ---- Start-up repair ------------------------------------------------------------------------------------

TEST(Reconcile, InterruptedJobAndPhotosBecomeFailedAndAreAnalysedAgain) {
    Shoot s(3);
    auto made = s.cat.db->with_conn([&](Connection& c) -> core::Status {
        core::model::Job job;
        job.id = "old-job";
        job.status = core::model::JobStatus::Running;
        job.total_items = 3;
        job.created_at = 1;
        CV_TRY(core::db::JobRepository::create_job(c, job));
        // The same struct with a new id and status, so the finished job differs from the
        // interrupted one in nothing else the repair could go by.
        job.id = "done-job";
        job.status = core::model::JobStatus::Completed;
        CV_TRY(core::db::JobRepository::create_job(c, job));
        // Two of the three photos are left in unfinished states. p002 has no analysis row, and the
        // count of 2 failed rows below shows that the repair gives it none.
        CV_TRY(core::db::AiAnalysisRepository::update_status(c, "p000", AiAnalysisStatus::Analyzing,
                                                             std::nullopt));
        return core::db::AiAnalysisRepository::update_status(c, "p001", AiAnalysisStatus::Queued,
                                                             std::nullopt);
    });
    ASSERT_TRUE(made.ok());
    auto service = s.service();
    auto repaired = service.reconcile_interrupted_jobs();
    ASSERT_TRUE(repaired.ok());
    // The number counts photos: one job and two photos were repaired, which together would make 3.
    EXPECT_EQ(*repaired, 2u);
    EXPECT_EQ(s.scalar<std::string>("SELECT status || ':' || error_message FROM jobs WHERE id = 'old-job'"),
              "failed:Interrupted by application restart");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM jobs WHERE id = 'old-job' AND finished_at IS NOT NULL"), 1);
    EXPECT_EQ(s.scalar<std::string>("SELECT status FROM jobs WHERE id = 'done-job'"), "completed");
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM asset_ai_analysis WHERE status = 'failed' AND "
                      "error_message = 'Interrupted by application restart'"),
              2);
    // A second run finds nothing unfinished, so repeating the repair changes nothing.
    auto again = service.reconcile_interrupted_jobs();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0u);
}

// ---- Reading text ---------------------------------------------------------------------------------------

TEST(ReadText, StoresTextAndEmptyTextOnceAndStopsWhenCancelled) {
    Shoot s(4);
    // A tall photo that the fake reads no text on.
    s.add_photo("tall", write_photo(s.cat.dir, "tall.png", 20, 50), 10);
    auto service = s.service();
    std::atomic<bool> cancel{false};
    // Text goes into the rows the analysis made, where `photo_text` is null until a photo has been
    // read.
    ASSERT_TRUE(service.analyze_assets_by_ids(s.ids, cancel, {}).ok());

    // The flag goes up after the second read. Both readings are still stored, which leaves 3 of
    // the 5 rows null.
    s.vision->cancel_after_read = std::make_pair(2, &cancel);
    auto first = service.read_text_of_shoot(s.session, cancel);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, 2u);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM asset_ai_analysis WHERE photo_text IS NULL"), 3);

    cancel = false;
    s.vision->cancel_after_read.reset();
    // Three photos are still unread but the result is 2, because the tall one has no text: the
    // number counts photos with text found, not photos read.
    auto rest = service.read_text_of_shoot(s.session, cancel);
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(*rest, 2u);
    EXPECT_EQ(s.scalar<std::string>("SELECT photo_text FROM asset_ai_analysis WHERE asset_id = 'p003'"),
              "ЛЬВІВ street");
    // An empty string marks a photo as read without result, whereas null means unread, so the next
    // call does not read the tall photo again.
    EXPECT_EQ(s.scalar<std::string>("SELECT photo_text FROM asset_ai_analysis WHERE asset_id = 'tall'"), "");
    const int reads = s.vision->read.load();
    auto none = service.read_text_of_shoot(s.session, cancel);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(s.vision->read.load(), reads);
}

// Lacking search models is no failure: the three jobs return ok with 0, so they may be called
// without asking for a pack first.
TEST(SearchJobs, WithoutASearchPackNothingIsEmbeddedOrTagged) {
    Shoot s(2);
    auto service = s.service();
    std::atomic<bool> cancel{false};
    ASSERT_TRUE(service.analyze_assets_by_ids(s.ids, cancel, {}).ok());
    // Analysed photos exist at this point, so the zeros below come from the absent pack and not
    // from an empty shoot.
    auto embedded = service.embed_pending(s.session, cancel);
    auto tagged = service.retag_all(cancel);
    auto adopted = service.adopt_search_model(cancel);
    ASSERT_TRUE(embedded.ok() && tagged.ok() && adopted.ok());
    EXPECT_EQ(*embedded + *tagged + *adopted, 0u);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM asset_embeddings"), 0);
}

}  // namespace
}  // namespace corvane::ai
