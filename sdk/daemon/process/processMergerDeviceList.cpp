#include "process/processMergerDeviceList.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "coreData/clientNode.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "coreData/remoteDevice.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"

namespace {

template <std::size_t N>
void copyField(char (&dst)[N], const char* src) {
    std::size_t n = src ? strnlen(src, N - 1) : 0;
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// The cloud entries of the list being built by did (a did occurs once among a token's
// devices). Lives for one build, so a list costs one pass over its sources.
using DidIndex = std::unordered_map<std::string, mergerDeviceNode_t*>;

std::string didKey(const char* did) { return std::string(did, strnlen(did, sizeof(deviceInfo_t::did))); }

void pushHead(mergerDeviceList_t* list, mergerDeviceNode_t* node) {
    node->next = list->head;
    list->head = node;
}

// The cloud entry that is this LAN device: its did and its MAC both. A made-up MAC carrying a
// bound did is a device of its own, listed with its own MAC and address. The table holds one
// record per MAC, so no other LAN record is the same device.
mergerDeviceNode_t* cloudEntryOf(const DidIndex& index, const deviceInfo_t& local) {
    auto it = index.find(didKey(local.did));
    if (it == index.end()) return nullptr;
    const deviceInfo_t& cloud = it->second->deviceInfo;
    return TevWifiSDKIsSameDevice(local.mac, local.did, cloud.mac, cloud.did) ? it->second : nullptr;
}

// Cloud entries of the token, in record and device order (each goes to the head).
void addCloudEntries(mergerDeviceList_t* list, const char* token, DidIndex& index) {
    for (remoteDeviceListNode_t* r = TevWifiSDKGetRemoteDeviceList(); r != nullptr; r = r->next) {
        if (std::strncmp(r->token, token, sizeof(r->token)) != 0) continue;
        for (remoteDeviceNode_t* d = r->deviceList; d != nullptr; d = d->next) {
            auto* n = static_cast<mergerDeviceNode_t*>(std::calloc(1, sizeof(mergerDeviceNode_t)));
            if (n == nullptr) continue;
            n->isBind = 1;
            n->isCloud = 1;
            n->isDisabled = d->isDisabled;
            n->cloudConnected = r->pRemoteFd != nullptr ? 1 : 0;
            n->cloudOnline = d->deviceInfo.status == DeviceStatusOnline || d->deviceInfo.status == DeviceStatusControlled;
            n->cloudControlled = d->deviceInfo.status == DeviceStatusControlled;
            n->isSubscribed = d->subscriberCount > 0 ? 1 : 0;
            n->isProductDefined = TevWifiSDKDefinedDataPoint(d->deviceInfo.productKey) ? 1 : 0;
            copyField(n->address, r->m2mDomain);
            n->deviceInfo = d->deviceInfo;
            pushHead(list, n);
            index[didKey(n->deviceInfo.did)] = n;
        }
    }
}

void markLocal(mergerDeviceNode_t* n, const localDeviceNode_t* d, time_t now) {
    n->isLocal = 1;
    n->noData = now - d->lastRecvTime > 13 ? 1 : 0;
    n->noUDP = now - d->lastUDPTime > 59 ? 1 : 0;
    // A login leaves the module's passcode in its record; a mere announcement never does.
    n->loggedIn = d->fd > 0 || d->deviceInfo.passcode[0] != '\0' ? 1 : 0;
    copyField(n->address, d->ip);
}

void addLocalEntries(mergerDeviceList_t* list, const char* siteDomain, const DidIndex& index) {
    time_t now = TevWifiSDKLocalNow();
    for (localDeviceNode_t* d = TevWifiSDKGetLocalDeviceList(); d != nullptr; d = d->next) {
        const char* site = TevWifiSDKGetProductSiteDomain(d->deviceInfo.productKey);
        if (site == nullptr || std::strncmp(site, siteDomain ? siteDomain : "", 128) != 0) continue;
        if (mergerDeviceNode_t* found = cloudEntryOf(index, d->deviceInfo)) {
            // Listed as found on the LAN once heard there uncontested; its status is the LAN
            // session's only while one controls it (writes go through the broker till then).
            if (TevWifiSDKLocalDeviceIsLocal(d)) {
                markLocal(found, d, now);
                found->deviceInfo.status = d->deviceInfo.status;
            } else if (TevWifiSDKLocalDeviceIsListedLocal(d)) {
                markLocal(found, d, now);
            }
            continue;
        }
        auto* n = static_cast<mergerDeviceNode_t*>(std::calloc(1, sizeof(mergerDeviceNode_t)));
        if (n == nullptr) {
            TEV_LOG_ERROR("malloc mergerDeviceNode_t failed errno %d: %s", errno, strerror(errno));
            continue;
        }
        n->deviceInfo = d->deviceInfo;
        // The passcode never leaves the local table.
        std::memset(n->deviceInfo.passcode, 0, sizeof(n->deviceInfo.passcode));
        n->isSubscribed = d->subscriberCount > 0 ? 1 : 0;
        n->isProductDefined = TevWifiSDKDefinedDataPoint(d->deviceInfo.productKey) ? 1 : 0;
        markLocal(n, d, now);
        pushHead(list, n);
    }
}

cJSON* deviceObject(const mergerDeviceNode_t* n) {
    cJSON* o = cJSON_CreateObject();
    if (o == nullptr) return nullptr;
    const deviceInfo_t& i = n->deviceInfo;
    char productName[128 + 1] = {0};
    TevWifiSDKGetProductName(i.productKey, productName);
    cJSON_AddStringToObject(o, "did", i.did);
    cJSON_AddStringToObject(o, "productKey", i.productKey);
    cJSON_AddStringToObject(o, "productName", productName);
    cJSON_AddStringToObject(o, "mac", i.mac);
    cJSON_AddStringToObject(o, "ip", n->address);
    if (i.type == 0) cJSON_AddStringToObject(o, "type", "normal");
    else if (i.type == 1) cJSON_AddStringToObject(o, "type", "centralControl");
    static const char* const kStatus[] = {"offline", "online", "controlled"};
    if (i.status >= 0 && i.status <= 2) cJSON_AddStringToObject(o, "netStatus", kStatus[i.status]);
    cJSON_AddNumberToObject(o, "netStatusDetail", n->statusDetail);
    cJSON_AddBoolToObject(o, "isLocal", n->isLocal);
    cJSON_AddBoolToObject(o, "isBind", n->isBind);
    cJSON_AddBoolToObject(o, "isDisabled", n->isDisabled);
    cJSON_AddBoolToObject(o, "isProductDefined", n->isProductDefined);
    cJSON_AddStringToObject(o, "remark", n->isCloud ? i.remark : "");
    cJSON_AddStringToObject(o, "alias", n->isCloud ? i.alias : "");
    cJSON_AddStringToObject(o, "wifiSoftwareVersion", i.wifiSoftwareVersion);
    return o;
}

// What goes into a frame first when not every device fits: the user's own devices, then the
// ones in use, then what is only known from the local network (anyone there can announce it).
enum FrameRank { kRankBound, kRankInUse, kRankHeard, kRankCount };

FrameRank frameRank(const mergerDeviceNode_t* n) {
    if (n->isBind) return kRankBound;
    if (n->isSubscribed || n->loggedIn) return kRankInUse;
    return kRankHeard;
}

// Length of an object's compact text, as it reads inside the array.
std::size_t printedLength(cJSON* o, std::vector<char>& scratch) {
    if (cJSON_PrintPreallocated(o, scratch.data(), static_cast<int>(scratch.size()), 0)) {
        return std::strlen(scratch.data());
    }
    char* text = cJSON_PrintUnformatted(o);
    if (text == nullptr) return TEV_FRAME_MAX_BODY + 1;  // cannot be measured, cannot be kept
    std::size_t len = std::strlen(text);
    cJSON_free(text);
    return len;
}

// A list built for no client record (a measurement) goes to nobody and is not logged.
void logLeftOut(clientNode_t* client, int leftOut, int total) {
    if (client == nullptr) return;
    if (leftOut == 0) {
        client->listTrimmedLogged = 0;
        return;
    }
    if (leftOut < 0 || client->listTrimmedLogged) return;
    TEV_LOG_ERROR("device list of %d devices does not fit %u bytes, %d unbound devices found on the local network left "
                  "out",
                  total, TEV_FRAME_MAX_BODY, leftOut);
    client->listTrimmedLogged = 1;
}

bool firstClientHandshaken() {
    clientNode_t* first = TevWifiSDKGetClientList();
    if (first == nullptr) return false;
    if (!first->isHandShake) {
        TEV_LOG_ERROR("client %d does not complete the handshake", first->fd);
        return false;
    }
    return true;
}

void pushToClient(clientNode_t* c) {
    mergerDeviceList_t* list = TevWifiSDKMergerLocalAndRemoteDevice(c->cloudServiceInfo.siteDomain, c->token);
    if (list == nullptr) {
        TEV_LOG_ERROR("TevWifiSDKMergerLocalAndRemoteDevice failed");
        return;
    }
    char* text = TevWifiSDKMergerDeviceListToNotifyDeviceListJsonStr(list, c);
    TevWifiSDKFreeMergerDeviceList(list);
    if (text == nullptr) return;
    // Only a connection that proved the channel key gets the list.
    if (TevWifiSDKIsClientAuthorized(c)) {
        int fd = c->fd;
        const std::size_t len = std::strlen(text);
        if (len > TEV_FRAME_MAX_BODY) {
            // The bound devices alone cannot be framed; the client keeps the list it has. Every
            // change would try again, so the line is written once until a list fits again.
            if (!c->listOverLimitLogged) {
                TEV_LOG_ERROR("device list of %zu bytes to clientFd %d is longer than %u, not sent", len, fd,
                              TEV_FRAME_MAX_BODY);
                c->listOverLimitLogged = 1;
            }
        } else {
            c->listOverLimitLogged = 0;
            // The list is logged here, once: the writer's own success line would repeat it.
            if (TevWifiSDKWriteTextToClient(c, text, len, false) == 0) {
                TEV_LOG_DEBUG("write to clientFd %d success, jsonStr: %s", fd, text);
            }
        }
    }
    cJSON_free(text);
}

}  // namespace

uint8_t TevWifiSDKMergerStatusDetail(const mergerDeviceNode_t* n) {
    return static_cast<uint8_t>((n->noUDP ? 1 : 0) | (n->noData ? 2 : 0) | (n->isLocal ? 4 : 0) |
                                (n->isCloud ? 8 : 0) | (n->isSubscribed ? 16 : 0) | (n->cloudConnected ? 32 : 0) |
                                (n->cloudOnline ? 64 : 0) | (n->cloudControlled ? 128 : 0));
}

const char* TevWifiSDKGetProductSiteDomain(const char* productKey) {
    productFileNode_t* node = TevWifiSDKGetProductFileNode(productKey);
    return node ? node->siteDomain : nullptr;
}

mergerDeviceList_t* TevWifiSDKMergerLocalAndRemoteDevice(const char* siteDomain, const char* token) {
    auto* list = static_cast<mergerDeviceList_t*>(std::calloc(1, sizeof(mergerDeviceList_t)));
    if (list == nullptr) return nullptr;
    DidIndex index;
    if (token != nullptr && token[0] != '\0') addCloudEntries(list, token, index);
    addLocalEntries(list, siteDomain, index);
    for (mergerDeviceNode_t* n = list->head; n != nullptr; n = n->next) n->statusDetail = TevWifiSDKMergerStatusDetail(n);
    return list;
}

void TevWifiSDKFreeMergerDeviceList(mergerDeviceList_t* list) {
    if (list == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, mergerDeviceList %p", static_cast<void*>(list));
        return;
    }
    for (mergerDeviceNode_t* n = list->head; n != nullptr;) {
        mergerDeviceNode_t* next = n->next;
        std::free(n);
        n = next;
    }
    std::free(list);
}

void mergerDeviceListToJsonArray(const mergerDeviceList_t* list, cJSON* array) {
    if (list == nullptr || array == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, mergerDeviceList %p", static_cast<const void*>(list));
        return;
    }
    int count = 0;
    for (const mergerDeviceNode_t* n = list->head; n != nullptr; n = n->next) {
        if (cJSON* o = deviceObject(n)) {
            cJSON_AddItemToArray(array, o);
            ++count;
        }
    }
    TEV_LOG_DEBUG("mergerDevice: %d", count);
}

int mergerDeviceListToJsonArrayWithinFrame(const mergerDeviceList_t* list, cJSON* root, cJSON* devices,
                                           clientNode_t* client) {
    if (list == nullptr || root == nullptr || devices == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, mergerDeviceList %p", static_cast<const void*>(list));
        return -1;
    }
    // Each object is measured once as it is made, so a list of thousands costs one more print
    // of itself, never a print per device.
    std::vector<char> scratch(16384);
    const std::size_t head = printedLength(root, scratch);
    struct Entry {
        FrameRank rank;
        cJSON* object;
        std::size_t len;
    };
    std::vector<Entry> entries;
    std::size_t total = head;
    for (const mergerDeviceNode_t* n = list->head; n != nullptr; n = n->next) {
        cJSON* o = deviceObject(n);
        if (o == nullptr) continue;
        cJSON_AddItemToArray(devices, o);
        entries.push_back({frameRank(n), o, printedLength(o, scratch)});
        total += entries.back().len + (entries.size() > 1 ? 1 : 0);  // the comma before it
    }
    const int count = static_cast<int>(entries.size());
    TEV_LOG_DEBUG("mergerDevice: %d", count);
    if (total <= TEV_FRAME_MAX_BODY) {
        logLeftOut(client, 0, count);
        return 0;
    }
    // Rank by rank, in list order, while the next one still fits; the bound ones must all fit.
    std::vector<uint8_t> keep(entries.size(), 0);
    std::size_t used = head;
    std::size_t kept = 0;
    bool full = false;
    for (int rank = kRankBound; rank < kRankCount && !full; ++rank) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].rank != rank) continue;
            const std::size_t cost = entries[i].len + (kept > 0 ? 1 : 0);
            if (used + cost > TEV_FRAME_MAX_BODY) {
                if (rank == kRankBound) return -1;
                full = true;
                break;
            }
            used += cost;
            keep[i] = 1;
            ++kept;
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!keep[i]) cJSON_Delete(cJSON_DetachItemViaPointer(devices, entries[i].object));
    }
    const int leftOut = count - static_cast<int>(kept);
    logLeftOut(client, leftOut, count);
    return leftOut;
}

