// The cloud MQTT session. Per pass of the loop, for every cloud connection record in order:
// without a connection, start an attempt when the back-off allows (gaps of more than 2, 4, 8
// and 1 s, cycling with a counter that is never reset) and the bound on running connect
// workers leaves room (records held back wait their turn); with one, keep the devices' topic
// subscriptions in step with the clients, poll controlled devices, send PINGREQ every 55 s
// and close after 120 s without a byte from the server. The connect itself (DNS, TCP,
// optional TLS, CONNECT/CONNACK) runs on a worker so the loop never blocks on the network.
#include "process/processRemote.h"

#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "coreData/clientNode.h"
#include "coreData/intakeCounts.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "process/pendingHandlers.h"
#include "process/processClientRequest.h"
#include "process/processDeviceRouting.h"
#include "process/processEvent.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevLogCharge.h"
#include "tool/TevSDKLog.h"
#include "tool/TevTlsTransport.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKTool.h"
#include "tool/localPacket.h"

namespace {

constexpr int kConnectTimeoutSec = 10;
constexpr uint16_t kKeepAliveSec = 60;
constexpr time_t kPingInterval = 55;
constexpr time_t kSilenceLimit = 120;
constexpr time_t kPollOnWifi = 59;   // poll when more than this has passed
constexpr time_t kPollOffWifi = 600;  // poll when at least this has passed
constexpr int kRemotePacketsPerPass = 64;

time_t now() { return TevWifiSDKLocalNow(); }


// -1: read the setting at first use, on the loop (an attempt's start) or by a test's setter.
std::atomic<int> gUseTLS{-1};

std::atomic<int (*)(unsigned char*, int)> gRandomSource{nullptr};
// A source that keeps failing ends the attempt after this many tries.
constexpr int kRandomTries = 8;

// When the bound on connect workers holds attempts back: logged when that starts and then at
// most once a minute while it lasts, not once a pass.
time_t gHeldLogTime = 0;
bool gHolding = false;

// TLS streams of the connections, by handle. The worker registers its stream before CONNECT
// (pending until the loop applies the result); a record's handle may later be freed by the
// cloud records module without passing here, so applied streams are swept against the
// handles records still hold once a pass. The lock is for the workers.
struct tlsEntry_t {
    tev::net::TlsStream* tls;
    bool pending;
};
std::mutex gTlsMutex;
std::map<remoteFd_t*, tlsEntry_t>& tlsStreams() {
    static auto* m = new std::map<remoteFd_t*, tlsEntry_t>();
    return *m;
}

void dropStream(tev::net::TlsStream* tls, bool shutdown) {
    if (tls == nullptr) return;
    if (shutdown) tls->shutdown();
    tls->releaseSocket();  // the socket is closed by whoever holds the handle
    delete tls;
}

tev::net::TlsStream* streamOf(remoteFd_t* h) {
    if (h == nullptr) return nullptr;
    std::lock_guard<std::mutex> lk(gTlsMutex);
    auto it = tlsStreams().find(h);
    return it == tlsStreams().end() ? nullptr : it->second.tls;
}

// Takes the handle's stream out of the table (nullptr when it has none).
tev::net::TlsStream* takeStream(remoteFd_t* h) {
    std::lock_guard<std::mutex> lk(gTlsMutex);
    auto it = tlsStreams().find(h);
    if (it == tlsStreams().end()) return nullptr;
    tev::net::TlsStream* tls = it->second.tls;
    tlsStreams().erase(it);
    return tls;
}

void sweepStreams() {
    std::lock_guard<std::mutex> lk(gTlsMutex);
    auto& m = tlsStreams();
    for (auto it = m.begin(); it != m.end();) {
        bool live = it->second.pending;
        for (remoteDeviceListNode_t* r = TevWifiSDKGetRemoteDeviceList(); r != nullptr && !live; r = r->next) {
            live = r->pRemoteFd == it->first;
        }
        if (live) {
            ++it;
        } else {
            dropStream(it->second.tls, false);
            it = m.erase(it);
        }
    }
}

// Closes a handle this module still owns (a failed attempt, a result that found no record,
// an abandoned job).
void closeOwnHandle(remoteFd_t* h) {
    if (h == nullptr) return;
    dropStream(takeStream(h), true);
    if (h->fd >= 1) TEV_CLOSE(h->fd);
    std::free(h);
}

bool isActive() {
    const systemInfo_t* i = TevWifiSDKGetSystemInfo();
    return TevWifiSDKIsAnyClientForeground() && i->internetReachable != 0;
}

bool onWifi() { return TevWifiSDKGetSystemInfo()->netFree != 0; }

mqttReaderFields_t readerOf(remoteDeviceListNode_t* r) {
    return mqttReaderFields_t{&r->readLen, &r->frameLen, &r->readState, r->buf, &r->heapBuf, &r->readAhead};
}

// ---- connect worker ----

uint32_t connectErrorCode(int e) {
    if (e == ETIMEDOUT) return TEV_SDK_CONNECTION_TIMEOUT;
    if (e == ECONNREFUSED) return TEV_SDK_CONNECTION_REFUSED;
    return TEV_SDK_CONNECTION_ERROR;
}

// Reads the 4-byte CONNACK (bounded by the socket's receive time-out).
int readConnAck(remoteFd_t* conn, tev::net::TlsStream* tls, unsigned char ack[4]) {
    size_t got = 0;
    while (got < 4) {
        long n = tls ? tls->read(ack + got, 4 - got) : recv(conn->fd, ack + got, 4 - got, 0);
        if (n < 0 && errno == EINTR && tls == nullptr) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<int>(got);
}

uint32_t connectRemote(const threadConnectRemoteIn_t* in, threadConnectRemoteOut_t* out, remoteFd_t* conn) {
    char ip[129] = "";
    TevWifiSDKGetIPByDomainUseCache(in->m2mDomain, ip);
    if (ip[0] == '\0') {
        TEV_LOG_ERROR("TevWifiSDKGetIPByDomainUseCache failed, m2mDomain:%s", in->m2mDomain);
        return TEV_SDK_DNS_FAILED;
    }
    TEV_COPY_FIELD(out->m2mIP, ip);
    int fd = TevWifiSDKConnectByIPPort(ip, static_cast<int>(in->m2mPort), kConnectTimeoutSec, __FILE__, __LINE__,
                                       __func__);
    if (fd < 0) {
        int e = errno;
        TEV_LOG_ERROR("TevWifiSDKConnectByIPPort<m2mDomain:%s,m2mIP:%s,m2mPort:%u> failed errno %d: %s",
                      in->m2mDomain, ip, in->m2mPort, e, strerror(e));
        return fd == -6 ? connectErrorCode(e) : static_cast<uint32_t>(TEV_SDK_CONNECTION_ERROR);
    }
    conn->fd = fd;
    tev::net::TlsStream* stream = nullptr;
    if (in->useTLS != 0) {
        std::string why;
        auto tls = tev::net::TlsStream::connect(fd, {in->m2mDomain, TevDaemonSettingsGetCAFile()}, &why);
        if (!tls) {
            conn->fd = 0;  // the stream closed it
            TEV_LOG_ERROR("TLS to M2M<m2mDomain:%s,m2mIP:%s,m2mPort:%u> failed: %s", in->m2mDomain, ip, in->m2mPort,
                          why.c_str());
            return TEV_SDK_CONNECTION_ERROR;
        }
        stream = tls.release();
        std::lock_guard<std::mutex> lk(gTlsMutex);
        tlsStreams()[conn] = tlsEntry_t{stream, true};
    }
    char clientID[33];
    if (!TevWifiSDKNewRemoteClientID(clientID)) {
        TEV_LOG_ERROR("RAND_bytes failed %d times, no client id for M2M<m2mDomain:%s,m2mIP:%s,m2mPort:%u>",
                      kRandomTries, in->m2mDomain, ip, in->m2mPort);
        return TEV_SDK_CONNECTION_ERROR;
    }
    TEV_COPY_FIELD(out->clientID, clientID);
    char user[70];
    std::snprintf(user, sizeof(user), "2$%s$%s", in->appID, in->uid);
    mqtt_session_init(&out->mqtt, clientID);
    mqtt_session_set_auth(&out->mqtt, user, in->token);
    mqtt_session_set_keepalive(&out->mqtt, kKeepAliveSec);
    out->mqtt.socketInfo = conn;
    out->mqtt.send = sendMQTTPacket;
    TEV_LOG_DEBUG("MQTT connect clientID:%s, appID:%s, uid:%s", clientID, in->appID, in->uid);
    if (mqtt_connect(&out->mqtt) != 1) {
        TEV_LOG_ERROR("mqtt_connect<m2mDomain:%s,m2mIP:%s,m2mPort:%u,remoteFd:%d> failed errno %d: %s", in->m2mDomain,
                      ip, in->m2mPort, fd, errno, strerror(errno));
        return TEV_SDK_CONNECTION_ERROR;
    }
    unsigned char ack[4] = {};
    int n = readConnAck(conn, stream, ack);
    if (n < 4) {
        TEV_LOG_ERROR("recv CONNACK<m2mDomain:%s,m2mIP:%s,m2mPort:%u,remoteFd:%d> got %d byte(s), errno %d: %s",
                      in->m2mDomain, ip, in->m2mPort, fd, n, errno, strerror(errno));
        return TEV_SDK_CONNECTION_ERROR;
    }
    if (ack[0] != MQTT_MSG_CONNACK) {
        TEV_LOG_DATA(ack, 4, "invalid CONNACK from M2M<m2mDomain:%s,m2mIP:%s,m2mPort:%u,remoteFd:%d>", in->m2mDomain,
                     ip, in->m2mPort, fd);
        return TEV_SDK_CONNECTION_ERROR;
    }
    if (ack[3] != 0) {
        TEV_LOG_ERROR("M2M<m2mDomain:%s,m2mIP:%s,m2mPort:%u> refused the connection, return code %d", in->m2mDomain, ip,
                      in->m2mPort, ack[3]);
        return TEV_SDK_TOKEN_INVALID;
    }
    if (TevWifiSDKSetNonblock(fd) != 0) {
        TEV_LOG_ERROR("TevWifiSDKSetNonblock remoteFd %d failed errno %d: %s", fd, errno, strerror(errno));
        return TEV_SDK_SET_SOCKET_NON_BLOCK_FAILED;
    }
    return 0;
}

int compareJob(const char* token, const char* host, const threadConnectRemoteIn_t* in) {
    int c = std::strncmp(token, in->token, sizeof(in->token));
    return c != 0 ? c : std::strncmp(host, in->m2mDomain, sizeof(in->m2mDomain));
}

// The inputs of the connect jobs still listed (running, or finished and not yet applied),
// sorted by token and host for the look-ups of a pass.
std::vector<const threadConnectRemoteIn_t*> listedConnectJobs() {
    std::vector<const threadConnectRemoteIn_t*> jobs;
    for (threadNode_t* n = TevWifiSDKGetThreadNodeList(); n != nullptr; n = n->next) {
        threadShareBuf_t* b = n->threadShareBuf;
        if (n->isDone || b == nullptr || b->threadType != ThreadTypeConnetM2M || b->inBuf == nullptr) continue;
        jobs.push_back(static_cast<const threadConnectRemoteIn_t*>(b->inBuf));
    }
    std::sort(jobs.begin(), jobs.end(), [](const threadConnectRemoteIn_t* a, const threadConnectRemoteIn_t* b) {
        return compareJob(a->token, a->m2mDomain, b) < 0;
    });
    return jobs;
}

bool hasListedJob(const std::vector<const threadConnectRemoteIn_t*>& jobs, const remoteDeviceListNode_t* r) {
    auto it = std::lower_bound(jobs.begin(), jobs.end(), r, [](const threadConnectRemoteIn_t* in,
                                                               const remoteDeviceListNode_t* rec) {
        return compareJob(rec->token, rec->m2mDomain, in) > 0;
    });
    return it != jobs.end() && compareJob(r->token, r->m2mDomain, *it) == 0;
}

// Starts one attempt for the record (the caller has checked that no job of its token and host
// is listed and that the bound leaves room).
void newConnectRemote(remoteDeviceListNode_t* r, bool useTLS) {
    r->attemptCount++;
    r->lastConnectTime = now();
    threadShareBuf_t* buf = TevWifiSDKNewThreadShareBuf(ThreadTypeConnetM2M, sizeof(threadConnectRemoteIn_t));
    if (buf == nullptr) return;  // logged by the allocator
    auto* in = static_cast<threadConnectRemoteIn_t*>(buf->inBuf);
    in->m2mPort = static_cast<uint32_t>(r->m2mPort);
    TEV_COPY_FIELD(in->uid, r->uid);
    TEV_COPY_FIELD(in->token, r->token);
    TEV_COPY_FIELD(in->appID, r->appID);
    TEV_COPY_FIELD(in->m2mDomain, r->m2mDomain);
    in->useTLS = useTLS ? 1 : 0;
    if (TevWifiSDKCreateWorkerThread(threadProcessConnectRemote, buf) != 0) {
        TEV_LOG_ERROR("TevWifiSDKCreateThread threadProcessConnectRemote failed errno %d: %s", errno, strerror(errno));
        TevWifiSDKFreeThreadShareBuf(buf);
        return;
    }
    TevWifiSDKInsertThreadNode(buf);
}

// Starts the attempts that are due, at most as many as the bound on running connect workers
// leaves room for. Records held back keep their back-off state and go first next time: the
// one whose last attempt lies furthest back (a new record's never) wins a free place, so a few
// records that keep failing cannot take every place from the others.
void startDueAttempts(const std::vector<remoteDeviceListNode_t*>& due) {
    if (due.empty()) {
        gHolding = false;
        return;
    }
    std::vector<const threadConnectRemoteIn_t*> listed = listedConnectJobs();
    int room = TevDaemonSettingsGetM2MConnectMax() - static_cast<int>(listed.size());
    std::vector<remoteDeviceListNode_t*> waiting;
    waiting.reserve(due.size());
    for (remoteDeviceListNode_t* r : due) {
        if (!hasListedJob(listed, r)) waiting.push_back(r);
    }
    if (room > 0 && static_cast<std::size_t>(room) < waiting.size()) {
        std::partial_sort(waiting.begin(), waiting.begin() + room, waiting.end(),
                          [](const remoteDeviceListNode_t* a, const remoteDeviceListNode_t* b) {
                              return a->lastConnectTime < b->lastConnectTime;
                          });
    }
    std::size_t start = room > 0 ? std::min(waiting.size(), static_cast<std::size_t>(room)) : 0;
    bool useTLS = start > 0 && TevWifiSDKRemoteUsesTLS();
    for (std::size_t i = 0; i < start; ++i) newConnectRemote(waiting[i], useTLS);
    std::size_t held = waiting.size() - start;
    if (held == 0) {
        gHolding = false;
        return;
    }
    if (!gHolding || now() - gHeldLogTime >= 60) {
        TEV_LOG_ERROR("M2M connect workers at their bound of %d, %d connection attempt(s) wait their turn",
                      TevDaemonSettingsGetM2MConnectMax(), static_cast<int>(held));
        gHeldLogTime = now();
    }
    gHolding = true;
}

// ---- upkeep ----

// On the LAN only as itself (a record with its MAC and did, not one of a MAC carrying its did)
// and only while that record's session controls it: a record merely announced, by the module
// or by anyone naming it, leaves the cloud path open.
bool isLocal(const remoteDeviceNode_t* d) {
    return TevWifiSDKLocalDeviceIsLocal(TevWifiSDKGetLocalDeviceOfRemote(&d->deviceInfo));
}

void subscribeDevice(remoteDeviceListNode_t* r, remoteDeviceNode_t* d) {
    char topic[kRemoteTopicSize];
    uint16_t id = 0;
    TevWifiSDKRemoteDeviceTopic(d->deviceInfo.did, topic);
    if (mqtt_subscribe(&r->mqtt, topic, &id) != 1) {
        TEV_LOG_ERROR("MQTT subscribe topic %s failed", topic);
        return;
    }
    TEV_LOG_DEBUG("MQTT subscribe topic %s, msgID %u", topic, id);
    TevWifiSDKRemoteDeviceToClientTopic(d->deviceInfo.did, r->clientID, topic);
    if (mqtt_subscribe(&r->mqtt, topic, &id) != 1) {
        TEV_LOG_ERROR("MQTT subscribe topic %s failed", topic);
        return;
    }
    TEV_LOG_DEBUG("MQTT subscribe topic %s, msgID %u", topic, id);
    r->lastRecvTime = now();
    d->isMQTTSubscribed = 1;
}

void unsubscribeDevice(remoteDeviceListNode_t* r, remoteDeviceNode_t* d) {
    char topic[kRemoteTopicSize];
    uint16_t id = 0;
    TevWifiSDKRemoteDeviceTopic(d->deviceInfo.did, topic);
    if (mqtt_unsubscribe(&r->mqtt, topic, &id) != 1) {
        TEV_LOG_ERROR("MQTT unsubscribe topic %s failed", topic);
        return;
    }
    TEV_LOG_DEBUG("MQTT unsubscribe topic %s, msgID %u", topic, id);
    TevWifiSDKRemoteDeviceToClientTopic(d->deviceInfo.did, r->clientID, topic);
    if (mqtt_unsubscribe(&r->mqtt, topic, &id) != 1) return;
    TEV_LOG_DEBUG("MQTT unsubscribe topic %s, msgID %u", topic, id);
    r->lastRecvTime = now();
    d->isMQTTSubscribed = 0;
    if (d->deviceInfo.status == DeviceStatusControlled) {
        d->deviceInfo.status = DeviceStatusOnline;
        // Taken over by its LAN session, it stays controlled for the clients: no "online" between.
        if (!isLocal(d)) TevWifiSDKNotifyDeviceStatusChanged(&d->deviceInfo, r->token);
    }
}

void pollIfDue(remoteDeviceListNode_t* r, remoteDeviceNode_t* d) {
    // One reading of the clock: the next poll counts from when this one was due, not from a
    // later second the send may have ended in.
    const time_t at = now();
    time_t since = at - d->lastStatusPollTime;
    bool due = onWifi() ? since > kPollOnWifi : since >= kPollOffWifi;
    if (!due || !TevWifiSDKDefinedDataPoint(d->deviceInfo.productKey)) return;
    TevWifiSDKProcessGetRemoteDeviceStatusReqInDaemon(r, d);
    d->lastStatusPollTime = at;
}

void deviceUpkeep(remoteDeviceListNode_t* r, bool active) {
    for (remoteDeviceNode_t* d = r->deviceList; d != nullptr && r->pRemoteFd != nullptr; d = d->next) {
        // Each device's subscriptions and polls are its own lines, as its answers are: a home
        // of many cannot run one call site out of its budget.
        tev::log::ChargeTo charge(tev::log::devicePayer(d->deviceInfo.mac));
        bool local = isLocal(d);
        if (active && !d->isDisabled && !local && d->subscriberCount >= 1) {
            if (!d->isMQTTSubscribed) {
                subscribeDevice(r, d);
            } else if (d->deviceInfo.status == DeviceStatusOnline) {
                d->deviceInfo.status = DeviceStatusControlled;
                d->lastStatusPollTime = 0;
                TevWifiSDKNotifyDeviceStatusChanged(&d->deviceInfo, r->token);
            } else if (d->deviceInfo.status == DeviceStatusControlled) {
                pollIfDue(r, d);
            }
        } else if ((local || d->subscriberCount < 1) && d->isMQTTSubscribed) {
            unsubscribeDevice(r, d);
        }
    }
}

// Closes the record's connection and asks the cloud for the token's bound list again.
void closeAndRefetch(remoteDeviceListNode_t* r) {
    TevWifiSDKSetControlledRemoteDeviceToOnline(r);
    clientNode_t* c = TevWifiSDKGetClientNodeByToken(r->token);
    if (c != nullptr) TevWifiSDKGetBoundDeviceList(&c->cloudServiceInfo, r->token, r->uid, r->appID);
}

void keepAliveAndSilence(remoteDeviceListNode_t* r, bool active) {
    int fd = r->pRemoteFd->fd;
    if (active && now() - r->lastPingTime >= kPingInterval) {
        r->lastPingTime = now();
        mqtt_ping(&r->mqtt);
        TEV_LOG_DEBUG("send PINGREQ to remote<m2mDomain:%s,m2mIP:%s,m2mPort:%d,remoteFd:%d>", r->m2mDomain, r->m2mIP,
                      r->m2mPort, fd);
    }
    if (now() - r->lastRecvTime >= kSilenceLimit) {
        TEV_LOG_ERROR("not recv data from remote<m2mDomain:%s,m2mIP:%s,m2mPort:%d,remoteFd:%d> within %ds,so close the "
                      "socket with M2M and set the controlled remote to online",
                      r->m2mDomain, r->m2mIP, r->m2mPort, fd, static_cast<int>(kSilenceLimit));
        closeAndRefetch(r);
    }
}

// Sends DISCONNECT before the cloud records module closes a connection.
void disconnectRemote(remoteDeviceListNode_t* r) {
    if (r == nullptr || r->pRemoteFd == nullptr) return;
    mqtt_disconnect(&r->mqtt);
    dropStream(takeStream(r->pRemoteFd), true);
}

// ---- receiving ----

// The user's device a PUBLISH is for, by its topic's did; null for any other topic.
remoteDeviceNode_t* deviceOfPublish(remoteDeviceListNode_t* r, const mqttPublishView_t& v) {
    char did[23] = "";
    const char prefix[] = "dev2app/";
    if (v.topicLen > 8 && std::memcmp(v.topic, prefix, 8) == 0) {
        // The did ends at the next '/' (the device-to-client topic) or the topic's end.
        size_t n = 0;
        while (8 + n < v.topicLen && v.topic[8 + n] != '/' && n < sizeof(did) - 1) {
            did[n] = static_cast<char>(v.topic[8 + n]);
            ++n;
        }
        did[n] = '\0';
    }
    return did[0] ? TevWifiSDKGetRemoteDeviceInList(did, r) : nullptr;
}

// The MAC of the user's device a packet from the broker is for (null: the pool pays for it),
// and the device's packet it carries (whole: an answer a client may be owed).
const char* payerMacOfPacket(remoteDeviceListNode_t* r, const unsigned char* pkt, size_t len, lanPacketView_t* inner,
                             bool* whole) {
    *whole = false;
    mqttPublishView_t v{};
    if (len < 1 || (pkt[0] & 0xF0) != MQTT_MSG_PUBLISH || !mqttParsePublish(pkt, len, &v)) return nullptr;
    remoteDeviceNode_t* d = deviceOfPublish(r, v);
    if (d == nullptr) return nullptr;
    *whole = v.payloadLen > 0 && TevWifiSDKViewPacket(v.payload, v.payloadLen, inner);
    return d->deviceInfo.mac;
}

void processMQTTPublish(remoteDeviceListNode_t* r, const unsigned char* pkt, size_t len) {
    mqttPublishView_t v{};
    if (!mqttParsePublish(pkt, len, &v)) {
        TEV_LOG_ERROR("drop malformed PUBLISH of %d bytes from remote<m2mDomain:%s,m2mIP:%s,port:%d>",
                      static_cast<int>(len), r->m2mDomain, r->m2mIP, r->m2mPort);
        return;
    }
    if (v.payloadLen == 0) return;
    remoteDeviceNode_t* d = deviceOfPublish(r, v);
    if (d == nullptr) {
        TEV_LOG_DEBUG("no remote device of topic %.*s in the list of remote<m2mDomain:%s>", static_cast<int>(v.topicLen),
                      reinterpret_cast<const char*>(v.topic), r->m2mDomain);
        return;
    }
    lanPacketView_t p{};
    if (!TevWifiSDKViewPacket(v.payload, v.payloadLen, &p)) {
        TEV_LOG_ERROR("drop PUBLISH from remote device<MAC:%s,did:%s>: its packet does not fit its %d bytes",
                      d->deviceInfo.mac, d->deviceInfo.did, static_cast<int>(v.payloadLen));
        return;
    }
    uint32_t p0Len = static_cast<uint32_t>(p.payloadLen);
    switch (p.head.cmd) {
        case LanCmdTransBusinessResp:
            if (d->deviceInfo.snSupport == -1) {
                TevWifiSDKProcessGetRemoteDeviceStatusReqWithSNInDaemon(r, d);
                d->deviceInfo.snSupport = 0;
            }
            if (p0Len > 0) TevWifiSDKProcessRecvBusinessFromRemoteDev(r, d, p.payload, p0Len);
            break;
        case LanCmdDeviceOnlineStatus:
            TevWifiSDKProcessRemoteDevOnlineStatusChanged(r, d, p.payload, p0Len);
            break;
        case LanCmdTransBusinessWithSN:
        case LanCmdTransBusinessRespWithSN:
            if (d->deviceInfo.snSupport < 1) {
                d->deviceInfo.snSupport = 1;
                TEV_LOG_DEBUG("check remote device<MAC:%s,did:%s> support SN success", d->deviceInfo.mac,
                              d->deviceInfo.did);
            }
            if (p0Len == 0) break;
            if (p.head.cmd == LanCmdTransBusinessWithSN) {
                TevWifiSDKProcessTransBusinessReqFromRemoteDev(r, d, p.payload, p0Len);
            } else {
                TevWifiSDKProcessTransBusinessRespFromDev(0, &d->deviceInfo, p.payload, p0Len);
            }
            break;
        default:
            TEV_LOG_DEBUG("Unsupported P0 cmd 0x%04x from remote<m2mDomain:%s,m2mIP:%s,port:%d,remoteFd:%d>", p.head.cmd,
                          r->m2mDomain, r->m2mIP, r->m2mPort, r->pRemoteFd ? r->pRemoteFd->fd : -1);
            break;
    }
}

long tlsRead(void* ctx, void* buf, size_t len) { return static_cast<tev::net::TlsStream*>(ctx)->readNonblock(buf, len); }

bool hasPendingTLS() {
    std::lock_guard<std::mutex> lk(gTlsMutex);
    for (const auto& [h, e] : tlsStreams()) {
        if (!e.pending && e.tls->pending() > 0) return true;
    }
    return false;
}

// Bytes a connection holds that its socket's readiness does not show: read ahead, or
// decrypted and not yet taken.
bool holdsUnread(remoteDeviceListNode_t* r, tev::net::TlsStream* tls) {
    return mqttReaderHasAhead(readerOf(r)) || (tls != nullptr && tls->pending() > 0);
}

// Always readable while it holds its byte: makes the loop's wait return at once when a TLS
// stream holds decrypted bytes that the wait cannot see.
int wakeFd() {
    static int fds[2] = {-1, -1};
    if (fds[0] < 0) {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
        char b = 1;
        if (write(fds[1], &b, 1) != 1) return -1;
    }
    return fds[0];
}

}  // namespace

// ---- public ----

void TevWifiSDKRemoteDeviceTopic(const char* did, char topic[kRemoteTopicSize]) {
    std::snprintf(topic, kRemoteTopicSize, "dev2app/%s", did ? did : "");
}

void TevWifiSDKRemoteDeviceToClientTopic(const char* did, const char* clientID, char topic[kRemoteTopicSize]) {
    std::snprintf(topic, kRemoteTopicSize, "dev2app/%s/%s", did ? did : "", clientID ? clientID : "");
}

void TevWifiSDKRemoteRequestTopic(const char* did, const char* clientID, char topic[kRemoteTopicSize]) {
    std::snprintf(topic, kRemoteTopicSize, "app2dev/%s/%s", did ? did : "", clientID ? clientID : "");
}

bool TevWifiSDKRemoteUsesTLS() {
    int v = gUseTLS.load();
    if (v < 0) {
        const char* e = std::getenv("TEV_M2M_TLS");
        int read = (e != nullptr && std::strcmp(e, "1") == 0) ? 1 : 0;
        v = gUseTLS.compare_exchange_strong(v, read) ? read : gUseTLS.load();
    }
    return v == 1;
}

void TevWifiSDKSetRemoteUsesTLS(bool on) { gUseTLS = on ? 1 : 0; }

void TevWifiSDKSetRemoteRandomSource(int (*source)(unsigned char* buf, int num)) { gRandomSource = source; }

bool TevWifiSDKNewRemoteClientID(char out[32 + 1]) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    int (*source)(unsigned char*, int) = gRandomSource.load();
    if (source == nullptr) source = RAND_bytes;
    std::memcpy(out, "usr", 3);
    int n = 0;
    // 32 bytes give 20 accepted ones but with a vanishing chance; a failed or short draw is
    // repeated a bounded number of times.
    for (int tries = 0; n < 20 && tries < kRandomTries; ++tries) {
        unsigned char b[32];
        if (source(b, sizeof(b)) != 1) continue;
        for (unsigned char c : b) {
            // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
            if (c >= 248 || n >= 20) continue;
            out[3 + n++] = kAlphabet[c % 62];
        }
    }
    if (n < 20) {
        out[0] = '\0';
        return false;
    }
    out[23] = '\0';
    return true;
}

