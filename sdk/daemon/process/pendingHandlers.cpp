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


