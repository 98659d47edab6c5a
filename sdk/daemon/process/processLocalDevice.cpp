// Discovery, datagrams and device sessions on the daemon thread.
#include "process/processLocalDevice.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/sock_diag.h>
#endif

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coreData/intakeCounts.h"
#include "tool/TevLogCharge.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKHelpers.h"
#include "tool/TevWifiSDKTool.h"
#include "tool/localPacket.h"

namespace {

localDeviceLinks_t& links() { return TevWifiSDKLocalDeviceLinks(); }

bool call(const std::function<bool()>& f) { return f ? f() : false; }

int sendBroadcast(int fd, const std::vector<unsigned char>& pkt) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(DiscoverBroadcastPort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    return static_cast<int>(
        sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
}

// Writes a whole packet to a session; a short write is logged and reported as failure.
bool writeToDevice(localDeviceNode_t* node, const std::vector<unsigned char>& pkt) {
    ssize_t n = send(node->fd, pkt.data(), pkt.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(pkt.size())) {
        TEV_LOG_ERROR_FROM(node->ip, "wirte to deviceFd %d failed, expect %d, return %d, errno %d: %s", node->fd,
                           static_cast<int>(pkt.size()), static_cast<int>(n), errno, strerror(errno));
        return false;
    }
    return true;
}

// --- datagrams ---

void logRecordError(uint16_t cmd, lanRecordResult_t res, uint32_t value, const deviceInfo_t& d, const char* ip) {
    switch (res) {
        case LanRecordDidLength:
            if (cmd == LanCmdOnlineNotify) {
                TEV_LOG_ERROR_FROM(ip, "error did length:%d", value);
            } else if (cmd == LanCmdConfigSuccessNotify) {
                TEV_LOG_ERROR_FROM(ip, "error did length:%d, mac:%s", value, d.mac);
            } else {
                TEV_LOG_ERROR_FROM(ip, "error did length:%d, deviceIP:%s", value, ip);
            }
            break;
        case LanRecordMacLength: TEV_LOG_ERROR_FROM(ip, "error mac length:%d, deviceIP:%s", value, ip); break;
        case LanRecordFirmwareLength:
            if (cmd == LanCmdOnlineNotify) {
                TEV_LOG_ERROR_FROM(ip, "error fireware version length: %d, mac:%s", value, d.mac);
            } else {
                TEV_LOG_ERROR_FROM(ip, "error fireware version length:%d, mac:%s", value, d.mac);
            }
            break;
        case LanRecordProductKeyLength:
            if (cmd == LanCmdOnlineNotify) {
                TEV_LOG_ERROR_FROM(ip, "error productKey length: %d, mac:%s", value, d.mac);
            } else if (cmd == LanCmdTransLogReq) {
                TEV_LOG_ERROR_FROM(ip, "error productKey length:%d, deviceIP:%s", value, ip);
            } else {
                TEV_LOG_ERROR_FROM(ip, "error productKey length:%d, mac:%s", value, d.mac);
            }
            break;
        case LanRecordShort:
            TEV_LOG_ERROR_FROM(ip, "datagram cmd 0x%04X from %s ends inside its record, dropped", cmd, ip);
            break;
        case LanRecordOK: break;
    }
}

void processDeviceRecord(uint16_t cmd, const lanPacketView_t& view, const char* ip) {
    deviceInfo_t d;
    uint32_t value = 0;
    lanRecordResult_t res = TevWifiSDKParseDeviceRecord(view.payload, view.payloadLen, &d, &value);
    if (res != LanRecordOK) {
        logRecordError(cmd, res, value, d, ip);
        return;
    }
    if (cmd == LanCmdDiscoverResp) {
        TEV_LOG_DEBUG_FROM(ip, "discover device<MAC:%s, productKey:%s, did:%s, IP:%s, type:%d>", d.mac, d.productKey,
                           d.did, ip, d.type);
    } else {
        TEV_LOG_DEBUG_FROM(ip, "device<MAC:%s, productKey:%s, did:%s, IP:%s, type:%d> online", d.mac, d.productKey,
                           d.did, ip, d.type);
    }
    const bool isNew = TevWifiSDKGetLocalDeviceByMAC(d.mac) == nullptr;
    if (TevWifiSDKInsertLocalDevice(&d, ip) == 1 && links().pushDeviceList) {
        // The list that first names a device the user holds (subscribed, or bound by MAC and
        // did) is the user's news, not a stranger's, whoever sent the datagram. Any other list
        // a datagram causes is a strangers' list, whoever sent it: a record in session never
        // changes by datagram, so no datagram is a held device's reason for a list.
        const localDeviceNode_t* n = isNew ? TevWifiSDKGetLocalDeviceByMAC(d.mac) : nullptr;
        const bool held = n != nullptr && (n->subscriberCount > 0 || (d.did[0] != '\0' && links().isBoundDevice &&
                                                                      links().isBoundDevice(d.mac, d.did)));
        tev::log::ChargeTo charge(held ? tev::log::devicePayer(d.mac) : tev::log::poolPayer());
        links().pushDeviceList(nullptr);
    }
    if (cmd == LanCmdOnlineNotify && std::strcmp(d.firmwareVersion, "V1.0") == 0) {
        setConfigThreadSuccess(&d, ip);
        notifyConfigDeviceSuccess(&d);
    }
}

void processDeviceConfigNotify(const lanPacketView_t& view, const char* ip) {
    deviceInfo_t d;
    uint32_t value = 0;
    lanRecordResult_t res = TevWifiSDKParseConfigNotify(view.payload, view.payloadLen, &d, &value);
    if (res != LanRecordOK) {
        logRecordError(LanCmdConfigSuccessNotify, res, value, d, ip);
        return;
    }
    setConfigThreadSuccess(&d, ip);
    notifyConfigDeviceSuccess(&d);
    TEV_LOG_DEBUG_FROM(ip, "config device<MAC:%s,productKey:%s,did:%s,IP:%s> success", d.mac, d.productKey, d.did, ip);
}

void respDeviceTransLog(const char* ip) {
    int* fd = links().discoverFdHolder ? links().discoverFdHolder() : nullptr;
    if (fd == nullptr || *fd < 1) return;
    std::vector<unsigned char> pkt;
    TevWifiSDKBuildPacket(LanCmdTransLogResp, nullptr, 0, pkt);
    int n = sendBroadcast(*fd, pkt);
    if (n == static_cast<int>(pkt.size())) {
        TEV_LOG_DATA_FROM(ip, pkt.data(), static_cast<int>(pkt.size()), "resp trans log to broadcast port: %d",
                          DiscoverBroadcastPort);
        return;
    }
    // The daemon's own socket failed, whoever asked for the answer.
    tev::log::ChargeTo own(tev::log::ownPayer());
    TEV_LOG_ERROR_FROM(ip, "resp trans log to broadcast failed, expect %d, return %d, errno %d: %s",
                       static_cast<int>(pkt.size()), n, errno, strerror(errno));
    if (TevWifiSDKIsFdInvalid(*fd)) {
        TEV_CLOSE(*fd);
        *fd = 0;
    }
}

void processDeviceTransLogReq(const lanPacketView_t& view, const char* ip) {
    lanTransLog_t t;
    uint32_t value = 0;
    lanRecordResult_t res = TevWifiSDKParseTransLog(view.payload, view.payloadLen, &t, &value);
    if (res != LanRecordOK) {
        logRecordError(LanCmdTransLogReq, res, value, t.info, ip);
        return;
    }
    if (t.logLen >= 1 && t.logLen <= 1023) {
        TevSDKLogNuvant(t.info.mac, t.info.did, t.info.productKey, static_cast<int>(t.logLen), t.log);
    }
    TEV_LOG_DEBUG_FROM(ip, "recv %d bytes log from device<MAC:%s,productKey:%s,did:%s,IP:%s> success",
                       static_cast<int>(t.logLen), t.info.mac, t.info.productKey, t.info.did, ip);
    respDeviceTransLog(ip);
}

// --- sessions ---

void keepAliveWithLocalDeviceByFd(localDeviceNode_t* node) {
    std::vector<unsigned char> pkt;
    TevWifiSDKBuildPacket(LanCmdKeepAliveReq, nullptr, 0, pkt);
    if (writeToDevice(node, pkt)) {
        TEV_LOG_DATA_FROM(node->ip, pkt.data(), static_cast<int>(pkt.size()),
                          "send keepalive to device<MAC:%s,IP:%s,did:%s,fd:%d> success", node->deviceInfo.mac, node->ip,
                          node->deviceInfo.did, node->fd);
    }
    node->lastKeepAliveTime = TevWifiSDKLocalNow();
    if (node->deviceInfo.snSupport == -1) {
        node->deviceInfo.snSupport = 0;
        TEV_LOG_DEBUG_FROM(node->ip, "check device<MAC:%s,did:%s> support SN or not", node->deviceInfo.mac,
                           node->deviceInfo.did);
        uint32_t sn = links().nextDaemonSN ? links().nextDaemonSN() : 0;
        std::vector<unsigned char> probe;
        TevWifiSDKBuildStatusQuery(true, sn, probe);
        writeToDevice(node, probe);
    }
}

// Starts the login worker towards target. held: the passcode the daemon holds for the record
// ("" none); it goes only to a module that gives it first.
void newLoginLocalDevice(localDeviceNode_t* node, const std::string& target, const std::string& held,
                         bool askOnly = false) {
    node->lastLoginAttempt = TevWifiSDKLocalNow();
    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(ThreadTypeLoginDevice, sizeof(threadLoginDeviceIn_t));
    if (buf == nullptr) {
        TEV_LOG_ERROR("malloc threadShareBuf_t failed errno %d: %s", errno, strerror(errno));
        return;
    }
    auto* in = static_cast<threadLoginDeviceIn_t*>(buf->inBuf);
    in->type = static_cast<uint32_t>(node->deviceInfo.type);
    std::snprintf(in->ip, sizeof(in->ip), "%s", target.c_str());
    std::snprintf(in->mac, sizeof(in->mac), "%s", node->deviceInfo.mac);
    std::snprintf(in->did, sizeof(in->did), "%s", node->deviceInfo.did);
    std::snprintf(in->productKey, sizeof(in->productKey), "%s", node->deviceInfo.productKey);
    std::snprintf(in->passcode, sizeof(in->passcode), "%s", held.c_str());
    in->askOnly = askOnly && !held.empty() ? 1 : 0;
    if (!held.empty()) TevWifiSDKLanIdentity().proofAsked(in->mac, TevWifiSDKLocalAddress(in->ip), in->askOnly != 0);
    if (links().startLoginWorker) {
        // A test's hand in place of the thread: it applies the result when it likes.
        links().startLoginWorker(buf);
        TevWifiSDKInsertThreadNode(buf);
        return;
    }
    if (TevWifiSDKCreateWorkerThread(threadProcessLoginLocalDevice, buf) != 0) {
        TEV_LOG_ERROR("TevWifiSDKCreateThread threadProcessLoginLocalDevice failed errno %d: %s", errno,
                      strerror(errno));
        TevWifiSDKFreeThreadShareBuf(buf);
        return;
    }
    TevWifiSDKInsertThreadNode(buf);
}

void processDeviceTransBusinessResp(localDeviceNode_t* node, const unsigned char* payload, uint32_t len) {
    if (node->deviceInfo.snSupport < 1) {
        node->deviceInfo.snSupport = 1;
        node->lastRecvTime = TevWifiSDKLocalNow();
        TEV_LOG_DEBUG_FROM(node->ip, "check local device<MAC:%s,did:%s> support SN success", node->deviceInfo.mac,
                           node->deviceInfo.did);
        if (links().updateRemoteDeviceSupportSNFlagByDid) links().updateRemoteDeviceSupportSNFlagByDid(node->deviceInfo.mac, node->deviceInfo.did);
    }
    if (links().transBusinessResp) links().transBusinessResp(node, payload, len);
}

double elapsedSince(const struct timeval& start) {
    struct timeval now;
    TevWifiSDKGetTimeOfDay(&now);
    return TevWifiSDKElapsedSeconds(start.tv_sec, start.tv_usec, now.tv_sec, now.tv_usec);
}

int sendReply(int clientFd, cJSON* obj) {
    char* json = cJSON_PrintUnformatted(obj);
    if (json == nullptr) return -1;
    int r = links().sendToClient ? links().sendToClient(clientFd, json) : -1;
    cJSON_free(json);
    return r;
}

cJSON* replyHead(int cmd, int sn, int errorCode) {
    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr) return nullptr;
    cJSON_AddItemToObject(obj, "cmd", cJSON_CreateNumber(cmd));
    cJSON_AddItemToObject(obj, "sn", cJSON_CreateNumber(sn));
    cJSON_AddItemToObject(obj, "errorCode", cJSON_CreateNumber(errorCode));
    return obj;
}

// Starts a one-shot query worker for a device of the table (hardware information, test exit).
int startQuery(int clientFd, int clientSn, const char* mac, int cmd, int32_t threadType, size_t inSize,
               void* (*body)(void*), const char* inName, const char* bodyName) {
    if (clientFd < 1 || mac == nullptr || mac[0] == '\0') {
        TEV_LOG_ERROR("Invalid parameter, clientFd %d, mac %s", clientFd, mac ? mac : "null");
        return TEV_SDK_PARAM_INVALID;
    }
    localDeviceNode_t* node = TevWifiSDKGetLocalDeviceByMAC(mac);
    if (node == nullptr) return TEV_SDK_DEVICE_MAC_INVALID;
    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(threadType, 0);
    if (buf == nullptr) {
        TEV_LOG_ERROR("malloc threadShareBuf_t failed errno %d: %s", errno, strerror(errno));
        return TEV_SDK_MEMORY_MALLOC_FAILED;
    }
    buf->inBuf = std::calloc(1, inSize);
    if (buf->inBuf == nullptr) {
        TEV_LOG_ERROR("malloc %s failed errno %d: %s", inName, errno, strerror(errno));
        TevWifiSDKFreeThreadShareBuf(buf);
        return TEV_SDK_MEMORY_MALLOC_FAILED;
    }
    // Both inputs share their head: daemon sn, IP, MAC.
    auto* in = static_cast<threadGetDeviceHardwareInfoIn_t*>(buf->inBuf);
    in->daemonSN = links().insertSNNode ? links().insertSNNode(clientFd, clientSn, cmd) : 0;
    std::snprintf(in->ip, sizeof(in->ip), "%s", node->ip);
    std::snprintf(in->mac, sizeof(in->mac), "%s", node->deviceInfo.mac);
    if (TevWifiSDKCreateWorkerThread(body, buf) != 0) {
        TEV_LOG_ERROR("TevWifiSDKCreateThread %s failed errno %d: %s", bodyName, errno, strerror(errno));
        TevWifiSDKFreeThreadShareBuf(buf);
        return TEV_SDK_THREAD_CREATE_FAILED;
    }
    TevWifiSDKInsertThreadNode(buf);
    return 0;
}

}  // namespace

