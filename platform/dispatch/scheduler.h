#pragma once
// Internal to dispatch: one list of deadlines shared by `after`, timers and semaphore
// time-outs. Deadlines on the system clock are served by one real-time thread; deadlines
// on a virtual clock fire inside VirtualClock::advance (through its listener), so a test
// that advances time finds every due block already submitted when advance() returns.
#include <cstdint>
#include <functional>

#include "clock/clock.h"

namespace tev::dispatch::detail {

// Which time line a deadline belongs to: 0 is the system clock, any other value one
// installed virtual clock. Entries of a virtual clock die with it.
using Epoch = std::uint64_t;
using EntryId = std::uint64_t;
// Called with the time line's current time when the entry is due. Runs on whichever
// thread noticed (timer thread, or the thread advancing virtual time): keep it short.
using DueFn = std::function<void(clock::MonoTime now)>;

struct TimeBase {
    Epoch epoch;
    clock::MonoTime now;
};

// The time line of the clock installed now.
TimeBase currentBase();
// 0 when the epoch is gone (its virtual clock was destroyed): the entry is dropped.
EntryId scheduleAt(Epoch epoch, clock::MonoTime deadline, DueFn fn);
void cancelEntry(EntryId id);
class Scheduler;
Scheduler& scheduler();

}  // namespace tev::dispatch::detail
