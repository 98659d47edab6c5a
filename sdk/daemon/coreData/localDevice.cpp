#include "coreData/localDevice.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "clock/clock.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevLogCharge.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKTool.h"

namespace {
TevDaemonState& st() { return TevWifiSDKGetDaemonState(); }

void copyField(char* dst, size_t size, const char* src) {
    if (src == nullptr) src = "";
    std::snprintf(dst, size, "%s", src);
}

void makeSource(const localDeviceNode_t* node, char* out, size_t size) {
    std::snprintf(out, size, "%s+%s", node->deviceInfo.mac, node->deviceInfo.did);
}

// Closes an open session and records the "device" event 8047, reported at once.
void closeSession(localDeviceNode_t* node) {
    if (node->fd < 1) return;
    int fd = node->fd;
    TevWifiSDKSetLocalDeviceSession(node, 0);
    TEV_CLOSE(fd);
    std::free(node->heapBuf);
    node->heapBuf = nullptr;
    node->readLen = node->frameLen = node->readState = 0;
    char source[64];
    makeSource(node, source, sizeof(source));
    localDeviceLinks_t& links = TevWifiSDKLocalDeviceLinks();
    if (links.recordDeviceEvent) links.recordDeviceEvent(TEV_SDK_CONNECTION_CLOSED, source);
    if (links.reportEvents) links.reportEvents();
}

// What the clients see of a record and a datagram may claim: type, did, firmware, product key.
bool differsFromRecord(const localDeviceNode_t& n, const deviceInfo_t& d) {
    const deviceInfo_t& s = n.deviceInfo;
    return s.type != d.type || std::strncmp(s.did, d.did, sizeof(s.did)) != 0 ||
           std::strncmp(s.firmwareVersion, d.firmwareVersion, sizeof(s.firmwareVersion)) != 0 ||
           std::strncmp(s.productKey, d.productKey, sizeof(s.productKey)) != 0;
}

constexpr int kTableFullLogInterval = 60;

std::string macKey(const char* mac) { return std::string(mac, strnlen(mac, sizeof(deviceInfo_t::mac))); }
std::string didKey(const char* did) { return std::string(did, strnlen(did, sizeof(deviceInfo_t::did))); }

void indexDid(localDeviceNode_t* node) { st().localDeviceByDid[didKey(node->deviceInfo.did)].push_back(node); }

void unindexDid(localDeviceNode_t* node) {
    auto& index = st().localDeviceByDid;
    auto it = index.find(didKey(node->deviceInfo.did));
    if (it == index.end()) return;
    auto& nodes = it->second;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i] != node) continue;
        nodes[i] = nodes.back();
        nodes.pop_back();
        break;
    }
    if (nodes.empty()) index.erase(it);
}

// The module of a bound record: MAC and did both its. A did alone is no proof, anyone on the
// network reads it from the module's announcements and may put it on made-up MACs.
bool isBoundModule(const deviceInfo_t& d) {
    localDeviceLinks_t& links = TevWifiSDKLocalDeviceLinks();
    return d.did[0] != '\0' && links.isBoundDevice && links.isBoundDevice(d.mac, d.did);
}

// A record someone bound, subscribes, has a session with, logged in to or controls: a full
// table never gives its place away.
bool inUse(const localDeviceNode_t* n) {
    if (n->fd > 0 || n->subscriberCount > 0 || n->deviceInfo.passcode[0] != '\0') return true;
    if (n->deviceInfo.status == DeviceStatusControlled) return true;
    return isBoundModule(n->deviceInfo);
}

// The record a newcomer replaces in a full table: the oldest not in use and, for a newcomer
// nobody holds, heard only once. Made-up MACs are all of that kind, and a module that answers
// discovery again and again leaves it at its second datagram, so a one-off flood cannot keep
// it out. A device the user holds (bound or subscribed) may take the place of a record heard
// many times: fakes kept fresh then cost a held device nothing. Walks from the oldest end, so
// a table filled by a flood answers at once; O(table) at worst, and only while it is full.
localDeviceNode_t* oldestReplaceable(bool newcomerHeld) {
    for (localDeviceNode_t* n = st().localDeviceTail; n != nullptr; n = n->prev) {
        if ((newcomerHeld || !n->heardAgain) && !inUse(n)) return n;
    }
    return nullptr;
}

