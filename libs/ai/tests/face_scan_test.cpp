/*
 * Runs a session's face scan against a throwaway catalogue, with canned faces in place of a
 * detector, and checks what the run reports, stores and returns. Each test builds a `ScanFixture`,
 * which seeds session `s1`, then hands its database, cancel flag and sink to `scan_session_with`
 * along with a per-photo function. That function decides the case: a face, an error, a cancel, a
 * dropped table or an exception. The recorded events and SQL counts are compared once the call has
 * returned.
 */
#include "corvane/ai/face_scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "corvane/core/db/connection.hpp"
#include "corvane/core/db/sqlite.hpp"
#include "corvane/core/faces.hpp"
#include "corvane/core/log.hpp"
#include "support.hpp"

namespace corvane::ai::face_scan {
namespace {

struct Event {
    uint32_t scanned;
    bool grouped;
    bool done;
    bool operator==(const Event&) const = default;
};

// A shoot of `photos` photos; photo i shows person i % 2 (two people, one face each).
struct ScanFixture {
    corvane::test::Catalogue cat;
    std::vector<Event> events;
    std::atomic<bool> cancel{false};

    // gtest's ASSERT macros can't be used in a constructor, so a failed insert is reported at the
    // end and the test body still runs.
    explicit ScanFixture(int photos) {
        auto done = cat.db->with_conn([&](core::db::Connection& conn) -> core::Status {
            CV_TRY(
                conn.exec("INSERT INTO sessions (id, name, destination_dir, created_at, updated_at) "
                          "VALUES ('s1', 's1', '/d', 0, 0)"));
            for (int i = 0; i < photos; ++i) {
                // Starting at 100 keeps ids at three digits, so text order matches number order,
                // and gives `p100` the parity of i = 0, which `one_face` reads back from the id.
                const auto id = "p" + std::to_string(100 + i);
                CV_ASSIGN(auto a,
                          conn.prepare("INSERT INTO assets (id, created_at, imported_at) VALUES (?, ?, 0)"));
                a.bind(1, id).bind(2, i);
                CV_TRY(a.run());
                CV_ASSIGN(auto f, conn.prepare("INSERT INTO asset_files (id, asset_id, file_role, file_path, "
                                               "file_size, modified_at) VALUES (?, ?, 'original', ?, 1, 0)"));
                f.bind(1, "f" + id).bind(2, id).bind(3, "/photos/" + id);
                CV_TRY(f.run());
                CV_ASSIGN(auto s, conn.prepare("INSERT INTO session_assets (session_id, asset_id, added_at) "
                                               "VALUES ('s1', ?, 0)"));
                s.bind(1, id);
                CV_TRY(s.run());
            }
            return core::Status{};
        });
        EXPECT_TRUE(done) << done.error().text();
    }

    // The callback keeps `this` and appends without a lock, so the fixture must outlive the scan
    // and calls must not overlap.
    ScanProgressSink sink() {
        return [this](uint32_t scanned, bool grouped, bool is_done) {
            events.push_back({scanned, grouped, is_done});
        };
    }

    static core::Result<std::vector<ScannedFace>> one_face(const std::string& asset_id) {
        const int n = std::stoi(asset_id.substr(1));
        ScannedFace f;
        std::vector<float> print(128, 0.0F);
        // Even and odd photos point along different axes. With slot 7 at most 0.06, two prints of
        // one person have a cosine above 0.998 and prints of different people one below 0.004, so
        // grouping has a clear answer.
        print[n % 2 == 0 ? 0 : 5] = 1.0F;
        print[7] = static_cast<float>(n % 7) * 0.01F;
        f.embedding = print;
        f.model_tag = "sface_v1";
        f.x = 0.4F;
        f.y = 0.2F;
        f.width = 0.2F;
        f.height = 0.2F;
        f.size_px = 200;
        f.confidence = 0.9F;
        return std::vector<ScannedFace>{f};
    }

