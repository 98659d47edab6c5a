/*
 * Keeps a doubly linked list of cloud connection records, reached through head(), and under each
 * record the devices bound to its token. A bound-device list is applied in three ordered steps:
 * mark the token's devices, insert the listed ones, which clears their marks, then delete those
 * still marked. Along the way two derived counts are kept in step, the product key use in the
 * daemon state and each device's subscriberCount, so devices must not be linked or freed past
 * these helpers. Closing a connection leaves its record in place; removing a record frees its
 * devices, socket and buffer together.
 */
#include "coreData/remoteDevice.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coreData/clientNode.h"
#include "coreData/daemonState.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "process/processEvent.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKTool.h"

namespace {

TevRemoteDisconnectFn gDisconnect = nullptr;

// Returned by reference, so that newRecord and unlinkRecord can assign the list head held in the
// daemon state.
remoteDeviceListNode_t*& head() { return TevWifiSDKGetDaemonState().remoteDeviceList; }

bool emptyText(const char* s) { return s == nullptr || s[0] == '\0'; }
// The bound is the size of the token field, 32 characters and the terminator. strncmp takes no
// null pointer, so callers check their arguments first.
bool sameToken(const char* a, const char* b) { return std::strncmp(a, b, 33) == 0; }
bool sameDid(const char* a, const char* b) { return std::strncmp(a, b, 23) == 0; }
bool sameHost(const char* a, const char* b) { return std::strncmp(a, b, 129) == 0; }
bool sameMac(const char* a, const char* b) { return std::strncmp(a, b, 33) == 0; }

// Compares only the N - 1 characters the field has room for. With N = 33, a 40-character source
// whose first 32 characters are already stored counts as equal, so it does not report a change
// each time it is seen.
template <std::size_t N>
bool copyIfDiffers(char (&dst)[N], const char* src) {
    if (std::strncmp(dst, src, N - 1) == 0) return false;
    TevWifiSDKCopyText(dst, N, src);
    return true;
}

// An entry with an empty did is a wildcard and matches whatever did the device has. The MAC is
// compared with its letter case here, unlike in TevWifiSDKIsSameDevice.
bool subscriptionMatches(const subscribeInfoNode_t* s, const char* mac, const char* did) {
    return sameMac(s->mac, mac) && (s->did[0] == '\0' || sameDid(s->did, did));
}

// Counted by subscription entries, as subscribing and unsubscribing change the count (one
// each): a client holding the MAC with its did and without one counts twice, so one unsubscribe
// after the count leaves the other and the device's topics stay.
int32_t countSubscribers(const char* mac, const char* did) {
    int32_t n = 0;
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        for (subscribeInfoNode_t* s = c->subscribeList; s != nullptr; s = s->next) {
            if (subscriptionMatches(s, mac, did)) ++n;
        }
    }
    return n;
}

bool anyClientHoldsToken(const char* token) {
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        if (sameToken(c->token, token)) return true;
    }
    return false;
}

// The cloud devices naming each product key (TevDaemonState's productKeyUse), kept where a
// device is inserted, changes its key or goes.
void countCloudKey(const char* productKey, int delta) {
    // A device without a product key is not counted, so the empty key gets no entry from here.
    if (emptyText(productKey)) return;
    auto& use = TevWifiSDKGetDaemonState().productKeyUse;
    auto it = use.find(productKey);
    if (delta > 0) {
        // The subscript creates the entry when this is the first use of the key.
        ++use[productKey].cloudDevices;
    } else if (it != use.end()) {
        auto& u = it->second;
        if (u.cloudDevices > 0) --u.cloudDevices;
        // The entry is shared with the local device counts and may go only when all three are
        // zero. u refers into the entry, so it must not be used after the erase.
        if (u.localRecords == 0 && u.localHeld == 0 && u.cloudDevices == 0) use.erase(it);
    }
    // Told after the count has its new value, since whoever reacts may look the key up again.
    TevWifiSDKProductKeyUseChanged(productKey);
}

void freeDevices(remoteDeviceListNode_t* r) {
    for (remoteDeviceNode_t* d = r->deviceList; d != nullptr;) {
        remoteDeviceNode_t* next = d->next;
        // The key is read from the device, so the count is lowered before the free.
        countCloudKey(d->deviceInfo.productKey, -1);
        std::free(d);
        d = next;
    }
    r->deviceList = nullptr;
}