int sendMQTTPacket(void* socketInfo, const void* buf, unsigned int count) {
    auto* conn = static_cast<remoteFd_t*>(socketInfo);
    if (conn == nullptr || buf == nullptr) return -1;
    if (tev::net::TlsStream* tls = streamOf(conn)) return tls->writeAll(buf, count) ? static_cast<int>(count) : -1;
    return static_cast<int>(send(conn->fd, buf, count, MSG_NOSIGNAL));
}

void* threadProcessConnectRemote(void* arg) {
    signal(SIGPIPE, SIG_IGN);
    auto* buf = static_cast<threadShareBuf_t*>(arg);
    auto* in = static_cast<threadConnectRemoteIn_t*>(buf->inBuf);
    TEV_LOG_DEBUG("start thread success, %s", "ThreadTypeConnetM2M");
    auto* out = static_cast<threadConnectRemoteOut_t*>(std::calloc(1, sizeof(threadConnectRemoteOut_t)));
    bool failed = true;
    if (out == nullptr) {
        TEV_LOG_ERROR("malloc %d bytes space failed errno %d: %s", static_cast<int>(sizeof(threadConnectRemoteOut_t)),
                      errno, strerror(errno));
    } else {
        auto* conn = static_cast<remoteFd_t*>(std::calloc(1, sizeof(remoteFd_t)));
        if (conn == nullptr) {
            TEV_LOG_ERROR("malloc %d bytes space failed errno %d: %s", static_cast<int>(sizeof(remoteFd_t)), errno,
                          strerror(errno));
            out->errorCode = TEV_SDK_MEMORY_MALLOC_FAILED;
        } else {
            // A stream left under this address by a handle freed elsewhere is stale.
            dropStream(takeStream(conn), false);
            out->errorCode = connectRemote(in, out, conn);
            if (out->errorCode == 0) {
                out->pRemoteFd = conn;
                failed = false;
            } else {
                closeOwnHandle(conn);
            }
        }
        buf->outBuf = out;
    }
    TEV_LOG_DEBUG("exit thread success, %s", "ThreadTypeConnetM2M");
    // After a failure the job stays listed one more second, holding back the next attempt.
    if (failed && buf->isRunning.load(std::memory_order_acquire) == 1) TevWifiSDKSleepMs(1000);
    if (!TevWifiSDKThreadGiveBack(buf)) {
        // The loop gave the job up: it is ours to free, connection included.
        if (out != nullptr) {
            closeOwnHandle(out->pRemoteFd);
            out->pRemoteFd = nullptr;
        }
        TevWifiSDKFreeThreadShareBuf(buf);
    }
    tev::net::releaseThreadState();
    return nullptr;
}

