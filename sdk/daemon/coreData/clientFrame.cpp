// The channel's frames: a 4-byte big-endian body length, then the body (compact JSON).
// The reader resumes across passes; the writer never leaves a frame half-sent.
#include <cjson/cJSON.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <new>
#include <string>

#include "coreData/clientNode.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiSDKTool.h"

namespace {

constexpr int kReadsPerCall = 16;
// Open batches of device data (see TevWifiSDKBeginDeviceDataBatch).
int gDeviceDataBatches = 0;
// The heads of the replaceable pushes' texts: a device's report, its status change, a
// gateway's sub-device list and the device list.
constexpr std::string_view kReportHead = "{\"cmd\":2006,";
constexpr std::string_view kStatusHead = "{\"cmd\":2003,";
constexpr std::string_view kListHead = "{\"cmd\":2002,";
constexpr std::string_view kDeviceListHead = "{\"cmd\":2001,";

std::uint32_t readBE32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

void newFrame(clientNode_t* c) {
    std::free(c->heapBuf);
    c->heapBuf = nullptr;
    c->readLen = 0;
    c->frameLen = 0;
    c->readState = TEV_READ_NONE;
    c->skipLeft = 0;
    std::memset(c->buf, 0, sizeof(c->buf));
}

// Receives into dst; returns the count, or a final read state (as a negative number).
long receiveSome(clientNode_t* c, unsigned char* dst, std::size_t want) {
    ssize_t n = recv(c->fd, dst, want, 0);
    if (n == 0) {
        TEV_LOG_DEBUG("read from client fd %d return 0, as the client close the connection with daemon", c->fd);
        c->readState = TEV_READ_CLOSED;
        return -TEV_READ_CLOSED;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        TEV_LOG_ERROR("read from client fd %d failed, errno %d: %s", c->fd, errno, strerror(errno));
        c->readState = TEV_READ_ERROR;
        return -TEV_READ_ERROR;
    }
    return n;
}

// The waiting push that one of this key replaces, or end() when none waits (or it is already
// on its way).
std::deque<clientOutput_t::frame_t>::iterator findReplaced(clientNode_t* c, std::string_view key) {
    auto& frames = c->out->frames;
    for (auto it = frames.begin(); it != frames.end(); ++it) {
        if (it == frames.begin() && c->out->headSent > 0) continue;
        if (it->key == key) return it;  // the queue never holds two of one key
    }
    return frames.end();
}

// The device's transparent data that waited: the frame is sent (logDrops: a drained run of
// drops is logged) or dropped.
void forgetTransparent(clientNode_t* c, const clientOutput_t::frame_t& f, bool logDrops);

// A newer list takes the place of its waiting one in the queue: a report queued behind that
// list may come from a (sub-)device only the list introduced, and must not reach the client
// before a list names it. A newer report or status change goes last, like any new message.
bool replacedInPlace(std::string_view key) {
    return key.substr(0, kListHead.size()) == kListHead || key == kDeviceListHead;
}

}  // namespace