// A newcomer the user holds: it has subscribers, or it is the module of a bound record. Both
// name its MAC, so made-up MACs cannot pass for held devices.
bool newcomerHeld(const deviceInfo_t* newcomer, uint32_t subscribers) {
    return subscribers > 0 || isBoundModule(*newcomer);
}

// A full table keeps the modules it knows: a newcomer takes the place of oldestReplaceable, or
// is dropped when there is none. Both are counted and named in one line an interval, so a
// flood of made-up MACs costs neither memory nor log. False: no room.
bool makeRoom(const deviceInfo_t* newcomer, uint32_t subscribers) {
    TevDaemonState& t = st();
    std::size_t cap = static_cast<std::size_t>(TevDaemonSettingsGetLocalDeviceMax());
    const std::size_t size = t.localDeviceByMAC.size();
    if (size < cap) return true;
    localDeviceNode_t* old = oldestReplaceable(newcomerHeld(newcomer, subscribers));
    if (old == nullptr) {
        ++t.droppedNewDevices;
    } else if (!old->heardAgain) {
        ++t.replacingNewDevices;
        TEV_LOG_DEBUG("local device table is full, device<MAC:%s,IP:%s> heard once makes room", old->deviceInfo.mac,
                      old->ip);
    } else {
        // Whoever announced it, a device the user holds pushing another out is the daemon's own news.
        tev::log::ChargeTo own(tev::log::ownPayer());
        TEV_LOG_DEBUG("local device table is full, device<MAC:%s,IP:%s> makes room for held device<MAC:%s,did:%s>",
                      old->deviceInfo.mac, old->ip, newcomer->mac, newcomer->did);
    }
    if (old != nullptr) TevWifiSDKDeleteLocalDevice(old);
    time_t now = TevWifiSDKLocalNow();
    if (t.lastTableFullLog == 0 || now - t.lastTableFullLog >= kTableFullLogInterval) {
        // One line an interval, written while serving whichever sender came then: a flood of
        // strangers filling the table must not be what silences it.
        tev::log::ChargeTo own(tev::log::ownPayer());
        TEV_LOG_ERROR("local device table is full (%zu devices), %u announcement(s) of new devices dropped, %u let "
                      "in in place of a device heard once",
                      size, t.droppedNewDevices, t.replacingNewDevices);
        t.droppedNewDevices = 0;
        t.replacingNewDevices = 0;
        t.lastTableFullLog = now;
    }
    return old != nullptr;
}

// A record the user holds: in session, subscribed, or logged in to before (its passcode).
bool heldRecord(const localDeviceNode_t* n) {
    return n->fd > 0 || n->subscriberCount > 0 || n->deviceInfo.passcode[0] != '\0';
}

void tellKeyUse(const char* productKey) {
    localDeviceLinks_t& links = TevWifiSDKLocalDeviceLinks();
    if (links.productKeyUseChanged) links.productKeyUseChanged(productKey);
}

void uncountKeyUse(localDeviceNode_t* n) {
    if (n->keyUseState != 1) return;
    n->keyUseState = 0;
    auto& use = st().productKeyUse;
    auto it = use.find(n->keyUseKey);
    if (it != use.end()) {
        auto& u = it->second;
        if (u.localRecords > 0) --u.localRecords;
        if (n->keyUseHeld && u.localHeld > 0) --u.localHeld;
        if (u.localRecords == 0 && u.localHeld == 0 && u.cloudDevices == 0) use.erase(it);
    }
    tellKeyUse(n->keyUseKey);
}

// Brings the per-key counts to what the record is now: its product key and whether it is held.
void countKeyUse(localDeviceNode_t* n) {
    if (n->keyUseState == 2) return;
    const bool held = heldRecord(n);
    const char* key = n->deviceInfo.productKey;
    if (n->keyUseState == 1 && (n->keyUseHeld != 0) == held &&
        std::strncmp(n->keyUseKey, key, sizeof(n->keyUseKey)) == 0) {
        return;
    }
    uncountKeyUse(n);
    if (key[0] == '\0') return;
    copyField(n->keyUseKey, sizeof(n->keyUseKey), key);
    n->keyUseHeld = held ? 1 : 0;
    n->keyUseState = 1;
    auto& u = st().productKeyUse[n->keyUseKey];
    ++u.localRecords;
    if (held) ++u.localHeld;
    tellKeyUse(n->keyUseKey);
}

