#pragma once
// What the loop's wait found ready in one pass, by descriptor. The wait is poll: select's
// sets end at FD_SETSIZE (1,024), below the descriptors a full table of sessions holds while
// its logins ask their modules on connections of their own, and a session the loop cannot
// watch is never read. A look-up is O(1); a pass costs the descriptors it watches.
#include <poll.h>

#include <vector>

class TevFdReadiness {
public:
    // Forgets what the last pass watched and found.
    void clear();
    // Watches fd for input (and for room to write); fd < 1 is no socket and is skipped.
    void watch(int fd, bool write = false);
    // Waits up to timeoutMs (0: only looks) for a watched descriptor: the count ready, or -1
    // with errno set.
    int wait(int timeoutMs);
    // Input, its peer's close or an error wait on fd (a read finds which).
    bool readable(int fd) const;
    bool writable(int fd) const;
    // Marks fd ready as a wait would (a caller that knows without waiting, a test).
    void markReadable(int fd);
    bool empty() const { return fds_.empty(); }

private:
    short found(int fd) const;
    std::vector<pollfd> fds_;
    std::vector<int> at_;  // index into fds_ + 1, by descriptor (0: not watched)
};
