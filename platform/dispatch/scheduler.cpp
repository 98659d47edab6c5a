/*
 * Keeps the pending deadlines of each time line, sorted by deadline and then id, and calls each
 * entry's function once it is due. scheduleAt() files an entry under an epoch obtained from
 * currentBase(), and fireDue() takes due entries out and runs them. Epoch 0 is driven by a
 * detached thread sleeping on the steady clock, a virtual epoch by a listener on its clock. The
 * entry tables are guarded by mu_ and the clock registration by regMu_, and the two locks are
 * never held together.
 */
#include "dispatch/scheduler.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace tev::dispatch::detail {

using clock::MonoTime;
using Key = std::pair<MonoTime, EntryId>;  // equal deadlines fire in scheduling order

class Scheduler {
public:
    TimeBase currentBase();
    EntryId scheduleAt(Epoch epoch, MonoTime deadline, DueFn fn);
    void cancel(EntryId id);
    void fireDue(Epoch epoch, MonoTime now);
    void clockGone(Epoch epoch);
    std::size_t pending(Epoch epoch);
    std::size_t pendingAt(Epoch epoch, MonoTime at);

private:
    Epoch epochFor(clock::VirtualClock* vc);
    void runRealTime();

    std::mutex mu_;
    std::condition_variable realCv_;
    std::map<Epoch, std::map<Key, DueFn>> lines_;
    // Finds an entry's line and key from its id alone. It changes together with lines_ under mu_,
    // so an id missing here is no longer pending.
    std::unordered_map<EntryId, std::pair<Epoch, Key>> index_;
    // Starts at 1 because 0 tells callers of scheduleAt() that nothing was scheduled.
    EntryId nextId_ = 1;
    bool realThreadStarted_ = false;

    // The virtual clock we listen to. A clock's listeners die with it, so a guard captured
    // by our listener tells us when that happened, even if a new clock reuses the address.
    std::mutex regMu_;
    clock::VirtualClock* regClock_ = nullptr;
    // 0 means no virtual clock is registered; nextEpoch_ starts at 1 because epoch 0 is the system
    // time line.
    Epoch regEpoch_ = 0;
    Epoch nextEpoch_ = 1;
};

// Never destroyed: worker and timer threads may outlive static destruction.
Scheduler& scheduler() {
    static Scheduler* s = new Scheduler;
    return *s;
}

namespace {

// Owned by the listener closure and not copyable, so clockGone() runs once, when the last copy of
// that closure is released. VirtualClock::notify() can hold such a copy for a while.
struct ClockGuard {
    explicit ClockGuard(Epoch e) : epoch(e) {}
    ClockGuard(const ClockGuard&) = delete;
    ClockGuard& operator=(const ClockGuard&) = delete;
    Epoch epoch;
    ~ClockGuard() { scheduler().clockGone(epoch); }
};

}  // namespace

TimeBase Scheduler::currentBase() {
    clock::Source& src = clock::source();
    if (auto* vc = dynamic_cast<clock::VirtualClock*>(&src)) {
        Epoch e = epochFor(vc);
        return {e, vc->mono()};
    }
    // A source that is not a VirtualClock also lands here and is timed by the real steady clock.
    return {0, std::chrono::steady_clock::now()};
}

Epoch Scheduler::epochFor(clock::VirtualClock* vc) {
    std::lock_guard<std::mutex> lk(regMu_);
    // The address alone would not do: clockGone() resets both fields, so a new clock at an old
    // address gets a fresh epoch and its own listener.
    if (regClock_ == vc && regEpoch_ != 0) return regEpoch_;
    Epoch e = nextEpoch_++;
    auto guard = std::make_shared<ClockGuard>(e);
    vc->addListener([guard, vc] { scheduler().fireDue(guard->epoch, vc->mono()); });
    regClock_ = vc;
    regEpoch_ = e;
    return e;
}

void Scheduler::clockGone(Epoch epoch) {
    {
        std::lock_guard<std::mutex> lk(regMu_);
        if (regEpoch_ == epoch) {
            regClock_ = nullptr;
            regEpoch_ = 0;
        }
    }
    std::map<Key, DueFn> dropped;  // destroyed outside the lock: captures may schedule
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = lines_.find(epoch);
        if (it == lines_.end()) return;
        for (auto& [key, fn] : it->second) index_.erase(key.second);
        dropped.swap(it->second);
        lines_.erase(it);
    }
}

