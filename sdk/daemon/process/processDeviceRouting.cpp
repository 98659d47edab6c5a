// Device request routing. A request is checked, turned into P0 and written to the device's
// session; devices with serial numbers answer through a route (snNode_t), the others get
// their reply at once. Everything a device reports is decoded and pushed to its subscribers.
#include "process/processDeviceRouting.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "coreData/productFile.h"
#include "process/dataPointCodec.h"
#include "process/productModelCache.h"
#include "process/processAwaitedWrites.h"
#include "process/processLocalDevice.h"
#include "process/processRemote.h"
#include "tool/mqttCodec.h"
#include "tool/TevLogCharge.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/localPacket.h"

namespace {

// Null and "" both count as missing, so callers can leave out a did or subdid either way.
bool textEmpty(const char* s) { return s == nullptr || s[0] == '\0'; }

// Reads four bytes with the highest first: 00 00 01 02 gives 258. Each byte is widened to uint32_t
// before the shift, so a first byte of 0x80 or more does not land in the sign bit of an int.
// Nothing is checked here; the caller must know that four bytes are there.
uint32_t readU32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The inverse of readU32: 258 is appended as 00 00 01 02. Both must keep the same byte order,
// since serial numbers and sub-device ids go out through one and come back through the other.
void putU32(std::vector<unsigned char>& out, uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

// These commands make sense for a central control device alone; the core refuses them with
// TEV_SDK_DEVICE_NOT_CENTERCONTROL when the chosen path leads to another type.
bool isGatewayRequest(int cmd) {
    return cmd == CmdGetSubDeviceListReq || cmd == CmdAddSubDeviceReq || cmd == CmdDeleteSubDeviceReq;
}

// `peer`: whose line it is, the device of a push or the client of a reply, so a device's
// stream of reports takes nothing from other devices' lines or from the replies.
int writeClientObject(clientNode_t* client, cJSON* obj, tev::log::PeerOf peer) {
    // The object stays the caller's on every path: this function frees the printed text and
    // nothing else, so one object can be written to several clients in turn.
    if (client == nullptr || obj == nullptr) return -1;
    // One line per frame: this one, with the text (the writer's own success line would repeat it).
    char* text = cJSON_PrintUnformatted(obj);
    // A failed print counts as a failed write (-1), so it takes the error branch below, and the
    // later cJSON_free gets a null pointer, which it ignores.
    int rc = text ? TevWifiSDKWriteTextToClient(client, text, std::strlen(text), false) : -1;
    if (rc == 0) {
        TEV_LOG_DEBUG_FROM(peer, "write to clientFd %d success, jsonStr: %s", client->fd, text ? text : "");
    } else {
        TEV_LOG_ERROR_FROM(peer, "write to clientFd %d failed, errno %d: %s", client->fd, errno, strerror(errno));
    }
    cJSON_free(text);
    return rc;
}


// A reply to a client's request: the client's line.
int replyObject(int clientFd, cJSON* obj) {
    // The client is looked up by descriptor at the moment of the reply; when no node is found,
    // writeClientObject turns the null into -1 and nothing is sent.
    return writeClientObject(TevWifiSDKGetClientNodeByFd(clientFd), obj, tev::log::PeerOf{tev::log::peerKey(clientFd)});
}

// Sends to every authorized client with a connection that subscribes mac+did.
void sendToSubscribers(const char* mac, const char* did, cJSON* obj) {
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        if (c->fd < 1 || !TevWifiSDKIsClientAuthorized(c)) continue;
        if (!TevWifiSDKIsClientSubscribedDevice(c->fd, mac, did)) continue;
        writeClientObject(c, obj, tev::log::PeerOf{tev::log::peerKey(mac)});
    }
}

// A device's push to every authorized client with a connection that subscribes it.
void sendDeviceDataToSubscribers(const deviceInfo_t* info, const std::string& text, TevDeviceDataSource source,
                                 const std::vector<std::string>* raised) {
    // The text is built once by the caller and the same bytes go to each matching client, while
    // sendToSubscribers prints its object again for each one. Reports are the frequent case, so
    // their cost stays low with many clients.
    const tev::log::PeerOf peer{tev::log::peerKey(info->mac)};
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        if (c->fd < 1 || !TevWifiSDKIsClientAuthorized(c)) continue;
        if (!TevWifiSDKIsClientSubscribedDevice(c->fd, info->mac, info->did)) continue;
        // Copied before the write, so both log lines name the descriptor the write began with,
        // whatever the writer does to the node.
        const int fd = c->fd;
        if (TevWifiSDKWriteDeviceDataToClient(c, text.data(), text.size(), info->mac, source, raised) == 0) {
            TEV_LOG_DEBUG_FROM(peer, "write to clientFd %d success, jsonStr: %s", fd, text.c_str());
        } else {
            TEV_LOG_ERROR_FROM(peer, "write to clientFd %d failed, errno %d: %s", fd, errno, strerror(errno));
        }
    }
}

// Push 2006 built as text around the decoded status, which is already JSON text.
void notifyAttrStatus(const deviceInfo_t* info, const decodedP0_t& decoded, TevDeviceDataSource source) {
    // Sub-device 7 reporting gives
    // {"cmd":2006,"mac":"...","did":"...","subdid":"7","attrStatus":{...}}. The mac and did are
    // quoted through TevWifiSDKJsonQuote because a raw quote or backslash in them would break the
    // text; the subdid goes out as a string, not as a number.
    std::string text = "{\"cmd\":" + std::to_string(CmdNotifyDeviceAttrStatusChanged) + ",\"mac\":";
    TevWifiSDKJsonQuote(text, info->mac);
    text += ",\"did\":";
    TevWifiSDKJsonQuote(text, info->did);
    if (decoded.hasSubdid) {
        text += ",\"subdid\":";
        TevWifiSDKJsonQuote(text, std::to_string(decoded.subdid));
    }
    text += ",\"attrStatus\":";
    // Inserted as it stands, without quotes or a parse. The push is valid JSON only as long as the
    // decoder leaves one complete JSON value in decoded.json.
    text += decoded.json;
    text += '}';
    sendDeviceDataToSubscribers(info, text, source, decoded.raised.empty() ? nullptr : &decoded.raised);
}

// The product model that decodes this P0: the sub-device's for its status answers and
// reports, otherwise the device's own.
bool decodeP0(const deviceInfo_t* info, const unsigned char* p0, int len, decodedP0_t* out) {
    const char* productKey = info->productKey;
    // The sub-device id sits in bytes 1 to 4, after the action byte, hence the minimum of 5. An
    // action followed by 00 00 00 07 picks the model of sub-device 7 under this device's MAC; a
    // shorter P0 stays with the device's own key.
    if (len >= 5 && (p0[0] == P0ActionSubDeviceStatusResp || p0[0] == P0ActionSubDeviceStatusReport)) {
        productKey = TevWifiSDKGetSubDeviceProductKey(info->mac, readU32(p0 + 1));
        // The key is printed with %s in the error lines below, so it must not stay null.
        if (productKey == nullptr) productKey = "";
    }
    // The shared pointer keeps the model alive for the whole decode, even if the cache lets go of
    // it or replaces it meanwhile.
    std::shared_ptr<const productModel_t> model = TevWifiSDKGetProductModel(productKey);
    if (model == nullptr) {
        TEV_LOG_ERROR_FROM(info->mac, "TevWifiSDKGetProductJsonStr failed, productKey: %s", productKey);
        return false;
    }
    if (TevWifiSDKDecodeWithModel(model.get(), len, p0, out) != 0) {
        TEV_LOG_ERROR_FROM(info->mac, "TevWifiSDKDecode failed, productKey: %s", productKey);
        return false;
    }
    return true;
}

// The decoded status as the text form (with "subdid" as its last member).
std::string statusTextWithSubdid(const decodedP0_t& d) {
    if (!d.hasSubdid) return d.json;
    std::string member = "\"subdid\":";
    TevWifiSDKJsonQuote(member, std::to_string(d.subdid));
    std::string out = d.json;
    // Inserts before the closing brace, with a comma unless the object is empty: {"a":1} becomes
    // {"a":1,"subdid":"7"}, and {} becomes {"subdid":"7"}. This needs d.json to be an object whose
    // last character is the brace, with no white space after it.
    out.insert(out.size() - 1, out.size() > 2 ? "," + member : member);
    return out;
}