char* TevWifiSDKMergerDeviceListToNotifyDeviceListJsonStr(const mergerDeviceList_t* list, clientNode_t* client) {
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) {
        TEV_LOG_ERROR("cJSON_CreateObject failed");
        return nullptr;
    }
    cJSON* devices = cJSON_CreateArray();
    if (devices == nullptr) {
        TEV_LOG_ERROR("cJSON_CreateArray failed");
        cJSON_Delete(root);
        return nullptr;
    }
    cJSON_AddNumberToObject(root, "cmd", 2001);
    cJSON_AddItemToObject(root, "devices", devices);
    mergerDeviceListToJsonArrayWithinFrame(list, root, devices, client);
    char* text = cJSON_PrintUnformatted(root);
    if (text == nullptr) TEV_LOG_ERROR("cJSON_PrintUnformatted failed");
    cJSON_Delete(root);
    return text;
}

void TevWifiSDKGetLocalAndRemoteDeviceListsToClient(clientNode_t* client, int clientSn, int reply, int errorCode,
                                                     const char* token) {
    if (client == nullptr || client->fd < 1) {
        TEV_LOG_ERROR("Invalid parameter, clientInfo %p, fd %d", static_cast<void*>(client), client ? client->fd : 0);
        return;
    }
    mergerDeviceList_t* list = TevWifiSDKMergerLocalAndRemoteDevice(client->cloudServiceInfo.siteDomain, token);
    if (list == nullptr) {
        TEV_LOG_ERROR("TevWifiSDKMergerLocalAndRemoteDevice failed");
        return;
    }
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) {
        TEV_LOG_ERROR("cJSON_CreateObject failed");
        TevWifiSDKFreeMergerDeviceList(list);
        return;
    }
    cJSON_AddNumberToObject(root, "cmd", reply);
    cJSON_AddNumberToObject(root, "sn", clientSn);
    cJSON_AddNumberToObject(root, "errorCode", errorCode);
    if (cJSON* devices = cJSON_CreateArray()) {
        cJSON_AddItemToObject(root, "devices", devices);
        mergerDeviceListToJsonArrayWithinFrame(list, root, devices, client);
    } else {
        TEV_LOG_ERROR("cJSON_CreateArray failed");
    }
    TevWifiSDKWriteDeviceListReply(client, root);
    cJSON_Delete(root);
    TevWifiSDKFreeMergerDeviceList(list);
}