void unindex(localDeviceNode_t* node) {
    uncountKeyUse(node);
    node->keyUseState = 2;
    auto& index = st().localDeviceByMAC;
    auto it = index.find(macKey(node->deviceInfo.mac));
    if (it != index.end() && it->second == node) index.erase(it);
    unindexDid(node);
    if (node->fd > 0) st().localSessions.erase(node->seq);
}

void pushDeviceList(const char* token) {
    localDeviceLinks_t& links = TevWifiSDKLocalDeviceLinks();
    if (links.pushDeviceList) links.pushDeviceList(token);
}
}  // namespace

localDeviceLinks_t& TevWifiSDKLocalDeviceLinks(void) {
    static localDeviceLinks_t links;
    static bool installed = false;
    if (!installed) {
        // Marked first: installing the routing's links calls back in here.
        installed = true;
        TevWifiSDKResetLocalDeviceLinks();
    }
    return links;
}

time_t TevWifiSDKLocalNow(void) { return static_cast<time_t>(tev::clock::monoMillis() / 1000); }

localDeviceNode_t* TevWifiSDKGetLocalDeviceList(void) { return st().localDeviceList; }

localDeviceNode_t* TevWifiSDKGetLocalDeviceByMAC(const char* mac) {
    if (mac == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, mac %p", static_cast<const void*>(mac));
        return nullptr;
    }
    auto& index = st().localDeviceByMAC;
    auto it = index.find(macKey(mac));
    return it != index.end() ? it->second : nullptr;
}

localDeviceNode_t* TevWifiSDKGetLocalDeviceByDid(const char* did) {
    if (did == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, did %p", static_cast<const void*>(did));
        return nullptr;
    }
    auto& index = st().localDeviceByDid;
    auto it = index.find(didKey(did));
    if (it == index.end()) return nullptr;
    localDeviceNode_t* newest = nullptr;
    for (localDeviceNode_t* n : it->second) {
        if (newest == nullptr || n->seq > newest->seq) newest = n;
    }
    return newest;
}

localDeviceNode_t* TevWifiSDKGetLocalDeviceToBind(const char* did) {
    if (did == nullptr) return nullptr;
    auto& index = st().localDeviceByDid;
    auto it = index.find(didKey(did));
    if (it == index.end()) return nullptr;
    const LanIdentityBook& book = TevWifiSDKLanIdentity();
    localDeviceNode_t* proven = nullptr;
    for (localDeviceNode_t* n : it->second) {
        if (!book.hadSession(n->deviceInfo.mac)) continue;
        const lanIdentity_t* id = book.confirmed(n->deviceInfo.mac);
        if (id == nullptr || std::strncmp(id->did, did, sizeof(id->did)) != 0) continue;
        if (proven == nullptr || n->seq > proven->seq) proven = n;
    }
    if (proven != nullptr) return proven;
    return it->second.size() == 1 ? it->second.front() : nullptr;
}

// The MAC names one record at most, so its did decides.
localDeviceNode_t* TevWifiSDKGetLocalDeviceByMACAndDid(const char* mac, const char* did) {
    if (mac == nullptr || did == nullptr) return nullptr;
    localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC(mac);
    if (n == nullptr || std::strncmp(n->deviceInfo.did, did, sizeof(n->deviceInfo.did)) != 0) return nullptr;
    return n;
}

size_t TevWifiSDKCountLocalDevices(void) { return st().localDeviceByMAC.size(); }

void TevWifiSDKNotifyDeviceStatusChanged(const deviceInfo_t* deviceInfo, const char* token) {
    if (deviceInfo == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, deviceInfo %p", static_cast<const void*>(deviceInfo));
        return;
    }
    // The report the device sent before its status changed reaches the client first.
    if (TevWifiSDKLocalDeviceLinks().flushHeldReport) TevWifiSDKLocalDeviceLinks().flushHeldReport(deviceInfo->mac);
    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr) {
        TEV_LOG_ERROR("cJSON_CreateObject failed");
        return;
    }
    cJSON_AddItemToObject(obj, "cmd", cJSON_CreateNumber(2003));
    cJSON_AddItemToObject(obj, "mac", cJSON_CreateString(deviceInfo->mac));
    cJSON_AddItemToObject(obj, "did", cJSON_CreateString(deviceInfo->did));
    static const char* const kStatus[] = {"offline", "online", "controlled"};
    if (deviceInfo->status >= 0 && deviceInfo->status <= 2) {
        cJSON_AddItemToObject(obj, "netStatus", cJSON_CreateString(kStatus[deviceInfo->status]));
    }
    char* json = cJSON_PrintUnformatted(obj);
    cJSON_Delete(obj);
    if (json == nullptr) return;
    localDeviceLinks_t& links = TevWifiSDKLocalDeviceLinks();
    // A frame carries at most 4092 bytes of JSON; 2003 is far below that.
    if (std::strlen(json) <= 4092 && links.sendToSubscribers) {
        links.sendToSubscribers(deviceInfo->mac, deviceInfo->did, token, json);
    }
    cJSON_free(json);
    if (links.pushDeviceListOfStatus) {
        links.pushDeviceListOfStatus(token);
    } else {
        pushDeviceList(token);
    }
}

