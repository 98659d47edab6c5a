/*
 * Waits in poll() for ready descriptors, posted blocks or the next timer, then runs them on the
 * thread that owns the loop. Only the posted queue has a lock, so post() and stop() work from
 * other threads, while the timer and descriptor maps must be touched on the loop's own thread. A
 * post writes to an eventfd that sits in the poll set, which ends a wait early. EventLoopThread
 * starts a thread, publishes that thread's loop to its creator and stops it on destruction.
 */
#include "net/eventLoop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <pthread.h>
#include <thread>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tev::net {

EventLoop::EventLoop() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

EventLoop::~EventLoop()
{
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

EventLoop& EventLoop::current()
{
    thread_local EventLoop loop;
    return loop;
}

EventLoop::TimerId EventLoop::schedule(std::chrono::nanoseconds delay, Block block, const void* target)
{
    if (delay < std::chrono::nanoseconds::zero())
        delay = std::chrono::nanoseconds::zero();
    const TimerId id = nextTimer_++;
    // Ids rise with each call, so the map keeps scheduling order, not deadline order; finding the
    // earliest deadline takes a scan.
    timers_.emplace(id, Timer{clock::monoNow() + delay, id, std::move(block), target});
    return id;
}

void EventLoop::cancel(TimerId id) { timers_.erase(id); }

void EventLoop::cancelTarget(const void* target)
{
    std::erase_if(timers_, [&](const auto& kv) { return kv.second.target == target; });
}

bool EventLoop::isScheduled(TimerId id) const { return timers_.count(id) != 0; }

std::size_t EventLoop::scheduledCount() const { return timers_.size(); }

std::optional<clock::MonoTime> EventLoop::nextDeadline() const
{
    std::optional<clock::MonoTime> best;
    for (const auto& [id, t] : timers_)
        if (!best || t.deadline < *best)
            best = t.deadline;
    return best;
}

void EventLoop::watch(int fd, short events, FdHandler handler)
{
    // The handler sits behind a shared_ptr so that a pass can hold on to it while it runs, even if
    // the entry is replaced or erased meanwhile.
    fds_[fd] = {events, std::make_shared<FdHandler>(std::move(handler))};
}

void EventLoop::unwatch(int fd) { fds_.erase(fd); }

void EventLoop::post(Block block)
{
    {
        std::lock_guard lock(postMu_);
        posted_.push_back(std::move(block));
    }
    wake();
}

void EventLoop::wake()
{
    if (wakeFd_ < 0)
        return;
    const std::uint64_t one = 1;
    // The eventfd adds up writes until it is read, so several wakes before a pass cost one read. A
    // failed write on a full counter loses nothing: the descriptor is readable already.
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

std::size_t EventLoop::runPosted()
{
    std::vector<Block> batch;
    {
        std::lock_guard lock(postMu_);
        // Swapping the queue out lets blocks run without the lock, so a block may call post()
        // itself; what it posts waits for the next pass.
        batch.swap(posted_);
    }
    for (auto& b : batch)
        b();
    return batch.size();
}

// Timers are few (an engine keeps a handful), so a linear scan for the earliest due one
// is fine. A timer scheduled by a running timer with zero delay runs in the same pass only
// when it is already due, which keeps a zero-delay chain from starving the fds.
std::size_t EventLoop::runDueTimers()
{
    std::size_t ran = 0;
    const auto now = clock::monoNow();
    // Timers created during this pass get ids from this limit upwards and are left for a later
    // pass.
    const TimerId limit = nextTimer_;
    for (;;) {
        auto due = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->first >= limit || it->second.deadline > now)
                continue;
            // The strict comparison lets the lower id win on equal deadlines, so such timers run
            // in the order they were scheduled.
            if (due == timers_.end() || it->second.deadline < due->second.deadline)
                due = it;
        }
        if (due == timers_.end())
            return ran;
        // The timer leaves the map before its block runs, so the block may schedule or cancel
        // freely, and isScheduled() is already false for it.
        Block b = std::move(due->second.block);
        timers_.erase(due);
        b();
        ran++;
    }
}