void TevWifiSDKProcessConnectRemoteThreadResult(threadShareBuf_t* buf) {
    if (buf == nullptr || buf->inBuf == nullptr) return;
    auto* in = static_cast<threadConnectRemoteIn_t*>(buf->inBuf);
    auto* out = static_cast<threadConnectRemoteOut_t*>(buf->outBuf);
    struct timeval end;
    TevWifiSDKGetTimeOfDay(&end);
    double elapsed = TevWifiSDKElapsedSeconds(buf->startTime.tv_sec, buf->startTime.tv_usec, end.tv_sec, end.tv_usec);
    if (out == nullptr) {
        TEV_LOG_ERROR("threadShareBuf->outBuf is NULL, connect M2M<m2mDomain:%s> result dropped", in->m2mDomain);
        return;
    }
    if (out->pRemoteFd == nullptr) {
        int code = out->errorCode != 0 ? static_cast<int>(out->errorCode) : TEV_SDK_MEMORY_MALLOC_FAILED;
        TEV_LOG_ERROR("connect to M2M<m2mDomain:%s,m2mIP:%s,m2mPort:%u> failed, errorCode %d, elapsed %.6fs",
                      in->m2mDomain, out->m2mIP, in->m2mPort, code, elapsed);
        TevWifiSDKInsertEventOfM2M(in->m2mDomain, code);
        return;
    }
    remoteDeviceListNode_t* r = TevWifiSDKGetRemoteListNode(in->token, in->m2mDomain);
    if (r == nullptr || r->pRemoteFd != nullptr) {
        TEV_LOG_ERROR("no cloud list of M2M<m2mDomain:%s> waits for this connection, close it", in->m2mDomain);
        mqtt_disconnect(&out->mqtt);
        closeOwnHandle(out->pRemoteFd);
        out->pRemoteFd = nullptr;
        return;
    }
    r->lastRecvTime = now();
    TEV_COPY_FIELD(r->clientID, out->clientID);
    r->mqtt = out->mqtt;
    TEV_COPY_FIELD(r->m2mIP, out->m2mIP);
    mqttReaderReset(readerOf(r));
    r->pRemoteFd = out->pRemoteFd;
    {
        std::lock_guard<std::mutex> lk(gTlsMutex);
        auto it = tlsStreams().find(r->pRemoteFd);
        if (it != tlsStreams().end()) it->second.pending = false;
    }
    out->pRemoteFd = nullptr;
    TevWifiSDKDeleteEventOfM2M(in->m2mDomain);
    TEV_LOG_DEBUG("connect to M2M<m2mDomain:%s,m2mIP:%s,m2mPort:%d,remoteFd:%d> success, elapsed %.6fs", r->m2mDomain,
                  r->m2mIP, r->m2mPort, r->pRemoteFd->fd, elapsed);
}

