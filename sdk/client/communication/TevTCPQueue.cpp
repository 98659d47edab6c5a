/*
 * Keeps the process-wide list of requests that await an outcome, each entry with its own timer. An
 * entry is created with its timer running and then put into the list. A reply, a matching push, an
 * expired timer or a full cleanup takes it out under the list mutex, and whoever erases it owns
 * its outcome. Timers are stopped and the delegate is called only after that mutex is released.
 */
#include "communication/TevTCPQueue.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace td = tev::dispatch;

namespace {

struct QueueState {
    std::mutex mu;
    std::deque<std::shared_ptr<TevTCPQueueItem>> list;  // newest first
    // Separate from `mu`; notifyTimeoutItem takes the two one after the other, never nested, so
    // there is no lock order to keep.
    std::mutex delegateMu;
    std::weak_ptr<TevTCPQueueDelegate> delegate;
};

QueueState& state() {
    // Allocated once and never freed, so a timer or thread still running during process exit finds
    // valid mutexes.
    static auto* s = new QueueState;
    return *s;
}

}  // namespace

// Time-outs run one at a time here, delegate call included, so a slow delegate delays the
// time-outs behind it.
td::QueueRef TevTCPQueue::timerQueue() {
    static auto* q = new td::QueueRef(td::createSerialQueue("Timer"));
    return *q;
}

TevTCPQueueItem::TevTCPQueueItem(long cmd, std::uint64_t userSN, std::uint64_t clientSN, double ts,
                                 tev::Value userInfo)
    : command_(cmd), userSN_(userSN), clientSN_(clientSN), userInfo_(std::move(userInfo)), ts_(ts) {
    // Makes dictValue and the `matches` callbacks see an empty object instead of null.
    if (userInfo_.is_null()) userInfo_ = tev::Value::object();
}

TevTCPQueueItem::~TevTCPQueueItem() { stopTimer(); }

std::shared_ptr<TevTCPQueueItem> TevTCPQueueItem::initWithCmd(long cmd, std::uint64_t userSN, std::uint64_t clientSN,
                                                              double timeStamp, tev::Value userInfo, double timeout) {
    std::shared_ptr<TevTCPQueueItem> item(new TevTCPQueueItem(cmd, userSN, clientSN, timeStamp, std::move(userInfo)));
    // Must follow the shared_ptr's construction: startTimer uses weak_from_this, which would still
    // be empty inside the constructor.
    item->startTimer(timeout);
    return item;
}

void TevTCPQueueItem::startTimer(double timeout) {
    // The floor of 0.01 s turns a zero or negative timeout into 10 ms.
    auto period = std::chrono::duration_cast<td::Duration>(std::chrono::duration<double>(std::max(timeout, 0.01)));
    auto timer = td::Timer::create(TevTCPQueue::timerQueue());
    timer->setTimer(period, period, std::chrono::milliseconds(1));
    // Weak: the list owns the entry; an entry gone from it has nothing left to report.
    std::weak_ptr<TevTCPQueueItem> weak = weak_from_this();
    timer->setEventHandler([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Another thread may have stopped the timer after this handler was already due; the empty
        // timer_ then ends it here.
        if (!self->hasTimer()) return;
        self->stopTimer();
        TevTCPQueue::notifyTimeoutItem(self);
    });
    {
        std::unique_lock<std::shared_mutex> lk(lock_handler_);
        // Stored before resume; otherwise an early firing could see no timer and return without
        // reporting.
        timer_ = timer;
    }
    timer->resume();
}

bool TevTCPQueueItem::hasTimer() const {
    std::shared_lock<std::shared_mutex> lk(lock_handler_);
    return timer_ != nullptr;
}

void TevTCPQueueItem::stopTimer() {
    td::TimerRef t;
    {
        std::unique_lock<std::shared_mutex> lk(lock_handler_);
        // Taking the timer out under the lock lets just one caller cancel it, and makes repeated
        // calls harmless. The cancel itself runs outside the lock.
        t = std::move(timer_);
        timer_ = nullptr;
    }
    if (t) t->cancel();
}

// Needs no lock, because the copied fields don't change after construction.
tev::Value TevTCPQueueItem::dictValue() const {
    tev::Value v = tev::Value::object();
    v["cmd"] = command_;
    v["userSN"] = userSN_;
    v["clientSN"] = clientSN_;
    v["ts"] = ts_;
    v["userInfo"] = userInfo_;
    return v;
}

double TevTCPQueue::defaultTimeout(long cmd) {
    switch (cmd) {
    case 1001:
    case 1003:
    case 1005:
    case 1029:
    case 1031:
        return kShortTimeout;
    default:
        return kDefaultTimeout;
    }
}

