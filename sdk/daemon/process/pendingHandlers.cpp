// Placeholders for the modules not built yet (see pendingHandlers.h). Each body does the
// least that keeps the loop and the channel sound.
#include "process/pendingHandlers.h"

#include <cjson/cJSON.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "coreData/clientNode.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiSDKTool.h"

void TevWifiSDKSetNetworkState(int netFree, int disableLan, int netDisable, int internetReachable) {
    systemInfo_t* info = TevWifiSDKGetSystemInfo();
    if (netFree == 0 || netFree == 1) info->netFree = static_cast<std::uint8_t>(netFree);
    if (disableLan == 0 || disableLan == 1) info->disableLan = static_cast<std::uint8_t>(disableLan);
    if ((netDisable == 0 || netDisable == 1) && info->netDisable != netDisable) {
        if (netDisable == 1) {
            info->netFree = 0;
            info->internetReachable = 0;
        }
        info->netDisable = static_cast<std::uint8_t>(netDisable);
    }
    if (internetReachable == 0 || internetReachable == 1) {
        info->internetReachable = static_cast<std::uint8_t>(internetReachable);
    }
}

void TevWifiSDKProcessRemote() {}
void TevWifiSDKDeleteUnusedRemoteDeviceList() {}
void TevWifiSDKAutoConnectRemote() {}
void TevWifiSDkAutoBindSubscribedDevices() {}

void TevWifiSDKAddDeviceFdsToSet(void* readSet, int* maxFd) {
    // Local sessions now; the cloud connections join them when they exist.
    TevWifiSDKAddLocalDeviceFdsToSet(static_cast<fd_set*>(readSet), maxFd);
}

void TevWifiSDKProcessPendingClientRequest(clientNode_t* client, int cmd, int sn, const char* body) {
    (void)client;
    (void)sn;
    (void)body;
    TEV_LOG_ERROR("Invalid client cmd: %d ", cmd);
}

int TevWifiSDKGetBoundDeviceList(const cloudServiceInfo_t* cloudServiceInfo, const char* token, const char* uid,
                                 const char* appID) {
    if (cloudServiceInfo == nullptr || token == nullptr || token[0] == '\0' || uid == nullptr || uid[0] == '\0' ||
        appID == nullptr || appID[0] == '\0') {
        return -1;
    }
    return 0;
}

void TevWifiSDKPushDeviceListChangedToClientFd(int fd) {
    clientNode_t* first = TevWifiSDKGetClientList();
    if (first == nullptr) return;
    if (!first->isHandShake) {
        TEV_LOG_ERROR("client %d does not complete the handshake", first->fd);
        return;
    }
    clientNode_t* c = TevWifiSDKGetClientNodeByFd(fd);
    if (!TevWifiSDKIsClientAuthorized(c)) return;
    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr) {
        TEV_LOG_ERROR("cJSON_CreateObject failed");
        return;
    }
    cJSON_AddItemToObject(obj, "cmd", cJSON_CreateNumber(2001));
    cJSON_AddItemToObject(obj, "devices", cJSON_CreateArray());
    TevWifiSDKWriteToClient(c, obj);
    cJSON_Delete(obj);
}

remoteDeviceNode_t* TevWifiSDKGetRemoteDeviceByTokenAndDid(const char* token, const char* did) {
    (void)token;
    (void)did;
    return nullptr;
}

void TevWifiSDKChangeRemoteDeviceListToken(const char* oldToken, const char* newToken) {
    (void)oldToken;
    (void)newToken;
}

void TevWifiSDKChangeSubscriberCounts(const char* token, const char* mac, const char* did, int delta) {
    (void)token;  // the cloud records' counts join here when they exist
    TevWifiSDKChangeLocalSubscriberCount(mac, did, delta);
}

void TevWifiSDKDeleteAllRemoteDeviceLists() {}