void TevWifiSDKAutoConnectRemote() {
    sweepStreams();
    bool active = isActive();
    std::vector<remoteDeviceListNode_t*> due;
    for (remoteDeviceListNode_t* r = TevWifiSDKGetRemoteDeviceList(); r != nullptr; r = r->next) {
        if (r->pRemoteFd == nullptr) {
            time_t gap = static_cast<time_t>(1) << (r->attemptCount % 4);
            if (active && now() - r->lastConnectTime > gap) due.push_back(r);
            continue;
        }
        deviceUpkeep(r, active);
        if (r->pRemoteFd != nullptr) keepAliveAndSilence(r, active);
    }
    startDueAttempts(due);
}

int TevWifiSDKRunningRemoteConnectJobs() { return static_cast<int>(listedConnectJobs().size()); }

int TevWifiSDKReadFromNonblockRemote(remoteDeviceListNode_t* record) {
    if (record == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, deviceListNode %p", static_cast<void*>(record));
        return TEV_READ_BAD_ARGUMENT;
    }
    if (record->pRemoteFd == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, pRemoteFd %p", static_cast<void*>(record->pRemoteFd));
        return TEV_READ_BAD_ARGUMENT;
    }
    tev::net::TlsStream* tls = streamOf(record->pRemoteFd);
    return TevWifiSDKReadMQTTPacket(record->pRemoteFd->fd, readerOf(record), tls ? tlsRead : nullptr, tls);
}