// --- discovery ---

void TevWifiSDKAutoDiscoverDevice(int* discoverFd, int force) {
    if (discoverFd == nullptr || *discoverFd < 1) return;
    TevDaemonState& st = TevWifiSDKGetDaemonState();
    if (force) st.discoverSendCount = 0;
    time_t interval = (force || st.discoverSendCount < 10) ? 1 : 10;
    if (call(links().isLanDisabled) || call(links().isNetDisabled) || !call(links().isNetFree) ||
        !call(links().isAnyClientForeground)) {
        return;
    }
    time_t now = TevWifiSDKLocalNow();
    if (st.discoverSent && now - st.lastDiscoverTime < interval) return;
    std::vector<unsigned char> pkt;
    TevWifiSDKBuildPacket(LanCmdDiscoverReq, nullptr, 0, pkt);
    int n = sendBroadcast(*discoverFd, pkt);
    if (n == static_cast<int>(pkt.size())) {
        TEV_LOG_DATA(pkt.data(), n, "discover device from broadcast port: %d", DiscoverBroadcastPort);
        st.lastDiscoverTime = now;
        st.discoverSent = 1;
    } else {
        tev::log::ChargeTo own(tev::log::ownPayer());  // the socket's close names no peer of ours
        TEV_LOG_ERROR("seneto broadcast failed, expect %d, return %d, errno %d: %s", static_cast<int>(pkt.size()), n,
                      errno, strerror(errno));
        if (TevWifiSDKIsFdInvalid(*discoverFd)) {
            TEV_CLOSE(*discoverFd);
            *discoverFd = 0;
        }
    }
    st.discoverSendCount++;
}

