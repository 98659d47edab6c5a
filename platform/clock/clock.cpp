/*
 * Process-wide time is read and slept on through one replaceable Source: a null gSource selects
 * the system clock, and a test can put a VirtualClock in its place. The free functions look the
 * source up on each call, so an installed clock takes effect at once. VirtualClock keeps wall
 * time, monotonic time, the sleeper count and the listeners under one mutex, and moving its time
 * wakes the sleepers first and then calls the listeners.
 */
#include "clock/clock.h"

#include <atomic>
#include <thread>

namespace tev::clock {
namespace {

class SystemClock final : public Source {
public:
    WallTime wall() const override { return std::chrono::system_clock::now(); }
    MonoTime mono() const override { return std::chrono::steady_clock::now(); }
    void sleepUntil(MonoTime deadline) override { std::this_thread::sleep_until(deadline); }
};

// Never destroyed: detached daemon workers may still sleep on it while the process exits.
SystemClock& systemClock() {
    static SystemClock* clock = new SystemClock();
    return *clock;
}

std::atomic<Source*> gSource{nullptr};

}  // namespace

Source& source() {
    // Pairs with the release store in setSource: a thread that sees the pointer also sees the
    // constructed object behind it.
    Source* s = gSource.load(std::memory_order_acquire);
    return s != nullptr ? *s : systemClock();
}
void setSource(Source* s) { gSource.store(s, std::memory_order_release); }
bool isSystemSource() { return gSource.load(std::memory_order_acquire) == nullptr; }

WallTime wallNow() { return source().wall(); }
MonoTime monoNow() { return source().mono(); }

std::time_t nowSeconds() { return std::chrono::system_clock::to_time_t(wallNow()); }

struct timeval nowTimeval() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(wallNow().time_since_epoch()).count();
    // For example, 1,500,000 microseconds since the epoch split into tv_sec 1 and tv_usec 500,000.
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

std::int64_t monoMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(monoNow().time_since_epoch()).count();
}

double monoSeconds() {
    return std::chrono::duration<double>(monoNow().time_since_epoch()).count();
}

void sleepFor(std::chrono::nanoseconds d) {
    // Looked up once, so the deadline is computed and slept on with the same source.
    Source& s = source();
    s.sleepUntil(s.mono() + d);
}

// Monotonic time starts at 1000 hours, so monoMillis() first reads 3,600,000,000 rather than zero.
VirtualClock::VirtualClock(WallTime start) : wall_(start), mono_(MonoTime(std::chrono::hours(1000))) {}

WallTime VirtualClock::wall() const {
    std::lock_guard<std::mutex> lk(mu_);
    return wall_;
}

MonoTime VirtualClock::mono() const {
    std::lock_guard<std::mutex> lk(mu_);
    return mono_;
}

VirtualClock::~VirtualClock() {
    std::unique_lock<std::mutex> lk(mu_);
    closing_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return sleepers_ == 0; });
}

void VirtualClock::sleepUntil(MonoTime deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return mono_ >= deadline || closing_; });
    --sleepers_;
    // The destructor may be waiting for the count to reach zero.
    cv_.notify_all();
}

void VirtualClock::advance(std::chrono::nanoseconds d) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        wall_ += std::chrono::duration_cast<WallTime::duration>(d);
        mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
    }
    cv_.notify_all();
    notify();
}

void VirtualClock::setWall(WallTime t) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        wall_ = t;
    }
    // Sleepers are not woken, because their deadlines are on monotonic time, which has not moved.
    notify();
}

int VirtualClock::addListener(std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    int id = nextListener_++;
    listeners_[id] = std::move(fn);
    return id;
}

void VirtualClock::removeListener(int id) {
    std::lock_guard<std::mutex> lk(mu_);
    listeners_.erase(id);
}

int VirtualClock::sleepers() const {
    std::lock_guard<std::mutex> lk(mu_);
    return sleepers_;
}

// Listeners run from a copy with mu_ released, since they may call mono() or addListener(), which
// lock it again. One removed after the copy was taken can still run once.
void VirtualClock::notify() {
    std::map<int, std::function<void()>> copy;
    {
        std::lock_guard<std::mutex> lk(mu_);
        copy = listeners_;
    }
    for (auto& [id, fn] : copy) fn();
}

}  // namespace tev::clock
