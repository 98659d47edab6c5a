/*
 * Exercises queues, delayed blocks, timers and semaphores, mostly under a virtual clock so that
 * timing is exact. Timed work for the main queue takes two steps: advancing the clock submits what
 * has come due, and drainMain then runs it on the test thread, so a test can look at the state in
 * between. Serial queues need no drain; flush waits for what they already hold. The main queue
 * outlives each test, so the fixture empties it before and after.
 */
#include "support/wait.h"
#include "dispatch/dispatch.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clock/clock.h"

namespace td = tev::dispatch;
namespace tc = tev::clock;
using namespace std::chrono_literals;

namespace {

// Waits (in real time, generously) until `cond` holds; only for work already released.
using tev::test::eventually;

// Runs everything queued on `q` so far.
void flush(const td::QueueRef& q) { q->sync([] {}); }

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override { td::drainMain(); }
    void TearDown() override {
        // The executor goes first: while one is set, blocks are handed to it instead of staying
        // for drainMain, and a test's lambda refers to locals that are gone by now.
        td::setMainExecutor(nullptr);
        td::drainMain();
    }
};

}  // namespace

TEST_F(DispatchTest, MainQueueRunsOnlyWhenDrainedInOrderIncludingNestedBlocks) {
    std::vector<int> seen;
    auto main = td::mainQueue();
    main->async([&] {
        seen.push_back(1);
        main->async([&] { seen.push_back(3); });
    });
    main->async([&] { seen.push_back(2); });
    EXPECT_TRUE(seen.empty());
    // The nested block joins the end of the queue, behind 2, and the same drain still runs it,
    // hence a count of three.
    EXPECT_EQ(td::drainMain(), 3u);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(td::isMainThread());
    bool other = true;
    std::thread([&] { other = td::isMainThread(); }).join();
    EXPECT_FALSE(other);
}

TEST_F(DispatchTest, ExecutorReceivesWaitingAndNewMainBlocks) {
    std::vector<td::Block> handed;
    int ran = 0;
    td::mainQueue()->async([&] { ++ran; });
    td::setMainExecutor([&](td::Block b) { handed.push_back(std::move(b)); });
    td::mainQueue()->async([&] { ++ran; });
    // Installing the executor hands over the block already waiting, and the later one goes
    // straight to it, so the drain below finds nothing.
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(td::drainMain(), 0u);
    for (auto& b : handed) b();
    EXPECT_EQ(ran, 2);
}

TEST_F(DispatchTest, MainQueueSyncFromWorkerWaitsForTheDrain) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        td::mainQueue()->sync([] {});
        done = true;
    });
    // Polls because the worker may not have queued its block yet; a single drain could come too
    // early and leave sync waiting.
    ASSERT_TRUE(eventually([&] { return td::drainMain() > 0; }));
    t.join();
    EXPECT_TRUE(done);
}

TEST_F(DispatchTest, SerialQueueKeepsSubmissionOrderAndRunsOneAtATime) {
    auto q = td::createSerialQueue("Timer");
    EXPECT_EQ(q->label(), "Timer");
    std::vector<int> seen;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 500; ++i) {
        q->async([&, i] {
            // fetch_add returns the count before adding, so anything but 0 means another block is
            // still inside. The vector has no lock and relies on that never happening.
            if (running.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            running.fetch_sub(1);
        });
    }
    flush(q);
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(overlapped);
    // sync on the queue from its own block runs inline instead of deadlocking
    bool inner = false;
    q->sync([&] {
        EXPECT_EQ(td::currentQueue(), q.get());
        q->sync([&] { inner = true; });
    });
    EXPECT_TRUE(inner);
}

