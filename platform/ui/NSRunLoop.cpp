/*
 * Keeps a list of shared timers and one single-shot QTimer, the pump, that wakes for the earliest
 * of them. scheduledTimer stamps a deadline and adds the timer; when the pump times out,
 * runDueTimers fires what is due by the clock and arms the pump again. performAfter and animate
 * build on that list, while postToMain goes straight to Qt's event queue. The list has no lock and
 * must be used from one thread; only the animation switch is atomic.
 */
#include "ui/NSRunLoop.h"

#include "clock/clock.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <vector>

namespace tev::ui {

namespace {
std::atomic<bool> g_animations{true};
}

// The run loop's timer list: O(N) scans since a screen has a handful of timers at most.
struct RunLoopScheduler {
    std::vector<std::shared_ptr<NSTimer>> timers;
    // The application object owns the pump, so this pointer turns null when the application is
    // destroyed and arm makes a new pump for a later one.
    QPointer<QTimer> pump;

    static RunLoopScheduler& get() {
        static RunLoopScheduler s;
        return s;
    }

    void add(std::shared_ptr<NSTimer> t) {
        timers.push_back(std::move(t));
        arm();
    }

    void remove(NSTimer* t) {
        timers.erase(std::remove_if(timers.begin(), timers.end(), [t](const auto& p) { return p.get() == t; }),
                     timers.end());
    }

    // Arms a real Qt timer for the earliest deadline. With a virtual clock this wakes up
    // now and then for nothing; the test kit's advance is what moves those timers.
    void arm() {
        if (!QCoreApplication::instance()) return;
        if (!pump) {
            pump = new QTimer(QCoreApplication::instance());
            pump->setSingleShot(true);
            QObject::connect(pump, &QTimer::timeout, [] { runDueTimers(); });
        }
        if (timers.empty()) {
            pump->stop();
            return;
        }
        auto now = clock::monoNow();
        auto earliest = timers.front()->fireAt_;
        for (auto& t : timers) earliest = std::min(earliest, t->fireAt_);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now).count();
        // A past deadline gives 0 and a far one at most a second: 350 ms ahead waits 350, 5 s
        // ahead waits 1000 and is then armed again by runDueTimers.
        ms = std::clamp<long long>(ms, 0, 1000);
        pump->start(static_cast<int>(ms));
    }
};

NSTimer::NSTimer(Duration interval, bool repeats, Block block)
    : interval_(interval), repeats_(repeats), block_(std::move(block)) {}

std::shared_ptr<NSTimer> NSTimer::scheduledTimer(Duration interval, bool repeats, Block block) {
    auto t = std::make_shared<NSTimer>(interval, repeats, std::move(block));
    // The deadline must be set before add, because arm reads it at once.
    t->fireAt_ = clock::monoNow() + interval;
    RunLoopScheduler::get().add(t);
    return t;
}

void NSTimer::invalidate() {
    if (!valid_) return;
    valid_ = false;
    auto keep = weak_from_this().lock();  // the block may hold the last other reference
    // Frees whatever the block captured, even if someone still holds the timer.
    block_ = nullptr;
    RunLoopScheduler::get().remove(this);
}

void NSTimer::fire() {
    if (!valid_) return;
    auto keep = weak_from_this().lock();
    // Runs a copy, since the block may invalidate its own timer, which clears block_ while the
    // call is still in progress.
    Block b = block_;
    if (b) b(*this);
    if (!repeats_) invalidate();
}

std::shared_ptr<NSTimer> performAfter(Duration delay, std::function<void()> block) {
    return NSTimer::scheduledTimer(delay, false, [block = std::move(block)](NSTimer&) { block(); });
}

int runDueTimers() {
    auto& s = RunLoopScheduler::get();
    int fired = 0;
    // Scans afresh after each firing, because a block may add or remove timers and so change the
    // vector.
    for (;;) {
        auto now = clock::monoNow();
        std::shared_ptr<NSTimer> next;
        for (auto& t : s.timers)
            if (t->valid_ && t->fireAt_ <= now && (!next || t->fireAt_ < next->fireAt_)) next = t;
        if (!next) break;
        if (next->repeats_) {
            // Like a run-loop timer, missed fires are skipped rather than replayed in a burst.
            auto step = std::max<Duration>(next->interval_, std::chrono::milliseconds(1));
            while (next->fireAt_ <= now) next->fireAt_ += step;
        }
        next->fire();
        ++fired;
    }
    s.arm();
    return fired;
}

std::optional<std::chrono::steady_clock::time_point> nextTimerDeadline() {
    std::optional<std::chrono::steady_clock::time_point> best;
    for (auto& t : RunLoopScheduler::get().timers)
        if (t->isValid() && (!best || t->fireAt_ < *best)) best = t->fireAt_;
    return best;
}

int scheduledTimerCount() { return static_cast<int>(RunLoopScheduler::get().timers.size()); }

void postToMain(std::function<void()> block) {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application there is no queue, and the block is dropped.
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(block), Qt::QueuedConnection);
}

void releaseLater(std::shared_ptr<void> object) {
    if (!object) return;
    postToMain([object = std::move(object)]() mutable { object.reset(); });
}

void setAnimationsEnabled(bool enabled) { g_animations = enabled; }
bool animationsEnabled() { return g_animations; }
Duration animationDuration(Duration d) { return g_animations ? d : Duration::zero(); }

void animate(Duration duration, std::function<void()> change, std::function<void(bool)> completion) {
    if (change) change();
    if (!completion) return;
    Duration d = animationDuration(duration);
    // A zero duration goes through the event queue instead of a timer, so the completion does not
    // depend on the clock moving.
    if (d <= Duration::zero()) {
        postToMain([completion = std::move(completion)] { completion(true); });
        return;
    }
    performAfter(d, [completion = std::move(completion)] { completion(true); });
}

}  // namespace tev::ui
