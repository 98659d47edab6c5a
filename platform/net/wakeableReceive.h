#pragma once
// A blocked receive that a stop can end. Closing a socket does not wake a thread blocked in
// recv on Linux (and the descriptor may be reused at once), so a receiver polls its socket
// together with a wake-up descriptor that the stopping thread signals.
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

namespace tev::net {

class WakeFd {
public:
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;
    // Wakes every present and future wait on it; stays signalled.
    void signal();
    bool signalled() const { return signalled_.load(std::memory_order_acquire); }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::atomic<bool> signalled_{false};
};

// Receives one datagram on fd, waiting until one arrives, the wake-up is signalled or
// timeoutMs passes (-1: no limit). The byte count, or -1 (errno EINTR when woken,
// EAGAIN on the time-out, else the receive's error).
ssize_t receiveOrWake(int fd, void* buf, std::size_t len, sockaddr* from, socklen_t* fromLen, const WakeFd& wake,
                      int timeoutMs = -1);

}  // namespace tev::net
