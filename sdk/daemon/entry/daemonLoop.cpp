// The daemon's loop. One pass: apply the foreground mark, keep the loop sockets as the
// foreground state wants them, watch every socket the loop serves (listener, UDP sockets,
// clients, pending clients, device sessions, broker connections: poll, so no descriptor
// number is beyond it), wait up to 0.5 s, serve what the wait found ready (a bounded amount
// of each kind, so no source starves the others), run the periodic jobs, send the
// device-list pushes the pass asked for (one per client), then check the stop flag. A worker
// handing a job back wakes the wait, so its result is applied in the pass that follows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "coreData/intakeCounts.h"
#include "coreData/threadShare.h"
#include "entry/daemonLoop.h"
#include "entry/mainEntry.h"
#include "process/pendingHandlers.h"
#include "process/processAwaitedWrites.h"
#include "process/processClientData.h"
#include "process/processDeviceRouting.h"
#include "process/processEvent.h"
#include "process/processLocalDevice.h"
#include "process/productModelCache.h"
#include "tool/TevFdReadiness.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKTool.h"
#include "tool/TevWorkerStop.h"

namespace {

constexpr int kSystemInfoInterval = 60;
constexpr int kRouteTimeout = 120;
constexpr int kEventTimeout = 120;
constexpr int kMaxWorkerResults = 5;
// Device-list pushes wait until no datagram has come for this long (or for a second at
// most, see the flush): a burst of discovery answers changes the table hundreds of times,
// and one list after it serves the clients better than a stalled loop dropping answers.
constexpr std::int64_t kDatagramQuietUs = 50000;

std::int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TevDaemonState& st() { return TevWifiSDKGetDaemonState(); }

void failStep(int& fd, const char* step) {
    TEV_LOG_ERROR("%s errno %d: %s", step, errno, strerror(errno));
    TEV_CLOSE(fd);
    fd = -1;
}

void createClientListener() {
    int& fd = st().clientListenFd;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        TEV_LOG_ERROR("socket errno %d: %s", errno, strerror(errno));
        fd = -1;
        return;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return failStep(fd, "setsockopt<SO_REUSEADDR>");
    struct sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(ClientTCPListenPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return failStep(fd, "bind");
    if (listen(fd, 20) != 0) return failStep(fd, "listen");
    if (TevWifiSDKSetNonblock(fd) != 0) return failStep(fd, "fcntl");
    TEV_LOG_DEBUG("create client TCP listen fd %d success", fd);
    TevWifiSDKSetListenerReady(true);
}

// UDP socket with SO_REUSEADDR and SO_BROADCAST, non-blocking; -1 after a failed step.
// Every module answers a broadcast at about the same moment, and a burst of answers (or of
// online notices) must wait in the socket until the loop reads it: the receive buffer is
// asked large, and the system caps it at its own maximum.
int createUDPSocket() {
    int fd = TevWifiSDKCreateBroadcastUDP();
    if (fd < 0) return -1;
    if (TevWifiSDKSetNonblock(fd) != 0) {
        failStep(fd, "fcntl");
        return -1;
    }
    int recvBuffer = kLocalDiscoverRecvBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof(recvBuffer));
    return fd;
}

void createDiscoverSocket() {
    int fd = createUDPSocket();
    st().discoverFd = fd;
    if (fd < 1) {
        TevWifiSDKInsertEventOfDaemon(TEV_SDK_DAEMON_EXCEPTION);
        return;
    }
    TEV_LOG_DEBUG("create discover UDP fd %d success", fd);
    TevWifiSDKDeleteEventOfDaemon(TEV_SDK_DAEMON_EXCEPTION);
}

void createDeviceUDPListener() {
    int fd = createUDPSocket();
    if (fd < 1) {
        st().deviceUDPListenFd = -1;
        TevWifiSDKInsertEventOfDaemon(TEV_SDK_DAEMON_EXCEPTION);
        return;
    }
    struct sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(DeviceUDPListenPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        TEV_LOG_ERROR("bind port %d errno %d: %s", DeviceUDPListenPort, errno, strerror(errno));
        TEV_CLOSE(fd);
        st().deviceUDPListenFd = -1;
        TevWifiSDKInsertEventOfDaemon(TEV_SDK_UDP_PORT_BIND_FAILED);
        return;
    }
    st().deviceUDPListenFd = fd;
    TEV_LOG_DEBUG("create device UDP listen fd %d success", fd);
    TevWifiSDKDeleteEventOfDaemon(TEV_SDK_UDP_PORT_BIND_FAILED);
    TevWifiSDKDeleteEventOfDaemon(TEV_SDK_DAEMON_EXCEPTION);
}

void closeClientListener(const char* format) {
    int& fd = st().clientListenFd;
    if (fd >= 1) {
        TEV_LOG_DEBUG("%s %d", format, fd);
        TEV_CLOSE(fd);
    }
    fd = 0;
    TevWifiSDKSetListenerReady(false);
}

void closeUDPSocket(int& fd, const char* format) {
    if (fd >= 1) {
        TEV_LOG_DEBUG("%s %d", format, fd);
        TEV_CLOSE(fd);
    }
    fd = 0;
}

void applyForegroundMark() {
    int mark = TevWifiSDKPeekForegroundMark();
    clientNode_t* c = st().clientList;
    if (mark < 0 || c == nullptr) return;
    if (TevWifiSDKClearForegroundMark(mark)) TevWifiSDKUpdateClientRecord(c, mark, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void keepLoopSockets() {
    TevDaemonState& s = st();
    if (!TevWifiSDKIsAnyClientForeground()) {
        if (s.clientListenFd >= 1) closeClientListener("enter background, close client TCP listen fd");
        if (s.clientListenFd < 1) {
            s.clientListenFd = 0;
            TevWifiSDKSetListenerReady(false);
        }
        if (s.deviceUDPListenFd >= 1) closeUDPSocket(s.deviceUDPListenFd, "enter background, close device UDP listen fd");
        s.deviceUDPListenFd = 0;
        return;
    }
    if (s.clientListenFd < 1) createClientListener();
    if (s.discoverFd < 1) createDiscoverSocket();
    if (s.deviceUDPListenFd < 1) createDeviceUDPListener();
}

// Connections taken from the listener in one pass. A peer that connects faster than the
// daemon takes its connections fills the backlog of 20, after which the kernel drops its SYNs
// and each connect waits a second for the retransmission; taking one a pass leaves the
// backlog full for longer. A bounded batch drains it without starving the rest of the pass.
constexpr int kAcceptsPerPass = 16;
// A client's send buffer of this size (the system doubles it) rather than the megabytes the
// system grows it to: what the client has not read yet waits in the output queue, where a
// device's newer report or status replaces the waiting one, instead of in the socket, where
// every old one stays ahead of a write's reply and the newer state for seconds.
constexpr int kClientSendBuffer = 64 * 1024;

// One connection from the listener; false when there was none (or the listener failed).
bool acceptOneClient() {
    int& lfd = st().clientListenFd;
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return false;
        TEV_LOG_ERROR("accept errno %d: %s", errno, strerror(errno));
        TEV_CLOSE(lfd);
        lfd = -1;
        TevWifiSDKSetListenerReady(false);
        return false;
    }
    TEV_LOG_DEBUG("accept new clientFd %d", fd);
    if (TevWifiSDKSetNonblock(fd) != 0) {
        TEV_LOG_ERROR("set nonblock for accept clientFd %d failed", fd);
        TEV_CLOSE(fd);
        return true;
    }
    if (TevWifiSDKSetTCPNoDelay(fd) != 0) {
        TEV_LOG_ERROR("TevWifiSDKSetTCPNoDelay for clientFd %d failed", fd);
        TEV_CLOSE(fd);
        return true;
    }
    int sendBuffer = kClientSendBuffer;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer)) != 0)
        TEV_LOG_ERROR("SO_SNDBUF for clientFd %d failed, errno %d: %s", fd, errno, strerror(errno));
    // The client's current connection stays until this one shows the channel key.
    TevWifiSDKInsertPendingClient(fd);
    return true;
}

