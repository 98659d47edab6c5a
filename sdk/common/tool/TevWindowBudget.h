#pragma once
// What a peer may cause within one time window: so many units (bytes, lines) and no more.
// A module resynchronising with a few stray bytes, or a device reporting now and then, stays
// far inside; a stream of junk or a flood of packets runs out, and the caller then stops
// paying for it (closes the session, drops the line).
#include <cstdint>

namespace tev {

struct TevWindowBudget {
    std::uint64_t used = 0;
    std::int64_t windowStart = 0;
    bool started = false;

    // Charges `amount` at `now` (any monotonic unit, `window` in the same unit): true while
    // the window's total stays within `limit`. A new window starts once `window` has passed.
    bool charge(std::int64_t now, std::uint64_t amount, std::uint64_t limit, std::int64_t window) {
        if (!started || now - windowStart >= window || now < windowStart) {
            started = true;
            windowStart = now;
            used = 0;
        }
        const std::uint64_t total = used + amount;
        used = total < used || total > limit ? limit + 1 : total;  // saturates just above the limit
        return used <= limit;
    }
    // Whether the window that began at windowStart has ended by `now`.
    bool windowOver(std::int64_t now, std::int64_t window) const { return started && now - windowStart >= window; }
};

}  // namespace tev
