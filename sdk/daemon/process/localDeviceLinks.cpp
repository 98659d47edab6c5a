// The local-device module's ties to the rest of this daemon run: the client table and its
// subscriptions, the system flags and daemon events here; routes, product files and session
// frames from the device-request routing; the onboarding record from the dispatcher. Links of
// modules not built yet (cloud records) stay empty; each fills its own member when it lands.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "coreData/daemonState.h"
#include "coreData/localDevice.h"
#include "coreData/remoteDevice.h"
#include "tool/TevLogSite.h"
#include "process/pendingHandlers.h"
#include "process/processDeviceRouting.h"
#include "process/processClientRequest.h"
#include "process/processEvent.h"

namespace {

bool subscriptionMatches(const subscribeInfoNode_t* s, const char* mac, const char* did) {
    return std::strncmp(s->mac, mac, sizeof(s->mac)) == 0 &&
           (s->did[0] == '\0' || std::strncmp(s->did, did, sizeof(s->did)) == 0);
}

bool clientSubscribes(const clientNode_t* c, const char* mac, const char* did) {
    for (const subscribeInfoNode_t* s = c->subscribeList; s != nullptr; s = s->next) {
        if (subscriptionMatches(s, mac, did)) return true;
    }
    return false;
}

bool tokenMatches(const clientNode_t* c, const char* token) {
    return token == nullptr || std::strncmp(c->token, token, sizeof(c->token)) == 0;
}

}  // namespace

namespace {

// A push rebuilds every client's merged list, which with thousands of devices takes
// milliseconds. While a burst of answers keeps changing the table, pushing after every pass
// would spend the loop on lists the next pass makes stale (and let the sockets overflow), so
// the next push waits until the loop has had this many times the last push's cost for other
// work. A small table costs microseconds: its pushes still go out every pass.
constexpr std::int64_t kDeviceListPushSpacing = 4;
// While datagrams keep arriving the table is still changing: the push waits for the first
// pass that finds the UDP sockets quiet, but never longer than this.
constexpr std::int64_t kDeviceListPushMaxHoldUs = 1000000;

std::int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Lists that only unknown senders or devices' status changes asked for go out at most once
// this often: a stranger announcing new modules all the time, or a device whose online state
// flips as fast as the broker delivers, otherwise sends the client a full list every pass.
constexpr std::int64_t kStrangersListGapMs = 1000;

// Notes a push of the token's clients' lists (all clients for none).
void notePush(TevDaemonState& st, const char* token) {
    if (!st.deviceListPushAll && st.deviceListPushTokens.empty()) st.deviceListPushNotedUs = steadyMicros();
    if (token == nullptr) {
        st.deviceListPushAll = 1;
    } else if (!st.deviceListPushAll) {
        st.deviceListPushTokens.insert(std::string(token, strnlen(token, sizeof(clientNode_t::token))));
    }
}

// Microseconds until a list only unknown senders or status changes asked for may go out (0: now).
std::int64_t strangersListWaitUs(const TevDaemonState& st) {
    if (st.deviceListPushAskedByKnown || !st.strangersListSent) return 0;
    const std::int64_t left = st.strangersListSentMs + kStrangersListGapMs - tev::clock::monoMillis();
    return left > 0 ? left * 1000 : 0;
}

}  // namespace

