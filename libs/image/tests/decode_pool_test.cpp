/*
 * Checks the order in which the decode pool takes queued jobs, and that it drops those nobody
 * wants any more. Each case blocks the pool's threads on a gate, queues its jobs while nothing can
 * run, then frees one thread to work through them alone. The jobs, their wanted questions and the
 * test share the gate's mutex and condition variable, and a case ends once the gate's own jobs
 * have left it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvane/image/decode_pool.hpp"

namespace corvane::image {
namespace {

// Must match the pool's thread count: with fewer threads hold_every_thread would time out, and
// with more a spare one would take jobs early and blur the order.
constexpr unsigned kThreads = 4;

// Holds the decode threads on a gate that lets them go one at a time, so that a single thread
// works through the queued jobs one after the other: the order they run in is the queue's order.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned held = 0;
    // Releases not used up yet. A leaving thread takes one under the mutex, so let_go(1) frees a
    // single thread although notify_all wakes them all.
    unsigned passes = 0;
    std::vector<std::string> ran;

    void hold_every_thread() {
        for (unsigned i = 0; i < kThreads; ++i) {
            run_on_decode_thread([this] {
                std::unique_lock lock(mutex);
                ++held;
                changed.notify_all();
                changed.wait(lock, [this] { return passes > 0; });
                --passes;
                --held;
                changed.notify_all();
            });
        }
        std::unique_lock lock(mutex);
        // A job queued before all four threads are held could start at once, ahead of later ones
        // that should overtake it.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return held == kThreads; }));
    }
    std::function<void()> record(std::string name) {
        return [this, name = std::move(name)] {
            std::lock_guard lock(mutex);
            ran.push_back(name);
            changed.notify_all();
        };
    }
    void let_go(unsigned threads) {
        std::lock_guard lock(mutex);
        passes += threads;
        changed.notify_all();
    }
};

TEST(DecodePool, ViewerPicturesFirstThenTheNewestThumbnailsAndNothingNobodyWants) {
    struct Queued {
        std::string name;
        DecodePriority priority = DecodePriority::Grid;
        bool wanted = true;
    };
    struct Case {
        const char* what;
        std::vector<Queued> queued;
        std::vector<std::string> expected;
    };
    const auto grid = DecodePriority::Grid;
    const auto viewer = DecodePriority::Viewer;
    const std::vector<Case> cases = {
        {"a preview asked after a folder's thumbnails",
         {{"g1", grid}, {"g2", grid}, {"g3", grid}, {"preview", viewer}},
         {"preview", "g3", "g2", "g1"}},
        {"the photo stepped to last before those passed by",
         {{"g1", grid}, {"p1", viewer}, {"g2", grid}, {"p2", viewer}, {"p3", viewer}},
         {"p3", "p2", "p1", "g2", "g1"}},
        {"after a scroll the cards in view, asked for last, before those passed by",
         {{"g1", grid}, {"g2", grid}, {"g3", grid}},
         {"g3", "g2", "g1"}},
        {"cards whose asker has gone are dropped unmade, also behind the viewer",
         {{"g1", grid, false}, {"g2", grid}, {"p1", viewer, false}, {"g3", grid, false}, {"p2", viewer}},
         {"p2", "g2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Gate gate;
        gate.hold_every_thread();
        std::vector<std::string> asked;
        for (const auto& q : c.queued) {
            run_on_decode_thread(DecodeJob{gate.record(q.name),
                                           {[&gate, &asked, name = q.name, wanted = q.wanted] {
                                                std::lock_guard lock(gate.mutex);
                                                asked.push_back(name);
                                                gate.changed.notify_all();
                                                return wanted;
                                            },
                                            {}},
                                           q.priority});
        }
        gate.let_go(1);
        std::unique_lock lock(gate.mutex);
        // Counting the questions too covers jobs dropped after the last one that runs: in the last
        // case g1 is asked about after g2 has run, so ran stops at 2 names while asked must reach
        // 5.
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return gate.ran.size() == c.expected.size() && asked.size() == c.queued.size();
        }));
        EXPECT_EQ(gate.ran, c.expected);
        // let_go locks the same mutex, which is not recursive.
        lock.unlock();
        gate.let_go(kThreads - 1);
        lock.lock();
        // The held jobs still use the gate, so it must outlive them.
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate.held == 0; }));
    }
}

}  // namespace
}  // namespace corvane::image
