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
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKTool.h"

void TevWifiSDKDeleteUnusedRemoteDeviceList() {}
void TevWifiSDkAutoBindSubscribedDevices() {}

void TevWifiSDKAddDeviceFdsToSet(void* readSet, int* maxFd) {
    TevWifiSDKAddLocalDeviceFdsToSet(static_cast<fd_set*>(readSet), maxFd);
    TevWifiSDKAddRemoteFdsToSet(readSet, maxFd);
}

int TevWifiSDKProcessCloudRequest(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    (void)client;
    (void)sn;
    (void)root;
    TEV_LOG_ERROR("Invalid client cmd: %d ", cmd);
    return -1;
}



void TevWifiSDKProcessCloudThreadResult(threadShareBuf_t* buf) {
    if (buf == nullptr) return;
    if (buf->outBuf == nullptr) {
        TEV_LOG_ERROR("threadShareBuf->outBuf is NULL");
        return;
    }
    TEV_LOG_ERROR("Invalid thread type: %d", buf->threadType);
}


int TevWifiSDKDeleteAllRemoteDeviceByToken(const char* token) {
    (void)token;
    return 0;
}

bool TevWifiSDKIsProductKeyOfRemoteDevice(const char* productKey) {
    (void)productKey;
    return false;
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
