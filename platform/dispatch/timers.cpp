// Delayed blocks, timers and semaphores, all timed through the clock seam.
#include <condition_variable>
#include <mutex>

#include "dispatch/dispatch.h"
#include "dispatch/scheduler.h"

namespace tev::dispatch {
namespace {

using clock::MonoTime;

// Keeps a schedule and a handler, with scheduler entries that lead through due() to fire() on the
// queue. The entry's callback holds a shared_ptr to the timer, so an armed timer stays alive
// without outside references. mu_ is not held during calls to the scheduler, the queue or the
// handler, which may come back into this object.
class TimerImpl final : public Timer, public std::enable_shared_from_this<TimerImpl> {
public:
    explicit TimerImpl(QueueRef q) : queue_(std::move(q)) {}

    void setTimer(Duration start, Duration interval, Duration leeway) override {
        (void)leeway;  // we fire at the deadline itself: never early, and late only by load
        std::unique_lock<std::mutex> lk(mu_);
        start_ = start;
        interval_ = interval;
        configured_ = true;
        // Before resume() the values are only stored; on a running timer this replaces the current
        // schedule, counted from now.
        if (resumed_) armLocked(lk);
    }

    void setEventHandler(Block handler) override {
        std::lock_guard<std::mutex> lk(mu_);
        if (!cancelled_) handler_ = std::move(handler);
    }

    void resume() override {
        std::unique_lock<std::mutex> lk(mu_);
        if (resumed_ || cancelled_) return;
        resumed_ = true;
        if (configured_) armLocked(lk);
    }

    void cancel() override {
        detail::EntryId entry;
        Block dropped;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (cancelled_) return;
            cancelled_ = true;
            entry = entry_;
            // Entry and generation are retired under the lock, so a due() already on its way sees
            // that it is stale and returns.
            entry_ = 0;
            ++generation_;
            dropped = std::move(handler_);  // breaks owner <-> handler cycles
            handler_ = nullptr;
        }
        if (entry) detail::cancelEntry(entry);
    }

    bool isCancelled() const override {
        std::lock_guard<std::mutex> lk(mu_);
        return cancelled_;
    }

private:
    // Called with mu_ held; releases it while talking to the scheduler.
    void armLocked(std::unique_lock<std::mutex>& lk) {
        if (cancelled_) return;
        detail::EntryId old = entry_;
        entry_ = 0;
        // Marks this arming as the current one; callbacks carrying an older number do nothing.
        std::uint64_t gen = ++generation_;
        // A negative start counts as zero. Even then the entry goes through the scheduler, so on a
        // virtual clock it fires at the clock's next change, not here.
        Duration start = start_ < Duration::zero() ? Duration::zero() : start_;
        lk.unlock();
        if (old) detail::cancelEntry(old);
        detail::TimeBase base = detail::currentBase();
        schedule(gen, base.epoch, base.now + std::chrono::duration_cast<MonoTime::duration>(start));
        lk.lock();
    }

    void schedule(std::uint64_t gen, detail::Epoch epoch, MonoTime deadline) {
        auto self = shared_from_this();
        detail::EntryId id = detail::scheduleAt(epoch, deadline, [self, gen, epoch, deadline](MonoTime now) {
            self->due(gen, epoch, deadline, now);
        });
        {
            std::lock_guard<std::mutex> lk(mu_);
            // mu_ was free during scheduleAt(), so another setTimer() or cancel() may have come
            // first; the id is kept only if this arming is still current.
            if (gen == generation_ && !cancelled_) {
                entry_ = id;
                return;
            }
        }
        // Re-armed or cancelled meanwhile: this entry is stale.
        if (id) detail::cancelEntry(id);
    }

    void due(std::uint64_t gen, detail::Epoch epoch, MonoTime deadline, MonoTime now) {
        Duration interval;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (cancelled_ || gen != generation_) return;
            entry_ = 0;
            interval = interval_;
        }
        if (interval > Duration::zero()) {
            // Missed periods are coalesced into this one firing.
            auto step = std::chrono::duration_cast<MonoTime::duration>(interval);
            // Counted from the deadline, not from `now`, so late firings do not shift the rhythm.
            // With deadline 100, interval 30 and now 170, next goes 130, 160, 190, and the handler
            // is submitted once.
            MonoTime next = deadline + step;
            while (next <= now) next += step;
            // Booked before the handler is submitted, so a cancel() made by the handler finds the
            // next entry in place.
            schedule(gen, epoch, next);
        }
        auto self = shared_from_this();
        queue_->async([self] { self->fire(); });
    }

