// Writes through the broker that wait for their effect.
// What a device publishes reaches the daemon without delivery guarantee (a broker may drop
// what a subscriber does not take fast enough, a module may lose what its full send buffer
// does not hold), and a device may answer a write with its receipt alone: after a flood the
// clients would keep its older reports, and a lost receipt leaves the write unanswered. So
// until a report pushed to the clients shows a write's effect, the daemon asks the device for
// its status now and then; the first report that shows it also answers the write when its
// receipt has not come. A device handles its requests in order: a report showing a write
// shows the earlier ones too, and what it sent before a write's receipt it sent before the
// write: behind a backlog on the broker those older reports reach the daemon after the write
// went out, and pushed they would put the state before the write back on the clients' screens
// for as long as the backlog drains.
#include "process/processAwaitedWrites.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "coreData/snRoute.h"
#include "process/dataPointCodec.h"
#include "process/processDeviceRouting.h"
#include "process/productModelCache.h"
#include "tool/TevSDKLog.h"
#include "tool/localPacket.h"

namespace {

struct awaitedWrite_t {
    char token[sizeof(remoteDeviceListNode_t::token)];
    char mac[sizeof(deviceInfo_t::mac)];
    char did[sizeof(deviceInfo_t::did)];
    std::vector<unsigned char> mask, value;  // the status record once the write took effect
    uint32_t daemonSN = 0;                   // the client's route while its receipt has not come
    std::int64_t nextReadAtMs = 0;
    int reads = 0;
};
// The first status read when no report showed the write by then; the gaps grow to a second.
constexpr std::int64_t kFirstStatusReadMs = 300;
constexpr std::int64_t kLongestStatusReadGapMs = 1000;
// Reads before a write is given up (a device that refused it, a later change of the same point).
constexpr int kMaxStatusReads = 10;
constexpr std::size_t kMaxAwaitedWrites = 64;
constexpr std::size_t kMaxAnsweredEarly = 64;
// A record held before a receipt that does not come (lost, or a device that refused the write)
// is pushed after all this long after it was first held: a backlog on the broker takes
// seconds to drain.
constexpr std::int64_t kLongestHoldMs = 10000;

// The newest status record of a device held before its write's receipt.
struct heldRecord_t {
    char token[sizeof(remoteDeviceListNode_t::token)];
    deviceInfo_t info;
    std::vector<unsigned char> p0;
    std::int64_t heldSinceMs = 0;
};
std::vector<heldRecord_t>& heldRecords() {
    static auto* h = new std::vector<heldRecord_t>();  // the devices being written to at most
    return *h;
}

std::deque<awaitedWrite_t>& awaitedWrites() {
    static auto* w = new std::deque<awaitedWrite_t>();
    return *w;
}
// Routes a report answered before their receipt came: the receipt still comes, now and then.
std::deque<uint32_t>& answeredEarly() {
    static auto* a = new std::deque<uint32_t>();
    return *a;
}

bool sameText(const char* a, const char* b, std::size_t n) { return std::strncmp(a, b, n) == 0; }

bool isAwaitedDevice(const awaitedWrite_t& w, const deviceInfo_t* info) {
    return sameText(w.mac, info->mac, sizeof(w.mac)) && sameText(w.did, info->did, sizeof(w.did));
}

bool sameDevice(const deviceInfo_t& a, const deviceInfo_t* b) {
    return sameText(a.mac, b->mac, sizeof(a.mac)) && sameText(a.did, b->did, sizeof(a.did));
}

bool isStatusRecord(const unsigned char* p0, int len) {
    return len >= 2 && (p0[0] == P0ActionStatusResp || p0[0] == P0ActionStatusReport);
}

// Whether a write to the device still waits for its receipt.
const awaitedWrite_t* newestBeforeReceipt(const deviceInfo_t* info) {
    auto& all = awaitedWrites();
    for (std::size_t i = all.size(); i-- > 0;)
        if (all[i].daemonSN != 0 && isAwaitedDevice(all[i], info)) return &all[i];
    return nullptr;
}

// Drops the device's held record once no receipt it could precede is awaited; with `push`,
// hands it to the clients instead (the receipt is not coming), while the device is theirs.
void releaseHeld(const deviceInfo_t* info, bool push) {
    auto& held = heldRecords();
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (!sameDevice(it->info, info)) continue;
        heldRecord_t r = std::move(*it);
        held.erase(it);
        remoteDeviceNode_t* device = push ? TevWifiSDKGetRemoteDeviceByTokenAndDid(r.token, r.info.did) : nullptr;
        if (device != nullptr && TevWifiSDKIsSameDevice(device->deviceInfo.mac, device->deviceInfo.did, r.info.mac, r.info.did)) {
            TEV_LOG_DEBUG_FROM(r.info.mac, "no receipt of the write to device<MAC:%s,did:%s>: its held report goes on",
                               r.info.mac, r.info.did);
            TevWifiSDKPushDeviceRecord(&r.info, r.p0.data(), static_cast<int>(r.p0.size()));
        }
        return;
    }
}