std::size_t EventLoop::runOnce(std::chrono::milliseconds maxWait)
{
    maxWait = std::clamp(maxWait, std::chrono::milliseconds(0), kMaxPollWait);
    {
        // A block posted after this check still ends the wait, because its write leaves the
        // eventfd readable when poll() starts.
        std::lock_guard lock(postMu_);
        if (!posted_.empty())
            maxWait = std::chrono::milliseconds(0);
    }
    if (auto next = nextDeadline()) {
        // Rounded up: with 0.4 ms left the wait is 1 ms, where rounding down would give 0 and spin
        // until the deadline. An overdue timer gives a negative value, clamped to 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - clock::monoNow());
        maxWait = std::clamp(left, std::chrono::milliseconds(0), maxWait);
    }
    std::vector<pollfd> pfds;
    // The wake descriptor is always slot 0, so the handler loop starts at 1. poll() ignores a
    // negative descriptor, which keeps the slots aligned if eventfd creation failed.
    pfds.push_back({wakeFd_, POLLIN, 0});
    for (const auto& [fd, h] : fds_)
        pfds.push_back({fd, h.first, 0});
    std::size_t ran = 0;
    if (::poll(pfds.data(), pfds.size(), static_cast<int>(maxWait.count())) > 0) {
        if (pfds[0].revents) {
            std::uint64_t v;
            [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
        }
        for (std::size_t i = 1; i < pfds.size(); i++) {
            if (!pfds[i].revents)
                continue;
            // The handler may unwatch or replace itself, or another fd: look it up afresh.
            auto it = fds_.find(pfds[i].fd);
            if (it == fds_.end())
                continue;
            // This copy keeps the handler alive if it unwatches itself during the call.
            auto handler = it->second.second;
            (*handler)(pfds[i].revents);
            ran++;
        }
    }
    ran += runPosted();
    ran += runDueTimers();
    return ran;
}

bool EventLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout)
{
    // Measured on the steady clock, so a virtual clock can't stretch or cut the limit. The
    // condition is tested first, so one already true succeeds even with a zero time-out.
    const auto end = std::chrono::steady_clock::now() + realTimeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        runOnce(std::chrono::milliseconds(10));
    }
    return true;
}

void EventLoop::drain()
{
    while (runOnce(std::chrono::milliseconds(0)) > 0) {
    }
}

void EventLoop::run()
{
    stopping_ = false;
    while (!stopping_)
        runOnce();
}

void EventLoop::stop()
{
    // Posted rather than set directly, so the flag is touched only on the loop's thread. A stop()
    // that comes before run() also holds: the block stays queued past the reset of the flag and
    // ends the loop in its first pass.
    post([this] { stopping_ = true; });
}

struct EventLoopThread::State {
    std::mutex mu;
    std::condition_variable cv;
    EventLoop* loop = nullptr;
    std::thread::id id;
    std::thread thread;
};

EventLoopThread::EventLoopThread(std::string name) : state_(std::make_shared<State>())
{
    auto st = state_;
    // The thread holds its own reference to the state, which therefore outlives the
    // EventLoopThread if the thread is detached.
    st->thread = std::thread([st, name] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        EventLoop& loop = EventLoop::current();
        {
            std::lock_guard lock(st->mu);
            st->loop = &loop;
            st->id = std::this_thread::get_id();
        }
        st->cv.notify_all();
        loop.run();
    });
    std::unique_lock lock(st->mu);
    // After this wait the loop pointer is set, so the other methods use it without a check.
    st->cv.wait(lock, [&] { return st->loop != nullptr; });
}

EventLoopThread::~EventLoopThread()
{
    state_->loop->stop();
    // A thread can't join itself, so when the last owner goes away inside a block on this loop,
    // the thread is detached and ends after the current pass.
    if (state_->thread.get_id() == std::this_thread::get_id())
        state_->thread.detach();
    else
        state_->thread.join();
}

void EventLoopThread::post(EventLoop::Block block) { state_->loop->post(std::move(block)); }

bool EventLoopThread::isCurrent() const { return std::this_thread::get_id() == state_->id; }

void EventLoopThread::sync(const EventLoop::Block& block)
{
    if (isCurrent()) {
        block();
        return;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    post([&] {
        block();
        // Notified with the lock held: the waiter can't return and destroy these locals until the
        // lock is released.
        std::lock_guard lock(mu);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
}

}  // namespace tev::net