namespace {

lanIdentity_t identityOf(const deviceInfo_t& d) { return TevLanMakeIdentity(d.did, d.productKey, d.type); }

void setDid(localDeviceNode_t* node, const char* did) {
    unindexDid(node);
    copyField(node->deviceInfo.did, sizeof(node->deviceInfo.did), did);
    indexDid(node);
}

// Type, did, firmware and product key of the datagram onto the record; true when one changed.
bool takeIdentity(localDeviceNode_t* node, const deviceInfo_t& d) {
    deviceInfo_t& stored = node->deviceInfo;
    bool changed = false;
    if (stored.type != d.type) {
        stored.type = d.type;
        changed = true;
    }
    if (std::strncmp(stored.did, d.did, sizeof(stored.did)) != 0) {
        // The module was reset and bound anew (or named a did for the first time): a secret
        // of another did no longer applies.
        if (stored.did[0] != '\0') {
            std::memset(stored.passcode, 0, sizeof(stored.passcode));
        }
        setDid(node, d.did);
        // The subscriptions of the old did no longer count, those of the new one do.
        localDeviceLinks_t& links = TevWifiSDKLocalDeviceLinks();
        node->subscriberCount = links.countSubscribers ? links.countSubscribers(stored.mac, stored.did) : 0;
        changed = true;
    }
    if (std::strncmp(stored.firmwareVersion, d.firmwareVersion, sizeof(stored.firmwareVersion)) != 0) {
        copyField(stored.firmwareVersion, sizeof(stored.firmwareVersion), d.firmwareVersion);
        changed = true;
    }
    if (std::strncmp(stored.productKey, d.productKey, sizeof(stored.productKey)) != 0) {
        copyField(stored.productKey, sizeof(stored.productKey), d.productKey);
        localDeviceLinks_t& links = TevWifiSDKLocalDeviceLinks();
        if (links.insertProductFileNode) links.insertProductFileNode(stored.productKey);
        changed = true;
    }
    return changed;
}

// A datagram for a record that exists; the identity book has judged it (verdict).
int updateLocalDevice(localDeviceNode_t* node, const deviceInfo_t& d, const char* deviceIP, lanDatagramVerdict_t v) {
    node->lastUDPTime = TevWifiSDKLocalNow();
    node->heardAgain = 1;
    deviceInfo_t& stored = node->deviceInfo;
    const bool claim = differsFromRecord(*node, d);
    if (node->fd > 0) {
        // Anyone may send a datagram in the module's name from any address, the session's
        // own included, in any field: while the session lives nothing a datagram says ends,
        // moves or changes it. What changed is taken by the datagrams after the session ended
        // (a module really reset drops its connection).
        if (claim || std::strncmp(node->ip, deviceIP, sizeof(node->ip)) != 0) {
            tev::log::ChargeTo pool(tev::log::poolPayer());
            TEV_LOG_DEBUG_FROM(deviceIP, "device<MAC:%s,IP:%s,did:%s> in session, announcement from %s changes nothing",
                               stored.mac, node->ip, stored.did, deviceIP);
        }
        return 0;
    }
    bool changed = false;
    const bool here = std::strncmp(node->ip, deviceIP, sizeof(node->ip)) == 0;
    if (!here && !v.mayMove) {
        // The record's address is still heard: the module is there, whoever else names it.
        tev::log::ChargeTo pool(tev::log::poolPayer());
        TEV_LOG_DEBUG_FROM(deviceIP, "device<MAC:%s,IP:%s,did:%s> still heard there, announcement from %s "
                           "does not move it", stored.mac, node->ip, stored.did, deviceIP);
    } else if (!here) {
        copyField(node->ip, sizeof(node->ip), deviceIP);
        changed = true;
    }
    // A datagram never lowers a controlled device.
    if ((here || v.mayMove) && stored.status != DeviceStatusControlled && stored.status != d.status) {
        stored.status = d.status;
        changed = true;
        TevWifiSDKNotifyDeviceStatusChanged(&d, nullptr);
    }
    if (claim && !v.takeIdentity) {
        // Another did, product or type while the confirmed one is still heard: a claim only.
        tev::log::ChargeTo pool(tev::log::poolPayer());
        TEV_LOG_DEBUG_FROM(deviceIP, "device<MAC:%s,did:%s,productKey:%s> is still heard as itself, announcement "
                           "from %s naming did:%s, productKey:%s changes nothing", stored.mac, stored.did,
                           stored.productKey, deviceIP, d.did, d.productKey);
    } else if (claim) {
        changed |= takeIdentity(node, d);
    }
    if (!changed) return 0;
    TevWifiSDKMarkLocalDeviceUpkeep(node);
    TEV_LOG_DEBUG_FROM(node->ip, "update device<MAC:%s,productKey:%s,did:%s,IP:%s,type:%d,status:%d> success",
                       stored.mac, stored.productKey, stored.did, node->ip, stored.type, stored.status);
    return 1;
}

// A new record, starting from what the run learned of its MAC: the identity a session
// confirmed while it is still heard, and the address a login may go to.
int insertNewLocalDevice(const deviceInfo_t& d, const char* deviceIP, lanDatagramVerdict_t v) {
    localDeviceLinks_t& links = TevWifiSDKLocalDeviceLinks();
    LanIdentityBook& book = TevWifiSDKLanIdentity();
    deviceInfo_t info = d;
    const lanIdentity_t* known = book.confirmed(d.mac);
    if (!v.takeIdentity && known != nullptr) {
        copyField(info.did, sizeof(info.did), known->did);
        copyField(info.productKey, sizeof(info.productKey), known->productKey);
        info.type = known->type;
    }
    const uint32_t subscribers = links.countSubscribers ? links.countSubscribers(info.mac, info.did) : 0;
    if (!makeRoom(&info, subscribers)) return 0;
    auto* node = static_cast<localDeviceNode_t*>(std::calloc(1, sizeof(localDeviceNode_t)));
    if (node == nullptr) {
        TEV_LOG_ERROR("malloc localDeviceNode_t failed errno %d: %s", errno, strerror(errno));
        return 0;
    }
    node->deviceInfo = info;
    node->deviceInfo.snSupport = -1;
    std::memset(node->deviceInfo.passcode, 0, sizeof(node->deviceInfo.passcode));
    node->subscriberCount = subscribers;
    const std::string home = TevWifiSDKLocalAddressText(book.loginTarget(info.mac));
    copyField(node->ip, sizeof(node->ip), home.empty() ? deviceIP : home.c_str());
    node->lastUDPTime = TevWifiSDKLocalNow();
    if (links.insertProductFileNode) links.insertProductFileNode(node->deviceInfo.productKey);
    node->next = st().localDeviceList;
    if (st().localDeviceList != nullptr) st().localDeviceList->prev = node;
    st().localDeviceList = node;
    if (st().localDeviceTail == nullptr) st().localDeviceTail = node;
    node->seq = ++st().localDeviceSeq;
    st().localDeviceByMAC[macKey(node->deviceInfo.mac)] = node;
    indexDid(node);
    TevWifiSDKMarkLocalDeviceUpkeep(node);
    TEV_LOG_DEBUG_FROM(node->ip, "insert device<MAC:%s,productKey:%s,did:%s,IP:%s,type:%d,status:%d> success",
                       node->deviceInfo.mac, node->deviceInfo.productKey, node->deviceInfo.did, node->ip,
                       node->deviceInfo.type, node->deviceInfo.status);
    return 1;
}

}  // namespace

