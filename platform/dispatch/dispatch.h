#pragma once
// A small stand-in for the phone's dispatch queues: a main queue whose executor is
// pluggable (the app binds it to Qt's event loop; tests drain it by hand), global queues
// on a thread pool, named serial queues, delayed blocks, timers and semaphores. All timing
// goes through platform/clock, so tests drive it with a virtual clock.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clock/clock.h"

namespace tev::dispatch {

using Block = std::function<void()>;
using Duration = std::chrono::nanoseconds;

class Queue {
public:
    virtual ~Queue() = default;
    virtual void async(Block block) = 0;
    // Like async, but a serial queue with nothing queued or running runs the block on the
    // calling thread at once (blocks still run one at a time, in submission order): saves
    // a thread hand-off where the caller may carry the work itself.
    virtual void runOrAsync(Block block) { async(std::move(block)); }
    // Runs the block on the queue and waits for it (never call on the queue itself).
    virtual void sync(Block block);
    virtual const std::string& label() const = 0;
};
using QueueRef = std::shared_ptr<Queue>;

enum class Priority { High, Default, Low, Background };

QueueRef mainQueue();
QueueRef globalQueue(Priority priority = Priority::Default);
// Blocks run one at a time, in submission order.
QueueRef createSerialQueue(const std::string& label);

// Runs `block` on `queue` once `delay` has passed on the clock.
void after(Duration delay, QueueRef queue, Block block);

// Main queue executor: given each block submitted to the main queue. Without one, blocks
// wait in a list that drainMain() runs on the calling thread.
using Executor = std::function<void(Block)>;
void setMainExecutor(Executor executor);
// Runs the main-queue blocks waiting now (and those they submit) on the calling thread;
// returns how many ran.
std::size_t drainMain();
// The thread that counts as the main thread (the one that called setMainThread, or the
// first to call drainMain).
void setMainThread();
bool isMainThread();
// The queue whose block is running on the calling thread, or nullptr.
const Queue* currentQueue();

// Deadlines (delayed blocks, armed timers, semaphore time-outs) waiting on the clock
// installed now. Lets a test wait until a worker has armed its time-out before it
// advances virtual time.
std::size_t pendingDeadlines();
// Those of them due exactly at `at`: a test that knows when a worker's time-out falls (the
// virtual now plus its length) waits for that one rather than for a count that timers of
// other threads, armed or retired meanwhile, make uncertain.
std::size_t pendingDeadlinesAt(clock::MonoTime at);

// A repeating or one-shot timer delivering to a queue. cancel() is idempotent, and after it
// returns no further handler call starts.
class Timer {
public:
    static std::shared_ptr<Timer> create(QueueRef queue);
    virtual ~Timer() = default;
    // First fire after `start`; then every `interval` (zero interval: one shot). Leeway lets
    // the implementation coalesce; it never fires early.
    virtual void setTimer(Duration start, Duration interval, Duration leeway) = 0;
    virtual void setEventHandler(Block handler) = 0;
    virtual void resume() = 0;
    virtual void cancel() = 0;
    virtual bool isCancelled() const = 0;
};
using TimerRef = std::shared_ptr<Timer>;

class Semaphore {
public:
    explicit Semaphore(long value = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    void signal();
    // false when the time-out passed first; no time-out waits forever.
    bool wait(std::optional<Duration> timeout = std::nullopt);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tev::dispatch
