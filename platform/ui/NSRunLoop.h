#pragma once
// Timers and delayed calls on the main run loop (Qt's event loop), timed by tev::clock so
// tests move them with a virtual clock, and UIKit's animation block.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tev::ui {

using Duration = std::chrono::nanoseconds;

// A run-loop timer. Scheduled timers are kept by the run loop until invalidated (a
// one-shot timer invalidates itself after it fired). Main thread only.
class NSTimer : public std::enable_shared_from_this<NSTimer> {
public:
    using Block = std::function<void(NSTimer&)>;
    static std::shared_ptr<NSTimer> scheduledTimer(Duration interval, bool repeats, Block block);
    void invalidate();
    bool isValid() const { return valid_; }
    // Runs the block now; a one-shot timer is then invalidated, a repeating one keeps its schedule.
    void fire();
    Duration timeInterval() const { return interval_; }

    NSTimer(Duration interval, bool repeats, Block block);  // use scheduledTimer

private:
    friend struct RunLoopScheduler;
    friend int runDueTimers();
    friend std::optional<std::chrono::steady_clock::time_point> nextTimerDeadline();
    Duration interval_;
    bool repeats_;
    Block block_;
    bool valid_ = true;
    std::chrono::steady_clock::time_point fireAt_;
};

// Runs `block` once on the main run loop after `delay` (performSelector:afterDelay:).
// The returned timer may be invalidated to cancel it.
std::shared_ptr<NSTimer> performAfter(Duration delay, std::function<void()> block);
// Fires every timer whose time has come on tev::clock, in time order. The test kit calls
// it after advancing a virtual clock; a real clock drives it from a Qt timer.
int runDueTimers();
// The earliest time a scheduled timer fires, on tev::clock's monotonic time.
std::optional<std::chrono::steady_clock::time_point> nextTimerDeadline();
// Number of scheduled timers (tests look at it).
int scheduledTimerCount();

// Queues `block` on Qt's event loop of the application's thread (safe from any thread).
void postToMain(std::function<void()> block);
// Keeps `object` alive until the event loop has finished the current pass, the way an
// autorelease pool lets a screen that was just popped finish its own method.
void releaseLater(std::shared_ptr<void> object);

// UIView's animation block: applies `change` at once and calls `completion` when the
// duration has passed on the clock; the completion is always asynchronous, even for a
// zero duration. With animations disabled (the test kit does this) every duration is zero.
void animate(Duration duration, std::function<void()> change, std::function<void(bool finished)> completion = {});
void setAnimationsEnabled(bool enabled);
bool animationsEnabled();
// `d` when animations are on, else zero.
Duration animationDuration(Duration d);

inline constexpr Duration kDefaultTransition = std::chrono::milliseconds(350);

}  // namespace tev::ui