void closeSocket(remoteDeviceListNode_t* r) {
    // A null holder means not connected; that also makes a second call harmless to the record.
    if (r->pRemoteFd == nullptr) return;
    // Only a descriptor of 1 or more is taken as open. The holder is freed in either case.
    if (r->pRemoteFd->fd >= 1) TEV_CLOSE(r->pRemoteFd->fd);
    std::free(r->pRemoteFd);
    r->pRemoteFd = nullptr;
    // The session sends through this pointer, so it is cleared along with the holder and cannot
    // outlive it.
    r->mqtt.socketInfo = nullptr;
}

void unlinkRecord(remoteDeviceListNode_t* r) {
    // A record without a predecessor is the head, so the head itself has to move on.
    if (r->prev != nullptr) r->prev->next = r->next;
    else head() = r->next;
    if (r->next != nullptr) r->next->prev = r->prev;
    r->prev = r->next = nullptr;
}

// Devices, connection, reader buffer and the record itself.
void freeRecord(remoteDeviceListNode_t* r) {
    // Taken out of the list first: freeing the devices reports product key changes, and a list
    // walk made from there must not meet a half-freed record.
    unlinkRecord(r);
    freeDevices(r);
    closeSocket(r);
    std::free(r->heapBuf);
    std::free(r);
}

// Leaves the links of d itself as they were. The caller has to take d->next beforehand if it is
// walking the list, and frees d afterwards.
void unlinkDevice(remoteDeviceListNode_t* r, remoteDeviceNode_t* d) {
    if (d->prev != nullptr) d->prev->next = d->next;
    else r->deviceList = d->next;
    if (d->next != nullptr) d->next->prev = d->prev;
}

// Reads m2mDomain from the record, so it has to run before the record is freed.
void recordM2MClosed(const remoteDeviceListNode_t* r) {
    TevWifiSDKInsertEventOfM2M(r->m2mDomain, TEV_SDK_CONNECTION_CLOSED);
    TevWifiSDKAutoReportEvent();
}

#define TEV_REMOTE_DEVICE_FMT \
    "device<MAC:%s,productKey:%s,did:%s> success, type:%d,status:%d,alias:%s,remark:%s,firmwareVersion:%s,wifiSoftwareVersion:%s"
// The arguments follow the order of the conversions in the format above; change both together. The
// parameter is evaluated once per field, so pass an expression without side effects.
#define TEV_REMOTE_DEVICE_ARGS(i)                                                                                   \
    (i).mac, (i).productKey, (i).did, static_cast<int>((i).type), static_cast<int>((i).status), (i).alias, (i).remark, \
        (i).firmwareVersion, (i).wifiSoftwareVersion

// Refreshes a known device from a bound list and returns 1 only when a listed field differs.
// Clearing the unbind mark is not a change in that sense.
int updateDevice(remoteDeviceNode_t* d, const deviceInfo_t* in) {
    deviceInfo_t& cur = d->deviceInfo;
    bool changed = false;
    // Cleared before any comparison: a device whose fields are all the same must still survive the
    // deletion that follows the list.
    d->isUnbind = 0;
    if (cur.type != in->type) {
        cur.type = in->type;
        changed = true;
    }
    // A device controlled through the cloud stays controlled whatever the list says.
    if (cur.status != DeviceStatusControlled && cur.status != in->status) {
        cur.status = in->status;
        changed = true;
        // The new status is stored either way; clients are told only when the device's LAN record
        // does not count as local.
        if (!TevWifiSDKLocalDeviceIsLocal(TevWifiSDKGetLocalDeviceOfRemote(&cur))) {
            TevWifiSDKNotifyDeviceStatusChanged(in, nullptr);
        }
    }
    // The copies are joined with |= and not ||, because each one must run even when an earlier
    // field has already changed.
    changed |= copyIfDiffers(cur.alias, in->alias);
    changed |= copyIfDiffers(cur.remark, in->remark);
    // The key needs more than a copy: the old text is uncounted before it is overwritten and the
    // new one counted once stored. Going from A to B lowers A by one and raises B by one. Counting
    // from cur, not from in, keeps the counts on the text that a later removal will read.
    if (std::strncmp(cur.productKey, in->productKey, sizeof(cur.productKey) - 1) != 0) {
        countCloudKey(cur.productKey, -1);
        copyIfDiffers(cur.productKey, in->productKey);
        countCloudKey(cur.productKey, 1);
        TevWifiSDKInsertProductFileNode(cur.productKey);
        changed = true;
    }
    changed |= copyIfDiffers(cur.firmwareVersion, in->firmwareVersion);
    changed |= copyIfDiffers(cur.wifiSoftwareVersion, in->wifiSoftwareVersion);
    // MAC, passcode, SN support, the disabled mark and the counts keep their values.
    if (!changed) return 0;
    TEV_LOG_DEBUG("update " TEV_REMOTE_DEVICE_FMT, TEV_REMOTE_DEVICE_ARGS(cur));
    return 1;
}

