#pragma once
// A per-thread event loop: file descriptors, one-shot timers and blocks posted from other
// threads. It stands in for the phone's run loop of the thread that starts an engine: the
// engine's delayed steps, its sockets and its discovery callbacks all run here, and only
// while some caller runs the loop.
//
// Timers read platform/clock, so with a virtual clock installed a test advances time and
// then runs the loop on its own thread: every due timer fires in deadline order, nothing
// sleeps. poll() waits at most kMaxPollWait of real time, so a timer on a virtual clock
// never waits on a real poll for long.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clock/clock.h"

namespace tev::net {

class EventLoop {
public:
    using Block = std::function<void()>;
    using FdHandler = std::function<void(short revents)>;
    using TimerId = std::uint64_t;
    static constexpr std::chrono::milliseconds kMaxPollWait{50};

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The calling thread's loop, made on first use and kept for the thread's life.
    static EventLoop& current();

    // Runs `block` once `delay` has passed on the clock. `target` groups timers so that one
    // owner can cancel all of its scheduled calls at once (cancelTarget).
    TimerId schedule(std::chrono::nanoseconds delay, Block block, const void* target = nullptr);
    void cancel(TimerId id);
    void cancelTarget(const void* target);
    bool isScheduled(TimerId id) const;
    std::size_t scheduledCount() const;
    // Deadline of the earliest timer, if any.
    std::optional<clock::MonoTime> nextDeadline() const;

    // Calls `handler` with poll's revents whenever `fd` is ready for `events`. One handler
    // per fd; watching again replaces it.
    void watch(int fd, short events, FdHandler handler);
    void unwatch(int fd);

    // Thread-safe: runs `block` on the loop's next pass.
    void post(Block block);

    // One pass: waits at most `maxWait` (capped at kMaxPollWait) for a ready fd, a posted
    // block or the next timer; then runs ready fds, posted blocks and every due timer.
    // Returns the number of handlers and timers run.
    std::size_t runOnce(std::chrono::milliseconds maxWait = kMaxPollWait);
    // Runs passes until `done()` is true or `realTimeout` of real time has gone by.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout);
    // Runs passes that have work without waiting (due timers at the current time included),
    // until a pass finds none.
    void drain();
    // Runs until stop() (from any thread).
    void run();
    void stop();

private:
    struct Timer {
        clock::MonoTime deadline;
        std::uint64_t seq;
        Block block;
        const void* target;
    };
    std::size_t runDueTimers();
    std::size_t runPosted();
    void wake();

    int wakeFd_ = -1;
    std::map<TimerId, Timer> timers_;
    TimerId nextTimer_ = 1;
    std::map<int, std::pair<short, std::shared_ptr<FdHandler>>> fds_;
    mutable std::mutex postMu_;
    std::vector<Block> posted_;
    bool stopping_ = false;
};

// A thread of its own that runs an EventLoop, for engines started from a thread whose loop
// does not run (a pooled queue worker). post() and sync() run blocks on that loop.
class EventLoopThread {
public:
    explicit EventLoopThread(std::string name);
    ~EventLoopThread();
    EventLoopThread(const EventLoopThread&) = delete;
    EventLoopThread& operator=(const EventLoopThread&) = delete;
    void post(EventLoop::Block block);
    // Runs the block on the loop and waits for it; runs it at once when called on the loop.
    void sync(const EventLoop::Block& block);
    bool isCurrent() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tev::net
