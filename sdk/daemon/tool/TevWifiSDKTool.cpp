#include "tool/TevWifiSDKTool.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "clock/clock.h"
#include "tool/TevDetachedThread.h"
#include "tool/TevSDKLog.h"
#include "tool/TevTlsTransport.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWorkerStop.h"

int TevWifiSDKSetSockTime(int fd, int recvTimeoutSec, int sendTimeoutSec) {
    if (fd < 1) return -1;
    struct timeval snd{sendTimeoutSec > 0 ? sendTimeoutSec : 0, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof(snd)) != 0) {
        TEV_LOG_ERROR("setsockopt<SO_SNDTIMEO> errno %d: %s", errno, strerror(errno));
        return -2;
    }
    struct timeval rcv{recvTimeoutSec > 0 ? recvTimeoutSec : 0, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof(rcv)) != 0) {
        TEV_LOG_ERROR("setsockopt<SO_RCVTIMEO> errno %d: %s", errno, strerror(errno));
        return -3;
    }
    return 0;
}

int TevWifiSDKSetNonblock(int fd) {
    if (fd < 1) return -1;
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        TEV_LOG_ERROR("fcntl errno %d: %s", errno, strerror(errno));
        return -2;
    }
    return 0;
}

int TevWifiSDKSetTCPNoDelay(int fd) {
    if (fd < 1) return -1;
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
        TEV_LOG_ERROR("setsockopt<TCP_NODELAY> errno %d: %s", errno, strerror(errno));
        return -2;
    }
    return 0;
}

void TevWifiSDKGetTimeOfDay(struct timeval* tv) {
    if (tv == nullptr) return;
    *tv = tev::clock::nowTimeval();
}

double TevWifiSDKElapsedSeconds(long startSec, long startUsec, long endSec, long endUsec) {
    return static_cast<double>(endSec - startSec) + static_cast<double>(endUsec - startUsec) / 1e6;
}

void TevWifiSDKClose(int fd, const char* file, int line, const char* function) {
    if (fd < 1) return;
    tev::worker::forgetSocket(fd);
    close(fd);
    // Sockets of every peer close here: each socket's line is its own.
    TEV_LOG_DEBUG_FROM(fd, "closed fd %d in <%s:%d %s> success", fd, tevLogBaseName(file ? file : ""), line,
                       function ? function : "");
}

bool TevWifiSDKIsFdReadable(int fd) {
    if (fd < 1) return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int TevWifiSDKCreateThread(void* (*start)(void*), void* arg) {
    // A worker nobody asked for (a connect to the broker, a download from the product site) is
    // the daemon's own: its lines, also those naming the host it reaches, never pay from the
    // pool of unknown senders.
    if (tev::log::currentPayer().kind == tev::log::Payer::kNone) {
        tev::log::ChargeTo own(tev::log::ownPayer());
        return tevStartDetachedThread(start, arg);
    }
    return tevStartDetachedThread(start, arg);
}

int TevWifiSDKCreateWorkerThread(void* (*start)(void*), void* arg) {
    if (tev::log::currentPayer().kind == tev::log::Payer::kNone) {
        tev::log::ChargeTo own(tev::log::ownPayer());
        return tev::worker::startDetached(start, arg);
    }
    return tev::worker::startDetached(start, arg);
}

void TevWifiSDKSpinLock(std::atomic<int>* lock) {
    int expected = 0;
    while (!lock->compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TevWifiSDKSpinUnlock(std::atomic<int>* lock) { lock->store(0, std::memory_order_release); }

void TevWifiSDKSleepMs(long ms) { tev::worker::sleepFor(std::chrono::milliseconds(ms)); }

int TevWifiSDKConnectWithTimeout(int fd, const struct sockaddr* addr, socklen_t addrLen, int timeoutSec) {
    return tev::net::connectWithTimeout(fd, addr, addrLen, timeoutSec);
}

void TevWifiSDKTransErrorCodeToErrorStr(int code, char* text) {
    if (text == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, errorStr %s", "NULL");
        return;
    }
    const char* name = TevWifiSDKErrorCodeName(code);
    if (name != nullptr) {
        std::snprintf(text, 64, "%s", name);
    } else {
        std::snprintf(text, 64, "Unknow errorCode %d", code);
    }
}

int TevWifiSDKCreateBroadcastUDP(const char* socketStep) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        TEV_LOG_ERROR("%s errno %d: %s", socketStep, errno, strerror(errno));
        return -1;
    }
    const int on = 1;
    const struct {
        int option;
        const char* step;
    } options[] = {{SO_REUSEADDR, "setsockopt<SO_REUSEADDR>"}, {SO_BROADCAST, "setsockopt<SO_BROADCAST>"}};
    for (const auto& o : options) {
        if (setsockopt(fd, SOL_SOCKET, o.option, &on, sizeof(on)) != 0) {
            TEV_LOG_ERROR("%s errno %d: %s", o.step, errno, strerror(errno));
            TEV_CLOSE(fd);
            return -1;
        }
    }
    return fd;
}