// The subscribers are told first, then the stored list is updated from the same text. The push
// parses its own copy, so the text is unchanged for the second call.
void handleSubDeviceList(const deviceInfo_t* info, const char* json) {
    processSubdeviceListNotify(info, json);
    TevWifiSDKUpdateSubDeviceList(info->mac, info->did, json);
}

// A device's newest status report of the batch the loop is reading, not decoded yet: a loud
// device's next report in the same batch replaces it (keeping the faults it raised), so what
// a report costs on its way is paid once for the batch. Answers, transparent data and every
// other kind of frame are handled as they come, after the held report of their device.
struct heldReport_t {
    // A copy, not a pointer to the device's node: the report can still be pushed after the node
    // has changed or gone.
    deviceInfo_t info;
    TevDeviceDataSource source;
    std::vector<unsigned char> p0;
    std::shared_ptr<const productModel_t> model;  // of the first report held
};

// Holds at most one entry for a MAC, because holdReport flushes the old entry before it adds a new
// one. The vector is allocated once and not destroyed, so no destructor runs on it at process
// exit.
std::vector<heldReport_t>& heldReports() {
    static auto* held = new std::vector<heldReport_t>();  // a few loud devices at most
    return *held;
}

// Declared ahead because pushDeviceData and flushHeldOf call each other.
void pushDeviceData(const deviceInfo_t* info, const unsigned char* p0, int len, bool fromRequest,
                    TevDeviceDataSource source);

// Pushes the report held for this MAC, if there is one. The entry is moved out and erased before
// the push: pushDeviceData begins by calling this function for the same MAC, and an entry still in
// the vector would be pushed again without end. After a match the search stops, since a MAC has
// one entry at most.
void flushHeldOf(const char* mac) {
    auto& held = heldReports();
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (std::strncmp(it->info.mac, mac, sizeof(it->info.mac)) != 0) continue;
        heldReport_t r = std::move(*it);
        held.erase(it);
        // In force until the push is done, so the work is charged to the device that sent the
        // report and not to whoever caused the flush, which may be another frame or a client's
        // request.
        tev::log::ChargeTo charge(tev::log::reportOf(tev::log::devicePayer(r.info.mac)));
        pushDeviceData(&r.info, r.p0.data(), static_cast<int>(r.p0.size()), false, r.source);
        return;
    }
}

// Holds a status report (0x0091, action 0x04) that answers no client; false when it is to be
// handled now.
bool holdReport(const deviceInfo_t* info, const unsigned char* p0, int len, TevDeviceDataSource source) {
    // A P0 with nothing after the action byte has no status to merge, so it is left to
    // pushDeviceData. That function flushes the held report itself, so a false here does not upset
    // the order.
    if (len < 2 || p0[0] != P0ActionStatusReport) return false;
    if (tev::log::currentPayer().kind == tev::log::Payer::kClient) return false;  // an answer
    auto& held = heldReports();
    // After the swap below this buffer owns the storage of the replaced report. Replacement
    // requires equal lengths, so the next report of that size is copied without a new allocation.
    static std::vector<unsigned char> newer;  // the loop's own, kept between reports
    for (auto& r : held) {
        if (std::strncmp(r.info.mac, info->mac, sizeof(r.info.mac)) != 0) continue;
        // Merging reads both reports with one length and one model, so anything that could change
        // the layout or the origin (source, length, did, product key) ends the merge. The break
        // leads to the flush below: the older report is pushed and the new one takes its place.
        if (r.source != source || r.p0.size() != static_cast<size_t>(len) || r.model == nullptr ||
            std::strncmp(r.info.did, info->did, sizeof(r.info.did)) != 0 ||
            std::strncmp(r.info.productKey, info->productKey, sizeof(r.info.productKey)) != 0) {
            break;
        }
        // The merge works on a copy, as it may write the raised points of the older report into
        // the newer one. When it refuses, the copy is abandoned and the untouched p0 is what gets
        // held.
        newer.assign(p0, p0 + len);
        if (!TevWifiSDKKeepRaisedPoints(r.model.get(), r.p0.data(), newer.data(), len)) break;
        r.p0.swap(newer);
        return true;
    }
    // The older report leaves before the newer one is stored, which keeps the device's reports in
    // order and the vector at one entry for each MAC.
    flushHeldOf(info->mac);
    // Both info and bytes are copied because the caller's buffers are not kept beyond the call. A
    // null model does not stop the holding; it just means the next report cannot be merged, and
    // the decode at flush time looks the model up again.
    held.push_back({*info, source, std::vector<unsigned char>(p0, p0 + len), TevWifiSDKGetProductModel(info->productKey)});
    return true;
}

// Decodes what a device sent and pushes it: a report or answer (0x0091) as 2006 for status
// types and 2002 for sub-device lists; a device's own request (0x0093) only for its report types.
void pushDeviceData(const deviceInfo_t* info, const unsigned char* p0, int len, bool fromRequest,
                    TevDeviceDataSource source) {
    flushHeldOf(info->mac);  // what the device sent before this goes first
    decodedP0_t decoded;
    // An undecodable P0 ends here without a push; decodeP0 has logged the reason. The held report
    // was pushed already, so it is not lost with this one.
    if (!decodeP0(info, p0, len, &decoded)) return;
    const int type = decoded.type;
    // Types 3, 9 and 14 are the ones that TevWifiSDKProcessTransBusinessRespFromDev takes as
    // answers to a status or list request, so they do not count in a device's own request. Type 3
    // in a 0x0091 frame is pushed as 2006, the same type in a 0x0093 frame is dropped, and type 4
    // is pushed from both.
    bool status = fromRequest ? (type == 4 || type == 6 || type == 10)
                              : (type == 3 || type == 4 || type == 6 || type == 9 || type == 10);
    bool subList = fromRequest ? type == 15 : (type == 14 || type == 15);
    if (status) {
        notifyAttrStatus(info, decoded, source);
    } else if (subList) {
        handleSubDeviceList(info, decoded.json.c_str());
    }
}

// The client's request went out without serial number: its answer is the client's line. For a
// write, the answer is the report that shows it (a module may still send older ones first).
void oweReport(const deviceInfo_t* info, std::uint64_t pending, const unsigned char* p0, int len) {
    // Both stay empty unless a client's write is being sent; an empty mask then means that no
    // particular content is expected of the report.
    std::vector<unsigned char> mask, value;
    if (len > 0 && p0 != nullptr && p0[0] == P0ActionControl && tev::log::currentPayer().kind == tev::log::Payer::kClient) {
        std::shared_ptr<const productModel_t> model = TevWifiSDKGetProductModel(info->productKey);
        // Without a model, or when the effect cannot be worked out, the mask is emptied so that a
        // partly filled one is not used for matching.
        if (model == nullptr || !TevWifiSDKWriteEffect(model.get(), p0, len, &mask, &value)) mask.clear();
    }
    TevLogOweReport(info->mac, pending, std::move(mask), std::move(value));
}

// Bytes of the session not handled yet: in the socket, and of the frame being read.
std::uint64_t unreadBytes(const localDeviceNode_t* node) {
    // With 30 bytes waiting in the socket and 12 bytes of a half-read frame, the result is 42.
    // Once that frame is complete its readLen no longer counts and the result is 30. A failed
    // ioctl counts as nothing waiting.
    int waiting = 0;
    if (ioctl(node->fd, FIONREAD, &waiting) != 0 || waiting < 0) waiting = 0;
    // A complete frame is handled already; the reader starts afresh on the next one.
    const bool partial = node->readState == TEV_READ_READING;
    return static_cast<std::uint64_t>(waiting) + (partial ? node->readLen : 0);
}