int TevWifiSDKInsertLocalDevice(const deviceInfo_t* deviceInfo, const char* deviceIP) {
    if (deviceInfo == nullptr || deviceIP == nullptr || deviceIP[0] == '\0') {
        TEV_LOG_ERROR("Invalid parameter, deviceInfo %p, deviceIP %s", static_cast<const void*>(deviceInfo),
                      deviceIP ? deviceIP : "null");
        return 0;
    }
    LanIdentityBook& book = TevWifiSDKLanIdentity();
    // The cloud's binding names the module by MAC and did: the cloud record's identity (its
    // product key and type, not those of whoever sent this datagram) is confirmed.
    deviceInfo_t cloud{};
    localDeviceLinks_t& links = TevWifiSDKLocalDeviceLinks();
    if (deviceInfo->did[0] != '\0' && links.getBoundDevice && links.getBoundDevice(deviceInfo->mac, deviceInfo->did, &cloud)) {
        book.bound(deviceInfo->mac, TevLanMakeIdentity(deviceInfo->did,
                                                       cloud.productKey[0] != '\0' ? cloud.productKey : deviceInfo->productKey,
                                                       cloud.type));
    }
    localDeviceNode_t* node = TevWifiSDKGetLocalDeviceByMAC(deviceInfo->mac);
    const uint32_t recordAddr = node != nullptr ? TevWifiSDKLocalAddress(node->ip) : 0;
    const lanDatagramVerdict_t v =
        book.heard(deviceInfo->mac, TevWifiSDKLocalAddress(deviceIP), identityOf(*deviceInfo), true, recordAddr);
    if (node != nullptr) return updateLocalDevice(node, *deviceInfo, deviceIP, v);
    return insertNewLocalDevice(*deviceInfo, deviceIP, v);
}

