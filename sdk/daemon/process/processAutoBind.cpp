// Automatic binding: a device a client subscribes and reaches on the local network, but that
// is not bound to the client's user, is bound with the passcode learned on the local network.
// The last periodic job of every pass; it only starts binding jobs (no reply to anyone).
#include <cstring>
#include <ctime>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "coreData/localDevice.h"
#include "coreData/remoteDevice.h"
#include "coreData/threadShare.h"
#include "process/processClientRequest.h"
#include "process/processCloudRequest.h"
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

}  // namespace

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
            s->lastAutoBindTime = now;
            tev::log::ChargeTo charge(tev::log::devicePayer(local->deviceInfo.mac));
            TEV_LOG_DEBUG_FROM(local->deviceInfo.mac, "auto bind device<MAC:%s,did:%s>", local->deviceInfo.mac,
                               local->deviceInfo.did);
            TevWifiSDKAutoBindDevice(&c->cloudServiceInfo, c->appID, c->token, c->uid, local->deviceInfo.did,
                                     local->deviceInfo.passcode);
        }
    }
}