// send may take less than it is given: if 60 of 100 bytes go out, the next round starts at offset
// 60 with 40 left. An interrupted call is repeated, and any other error ends the loop with false.
// MSG_NOSIGNAL turns a closed peer into an error code instead of a SIGPIPE, whose default action
// would end the process.
bool sendAll(int fd, const std::vector<unsigned char>& pkt) {
    size_t off = 0;
    while (off < pkt.size()) {
        ssize_t n = send(fd, pkt.data() + off, pkt.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// The command comes before the serial number here, while respClientWithCMD takes them the other
// way round. All are plain ints, so the compiler will not notice a swap.
void replyCode(int clientFd, int cmd, int sn, int errorCode) {
    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr) return;
    cJSON_AddNumberToObject(obj, "cmd", cmd);
    cJSON_AddNumberToObject(obj, "sn", sn);
    cJSON_AddNumberToObject(obj, "errorCode", errorCode);
    replyObject(clientFd, obj);
    cJSON_Delete(obj);
}

// Local path of a request: the session must be up and the device controlled.
// A LAN session serves a request only while its peer gave the passcode the daemon holds for the
// device: a binding learned after the session formed ends it at the record's next upkeep, and no
// request goes to that peer meanwhile.
bool sessionServes(const localDeviceNode_t* local) {
    // This test has to come before any field is read, because the core calls in with a null record
    // when the MAC has no usable LAN record.
    if (!TevWifiSDKLocalDeviceIsLocal(local)) return false;
    bool fromCloud = false;
    const std::string held = TevWifiSDKHeldPasscode(local->deviceInfo.mac, local->deviceInfo.did, &fromCloud);
    // With no passcode held there is nothing to compare the session's with, so the session serves.
    if (held.empty()) return true;
    // Another address that may be the purifier too: the session is not shown to be its.
    return std::strncmp(held.c_str(), local->deviceInfo.passcode, sizeof(local->deviceInfo.passcode)) == 0 &&
           TevWifiSDKLanIdentity().sessionMayStay(local->deviceInfo.mac, TevWifiSDKLocalAddress(local->ip), !fromCloud);
}

// Returns 0 once the request is written, which does not say that the device has acted. With serial
// numbers the client hears later, through the route; without them it gets its success reply here.
// On an error code no reply has been sent, and the caller has to report the code.
int sendToLocal(localDeviceNode_t* local, int clientFd, int clientSn, int cmd, const unsigned char* p0, int p0Len) {
    if (local->fd < 1 || local->deviceInfo.status != DeviceStatusControlled) return TEV_SDK_DEVICE_NOT_READY;
    if (local->deviceInfo.snSupport == 1) {
        // The route is made before the write because the answer is matched by this number alone.
        // The daemon's own number goes on the wire, as two clients may both use sn 5; the route
        // keeps the client's number for the reply.
        uint32_t sn = TevWifiSDKInsertSNNode(clientFd, static_cast<uint32_t>(clientSn), static_cast<uint32_t>(cmd));
        if (sn == 0) return TEV_SDK_MEMORY_MALLOC_FAILED;
        if (writeLocalTransBusinessWithSN(LanCmdTransBusinessWithSN, local, sn, p0Len, p0) != 0) {
            // No answer can be expected for a request that failed to go out, so its route would
            // stay behind unused.
            TevWifiSDKDeleteSNNode(sn);
            return TEV_SDK_CONNECTION_ERROR;
        }
        return 0;
    }
    if (writeLocalTransBusiness(local, p0Len, p0) != 0) return TEV_SDK_CONNECTION_ERROR;
    pushSuccessACKToClient(clientFd, cmd, clientSn);
    return 0;
}

// Packet length of a P0 published through the cloud (header + sn when given + P0).
size_t remotePacketLen(int p0Len, bool withSN) {
    // Works out the size before anything is built: 4 bytes, the length field, 3 more bytes, then
    // the payload. The length field counts those 3 bytes and the payload. A P0 of 20 with sn has a
    // payload of 24, a length of 27 in one byte, and 4+1+3+24 = 32 in total. A P0 of 130 without
    // sn has a length of 133, which takes two bytes, and 139 in total.
    size_t payload = static_cast<size_t>(p0Len) + (withSN ? 4u : 0u);
    unsigned char tmp[4];
    int lenBytes = TevWifiSDKEncodeVarLen(static_cast<uint32_t>(payload + 3), tmp);
    return 4 + static_cast<size_t>(lenBytes) + 3 + payload;
}

// Cloud path of a request: the device's cloud record must be controlled (or be a gateway)
// and its connection up.
int sendToRemote(remoteDeviceListNode_t* record, remoteDeviceNode_t* remote, int clientFd, int clientSn, int cmd,
                 const unsigned char* p0, int p0Len) {
    // The core passes both pointers as null when it found no path at all, so a request for an
    // unreachable device with a ready P0 ends with this code.
    if (remote == nullptr) return TEV_SDK_DEVICE_DID_INVALID;
    if (record == nullptr) return TEV_SDK_DEVICE_MAC_INVALID;
    if (remote->deviceInfo.status != DeviceStatusControlled && remote->deviceInfo.type != DeviceTypeCentralControl) {
        return TEV_SDK_DEVICE_NOT_READY;
    }
    if (record->pRemoteFd == nullptr) return TEV_SDK_CONNECTION_ERROR;
    bool withSN = remote->deviceInfo.snSupport == 1;
    // Tested before a route is inserted, so a refusal leaves nothing to undo. publishToRemote
    // tests the built packet again, for the senders that do not come through here.
    if (remotePacketLen(p0Len, withSN) > static_cast<size_t>(kRemotePacketMax)) {
        TEV_LOG_ERROR("P0 of %d bytes for remote device<MAC:%s,did:%s> is too long to publish", p0Len,
                      remote->deviceInfo.mac, remote->deviceInfo.did);
        return TEV_SDK_DEVICE_CONTROL_FAILED;
    }
    if (withSN) {
        uint32_t sn = TevWifiSDKInsertSNNode(clientFd, static_cast<uint32_t>(clientSn), static_cast<uint32_t>(cmd));
        if (sn == 0) return TEV_SDK_MEMORY_MALLOC_FAILED;
        if (writeRemoteTransBusinessWithSN(LanCmdTransBusinessWithSN, record, remote, sn, p0Len, p0) != 0) {
            TevWifiSDKDeleteSNNode(sn);
            return TEV_SDK_CONNECTION_ERROR;
        }
        // Only writes are followed up, and only after the publish succeeded. The sn lets the
        // receipt be matched later by TevWifiSDKWriteReceiptCame; the branch without serial
        // numbers passes 0 instead.
        if (cmd == CmdControlDeviceReq) TevWifiSDKAwaitWriteEffect(record, remote, sn, p0, p0Len);
        return 0;
    }
    if (writeRemoteTransBusiness(record, remote, p0Len, p0) != 0) return TEV_SDK_CONNECTION_ERROR;
    pushSuccessACKToClient(clientFd, cmd, clientSn);
    if (cmd == CmdControlDeviceReq) TevWifiSDKAwaitWriteEffect(record, remote, 0, p0, p0Len);
    return 0;
}

// Publishes one device packet on the device's request topic.
int publishToRemote(remoteDeviceListNode_t* record, remoteDeviceNode_t* device, const std::vector<unsigned char>& pkt) {
    if (pkt.size() > static_cast<size_t>(kRemotePacketMax)) {
        TEV_LOG_ERROR("packet of %d bytes for remote device<MAC:%s,did:%s> is too long to publish",
                      static_cast<int>(pkt.size()), device->deviceInfo.mac, device->deviceInfo.did);
        return 1;
    }
    char topic[kRemoteTopicSize];
    TevWifiSDKRemoteRequestTopic(device->deviceInfo.did, record->clientID, topic);
    // mqtt_publish reports success as 1, while this function and the senders above it report
    // success as 0 and failure as 1.
    if (mqtt_publish(&record->mqtt, topic, pkt.data(), pkt.size(), 0, 0, nullptr) != 1) {
        TEV_LOG_ERROR("MQTT publish to topic %s of remote<m2mDomain:%s,m2mIP:%s,m2mPort:%d> failed, errno %d: %s",
                      topic, record->m2mDomain, record->m2mIP, record->m2mPort, errno, strerror(errno));
        return 1;
    }
    TEV_LOG_DATA(pkt.data(), static_cast<int>(pkt.size()), "MQTT publish to topic %s", topic);
    return 0;
}

// A cloud device that is also on the local network is served there; its cloud data are dropped.
// Only the device itself counts, its MAC with its did: a record of its MAC with another did is
// someone else's announcement.
bool alsoLocal(const remoteDeviceNode_t* device) {
    localDeviceNode_t* l = TevWifiSDKGetLocalDeviceOfRemote(&device->deviceInfo);
    if (!TevWifiSDKLocalDeviceIsLocal(l)) return false;
    TEV_LOG_ERROR_FROM(device->deviceInfo.mac,
                       "not process the data from remote device which is also in local, MAC:%s, IP:%s, did:%s",
                       device->deviceInfo.mac, l->ip, device->deviceInfo.did);
    return true;
}
}  // namespace

// ---- request entry points ----

int TevWifiSDKProcessTransBusinessReqToDev(int clientFd, int clientSn, const char* mac, const char* did,
                                           const char* subdid, const char* cmdJsonStr) {
    if (clientFd < 1 || textEmpty(mac) || cmdJsonStr == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, clientFd %d, mac %s, did %s, cmdJsonStr %s", clientFd, mac ? mac : "(null)",
                      did ? did : "(null)", cmdJsonStr ? cmdJsonStr : "(null)");
        return TEV_SDK_PARAM_INVALID;
    }
    // A text that is no JSON object reaches the encoder as no data, which refuses it (8006).
    cJSON* data = cJSON_Parse(cmdJsonStr);
    // With no P0 given, the core encodes data through the product model. The parsed tree stays
    // owned here and is deleted after the call.
    int rc = TevWifiSDKProcessTransBusinessReqToDevCore(clientFd, clientSn, CmdControlDeviceReq, mac, did, subdid,
                                                        data, nullptr, 0);
    cJSON_Delete(data);
    return rc;
}