void TevWifiSDKProcessLocalDeviceStatusChanged(localDeviceNode_t* node, int remove) {
    if (node == nullptr) return;
    closeSession(node);
    if (remove) {
        node->deviceInfo.status = DeviceStatusOffline;
        TevWifiSDKNotifyDeviceStatusChanged(&node->deviceInfo, nullptr);
        TevWifiSDKDeleteLocalDevice(node);
    } else {
        node->deviceInfo.status = DeviceStatusOnline;
        TevWifiSDKMarkLocalDeviceUpkeep(node);
        TevWifiSDKNotifyDeviceStatusChanged(&node->deviceInfo, nullptr);
    }
    pushDeviceList(nullptr);
}

void TevWifiSDKDeleteLocalDevice(localDeviceNode_t* node) {
    if (node == nullptr) return;
    if (node->fd > 0) {
        closeSession(node);
        node->deviceInfo.status = DeviceStatusOffline;
        TevWifiSDKNotifyDeviceStatusChanged(&node->deviceInfo, nullptr);
    }
    std::free(node->heapBuf);
    node->heapBuf = nullptr;
    std::free(node->buf);
    node->buf = nullptr;
    TevDaemonState& t = st();
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else if (t.localDeviceList == node) {
        t.localDeviceList = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else if (t.localDeviceTail == node) {
        t.localDeviceTail = node->prev;
    }
    unindex(node);
    // Parked on the deleted list (linked through prev); `next` stays so a walk standing on
    // this record can still step on. Freed once no walk can hold it.
    node->prev = t.deletedLocalDevices;
    t.deletedLocalDevices = node;
}

void TevWifiSDKReleaseDeletedLocalDevices(void) {
    TevDaemonState& t = st();
    while (t.deletedLocalDevices != nullptr) {
        localDeviceNode_t* n = t.deletedLocalDevices;
        t.deletedLocalDevices = n->prev;
        std::free(n);
    }
}

int TevWifiSDKSetLocalDeviceSession(localDeviceNode_t* node, int fd) {
    if (node == nullptr) return -1;
    if (fd > 0 && node->buf == nullptr) {
        node->buf = static_cast<unsigned char*>(std::calloc(1, kLocalDeviceInlineBuf));
        if (node->buf == nullptr) {
            TEV_LOG_ERROR("malloc %u bytes for the session of device<MAC:%s> failed errno %d: %s",
                          kLocalDeviceInlineBuf, node->deviceInfo.mac, errno, strerror(errno));
            return -1;
        }
    }
    auto& sessions = st().localSessions;
    if (node->fd > 0) sessions.erase(node->seq);
    node->fd = fd > 0 ? fd : 0;
    countKeyUse(node);
    TevLogSetSessionAddress(node->ip, node->deviceInfo.mac, node->fd > 0);
    if (node->fd > 0) {
        sessions[node->seq] = node;
    } else {
        TevLogForgetAnswers(node->deviceInfo.mac);
        std::free(node->buf);
        node->buf = nullptr;
    }
    return 0;
}

void TevWifiSDKForEachLocalSession(const std::function<void(localDeviceNode_t*)>& fn) {
    for (auto& [seq, node] : st().localSessions) fn(node);
}

void TevWifiSDKMarkLocalDeviceUpkeep(localDeviceNode_t* node) {
    if (node == nullptr) return;
    countKeyUse(node);
    if (node->upkeepPending) return;
    node->upkeepPending = 1;
    st().localUpkeepQueue.push_back(macKey(node->deviceInfo.mac));
}

uint32_t TevWifiSDKLocalAddress(const char* ip) {
    in_addr a{};
    if (ip == nullptr || inet_pton(AF_INET, ip, &a) != 1) return 0;
    return a.s_addr;
}

std::string TevWifiSDKLocalAddressText(uint32_t addr) {
    if (addr == 0) return std::string();
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = addr;
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

namespace {
// A MAC the daemon holds besides what the book knows itself (a session, a learned passcode):
// its record is subscribed or in session, or the cloud's binding or a subscription names it.
bool macHeld(const char* mac, const char* confirmedDid) {
    const localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC(mac);
    if (n != nullptr && (n->fd > 0 || n->subscriberCount > 0 || n->deviceInfo.passcode[0] != '\0')) return true;
    if (confirmedDid == nullptr || confirmedDid[0] == '\0') return false;
    localDeviceLinks_t& links = TevWifiSDKLocalDeviceLinks();
    if (links.countSubscribers && links.countSubscribers(mac, confirmedDid) > 0) return true;
    return links.isBoundDevice && links.isBoundDevice(mac, confirmedDid);
}


// An address on loopback or on the network of one of the host's IPv4 interfaces: what the
// daemon's broadcast reaches. The interfaces are read again at most once a second.
bool reachedByDiscovery(uint32_t addr) {
    static std::vector<std::pair<uint32_t, uint32_t>> nets;  // address, mask (network order)
    static time_t readAt = -1;
    const time_t now = TevWifiSDKLocalNow();
    if (readAt != now) {
        readAt = now;
        nets.clear();
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
                if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
                nets.emplace_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr,
                                  reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
            }
            freeifaddrs(list);
        }
    }
    if ((ntohl(addr) >> 24) == 127) return true;
    for (const auto& [net, mask] : nets) {
        if ((addr & mask) == (net & mask)) return true;
    }
    return false;
}
}  // namespace