TEST_F(DispatchTest, RunOrAsyncRunsOnTheCallerWhenIdleAndQueuesBehindWorkOtherwise) {
    auto q = td::createSerialQueue("test.inline");
    std::thread::id ranOn;
    const td::Queue* seenQueue = nullptr;
    q->runOrAsync([&] {
        ranOn = std::this_thread::get_id();
        seenQueue = td::currentQueue();
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());  // idle: ran before runOrAsync returned
    EXPECT_EQ(seenQueue, q.get());
    EXPECT_EQ(td::currentQueue(), nullptr);

    // Busy: blocks keep their order, none runs on the caller, none overlaps.
    td::Semaphore release(0);
    std::mutex mu;
    std::vector<int> seen;
    std::atomic<int> running{0};
    bool overlapped = false;
    // Keeps the queue busy until release is signalled, so the 50 blocks below must all wait; one
    // run on the caller would already show in seen.
    q->async([&] { release.wait(); });
    for (int i = 0; i < 50; ++i) {
        q->runOrAsync([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            std::lock_guard<std::mutex> lk(mu);
            seen.push_back(i);
            running.fetch_sub(1);
        });
    }
    {
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_TRUE(seen.empty());
    }
    release.signal();
    flush(q);
    ASSERT_EQ(seen.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(overlapped);

    // A block queued while an inline one runs follows it on the queue, not on the caller.
    std::thread::id followerOn;
    td::Semaphore followed(0);
    q->runOrAsync([&] {
        q->runOrAsync([&] {
            followerOn = std::this_thread::get_id();
            followed.signal();
        });
        EXPECT_EQ(followerOn, std::thread::id());  // not yet: the inline block still runs
    });
    ASSERT_TRUE(followed.wait(30s));
    EXPECT_NE(followerOn, std::this_thread::get_id());
}

TEST_F(DispatchTest, GlobalBlocksWaitingOnEachOtherDoNotStarve) {
    constexpr int kWaiters = 24;
    td::Semaphore gate(0);
    td::Semaphore finished(0);
    for (int i = 0; i < kWaiters; ++i) {
        // Each waiter holds a thread while it blocks. With a pool fixed at 24 threads or fewer
        // they could occupy all of it, the signalling block would never start, and the test would
        // hang.
        td::globalQueue(i % 2 ? td::Priority::High : td::Priority::Default)->async([&] {
            gate.wait();
            finished.signal();
        });
    }
    td::globalQueue()->async([&] {
        for (int i = 0; i < kWaiters; ++i) gate.signal();
    });
    for (int i = 0; i < kWaiters; ++i) finished.wait();
    SUCCEED();
}

TEST_F(DispatchTest, AfterFiresWhenVirtualTimeReachesTheDelay) {
    tc::ScopedVirtualClock vc;
    std::vector<int> seen;
    // Scheduled longest first, so the order in seen comes from the deadlines and not from the
    // calls. A zero delay still goes through the queue and needs a drain, but no advance.
    td::after(5s, td::mainQueue(), [&] { seen.push_back(5); });
    td::after(2s, td::mainQueue(), [&] { seen.push_back(2); });
    td::after(0s, td::mainQueue(), [&] { seen.push_back(0); });
    td::drainMain();
    EXPECT_EQ(seen, (std::vector<int>{0}));
    vc->advance(4999ms);
    td::drainMain();
    EXPECT_EQ(seen, (std::vector<int>{0, 2}));
    vc->advance(1ms);
    td::drainMain();
    EXPECT_EQ(seen, (std::vector<int>{0, 2, 5}));
}

TEST_F(DispatchTest, RepeatingTimerFiresPerIntervalAndCoalescesMissedOnes) {
    tc::ScopedVirtualClock vc;
    int fires = 0;
    auto t = td::Timer::create(td::mainQueue());
    t->setTimer(1s, 1s, 100ms);
    t->setEventHandler([&] { ++fires; });
    vc->advance(2s);
    td::drainMain();
    EXPECT_EQ(fires, 0) << "not resumed yet";
    t->resume();
    // The 2 s spent before resume leave no overdue firing: at 2.999 s the count is still 0. The
    // three steps below, to 3.999, 4.999 and 5.999 s, each pass one due time.
    vc->advance(999ms);
    td::drainMain();
    EXPECT_EQ(fires, 0);
    for (int i = 0; i < 3; ++i) {
        vc->advance(1s);
        td::drainMain();
    }
    EXPECT_EQ(fires, 3);
    // Moves from 5.999 s to 15.999 s, past ten due times, yet the count rises by one.
    vc->advance(10s);
    td::drainMain();
    EXPECT_EQ(fires, 4);
    t->cancel();
    t->cancel();
    EXPECT_TRUE(t->isCancelled());
    vc->advance(5s);
    td::drainMain();
    EXPECT_EQ(fires, 4);
}

TEST_F(DispatchTest, CancelStopsAnAlreadyQueuedFiringAndWorksFromTheHandler) {
    tc::ScopedVirtualClock vc;
    int fires = 0;
    auto queued = td::Timer::create(td::mainQueue());
    queued->setTimer(1s, 0s, 0s);
    queued->setEventHandler([&] { ++fires; });
    queued->resume();
    vc->advance(1s);  // firing submitted to the main queue, not run yet
    // The submitted block is still in the queue, so cancelling has to suppress the handler when
    // that block's turn comes, not just stop later firings.
    queued->cancel();
    td::drainMain();
    EXPECT_EQ(fires, 0);

    td::TimerRef self = td::Timer::create(td::mainQueue());
    self->setTimer(1s, 1s, 0s);
    self->setEventHandler([&] {
        ++fires;
        self->cancel();
    });
    self->resume();
    for (int i = 0; i < 3; ++i) {
        vc->advance(1s);
        td::drainMain();
    }
    EXPECT_EQ(fires, 1);
}

TEST_F(DispatchTest, ReArmingReplacesThePreviousSchedule) {
    tc::ScopedVirtualClock vc;
    int fires = 0;
    auto t = td::Timer::create(td::mainQueue());
    t->setEventHandler([&] { ++fires; });
    t->setTimer(2s, 0s, 0s);
    t->resume();
    vc->advance(1s);
    t->setTimer(5s, 0s, 0s);  // from now: due at 6 s
    // Now at 5 s: the old 2 s deadline has passed without firing and the new one is a second away.
    vc->advance(4s);
    td::drainMain();
    EXPECT_EQ(fires, 0);
    vc->advance(1s);
    td::drainMain();
    EXPECT_EQ(fires, 1);
    vc->advance(10s);
    td::drainMain();
    EXPECT_EQ(fires, 1) << "one shot";
    t->cancel();
}

TEST_F(DispatchTest, TimerDeliversOnItsSerialQueue) {
    tc::ScopedVirtualClock vc;
    auto q = td::createSerialQueue("TevSDKPing");
    std::atomic<int> onQueue{0};
    auto t = td::Timer::create(q);
    t->setTimer(1s, 1s, 0s);
    t->setEventHandler([&] {
        if (td::currentQueue() == q.get()) ++onQueue;
    });
    t->resume();
    vc->advance(1s);
    vc->advance(1s);
    flush(q);
    EXPECT_EQ(onQueue.load(), 2);
    t->cancel();
}

TEST_F(DispatchTest, SemaphoreTimesOutOnlyWhenVirtualTimePasses) {
    tc::ScopedVirtualClock vc;
    td::Semaphore sem(0);
    std::atomic<int> result{-1};
    std::thread t([&] { result = sem.wait(2s) ? 1 : 0; });
    // The deadline must be registered before time moves; otherwise the 2 s would count from a
    // later moment and the second advance would not reach it.
    ASSERT_TRUE(eventually([] { return td::pendingDeadlines() == 1; }));
    vc->advance(1s);
    std::this_thread::sleep_for(20ms);  // gives a wrongly real-timed wait the chance to end
    EXPECT_EQ(result.load(), -1);
    vc->advance(1s);
    t.join();
    EXPECT_EQ(result.load(), 0);

    // No virtual time passes here, so the signal has to end the wait. It may come before or after
    // the wait starts, because the semaphore keeps the count.
    std::thread s([&] { result = sem.wait(2s) ? 1 : 0; });
    sem.signal();
    s.join();
    EXPECT_EQ(result.load(), 1);

    td::Semaphore counted(2);
    EXPECT_TRUE(counted.wait(0s));
    EXPECT_TRUE(counted.wait());
    EXPECT_FALSE(counted.wait(0s));
}

TEST_F(DispatchTest, EntriesOfAGoneVirtualClockNeverFireAndANewClockWorks) {
    int fires = 0;
    {
        tc::ScopedVirtualClock vc;
        td::after(1s, td::mainQueue(), [&] { ++fires; });
    }
    for (int round = 0; round < 3; ++round) {  // a new clock may reuse the old address
        tc::ScopedVirtualClock vc;
        td::after(1s, td::mainQueue(), [&] { ++fires; });
        vc->advance(1s);
        td::drainMain();
    }
    // One per round; an entry surviving from the first clock would make it 4.
    EXPECT_EQ(fires, 3);
}

TEST_F(DispatchTest, SystemClockTimersFireInRealTime) {
    td::Semaphore done(0);
    td::after(1ms, td::globalQueue(), [&] { done.signal(); });
    auto t = td::Timer::create(td::globalQueue(td::Priority::High));
    std::atomic<int> fires{0};
    t->setTimer(1ms, 1ms, 0ms);
    t->setEventHandler([&] {
        // Tests for equality so that the timer signals once however often it fires; the other
        // signal comes from the delayed block, and the two waits take them in either order.
        if (++fires == 3) done.signal();
    });
    t->resume();
    done.wait();
    done.wait();
    t->cancel();
    EXPECT_GE(fires.load(), 3);
}
