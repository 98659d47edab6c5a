// Automatic binding: a device a client subscribes and reaches on the local network, but that
// is not bound to the client's user, is bound with the passcode learned on the local network.
// The last periodic job of every pass; it only starts binding jobs (no reply to anyone).
//
// Only a passcode the daemon still holds for the module is posted (see passcodeStillHeld).
// A binding that keeps failing is tried again each second for as long as its conditions
// hold. The first attempt of a run of like failures is logged whole; the attempts after it,
// their workers' lines and results included, are charged to the run (TevLogLimit.h): counted,
// and summarised once a minute. An attempt that ends otherwise ends the run.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "coreData/lanIdentity.h"
#include "coreData/localDevice.h"
#include "coreData/remoteDevice.h"
#include "coreData/threadShare.h"
#include "process/processClientRequest.h"
#include "process/processCloudRequest.h"
#include "tool/TevLogSite.h"
#include "tool/TevSDKLog.h"

namespace {

bool networkAllowsBinding() {
    const systemInfo_t* info = TevWifiSDKGetSystemInfo();
    return info->netFree != 0 && info->disableLan == 0 && info->internetReachable != 0;
}

bool anyClientInForeground() {
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        if (c->isBackground == 0) return true;
    }
    return false;
}

bool bindingJobRunsFor(const char* did) {
    for (threadNode_t* n = TevWifiSDKGetThreadNodeList(); n != nullptr; n = n->next) {
        const threadShareBuf_t* buf = n->threadShareBuf;
        if (n->isDone || buf == nullptr || buf->threadType != ThreadTypeBindDevice || buf->inBuf == nullptr) continue;
        if (std::strncmp(static_cast<const bindDeviceIn_t*>(buf->inBuf)->did, did, 23) == 0) return true;
    }
    return false;
}

// Whether the record's passcode is one the daemon still holds for its module: the cloud's, or
// the one a session of this run gave while the identity book keeps it (its address heard, or
// its link-layer address the MAC's) and no contest leaves the MAC to nobody. The record keeps
// its copy after the book let it go (a stranger silent past the hearing window, a contest):
// that copy is no binding's passcode. A record whose MAC no session of this run reached keeps
// the passcode it was made with.
bool passcodeStillHeld(const localDeviceNode_t* local) {
    const deviceInfo_t& d = local->deviceInfo;
    bool fromCloud = false;
    const std::string held = TevWifiSDKHeldPasscode(d.mac, d.did, &fromCloud);
    if (held.empty()) return !TevWifiSDKLanIdentity().hadSession(d.mac);
    if (std::strncmp(held.c_str(), d.passcode, sizeof(d.passcode)) != 0) return false;
    if (fromCloud) return true;
    const lanProofPlan_t plan = TevWifiSDKLanIdentity().proofPlan(d.mac, true);
    return !plan.contest || (plan.winner != 0 && plan.winner == TevWifiSDKLocalAddress(local->ip));
}

// A start refused for missing texts; jobs fail with codes above 0.
constexpr std::int32_t kRefused = -1;

// The run of like failures of a device: one summary a minute per device and failure.
tev::log::Payer runPayer(const char* mac, std::int32_t failure) {
    char key[48];
    std::snprintf(key, sizeof(key), "%s/%d", mac, static_cast<int>(failure));
    return tev::log::repeatPayer(key);
}

// Whether the attempt about to be made is the repeat of the failure before it: a refusal
// is known before the start, a job's failure only at its result.
bool repeatsLastFailure(const subscribeInfoNode_t* s, bool refused) {
    return refused ? s->autoBindFailure == kRefused : s->autoBindFailure > 0;
}

}  // namespace

tev::log::Payer TevWifiSDKAutoBindOutcome(const char* token, const char* did, int errorCode) {
    tev::log::Payer payer = tev::log::currentPayer();
    if (token == nullptr || did == nullptr || did[0] == '\0') return payer;
    // A subscription made without a did was tried under the did of its MAC's record.
    const localDeviceNode_t* local = TevWifiSDKGetLocalDeviceByDid(did);
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        if (std::strncmp(c->token, token, sizeof(c->token)) != 0) continue;
        for (subscribeInfoNode_t* s = c->subscribeList; s != nullptr; s = s->next) {
            const bool tried = s->did[0] != '\0'
                                   ? std::strncmp(s->did, did, sizeof(s->did)) == 0
                                   : local != nullptr && std::strncmp(s->mac, local->deviceInfo.mac, sizeof(s->mac)) == 0;
            if (!tried) continue;
            const bool again = errorCode != 0 && s->autoBindFailure == errorCode;
            payer = again ? runPayer(s->mac, errorCode) : tev::log::devicePayer(s->mac);
            s->autoBindFailure = errorCode;
        }
    }
    return payer;
}

void TevWifiSDkAutoBindSubscribedDevices(void) {
    if (!anyClientInForeground() || !networkAllowsBinding()) return;
    time_t now = tev::clock::nowSeconds();
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        for (subscribeInfoNode_t* s = c->subscribeList; s != nullptr; s = s->next) {
            if (s->lastAutoBindTime >= now) continue;
            localDeviceNode_t* local = TevWifiSDKGetLocalDeviceByMACAndDid(s->mac, s->did);
            if (local == nullptr || local->deviceInfo.passcode[0] == '\0') continue;
            if (TevWifiSDKGetRemoteDeviceByTokenAndDid(c->token, local->deviceInfo.did) != nullptr) continue;
            if (bindingJobRunsFor(local->deviceInfo.did)) continue;
            if (!passcodeStillHeld(local)) continue;
            s->lastAutoBindTime = now;
            const deviceInfo_t& d = local->deviceInfo;
            const bool refused = !TevWifiSDKAutoBindArgumentsGiven(c->appID, c->token, c->uid, d.did, d.passcode);
            tev::log::ChargeTo charge(repeatsLastFailure(s, refused) ? runPayer(d.mac, s->autoBindFailure)
                                                                      : tev::log::devicePayer(d.mac));
            TEV_LOG_DEBUG_FROM(d.mac, "auto bind device<MAC:%s,did:%s>", d.mac, d.did);
            if (TevWifiSDKAutoBindDevice(&c->cloudServiceInfo, c->appID, c->token, c->uid, d.did, d.passcode) != 0) {
                // Not started (refused, or no job could be made): the next refusal is a repeat.
                s->autoBindFailure = refused ? kRefused : 0;
            }
        }
    }
}
