/*
 * Drives time by hand through a scoped virtual clock and checks that wall and monotonic readings,
 * sleeping threads and change listeners all follow it.
 */
#include "clock/clock.h"

#include <thread>

#include <gtest/gtest.h>

namespace tc = tev::clock;

TEST(ClockTest, VirtualClockMovesOnlyWhenAdvanced) {
    tc::ScopedVirtualClock vc;
    const auto w0 = tc::wallNow();
    const auto m0 = tc::monoMillis();
    EXPECT_EQ(tc::nowSeconds(), 1470391872);
    vc->advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(tc::monoMillis() - m0, 1500);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(tc::wallNow() - w0).count(), 1500);
    // 1500 ms leaves half a second over, which holds because the clock starts on a whole second.
    EXPECT_EQ(tc::nowTimeval().tv_usec, 500000);
}

TEST(ClockTest, SleeperWakesWhenVirtualTimePassesDeadline) {
    tc::ScopedVirtualClock vc;
    std::atomic<bool> woke{false};
    std::thread t([&] {
        tc::sleepFor(std::chrono::seconds(4));
        woke = true;
    });
    while (vc->sleepers() == 0) std::this_thread::yield();
    // Comes after the sleeper is registered: a sleep begun later would count its 4 s from the
    // advanced time, and join would hang.
    vc->advance(std::chrono::seconds(3));
    EXPECT_FALSE(woke.load());
    vc->advance(std::chrono::seconds(1));
    t.join();
    EXPECT_TRUE(woke.load());
}

TEST(ClockTest, ListenersHearEveryChange) {
    tc::ScopedVirtualClock vc;
    int calls = 0;
    int id = vc->addListener([&] { ++calls; });
    vc->advance(std::chrono::seconds(1));
    vc->setWall(tc::WallTime(std::chrono::seconds(0)));
    vc->removeListener(id);
    vc->advance(std::chrono::seconds(1));
    EXPECT_EQ(calls, 2);
}