bool recordShows(const awaitedWrite_t& w, const unsigned char* p0, int len) {
    if (len < 1 || (p0[0] != P0ActionStatusResp && p0[0] != P0ActionStatusReport)) return false;
    if (static_cast<std::size_t>(len) < 1 + w.mask.size()) return false;
    for (std::size_t i = 0; i < w.mask.size(); ++i) {
        if ((p0[1 + i] & w.mask[i]) != w.value[i]) return false;
    }
    return true;
}

}  // namespace

void TevWifiSDKAwaitWriteEffect(const remoteDeviceListNode_t* record, const remoteDeviceNode_t* device,
                                uint32_t daemonSN, const unsigned char* p0, int len) {
    // A gateway's writes are its sub-devices' (their own models, their own reports).
    if (device->deviceInfo.type == DeviceTypeCentralControl) return;
    std::shared_ptr<const productModel_t> model = TevWifiSDKGetProductModel(device->deviceInfo.productKey);
    awaitedWrite_t w;
    if (model == nullptr || !TevWifiSDKWriteEffect(model.get(), p0, len, &w.mask, &w.value)) return;
    std::snprintf(w.token, sizeof(w.token), "%s", record->token);
    std::snprintf(w.mac, sizeof(w.mac), "%s", device->deviceInfo.mac);
    std::snprintf(w.did, sizeof(w.did), "%s", device->deviceInfo.did);
    w.daemonSN = daemonSN;
    w.nextReadAtMs = tev::clock::monoMillis() + kFirstStatusReadMs;
    auto& all = awaitedWrites();
    if (all.size() >= kMaxAwaitedWrites) all.pop_front();
    all.push_back(std::move(w));
}

namespace {

void answerFromReport(const awaitedWrite_t& w) {
    snNode_t* route = TevWifiSDKGetSNRouteNodeByDaemonSN(w.daemonSN);
    if (route == nullptr || route->cmd != CmdControlDeviceReq) return;
    clientNode_t* client = route->isDaemon ? nullptr : TevWifiSDKRouteClient(route);
    if (client != nullptr) {
        TEV_LOG_DEBUG_FROM(w.mac, "write of daemonSN %u to device<MAC:%s,did:%s> answered by the report showing it",
                           w.daemonSN, w.mac, w.did);
        respClientWithCMD(client->fd, static_cast<int>(route->clientSn), CmdControlDeviceReq + 1);
    }
    TevWifiSDKDeleteSNNode(w.daemonSN);
    auto& early = answeredEarly();
    if (early.size() >= kMaxAnsweredEarly) early.pop_front();
    early.push_back(w.daemonSN);
}

}  // namespace

void TevWifiSDKSawDeviceRecord(const deviceInfo_t* info, const unsigned char* p0, int len) {
    auto& all = awaitedWrites();
    // Only a status record can show a write: a flood of transparent data passes at no cost.
    if (all.empty() || len < 1 || (p0[0] != P0ActionStatusResp && p0[0] != P0ActionStatusReport)) return;
    std::size_t shown = all.size();
    for (std::size_t i = all.size(); i-- > 0;) {
        if (isAwaitedDevice(all[i], info) && recordShows(all[i], p0, len)) {
            shown = i;
            break;
        }
    }
    if (shown == all.size()) return;
    std::deque<awaitedWrite_t> rest;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i <= shown && isAwaitedDevice(all[i], info)) {
            if (all[i].daemonSN != 0) answerFromReport(all[i]);
            continue;
        }
        rest.push_back(std::move(all[i]));
    }
    all.swap(rest);
    // What was held came before this record, which shows the writes.
    if (newestBeforeReceipt(info) == nullptr) releaseHeld(info, false);
}

bool TevWifiSDKHoldRecordBeforeReceipt(const deviceInfo_t* info, const unsigned char* p0, int len) {
    if (!isStatusRecord(p0, len)) return false;
    const awaitedWrite_t* w = newestBeforeReceipt(info);
    if (w == nullptr || recordShows(*w, p0, len)) return false;
    auto& held = heldRecords();
    for (auto& r : held) {
        if (!sameDevice(r.info, info)) continue;
        r.info = *info;
        r.p0.assign(p0, p0 + len);
        return true;
    }
    heldRecord_t r{};
    std::snprintf(r.token, sizeof(r.token), "%s", w->token);
    r.info = *info;
    r.p0.assign(p0, p0 + len);
    r.heldSinceMs = tev::clock::monoMillis();
    held.push_back(std::move(r));
    return true;
}

