#pragma once
// Waiting on other threads and processes in tests: poll a condition on real time up to a
// generous limit (a loaded two-core machine under the sanitizers may take seconds to run
// a thread). For waiting only, never for measuring a duration under test; a wait that
// expects nothing to happen passes its own short limit.
#include <chrono>
#include <thread>

namespace tev::test {

// The limit of every wait for something that must happen.
constexpr int kPatienceMs = 30000;
// The limit for a helper process (fake cloud, fake purifier) to start or answer: Python's
// start-up and key generation are slow on a loaded machine.
constexpr int kProcessPatienceMs = 90000;

// Polls `cond` every millisecond until it holds or `ms` of real time have passed; `pump`
// runs before each look (e.g. to drain the main queue).
template <class Cond, class Pump>
bool eventually(Cond cond, Pump pump, int ms = kPatienceMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pump();
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pump();
    return cond();
}

template <class Cond>
bool eventually(Cond cond, int ms = kPatienceMs) {
    return eventually(cond, [] {}, ms);
}

}  // namespace tev::test