int TevWifiSDKWriteDeviceListReply(clientNode_t* client, const cJSON* reply) {
    if (client == nullptr || reply == nullptr) return -1;
    char* text = cJSON_PrintUnformatted(reply);
    if (text == nullptr) {
        TEV_LOG_ERROR("cJSON_PrintUnformatted failed");
        return -1;
    }
    const std::size_t len = std::strlen(text);
    int result;
    if (len <= TEV_FRAME_MAX_BODY) {
        result = TevWifiSDKWriteTextToClient(client, text, len);
    } else {
        // Too many bound devices for one frame: the request still gets its answer now, as a
        // failure, rather than waiting for the client's time-out.
        const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(reply, "cmd");
        const cJSON* sn = cJSON_GetObjectItemCaseSensitive(reply, "sn");
        TEV_LOG_ERROR("device list reply of %zu bytes to clientFd %d is longer than %u, answered with %d", len,
                      client->fd, TEV_FRAME_MAX_BODY, TEV_SDK_OTHERWISE);
        cJSON* head = cJSON_CreateObject();
        if (head == nullptr) {
            TEV_LOG_ERROR("cJSON_CreateObject failed");
            cJSON_free(text);
            return -1;
        }
        addCmdSnErrorCodeToJson(head, cJSON_IsNumber(cmd) ? cmd->valueint : 0, cJSON_IsNumber(sn) ? sn->valueint : 0,
                                TEV_SDK_OTHERWISE);
        result = TevWifiSDKWriteToClient(client, head);
        cJSON_Delete(head);
    }
    cJSON_free(text);
    if (result != 0) TEV_LOG_ERROR("TevWifiSDKAckDataWriteToClient failed");
    return result;
}

void TevWifiSDKPushDeviceListChangedToClient(const char* token) {
    if (!firstClientHandshaken()) {
        if (TevWifiSDKGetClientList() == nullptr) TEV_LOG_ERROR("no client record holds token");
        return;
    }
    const char* t = token ? token : "";
    bool found = false;
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        if (std::strncmp(c->token, t, sizeof(c->token)) != 0) continue;
        found = true;
        pushToClient(c);
    }
    if (!found) {
        TEV_LOG_ERROR("no client record holds the token");
        for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
            TEV_LOG_DEBUG("client appID %s, fd %d, uid %s", c->appID, c->fd, c->uid);
        }
    }
}

void TevWifiSDKPushDeviceListChangedToClientFd(int fd) {
    if (!firstClientHandshaken()) return;
    if (clientNode_t* c = TevWifiSDKGetClientNodeByFd(fd)) pushToClient(c);
}

void TevWifiSDKPushDeviceListChangedToAllClients(void) {
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        char token[sizeof(c->token)];
        copyField(token, c->token);
        TevWifiSDKPushDeviceListChangedToClient(token);
    }
}