    // Gives -1 when the query fails or has no row, which no expected count equals. A bad column
    // read shows up in `row.status()`, so that is checked before the value is returned.
    int count(const std::string& sql) {
        auto got = cat.db->with_read([&](core::db::Connection& conn) -> core::Result<int64_t> {
            CV_ASSIGN(auto stmt, conn.prepare(sql));
            CV_ASSIGN(const bool found, stmt.step());
            if (!found) return int64_t{-1};
            auto row = stmt.row();
            auto v = row.i64(0);
            CV_TRY(row.status());
            return v;
        });
        EXPECT_TRUE(got);
        return got ? static_cast<int>(*got) : -1;
    }
};

core::Result<std::vector<ScannedFace>> fake(core::db::Database&, const std::string& id) {
    return ScanFixture::one_face(id);
}

TEST(FaceScan, FortyFivePhotosRegroupAfterTwentyAndFortyAndAtTheEnd) {
    ScanFixture fx(45);
    ASSERT_TRUE(scan_session_with(*fx.cat.db, "s1", fx.cancel, fx.sink(), fake));
    // One opening event, 45 for the photos and one closing event.
    ASSERT_EQ(fx.events.size(), 47U);
    EXPECT_EQ(fx.events.front(), (Event{0, false, false}));
    for (uint32_t i = 1; i <= 45; ++i) {
        // Events carry a running count and no photo id, so this holds whatever order the photos
        // finish in.
        EXPECT_EQ(fx.events[i], (Event{i, i == 20 || i == 40, false})) << i;
    }
    EXPECT_EQ(fx.events.back(), (Event{45, true, true}));
    EXPECT_EQ(
        fx.count("SELECT COUNT(*) FROM face_scans WHERE status = 'completed' AND analyzer_version = 10"), 45);
    // Covers the last five photos too, which come after the regroup at 40 and get their person
    // from the closing one.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM face_prints WHERE person_id IS NULL"), 0);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM persons"), 2);

    // Nothing is pending the second time: a first event already done, then the closing one.
    fx.events.clear();
    ASSERT_TRUE(scan_session_with(*fx.cat.db, "s1", fx.cancel, fx.sink(), fake));
    EXPECT_EQ(fx.events, (std::vector<Event>{{45, false, true}, {45, true, true}}));
}

TEST(FaceScan, APhotoThatFailsIsRecordedAndTheRunGoesOn) {
    ScanFixture fx(3);
    auto scan = [](core::db::Database&, const std::string& id) -> core::Result<std::vector<ScannedFace>> {
        if (id == "p101")
            return core::AppError::make(core::AppErrorCode::InvalidInput, "The photo has no image file");
        return ScanFixture::one_face(id);
    };
    ASSERT_TRUE(scan_session_with(*fx.cat.db, "s1", fx.cancel, fx.sink(), scan));
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM face_scans WHERE status = 'failed' AND asset_id = 'p101' "
                       "AND error_message LIKE '%The photo has no image file'"),
              1);
    // The failed photo counts towards progress, so the total is 3 and not 2.
    EXPECT_EQ(fx.events.back(), (Event{3, true, true}));
}

TEST(FaceScan, ACancelledScanWritesWhatItHasAndEndsLikeAFullOne) {
    ScanFixture fx(10);
    std::vector<std::string> log;
    std::mutex log_mutex;
    core::log::set_filter("info");
    core::log::set_observer([&](const core::log::Record& r) {
        if (r.target != "corvane_ai::faces") return;
        std::lock_guard lock(log_mutex);
        log.push_back(r.message);
    });
    auto scan = [&](core::db::Database&, const std::string& id) {
        fx.cancel.store(true, std::memory_order_release);  // the photographer cancels during the first photo
        return ScanFixture::one_face(id);
    };
    const auto done = scan_session_with(*fx.cat.db, "s1", fx.cancel, fx.sink(), scan, 1);
    // The observer refers to locals of this test, so it is removed before any assertion can return
    // early.
    core::log::set_observer({});
    core::log::set_filter("warn");
    ASSERT_TRUE(done);
    // The photo in hand when the flag goes up is still finished and counted, and the closing event
    // still reports a grouping.
    EXPECT_EQ(fx.events, (std::vector<Event>{{0, false, false}, {1, false, false}, {1, true, true}}));
    EXPECT_EQ(log,
              (std::vector<std::string>{"Face scan started", "Face scan cancelled", "Face scan finished"}));
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM persons"), 1);
    auto pending = fx.cat.db->with_read(
        [](core::db::Connection& conn) { return core::faces::pending_face_scan_ids(conn, "s1"); });
    ASSERT_TRUE(pending);
    // Ten photos less the one scanned stay pending for a later run.
    EXPECT_EQ(pending->size(), 9U);
}

TEST(FaceScan, AFailedWriteStopsTheRunWithoutFurtherEvents) {
    ScanFixture fx(6);
    auto scan = [&](core::db::Database& db, const std::string& id) {
        // The result of the drop can be ignored: if it failed, the scan would succeed and
        // `ASSERT_FALSE(done)` would catch it.
        if (id == "p103")
            (void)db.with_conn([](core::db::Connection& conn) { return conn.exec("DROP TABLE face_scans"); });
        return ScanFixture::one_face(id);
    };
    const auto done = scan_session_with(*fx.cat.db, "s1", fx.cancel, fx.sink(), scan, 1);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, core::AppErrorCode::DatabaseError);
    ASSERT_FALSE(fx.events.empty());
    EXPECT_FALSE(fx.events.back().done);
    // At most the opening event and those of `p100`, `p101` and `p102`.
    EXPECT_LE(fx.events.size(), 4U);
}

TEST(FaceScan, AWorkerFaultReachesTheCaller) {
    ScanFixture fx(4);
    // The return type is spelled out because a body that only throws would be deduced as void.
    auto scan = [](core::db::Database&, const std::string&) -> core::Result<std::vector<ScannedFace>> {
        throw std::runtime_error("detector broke");
    };
    // An exception leaving a `std::thread` function ends the process, so a fault in a worker has
    // to be carried over and rethrown to the caller.
    EXPECT_THROW((void)scan_session_with(*fx.cat.db, "s1", fx.cancel, fx.sink(), scan), std::runtime_error);
}

}  // namespace
}  // namespace corvane::ai::face_scan