// Takes an already parsed tree, which stays the caller's. A null tree is refused at once with
// TEV_SDK_PARAM_INVALID, whereas the text variant lets unparsable text go on to the encoder.
int TevWifiSDKProcessTransBusinessReqToDevData(int clientFd, int clientSn, const char* mac, const char* did,
                                               const char* subdid, const cJSON* data) {
    if (clientFd < 1 || textEmpty(mac) || data == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, clientFd %d, mac %s, did %s, cmdJsonStr %s", clientFd, mac ? mac : "(null)",
                      did ? did : "(null)", data ? "{...}" : "(null)");
        return TEV_SDK_PARAM_INVALID;
    }
    return TevWifiSDKProcessTransBusinessReqToDevCore(clientFd, clientSn, CmdControlDeviceReq, mac, did, subdid, data,
                                                      nullptr, 0);
}

int TevWifiSDKProcessGetDevieStatusReq(int clientFd, int clientSn, const char* mac, const char* did) {
    if (mac == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, mac %s", "(null)");
        return TEV_SDK_PARAM_INVALID;
    }
    // A ready P0 makes the core skip the encoding, so the status can be asked for before the
    // product file has arrived.
    const unsigned char p0[] = {P0ActionGetStatus};
    return TevWifiSDKProcessTransBusinessReqToDevCore(clientFd, clientSn, CmdGetDeviceStatusReq, mac, did, nullptr,
                                                      nullptr, p0, 1);
}

int TevWifiSDKProcessGetSubdevieStatusReq(int clientFd, int clientSn, const char* mac, const char* did,
                                          const char* subdid) {
    if (textEmpty(mac) || textEmpty(subdid)) {
        TEV_LOG_ERROR("Invalid parameter, mac %s, subDid %s", mac ? mac : "(null)", subdid ? subdid : "(null)");
        return TEV_SDK_PARAM_INVALID;
    }
    // The action byte followed by the id with its highest byte first, five bytes in all; id 7
    // gives 00 00 00 07 after the action. The subdid is also passed on as text, so the core first
    // checks that this device has such a sub-device.
    std::vector<unsigned char> p0{P0ActionGetSubDeviceStatus};
    putU32(p0, TevWifiSDKSubdidFromText(subdid));
    return TevWifiSDKProcessTransBusinessReqToDevCore(clientFd, clientSn, CmdGetDeviceStatusReq, mac, did, subdid,
                                                      nullptr, p0.data(), static_cast<int>(p0.size()));
}

int TevWifiSDKProcessGetSubdeviceList(int clientFd, int clientSn, const char* mac, const char* did) {
    if (textEmpty(mac)) {
        TEV_LOG_ERROR("Invalid parameter, mac %s", mac ? mac : "(null)");
        return TEV_SDK_PARAM_INVALID;
    }
    // The answer that counts for this request is a P0 of type 14, which is then pushed as 2002 to
    // the subscribers as well as being confirmed to the asking client.
    const unsigned char p0[] = {P0ActionGetSubDeviceList};
    return TevWifiSDKProcessTransBusinessReqToDevCore(clientFd, clientSn, CmdGetSubDeviceListReq, mac, did, nullptr,
                                                      nullptr, p0, 1);
}

int TevWifiSDKProcessEnterAddSubdeviceMode(int clientFd, int clientSn, const char* mac, const char* did) {
    if (textEmpty(mac)) {
        TEV_LOG_ERROR("Invalid parameter, mac %s", mac ? mac : "(null)");
        return TEV_SDK_PARAM_INVALID;
    }
    const unsigned char p0[] = {P0ActionAddSubDevice};
    return TevWifiSDKProcessTransBusinessReqToDevCore(clientFd, clientSn, CmdAddSubDeviceReq, mac, did, nullptr,
                                                      nullptr, p0, 1);
}

int TevWifiSDKProcessDeleteSubdevice(int clientFd, int clientSn, const char* mac, const char* did,
                                     const char* subdid) {
    if (textEmpty(mac) || textEmpty(subdid)) {
        TEV_LOG_ERROR("Invalid parameter, mac %s", mac ? mac : "(null)");
        return TEV_SDK_PARAM_INVALID;
    }
    std::vector<unsigned char> p0{P0ActionDeleteSubDevice};
    putU32(p0, TevWifiSDKSubdidFromText(subdid));
    // The sub-device being deleted is named in the P0 only; the gateway decides.
    return TevWifiSDKProcessTransBusinessReqToDevCore(clientFd, clientSn, CmdDeleteSubDeviceReq, mac, did, nullptr,
                                                      nullptr, p0.data(), static_cast<int>(p0.size()));
}