LanIdentityBook& TevWifiSDKLanIdentity(void) {
    LanIdentityBook& book = st().lanIdentity;
    book.setCapacity(static_cast<std::size_t>(TevDaemonSettingsGetLocalDeviceMax()));
    if (!st().lanIdentityHeldCheck) {
        st().lanIdentityHeldCheck = 1;
        book.setHeldCheck(macHeld);
        book.setReachCheck(reachedByDiscovery);
    }
    return book;
}

void TevWifiSDKTickLanIdentity(void) {
    localDeviceLinks_t& links = TevWifiSDKLocalDeviceLinks();
    TevWifiSDKLanIdentity().tick(TevWifiSDKLocalNow(), links.isAnyClientForeground && links.isAnyClientForeground());
}

std::string TevWifiSDKHeldPasscode(const char* mac, const char* did, bool* fromCloud) {
    if (fromCloud != nullptr) *fromCloud = false;
    if (mac == nullptr || did == nullptr) return std::string();
    localDeviceLinks_t& links = TevWifiSDKLocalDeviceLinks();
    char cloud[33] = "";
    if (did[0] != '\0' && links.getRemoteDevicePasscode && links.getRemoteDevicePasscode(mac, did, cloud) &&
        cloud[0] != '\0') {
        if (fromCloud != nullptr) *fromCloud = true;
        return cloud;
    }
    LanIdentityBook& book = TevWifiSDKLanIdentity();
    book.expireLearned(mac);
    return book.learnedPasscode(mac, did);
}

std::uint32_t TevWifiSDKCountLocalDevicesOfProduct(const char* productKey) {
    if (productKey == nullptr) return 0;
    auto& use = st().productKeyUse;
    auto it = use.find(productKey);
    return it != use.end() ? it->second.localRecords : 0;
}

std::uint32_t TevWifiSDKCountHeldLocalDevicesOfProduct(const char* productKey) {
    if (productKey == nullptr) return 0;
    auto& use = st().productKeyUse;
    auto it = use.find(productKey);
    return it != use.end() ? it->second.localHeld : 0;
}