void TevWifiSDKProcessDataFromRemote(remoteDeviceListNode_t* r) {
    if (r == nullptr || r->readState != TEV_READ_COMPLETE) return;
    const unsigned char* pkt = mqttReaderPacket(readerOf(r));
    size_t len = static_cast<size_t>(r->frameLen);
    int fd = r->pRemoteFd ? r->pRemoteFd->fd : -1;
    // The broker relays anyone's messages: only those of the user's devices pay as them. What
    // else it sends (SUBACK, UNSUBACK, PINGRESP) answers the daemon's own requests.
    lanPacketView_t inner{};
    bool whole = false;
    const char* mac = payerMacOfPacket(r, pkt, len, &inner, &whole);
    char payerMac[sizeof(remoteDeviceNode_t::deviceInfo.mac)] = "";
    if (mac != nullptr) std::snprintf(payerMac, sizeof(payerMac), "%s", mac);  // the record may go meanwhile
    tev::log::ChargeTo own(tev::log::ownPayer());
    std::optional<TevLogChargeFrame> charge;
    if ((pkt[0] & 0xF0) == MQTT_MSG_PUBLISH) charge.emplace(mac != nullptr ? payerMac : nullptr, whole ? &inner : nullptr, 0);
    TEV_LOG_DATA(pkt, static_cast<int>(len), "MQTT recv %d bytes data from remoteFd %d", static_cast<int>(len), fd);
    switch (pkt[0] & 0xF0) {
        case MQTT_MSG_PUBLISH: processMQTTPublish(r, pkt, len); break;
        case MQTT_MSG_SUBACK:
            TEV_LOG_DEBUG("recv SUBACK of msgID %u from remoteFd %d", mqtt_get_msg_id(pkt, len), fd);
            break;
        case MQTT_MSG_UNSUBACK:
            TEV_LOG_DEBUG("recv UNSUBACK of msgID %u from remoteFd %d", mqtt_get_msg_id(pkt, len), fd);
            break;
        case MQTT_MSG_PINGRESP: TEV_LOG_DEBUG("recv PINGRESP from remoteFd %d", fd); break;
        default: break;
    }
}