// Takes either data to encode or a ready P0. It checks the subscription and the sub-device, picks
// the LAN session or the cloud record, checks type and readiness, encodes if needed, then sends. 0
// means the request went out; any other value is an error code for the caller to report, and no
// success reply has been sent to the client in that case.
int TevWifiSDKProcessTransBusinessReqToDevCore(int clientFd, int clientSn, int cmd, const char* mac, const char* did,
                                               const char* subdid, const cJSON* data, const unsigned char* p0,
                                               int p0Len) {
    // Comes first, so a client that does not subscribe the device gets this code whatever state
    // the device is in. A null did is treated as an empty one.
    if (!TevWifiSDKIsClientSubscribedDevice(clientFd, mac, did ? did : "")) {
        TEV_LOG_ERROR("client %d does not subscribe device<MAC:%s,did:%s>", clientFd, mac, did ? did : "");
        return TEV_SDK_DEVICE_NOT_SUBSCRIBED;
    }
    bool hasSub = !textEmpty(subdid);
    const char* subProductKey = nullptr;
    if (hasSub) {
        // Ids are looked up under the gateway's MAC. The product key found here is kept for the
        // encoding below, since a sub-device's write follows its own product and not the
        // gateway's.
        subProductKey = TevWifiSDKGetSubDeviceProductKey(mac, TevWifiSDKSubdidFromText(subdid));
        if (subProductKey == nullptr) {
            TEV_LOG_ERROR("device<MAC:%s> has no sub-device %s", mac, subdid);
            return TEV_SDK_SUBDEVICE_DID_INVALID;
        }
    }
    localDeviceNode_t* local = TevWifiSDKGetLocalDeviceByMAC(mac);
    // The request names the device by MAC and did: a LAN record of the MAC under another did
    // is another module (or one reset since), whoever holds its session.
    if (local != nullptr && !textEmpty(did) && local->deviceInfo.did[0] != '\0' &&
        std::strncmp(local->deviceInfo.did, did, sizeof(local->deviceInfo.did)) != 0) {
        local = nullptr;
    }
    remoteDeviceNode_t* remote = nullptr;
    remoteDeviceListNode_t* record = nullptr;
    // The cloud is searched only when the LAN session does not serve, so a working session is
    // preferred even if the same device is also reachable through the cloud. The search goes by
    // the client's token and needs a did; without one no cloud path is found.
    if (!sessionServes(local)) {
        clientNode_t* client = TevWifiSDKGetClientNodeByFd(clientFd);
        if (client != nullptr && !textEmpty(did)) {
            remote = TevWifiSDKGetRemoteDeviceByTokenAndDid(client->token, did);
            // The cloud device the client names is the one with its MAC as well as its did.
            if (remote != nullptr &&
                !TevWifiSDKIsSameDevice(remote->deviceInfo.mac, remote->deviceInfo.did, mac, did)) {
                remote = nullptr;
            }
            record = remote ? TevWifiSDKGetRemoteListNodeOfDevice(remote) : nullptr;
        }
        // A LAN record that no session controls is no path: the request goes through the
        // cloud where the client's cloud device is, whoever named the MAC on the LAN.
        if (remote != nullptr) local = nullptr;
    }
    // From here at most one of local and remote is set. With both null the type and readiness
    // tests pass, and the request fails later: for want of a product model if the device's own
    // write has to be encoded, otherwise in sendToRemote.
    if (isGatewayRequest(cmd) && ((local != nullptr && local->deviceInfo.type != DeviceTypeCentralControl) ||
                                  (remote != nullptr && remote->deviceInfo.type != DeviceTypeCentralControl))) {
        return TEV_SDK_DEVICE_NOT_CENTERCONTROL;
    }

    // A path that cannot carry the write now says so before its product is looked at: a device
    // not logged in yet is not ready, whether or not its product file has arrived.
    if (local != nullptr && (local->fd < 1 || local->deviceInfo.status != DeviceStatusControlled)) {
        return TEV_SDK_DEVICE_NOT_READY;
    }
    // A central control device is exempt here just as in sendToRemote; the two tests must stay
    // alike, or a request could pass one and fail the other.
    if (local == nullptr && remote != nullptr && remote->deviceInfo.status != DeviceStatusControlled &&
        remote->deviceInfo.type != DeviceTypeCentralControl) {
        return TEV_SDK_DEVICE_NOT_READY;
    }

    // A write's layout is the product's: never one only a datagram named while another was named too.
    if (p0 == nullptr && !hasSub && local != nullptr) {
        const int refused = TevWifiSDKSessionProductForWrite(local);
        if (refused != 0) return refused;
    }

    // Owns the buffer the encoder allocates. It stays null for a ready P0, so the free at the end
    // is harmless in both cases, while p0 itself must not be freed as it may be the caller's.
    unsigned char* encoded = nullptr;
    if (p0 == nullptr) {
        // The sub-device's key goes before the device's own, and the device's own comes from
        // whichever path was chosen. With neither path the key is null, and the lookup is skipped.
        const char* productKey =
            hasSub ? subProductKey
                   : (local ? local->deviceInfo.productKey : (remote ? remote->deviceInfo.productKey : nullptr));
        std::shared_ptr<const productModel_t> model =
            textEmpty(productKey) ? nullptr : TevWifiSDKGetProductModel(productKey);
        if (model == nullptr) {
            TEV_LOG_ERROR("product file of productKey %s not downloaded", productKey ? productKey : "(none)");
            return TEV_SDK_DATAPOINT_NOT_DOWNLOAD;
        }
        int errorCode = 0;
        TevWifiSDKEncodeWithModel(model.get(), data, hasSub ? subdid : nullptr, &p0Len, &encoded, &errorCode);
        if (errorCode != 0) return errorCode;
        if (encoded == nullptr) return TEV_SDK_DEVICE_CONTROL_FAILED;
        p0 = encoded;
    }

    int result = 0;
    if (local != nullptr) {
        result = sendToLocal(local, clientFd, clientSn, cmd, p0, p0Len);
    } else {
        result = sendToRemote(record, remote, clientFd, clientSn, cmd, p0, p0Len);
    }
    // An encoded P0 is valid up to this point; whatever the senders need later must have been
    // copied by then.
    std::free(encoded);
    return result;
}

// ---- daemon-side queries ----

void TevWifiSDKProcessGetLocalDeviceStatusReqInDaemon(localDeviceNode_t* node) {
    const unsigned char p0[] = {P0ActionGetStatus};
    // No route and no client are involved: the device answers with a plain 0x0091 frame, which
    // TevWifiSDKProcessRecvBusinessFromLocalDev pushes to the subscribers. A failed write is
    // logged by the sender and otherwise ignored.
    if (node != nullptr) writeLocalTransBusiness(node, 1, p0);
}

void TevWifiSDKProcessGetLocalDeviceStatusReqWithSNInDaemon(localDeviceNode_t* node) {
    if (node == nullptr) return;
    const unsigned char p0[] = {P0ActionGetStatus};
    // A daemon route has no client behind it, so the answer's P0 is not decoded in
    // TevWifiSDKProcessTransBusinessRespFromDev; the answer merely closes the route.
    uint32_t sn = TevWifiSDKInsertDaemonSNNode();
    if (sn != 0 && writeLocalTransBusinessWithSN(LanCmdTransBusinessWithSN, node, sn, 1, p0) != 0) {
        TevWifiSDKDeleteSNNode(sn);
    }
}

// ---- senders ----

int writeLocalTransBusiness(localDeviceNode_t* node, int dataLen, const unsigned char* p0) {
    // A length of 0 with a null pointer is allowed and gives a packet without P0; a null pointer
    // is refused only when a length promises bytes.
    if (node == nullptr || node->fd < 1 || dataLen < 0 || (dataLen > 0 && p0 == nullptr)) {
        TEV_LOG_ERROR("Invalid parameter, localDeviceInfo %p, dataLen %d, pData %p", static_cast<void*>(node), dataLen,
                      static_cast<const void*>(p0));
        return 1;
    }
    std::vector<unsigned char> pkt;
    if (!TevWifiSDKBuildPacket(LanCmdTransBusiness, p0, static_cast<size_t>(dataLen), pkt)) return 1;
    // What the session holds unread now was sent before the request: its answer comes after.
    const std::uint64_t pending = unreadBytes(node);
    if (!sendAll(node->fd, pkt)) {
        TEV_LOG_ERROR_FROM(node->ip, "write to device<MAC:%s,IP:%s,did:%s,fd:%d> failed, errno %d: %s",
                           node->deviceInfo.mac, node->ip, node->deviceInfo.did, node->fd, errno, strerror(errno));
        return 1;
    }
    TEV_LOG_DATA_FROM(node->ip, pkt.data(), static_cast<int>(pkt.size()),
                      "send trans business to device<MAC:%s,IP:%s,did:%s,fd:%d>", node->deviceInfo.mac, node->ip,
                      node->deviceInfo.did, node->fd);
    // There is no number to match the answer by, so it is recognised by its place in the byte
    // stream and, for a client's write, by its content. Called after the send succeeded, so a
    // failed request owes nothing.
    oweReport(&node->deviceInfo, pending, p0, dataLen);
    return 0;
}

int writeLocalTransBusinessWithSN(uint16_t cmd, localDeviceNode_t* node, uint32_t sn, int dataLen,
                                  const unsigned char* p0) {
    if (node == nullptr || node->fd < 1 || dataLen < 0 || (dataLen > 0 && p0 == nullptr)) {
        TEV_LOG_ERROR("Invalid parameter, localDeviceInfo %p, sn %u, dataLen %d, pData %p", static_cast<void*>(node),
                      sn, dataLen, static_cast<const void*>(p0));
        return 1;
    }
    // The serial number goes in front of the P0: sn 258 with a one-byte P0 makes the payload 00 00
    // 01 02 and then that byte. With dataLen 0 the payload is the number alone, which is the form
    // of a receipt.
    std::vector<unsigned char> payload;
    putU32(payload, sn);
    if (dataLen > 0) payload.insert(payload.end(), p0, p0 + dataLen);
    std::vector<unsigned char> pkt;
    if (!TevWifiSDKBuildPacket(cmd, payload.data(), payload.size(), pkt)) return 1;
    if (!sendAll(node->fd, pkt)) {
        TEV_LOG_ERROR_FROM(node->ip, "write to device<MAC:%s,IP:%s,did:%s,fd:%d> failed, errno %d: %s",
                           node->deviceInfo.mac, node->ip, node->deviceInfo.did, node->fd, errno, strerror(errno));
        return 1;
    }
    TEV_LOG_DATA_FROM(node->ip, pkt.data(), static_cast<int>(pkt.size()),
                      "send trans business with sn %u to device<MAC:%s,IP:%s,did:%s,fd:%d>", sn, node->deviceInfo.mac,
                      node->ip, node->deviceInfo.did, node->fd);
    // Requests expect an answer; a receipt sent through this same function
    // (LanCmdTransBusinessRespWithSN) does not, and noting one would leave an answer owed that is
    // not coming.
    if (cmd == LanCmdTransBusinessWithSN) TevLogOweAnswer(node->deviceInfo.mac, sn);
    return 0;
}