// Adds an unconnected record at the head of the list. calloc leaves the socket holder, buffer
// pointer, device list, attempt count and times at zero, so only the identity and address are
// filled in here.
remoteDeviceListNode_t* newRecord(const char* uid, const char* token, const char* appID, const char* host, int port) {
    auto* r = static_cast<remoteDeviceListNode_t*>(std::calloc(1, sizeof(remoteDeviceListNode_t)));
    if (r == nullptr) {
        TEV_LOG_ERROR("malloc remoteDeviceListNode_t failed errno %d: %s", errno, strerror(errno));
        return nullptr;
    }
    r->m2mPort = port;
    TEV_COPY_FIELD(r->uid, uid);
    TEV_COPY_FIELD(r->token, token);
    TEV_COPY_FIELD(r->appID, appID);
    TEV_COPY_FIELD(r->m2mDomain, host);
    r->next = head();
    // The old head must learn its predecessor before head() is replaced, or the backward link
    // would be lost.
    if (head() != nullptr) head()->prev = r;
    head() = r;
    return r;
}

int insertDevice(const deviceInfo_t* in, uint8_t isDisabled, const char* uid, const char* token, const char* appID,
                 const char* host, int port) {
    // The device is allocated before the record is looked up or made, so a failure here cannot
    // leave a new record without devices.
    auto* d = static_cast<remoteDeviceNode_t*>(std::calloc(1, sizeof(remoteDeviceNode_t)));
    if (d == nullptr) {
        TEV_LOG_ERROR("malloc remoteDeviceNode_t failed errno %d: %s", errno, strerror(errno));
        return 0;
    }
    d->isDisabled = isDisabled;
    d->deviceInfo = *in;
    // Overrides the value copied from the list: support starts as unknown and becomes 1 only
    // through TevWifiSDKUpdateRemoteDeviceSupportSNFlagByDid.
    d->deviceInfo.snSupport = -1;
    // Clients may have subscribed before the device was known. Starting from the entries that
    // exist gives later raises and lowerings the right base; starting from 0 would lose them.
    d->subscriberCount = countSubscribers(in->mac, in->did);
    remoteDeviceListNode_t* r = TevWifiSDKGetRemoteListNode(token, host);
    if (r == nullptr) r = newRecord(uid, token, appID, host, port);
    if (r == nullptr) {
        // The device is not linked or counted yet, so freeing it is all there is to undo.
        std::free(d);
        return 0;
    }
    // Counted only now that nothing can fail any more, so each count belongs to a linked device.
    countCloudKey(d->deviceInfo.productKey, 1);
    TevWifiSDKInsertProductFileNode(d->deviceInfo.productKey);
    d->next = r->deviceList;
    if (r->deviceList != nullptr) r->deviceList->prev = d;
    r->deviceList = d;
    TEV_LOG_DEBUG("insert " TEV_REMOTE_DEVICE_FMT, TEV_REMOTE_DEVICE_ARGS(d->deviceInfo));
    return 1;
}

void changeCount(int32_t* count, int delta) {
    *count += delta;
    // Stops at zero: a count of 0 lowered by 1 stays 0, not -1.
    if (*count < 0) *count = 0;
}

}  // namespace

// ------------------------------------------------------------------ lookups

remoteDeviceListNode_t* TevWifiSDKGetRemoteDeviceList(void) { return head(); }