void TevWifiSDKProcessRemote(const TevFdReadiness* set) {
    for (remoteDeviceListNode_t* r = TevWifiSDKGetRemoteDeviceList(); r != nullptr; r = r->next) {
        if (r->pRemoteFd == nullptr) continue;
        tev::net::TlsStream* tls = streamOf(r->pRemoteFd);
        const int fd = r->pRemoteFd->fd;
        const bool ready = set != nullptr ? set->readable(fd) : TevWifiSDKIsFdReadable(fd);
        if (!holdsUnread(r, tls) && !ready) continue;
        r->lastRecvTime = now();
        remoteFd_t* handle = r->pRemoteFd;
        // A batch of packets a pass: the link carries every remote device, and a loud one must
        // not make each of its packets wait for a whole pass. The batch ends at the first read
        // that finds nothing more.
        for (int packets = 0; packets < kRemotePacketsPerPass && r->pRemoteFd == handle; ++packets) {
            int state = TevWifiSDKReadFromNonblockRemote(r);
            if (state == TEV_READ_COMPLETE) {
                TevWifiSDKIntakeCounts().brokerPackets.fetch_add(1, std::memory_order_relaxed);
                TevWifiSDKProcessDataFromRemote(r);
                continue;
            }
            if (state == TEV_READ_CLOSED || state == TEV_READ_ERROR || state == TEV_READ_BAD_ARGUMENT) {
                TevWifiSDKFlushHeldReports();
                mqttReaderReset(readerOf(r));
                closeAndRefetch(r);
            }
            break;
        }
        TevWifiSDKFlushHeldReports();
    }
}

