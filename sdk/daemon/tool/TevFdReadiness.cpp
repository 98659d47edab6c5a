/*
 * Keeps the descriptors of one pass in a poll array, plus a table giving each descriptor's
 * one-based place in it, so adding and asking need no search. A pass runs clear, watch, wait, then
 * the readable and writable questions.
 */
#include "tool/TevFdReadiness.h"

void TevFdReadiness::clear() {
    // Must precede emptying the list, which alone tells which slots to reset.
    for (const pollfd& p : fds_) at_[static_cast<std::size_t>(p.fd)] = 0;
    fds_.clear();
}

void TevFdReadiness::watch(int fd, bool write) {
    if (fd < 1) return;
    const auto i = static_cast<std::size_t>(fd);
    // Grows with slack: fd 10 on an empty table makes 10 + 1 + 5 = 16 slots.
    if (i >= at_.size()) at_.resize(i + 1 + i / 2, 0);
    const short events = static_cast<short>(POLLIN | (write ? POLLOUT : 0));
    if (at_[i] != 0) {
        fds_[static_cast<std::size_t>(at_[i] - 1)].events |= events;
        return;
    }
    fds_.push_back({fd, events, 0});
    at_[i] = static_cast<int>(fds_.size());
}

int TevFdReadiness::wait(int timeoutMs) {
    // Also drops earlier markReadable marks.
    for (pollfd& p : fds_) p.revents = 0;
    return ::poll(fds_.data(), static_cast<nfds_t>(fds_.size()), timeoutMs);
}

short TevFdReadiness::found(int fd) const {
    if (fd < 1 || static_cast<std::size_t>(fd) >= at_.size()) return 0;
    const int at = at_[static_cast<std::size_t>(fd)];
    return at == 0 ? 0 : fds_[static_cast<std::size_t>(at - 1)].revents;
}

// A descriptor closed since it was watched (POLLNVAL) is not read.
bool TevFdReadiness::readable(int fd) const { return (found(fd) & (POLLIN | POLLHUP | POLLERR)) != 0; }

bool TevFdReadiness::writable(int fd) const { return (found(fd) & (POLLOUT | POLLHUP | POLLERR)) != 0; }

void TevFdReadiness::markReadable(int fd) {
    watch(fd);
    if (fd >= 1) fds_[static_cast<std::size_t>(at_[static_cast<std::size_t>(fd)] - 1)].revents |= POLLIN;
}