// Token and host must both match, since one token may have a record at each of several hosts.
remoteDeviceListNode_t* TevWifiSDKGetRemoteListNode(const char* token, const char* host) {
    if (token == nullptr || host == nullptr) return nullptr;
    for (remoteDeviceListNode_t* r = head(); r != nullptr; r = r->next) {
        if (sameToken(r->token, token) && sameHost(r->m2mDomain, host)) return r;
    }
    return nullptr;
}

remoteDeviceNode_t* TevWifiSDKGetRemoteDeviceInList(const char* did, remoteDeviceListNode_t* record) {
    if (did == nullptr || record == nullptr) return nullptr;
    for (remoteDeviceNode_t* d = record->deviceList; d != nullptr; d = d->next) {
        if (sameDid(d->deviceInfo.did, did)) return d;
    }
    return nullptr;
}

remoteDeviceNode_t* TevWifiSDKGetRemoteDeviceByTokenAndDid(const char* token, const char* did) {
    if (token == nullptr || did == nullptr) return nullptr;
    for (remoteDeviceListNode_t* r = head(); r != nullptr; r = r->next) {
        // A record of the token that lacks the did does not end the search, as the device may be
        // held under another host.
        if (!sameToken(r->token, token)) continue;
        if (remoteDeviceNode_t* d = TevWifiSDKGetRemoteDeviceInList(did, r)) return d;
    }
    return nullptr;
}

// Compares addresses and never reads through the pointer given, so the result also tells whether
// that device is still in a list.
remoteDeviceListNode_t* TevWifiSDKGetRemoteListNodeOfDevice(const remoteDeviceNode_t* device) {
    if (device == nullptr) return nullptr;
    for (remoteDeviceListNode_t* r = head(); r != nullptr; r = r->next) {
        for (remoteDeviceNode_t* d = r->deviceList; d != nullptr; d = d->next) {
            if (d == device) return r;
        }
    }
    return nullptr;
}

bool TevWifiSDKIsProductKeyOfRemoteDevice(const char* productKey) {
    if (emptyText(productKey)) return false;
    auto& use = TevWifiSDKGetDaemonState().productKeyUse;
    auto it = use.find(productKey);
    // An entry may exist for local devices alone, so finding the key is not enough. find is used
    // because a subscript would create an entry for every key asked about.
    return it != use.end() && it->second.cloudDevices > 0;
}

void TevWifiSDKForEachRemoteListOfToken(const char* token, void (*fn)(remoteDeviceListNode_t*, void*), void* arg) {
    if (token == nullptr || fn == nullptr) return;
    for (remoteDeviceListNode_t* r = head(); r != nullptr; r = r->next) {
        // r->next is read after fn returns, which is why fn must not free the record.
        if (sameToken(r->token, token)) fn(r, arg);
    }
}

// ------------------------------------------------------------------ one device on the LAN and in the cloud

bool TevWifiSDKIsSameDevice(const char* macA, const char* didA, const char* macB, const char* didB) {
    if (emptyText(macA) || emptyText(didA) || emptyText(macB) || emptyText(didB)) return false;
    // Letter case is ignored for the MAC only; the did has to match exactly.
    return strncasecmp(macA, macB, sizeof(deviceInfo_t::mac)) == 0 && sameDid(didA, didB);
}

localDeviceNode_t* TevWifiSDKGetLocalDeviceOfRemote(const deviceInfo_t* cloud) {
    if (cloud == nullptr || emptyText(cloud->mac)) return nullptr;
    // The table is keyed by the MAC as the module sent it, which the daemon upper-cases; the
    // cloud's may come in either case.
    char upper[sizeof(cloud->mac)];
    // Together with the MAC as given this makes three spellings to look up: for one starting a1B2
    // they start a1B2, A1B2 and a1b2.
    char lower[sizeof(cloud->mac)];
    std::size_t i = 0;
    // Stops one short of the buffer size to leave room for the terminator. The casts to unsigned
    // char are needed because toupper and tolower are undefined for negative char values.
    for (; i + 1 < sizeof(upper) && cloud->mac[i] != '\0'; ++i) {
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(cloud->mac[i])));
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(cloud->mac[i])));
    }
    upper[i] = lower[i] = '\0';
    for (const char* key : {static_cast<const char*>(cloud->mac), static_cast<const char*>(upper),
                            static_cast<const char*>(lower)}) {
        localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC(key);
        // A hit on the MAC alone does not settle it: the did has to agree too, otherwise the next
        // spelling is tried.
        if (n != nullptr && TevWifiSDKIsSameDevice(n->deviceInfo.mac, n->deviceInfo.did, cloud->mac, cloud->did)) {
            return n;
        }
    }
    return nullptr;
}