namespace {

// The record a datagram carries, when it is a well-formed record or module log (MAC
// uppercased, as the table holds it); false else. `full`: it carries type and firmware too.
bool recordOfDatagram(const unsigned char* buf, size_t got, deviceInfo_t* d, bool* full) {
    lanPacketView_t view;
    if (!TevWifiSDKViewPacket(buf, got, &view)) return false;
    uint32_t value = 0;
    lanRecordResult_t res = LanRecordShort;
    *full = false;
    switch (view.head.cmd) {
        case LanCmdDiscoverResp:
        case LanCmdOnlineNotify:
            res = TevWifiSDKParseDeviceRecord(view.payload, view.payloadLen, d, &value);
            *full = true;
            break;
        case LanCmdConfigSuccessNotify:
            res = TevWifiSDKParseConfigNotify(view.payload, view.payloadLen, d, &value);
            break;
        case LanCmdTransLogReq: {
            lanTransLog_t t{};
            res = TevWifiSDKParseTransLog(view.payload, view.payloadLen, &t, &value);
            *d = t.info;
            break;
        }
        default: return false;
    }
    if (res != LanRecordOK) return false;
    // Module logs carry their MAC as the module wrote it; the table holds it uppercased.
    for (char& c : d->mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return true;
}

// Who pays for a datagram's lines, and for the lists it causes. Anyone may send datagrams
// from any address in any name: a datagram is a device's only when it comes from the address
// of that device's session and is a well-formed record or module log naming its MAC with the
// session's own did and product (and type and firmware, where it carries them); all else is
// the pool's, so neither junk nor a changed record from a session's address, nor a stranger's
// claim on a MAC in session, spends a device's budget.
tev::log::Payer payerOfDatagram(const char* ip, const unsigned char* buf, size_t got, bool whole) {
    if (!whole) return tev::log::poolPayer();
    deviceInfo_t d{};
    bool full = false;
    if (!recordOfDatagram(buf, got, &d, &full)) return tev::log::poolPayer();
    const localDeviceNode_t* node = TevWifiSDKGetLocalDeviceByMAC(d.mac);
    if (node == nullptr || node->fd < 1 || std::strncmp(node->ip, ip, sizeof(node->ip)) != 0) {
        return tev::log::poolPayer();
    }
    const deviceInfo_t& s = node->deviceInfo;
    if (std::strncmp(s.did, d.did, sizeof(s.did)) != 0 || std::strncmp(s.productKey, d.productKey, sizeof(s.productKey)) != 0) {
        return tev::log::poolPayer();
    }
    if (full && (s.type != d.type || std::strncmp(s.firmwareVersion, d.firmwareVersion, sizeof(s.firmwareVersion)) != 0)) {
        return tev::log::poolPayer();
    }
    return tev::log::devicePayer(node->deviceInfo.mac);
}

// One datagram of a UDP socket: 1 handled (or dropped), 0 nothing waiting (only when
// emptyIsEnd: a drain found the socket empty), -1 the receive failed and the socket is closed.
int readOneDatagram(int* fd, bool emptyIsEnd) {
    unsigned char buf[4097] = {};
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    // MSG_TRUNC reports the datagram's real size, so an oversize one is told apart from a full buffer.
    ssize_t n = recvfrom(*fd, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0 && emptyIsEnd && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n < 1) {
        tev::log::ChargeTo own(tev::log::ownPayer());
        TEV_LOG_ERROR("recvfrom from device UDP fd %d failed errno %d: %s", *fd, errno, strerror(errno));
        TEV_CLOSE(*fd);
        *fd = 0;
        return -1;
    }
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    size_t got = static_cast<size_t>(n) < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf);
    tev::log::ChargeTo charge(payerOfDatagram(ip, buf, got, static_cast<size_t>(n) < sizeof(buf)));
    packetHead_t head = TevWifiSDKParseHead(buf, got);
    TEV_LOG_DATA_FROM(ip, buf, static_cast<int>(got),
                      "recv %d bytes UDP data from fd:%d, IP:%s, port:%d success, head<version:%d, len:%d, cmd:%d>",
                      static_cast<int>(n), *fd, ip, ntohs(from.sin_port), head.version, head.len, head.cmd);
    if (call(links().isLanDisabled)) {
        TEV_LOG_DEBUG_FROM(ip, "current in disable LAN mode, so ignored the UDP data");
        return 1;
    }
    if (static_cast<size_t>(n) > sizeof(buf) - 1) {
        TEV_LOG_ERROR_FROM(ip, "datagram of %d bytes from %s is over 4096 bytes, dropped", static_cast<int>(n), ip);
        return 1;
    }
    lanPacketView_t view;
    if (!TevWifiSDKViewPacket(buf, got, &view)) {
        TEV_LOG_ERROR_FROM(ip, "datagram of %d bytes from %s does not hold its packet, dropped", static_cast<int>(n),
                           ip);
        return 1;
    }
    switch (view.head.cmd) {
        case LanCmdDiscoverResp:
        case LanCmdOnlineNotify: processDeviceRecord(view.head.cmd, view, ip); break;
        case LanCmdConfigSuccessNotify: processDeviceConfigNotify(view, ip); break;
        case LanCmdTransLogReq: processDeviceTransLogReq(view, ip); break;
        default: break;
    }
    return 1;
}

}  // namespace

void TevWifiSDKProcessDataFromDeviceUDPFd(int* fd) { TevWifiSDKDrainDeviceUDPFd(fd, 1); }

int TevWifiSDKDrainDeviceUDPFd(int* fd, int maxDatagrams) {
    if (fd == nullptr || *fd < 1) {
        TEV_LOG_ERROR("Invalid parameter, pFd %p, *pFd %d", static_cast<void*>(fd), fd ? *fd : 0);
        return 0;
    }
    int handled = 0;
    // The first read follows the wait's word that a datagram waits; later ones stop
    // quietly at an empty socket.
    while (handled < maxDatagrams && *fd >= 1) {
        if (readOneDatagram(fd, handled > 0) < 1) break;
        ++handled;
    }
    return handled;
}

void setConfigThreadSuccess(const deviceInfo_t* deviceInfo, const char* ip) {
    if (deviceInfo == nullptr) return;
    for (threadNode_t* n = TevWifiSDKGetThreadNodeList(); n != nullptr; n = n->next) {
        threadShareBuf_t* buf = n->threadShareBuf;
        if (n->isDone || buf == nullptr || buf->threadType != ThreadTypeConfigDevice || buf->inBuf == nullptr) continue;
        auto* in = static_cast<configDeviceIn_t*>(buf->inBuf);
        std::snprintf(in->mac, sizeof(in->mac), "%s", deviceInfo->mac);
        std::snprintf(in->did, sizeof(in->did), "%s", deviceInfo->did);
        std::snprintf(in->productKey, sizeof(in->productKey), "%s", deviceInfo->productKey);
        std::snprintf(in->ip, sizeof(in->ip), "%s", ip ? ip : "");
        in->isSuccess.store(1, std::memory_order_release);
        TEV_LOG_DEBUG("set congfig flag as success for config thread");
        return;
    }
}

void notifyConfigDeviceSuccess(const deviceInfo_t* deviceInfo) {
    if (deviceInfo == nullptr || !links().getConfigDeviceClient) return;
    int clientFd = 0;
    if (!links().getConfigDeviceClient(&clientFd)) return;
    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr) {
        TEV_LOG_ERROR("cJSON_CreateObject failed");
        return;
    }
    cJSON_AddItemToObject(obj, "cmd", cJSON_CreateNumber(2010));
    cJSON_AddItemToObject(obj, "mac", cJSON_CreateString(deviceInfo->mac));
    cJSON_AddItemToObject(obj, "productKey", cJSON_CreateString(deviceInfo->productKey));
    if (deviceInfo->did[0] != '\0') cJSON_AddItemToObject(obj, "did", cJSON_CreateString(deviceInfo->did));
    sendReply(clientFd, obj);
    cJSON_Delete(obj);
    if (links().clearConfigDeviceClient) links().clearConfigDeviceClient();
}

// --- sessions ---

// The window the socket offers its peer closes once the kernel's memory for what waits there
// nears its buffer, and that memory counts every segment's overhead: a module sending small
// frames out of a small buffer of its own is blocked while the bytes waiting are a fraction
// of SO_RCVBUF. Where the kernel tells its own count, that is compared; else the bytes.
bool TevWifiSDKReceiveBufferFull(int fd) {
    if (fd < 1) return false;
#if defined(SO_MEMINFO) && defined(__linux__)
    std::uint32_t mem[SK_MEMINFO_VARS] = {};
    socklen_t memLen = sizeof(mem);
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &memLen) == 0 && memLen >= sizeof(std::uint32_t) * (SK_MEMINFO_RCVBUF + 1) &&
        mem[SK_MEMINFO_RCVBUF] > 0) {
        return static_cast<std::uint64_t>(mem[SK_MEMINFO_RMEM_ALLOC]) * 2 >= mem[SK_MEMINFO_RCVBUF];
    }