// ---- receivers ----

void TevWifiSDKProcessRecvBusinessFromLocalDev(localDeviceNode_t* node, const unsigned char* payload, uint32_t len) {
    if (node == nullptr) return;
    // Set before the payload is looked at, so an empty frame also counts as a sign of life.
    node->lastRecvTime = TevWifiSDKLocalNow();
    // An empty payload is the device's receipt for a request without serial number. The client got
    // its success reply when that request was written, so there is nothing to pass on.
    if (len == 0 || payload == nullptr) {
        TEV_LOG_DEBUG_FROM(node->ip, "recv transport business ack from local device<MAC:%s,IP:%s,did:%s,fd:%d>",
                           node->deviceInfo.mac, node->ip, node->deviceInfo.did, node->fd);
        return;
    }
    // A held report is decoded later, when something else from the device arrives or the held
    // reports are flushed.
    if (holdReport(&node->deviceInfo, payload, static_cast<int>(len), TevDeviceDataSource::Session)) return;
    pushDeviceData(&node->deviceInfo, payload, static_cast<int>(len), false, TevDeviceDataSource::Session);
}

void TevWifiSDKProcessTransBusinessReqFromLocalDev(localDeviceNode_t* node, const unsigned char* payload,
                                                   uint32_t len) {
    if (node == nullptr) return;
    // A numbered request from the device shows that it knows serial numbers, even if the payload
    // turns out too short. From now on sendToLocal uses routes for it, and the flag is carried
    // over to the cloud record with the same MAC and did.
    if (node->deviceInfo.snSupport < 1) {
        node->deviceInfo.snSupport = 1;
        node->lastRecvTime = TevWifiSDKLocalNow();
        TEV_LOG_DEBUG_FROM(node->ip, "check local device<MAC:%s,did:%s> support SN success", node->deviceInfo.mac,
                           node->deviceInfo.did);
        TevWifiSDKUpdateRemoteDeviceSupportSNFlagByDid(node->deviceInfo.mac, node->deviceInfo.did);
    }
    if (len < 4 || payload == nullptr) {
        TEV_LOG_ERROR_FROM(node->ip, "Invalid P0 data len %d", static_cast<int>(len) - 4);
        return;
    }
    uint32_t sn = readU32(payload);
    // The receipt goes out before the P0 is examined, so the device gets it even when the P0 is
    // missing or cannot be decoded. It repeats the device's own number and carries no P0; number 0
    // asks for none.
    if (sn != 0) writeLocalTransBusinessWithSN(LanCmdTransBusinessRespWithSN, node, sn, 0, nullptr);
    if (len < 5) {
        TEV_LOG_ERROR_FROM(node->ip, "Invalid P0 data len %d", static_cast<int>(len) - 4);
        return;
    }
    // Passed on directly and not held: it is marked as the device's own request, which limits the
    // accepted types to 4, 6, 10 and 15.
    pushDeviceData(&node->deviceInfo, payload + 4, static_cast<int>(len - 4), true, TevDeviceDataSource::Session);
}

void TevWifiSDKProcessTransBusinessRespFromDev(int isLocal, const deviceInfo_t* deviceInfo,
                                               const unsigned char* payload, uint32_t len) {
    if (deviceInfo == nullptr || payload == nullptr || len < 4) {
        TEV_LOG_ERROR("Invalid parameter, isLocal %d, deviceInfo %p, dataLen %d, pData %p", isLocal,
                      static_cast<const void*>(deviceInfo), static_cast<int>(len), static_cast<const void*>(payload));
        return;
    }
    // A report received before this answer is pushed before the client gets its reply, even if the
    // answer turns out to have no route.
    flushHeldOf(deviceInfo->mac);
    uint32_t sn = readU32(payload);
    snNode_t* route = TevWifiSDKGetSNRouteNodeByDaemonSN(sn);
    if (route == nullptr) {
        if (TevWifiSDKWasAnsweredEarly(sn)) {
            TEV_LOG_DEBUG_FROM(deviceInfo->mac, "receipt of daemonSN %d after the report that answered it",
                               static_cast<int>(sn));
            return;
        }
        TEV_LOG_ERROR_FROM(deviceInfo->mac, "TevWifiSDKGetSNRouteNodeByDaemonSN failed, daemonSN %d",
                           static_cast<int>(sn));
        return;
    }
    // Only writes sent through the cloud were registered with TevWifiSDKAwaitWriteEffect, so only
    // their receipts are reported; the LAN path has no such entry.
    if (!isLocal && route->cmd == CmdControlDeviceReq) TevWifiSDKWriteReceiptCame(sn);
    // The client can be null for a daemon route or when the connection is gone. The handling goes
    // on all the same, so that the route is deleted at the end.
    clientNode_t* client = route->isDaemon ? nullptr : TevWifiSDKRouteClient(route);
    // Only a status request and a sub-device list read the answer's P0; the answer to a write
    // or a gateway command is a receipt, and decoding it would be work nobody uses.
    const bool wantsP0 =
        client != nullptr && (route->cmd == CmdGetSubDeviceListReq || route->cmd == CmdGetDeviceStatusReq);
    decodedP0_t decoded;
    // The decode comes last in the chain, so it runs only for an answer that needs it and that has
    // at least one byte after the number. The type read below means something only when this is
    // true, which is why each use tests haveP0 first.
    const bool haveP0 = wantsP0 && len >= 5 && decodeP0(deviceInfo, payload + 4, static_cast<int>(len - 4), &decoded);
    const int type = decoded.type;
    // The reply puts the whole status under attrStatus, so the sub-device's id has to be inside
    // it, unlike the 2006 push, where it stands beside attrStatus.
    const std::string json = haveP0 ? statusTextWithSubdid(decoded) : std::string();
    if (client != nullptr) {
        int fd = client->fd;
        int clientSn = static_cast<int>(route->clientSn);
        switch (route->cmd) {
            case CmdGetSubDeviceListReq:
                if (haveP0 && type == 14) {
                    // The asking client gets its result code first; the list itself then follows
                    // as a push to all subscribers. A reply carries the number of the request's
                    // command plus one.
                    respClientWithCMD(fd, clientSn, CmdGetSubDeviceListReq + 1);
                    handleSubDeviceList(deviceInfo, json.c_str());
                }
                break;
            case CmdAddSubDeviceReq:
            case CmdDeleteSubDeviceReq:
            case CmdControlDeviceReq:
                respClientWithCMD(fd, clientSn, static_cast<int>(route->cmd) + 1);
                break;
            case CmdGetDeviceStatusReq:
                // A missing P0, a failed decode or a type other than 3 and 9 is passed as null,
                // which respGetDeviceAttrStatus turns into an error reply, so the client does not
                // wait in vain.
                respGetDeviceAttrStatus(fd, clientSn, (haveP0 && (type == 3 || type == 9)) ? json.c_str() : nullptr);
                break;
            default: break;
        }
    }
    // A route serves one answer. If the device repeats it, the lookup above finds nothing and no
    // second reply is sent.
    TevWifiSDKDeleteSNNode(sn);
}

// ---- cloud devices ----

void TevWifiSDKProcessGetRemoteDeviceStatusReqInDaemon(remoteDeviceListNode_t* record, remoteDeviceNode_t* device) {
    const unsigned char p0[] = {P0ActionGetStatus};
    if (record != nullptr && device != nullptr) writeRemoteTransBusiness(record, device, 1, p0);
}

void TevWifiSDKProcessGetRemoteDeviceStatusReqWithSNInDaemon(remoteDeviceListNode_t* record,
                                                             remoteDeviceNode_t* device) {
    // Works like the LAN variant, with a daemon route that is removed again when the publish
    // fails.
    if (record == nullptr || device == nullptr) return;
    const unsigned char p0[] = {P0ActionGetStatus};
    uint32_t sn = TevWifiSDKInsertDaemonSNNode();
    if (sn != 0 && writeRemoteTransBusinessWithSN(LanCmdTransBusinessWithSN, record, device, sn, 1, p0) != 0) {
        TevWifiSDKDeleteSNNode(sn);
    }
}