void acceptClient() {
    for (int i = 0; i < kAcceptsPerPass && st().clientListenFd >= 1 && acceptOneClient(); ++i) {
    }
}

void runPeriodicJobs() {
    TevDaemonState& s = st();
    TevWifiSDKAutoDiscoverDevice(&s.discoverFd, 0);
    TevWifiSDKDeleteUnusedRemoteDeviceList();
    TevWifiSDKAutoConnectRemote();
    TevWifiSDKAutoLoginLocalDevice();
    TevWifiSDKApplyFinishedWorkers(kMaxWorkerResults);
    TevWifiSDKDeleteThreadNodes();
    TevWifiSDKAutoUpdateProductFile();
    TevWifiSDKDeleteTimeoutSNNodes(kRouteTimeout);
    TevWifiSDKUpkeepAwaitedWrites();
    TevWifiSDKAutoReportEvent();
    TevWifiSDKDeleteTimeoutEvents(kEventTimeout);
    TevWifiSDkAutoBindSubscribedDevices();
}

void logSystemInfo() {
    TevDaemonState& s = st();
    std::time_t now = tev::clock::nowSeconds();
    // A wall clock set back must not silence the line until it catches up again.
    if (s.lastSystemInfoTime != 0 && now >= s.lastSystemInfoTime && now - s.lastSystemInfoTime < kSystemInfoInterval) {
        return;
    }
    const systemInfo_t* i = TevWifiSDKGetSystemInfo();
    TEV_LOG_DEBUG("System Info => inForeground:%d,netFree:%d,disableLAN:%d,netDisable:%d,internetReachable:%d,"
                  "phoneOS:%s,phoneOSVersion:%s,phoneID:%s,phoneModel:%s,fileCachePath:%s,TevWifiSDKDaemonVersion:%s",
                  TevWifiSDKIsAnyClientForeground() ? 1 : 0, i->netFree, i->disableLan, i->netDisable,
                  i->internetReachable, i->phoneOS, i->phoneOSVersion, i->phoneID, i->phoneModel, i->fileCachePath,
                  TEV_DAEMON_VERSION);
    s.lastSystemInfoTime = now;
}