#endif
    int unread = 0;
    int buffer = 0;
    socklen_t len = sizeof(buffer);
    return ioctl(fd, FIONREAD, &unread) == 0 && getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, &len) == 0 &&
           buffer > 0 && static_cast<std::int64_t>(unread) * 2 >= buffer;
}

bool TevWifiSDKIsLoginThreadRunning(const char* mac) {
    for (threadNode_t* n = TevWifiSDKGetThreadNodeList(); n != nullptr; n = n->next) {
        threadShareBuf_t* buf = n->threadShareBuf;
        if (n->isDone || buf == nullptr || buf->threadType != ThreadTypeLoginDevice || buf->inBuf == nullptr) continue;
        if (std::strncmp(static_cast<threadLoginDeviceIn_t*>(buf->inBuf)->mac, mac, 33) == 0) return true;
    }
    return false;
}

namespace {

// Whether a login job (not one that only asks) runs for mac; *asking counts the ask-only ones.
bool loginJobRuns(const char* mac, int* asking) {
    *asking = 0;
    bool login = false;
    for (threadNode_t* n = TevWifiSDKGetThreadNodeList(); n != nullptr; n = n->next) {
        threadShareBuf_t* buf = n->threadShareBuf;
        if (n->isDone || buf == nullptr || buf->threadType != ThreadTypeLoginDevice || buf->inBuf == nullptr) continue;
        const auto* in = static_cast<const threadLoginDeviceIn_t*>(buf->inBuf);
        if (std::strncmp(in->mac, mac, 33) != 0) continue;
        if (in->askOnly) {
            ++*asking;
        } else {
            login = true;
        }
    }
    return login;
}

// A record the user holds pays for its own lines (and its login worker's); any other
// record's lines are the pool's.
tev::log::Payer payerOfRecord(const localDeviceNode_t* n) {
    const bool held = n->fd > 0 || n->subscriberCount > 0 || n->deviceInfo.passcode[0] != '\0';
    return held ? tev::log::devicePayer(n->deviceInfo.mac) : tev::log::poolPayer();
}

// Where the record's login (or, with askOnly set, only its passcode question) may go, "" while
// nowhere. With a passcode held, the proof and the address rule together (the identity book's
// plan); without one, the address rule (the last session's address while heard, else the one
// address naming the MAC). One line while a contest holds it back.
std::string loginTargetOf(localDeviceNode_t* node, const std::string& held, bool learned, bool* askOnly) {
    LanIdentityBook& book = TevWifiSDKLanIdentity();
    *askOnly = false;
    std::string target;
    bool contested = false;
    if (!held.empty()) {
        const lanProofPlan_t plan = book.proofPlan(node->deviceInfo.mac, learned);
        *askOnly = plan.ask != 0;
        target = TevWifiSDKLocalAddressText(plan.ask != 0 ? plan.ask : plan.login);
        contested = plan.contest;
    } else {
        target = TevWifiSDKLocalAddressText(book.loginTarget(node->deviceInfo.mac));
        contested = book.contested(node->deviceInfo.mac);
    }
    if (!contested || (!target.empty() && !*askOnly)) {
        node->heldLogged = 0;
        return target;
    }
    // A contest's own asks go out while it lasts; it is told once all the same.
    if (!target.empty()) return target;
    if (!node->heldLogged) {
        node->heldLogged = 1;
        // The daemon's own news, whoever's datagrams made the contest.
        tev::log::ChargeTo own(tev::log::ownPayer());
        TEV_LOG_ERROR_FROM(node->ip,
                           "device<MAC:%s,did:%s> is announced from more than one address, no login until all but "
                           "one are silent for %ds",
                           node->deviceInfo.mac, node->deviceInfo.did, static_cast<int>(kLocalAddressHeard));
        // Reached neither way (no cloud binding, or a binding whose broker does not reach it
        // now): the subscription is answered as a failed login (a "device" event), not left
        // waiting.
        const deviceInfo_t& d = node->deviceInfo;
        const bool bound = d.did[0] != '\0' && links().isBoundDevice && links().isBoundDevice(d.mac, d.did);
        const bool byBroker = bound && links().brokerReaches && links().brokerReaches(d.mac, d.did);
        if (!byBroker && links().recordDeviceEvent) {
            char source[64];
            std::snprintf(source, sizeof(source), "%s+%s", d.mac, d.did);
            links().recordDeviceEvent(TEV_SDK_DEVICE_NOT_READY, source);
            if (links().reportEvents) links().reportEvents();
        }
    }
    return target;
}

// Whether the session has something the loop has not read yet (data, its peer's close, an
// error): what a device sent while this thread was held up (a stopped process, a long pass
// after the wait) is no silence of the device's. Only a socket the loop's wait watches
// counts, so a session that is never read cannot live on for ever.
bool sessionHasUnread(const localDeviceNode_t* node) {
    if (node->fd < 1) return false;
    pollfd p{node->fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && p.revents != 0;
}

// The device's transparent data waits for a client beyond its bound: the session is not read
// (the module's own buffer fills and it waits) until that drains. The wait is the client's,
// not the device's silence, so the silence rule counts from the hold's end.
// A held session is heard while what waits unread on it grows, or while its receive buffer is
// full (the module is the one waiting then); a module that stops sending is judged silent like
// any other.
bool held(localDeviceNode_t* node) {
    if (!links().isDeviceDataHeld || !links().isDeviceDataHeld(node->deviceInfo.mac)) {
        node->heldUnread = 0;
        return false;
    }
    int unread = 0;
    if (node->fd > 0 && ioctl(node->fd, FIONREAD, &unread) == 0 && unread >= 0) {
        if (static_cast<uint32_t>(unread) > node->heldUnread || TevWifiSDKReceiveBufferFull(node->fd)) {
            node->lastRecvTime = TevWifiSDKLocalNow();
        }
        node->heldUnread = static_cast<uint32_t>(unread);
    }
    return true;
}

// The session's peer gave the passcode the daemon holds now (or none is held).
bool peerGaveHeldPasscode(const localDeviceNode_t* node) {
    const std::string held = TevWifiSDKHeldPasscode(node->deviceInfo.mac, node->deviceInfo.did);
    return held.empty() || std::strncmp(held.c_str(), node->deviceInfo.passcode, sizeof(node->deviceInfo.passcode)) == 0;
}

// The cloud's binding of the record's MAC and did, when it names a product.
bool boundProduct(const localDeviceNode_t* node, deviceInfo_t* cloud) {
    return node->deviceInfo.did[0] != '\0' && links().getBoundDevice &&
           links().getBoundDevice(node->deviceInfo.mac, node->deviceInfo.did, cloud) && cloud->productKey[0] != '\0';
}

// The product of the session just formed at ip (moduleKey: the module's hardware answer, ""
// none); the hardware question is asked again in session while it is unconfirmed.
void applySessionProduct(localDeviceNode_t* node, const char* moduleKey, const char* ip) {
    deviceInfo_t cloud{};
    const bool bound = boundProduct(node, &cloud);
    LanIdentityBook& book = TevWifiSDKLanIdentity();
    const uint32_t addr = TevWifiSDKLocalAddress(ip);
    const lanSessionProduct_t chosen =
        TevWifiSDKChooseSessionProduct(moduleKey, bound ? &cloud : nullptr, book.namedFrom(node->deviceInfo.mac, addr),
                                       book.namedTwoProducts(node->deviceInfo.mac, addr), node->deviceInfo.productKey,
                                       node->deviceInfo.type);
    node->deviceInfo.type = chosen.type;
    node->productConfirmed = chosen.confirmed ? 1 : 0;
    node->hardwareAsks = 0;
    node->lastHardwareAsk = TevWifiSDKLocalNow();
    if (chosen.productKey[0] != '\0' &&
        std::strncmp(chosen.productKey, node->deviceInfo.productKey, sizeof(chosen.productKey)) != 0) {
        std::snprintf(node->deviceInfo.productKey, sizeof(node->deviceInfo.productKey), "%s", chosen.productKey);
        if (links().insertProductFileNode) links().insertProductFileNode(node->deviceInfo.productKey);
    }
}

bool hardwareQueryRunning(const char* mac) {
    for (threadNode_t* n = TevWifiSDKGetThreadNodeList(); n != nullptr; n = n->next) {
        threadShareBuf_t* buf = n->threadShareBuf;
        if (n->isDone || buf == nullptr || buf->threadType != ThreadTypeGetDeviceHardwareInfo || buf->inBuf == nullptr) {
            continue;
        }
        auto* in = static_cast<threadGetDeviceHardwareInfoIn_t*>(buf->inBuf);
        if (in->daemonSN == 0 && std::strncmp(in->mac, mac, sizeof(in->mac)) == 0) return true;
    }
    return false;
}

// The hardware question of a session whose product nobody confirmed, on a connection of its
// own (daemon sn 0: the answer is the session's, no client's).
void askSessionHardware(localDeviceNode_t* node, time_t now) {
    if (node->productConfirmed || node->hardwareAsks >= kLocalHardwareAsks ||
        now - node->lastHardwareAsk < kLocalHardwareAskSpacing || hardwareQueryRunning(node->deviceInfo.mac)) {
        return;
    }
    node->lastHardwareAsk = now;
    ++node->hardwareAsks;
    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(ThreadTypeGetDeviceHardwareInfo, 0);
    if (buf == nullptr) return;
    buf->inBuf = std::calloc(1, sizeof(threadGetDeviceHardwareInfoIn_t));
    if (buf->inBuf == nullptr) {
        TevWifiSDKFreeThreadShareBuf(buf);
        return;
    }
    auto* in = static_cast<threadGetDeviceHardwareInfoIn_t*>(buf->inBuf);
    std::snprintf(in->ip, sizeof(in->ip), "%s", node->ip);
    std::snprintf(in->mac, sizeof(in->mac), "%s", node->deviceInfo.mac);
    TEV_LOG_DEBUG_FROM(node->ip, "productKey of device<MAC:%s,IP:%s,did:%s> in session not confirmed, ask its hardware "
                       "information again (%d of %d)", node->deviceInfo.mac, node->ip, node->deviceInfo.did,
                       static_cast<int>(node->hardwareAsks), kLocalHardwareAsks);
    if (TevWifiSDKCreateThread(threadProcessGetHardwareFromLocalDevice, buf) != 0) {
        TEV_LOG_ERROR("TevWifiSDKCreateThread %s failed errno %d: %s", "threadProcessGetHardwareFromLocalDevice", errno,
                      strerror(errno));
        TevWifiSDKFreeThreadShareBuf(buf);
        return;
    }
    TevWifiSDKInsertThreadNode(buf);
}

// The module in session answered the hardware question asked again: its product is the session's.
void applySessionHardware(const threadGetDeviceHardwareInfoIn_t* in, const threadGetDeviceHardwareInfoOut_t* out) {
    localDeviceNode_t* node = TevWifiSDKGetLocalDeviceByMAC(in->mac);
    if (node == nullptr || node->fd < 1 || std::strncmp(node->ip, in->ip, sizeof(node->ip)) != 0) return;
    if (out == nullptr || out->errorCode != 0 || out->productKey[0] == '\0' || node->productConfirmed) return;
    node->productConfirmed = 1;
    if (std::strncmp(out->productKey, node->deviceInfo.productKey, sizeof(node->deviceInfo.productKey)) != 0) {
        TEV_LOG_ERROR_FROM(in->ip, "device<MAC:%s,IP:%s,did:%s> in session gives productKey %s, not %s", in->mac, in->ip,
                           node->deviceInfo.did, out->productKey, node->deviceInfo.productKey);
        std::snprintf(node->deviceInfo.productKey, sizeof(node->deviceInfo.productKey), "%s", out->productKey);
        if (links().insertProductFileNode) links().insertProductFileNode(node->deviceInfo.productKey);
    }
    TevWifiSDKLanIdentity().sessionFormed(
        node->deviceInfo.mac, TevWifiSDKLocalAddress(in->ip),
        TevLanMakeIdentity(node->deviceInfo.did, node->deviceInfo.productKey, node->deviceInfo.type));
}

// No contest this session's address does not win.
bool sessionWinsItsContest(const localDeviceNode_t* node) {
    bool fromCloud = false;
    const std::string held = TevWifiSDKHeldPasscode(node->deviceInfo.mac, node->deviceInfo.did, &fromCloud);
    return held.empty() ||
           TevWifiSDKLanIdentity().sessionMayStay(node->deviceInfo.mac, TevWifiSDKLocalAddress(node->ip), !fromCloud);
}

// An address that held the purifier's session in this run, heard again while another holds
// it, is asked for the passcode: if it gives it too, the two are a contest.
void askWhileInSession(localDeviceNode_t* node, time_t now, bool mayLogin) {
    const deviceInfo_t& d = node->deviceInfo;
    if (!mayLogin || now <= node->lastLoginAttempt || TevWifiSDKIsLoginThreadRunning(d.mac)) return;
    bool fromCloud = false;
    const std::string held = TevWifiSDKHeldPasscode(d.mac, d.did, &fromCloud);
    if (held.empty()) return;
    const lanProofPlan_t plan = TevWifiSDKLanIdentity().proofPlan(d.mac, !fromCloud);
    if (plan.ask == 0 || plan.ask == TevWifiSDKLocalAddress(node->ip)) return;
    newLoginLocalDevice(node, TevWifiSDKLocalAddressText(plan.ask), held, true);
}

// The rules of one record; true when the record left the table.
bool upkeepOne(localDeviceNode_t* node, time_t now, bool foreground, bool mayLogin) {
    tev::log::ChargeTo charge(payerOfRecord(node));
    deviceInfo_t& d = node->deviceInfo;
    if (node->subscriberCount == 0 && node->fd > 0) {
        TEV_LOG_DEBUG_FROM(node->ip, "no client subscribe local device<MAC:%s,IP:%s,did:%s,fd:%d>, so close it", d.mac,
                           node->ip, d.did, node->fd);
        int fd = node->fd;
        TevWifiSDKSetLocalDeviceSession(node, 0);
        TEV_CLOSE(fd);
        TevWifiSDKResetDeviceReader(node);
        d.status = DeviceStatusOnline;
        TevWifiSDKNotifyDeviceStatusChanged(&d, nullptr);
    } else if (node->subscriberCount > 0 && node->fd < 1) {
        int asking = 0;
        if (mayLogin && d.status == DeviceStatusOnline && !loginJobRuns(d.mac, &asking)) {
            // Asks go side by side, each on its own deadline; the login keeps the usual spacing.
            bool fromCloud = false, askOnly = false;
            const std::string passcode = TevWifiSDKHeldPasscode(d.mac, d.did, &fromCloud);
            std::string asked;
            for (int i = 0; i <= kLanParallelAsks; ++i) {
                const std::string target = loginTargetOf(node, passcode, !fromCloud, &askOnly);
                if (target.empty()) break;
                if (askOnly) {
                    if (asking >= kLanParallelAsks || target == asked) break;
                    newLoginLocalDevice(node, target, passcode, true);
                    asked = target;
                    ++asking;
                    continue;
                }
                // The asks still running are of addresses the plan no longer waits for.
                if (asked.empty() && now > node->lastLoginAttempt) newLoginLocalDevice(node, target, passcode);
                break;
            }
        }
    } else if (node->subscriberCount > 0 && node->fd > 0 && !peerGaveHeldPasscode(node)) {
        // A first contact made before the cloud's passcode was known, say: the peer is not
        // shown to be the purifier. The login goes to whoever gives the passcode.
        tev::log::ChargeTo own(tev::log::ownPayer());
        TEV_LOG_ERROR_FROM(node->ip, "device<MAC:%s,IP:%s,did:%s> in session did not give the passcode now held for "
                           "it, so end its session", d.mac, node->ip, d.did);
        TevWifiSDKLanIdentity().proofRefused(d.mac, TevWifiSDKLocalAddress(node->ip));
        std::memset(d.passcode, 0, sizeof(d.passcode));
        d.snSupport = -1;  // what that peer showed of serial numbers is not the purifier's
        TevWifiSDKProcessLocalDeviceStatusChanged(node, 0);
    } else if (node->subscriberCount > 0 && node->fd > 0 && !sessionWinsItsContest(node)) {
        // Another address gives what this one gave: the passcode cannot tell them apart, and the
        // neighbour table does not name this one. The daemon's own connection ends, not a datagram.
        tev::log::ChargeTo own(tev::log::ownPayer());
        TEV_LOG_ERROR_FROM(node->ip, "device<MAC:%s,IP:%s,did:%s> in session is contested by another address giving "
                           "its passcode, so end its session", d.mac, node->ip, d.did);
        // What it gave is no binding's passcode while nobody can tell who gave it.
        std::memset(d.passcode, 0, sizeof(d.passcode));
        d.snSupport = -1;
        TevWifiSDKProcessLocalDeviceStatusChanged(node, 0);
    } else if (node->subscriberCount > 0 && node->fd > 0) {
        askWhileInSession(node, now, mayLogin);
        if (foreground && now - node->lastKeepAliveTime >= kLocalKeepAliveInterval) {
            keepAliveWithLocalDeviceByFd(node);
        }
        if (foreground) askSessionHardware(node, now);
        // Unread bytes are a readable event, as in the loop's serving: the next pass reads them.
        // Not for a session held back for its client: what waits there is never read, and only
        // its growth counts as heard (held()).
        const bool heldBack = links().isDeviceDataHeld && links().isDeviceDataHeld(d.mac);
        if (now - node->lastRecvTime >= kLocalSessionSilence && !heldBack && sessionHasUnread(node)) {
            node->lastRecvTime = now;
        }
        if (now - node->lastRecvTime >= kLocalSessionSilence) {
            TEV_LOG_DEBUG_FROM(node->ip, "no data from device<MAC:%s,IP:%s,did:%s,fd:%d> within %ds, so close it",
                               d.mac, node->ip, d.did, node->fd, static_cast<int>(now - node->lastRecvTime));
            TevWifiSDKProcessLocalDeviceStatusChanged(node, 1);
            return true;
        }
    }
    if (d.status == DeviceStatusOnline && now - node->lastUDPTime >= kLocalUDPSilence) {
        TEV_LOG_ERROR_FROM(node->ip,
                           "not recv UDP data from device<MAC:%s,IP:%s,did:%s> within %ds,so remove the device node "
                           "from local device list",
                           d.mac, node->ip, d.did, static_cast<int>(now - node->lastUDPTime));
        TevWifiSDKProcessLocalDeviceStatusChanged(node, 1);
        return true;
    }
    return false;
}

}  // namespace

// The rules compare whole seconds, so between two ticks of the clock a record's outcome
// changes only when something it reads changes; those records are queued
// (TevWifiSDKMarkLocalDeviceUpkeep). The whole table is visited once a second, or when the
// foreground or network state changed, so a pass costs no more with many devices.
void TevWifiSDKAutoLoginLocalDevice(void) {
    // The pass's time, the one the identity book was ticked to: a rule read at a later second
    // than the book's clock would walk the table once at that second with stale memory.
    const time_t ticked = TevWifiSDKLanIdentity().passTime();
    time_t now = ticked != 0 ? ticked : TevWifiSDKLocalNow();
    bool foreground = call(links().isAnyClientForeground);
    bool mayLogin = foreground && !call(links().isNetDisabled) && call(links().isNetFree);
    int flags = (foreground ? 1 : 0) | (mayLogin ? 2 : 0);
    TevDaemonState& t = TevWifiSDKGetDaemonState();
    if (!t.upkeepWalked || now != t.lastUpkeepWalk || flags != t.lastUpkeepFlags) {
        t.upkeepWalked = 1;
        t.lastUpkeepWalk = now;
        t.lastUpkeepFlags = flags;
        t.localUpkeepQueue.clear();
        localDeviceNode_t* next = nullptr;
        for (localDeviceNode_t* node = TevWifiSDKGetLocalDeviceList(); node != nullptr; node = next) {
            next = node->next;
            node->upkeepPending = 0;
            upkeepOne(node, now, foreground, mayLogin);
        }
    } else if (!t.localUpkeepQueue.empty()) {
        std::vector<std::string> queue;
        queue.swap(t.localUpkeepQueue);
        for (const std::string& mac : queue) {
            localDeviceNode_t* node = TevWifiSDKGetLocalDeviceByMAC(mac.c_str());
            if (node == nullptr || !node->upkeepPending) continue;
            node->upkeepPending = 0;
            upkeepOne(node, now, foreground, mayLogin);
        }
    }
    TevWifiSDKReleaseDeletedLocalDevices();
}

void TevWifiSDKAddLocalDeviceFdsToSet(TevFdReadiness* ready) {
    if (ready == nullptr) return;
    TevWifiSDKForEachLocalSession([&](localDeviceNode_t* n) {
        if (n->fd < 1 || held(n)) return;
        ready->watch(n->fd);
    });
}

void TevWifiSDKProcessDataFromDevice(localDeviceNode_t* node, uint32_t len, const unsigned char* frame) {
    if (node == nullptr || frame == nullptr) return;
    lanPacketView_t view;
    const bool whole = TevWifiSDKViewPacket(frame, len, &view);
    // An answer to a client's request is the client's line; the rest the device's.
    TevLogChargeFrame charge(node->deviceInfo.mac, whole ? &view : nullptr, len);
    TEV_LOG_DATA_FROM(node->ip, frame, static_cast<int>(len), "recv %d bytes data from deviceFd %d",
                      static_cast<int>(len), node->fd);
    if (!whole) return;
    switch (view.head.cmd) {
        case LanCmdKeepAliveResp:
            node->lastRecvTime = TevWifiSDKLocalNow();
            TEV_LOG_DEBUG_FROM(node->ip, "keepalive with device<MAC:%s,IP:%s,did:%s,fd:%d> success",
                               node->deviceInfo.mac, node->ip, node->deviceInfo.did, node->fd);
            break;
        case LanCmdTransBusinessResp:
            if (links().recvBusiness) links().recvBusiness(node, view.payload, static_cast<uint32_t>(view.payloadLen));
            break;
        case LanCmdTransBusinessWithSN:
            if (links().transBusinessReq) links().transBusinessReq(node, view.payload, static_cast<uint32_t>(view.payloadLen));
            break;
        case LanCmdTransBusinessRespWithSN:
            processDeviceTransBusinessResp(node, view.payload, static_cast<uint32_t>(view.payloadLen));
            break;
        default: break;
    }
}

// Every session the loop's wait found readable is served once a pass, up to
// kLocalFramesPerPass frames each: a device early in the list that keeps its socket busy cannot
// starve the others, and a loud one costs one wait per batch of frames, not per frame.
// Readiness comes from the wait alone; no session costs a system call unless it is ready,
// and a batch ends at the first read that finds the socket empty.
void TevWifiSDKProcessLocalDevice(const TevFdReadiness* readySet) {
    if (readySet == nullptr) return;
    std::vector<std::pair<localDeviceNode_t*, int>> ready;
    TevWifiSDKForEachLocalSession([&](localDeviceNode_t* n) {
        if (n->fd >= 1 && readySet->readable(n->fd)) ready.emplace_back(n, n->fd);
    });
    for (auto& [node, fd] : ready) {
        // An earlier frame of this pass may have ended this session or its record.
        if (TevWifiSDKGetLocalDeviceByMAC(node->deviceInfo.mac) != node || node->fd != fd) continue;
        tev::log::ChargeTo charge(tev::log::devicePayer(node->deviceInfo.mac));
        node->lastRecvTime = TevWifiSDKLocalNow();
        const std::string mac = node->deviceInfo.mac;
        bool heard = false;
        for (int frames = 0; frames < kLocalFramesPerPass; ++frames) {
            int state = TevWifiSDKReadFromNonblockDevice(node);
            if (state < TEV_READ_CLOSED && !heard) {
                heard = true;
                TevWifiSDKLanIdentity().sessionHeard(node->deviceInfo.mac, TevWifiSDKLocalAddress(node->ip));
            }
            if (state == TEV_READ_COMPLETE) {
                TevWifiSDKIntakeCounts().sessionFrames.fetch_add(1, std::memory_order_relaxed);
                const unsigned char* frame = node->heapBuf != nullptr ? node->heapBuf : node->buf;
                TevWifiSDKProcessDataFromDevice(node, node->frameLen, frame);
                // The frame may have ended the session or its record, or filled what its
                // client may have waiting.
                if (TevWifiSDKGetLocalDeviceByMAC(mac.c_str()) != node || node->fd != fd || held(node)) break;
                continue;
            }
            if (state >= TEV_READ_CLOSED) {
                if (links().flushHeldReport) links().flushHeldReport(mac.c_str());
                TEV_LOG_ERROR_FROM(node->ip, "local device<MAC:%s,IP:%s,did:%s> fd %d error, so close it",
                                   node->deviceInfo.mac, node->ip, node->deviceInfo.did, node->fd);
                TevWifiSDKProcessLocalDeviceStatusChanged(node, 0);
            }
            break;
        }
        if (links().flushHeldReport) links().flushHeldReport(mac.c_str());
    }
}

namespace {

lanLinkVerdict_t linkVerdict(const threadLoginDeviceIn_t* in, const threadLoginDeviceOut_t* out) {
    if (out == nullptr || out->linkAddress[0] == '\0') return LanLinkUnknown;
    return strncasecmp(out->linkAddress, in->mac, sizeof(in->mac)) == 0 ? LanLinkIsMac : LanLinkOther;
}

// The passcode question alone: what the address answered, nothing more.
void applyAskOnly(const threadLoginDeviceIn_t* in, threadLoginDeviceOut_t* out) {
    const uint32_t addr = TevWifiSDKLocalAddress(in->ip);
    const lanProofAnswer_t answer = out == nullptr ? LanProofNoAnswer
                                    : out->gave    ? LanProofGave
                                    : out->refused ? LanProofOther
                                                   : LanProofNoAnswer;
    TevWifiSDKLanIdentity().proofAnswered(in->mac, addr, answer, linkVerdict(in, out));
    if (out != nullptr && out->fd >= 1) {
        TEV_CLOSE(out->fd);
        out->fd = 0;
    }
    TevWifiSDKMarkLocalDeviceUpkeep(TevWifiSDKGetLocalDeviceByMAC(in->mac));
}

}  // namespace

void TevWifiSDKProcessLoginDeviceThreadResult(threadShareBuf_t* buf) {
    if (buf == nullptr || buf->inBuf == nullptr) return;
    auto* in = static_cast<threadLoginDeviceIn_t*>(buf->inBuf);
    auto* out = static_cast<threadLoginDeviceOut_t*>(buf->outBuf);
    if (in->askOnly) {
        applyAskOnly(in, out);
        return;
    }
    double elapsed = elapsedSince(buf->startTime);
    char source[64];
    std::snprintf(source, sizeof(source), "%s+%s", in->mac, in->did);
    if (out == nullptr || out->fd < 1) {
        TEV_LOG_DEBUG_FROM(in->ip, "login device<MAC:%s,IP:%s,did:%s> failed, elapsed %.6fs", in->mac, in->ip, in->did,
                           elapsed);
        if (links().recordDeviceEvent) {
            links().recordDeviceEvent(out ? static_cast<int>(out->errorCode) : TEV_SDK_MEMORY_MALLOC_FAILED, source);
        }
        localDeviceNode_t* failed = TevWifiSDKGetLocalDeviceByMAC(in->mac);
        // An address that did not give the held passcode is not the purifier: the next proof
        // asks the others first.
        // One that failed to connect or did not answer refused nothing: it is asked again at the
        // usual spacing, the others first.
        if (in->passcode[0] != '\0') {
            TevWifiSDKLanIdentity().proofAnswered(in->mac, TevWifiSDKLocalAddress(in->ip),
                                                  out != nullptr && out->refused ? LanProofOther : LanProofNoAnswer,
                                                  linkVerdict(in, out));
        }
        // The next attempt may start once this worker is gone.
        TevWifiSDKMarkLocalDeviceUpkeep(failed);
        return;
    }
    localDeviceNode_t* node = TevWifiSDKGetLocalDeviceByMAC(in->mac);
    if (node == nullptr) {
        TEV_CLOSE(out->fd);
        TEV_LOG_ERROR_FROM(in->ip, "the device<MAC:%s,IP:%s,did:%s> is not exist in local any more", in->mac, in->ip,
                           in->did);
    } else {
        TEV_LOG_DEBUG_FROM(in->ip, "login device<MAC:%s,IP:%s,did:%s> success, elapsed %.6fs", in->mac, in->ip, in->did,
                           elapsed);
        if (node->subscriberCount == 0) {
            TEV_CLOSE(out->fd);
            TEV_LOG_ERROR_FROM(in->ip, "device<MAC:%s,IP:%s,did:%s> is not subscribed now, so quit this login result",
                               in->mac, in->ip, in->did);
        } else if (in->did[0] != '\0' && std::strncmp(in->did, node->deviceInfo.did, sizeof(in->did)) != 0) {
            TEV_CLOSE(out->fd);
            TEV_LOG_ERROR_FROM(
                in->ip,
                "device<MAC:%s,IP:%s,did:%s> is reseted to <MAC:%s,IP:%s,did:%s>, did changed, so quit this "
                "login result",
                in->mac, in->ip, in->did, node->deviceInfo.mac, node->ip, node->deviceInfo.did);
        } else if (const std::string held = TevWifiSDKHeldPasscode(node->deviceInfo.mac, node->deviceInfo.did);
                   !held.empty() && std::strncmp(held.c_str(), out->passcode, sizeof(out->passcode)) != 0) {
            // A passcode is held now that the peer did not give (the cloud's, known meanwhile).
            tev::log::ChargeTo own(tev::log::ownPayer());
            TEV_CLOSE(out->fd);
            TevWifiSDKLanIdentity().proofRefused(in->mac, TevWifiSDKLocalAddress(in->ip));
            TEV_LOG_ERROR_FROM(in->ip, "device<MAC:%s,IP:%s,did:%s> did not give the passcode now held for it, so quit "
                               "this login result", in->mac, in->ip, in->did);
        } else if (held.empty() && TevWifiSDKLanIdentity().loginTarget(in->mac) != TevWifiSDKLocalAddress(in->ip)) {
            // No proof to go by, and another address named the MAC while the worker ran: the
            // session may not be the module's.
            tev::log::ChargeTo own(tev::log::ownPayer());
            TEV_CLOSE(out->fd);
            TEV_LOG_ERROR_FROM(in->ip, "device<MAC:%s,IP:%s,did:%s> is no longer where a login may go, so quit this "
                               "login result", in->mac, in->ip, in->did);
        } else {
            if (node->fd > 0) {  // never leak a session socket
                int old = node->fd;
                TevWifiSDKSetLocalDeviceSession(node, 0);
                TEV_CLOSE(old);
            }
            // The session is with the address the worker connected to: the record keeps it
            // while the session lives, whatever datagrams claim meanwhile. Another peer than
            // the last session's is probed for serial numbers anew.
            if (std::strncmp(node->ip, in->ip, sizeof(node->ip)) != 0) node->deviceInfo.snSupport = -1;
            std::snprintf(node->ip, sizeof(node->ip), "%s", in->ip);
            node->heldLogged = 0;
            if (TevWifiSDKSetLocalDeviceSession(node, out->fd) != 0) {
                TEV_CLOSE(out->fd);
                out->fd = 0;
                if (links().dropDeviceEvents) links().dropDeviceEvents(source);
                TevWifiSDKMarkLocalDeviceUpkeep(node);
                return;
            }
            TevWifiSDKResetDeviceReader(node);
            node->deviceInfo.status = DeviceStatusControlled;
            node->lastRecvTime = TevWifiSDKLocalNow();
            // The passcode the peer gave when asked; from now on it is held for the MAC and did
            // (the cloud's, where one is bound, comes first).
            std::snprintf(node->deviceInfo.passcode, sizeof(node->deviceInfo.passcode), "%s", out->passcode);
            // Learned at an address the kernel names by the MAC, it is held for the run; else only
            // while that address is heard.
            const lanLinkVerdict_t link = linkVerdict(in, out);
            const uint32_t addr = TevWifiSDKLocalAddress(in->ip);
            if (in->passcode[0] != '\0') {
                TevWifiSDKLanIdentity().proofAnswered(node->deviceInfo.mac, addr, LanProofGave, link);
            } else {
                TevWifiSDKLanIdentity().linkSeen(node->deviceInfo.mac, addr, link);
            }
            TevWifiSDKLanIdentity().learnPasscode(node->deviceInfo.mac, node->deviceInfo.did, out->passcode, addr,
                                                  link == LanLinkIsMac);
            applySessionProduct(node, out->productKey, in->ip);
            TevWifiSDKLanIdentity().sessionFormed(
                node->deviceInfo.mac, TevWifiSDKLocalAddress(in->ip),
                TevLanMakeIdentity(node->deviceInfo.did, node->deviceInfo.productKey, node->deviceInfo.type));
            // A subscription without a did keeps matching by MAC: the login carries no did, so
            // only the cloud's binding names one for it.
            if (in->did[0] != '\0' && links().isBoundDevice && links().isBoundDevice(in->mac, in->did) &&
                links().fillSubscriptionDid) {
                links().fillSubscriptionDid(node->deviceInfo.mac, node->deviceInfo.did);
            }
            TevWifiSDKNotifyDeviceStatusChanged(&node->deviceInfo, nullptr);
            if (links().definedDataPoint && links().definedDataPoint(node->deviceInfo.productKey)) {
                std::vector<unsigned char> pkt;
                TevWifiSDKBuildStatusQuery(false, 0, pkt);
                writeToDevice(node, pkt);
            }
        }
    }
    if (links().dropDeviceEvents) links().dropDeviceEvents(source);
    TevWifiSDKMarkLocalDeviceUpkeep(node);
    out->fd = 0;  // the socket now belongs to the table (or is closed)
}

lanSessionProduct_t TevWifiSDKChooseSessionProduct(const char* moduleKey, const deviceInfo_t* cloud,
                                                   const lanIdentity_t* named, bool namedTwo, const char* recordKey,
                                                   int32_t recordType) {
    lanSessionProduct_t p{};
    p.type = recordType;
    const char* key = recordKey != nullptr ? recordKey : "";
    if (moduleKey != nullptr && moduleKey[0] != '\0') {
        key = moduleKey;
        p.confirmed = true;
    } else if (cloud != nullptr && cloud->productKey[0] != '\0') {
        key = cloud->productKey;
        p.type = cloud->type;
        p.confirmed = true;
    } else if (named != nullptr && named->productKey[0] != '\0' && !namedTwo) {
        key = named->productKey;
        p.type = named->type;
    }
    std::snprintf(p.productKey, sizeof(p.productKey), "%s", key);
    return p;
}

int TevWifiSDKSessionProductForWrite(localDeviceNode_t* node) {
    if (node == nullptr || node->productConfirmed) return 0;
    // A binding learned after the session formed names the product as one known at its login
    // would have: the session serves only a peer that gave the binding's passcode.
    deviceInfo_t cloud{};
    if (boundProduct(node, &cloud)) {
        const lanSessionProduct_t chosen =
            TevWifiSDKChooseSessionProduct(nullptr, &cloud, nullptr, false, node->deviceInfo.productKey,
                                           node->deviceInfo.type);
        node->deviceInfo.type = chosen.type;
        node->productConfirmed = 1;
        if (std::strncmp(chosen.productKey, node->deviceInfo.productKey, sizeof(chosen.productKey)) != 0) {
            std::snprintf(node->deviceInfo.productKey, sizeof(node->deviceInfo.productKey), "%s", chosen.productKey);
            if (links().insertProductFileNode) links().insertProductFileNode(node->deviceInfo.productKey);
        }
        return 0;
    }
    // Only the module's own answer or the cloud's binding say which layout a write takes: what
    // datagrams named is anyone's to name, and the book may have forgotten a MAC nobody holds.
    TEV_LOG_ERROR_FROM(node->ip, "productKey of device<MAC:%s,IP:%s,did:%s> in session is not confirmed: the module has "
                       "not told its own, so refuse the write", node->deviceInfo.mac, node->ip, node->deviceInfo.did);
    return TEV_SDK_DEVICE_NOT_READY;
}

std::string TevWifiSDKLoginAddressOf(const localDeviceNode_t* node) {
    if (node == nullptr) return std::string();
    LanIdentityBook& book = TevWifiSDKLanIdentity();
    bool fromCloud = false;
    const std::string held = TevWifiSDKHeldPasscode(node->deviceInfo.mac, node->deviceInfo.did, &fromCloud);
    if (held.empty()) return TevWifiSDKLocalAddressText(book.loginTarget(node->deviceInfo.mac));
    // Only an address the proof and the address rule name: one still to be asked is not yet.
    const lanProofPlan_t plan = book.proofPlan(node->deviceInfo.mac, !fromCloud);
    return TevWifiSDKLocalAddressText(plan.ask != 0 ? 0 : plan.login);
}

// --- information queries ---

int TevWifiSDKProcessGetDeviceHardwareInfo(int clientFd, int clientSn, const char* mac) {
    return startQuery(clientFd, clientSn, mac, 1037, ThreadTypeGetDeviceHardwareInfo,
                      sizeof(threadGetDeviceHardwareInfoIn_t), threadProcessGetHardwareFromLocalDevice,
                      "threadGetDeviceHardwareInfoIn_t", "threadProcessGetHardwareFromLocalDevice");
}

int TevWifiSDKProcessExitProductTestMode(int clientFd, int clientSn, const char* mac) {
    return startQuery(clientFd, clientSn, mac, 1039, ThreadTypeExitProductTestMode,
                      sizeof(threadExitProductTestModeIn_t), threadProcessExitProductTestMode,
                      "threadExitProductTestModeIn_t", "threadProcessExitProductTestMode");
}

void TevWifiSDKProcessGetDeviceHardwareInfoThreadResult(threadShareBuf_t* buf) {
    if (buf == nullptr || buf->inBuf == nullptr) return;
    auto* in = static_cast<threadGetDeviceHardwareInfoIn_t*>(buf->inBuf);
    auto* out = static_cast<threadGetDeviceHardwareInfoOut_t*>(buf->outBuf);
    if (in->daemonSN == 0) {
        applySessionHardware(in, out);
        return;
    }
    int clientFd = 0, clientSn = 0;
    if (!links().getSNRoute || !links().getSNRoute(in->daemonSN, &clientFd, &clientSn)) {
        TEV_LOG_ERROR("TevWifiSDKGetSNRouteNodeByDaemonSN failed");
    } else {
        int code = out == nullptr ? TEV_SDK_MEMORY_MALLOC_FAILED : static_cast<int>(out->errorCode);
        cJSON* obj = replyHead(1038, clientSn, code);
        if (obj != nullptr) {
            if (code == 0) {
                cJSON_AddItemToObject(obj, "wifiHardVersion", cJSON_CreateString(out->wifiHardVersion));
                cJSON_AddItemToObject(obj, "wifiSoftVersion", cJSON_CreateString(out->wifiSoftVersion));
                cJSON_AddItemToObject(obj, "mcuHardVersion", cJSON_CreateString(out->mcuHardVersion));
                cJSON_AddItemToObject(obj, "mcuSoftVersion", cJSON_CreateString(out->mcuSoftVersion));
                cJSON_AddItemToObject(obj, "wifiFirmwareId", cJSON_CreateString(out->wifiFirmwareId));
                cJSON_AddItemToObject(obj, "wifiFirmwareVer", cJSON_CreateString(out->wifiFirmwareVer));
                cJSON_AddItemToObject(obj, "productKey", cJSON_CreateString(out->productKey));
            }
            sendReply(clientFd, obj);
            cJSON_Delete(obj);
        }
        if (links().deleteSNNode) links().deleteSNNode(in->daemonSN);
    }
    TEV_LOG_DEBUG_FROM(in->ip, "get hardware info of device<MAC:%s,IP:%s> elapsed %.6fs", in->mac, in->ip,
                       elapsedSince(buf->startTime));
}

void TevWifiSDKProcessExitProductTestModeThreadResult(threadShareBuf_t* buf) {
    if (buf == nullptr || buf->inBuf == nullptr) return;
    auto* in = static_cast<threadExitProductTestModeIn_t*>(buf->inBuf);
    auto* out = static_cast<threadExitProductTestModeOut_t*>(buf->outBuf);
    int clientFd = 0, clientSn = 0;
    if (!links().getSNRoute || !links().getSNRoute(in->daemonSN, &clientFd, &clientSn)) {
        TEV_LOG_ERROR("TevWifiSDKGetSNRouteNodeByDaemonSN failed");
    } else {
        cJSON* obj = replyHead(1040, clientSn, out == nullptr ? TEV_SDK_MEMORY_MALLOC_FAILED
                                                              : static_cast<int>(out->errorCode));
        if (obj != nullptr) {
            sendReply(clientFd, obj);
            cJSON_Delete(obj);
        }
        if (links().deleteSNNode) links().deleteSNNode(in->daemonSN);
    }
    TEV_LOG_DEBUG_FROM(in->ip, "device<MAC:%s,IP:%s> exit product test mode elapsed %.6fs", in->mac, in->ip,
                       elapsedSince(buf->startTime));
}
