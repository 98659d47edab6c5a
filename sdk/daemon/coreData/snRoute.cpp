// Routes and sub-devices: short singly linked lists, new records at the head. Walks are
// O(N), fine for the handful of requests in flight and sub-devices per gateway.
#include "coreData/snRoute.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "clock/clock.h"
#include "coreData/productFile.h"
#include "tool/TevSDKLog.h"

namespace {

// The one set of data behind all functions here. Both lists own their nodes, and subDevicesByKey
// must agree with subDeviceList at every insert and free.
struct routeState_t {
    snNode_t* snList = nullptr;
    subDeviceNode_t* subDeviceList = nullptr;
    // Sub-devices per product key: whether a key is in use is a lookup.
    std::unordered_map<std::string, uint32_t> subDevicesByKey;
    // The number handed out last; 0 means none yet, so the first is 1.
    uint32_t daemonSN = 0;
    uint64_t (*connGenLookup)(int) = nullptr;
};

// A function-local static is built on the first call, so it is ready even for a caller running
// during static initialisation.
routeState_t& state() {
    static routeState_t s;
    return s;
}

// Route ages follow the monotonic clock: a change of the phone's clock must neither expire
// a fresh route nor keep a dead one.
time_t routeNow() { return static_cast<time_t>(tev::clock::monoSeconds()); }

// The caller has already unlinked the node. A key count of 2 drops to 1 and stays; 1 drops to 0
// and the entry goes. The key is read from the node, so the free comes last.
void freeSubDevice(subDeviceNode_t* n) {
    auto& byKey = state().subDevicesByKey;
    auto it = byKey.find(n->subProductKey);
    if (it != byKey.end() && --it->second == 0) byKey.erase(it);
    TevWifiSDKProductKeyUseChanged(n->subProductKey);
    std::free(n);
}

// Returns the new route's number, or 0 when allocation fails. 0 cannot be mistaken for a route, as
// TevWifiSDKNextDaemonSN does not give it out.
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
    // Taken at the moment of the request. For the daemon's own routes, or with no lookup set, the
    // field keeps the 0 from calloc.
    if (!isDaemon && s.connGenLookup) node->clientConnGen = s.connGenLookup(clientFd);
    node->next = s.snList;
    s.snList = node;
    return node->daemonSN;
}

}  // namespace

uint32_t TevWifiSDKNextDaemonSN(void) {
    auto& s = state();
    // After 2147483647 comes 1, so numbers stay positive in a signed 32-bit field and skip 0.
    s.daemonSN = (s.daemonSN >= 2147483647u) ? 1 : s.daemonSN + 1;
    return s.daemonSN;
}

// Sets the last number used, not the next: after 41 the next one handed out is 42.
void TevWifiSDKSetDaemonSNCounter(uint32_t value) { state().daemonSN = value; }

void TevWifiSDKSetSNRouteConnGenLookup(uint64_t (*lookup)(int clientFd)) { state().connGenLookup = lookup; }

uint32_t TevWifiSDKInsertSNNode(int clientFd, uint32_t clientSn, uint32_t cmd) {
    return insertRoute(0, clientFd, clientSn, cmd);
}

// A request of the daemon itself has no client, so descriptor, number and command are 0 and
// isDaemon tells it apart.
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
        // The limit is inclusive: with 10 seconds, a route made at 100 is kept at 109 and removed
        // at 110. After a removal link stays put, as it already holds the next node.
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
    // Numbering starts over, so the next route gets 1.
    s.daemonSN = 0;
}

uint32_t TevWifiSDKSubdidFromText(const char* subdid) {
    if (subdid == nullptr) return 0;
    // Read as 64 bits and cut to the low 32, so ids above 2147483647 survive: 4294967295 stays
    // itself, while 4294967297 becomes 1. Text without leading digits gives 0.
    return static_cast<uint32_t>(std::strtoll(subdid, nullptr, 10));
}