// ------------------------------------------------------------------ bound lists

int TevWifiSDKInsertRemoteDevice(const deviceInfo_t* deviceInfo, uint8_t isDisabled, const char* uid,
                                 const char* token, const char* appID, const char* m2mHost, int m2mPort) {
    if (deviceInfo == nullptr || emptyText(uid) || emptyText(token) || emptyText(appID) || emptyText(m2mHost) ||
        m2mPort < 1) {
        // The token is left out of this message. When it is the empty one, the other arguments
        // simply look in order.
        TEV_LOG_ERROR("Invalid parameter, deviceInfo %p, uid %s, appID %s, m2mHost %s, m2mPort %d",
                      static_cast<const void*>(deviceInfo), uid ? uid : "(null)", appID ? appID : "(null)",
                      m2mHost ? m2mHost : "(null)", m2mPort);
        return 0;
    }
    // Searched by token and did without the host, so a device held under another host of the token
    // is refreshed where it is. In that case isDisabled, uid, appID, host and port are not used.
    if (remoteDeviceNode_t* d = TevWifiSDKGetRemoteDeviceByTokenAndDid(token, deviceInfo->did)) {
        return updateDevice(d, deviceInfo);
    }
    return insertDevice(deviceInfo, isDisabled, uid, token, appID, m2mHost, m2mPort);
}

// First step of applying a bound list. It must come before the inserts: marking afterwards would
// have the deletion remove the devices just listed.
void TevWifiSDKSetAllRemoteDeviceUnbindByToken(const char* token) {
    if (emptyText(token)) {
        TEV_LOG_ERROR("Invalid parameter, token is empty");
        return;
    }
    for (remoteDeviceListNode_t* r = head(); r != nullptr; r = r->next) {
        if (!sameToken(r->token, token)) continue;
        for (remoteDeviceNode_t* d = r->deviceList; d != nullptr; d = d->next) d->isUnbind = 1;
    }
}

// Last step of applying a bound list: removes what no insert has unmarked. Run after marking
// without any insert, it empties the token's records and removes them.
int TevWifiSDKDeleteAllUnbindRemoteDeviceByToken(const char* token) {
    if (emptyText(token)) {
        TEV_LOG_ERROR("Invalid parameter, token is empty");
        return 0;
    }
    int removed = 0;
    for (remoteDeviceListNode_t* r = head(); r != nullptr;) {
        // Taken now because the record may be freed at the end of this round.
        remoteDeviceListNode_t* nextRecord = r->next;
        if (!sameToken(r->token, token)) {
            r = nextRecord;
            continue;
        }
        for (remoteDeviceNode_t* d = r->deviceList; d != nullptr;) {
            remoteDeviceNode_t* next = d->next;
            if (d->isUnbind) {
                // Done while the device is still linked and alive: lowering the counts walks the
                // device lists, and the MAC and did passed are the device's own strings.
                TevWifiSDKUnsubscribeDeviceForClientsByToken(token, d->deviceInfo.mac, d->deviceInfo.did);
                // The passcode was the bound user's; a device bound no more must prove it anew.
                if (localDeviceNode_t* local = TevWifiSDKGetLocalDeviceOfRemote(&d->deviceInfo)) {
                    std::memset(local->deviceInfo.passcode, 0, sizeof(local->deviceInfo.passcode));
                    TevWifiSDKMarkLocalDeviceUpkeep(local);
                }
                unlinkDevice(r, d);
                countCloudKey(d->deviceInfo.productKey, -1);
                std::free(d);
                removed = 1;
            }
            d = next;
        }
        // Applies to a record that has just lost its last device and equally to one that was empty
        // before.
        if (r->deviceList == nullptr) {
            TEV_LOG_DEBUG("delete remote list<m2mDomain:%s,m2mIP:%s,port:%d> without devices", r->m2mDomain, r->m2mIP,
                          r->m2mPort);
            freeRecord(r);
        }
        r = nextRecord;
    }
    return removed;
}

