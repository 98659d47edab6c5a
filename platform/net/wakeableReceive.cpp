/*
 * Lets one thread wait for a datagram while another can end the wait. WakeFd pairs a flag, which
 * decides whether the wait is over, with an eventfd that makes poll return; receiveOrWake() checks
 * the flag before and after each poll.
 */
#include "net/wakeableReceive.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace tev::net {

WakeFd::WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeFd::signal() {
    // Set before the write, so a waiter that the descriptor wakes finds the flag on.
    signalled_.store(true, std::memory_order_release);
    if (fd_ < 0) return;
    std::uint64_t one = 1;
    ssize_t n = ::write(fd_, &one, sizeof(one));
    (void)n;  // a full counter is still readable: every poll wakes
}

ssize_t receiveOrWake(int fd, void* buf, std::size_t len, sockaddr* from, socklen_t* fromLen, const WakeFd& wake,
                      int timeoutMs) {
    // The time-out covers the whole receive: a readiness that yields nothing waits only what is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        if (wake.signalled()) {
            errno = EINTR;
            return -1;
        }
        int waitMs = -1;
        if (timeoutMs >= 0) {
            // Rounded up: with 0.4 ms left, rounding down would poll for 0 ms and time out early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            waitMs = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        int n = ::poll(p, wake.fd() >= 0 ? 2 : 1, waitMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = EAGAIN;
            return -1;
        }
        // A stop wins over a datagram that arrived together with it; the datagram stays unread.
        if (wake.signalled()) {
            errno = EINTR;
            return -1;
        }
        if (p[0].revents != 0) {
            // Readiness can prove false, and MSG_DONTWAIT then returns to the loop instead of
            // blocking beyond the wake-up's reach.
            ssize_t r = ::recvfrom(fd, buf, len, MSG_DONTWAIT, from, fromLen);
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return r;
        }
    }
}

}  // namespace tev::net