void TevWifiSDKAddRemoteFdsToSet(TevFdReadiness* set) {
    if (set == nullptr) return;
    auto add = [&](int fd) { set->watch(fd); };
    bool unread = false;
    for (remoteDeviceListNode_t* r = TevWifiSDKGetRemoteDeviceList(); r != nullptr; r = r->next) {
        if (r->pRemoteFd == nullptr) continue;
        add(r->pRemoteFd->fd);
        unread = unread || mqttReaderHasAhead(readerOf(r));
    }
    if (unread || hasPendingTLS()) add(wakeFd());
}

void TevWifiSDKSetAllControlledRemoteDeviceToOnline() {
    for (remoteDeviceListNode_t* r = TevWifiSDKGetRemoteDeviceList(); r != nullptr; r = r->next) {
        if (r->pRemoteFd != nullptr) TevWifiSDKSetControlledRemoteDeviceToOnline(r);
    }
}

void TevWifiSDKForEachM2MListOfHost(const char* source, void (*fn)(const char* token, void* arg), void* arg) {
    if (source == nullptr || fn == nullptr) return;
    for (remoteDeviceListNode_t* r = TevWifiSDKGetRemoteDeviceList(); r != nullptr; r = r->next) {
        if (r->m2mDomain[0] != '\0' && std::strstr(source, r->m2mDomain) != nullptr) fn(r->token, arg);
    }
}

void TevWifiSDKInstallRemoteSession() {
    TevWifiSDKSetRemoteDisconnectFn(disconnectRemote);
    gHolding = false;
    gHeldLogTime = 0;
}