int TevWifiSDKReadFromNonblockClient(clientNode_t* client) {
    if (client == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, clientNode %p", static_cast<void*>(client));
        return TEV_READ_BAD_ARGUMENT;
    }
    if (client->fd < 1) {
        TEV_LOG_ERROR("Invalid parameter, clientFd %d", client->fd);
        return TEV_READ_BAD_ARGUMENT;
    }
    if (client->readState == TEV_READ_NONE || client->readState == TEV_READ_COMPLETE) newFrame(client);

    // A bounded number of receives a call: a peer streaming the body of an over-long frame
    // gets its share of the pass, not the whole loop.
    for (int rounds = 0; rounds < kReadsPerCall && TevWifiSDKIsFdReadable(client->fd); ++rounds) {
        client->readState = TEV_READ_READING;
        if (client->skipLeft > 0) {
            // Discard the body of an over-long frame as it arrives.
            unsigned char scratch[4096];
            std::size_t want = client->skipLeft < sizeof(scratch) ? client->skipLeft : sizeof(scratch);
            long n = receiveSome(client, scratch, want);
            if (n < 0) return static_cast<int>(-n);
            if (n == 0) return client->readState;
            client->skipLeft -= static_cast<std::uint32_t>(n);
            if (client->skipLeft == 0) newFrame(client);
            continue;
        }
        unsigned char* dst;
        std::size_t want;
        if (client->readLen < 4) {
            dst = client->buf + client->readLen;
            want = 4 - client->readLen;
        } else {
            dst = (client->heapBuf ? client->heapBuf : client->buf) + client->readLen;
            want = client->frameLen - client->readLen;
        }
        long n = receiveSome(client, dst, want);
        if (n < 0) return static_cast<int>(-n);
        if (n == 0) return client->readState;
        client->readLen += static_cast<std::uint32_t>(n);
        if (client->readLen == 4) {
            std::uint32_t bodyLen = readBE32(client->buf);
            if (bodyLen > TEV_FRAME_MAX_BODY) {
                TEV_LOG_ERROR("frame of %u body bytes from client fd %d is longer than %u, skipped", bodyLen,
                              client->fd, TEV_FRAME_MAX_BODY);
                client->skipLeft = bodyLen;
                client->readLen = 0;
                continue;
            }
            client->frameLen = bodyLen + 4;
            if (client->frameLen >= TEV_FRAME_INLINE_SIZE) {
                client->heapBuf = static_cast<unsigned char*>(std::calloc(client->frameLen + 1, 1));
                if (client->heapBuf == nullptr) {
                    TEV_LOG_ERROR("malloc %d byte(s) from fd %d failed, errno %d: %s", int(client->frameLen + 1),
                                  client->fd, errno, strerror(errno));
                    client->readState = TEV_READ_ERROR;
                    return TEV_READ_ERROR;
                }
                std::memcpy(client->heapBuf, client->buf, 4);
            }
        }
        if (client->readLen >= 4 && client->readLen == client->frameLen) {
            client->readState = TEV_READ_COMPLETE;
            return TEV_READ_COMPLETE;
        }
    }
    return client->readState;
}

const unsigned char* TevWifiSDKClientFrame(const clientNode_t* client) {
    if (client == nullptr) return nullptr;
    return client->heapBuf ? client->heapBuf : client->buf;
}

bool TevWifiSDKIsTransparentReport(const char* text, std::size_t len) {
    static constexpr std::string_view kStatus = ",\"attrStatus\":";
    static constexpr std::string_view kBinary = "{\"binary\":";
    std::string_view body(text, len);
    if (body.substr(0, kReportHead.size()) != kReportHead) return false;
    std::size_t at = body.find(kStatus);
    return at != std::string_view::npos && body.substr(at + kStatus.size(), kBinary.size()) == kBinary;
}

std::string_view TevWifiSDKReplaceableKey(const char* text, std::size_t len) {
    static constexpr std::string_view kStatus = ",\"attrStatus\":";
    static constexpr std::string_view kBinary = "{\"binary\":";
    static constexpr std::string_view kSubdevices = ",\"subdevices\":";
    static constexpr std::string_view kNetStatus = ",\"netStatus\":";
    std::string_view body(text, len);
    // The device list is one state, the whole table: a newer one tells all a waiting one does.
    if (body.substr(0, kDeviceListHead.size()) == kDeviceListHead) return kDeviceListHead;
    // Texts of mac, did and subdid are quoted JSON strings, where a quote is always escaped, so
    // a member name cannot occur inside them: what comes before it names the device. Only the
    // short head is searched, whatever the size of the list or status behind it.
    if (body.substr(0, kStatusHead.size()) == kStatusHead) {
        // A status change is the device's newest state: "mac" and "did" name the device.
        std::size_t at = body.find(kNetStatus);
        if (at == std::string_view::npos) at = body.size() > 0 && body.back() == '}' ? body.size() - 1 : body.size();
        return body.substr(0, at);
    }
    if (body.substr(0, kListHead.size()) == kListHead) {
        std::size_t at = body.find(kSubdevices);
        return at == std::string_view::npos ? std::string_view() : body.substr(0, at);
    }
    if (body.substr(0, kReportHead.size()) != kReportHead) return {};
    std::size_t at = body.find(kStatus);
    if (at == std::string_view::npos) return {};
    // Transparent data is never replaced. Its bytes mean what the product's own protocol says:
    // events, parts of a state or whole states alike, and a product without data points sends
    // every report this way (status, alerts and faults included), so a newer one need not
    // hold what an older one told. A device sending it faster than a client reads is held
    // back at its source instead (see clientOutput_t).
    if (body.substr(at + kStatus.size(), kBinary.size()) == kBinary) return {};
    return body.substr(0, at);
}

