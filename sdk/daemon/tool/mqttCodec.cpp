/*
 * Turns MQTT messages into bytes and back, and cuts whole packets out of a non-blocking byte
 * stream. Outgoing calls build a body, let finish put the fixed header in front, and pass the
 * result to the session's send function in one call; the session supplies the message ids.
 * Received packets are parsed in place, so topic and payload pointers refer to the caller's packet
 * bytes. The reader keeps its progress in fields owned by the caller, so one packet may take
 * several calls. A completed packet stays readable through mqttReaderPacket until the next read
 * call or reset, which frees the heap buffer.
 */
#include "tool/mqttCodec.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coreData/daemonState.h"
#include "tool/TevSDKLog.h"

namespace {

// Bits of the CONNECT flags byte. Each credential bit announces a string in the body, so a bit and
// its string must be written together.
constexpr uint8_t kConnectFlagUser = 0x80;
constexpr uint8_t kConnectFlagPassword = 0x40;
constexpr uint8_t kConnectFlagClean = 0x02;
// Strings carry a two-byte length prefix, which caps them at 65535 bytes.
constexpr uint16_t kStringMax = 0xFFFF;

// High byte first, as MQTT requires: 300 becomes 0x01 0x2C.
void putU16(std::vector<unsigned char>& out, uint16_t v) {
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

// The length is checked before anything is appended, so a refused string leaves out unchanged.
bool putString(std::vector<unsigned char>& out, const char* s, size_t n) {
    if (n > kStringMax) return false;
    putU16(out, static_cast<uint16_t>(n));
    out.insert(out.end(), s, s + n);
    return true;
}

// Fixed header + body into out.
bool finish(uint8_t first, const std::vector<unsigned char>& body, std::vector<unsigned char>& out) {
    // Past this check mqttEncodeRemaining cannot return 0, so n is 1 to 4 below. On refusal out
    // keeps its old content.
    if (body.size() > kMqttRemainingMax) return false;
    unsigned char rem[4];
    int n = mqttEncodeRemaining(static_cast<uint32_t>(body.size()), rem);
    out.clear();
    out.reserve(1 + static_cast<size_t>(n) + body.size());
    out.push_back(first);
    out.insert(out.end(), rem, rem + n);
    out.insert(out.end(), body.begin(), body.end());
    return true;
}

// Message ids run 1..65535; 0 is not a valid id.
uint16_t takeMessageId(mqttSession_t* session) {
    // Covers a session whose seq is still 0, for instance one that was zeroed without
    // mqtt_session_init.
    if (session->seq == 0) session->seq = 1;
    uint16_t id = session->seq++;
    // After id 65535 the 16-bit counter wraps to 0; moving it to 1 keeps the stored value valid
    // for the next call.
    if (session->seq == 0) session->seq = 1;
    return id;
}

// A short count is a failure: the rest is not sent again, so the stream may be left in the middle
// of a packet. With atLeast a count above the packet size also passes; otherwise it must match
// exactly.
int sendExact(mqttSession_t* session, const std::vector<unsigned char>& pkt, bool atLeast) {
    if (session == nullptr || session->send == nullptr) return -1;
    int sent = session->send(session->socketInfo, pkt.data(), static_cast<unsigned int>(pkt.size()));
    if (sent < 0) return -1;
    size_t s = static_cast<size_t>(sent);
    return (atLeast ? s >= pkt.size() : s == pkt.size()) ? 1 : -1;
}

// Body shared by SUBSCRIBE and UNSUBSCRIBE: message id, then topic. Only SUBSCRIBE has a byte
// after the topic, the requested QoS, and it is 0 here.
bool topicSubscription(uint8_t first, const char* topic, uint16_t messageId, bool withQos,
                       std::vector<unsigned char>& out) {
    if (topic == nullptr) return false;
    std::vector<unsigned char> body;
    putU16(body, messageId);
    if (!putString(body, topic, std::strlen(topic))) return false;
    if (withQos) body.push_back(0x00);
    return finish(first, body, out);
}

}  // namespace

int mqttEncodeRemaining(uint32_t value, unsigned char out[4]) {
    if (value > kMqttRemainingMax) return 0;
    int n = 0;
    // A do-while, so that 0 still yields one byte. 321 is 65 + 2 * 128: the first byte is 65 with
    // the top bit set (0xC1), the second is 0x02.
    do {
        unsigned char b = value % 128;
        value /= 128;
        if (value > 0) b |= 0x80;
        out[n++] = b;
    } while (value > 0);
    return n;
}

int mqttDecodeRemaining(const unsigned char* packet, size_t len, uint32_t* value) {
    uint32_t v = 0;
    uint32_t mult = 1;
    for (int i = 0; i < 4; ++i) {
        // Length byte i sits at packet[1 + i], so 2 + i bytes must be present before it is read.
        // *value is written only once the last length byte has been found.
        if (len < static_cast<size_t>(2 + i)) return 0;
        unsigned char b = packet[1 + i];
        // Groups arrive lowest first: 0xC1 0x02 gives 65 * 1 + 2 * 128 = 321. Four groups reach at
        // most 268435455, so v cannot overflow.
        v += (b & 0x7Fu) * mult;
        mult *= 128;
        if ((b & 0x80) == 0) {
            if (value) *value = v;
            return i + 1;
        }
    }
    return -1;
}

void mqtt_session_init(mqttSession_t* session, const char* clientid) {
    if (session == nullptr) return;
    // This also clears send and socketInfo, so they must be set after this call; until then each
    // sender returns -1.
    std::memset(session, 0, sizeof(*session));
    session->alive = 300;
    session->seq = 1;
    session->clean_session = 1;
    TEV_COPY_FIELD(session->clientid, clientid ? clientid : "emqtt");
}

// A null or empty argument leaves the stored value as it is, so this call cannot clear a
// credential.
void mqtt_session_set_auth(mqttSession_t* session, const char* username, const char* password) {
    if (session == nullptr) return;
    if (username != nullptr && username[0] != '\0') TEV_COPY_FIELD(session->username, username);
    if (password != nullptr && password[0] != '\0') TEV_COPY_FIELD(session->password, password);
}

void mqtt_session_set_keepalive(mqttSession_t* session, uint16_t seconds) {
    if (session != nullptr) session->alive = seconds;
}

bool mqttBuildConnect(const mqttSession_t* session, std::vector<unsigned char>& out) {
    if (session == nullptr) return false;
    // Bounded by the field size, so a field filled to its last byte without a terminator is not
    // read past its end.
    size_t userLen = strnlen(session->username, sizeof(session->username));
    size_t passLen = strnlen(session->password, sizeof(session->password));
    uint8_t flags = 0;
    if (userLen > 0) flags |= kConnectFlagUser;
    if (passLen > 0) flags |= kConnectFlagPassword;
    if (session->clean_session) flags |= kConnectFlagClean;
    std::vector<unsigned char> body;
    // The order is fixed by the protocol: name, level, flags, keep-alive, client id, user name,
    // password. The putString results can be ignored because the session fields are far shorter
    // than 65535 bytes.
    putString(body, "MQIsdp", 6);
    body.push_back(0x03);
    body.push_back(flags);
    putU16(body, session->alive);
    putString(body, session->clientid, strnlen(session->clientid, sizeof(session->clientid)));
    if (userLen > 0) putString(body, session->username, userLen);
    if (passLen > 0) putString(body, session->password, passLen);
    return finish(MQTT_MSG_CONNECT, body, out);
}

bool mqttBuildPublish(const char* topic, const void* payload, size_t payloadLen, int retain, int qos,
                      uint16_t messageId, std::vector<unsigned char>& out) {
    if (topic == nullptr || (payloadLen > 0 && payload == nullptr)) return false;
    uint8_t first = MQTT_MSG_PUBLISH;
    // QoS occupies bits 1 and 2 of the first byte and retain bit 0, so a retained QoS 1 message
    // starts with 0x33. Any qos other than 1 or 2 is sent as QoS 0.
    if (qos == 1) first |= 0x02;
    if (qos == 2) first |= 0x04;
    if (retain) first |= 0x01;
    std::vector<unsigned char> body;
    if (!putString(body, topic, std::strlen(topic))) return false;
    // The id may be present only at QoS 1 or 2; at QoS 0 the receiver would take these two bytes
    // as payload.
    if (qos == 1 || qos == 2) putU16(body, messageId);
    const auto* p = static_cast<const unsigned char*>(payload);
    if (payloadLen > 0) body.insert(body.end(), p, p + payloadLen);
    return finish(first, body, out);
}

bool mqttBuildSubscribe(const char* topic, uint16_t messageId, std::vector<unsigned char>& out) {
    // MQTT 3.1 sends SUBSCRIBE and UNSUBSCRIBE themselves at QoS 1, hence the 0x02: the first
    // bytes are 0x82 and 0xA2.
    return topicSubscription(MQTT_MSG_SUBSCRIBE | 0x02, topic, messageId, true, out);
}

bool mqttBuildUnsubscribe(const char* topic, uint16_t messageId, std::vector<unsigned char>& out) {
    return topicSubscription(MQTT_MSG_UNSUBSCRIBE | 0x02, topic, messageId, false, out);
}

int mqtt_connect(mqttSession_t* session) {
    std::vector<unsigned char> pkt;
    if (!mqttBuildConnect(session, pkt)) return -1;
    return sendExact(session, pkt, false);
}

int mqtt_publish(mqttSession_t* session, const char* topic, const void* payload, size_t payloadLen, int retain,
                 int qos, uint16_t* messageId) {
    if (session == nullptr) return -1;
    uint16_t id = 0;
    // The id is used up even if building or sending fails later, so a failed message leaves a gap
    // in the numbering.
    if (qos == 1 || qos == 2) id = takeMessageId(session);
    std::vector<unsigned char> pkt;
    if (!mqttBuildPublish(topic, payload, payloadLen, retain, qos, id, pkt)) return -1;
    // Stored before the send, so the caller may get an id although the result is -1. At QoS 0
    // *messageId is left untouched.
    if (messageId != nullptr && id != 0) *messageId = id;
    return sendExact(session, pkt, true);
}

int mqtt_subscribe(mqttSession_t* session, const char* topic, uint16_t* messageId) {
    if (session == nullptr) return -1;
    uint16_t id = takeMessageId(session);
    std::vector<unsigned char> pkt;
    if (!mqttBuildSubscribe(topic, id, pkt)) return -1;
    if (messageId != nullptr) *messageId = id;
    return sendExact(session, pkt, false);
}

int mqtt_unsubscribe(mqttSession_t* session, const char* topic, uint16_t* messageId) {
    if (session == nullptr) return -1;
    uint16_t id = takeMessageId(session);
    std::vector<unsigned char> pkt;
    if (!mqttBuildUnsubscribe(topic, id, pkt)) return -1;
    if (messageId != nullptr) *messageId = id;
    return sendExact(session, pkt, false);
}

// sendExact checks for a null session, so neither ping nor disconnect needs its own test.
int mqtt_ping(mqttSession_t* session) { return sendExact(session, {MQTT_MSG_PINGREQ, 0x00}, false); }

int mqtt_disconnect(mqttSession_t* session) { return sendExact(session, {MQTT_MSG_DISCONNECT, 0x00}, false); }

bool mqttParsePublish(const unsigned char* packet, size_t len, mqttPublishView_t* view) {
    if (packet == nullptr || len < 2 || (packet[0] & 0xF0) != MQTT_MSG_PUBLISH) return false;
    uint32_t remaining = 0;
    int n = mqttDecodeRemaining(packet, len, &remaining);
    if (n <= 0) return false;
    size_t head = 1 + static_cast<size_t>(n);
    // len may be larger than the packet; bytes after it are ignored. Comparing by subtraction,
    // after len >= head is known, avoids overflow in head + remaining.
    if (len < head || len - head < remaining) return false;
    size_t end = head + remaining;
    if (end - head < 2) return false;
    // Example: 30 05 00 01 61 68 69 has head 2 and end 7. The topic length is 1, the topic is the
    // byte 61, and the payload is the last two bytes.
    uint16_t topicLen = static_cast<uint16_t>((packet[head] << 8) | packet[head + 1]);
    size_t pos = head + 2;
    if (end - pos < topicLen) return false;
    mqttPublishView_t v{};
    v.topic = packet + pos;
    v.topicLen = topicLen;
    pos += topicLen;
    // Non-zero QoS bits mean that an id stands between topic and payload.
    if ((packet[0] & 0x06) != 0) {
        if (end - pos < 2) return false;
        v.messageId = static_cast<uint16_t>((packet[pos] << 8) | packet[pos + 1]);
        pos += 2;
    }
    v.payload = packet + pos;
    v.payloadLen = end - pos;
    // Filled only on success, so a rejected packet leaves the caller's view unchanged.
    if (view) *view = v;
    return true;
}

uint16_t mqtt_get_msg_id(const unsigned char* packet, size_t len) {
    if (packet == nullptr || len < 2) return 0;
    uint8_t type = packet[0] & 0xF0;
    if (type < MQTT_MSG_PUBLISH || type > MQTT_MSG_UNSUBACK) return 0;
    // In a PUBLISH the id comes after the topic, so the full parse is needed; the other types in
    // this range have it directly after the fixed header.
    if (type == MQTT_MSG_PUBLISH) {
        mqttPublishView_t v{};
        return mqttParsePublish(packet, len, &v) ? v.messageId : 0;
    }
    uint32_t remaining = 0;
    int n = mqttDecodeRemaining(packet, len, &remaining);
    if (n <= 0 || remaining < 2) return 0;
    size_t head = 1 + static_cast<size_t>(n);
    if (len < head + 2) return 0;
    return static_cast<uint16_t>((packet[head] << 8) | packet[head + 1]);
}

uint16_t mqtt_get_publish_topic_ptr(const unsigned char* packet, size_t len, const unsigned char** topic) {
    mqttPublishView_t v{};
    if (!mqttParsePublish(packet, len, &v)) return 0;
    if (topic) *topic = v.topic;
    return v.topicLen;
}

// dst must hold the whole topic, up to 65535 bytes. Passing null returns just the length, which
// can size the buffer.
uint16_t mqtt_get_publish_topic(const unsigned char* packet, size_t len, unsigned char* dst) {
    const unsigned char* t = nullptr;
    uint16_t n = mqtt_get_publish_topic_ptr(packet, len, &t);
    if (n > 0 && dst != nullptr) std::memcpy(dst, t, n);
    return n;
}

// 0 is also the result for a valid PUBLISH with an empty payload; in that case *payload is set,
// whereas for a rejected packet it is not.
size_t mqtt_get_publish_payload_ptr(const unsigned char* packet, size_t len, const unsigned char** payload) {
    mqttPublishView_t v{};
    if (!mqttParsePublish(packet, len, &v)) return 0;
    if (payload) *payload = v.payload;
    return v.payloadLen;
}

size_t mqtt_get_publish_payload(const unsigned char* packet, size_t len, unsigned char* dst) {
    const unsigned char* p = nullptr;
    size_t n = mqtt_get_publish_payload_ptr(packet, len, &p);
    if (n > 0 && dst != nullptr) std::memcpy(dst, p, n);
    return n;
}

// ---- reader ----

const unsigned char* mqttReaderPacket(const mqttReaderFields_t& r) {
    // The heap buffer exists only for a packet too large for the inline one, and it then holds the
    // packet from its first byte.
    return *r.heapBuf != nullptr ? *r.heapBuf : r.buf;
}

namespace {

// Leaves the read-ahead bytes alone, since they belong to the packets that follow.
void newPacket(const mqttReaderFields_t& r) {
    std::free(*r.heapBuf);
    *r.heapBuf = nullptr;
    *r.recvLen = 0;
    *r.totalLen = 0;
    *r.readState = TEV_READ_NONE;
}

long readSocket(int fd, mqttReadFn readFn, void* ctx, unsigned char* dst, size_t want) {
    // MSG_DONTWAIT keeps the call from blocking even on a descriptor in blocking mode.
    if (readFn == nullptr) return recv(fd, dst, want, MSG_DONTWAIT);
    long n = readFn(ctx, dst, want);
    // Expressed as EAGAIN so that the read loop handles both sources alike. For -1, errno stays as
    // readFn left it, and the loop decides by it whether to retry, wait or fail.
    if (n == -2) {
        n = -1;
        errno = EAGAIN;
    }
    return n;
}

// Up to `want` bytes for the packet: from what was read ahead, else one read of the socket
// (into the read-ahead buffer when the packet needs less than it holds).
long readSome(int fd, const mqttReaderFields_t& r, mqttReadFn readFn, void* ctx, unsigned char* dst, size_t want) {
    mqttReadAhead_t* a = r.ahead;
    const bool empty = a == nullptr || a->start >= a->end;
    // A large request bypasses the buffer and saves a copy, but only while nothing is buffered;
    // otherwise newer bytes would overtake older ones.
    if (a == nullptr || (empty && want >= sizeof(a->data))) return readSocket(fd, readFn, ctx, dst, want);
    if (empty) {
        long n = readSocket(fd, readFn, ctx, a->data, sizeof(a->data));
        if (n <= 0) return n;
        a->start = 0;
        a->end = static_cast<uint32_t>(n);
    }
    // May be less than want when the buffer runs low; the caller's loop asks again for the rest.
    const size_t take = std::min(want, static_cast<size_t>(a->end - a->start));
    std::memcpy(dst, a->data + a->start, take);
    a->start += static_cast<uint32_t>(take);
    return static_cast<long>(take);
}

}  // namespace

void mqttReaderReset(const mqttReaderFields_t& r) {
    newPacket(r);
    // Bytes left from an old connection would otherwise be taken as the start of the first packet
    // on a new one.
    if (r.ahead != nullptr) r.ahead->start = r.ahead->end = 0;
}

bool mqttReaderHasAhead(const mqttReaderFields_t& r) { return r.ahead != nullptr && r.ahead->start < r.ahead->end; }

int TevWifiSDKReadMQTTPacket(int fd, const mqttReaderFields_t& r, mqttReadFn readFn, void* ctx) {
    // In the READING state the counters and buffers are kept, so the call resumes a half-read
    // packet. CLOSED and ERROR are not cleared here; mqttReaderReset does that.
    if (*r.readState == TEV_READ_NONE || *r.readState == TEV_READ_COMPLETE) newPacket(r);
    for (;;) {
        *r.readState = TEV_READ_READING;
        unsigned char* dst = nullptr;
        size_t want = 0;
        // Until the length is known, one byte is taken at a time: a packet can be just two bytes
        // long, and asking for more could swallow the start of the next one.
        if (*r.totalLen == 0) {
            dst = r.buf + *r.recvLen;
            want = 1;
        } else {
            dst = (*r.heapBuf != nullptr ? *r.heapBuf : r.buf) + *r.recvLen;
            want = static_cast<size_t>(*r.totalLen - *r.recvLen);
        }
        long n = readSome(fd, r, readFn, ctx, dst, want);
        if (n == 0) {
            TEV_LOG_DEBUG("read from remote fd %d return 0, as the remote close the connection with daemon", fd);
            *r.readState = TEV_READ_CLOSED;
            return TEV_READ_CLOSED;
        }
        if (n < 0) {
            // Interrupted by a signal before any data arrived; the same read is repeated.
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Nothing more for now: the next readiness continues this packet.
                if (*r.recvLen == 0) *r.readState = TEV_READ_NONE;
                // NONE between packets, READING inside one.
                return static_cast<int>(*r.readState);
            }
            TEV_LOG_ERROR("read from remote fd %d failed, errno %d: %s", fd, errno, strerror(errno));
            *r.readState = TEV_READ_ERROR;
            return TEV_READ_ERROR;
        }
        *r.recvLen += static_cast<int32_t>(n);
        // dst[0] is the byte just read. A clear top bit ends the length field, so it can be
        // decoded now; the type byte alone is excluded by recvLen >= 2.
        if (*r.totalLen == 0 && *r.recvLen >= 2 && (dst[0] & 0x80) == 0) {
            uint32_t remaining = 0;
            int lenBytes = mqttDecodeRemaining(r.buf, static_cast<size_t>(*r.recvLen), &remaining);
            // Type byte, length bytes and remaining length: 30 C1 02 gives 1 + 2 + 321 = 324. A
            // packet with nothing after its header totals 2, so a known total is never 0.
            uint64_t total = 1u + static_cast<uint64_t>(lenBytes) + remaining;
            if (lenBytes <= 0 || total > kMqttMaxPacket) {
                TEV_LOG_ERROR("MQTT packet of remaining length %u from remote fd %d is over the limit %u, close it",
                              remaining, fd, kMqttMaxPacket);
                *r.readState = TEV_READ_ERROR;
                return TEV_READ_ERROR;
            }
            *r.totalLen = static_cast<int32_t>(total);
            if (total >= TEV_FRAME_INLINE_SIZE) {
                // One byte more than the packet, zeroed by calloc, so a 0 follows the last packet
                // byte.
                auto* big = static_cast<unsigned char*>(std::calloc(total + 1, 1));
                if (big == nullptr) {
                    TEV_LOG_ERROR("malloc %d byte(s) from fd %d failed, errno %d: %s", static_cast<int>(total + 1), fd,
                                  errno, strerror(errno));
                    *r.readState = TEV_READ_ERROR;
                    return TEV_READ_ERROR;
                }
                // The header bytes already read move along, so recvLen stays valid as the offset
                // into the new buffer.
                std::memcpy(big, r.buf, static_cast<size_t>(*r.recvLen));
                *r.heapBuf = big;
            }
        } else if (*r.totalLen == 0 && *r.recvLen >= 5) {
            // A fifth length byte: MQTT allows at most four.
            TEV_LOG_ERROR("MQTT remaining length from remote fd %d is longer than 4 bytes, close it", fd);
            *r.readState = TEV_READ_ERROR;
            return TEV_READ_ERROR;
        }
        // Checked in the same pass that learns the length, so a two-byte packet completes without
        // another read, which could find nothing or start on the next packet.
        if (*r.totalLen != 0 && *r.recvLen == *r.totalLen) {
            *r.readState = TEV_READ_COMPLETE;
            return TEV_READ_COMPLETE;
        }
    }
}
