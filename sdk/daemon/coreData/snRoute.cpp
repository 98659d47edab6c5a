// Request routes (the sub-device table lands with the routing module): short singly linked
// O(N), fine for the handful of requests in flight and sub-devices per gateway.
#include "coreData/snRoute.h"


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock/clock.h"
#include "tool/TevSDKLog.h"

namespace {

struct routeState_t {
    snNode_t* snList = nullptr;
    subDeviceNode_t* subDeviceList = nullptr;
    uint32_t daemonSN = 0;
    uint64_t (*connGenLookup)(int) = nullptr;
};

routeState_t& state() {
    static routeState_t s;
    return s;
}

// Route ages follow the monotonic clock: a change of the phone's clock must neither expire
// a fresh route nor keep a dead one.
time_t routeNow() { return static_cast<time_t>(tev::clock::monoSeconds()); }

uint32_t insertRoute(uint8_t isDaemon, int clientFd, uint32_t clientSn, uint32_t cmd) {
    auto* node = static_cast<snNode_t*>(std::calloc(1, sizeof(snNode_t)));
    if (node == nullptr) {
        TEV_LOG_ERROR("malloc snNode_t failed errno %d: %s", errno, strerror(errno));
        return 0;
    }
    auto& s = state();
    node->createTime = routeNow();
    node->isDaemon = isDaemon;
    node->clientFd = clientFd;
    node->clientSn = clientSn;
    node->cmd = cmd;
    node->daemonSN = TevWifiSDKNextDaemonSN();
    if (!isDaemon && s.connGenLookup) node->clientConnGen = s.connGenLookup(clientFd);
    node->next = s.snList;
    s.snList = node;
    return node->daemonSN;
}

}  // namespace

uint32_t TevWifiSDKNextDaemonSN(void) {
    auto& s = state();
    s.daemonSN = (s.daemonSN >= 2147483647u) ? 1 : s.daemonSN + 1;
    return s.daemonSN;
}

void TevWifiSDKSetDaemonSNCounter(uint32_t value) { state().daemonSN = value; }

void TevWifiSDKSetSNRouteConnGenLookup(uint64_t (*lookup)(int clientFd)) { state().connGenLookup = lookup; }

uint32_t TevWifiSDKInsertSNNode(int clientFd, uint32_t clientSn, uint32_t cmd) {
    return insertRoute(0, clientFd, clientSn, cmd);
}

uint32_t TevWifiSDKInsertDaemonSNNode(void) { return insertRoute(1, 0, 0, 0); }

snNode_t* TevWifiSDKGetSNRouteNodeByDaemonSN(uint32_t daemonSN) {
    for (snNode_t* n = state().snList; n; n = n->next) {
        if (n->daemonSN == daemonSN) return n;
    }
    return nullptr;
}

snNode_t* TevWifiSDKGetSNNodeList(void) { return state().snList; }

void TevWifiSDKDeleteSNNode(uint32_t daemonSN) {
    for (snNode_t** link = &state().snList; *link; link = &(*link)->next) {
        if ((*link)->daemonSN == daemonSN) {
            snNode_t* n = *link;
            *link = n->next;
            std::free(n);
            return;
        }
    }
}

void TevWifiSDKDeleteTimeoutSNNodes(int seconds) {
    time_t now = routeNow();
    snNode_t** link = &state().snList;
    while (*link) {
        snNode_t* n = *link;
        if (now - n->createTime >= seconds) {
            *link = n->next;
            std::free(n);
        } else {
            link = &n->next;
        }
    }
}

void TevWifiSDKDeleteAllSNNodes(void) {
    auto& s = state();
    while (s.snList) {
        snNode_t* next = s.snList->next;
        std::free(s.snList);
        s.snList = next;
    }
    s.daemonSN = 0;
}