localDeviceLinks_t TevWifiSDKDefaultLocalDeviceLinks(void) {
    localDeviceLinks_t l;
    l.isAnyClientForeground = [] { return TevWifiSDKIsAnyClientForeground(); };
    l.isDeviceDataHeld = [](const char* mac) { return TevWifiSDKIsDeviceDataHeld(mac); };
    l.isLanDisabled = [] { return TevWifiSDKGetSystemInfo()->disableLan != 0; };
    l.isNetDisabled = [] { return TevWifiSDKGetSystemInfo()->netDisable != 0; };
    l.isNetFree = [] { return TevWifiSDKGetSystemInfo()->netFree != 0; };
    // Counted by subscription entries, as subscribing and unsubscribing change the count (one
    // each): a client holding the MAC with its did and without one counts twice, so a recount
    // followed by one unsubscribe still leaves the other.
    l.countSubscribers = [](const char* mac, const char* did) {
        uint32_t n = 0;
        for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
            for (const subscribeInfoNode_t* s = c->subscribeList; s != nullptr; s = s->next) {
                if (subscriptionMatches(s, mac, did)) ++n;
            }
        }
        return n;
    };
    l.fillSubscriptionDid = [](const char* mac, const char* did) {
        for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
            for (subscribeInfoNode_t* s = c->subscribeList; s != nullptr; s = s->next) {
                if (std::strncmp(s->mac, mac, sizeof(s->mac)) == 0 && s->did[0] == '\0') {
                    TEV_COPY_FIELD(s->did, did);
                    break;
                }
            }
        }
    };
    l.sendToSubscribers = [](const char* mac, const char* did, const char* token, const char* json) {
        for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
            if (!TevWifiSDKIsClientAuthorized(c) || !tokenMatches(c, token) || !clientSubscribes(c, mac, did)) continue;
            TevWifiSDKWriteTextToClient(c, json, std::strlen(json));
        }
    };
    // Each push rebuilds the whole merged list, so the changes of one pass share one push
    // (TevWifiSDKFlushDeviceListPushes at the end of the pass).
    l.pushDeviceList = [](const char* token) {
        TevDaemonState& st = TevWifiSDKGetDaemonState();
        if (tev::log::currentPayer().kind != tev::log::Payer::kPool) st.deviceListPushAskedByKnown = 1;
        notePush(st, token);
    };
    // A device's status changes (its online notices, its session) are merged like its reports:
    // the lists they cause go out at most once a second, at the device's cost, whatever it
    // sends. A change a client or the daemon itself caused is pushed as any list.
    l.pushDeviceListOfStatus = [](const char* token) {
        TevDaemonState& st = TevWifiSDKGetDaemonState();
        const tev::log::Payer payer = tev::log::currentPayer();
        if (payer.kind != tev::log::Payer::kDevice) {
            if (payer.kind != tev::log::Payer::kPool) st.deviceListPushAskedByKnown = 1;
        } else if (!st.deviceListPushAskedByDevice) {
            st.deviceListPushAskedByDevice = 1;
            st.deviceListPushDevice = payer.id;
        }
        notePush(st, token);
    };
    l.sendToClient = [](int clientFd, const char* json) {
        clientNode_t* c = TevWifiSDKGetClientNodeByFd(clientFd);
        if (!TevWifiSDKIsClientAuthorized(c)) return -1;
        return TevWifiSDKWriteTextToClient(c, json, std::strlen(json));
    };
    l.discoverFdHolder = [] { return &TevWifiSDKGetDaemonState().discoverFd; };
    l.getConfigDeviceClient = [](int* clientFd) { return TevWifiSDKGetConfigDeviceClient(clientFd); };
    l.clearConfigDeviceClient = [] { TevWifiSDKClearConfigDeviceClient(); };
    l.recordDeviceEvent = [](int code, const char* source) { TevWifiSDKInsertEventOfDevice(source, code); };
    l.reportEvents = [] { TevWifiSDKAutoReportEvent(); };
    l.dropDeviceEvents = [](const char* source) { TevWifiSDKDeleteEventOfDevice(source); };
    l.nextDaemonSN = [] { return ++TevWifiSDKGetDaemonState().daemonSN; };
    l.getRemoteDevicePasscode = [](const char* mac, const char* did, char passcode[33]) {
        char found[33] = "";
        TevWifiSDKGetRemoteDevicePasscode(mac, did, found);
        if (found[0] == '\0') return false;
        TevWifiSDKCopyText(passcode, 33, found);
        return true;
    };
    l.isBoundDevice = [](const char* mac, const char* did) {
        for (remoteDeviceListNode_t* r = TevWifiSDKGetRemoteDeviceList(); r != nullptr; r = r->next) {
            const remoteDeviceNode_t* d = TevWifiSDKGetRemoteDeviceInList(did, r);
            if (d != nullptr && TevWifiSDKIsSameDevice(d->deviceInfo.mac, d->deviceInfo.did, mac, did)) return true;
        }
        return false;
    };
    l.getBoundDevice = [](const char* mac, const char* did, deviceInfo_t* cloud) {
        for (remoteDeviceListNode_t* r = TevWifiSDKGetRemoteDeviceList(); r != nullptr; r = r->next) {
            const remoteDeviceNode_t* d = TevWifiSDKGetRemoteDeviceInList(did, r);
            if (d != nullptr && TevWifiSDKIsSameDevice(d->deviceInfo.mac, d->deviceInfo.did, mac, did)) {
                if (cloud != nullptr) *cloud = d->deviceInfo;
                return true;
            }
        }
        return false;
    };
    l.brokerReaches = [](const char* mac, const char* did) {
        for (remoteDeviceListNode_t* r = TevWifiSDKGetRemoteDeviceList(); r != nullptr; r = r->next) {
            const remoteDeviceNode_t* d = TevWifiSDKGetRemoteDeviceInList(did, r);
            if (d == nullptr || !TevWifiSDKIsSameDevice(d->deviceInfo.mac, d->deviceInfo.did, mac, did)) continue;
            if (r->pRemoteFd != nullptr && d->deviceInfo.status != DeviceStatusOffline) return true;
        }
        return false;
    };
    l.updateRemoteDeviceSupportSNFlagByDid = TevWifiSDKUpdateRemoteDeviceSupportSNFlagByDid;
    return l;
}