int TevWifiSDKFlushClientOutput(clientNode_t* client) {
    if (client == nullptr || client->fd < 1) return -1;
    clientOutput_t* out = client->out;
    // The waiting frames go in one call as far as the socket takes them: a loud device's
    // frames of a batch cost one send, not one each.
    constexpr std::size_t kFramesPerSend = 64;
    iovec iov[kFramesPerSend];
    while (out != nullptr && !out->frames.empty()) {
        std::size_t count = 0;
        for (auto it = out->frames.begin(); it != out->frames.end() && count < kFramesPerSend; ++it, ++count) {
            const std::size_t skip = count == 0 ? out->headSent : 0;
            iov[count].iov_base = const_cast<char*>(it->bytes.data() + skip);
            iov[count].iov_len = it->bytes.size() - skip;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        ssize_t n = sendmsg(client->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            std::size_t sent = static_cast<std::size_t>(n);
            client->outLen -= sent;
            while (sent > 0 && !out->frames.empty()) {
                const std::size_t left = out->frames.front().bytes.size() - out->headSent;
                if (sent < left) {
                    out->headSent += sent;
                    break;
                }
                sent -= left;
                if (!out->frames.front().transparentOf.empty()) forgetTransparent(client, out->frames.front(), true);
                out->frames.pop_front();
                out->headSent = 0;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The rest of a frame can never follow: end the connection so the client reconnects
        // with a clean stream.
        TEV_LOG_ERROR("write to client %d failed, errno %d: %s, so close it", client->fd, errno, strerror(errno));
        out->frames.clear();
        out->headSent = 0;
        out->transparent.clear();
        out->transparentBytes = 0;
        client->outLen = 0;
        TevWifiSDKCloseClientConnection(client);
        return -1;
    }
    return 0;
}

namespace {

void forgetTransparent(clientNode_t* c, const clientOutput_t::frame_t& f, bool logDrops) {
    clientOutput_t* out = c->out;
    auto it = out->transparent.find(f.transparentOf);
    if (it == out->transparent.end()) return;
    it->second.bytes -= f.bytes.size();
    it->second.frames -= 1;
    out->transparentBytes -= f.bytes.size();
    if (it->second.frames > 0 || (!logDrops && it->second.dropped > 0)) return;
    // Drained: one line for the whole run of drops.
    if (logDrops && it->second.dropped > 0) {
        // The daemon's own line: the device's share of the log is spent by its flood.
        tev::log::ChargeTo own(tev::log::ownPayer());
        TEV_LOG_ERROR("dropped %llu transparent data frame(s) of device<MAC:%s> that waited for client %d, it sends "
                      "faster than the client reads",
                      static_cast<unsigned long long>(it->second.dropped), f.transparentOf.c_str(), c->fd);
    }
    out->transparent.erase(it);
}

// Makes room for one more of the device's transparent frames: its oldest waiting ones go
// (never one already on its way).
void dropOldestTransparent(clientNode_t* c, const std::string& mac, std::size_t incoming) {
    clientOutput_t* out = c->out;
    auto wait = out->transparent.find(mac);
    if (wait == out->transparent.end()) return;
    auto& frames = out->frames;
    auto it = frames.begin();
    if (it != frames.end() && out->headSent > 0) ++it;
    while (wait->second.bytes + incoming > TEV_TRANSPARENT_WAIT_LIMIT && it != frames.end()) {
        if (it->transparentOf != mac) {
            ++it;
            continue;
        }
        wait->second.dropped += 1;
        c->outLen -= it->bytes.size();
        forgetTransparent(c, *it, false);
        it = frames.erase(it);
        wait = out->transparent.find(mac);
        if (wait == out->transparent.end()) return;
    }
}

bool raisedIn(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The replaced report raised points the newer one does not: they go into the newer one's
// text, so a fault that came and went while the client was behind still reaches it.
void keepRaisedPoints(const clientOutput_t::frame_t& older, clientOutput_t::frame_t& newer) {
    bool missing = false;
    for (const std::string& n : older.raised) missing |= !raisedIn(newer.raised, n);
    if (!missing) return;
    cJSON* was = cJSON_ParseWithLength(older.bytes.data() + 4, older.bytes.size() - 4);
    cJSON* now = cJSON_ParseWithLength(newer.bytes.data() + 4, newer.bytes.size() - 4);
    cJSON* wasStatus = cJSON_GetObjectItemCaseSensitive(was, "attrStatus");
    cJSON* nowStatus = cJSON_GetObjectItemCaseSensitive(now, "attrStatus");
    if (cJSON_IsObject(wasStatus) && cJSON_IsObject(nowStatus)) {
        for (const char* group : {"alerts", "faults"}) {
            cJSON* from = cJSON_GetObjectItemCaseSensitive(wasStatus, group);
            if (!cJSON_IsObject(from)) continue;
            cJSON* to = cJSON_GetObjectItemCaseSensitive(nowStatus, group);
            if (to == nullptr) {
                to = cJSON_AddObjectToObject(nowStatus, group);
            } else if (!cJSON_IsObject(to)) {
                continue;
            }
            for (cJSON* item = from->child; item != nullptr; item = item->next) {
                if (item->string == nullptr || !raisedIn(older.raised, item->string) ||
                    raisedIn(newer.raised, item->string)) {
                    continue;
                }
                cJSON* copy = cJSON_Duplicate(item, 1);
                if (copy == nullptr) continue;
                if (cJSON_GetObjectItemCaseSensitive(to, item->string) != nullptr) {
                    cJSON_ReplaceItemInObjectCaseSensitive(to, item->string, copy);
                } else {
                    cJSON_AddItemToObject(to, item->string, copy);
                }
                newer.raised.push_back(item->string);
            }
        }
        char* text = cJSON_PrintUnformatted(now);
        const std::size_t len = text ? std::strlen(text) : 0;
        if (text != nullptr && len <= TEV_FRAME_MAX_BODY) {
            const char head[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                                  static_cast<char>(len >> 8), static_cast<char>(len)};
            newer.bytes.assign(head, 4);
            newer.bytes.append(text, len);
        }
        cJSON_free(text);
    }
    cJSON_Delete(was);
    cJSON_Delete(now);
}

int queueFrame(clientNode_t* client, const char* text, std::size_t len, bool logSuccess, const char* mac,
               TevDeviceDataSource source, const std::vector<std::string>* raised) {
    if (client == nullptr || text == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, clientNode %p, text %p", static_cast<void*>(client),
                      static_cast<const void*>(text));
        return -1;
    }
    if (client->fd < 1) {
        TEV_LOG_ERROR("Invalid parameter, clientFd %d", client->fd);
        return -1;
    }
    if (len > TEV_FRAME_MAX_BODY) {
        TEV_LOG_ERROR("refuse to write %zu bytes data to client %d, more than %u", len, client->fd,
                      TEV_FRAME_MAX_BODY);
        return -1;
    }
    if (client->out == nullptr) client->out = new (std::nothrow) clientOutput_t;
    if (client->out == nullptr) {
        TEV_LOG_ERROR("malloc %d bytes space failed errno %d: %s", int(len + 4), errno, strerror(errno));
        return -1;
    }
    clientOutput_t* out = client->out;
    const bool transparent = mac != nullptr && mac[0] != '\0' && TevWifiSDKIsTransparentReport(text, len);
    if (transparent && source == TevDeviceDataSource::Broker) dropOldestTransparent(client, mac, len + 4);
    const std::string_view key = TevWifiSDKReplaceableKey(text, len);
    auto& frames = out->frames;
    auto replaced = frames.end();
    if (!key.empty() && client->outLen > 0) replaced = findReplaced(client, key);
    const std::size_t freed = replaced != frames.end() ? replaced->bytes.size() : 0;
    // Transparent data is held back at its device's source, so it is no part of this limit
    // (a transparent frame partly sent still counts whole in transparentBytes).
    const std::size_t others = client->outLen > out->transparentBytes ? client->outLen - out->transparentBytes : 0;
    const std::size_t counted = (others > freed ? others - freed : 0) + (transparent ? 0 : len + 4);
    if (counted > TEV_CLIENT_OUTPUT_LIMIT) {
        TEV_LOG_ERROR("client %d does not read its data, %zu bytes pending, so close it", client->fd, client->outLen);
        TevWifiSDKCloseClientConnection(client);
        return -1;
    }
    clientOutput_t::frame_t frame;
    frame.bytes.reserve(len + 4);
    const char head[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                          static_cast<char>(len)};
    frame.bytes.append(head, 4);
    frame.bytes.append(text, len);
    frame.key.assign(key);
    if (raised != nullptr) frame.raised = *raised;
    if (replaced != frames.end() && !replaced->raised.empty()) keepRaisedPoints(*replaced, frame);
    if (transparent) {
        frame.transparentOf = mac;
        clientOutput_t::transparentWait_t& wait = out->transparent[frame.transparentOf];
        wait.bytes += frame.bytes.size();
        wait.frames += 1;
        out->transparentBytes += frame.bytes.size();
    }
    const std::size_t queued = frame.bytes.size();
    if (replaced != frames.end() && replacedInPlace(key)) {
        *replaced = std::move(frame);
    } else {
        if (replaced != frames.end()) frames.erase(replaced);
        frames.push_back(std::move(frame));
    }
    client->outLen = client->outLen - freed + queued;
    int fd = client->fd;
    // A device's data in a batch waits for the batch's end; anything else goes now, with what
    // waits before it.
    if (mac != nullptr && gDeviceDataBatches > 0) return 0;
    if (TevWifiSDKFlushClientOutput(client) != 0) {
        TEV_LOG_ERROR("write %d bytes data to client %d failed", int(len + 4), fd);
        return -1;
    }
    if (!logSuccess) return 0;
    if (client->outLen > 0) {
        TEV_LOG_DEBUG_FROM(fd, "write %d bytes data to client %d queued, %zu bytes pending, jsonStr: %s", int(len + 4), fd,
                      client->outLen, tevLogRedactCompactJson(std::string_view(text, len)).c_str());
    } else {
        TEV_LOG_DEBUG_FROM(fd, "write %d bytes data to client %d success, jsonStr: %s", int(len + 4), fd,
                      tevLogRedactCompactJson(std::string_view(text, len)).c_str());
    }
    return 0;
}

}  // namespace

int TevWifiSDKWriteTextToClient(clientNode_t* client, const char* text, std::size_t len, bool logSuccess) {
    return queueFrame(client, text, len, logSuccess, nullptr, TevDeviceDataSource::Session, nullptr);
}

int TevWifiSDKWriteDeviceDataToClient(clientNode_t* client, const char* text, std::size_t len, const char* mac,
                                      TevDeviceDataSource source, const std::vector<std::string>* raised) {
    return queueFrame(client, text, len, false, mac, source, raised);
}

void TevWifiSDKBeginDeviceDataBatch() { ++gDeviceDataBatches; }

void TevWifiSDKEndDeviceDataBatch() {
    if (gDeviceDataBatches > 0 && --gDeviceDataBatches > 0) return;
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        if (c->fd < 1 || c->outLen == 0) continue;
        tev::log::ChargeTo charge(tev::log::clientPayer(c->fd));
        TevWifiSDKFlushClientOutput(c);
    }
}

bool TevWifiSDKIsDeviceDataHeld(const char* mac) {
    if (mac == nullptr) return false;
    for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
        if (c->out == nullptr || c->out->transparentBytes < TEV_TRANSPARENT_WAIT_LIMIT) continue;
        auto it = c->out->transparent.find(mac);
        if (it != c->out->transparent.end() && it->second.bytes >= TEV_TRANSPARENT_WAIT_LIMIT) return true;
    }
    return false;
}

int TevWifiSDKWriteToClient(clientNode_t* client, const cJSON* object) {
    if (object == nullptr) return -1;
    char* text = cJSON_PrintUnformatted(object);
    if (text == nullptr) {
        TEV_LOG_ERROR("cJSON_PrintUnformatted failed");
        return -1;
    }
    int r = TevWifiSDKWriteTextToClient(client, text, std::strlen(text));
    cJSON_free(text);
    return r;
}

int TevWifiSDKAckDataWriteToClient(int fd, const cJSON* object) {
    clientNode_t* c = TevWifiSDKGetClientNodeByFd(fd);
    if (c == nullptr) {
        TEV_LOG_ERROR("no client record for fd %d", fd);
        return -1;
    }
    return TevWifiSDKWriteToClient(c, object);
}

void addCmdSnErrorCodeToJson(cJSON* object, int cmd, int sn, int errorCode) {
    if (object == nullptr) return;
    cJSON_AddItemToObject(object, "cmd", cJSON_CreateNumber(cmd));
    cJSON_AddItemToObject(object, "sn", cJSON_CreateNumber(sn));
    cJSON_AddItemToObject(object, "errorCode", cJSON_CreateNumber(errorCode));
}

void ackToClient(int fd, int sn, int cmd, int errorCode) {
    cJSON* obj = cJSON_CreateObject();
    if (obj == nullptr) {
        TEV_LOG_ERROR("cJSON_CreateObject failed");
        return;
    }
    addCmdSnErrorCodeToJson(obj, cmd, sn, errorCode);
    TevWifiSDKAckDataWriteToClient(fd, obj);
    cJSON_Delete(obj);
}