void TevTCPQueue::setDelegate(std::weak_ptr<TevTCPQueueDelegate> delegate) {
    std::lock_guard<std::mutex> lk(state().delegateMu);
    state().delegate = std::move(delegate);
}

void TevTCPQueue::pushItem(long cmd, std::uint64_t userSN, std::uint64_t clientSN, double timeStamp,
                           tev::Value userInfo) {
    // For example, cmd 1003 gets 5 s here and cmd 1002 gets 80 s.
    pushItemWithTimeout(defaultTimeout(cmd), cmd, userSN, clientSN, timeStamp, std::move(userInfo));
}

void TevTCPQueue::pushItemWithTimeout(double timeout, long cmd, std::uint64_t userSN, std::uint64_t clientSN,
                                      double timeStamp, tev::Value userInfo) {
    auto item = TevTCPQueueItem::initWithCmd(cmd, userSN, clientSN, timeStamp, std::move(userInfo), timeout);
    std::lock_guard<std::mutex> lk(state().mu);
    // Front insertion keeps the newest-first order that popItem and cleanLastItem rely on.
    state().list.push_front(std::move(item));
}

std::optional<tev::Value> TevTCPQueue::popItem(long cmd, std::uint64_t clientSN) {
    QueueState& s = state();
    // The lock is dropped between tries, so an entry pushed meanwhile by another thread can still
    // be found. A miss costs two sleeps of 1 ms before nullopt is returned.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::shared_ptr<TevTCPQueueItem> found;
        {
            std::lock_guard<std::mutex> lk(s.mu);
            auto it = std::find_if(s.list.begin(), s.list.end(), [&](const auto& item) {
                return item->command() == cmd && item->clientSN() == clientSN;
            });
            if (it != s.list.end()) {
                found = *it;
                s.list.erase(it);
            }
        }
        if (found) {
            found->stopTimer();
            return found->dictValue();
        }
        if (attempt < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

bool TevTCPQueue::cleanLastItem(long cmd, const std::function<bool(const tev::Value&)>& matches) {
    QueueState& s = state();
    std::shared_ptr<TevTCPQueueItem> found;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        for (auto it = s.list.rbegin(); it != s.list.rend(); ++it) {  // oldest first
            if ((*it)->command() != cmd) continue;
            // `matches` runs with the list mutex held, so it must not call back into TevTCPQueue;
            // that would lock the same mutex twice. An empty `matches` accepts the first entry of
            // `cmd`.
            if (matches && !matches((*it)->userInfo())) continue;
            found = *it;
            // A reverse iterator's base() points one element past it. In [C, B, A] with A oldest,
            // `it` at A has base() == end(), and next(it).base() is A itself. Erasing invalidates
            // the deque's iterators, hence the break.
            s.list.erase(std::next(it).base());
            break;
        }
    }
    if (!found) return false;
    found->stopTimer();
    return true;
}

std::size_t TevTCPQueue::countItems(long cmd, const std::function<bool(const tev::Value&)>& matches) {
    std::lock_guard<std::mutex> lk(state().mu);
    std::size_t n = 0;
    for (const auto& item : state().list) {
        // The same rule holds here: `matches` is called under the list mutex.
        if (item->command() == cmd && (!matches || matches(item->userInfo()))) ++n;
    }
    return n;
}

void TevTCPQueue::notifyTimeoutItem(const std::shared_ptr<TevTCPQueueItem>& item) {
    QueueState& s = state();
    bool wasPending = false;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        // Compares pointers, not numbers, so another entry with the same command and serial number
        // is left alone.
        auto it = std::find(s.list.begin(), s.list.end(), item);
        if (it != s.list.end()) {
            s.list.erase(it);
            wasPending = true;
        }
    }
    if (!wasPending) return;  // a reply or a push took it first: that was its one outcome
    std::shared_ptr<TevTCPQueueDelegate> delegate;
    {
        std::lock_guard<std::mutex> lk(s.delegateMu);
        // The strong reference keeps the delegate alive through the call. If it is already gone,
        // the entry is dropped without a report.
        delegate = s.delegate.lock();
    }
    if (delegate) delegate->queueItemDidTimeout(item->dictValue());
}

std::vector<tev::Value> TevTCPQueue::cleanup() {
    QueueState& s = state();
    std::deque<std::shared_ptr<TevTCPQueueItem>> items;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        // Empties the shared list in one step: a timer firing from now on finds no entry and stays
        // silent, leaving the outcome to the caller. Requests pushed later land in the new list
        // and are not returned.
        items.swap(s.list);
    }
    std::vector<tev::Value> out;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        (*it)->stopTimer();
        out.push_back((*it)->dictValue());
    }
    return out;
}

std::size_t TevTCPQueue::count() {
    std::lock_guard<std::mutex> lk(state().mu);
    return state().list.size();
}