void TevWifiSDKUnsubscribeDeviceForClientsByToken(const char* token, const char* mac, const char* did) {
    if (mac == nullptr || did == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, mac %s, did %s", mac ? mac : "(null)", did ? did : "(null)");
        return;
    }
    if (token == nullptr) return;
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        if (!sameToken(c->token, token)) continue;
        // Walks the links rather than the entries, so the first entry is taken out in the same way
        // as a later one.
        for (subscribeInfoNode_t** link = &c->subscribeList; *link != nullptr; link = &(*link)->next) {
            subscribeInfoNode_t* s = *link;
            if (!subscriptionMatches(s, mac, did)) continue;
            *link = s->next;
            // Lowered by the entry, as subscribing raised them: a wildcard entry counted on the
            // local record and every cloud device of its MAC, whatever their dids.
            TevWifiSDKChangeSubscriberCounts(c->token, s->mac, s->did, -1);
            // Names the device asked about, not the entry's own did, so a client with a wildcard
            // entry learns which device it was. The entry is freed only after its strings have
            // been used.
            notifyDeviceSubscribeChangedToClient(c->fd, mac, did, false);
            std::free(s);
            // One entry per client is removed. Going on would also step from a link that already
            // holds the following entry, skipping it, or reading through null at the end of the
            // list.
            break;
        }
    }
}

// ------------------------------------------------------------------ removal

int TevWifiSDKDeleteAllRemoteDeviceByToken(const char* token) {
    if (emptyText(token)) {
        TEV_LOG_ERROR("Invalid parameter, token is empty");
        return 0;
    }
    int removed = 0;
    for (remoteDeviceListNode_t* r = head(); r != nullptr;) {
        remoteDeviceListNode_t* next = r->next;
        if (sameToken(r->token, token)) {
            // The event needs the record's domain and so precedes the free. A record without an
            // open socket had no connection to report.
            if (r->pRemoteFd != nullptr && r->pRemoteFd->fd >= 1) recordM2MClosed(r);
            freeRecord(r);
            removed = 1;
        }
        r = next;
    }
    return removed;
}

void TevWifiSDKDeleteUnusedRemoteDeviceList(void) {
    for (remoteDeviceListNode_t* r = head(); r != nullptr;) {
        remoteDeviceListNode_t* next = r->next;
        // One client holding the token is enough to keep all of its records.
        if (!anyClientHoldsToken(r->token)) {
            TEV_LOG_DEBUG("delete unused remote list<m2mDomain:%s,m2mIP:%s,port:%d>", r->m2mDomain, r->m2mIP,
                          r->m2mPort);
            freeRecord(r);
        }
        r = next;
    }
}

void TevWifiSDKDeleteAllRemoteDeviceLists(void) {
    // The head is read afresh each round because freeRecord moves it; each round removes one
    // record, so the loop ends.
    while (head() != nullptr) {
        remoteDeviceListNode_t* r = head();
        if (r->pRemoteFd != nullptr && r->pRemoteFd->fd >= 1) recordM2MClosed(r);
        freeRecord(r);
    }
}

// ------------------------------------------------------------------ connections and tokens

void TevWifiSDKSetRemoteDisconnectFn(TevRemoteDisconnectFn fn) { gDisconnect = fn; }

void TevWifiSDKSetControlledRemoteDeviceToOnline(remoteDeviceListNode_t* record) {
    // A record that is not connected is left entirely as it is, device statuses included.
    if (record == nullptr || record->pRemoteFd == nullptr) return;
    recordM2MClosed(record);
    // Must run before closeSocket, while there is still a socket for the session to send through.
    if (gDisconnect != nullptr) gDisconnect(record);
    closeSocket(record);
    for (remoteDeviceNode_t* d = record->deviceList; d != nullptr; d = d->next) {
        // The topics were subscribed on the connection that has just gone, so they no longer count
        // as subscribed.
        d->isMQTTSubscribed = 0;
        if (d->deviceInfo.status == DeviceStatusControlled) {
            // Set before notifying, so that the device information passed on already says online.
            d->deviceInfo.status = DeviceStatusOnline;
            TevWifiSDKNotifyDeviceStatusChanged(&d->deviceInfo, record->token);
        }
    }
}