// Replaces all sub-devices recorded for the MAC. The text is parsed before anything is removed, so
// bad JSON leaves the old list standing, while an empty array clears it.
void TevWifiSDKUpdateSubDeviceList(const char* mac, const char* did, const char* jsonArrayStr) {
    if (mac == nullptr || jsonArrayStr == nullptr) return;
    cJSON* array = cJSON_Parse(jsonArrayStr);
    // Also catches a failed parse: cJSON_IsArray is false for null, and cJSON_Delete accepts null.
    if (!cJSON_IsArray(array)) {
        TEV_LOG_ERROR("sub-device list is not a JSON array: %s", jsonArrayStr);
        cJSON_Delete(array);
        return;
    }
    auto& s = state();
    subDeviceNode_t** link = &s.subDeviceList;
    while (*link) {
        subDeviceNode_t* n = *link;
        if (std::strcmp(n->mac, mac) == 0) {
            *link = n->next;
            freeSubDevice(n);
        } else {
            link = &n->next;
        }
    }
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, array) {
        auto* n = static_cast<subDeviceNode_t*>(std::calloc(1, sizeof(subDeviceNode_t)));
        if (n == nullptr) {
            TEV_LOG_ERROR("malloc subDeviceNode_t failed errno %d: %s", errno, strerror(errno));
            // Entries added before the failure stay, and the parsed array is still released below.
            break;
        }
        const cJSON* subdid = cJSON_GetObjectItemCaseSensitive(e, "subdid");
        const cJSON* pk = cJSON_GetObjectItemCaseSensitive(e, "subProductKey");
        const cJSON* net = cJSON_GetObjectItemCaseSensitive(e, "netStatus");
        // The id is accepted only as a JSON string; a number or a missing field gives 0.
        n->subdid = cJSON_IsString(subdid) ? TevWifiSDKSubdidFromText(subdid->valuestring) : 0;
        n->isOnline = (cJSON_IsString(net) && std::strcmp(net->valuestring, "online") == 0) ? 1 : 0;
        std::snprintf(n->mac, sizeof(n->mac), "%s", mac);
        std::snprintf(n->did, sizeof(n->did), "%s", did ? did : "");
        std::snprintf(n->subProductKey, sizeof(n->subProductKey), "%s", cJSON_IsString(pk) ? pk->valuestring : "");
        n->next = s.subDeviceList;
        s.subDeviceList = n;
        // Counted under the text as stored, which snprintf may have shortened, because
        // freeSubDevice looks the count up by that same text.
        ++s.subDevicesByKey[n->subProductKey];
        TevWifiSDKInsertProductFileNode(n->subProductKey);
    }
    cJSON_Delete(array);
}

// The result points into the node, so it is valid only until that sub-device is freed by an update
// of its MAC or by TevWifiSDKDeleteAllSubDevices.
const char* TevWifiSDKGetSubDeviceProductKey(const char* mac, uint32_t subdid) {
    if (mac == nullptr) return nullptr;
    for (subDeviceNode_t* n = state().subDeviceList; n; n = n->next) {
        if (n->subdid == subdid && std::strcmp(n->mac, mac) == 0) return n->subProductKey;
    }
    return nullptr;
}

subDeviceNode_t* TevWifiSDKGetSubDeviceList(void) { return state().subDeviceList; }

uint32_t TevWifiSDKCountSubDevicesOfProduct(const char* productKey) {
    if (productKey == nullptr) return 0;
    auto& byKey = state().subDevicesByKey;
    auto it = byKey.find(productKey);
    return it != byKey.end() ? it->second : 0;
}

void TevWifiSDKDeleteAllSubDevices(void) {
    auto& s = state();
    while (s.subDeviceList) {
        // Read before the node is freed, since its next pointer is gone afterwards.
        subDeviceNode_t* next = s.subDeviceList->next;
        freeSubDevice(s.subDeviceList);
        s.subDeviceList = next;
    }
    s.subDevicesByKey.clear();
}