// Long enough for a told worker to leave its blocking call on a loaded machine, short enough
// that an application closing its window still ends within a few seconds.
constexpr std::chrono::milliseconds kWorkerStopBound{1500};

// The workers go first: told to give up, they end in a moment, and what they hand back is
// applied and freed with the tables below. One still inside a name lookup past the bound is
// abandoned; its job is freed by whichever side finishes last.
void stopWorkers() {
    int left = tev::worker::stopRun(kWorkerStopBound);
    if (left > 0) TEV_LOG_ERROR("%d worker(s) still running at stop, each frees its own job", left);
}

void closeLoopSocketsAndFree() {
    TevDaemonState& s = st();
    stopWorkers();
    closeUDPSocket(s.deviceUDPListenFd, "close device UDP listen fd");
    closeUDPSocket(s.discoverFd, "close device UDP discover fd");
    closeClientListener("close client TCP listen fd");
    deleteAllClientNode();
    TevWifiSDKForgetAwaitedWrites();
}

}  // namespace

int TevWifiSDKDaemonLoop(const std::function<void()>& passHook) {
    TevDaemonState& s = st();
    std::int64_t lastDatagramUs = 0;  // when a pass last found a UDP socket readable
    clockid_t loopClock;
    if (pthread_getcpuclockid(pthread_self(), &loopClock) == 0) {
        TevWifiSDKIntakeCounts().loopClock = loopClock;
        TevWifiSDKIntakeCounts().loopClockSet = true;
    }
    TevWifiSDKForgetAwaitedWrites();  // a run before this one may have ended without its close
    // Kept from pass to pass, so a pass allocates nothing once the table's size is reached.
    TevFdReadiness ready;
    for (;;) {
        TevWifiSDKProductModelsNewPass();
        applyForegroundMark();
        keepLoopSockets();

        ready.clear();
        ready.watch(s.clientListenFd);
        ready.watch(s.deviceUDPListenFd);
        ready.watch(s.discoverFd);
        ready.watch(TevWifiSDKWorkerWakeFd());
        for (clientNode_t* c = s.clientList; c != nullptr; c = c->next) ready.watch(c->fd, c->outLen > 0);
        for (clientNode_t* p = TevWifiSDKGetPendingClientList(); p != nullptr; p = p->next) {
            ready.watch(p->fd, p->outLen > 0);
        }
        TevWifiSDKAddDeviceFdsToSet(&ready);

        // A held device-list push must not wait for the full time-out.
        std::int64_t waitUs = 500000;
        std::int64_t pushDue = TevWifiSDKDeviceListPushDueInMicros();
        if (pushDue >= 0) {
            std::int64_t quietLeft = lastDatagramUs + kDatagramQuietUs - steadyMicros();
            std::int64_t wait = std::max<std::int64_t>(0, std::max(pushDue, quietLeft));
            if (wait < waitUs) waitUs = wait;
        }
        // A write waiting for its effect has its status read on time.
        std::int64_t readDue = TevWifiSDKAwaitedWritesDueInMicros();
        if (readDue >= 0 && readDue < waitUs) waitUs = readDue;
        // Rounded up: a push due in a few microseconds is a short wait, not a spin.
        int found = ready.wait(static_cast<int>((waitUs + 999) / 1000));
        if (found < 0 && errno == EINTR) {
            // A signal is no failure: the next pass waits again.
            found = 0;
        } else if (found < 0) {
            TEV_LOG_ERROR("poll errno %d: %s", errno, strerror(errno));
            closeLoopSocketsAndFree();
            TevWifiSDKEndProductModelPasses();
            return 0;
        }

        // Drained before the results are applied: a hand-back after this wakes the next pass.
        if (found > 0 && ready.readable(TevWifiSDKWorkerWakeFd())) TevWifiSDKDrainWorkerWake();
        // The pass's work reads the identity book at the pass's time.
        TevWifiSDKTickLanIdentity();
        // Datagrams waiting: the local table is still changing (see the device-list flush).
        if (found > 0 && (ready.readable(s.deviceUDPListenFd) || ready.readable(s.discoverFd))) {
            lastDatagramUs = steadyMicros();
        }
        if (found > 0) {
            for (clientNode_t* c = s.clientList; c != nullptr; c = c->next) {
                tev::log::ChargeTo charge(tev::log::clientPayer(c->fd));
                if (c->fd >= 1 && c->outLen > 0 && ready.writable(c->fd)) TevWifiSDKFlushClientOutput(c);
            }
            for (clientNode_t* p = TevWifiSDKGetPendingClientList(); p != nullptr; p = p->next) {
                tev::log::ChargeTo charge(tev::log::poolPayer());
                if (p->fd >= 1 && p->outLen > 0 && ready.writable(p->fd)) TevWifiSDKFlushClientOutput(p);
            }
            if (s.clientListenFd >= 1 && ready.readable(s.clientListenFd)) acceptClient();
            if (s.deviceUDPListenFd >= 1 && ready.readable(s.deviceUDPListenFd)) {
                TevWifiSDKDrainDeviceUDPFd(&s.deviceUDPListenFd, kLocalUDPDatagramsPerPass);
            }
            if (s.discoverFd >= 1 && ready.readable(s.discoverFd)) {
                TevWifiSDKDrainDeviceUDPFd(&s.discoverFd, kLocalUDPDatagramsPerPass);
            }
            TevWifiSDKProcessClient(&ready);
            TevWifiSDKProcessPendingClients(&ready);
            // What the devices sent this pass reaches each client in a few sends.
            TevWifiSDKBeginDeviceDataBatch();
            TevWifiSDKProcessRemote(&ready);
            TevWifiSDKProcessLocalDevice(&ready);
            TevWifiSDKFlushHeldReports();
            TevWifiSDKEndDeviceDataBatch();
        }

        TevWifiSDKExpirePendingClients();
        runPeriodicJobs();
        TevWifiSDKFlushDeviceListPushes(steadyMicros() - lastDatagramUs < kDatagramQuietUs ? 1 : 0);
        logSystemInfo();
        ++s.passCount;
        if (passHook) passHook();

        if (TevWifiSDKTakeStopFlag()) {
            closeLoopSocketsAndFree();
            TevWifiSDKEndProductModelPasses();
            return 0;
        }
    }
}
