#pragma once
#include <cstdint>

// Client serial numbers: the "sn" written into each frame, never 0.
class TevSNManager {
public:
    static std::uint64_t clientSN();
    // Sets the counter (tests: wrap-around).
    static void setCounterForTests(std::uint64_t value);
};