    void fire() {
        Block h;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (cancelled_ || !handler_) return;
            // Copied so that it runs without mu_ and outlives a cancel() made from inside it.
            h = handler_;
        }
        h();
    }

    QueueRef queue_;
    mutable std::mutex mu_;
    Block handler_;
    Duration start_{};
    Duration interval_{};
    // The timer is armed once both this and resumed_ are set, in whichever order the calls come.
    bool configured_ = false;
    bool resumed_ = false;
    bool cancelled_ = false;
    std::uint64_t generation_ = 0;
    detail::EntryId entry_ = 0;
};

}  // namespace

// A zero or negative delay skips the clock and submits at once. Otherwise the entry id is
// discarded, so a delayed block cannot be cancelled.
void after(Duration delay, QueueRef queue, Block block) {
    if (delay <= Duration::zero()) {
        queue->async(std::move(block));
        return;
    }
    detail::TimeBase base = detail::currentBase();
    auto deadline = base.now + std::chrono::duration_cast<MonoTime::duration>(delay);
    // The lambda is mutable so the block can be moved out, which is fine because an entry runs at
    // most once.
    detail::scheduleAt(base.epoch, deadline, [queue = std::move(queue), block = std::move(block)](MonoTime) mutable {
        queue->async(std::move(block));
    });
}

std::shared_ptr<Timer> Timer::create(QueueRef queue) { return std::make_shared<TimerImpl>(std::move(queue)); }

// The state lives apart from the Semaphore so that a time-out firing late never touches
// a destroyed one.
struct SemState {
    std::mutex mu;
    std::condition_variable cv;
    long value = 0;
};

struct Semaphore::Impl {
    std::shared_ptr<SemState> state = std::make_shared<SemState>();
};

Semaphore::Semaphore(long value) : impl_(std::make_unique<Impl>()) { impl_->state->value = value; }
Semaphore::~Semaphore() = default;

void Semaphore::signal() {
    SemState& s = *impl_->state;
    std::lock_guard<std::mutex> lk(s.mu);
    // The count remains when nobody is waiting, so a later wait() returns at once.
    ++s.value;
    s.cv.notify_one();
}

bool Semaphore::wait(std::optional<Duration> timeout) {
    std::shared_ptr<SemState> state = impl_->state;
    SemState& s = *state;
    std::unique_lock<std::mutex> lk(s.mu);
    if (s.value > 0) {
        --s.value;
        return true;
    }
    if (!timeout) {
        s.cv.wait(lk, [&] { return s.value > 0; });
        --s.value;
        return true;
    }
    // A zero or negative time-out makes wait() a poll: it takes an available count above or fails
    // here.
    if (*timeout <= Duration::zero()) return false;
    // The time-out is an entry on the clock's time line: with a virtual clock it passes
    // only when the test advances time.
    auto expired = std::make_shared<bool>(false);
    std::weak_ptr<SemState> weak = state;
    // Clock and scheduler are called without the semaphore's lock. A signal or expiry in this gap
    // is not lost, since both leave a mark that the predicate below checks before blocking.
    lk.unlock();
    detail::TimeBase base = detail::currentBase();
    detail::EntryId id = detail::scheduleAt(
        base.epoch, base.now + std::chrono::duration_cast<clock::MonoTime::duration>(*timeout),
        [weak, expired](clock::MonoTime) {
            if (auto p = weak.lock()) {
                // Setting the flag under the mutex keeps the expiry from slipping in between the
                // waiter's check and its sleep.
                std::lock_guard<std::mutex> g(p->mu);
                *expired = true;
                p->cv.notify_all();
            }
        });
    lk.lock();
    // An id of 0 means no time-out could be scheduled, so the wait ends at once instead of
    // blocking with nothing to expire it.
    s.cv.wait(lk, [&] { return s.value > 0 || *expired || id == 0; });
    // The count decides, not the flag: when signal and expiry both arrived before the waiter woke,
    // the wait succeeds.
    bool ok = s.value > 0;
    if (ok) --s.value;
    lk.unlock();
    if (id) detail::cancelEntry(id);
    return ok;
}

}  // namespace tev::dispatch