void TevWifiSDKChangeRemoteDeviceListToken(const char* oldToken, const char* newToken) {
    // Equal tokens return here; going on would drop a working connection for nothing.
    if (emptyText(oldToken) || emptyText(newToken) || sameToken(oldToken, newToken)) return;
    for (remoteDeviceListNode_t* r = head(); r != nullptr; r = r->next) {
        if (!sameToken(r->token, oldToken)) continue;
        // Runs while the record still carries the old token, because the status notifications pass
        // that token on.
        TevWifiSDKSetControlledRemoteDeviceToOnline(r);
        TEV_COPY_FIELD(r->token, newToken);
        // The back-off was earned by the old token (a broker that has dropped it refuses it):
        // the new one's first attempt is due at once.
        r->attemptCount = 0;
        r->lastConnectTime = 0;
    }
}

void TevWifiSDKChangeSubscriberCounts(const char* token, const char* mac, const char* did, int delta) {
    // The local count changes whatever the token is; a missing token or MAC stops only the cloud
    // part below.
    TevWifiSDKChangeLocalSubscriberCount(mac, did, delta);
    if (emptyText(token) || emptyText(mac)) return;
    // A null did is treated like an empty one, as a wildcard over the MAC.
    const char* d = did ? did : "";
    for (remoteDeviceListNode_t* r = head(); r != nullptr; r = r->next) {
        if (!sameToken(r->token, token)) continue;
        for (remoteDeviceNode_t* n = r->deviceList; n != nullptr; n = n->next) {
            if (!sameMac(n->deviceInfo.mac, mac)) continue;
            if (d[0] != '\0' && !sameDid(n->deviceInfo.did, d)) continue;
            // With an empty did and delta -1, two devices of one MAC with counts 2 and 1 go to 1
            // and 0. With a did given, only the device carrying it changes.
            changeCount(&n->subscriberCount, delta);
        }
    }
}

// ------------------------------------------------------------------ per-device helpers

void TevWifiSDKGetRemoteDevicePasscode(const char* mac, const char* did, char passcode[33]) {
    if (mac == nullptr || did == nullptr || passcode == nullptr) return;
    for (remoteDeviceListNode_t* r = head(); r != nullptr; r = r->next) {
        remoteDeviceNode_t* d = TevWifiSDKGetRemoteDeviceInList(did, r);
        // The bound user's passcode goes to the bound module only, never to a MAC carrying its did.
        if (d != nullptr && TevWifiSDKIsSameDevice(d->deviceInfo.mac, d->deviceInfo.did, mac, did)) {
            // The walk does not stop at a match, so a later record overwrites an earlier one. As
            // new records go in at the head, the oldest match wins.
            TevWifiSDKCopyText(passcode, 33, d->deviceInfo.passcode);
        }
    }
}

void TevWifiSDKUpdateRemoteDeviceSupportSNFlagByDid(const char* mac, const char* did) {
    if (mac == nullptr || did == nullptr) return;
    // The first record of the did in each token's devices.
    for (remoteDeviceListNode_t* r = head(); r != nullptr; r = r->next) {
        remoteDeviceNode_t* d = TevWifiSDKGetRemoteDeviceInList(did, r);
        // When a token holds the did under two hosts, the lookup returns the device of the record
        // nearer the head, and the other one is skipped.
        if (d == nullptr || TevWifiSDKGetRemoteDeviceByTokenAndDid(r->token, did) != d) continue;
        if (!TevWifiSDKIsSameDevice(d->deviceInfo.mac, d->deviceInfo.did, mac, did)) continue;
        // Covers the -1 set at insertion. A device already at 1 is left alone, so the message
        // appears once per change.
        if (d->deviceInfo.snSupport < 1) {
            d->deviceInfo.snSupport = 1;
            TEV_LOG_DEBUG("check remote device<MAC:%s,did:%s> support SN success", d->deviceInfo.mac,
                          d->deviceInfo.did);
        }
    }
}
