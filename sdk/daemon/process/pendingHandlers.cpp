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

void TevWifiSDKProcessRemote() {}
void TevWifiSDKDeleteUnusedRemoteDeviceList() {}
void TevWifiSDKAutoConnectRemote() {}
void TevWifiSDkAutoBindSubscribedDevices() {}

void TevWifiSDKAddDeviceFdsToSet(void* readSet, int* maxFd) {
    // Local sessions now; the cloud connections join them when they exist.
    TevWifiSDKAddLocalDeviceFdsToSet(static_cast<fd_set*>(readSet), maxFd);
}

int TevWifiSDKProcessCloudRequest(clientNode_t* client, int cmd, int sn, const cJSON* root) {
    (void)client;
    (void)sn;
    (void)root;
    TEV_LOG_ERROR("Invalid client cmd: %d ", cmd);
    return -1;
}

void TevWifiSDKGetLocalAndRemoteDeviceListsToClient(clientNode_t* client, int sn, int cmd, int errorCode,
                                                    const char* message) {
    if (!TevWifiSDKIsClientAuthorized(client)) return;
    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr) {
        TEV_LOG_ERROR("cJSON_CreateObject failed");
        return;
    }
    addCmdSnErrorCodeToJson(obj, cmd, sn, errorCode);
    if (message != nullptr) cJSON_AddItemToObject(obj, "errorMessage", cJSON_CreateString(message));
    cJSON_AddItemToObject(obj, "devices", cJSON_CreateArray());
    TevWifiSDKWriteToClient(client, obj);
    cJSON_Delete(obj);
}

void TevWifiSDKProcessCloudWorker(threadShareBuf_t* buf) { (void)buf; }

void TevWifiSDKProcessCloudThreadResult(threadShareBuf_t* buf) {
    if (buf == nullptr) return;
    if (buf->outBuf == nullptr) {
        TEV_LOG_ERROR("threadShareBuf->outBuf is NULL");
        return;
    }
    TEV_LOG_ERROR("Invalid thread type: %d", buf->threadType);
}

void TevWifiSDKSetAllControlledRemoteDeviceToOnline() {}

void TevWifiSDKPushDeviceListChangedToAllClients() {
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        if (TevWifiSDKIsClientAuthorized(c)) TevWifiSDKPushDeviceListChangedToClientFd(c->fd);
    }
}

void TevWifiSDKPushDeviceListChangedToClient(const char* token) {
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        if (token != nullptr && std::strncmp(c->token, token, sizeof(c->token)) == 0 && TevWifiSDKIsClientAuthorized(c)) {
            TevWifiSDKPushDeviceListChangedToClientFd(c->fd);
        }
    }
}

int TevWifiSDKDeleteAllRemoteDeviceByToken(const char* token) {
    (void)token;
    return 0;
}

bool TevWifiSDKIsProductKeyOfRemoteDevice(const char* productKey) {
    (void)productKey;
    return false;
}

void TevWifiSDKForEachM2MListOfHost(const char* source, void (*fn)(const char* token, void* arg), void* arg) {
    (void)source;
    (void)fn;
    (void)arg;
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
