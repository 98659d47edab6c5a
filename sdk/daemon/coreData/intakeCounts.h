#pragma once
// How much the loop has taken in from devices: whole frames read from LAN sessions and whole
// packets read from broker links, since the process started. Counted on the daemon thread;
// read from any thread (benchmarks compare them with a bare reader beside the daemon).
#include <time.h>

#include <atomic>
#include <cstdint>

struct TevIntakeCounts {
    std::atomic<std::uint64_t> sessionFrames{0};
    std::atomic<std::uint64_t> brokerPackets{0};
    // The CPU clock of the thread running the loop (its cost per frame beside a bare reader's);
    // set when a loop starts.
    std::atomic<clockid_t> loopClock{0};
    std::atomic<bool> loopClockSet{false};
};

TevIntakeCounts& TevWifiSDKIntakeCounts();