bool TevWifiSDKLocalDeviceIsLocal(const localDeviceNode_t* node) {
    return node != nullptr && TevLanRecordIsLocal(node->fd, node->deviceInfo.status);
}

bool TevWifiSDKLocalDeviceIsListedLocal(const localDeviceNode_t* node) {
    if (TevWifiSDKLocalDeviceIsLocal(node)) return true;
    if (node == nullptr) return false;
    const LanIdentityBook& book = TevWifiSDKLanIdentity();
    return !book.contested(node->deviceInfo.mac) &&
           !book.refusedRecently(node->deviceInfo.mac, TevWifiSDKLocalAddress(node->ip));
}

void TevWifiSDKRecountLocalSubscribers(const char* mac) {
    if (mac == nullptr) return;
    localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC(mac);
    localDeviceLinks_t& links = TevWifiSDKLocalDeviceLinks();
    if (n == nullptr || !links.countSubscribers) return;
    const uint32_t count = links.countSubscribers(n->deviceInfo.mac, n->deviceInfo.did);
    if (count == n->subscriberCount) return;
    n->subscriberCount = count;
    TevWifiSDKMarkLocalDeviceUpkeep(n);
}

void TevWifiSDKChangeLocalSubscriberCount(const char* mac, const char* did, int delta) {
    if (mac == nullptr || did == nullptr) return;
    localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC(mac);
    if (n == nullptr) return;
    // An empty did in a subscription matches every did of its MAC.
    if (did[0] != '\0' && std::strncmp(n->deviceInfo.did, did, sizeof(n->deviceInfo.did)) != 0) return;
    if (delta > 0) {
        n->subscriberCount += static_cast<uint32_t>(delta);
    } else if (n->subscriberCount > 0) {
        n->subscriberCount -= 1;
    }
    TevWifiSDKMarkLocalDeviceUpkeep(n);
}

int deleteAllLocalDeviceNode(void) {
    TevDaemonState& t = st();
    int held = t.localDeviceList != nullptr ? 1 : 0;
    while (t.localDeviceList != nullptr) {
        localDeviceNode_t* n = t.localDeviceList;
        // Still in the list while its session ends: the 8047 report finds its subscribers
        // through the table.
        if (n->fd > 0) {
            closeSession(n);
            n->deviceInfo.status = DeviceStatusOffline;
            TevWifiSDKNotifyDeviceStatusChanged(&n->deviceInfo, nullptr);
        }
        t.localDeviceList = n->next;
        if (t.localDeviceList != nullptr) t.localDeviceList->prev = nullptr;
        unindex(n);
        std::free(n->heapBuf);
        std::free(n->buf);
        std::free(n);
    }
    t.localDeviceTail = nullptr;
    TevWifiSDKReleaseDeletedLocalDevices();
    t.localDeviceByMAC.clear();
    t.localDeviceByDid.clear();
    t.localSessions.clear();
    t.localUpkeepQueue.clear();
    t.upkeepWalked = 0;
    t.droppedNewDevices = 0;
    t.replacingNewDevices = 0;
    t.lastTableFullLog = 0;
    // An empty table starts discovery over at the one-second cadence.
    t.discoverSendCount = 0;
    t.lastDiscoverTime = 0;
    t.discoverSent = 0;
    return held;
}

bool TevWifiSDKFindLocalDeviceOfEvent(const char* source, char* mac, char* did) {
    if (source == nullptr) return false;
    // The source is "MAC+did"; a MAC may itself hold a '+', so each split is tried and the
    // newest match answers, as a walk from the head would find it.
    char text[64];
    localDeviceNode_t* found = nullptr;
    for (const char* plus = std::strchr(source, '+'); plus != nullptr; plus = std::strchr(plus + 1, '+')) {
        size_t macLen = static_cast<size_t>(plus - source);
        if (macLen >= sizeof(deviceInfo_t::mac)) break;
        localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC(std::string(source, macLen).c_str());
        if (n == nullptr || (found != nullptr && found->seq > n->seq)) continue;
        makeSource(n, text, sizeof(text));
        if (std::strcmp(text, source) == 0) found = n;
    }
    if (found == nullptr) return false;
    if (mac != nullptr) copyField(mac, sizeof(found->deviceInfo.mac), found->deviceInfo.mac);
    if (did != nullptr) copyField(did, sizeof(found->deviceInfo.did), found->deviceInfo.did);
    return true;
}