void TevWifiSDKResetLocalDeviceLinks(void) {
    TevWifiSDKLocalDeviceLinks() = TevWifiSDKDefaultLocalDeviceLinks();
    TevWifiSDKInstallDeviceRouting();
}

std::int64_t TevWifiSDKDeviceListPushDueInMicros(void) {
    TevDaemonState& st = TevWifiSDKGetDaemonState();
    if (!st.deviceListPushAll && st.deviceListPushTokens.empty()) return -1;
    std::int64_t left = std::max(st.nextDeviceListPushUs - steadyMicros(), strangersListWaitUs(st));
    return left > 0 ? left : 0;
}

void TevWifiSDKFlushDeviceListPushes(int udpBusy) {
    TevDaemonState& st = TevWifiSDKGetDaemonState();
    if (TevWifiSDKDeviceListPushDueInMicros() != 0) return;
    if (udpBusy && steadyMicros() - st.deviceListPushNotedUs < kDeviceListPushMaxHoldUs) return;
    bool all = st.deviceListPushAll != 0;
    std::set<std::string> tokens;
    tokens.swap(st.deviceListPushTokens);
    st.deviceListPushAll = 0;
    // Lists that only unknown senders changed (announcements of modules nobody holds) are
    // theirs to pay for, in a budget of their own that a home's start-up fits: a flood of
    // made-up modules cannot log a full list a second for long. Lists a device's status
    // changes caused are that device's. Both go out at most once a second
    // (strangersListWaitUs).
    const bool known = st.deviceListPushAskedByKnown != 0;
    const bool byDevice = !known && st.deviceListPushAskedByDevice != 0;
    const tev::log::Payer devicePayer{tev::log::Payer::kDevice, st.deviceListPushDevice};
    st.deviceListPushAskedByKnown = 0;
    st.deviceListPushAskedByDevice = 0;
    if (!known) {
        st.strangersListSent = 1;
        st.strangersListSentMs = tev::clock::monoMillis();
    }
    std::int64_t start = steadyMicros();
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        if (c->fd < 1) continue;
        if (!all && tokens.count(std::string(c->token, strnlen(c->token, sizeof(c->token)))) == 0) continue;
        tev::log::ChargeTo charge(known      ? tev::log::clientPayer(c->fd)
                                  : byDevice ? devicePayer
                                             : tev::log::strangersListPayer());
        TevWifiSDKPushDeviceListChangedToClientFd(c->fd);
    }
    std::int64_t end = steadyMicros();
    st.nextDeviceListPushUs = end + kDeviceListPushSpacing * (end - start);
}