void TevWifiSDKWriteReceiptCame(uint32_t daemonSN) {
    awaitedWrite_t* came = nullptr;
    for (auto& w : awaitedWrites()) {
        if (w.daemonSN != daemonSN) continue;
        w.daemonSN = 0;
        came = &w;
    }
    if (came == nullptr) return;
    deviceInfo_t info{};
    std::snprintf(info.mac, sizeof(info.mac), "%s", came->mac);
    std::snprintf(info.did, sizeof(info.did), "%s", came->did);
    if (newestBeforeReceipt(&info) != nullptr) return;
    bool wasHeld = false;
    for (const auto& r : heldRecords()) wasHeld = wasHeld || sameDevice(r.info, &info);
    if (!wasHeld) return;
    // What was held shows the state before the write: the state after it is asked for now.
    releaseHeld(&info, false);
    const std::int64_t now = tev::clock::monoMillis();
    for (auto& w : awaitedWrites())
        if (isAwaitedDevice(w, &info)) w.nextReadAtMs = now;
}

bool TevWifiSDKWasAnsweredEarly(uint32_t daemonSN) {
    auto& early = answeredEarly();
    for (auto it = early.begin(); it != early.end(); ++it) {
        if (*it != daemonSN) continue;
        early.erase(it);
        return true;
    }
    return false;
}

namespace {

// Held records whose receipt is not coming (the write given up, or too long a wait) go on.
void upkeepHeldRecords(std::int64_t now) {
    auto& held = heldRecords();
    for (std::size_t i = 0; i < held.size();) {
        if (now - held[i].heldSinceMs < kLongestHoldMs && newestBeforeReceipt(&held[i].info) != nullptr) {
            ++i;
            continue;
        }
        const deviceInfo_t info = held[i].info;
        releaseHeld(&info, true);
    }
}

}  // namespace

void TevWifiSDKUpkeepAwaitedWrites(void) {
    auto& all = awaitedWrites();
    const std::int64_t now = tev::clock::monoMillis();
    for (std::size_t i = 0; i < all.size();) {
        awaitedWrite_t& w = all[i];
        remoteDeviceNode_t* device = TevWifiSDKGetRemoteDeviceByTokenAndDid(w.token, w.did);
        remoteDeviceListNode_t* record = device ? TevWifiSDKGetRemoteListNodeOfDevice(device) : nullptr;
        const bool gone = device == nullptr || record == nullptr || record->pRemoteFd == nullptr ||
                          !TevWifiSDKIsSameDevice(device->deviceInfo.mac, device->deviceInfo.did, w.mac, w.did);
        if (gone || (w.reads >= kMaxStatusReads && now >= w.nextReadAtMs)) {
            all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (now >= w.nextReadAtMs) {
            // One read a device at a time: its newest write waiting asks for all of them.
            bool newer = false;
            for (std::size_t j = i + 1; j < all.size(); ++j)
                if (sameText(all[j].mac, w.mac, sizeof(w.mac)) && sameText(all[j].did, w.did, sizeof(w.did))) newer = true;
            if (!newer) {
                TEV_LOG_DEBUG_FROM(w.mac, "no report of remote device<MAC:%s,did:%s> shows its write yet: status read %d",
                                   w.mac, w.did, w.reads + 1);
                TevWifiSDKProcessGetRemoteDeviceStatusReqInDaemon(record, device);
            }
            ++w.reads;
            const std::int64_t gap = std::min<std::int64_t>(kFirstStatusReadMs << std::min(w.reads, 4), kLongestStatusReadGapMs);
            w.nextReadAtMs = now + gap;
        }
        ++i;
    }
    upkeepHeldRecords(now);
}

std::int64_t TevWifiSDKAwaitedWritesDueInMicros(void) {
    auto& all = awaitedWrites();
    const auto& held = heldRecords();
    if (all.empty() && held.empty()) return -1;
    if (all.empty()) return 0;  // a held record whose write is gone goes on at once
    std::int64_t first = all.front().nextReadAtMs;
    for (const auto& w : all) first = std::min(first, w.nextReadAtMs);
    for (const auto& r : held) first = std::min(first, r.heldSinceMs + kLongestHoldMs);
    return std::max<std::int64_t>(0, first - tev::clock::monoMillis()) * 1000;
}

void TevWifiSDKForgetAwaitedWrites(void) {
    awaitedWrites().clear();
    answeredEarly().clear();
    heldRecords().clear();
}