int writeRemoteTransBusiness(remoteDeviceListNode_t* record, remoteDeviceNode_t* device, int dataLen,
                             const unsigned char* p0) {
    // A null pRemoteFd means that the cloud connection is not up, so the packet is refused before
    // it is built.
    if (record == nullptr || device == nullptr || record->pRemoteFd == nullptr || dataLen < 0 ||
        (dataLen > 0 && p0 == nullptr)) {
        TEV_LOG_ERROR("Invalid parameter, remoteInfo %p, remoteDeviceInfo %p, dataLen %d, pData %p",
                      static_cast<void*>(record), static_cast<void*>(device), dataLen, static_cast<const void*>(p0));
        return 1;
    }
    std::vector<unsigned char> pkt;
    if (!TevWifiSDKBuildPacket(LanCmdTransBusiness, p0, static_cast<size_t>(dataLen), pkt)) return 1;
    if (publishToRemote(record, device, pkt) != 0) return 1;
    // No count of unread bytes is taken here, unlike on a LAN session, so 0 is passed.
    oweReport(&device->deviceInfo, 0, p0, dataLen);
    return 0;
}

int writeRemoteTransBusinessWithSN(uint16_t cmd, remoteDeviceListNode_t* record, remoteDeviceNode_t* device,
                                   uint32_t sn, int dataLen, const unsigned char* p0) {
    // Number 0 is refused here, since the receivers take it as a request that wants no receipt.
    if (record == nullptr || device == nullptr || record->pRemoteFd == nullptr || sn == 0 || dataLen < 0 ||
        (dataLen > 0 && p0 == nullptr)) {
        TEV_LOG_ERROR("Invalid parameter, remoteInfo %p, remoteDeviceInfo %p, sn %d, dataLen %d, pData %p",
                      static_cast<void*>(record), static_cast<void*>(device), static_cast<int>(sn), dataLen,
                      static_cast<const void*>(p0));
        return 1;
    }
    std::vector<unsigned char> payload;
    putU32(payload, sn);
    if (dataLen > 0) payload.insert(payload.end(), p0, p0 + dataLen);
    std::vector<unsigned char> pkt;
    if (!TevWifiSDKBuildPacket(cmd, payload.data(), payload.size(), pkt)) return 1;
    if (publishToRemote(record, device, pkt) != 0) return 1;
    if (cmd == LanCmdTransBusinessWithSN) TevLogOweAnswer(device->deviceInfo.mac, sn);
    return 0;
}

void TevWifiSDKProcessRecvBusinessFromRemoteDev(remoteDeviceListNode_t* record, remoteDeviceNode_t* device,
                                                const unsigned char* p0, uint32_t len) {
    if (record == nullptr || device == nullptr || p0 == nullptr || len == 0) return;
    // The LAN session already delivers this device's data, so its cloud copy is dropped before it
    // can be recorded or held; otherwise subscribers would get the same status twice.
    if (alsoLocal(device)) return;
    TevWifiSDKSawDeviceRecord(&device->deviceInfo, p0, static_cast<int>(len));
    // Each of these calls may end the handling. A record kept back here must not also go to
    // holdReport, or it would be pushed ahead of the receipt it has to wait for.
    if (TevWifiSDKHoldRecordBeforeReceipt(&device->deviceInfo, p0, static_cast<int>(len))) return;
    if (holdReport(&device->deviceInfo, p0, static_cast<int>(len), TevDeviceDataSource::Broker)) return;
    pushDeviceData(&device->deviceInfo, p0, static_cast<int>(len), false, TevDeviceDataSource::Broker);
}

void TevWifiSDKProcessRemoteDevOnlineStatusChanged(remoteDeviceListNode_t* record, remoteDeviceNode_t* device,
                                                   const unsigned char* payload, uint32_t len) {
    if (record == nullptr || device == nullptr) return;
    // The payload holds two byte strings, each after its 16-bit length, and then one byte for
    // online. Strings of 2 and 1 bytes make 2+2+2+1+1 = 8 bytes. The strings are skipped, and the
    // chain stops at the first part that does not fit, so no length is used that was not read.
    lanReader_t rd = TevWifiSDKLanReader(payload, len);
    uint16_t n = 0;
    const unsigned char* skip = nullptr;
    uint8_t online = 0;
    bool ok = TevWifiSDKLanReadU16(&rd, &n) && TevWifiSDKLanReadBytes(&rd, n, &skip) && TevWifiSDKLanReadU16(&rd, &n) &&
              TevWifiSDKLanReadBytes(&rd, n, &skip) && TevWifiSDKLanReadU8(&rd, &online);
    if (!ok) {
        TEV_LOG_ERROR("drop online notice of %d bytes from remote device<MAC:%s,did:%s>: it does not fit",
                      static_cast<int>(len), device->deviceInfo.mac, device->deviceInfo.did);
        return;
    }
    // Data received before the notice is pushed before the status change, so a client does not get
    // a report after it was told that the device is offline.
    flushHeldOf(device->deviceInfo.mac);
    // A purifier or the cloud announces itself again after a reconnect: "online" says the
    // device is reachable, which a controlled device already is. Lowering it would push
    // controlled, online, controlled, which the client takes for a lost connection.
    const int32_t was = device->deviceInfo.status;
    // A controlled device that announces itself online keeps its status, and the next line returns
    // without a push. The same device announced offline is lowered to offline, and an offline one
    // announced online becomes online, not controlled.
    const int32_t now = !online ? DeviceStatusOffline : was == DeviceStatusControlled ? was : DeviceStatusOnline;
    if (now == was) return;
    device->deviceInfo.status = now;
    TEV_LOG_DEBUG_FROM(
        device->deviceInfo.mac, "M2M notify remote device<MAC:%s,did:%s,productKey:%s> online status changed to %d",
        device->deviceInfo.mac, device->deviceInfo.did, device->deviceInfo.productKey, device->deviceInfo.status);
    TevWifiSDKNotifyDeviceStatusChanged(&device->deviceInfo, record->token);
}

void TevWifiSDKProcessTransBusinessReqFromRemoteDev(remoteDeviceListNode_t* record, remoteDeviceNode_t* device,
                                                    const unsigned char* payload, uint32_t len) {
    if (record == nullptr || device == nullptr) return;
    if (len < 4 || payload == nullptr) {
        TEV_LOG_ERROR_FROM(device->deviceInfo.mac, "Invalid P0 data len %d", static_cast<int>(len) - 4);
        return;
    }
    uint32_t sn = readU32(payload);
    // Comes before the check for a LAN session: the device gets its receipt through the cloud even
    // if the data is then dropped as already served locally.
    if (sn != 0) writeRemoteTransBusinessWithSN(LanCmdTransBusinessRespWithSN, record, device, sn, 0, nullptr);
    if (len < 5) {
        TEV_LOG_ERROR_FROM(device->deviceInfo.mac, "Invalid P0 data len %d", static_cast<int>(len) - 4);
        return;
    }
    if (alsoLocal(device)) return;
    TevWifiSDKSawDeviceRecord(&device->deviceInfo, payload + 4, static_cast<int>(len - 4));
    if (TevWifiSDKHoldRecordBeforeReceipt(&device->deviceInfo, payload + 4, static_cast<int>(len - 4))) return;
    pushDeviceData(&device->deviceInfo, payload + 4, static_cast<int>(len - 4), true, TevDeviceDataSource::Broker);
}

// ---- held reports ----

void TevWifiSDKFlushHeldReport(const char* mac) {
    if (mac != nullptr) flushHeldOf(mac);
}

// Goes through pushDeviceData like a received frame, so a report held for the device is pushed
// first. It is not marked as a device's request, so types 3, 9 and 14 are accepted as well.
void TevWifiSDKPushDeviceRecord(const deviceInfo_t* info, const unsigned char* p0, int len) {
    if (info == nullptr || p0 == nullptr || len <= 0) return;
    tev::log::ChargeTo charge(tev::log::reportOf(tev::log::devicePayer(info->mac)));
    pushDeviceData(info, p0, len, false, TevDeviceDataSource::Broker);
}

// Ends because each flush erases the front entry before pushing it. The MAC passed in lies inside
// that very entry, so flushHeldOf must not read its argument after the match.
void TevWifiSDKFlushHeldReports(void) {
    while (!heldReports().empty()) flushHeldOf(heldReports().front().info.mac);
}

