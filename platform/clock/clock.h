#pragma once
// One seam for wall and monotonic time. Production code reads time only through here,
// so every timer rule can be driven by a virtual clock in tests instead of by sleeping.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <sys/time.h>

namespace tev::clock {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Source {
public:
    virtual ~Source() = default;
    virtual WallTime wall() const = 0;
    virtual MonoTime mono() const = 0;
    // Blocks the caller until `mono()` reaches `deadline` (or `wake` says stop early).
    virtual void sleepUntil(MonoTime deadline) = 0;
};

// The process-wide source; the system clock unless a test installed another.
Source& source();
// nullptr restores the system clock. Not for use while other threads sleep on the old one.
void setSource(Source* s);
// True while no test clock is installed.
bool isSystemSource();

WallTime wallNow();
MonoTime monoNow();
// Like time(nullptr), gettimeofday() and a millisecond monotonic counter.
std::time_t nowSeconds();
struct timeval nowTimeval();
std::int64_t monoMillis();
double monoSeconds();

void sleepFor(std::chrono::nanoseconds d);
inline void sleepMs(long ms) { sleepFor(std::chrono::milliseconds(ms)); }

// Time that moves only when a test says so. Sleepers wake when it passes their deadline;
// listeners (timer queues) are told after every change.
class VirtualClock final : public Source {
public:
    // 2016-08-05 10:11:12 UTC: a fixed, recognisable start for log texts.
    explicit VirtualClock(WallTime start = WallTime(std::chrono::seconds(1470391872)));
    // Wakes the threads still sleeping on it (they return early) and waits until they have
    // left, so that a process-lifetime thread (log uploader, DNS refresher) that happens to
    // sleep on a test's clock never waits on a destroyed one.
    ~VirtualClock() override;
    WallTime wall() const override;
    MonoTime mono() const override;
    void sleepUntil(MonoTime deadline) override;

    void advance(std::chrono::nanoseconds d);
    void setWall(WallTime t);  // jumps wall time only (a user changing the phone's clock)
    int addListener(std::function<void()> fn);
    void removeListener(int id);
    // Number of threads currently blocked in sleepUntil: lets a test wait until a worker
    // is parked before it advances time.
    int sleepers() const;

private:
    void notify();
    mutable std::mutex mu_;
    std::condition_variable cv_;
    WallTime wall_;
    MonoTime mono_;
    int sleepers_ = 0;
    bool closing_ = false;
    int nextListener_ = 1;
    std::map<int, std::function<void()>> listeners_;
};

// Installs a virtual clock for the scope of a test.
class ScopedVirtualClock {
public:
    ScopedVirtualClock() { setSource(&clock_); }
    ~ScopedVirtualClock() { setSource(nullptr); }
    VirtualClock& operator*() { return clock_; }
    VirtualClock* operator->() { return &clock_; }
private:
    VirtualClock clock_;
};

}  // namespace tev::clock