EntryId Scheduler::scheduleAt(Epoch epoch, MonoTime deadline, DueFn fn) {
    if (epoch != 0) {
        std::lock_guard<std::mutex> lk(regMu_);
        // The clock was replaced or destroyed after the caller read its base, so fn is dropped
        // without running.
        if (epoch != regEpoch_) return 0;
    }
    std::lock_guard<std::mutex> lk(mu_);
    EntryId id = nextId_++;
    Key key{deadline, id};
    auto& line = lines_[epoch];
    line.emplace(key, std::move(fn));
    index_.emplace(id, std::make_pair(epoch, key));
    if (epoch == 0) {
        if (!realThreadStarted_) {
            realThreadStarted_ = true;
            std::thread([this] { runRealTime(); }).detach();
        }
        // The timer thread sleeps until the earliest deadline: only a new earliest one needs
        // it awake (a request's time-out, far off, is armed and cancelled without a wake-up).
        if (line.begin()->first == key) realCv_.notify_one();
    }
    return id;
}

// An id that is 0, already fired or already cancelled is not in index_, so the call does nothing.
// It does not wait for a function that fireDue() has already taken out.
void Scheduler::cancel(EntryId id) {
    DueFn dropped;  // released after the lock: its captures may cancel or schedule
    // Must stay below `dropped`: locals are destroyed in reverse order, so the lock is released
    // before the function is.
    std::lock_guard<std::mutex> lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    auto line = lines_.find(it->second.first);
    if (line != lines_.end()) {
        auto e = line->second.find(it->second.second);
        if (e != line->second.end()) {
            dropped = std::move(e->second);
            line->second.erase(e);
        }
    }
    index_.erase(it);
}

// Takes one entry per round and looks at the front again, because the function just run may have
// scheduled or cancelled others. With deadlines 10 and 20 and now 25, both run in that order and
// both receive 25. An entry added meanwhile with a deadline up to `now` fires in the same call.
void Scheduler::fireDue(Epoch epoch, MonoTime now) {
    for (;;) {
        DueFn fn;
        {
            std::lock_guard<std::mutex> lk(mu_);
            auto line = lines_.find(epoch);
            if (line == lines_.end() || line->second.empty()) return;
            auto first = line->second.begin();
            if (first->first.first > now) return;
            // Removed from both tables before the call, so an entry fires at most once and a later
            // cancel() of its id is harmless.
            index_.erase(first->first.second);
            fn = std::move(first->second);
            line->second.erase(first);
        }
        fn(now);
    }
}

std::size_t Scheduler::pending(Epoch epoch) {
    std::lock_guard<std::mutex> lk(mu_);
    auto line = lines_.find(epoch);
    return line == lines_.end() ? 0 : line->second.size();
}

std::size_t Scheduler::pendingAt(Epoch epoch, MonoTime at) {
    std::lock_guard<std::mutex> lk(mu_);
    auto line = lines_.find(epoch);
    if (line == lines_.end()) return 0;
    std::size_t n = 0;
    // Ids start at 1, so the key {at, 0} sorts before each entry due at `at`; ids 3 and 5 there
    // give a count of 2.
    for (auto it = line->second.lower_bound(Key{at, 0}); it != line->second.end() && it->first.first == at; ++it) ++n;
    return n;
}

void Scheduler::runRealTime() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        auto line = lines_.find(0);
        if (line == lines_.end() || line->second.empty()) {
            // No predicate is needed: after a wake-up, spurious or not, the loop examines the line
            // afresh.
            realCv_.wait(lk);
            continue;
        }
        // Copied out of the map, because the entry may be cancelled while the wait below has mu_
        // released.
        MonoTime deadline = line->second.begin()->first.first;
        MonoTime now = std::chrono::steady_clock::now();
        if (deadline > now) {
            realCv_.wait_until(lk, deadline);
            continue;
        }
        // fireDue() locks mu_ itself, and the mutex is not recursive.
        lk.unlock();
        fireDue(0, now);
        lk.lock();
    }
}

TimeBase currentBase() { return scheduler().currentBase(); }
EntryId scheduleAt(Epoch epoch, clock::MonoTime deadline, DueFn fn) {
    return scheduler().scheduleAt(epoch, deadline, std::move(fn));
}
void cancelEntry(EntryId id) { scheduler().cancel(id); }

}  // namespace tev::dispatch::detail

namespace tev::dispatch {

std::size_t pendingDeadlines() {
    detail::TimeBase base = detail::currentBase();
    return detail::scheduler().pending(base.epoch);
}

std::size_t pendingDeadlinesAt(clock::MonoTime at) {
    detail::TimeBase base = detail::currentBase();
    return detail::scheduler().pendingAt(base.epoch, at);
}

}  // namespace tev::dispatch