// The client a route answers: its connection must be the one that asked.
clientNode_t* TevWifiSDKRouteClient(const snNode_t* route) {
    // Descriptors are reused: a client on fd 9 may ask and leave, and the next one may get fd 9.
    // The generation keeps the first one's answer from the second. A generation of 0 means that
    // none was known when the route was made, and the descriptor is used instead.
    clientNode_t* c = route->clientConnGen != 0 ? TevWifiSDKGetClientNodeByConnGen(route->clientConnGen)
                                                : TevWifiSDKGetClientNodeByFd(route->clientFd);
    // Authorization is tested again when the answer arrives, since it may have been lost after the
    // request was accepted.
    if (c == nullptr || !TevWifiSDKIsClientAuthorized(c)) {
        TEV_LOG_ERROR("client of daemonSN %u is gone, answer dropped", route->daemonSN);
        return nullptr;
    }
    return c;
}

// ---- pushes and replies ----

void TevWifiSDKNotifyDeviceAttrStatusChanged(const deviceInfo_t* deviceInfo, const char* jsonStr) {
    if (deviceInfo == nullptr || jsonStr == nullptr) return;
    cJSON* attr = cJSON_Parse(jsonStr);
    if (attr == nullptr) return;
    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr) {
        TEV_LOG_ERROR("malloc a %d bytes of spaces failed errno %d: %s", static_cast<int>(sizeof(cJSON)), errno,
                      strerror(errno));
        cJSON_Delete(attr);
        return;
    }
    cJSON_AddNumberToObject(obj, "cmd", CmdNotifyDeviceAttrStatusChanged);
    cJSON_AddStringToObject(obj, "mac", deviceInfo->mac);
    cJSON_AddStringToObject(obj, "did", deviceInfo->did);
    // Moves the id from inside the status to the top level: {"a":1,"subdid":"7"} is sent as
    // "subdid":"7" beside "attrStatus":{"a":1}, the same shape that notifyAttrStatus builds as
    // text.
    if (cJSON* subdid = cJSON_DetachItemFromObjectCaseSensitive(attr, "subdid")) {
        cJSON_AddItemToObject(obj, "subdid", subdid);
    }
    // Hands attr over to obj, so the single delete below frees both; deleting attr as well would
    // free it twice.
    cJSON_AddItemToObject(obj, "attrStatus", attr);
    sendToSubscribers(deviceInfo->mac, deviceInfo->did, obj);
    cJSON_Delete(obj);
}

void processSubdeviceListNotify(const deviceInfo_t* gateway, const char* jsonArrayStr) {
    if (gateway == nullptr || jsonArrayStr == nullptr) return;
    cJSON* list = cJSON_Parse(jsonArrayStr);
    // Also true for text that does not parse, since a null is no array, and cJSON_Delete ignores a
    // null.
    if (!cJSON_IsArray(list)) {
        cJSON_Delete(list);
        return;
    }
    cJSON* obj = cJSON_CreateObject();
    cJSON_AddNumberToObject(obj, "cmd", CmdNotifySubDeviceListChanged);
    cJSON* central = cJSON_AddObjectToObject(obj, "centralDevice");
    cJSON_AddStringToObject(central, "mac", gateway->mac);
    cJSON_AddStringToObject(central, "did", gateway->did);
    // The parsed list now belongs to obj and is freed with it.
    cJSON_AddItemToObject(obj, "subdevices", list);
    sendToSubscribers(gateway->mac, gateway->did, obj);
    cJSON_Delete(obj);
}

// Takes the number of the reply, so callers add the one themselves, whereas pushSuccessACKToClient
// takes the number of the request and adds it.
void respClientWithCMD(int clientFd, int clientSn, int cmd) { replyCode(clientFd, cmd, clientSn, 0); }

void respGetDeviceAttrStatus(int clientFd, int clientSn, const char* jsonStr) {
    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr) return;
    cJSON_AddNumberToObject(obj, "cmd", CmdGetDeviceStatusReq + 1);
    cJSON_AddNumberToObject(obj, "sn", clientSn);
    // A null text and a text that does not parse lead to the same error reply, so the client gets
    // an errorCode in either case and attrStatus only on success.
    cJSON* attr = jsonStr ? cJSON_Parse(jsonStr) : nullptr;
    if (attr != nullptr) {
        cJSON_AddNumberToObject(obj, "errorCode", 0);
        cJSON_AddItemToObject(obj, "attrStatus", attr);
    } else {
        cJSON_AddNumberToObject(obj, "errorCode", TEV_SDK_DEVICE_GET_STATUS_FAILED);
    }
    replyObject(clientFd, obj);
    cJSON_Delete(obj);
}

// Commands outside this list get no reply at all, so a new request command has to be added here
// before devices without serial numbers can confirm it.
void pushSuccessACKToClient(int clientFd, int cmd, int clientSn) {
    if (cmd != CmdGetSubDeviceListReq && cmd != CmdAddSubDeviceReq && cmd != CmdDeleteSubDeviceReq &&
        cmd != CmdGetDeviceStatusReq && cmd != CmdControlDeviceReq) {
        return;
    }
    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr) return;
    cJSON_AddNumberToObject(obj, "sn", clientSn);
    cJSON_AddNumberToObject(obj, "errorCode", 0);
    cJSON_AddNumberToObject(obj, "cmd", cmd + 1);
    replyObject(clientFd, obj);
    cJSON_Delete(obj);
}

// ---- links ----

namespace {
// Gives the generation that is stored with a new route and later compared by
// TevWifiSDKRouteClient. 0 stands for no client at this descriptor.
uint64_t connGenOfFd(int fd) {
    clientNode_t* c = TevWifiSDKGetClientNodeByFd(fd);
    return c ? c->connGen : 0;
}
}  // namespace

// Connects the local session code to the routing through a table of callbacks, so frames from a
// LAN session reach the receivers above. The lambdas mostly adapt argument types; those for routes
// and answers also add checks of their own.
void TevWifiSDKInstallDeviceRouting(void) {
    TevWifiSDKInstallRemoteSession();
    TevWifiSDKSetSNRouteConnGenLookup(connGenOfFd);
    localDeviceLinks_t& links = TevWifiSDKLocalDeviceLinks();
    links.insertProductFileNode = [](const char* pk) { TevWifiSDKInsertProductFileNode(pk); };
    links.productKeyUseChanged = [](const char* pk) { TevWifiSDKProductKeyUseChanged(pk); };
    links.definedDataPoint = [](const char* pk) { return TevWifiSDKDefinedDataPoint(pk); };
    links.nextDaemonSN = [] { return TevWifiSDKInsertDaemonSNNode(); };
    links.insertSNNode = [](int fd, int sn, int cmd) {
        return TevWifiSDKInsertSNNode(fd, static_cast<uint32_t>(sn), static_cast<uint32_t>(cmd));
    };
    // True only if the route exists and its client is still connected and authorized. Either
    // output pointer may be null when the caller does not need that value. The route is left in
    // place; deleting it is a separate call.
    links.getSNRoute = [](uint32_t daemonSN, int* clientFd, int* clientSn) {
        snNode_t* r = TevWifiSDKGetSNRouteNodeByDaemonSN(daemonSN);
        if (r == nullptr) return false;
        clientNode_t* c = TevWifiSDKRouteClient(r);
        if (c == nullptr) return false;
        if (clientFd) *clientFd = c->fd;
        if (clientSn) *clientSn = static_cast<int>(r->clientSn);
        return true;
    };
    links.deleteSNNode = [](uint32_t daemonSN) { TevWifiSDKDeleteSNNode(daemonSN); };
    links.recvBusiness = TevWifiSDKProcessRecvBusinessFromLocalDev;
    links.flushHeldReport = TevWifiSDKFlushHeldReport;
    links.transBusinessReq = TevWifiSDKProcessTransBusinessReqFromLocalDev;
    // The 1 marks the answer as coming from the LAN, so no cloud write is reported as received. A
    // null node is passed on as null device info, which the receiver logs and refuses.
    links.transBusinessResp = [](localDeviceNode_t* node, const unsigned char* payload, uint32_t len) {
        TevWifiSDKProcessTransBusinessRespFromDev(1, node ? &node->deviceInfo : nullptr, payload, len);
    };
}
