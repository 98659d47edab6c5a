#pragma once
// MQTT 3.1 ("MQIsdp", level 3) as far as the daemon's cloud connection needs it: the packets it
// sends (CONNECT, PUBLISH, SUBSCRIBE, UNSUBSCRIBE, PINGREQ, DISCONNECT) and the parsers for
// what it receives. Pure bytes: every packet is assembled whole and handed to the session's
// send function in one call, so the codec carries no I/O policy and is tested on buffers.
//
// Remaining lengths are written and read in full (1 to 4 bytes). Received packets are always
// parsed against the number of bytes that carried them.
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint8_t MQTT_MSG_CONNECT = 0x10;
constexpr uint8_t MQTT_MSG_CONNACK = 0x20;
constexpr uint8_t MQTT_MSG_PUBLISH = 0x30;
constexpr uint8_t MQTT_MSG_SUBSCRIBE = 0x80;
constexpr uint8_t MQTT_MSG_SUBACK = 0x90;
constexpr uint8_t MQTT_MSG_UNSUBSCRIBE = 0xA0;
constexpr uint8_t MQTT_MSG_UNSUBACK = 0xB0;
constexpr uint8_t MQTT_MSG_PINGREQ = 0xC0;
constexpr uint8_t MQTT_MSG_PINGRESP = 0xD0;
constexpr uint8_t MQTT_MSG_DISCONNECT = 0xE0;

// Largest remaining length the four-byte field can carry.
constexpr uint32_t kMqttRemainingMax = 268435455u;
// Largest packet the daemon accepts from the server: one device packet (itself capped at
// 64 KiB) plus its topic, with room to spare. A longer packet closes the connection.
constexpr uint32_t kMqttMaxPacket = 128u * 1024u;

// Returns the bytes sent, or a negative value.
typedef int (*mqtt_send_fn)(void* socketInfo, const void* buf, unsigned int count);

struct mqttSession_t {
    void* socketInfo;
    mqtt_send_fn send;
    char clientid[50];
    char username[70];
    char password[33];
    uint8_t clean_session;
    uint16_t seq;    // next message id; never 0
    uint16_t alive;  // keep-alive in seconds
};

void mqtt_session_init(mqttSession_t* session, const char* clientid);
void mqtt_session_set_auth(mqttSession_t* session, const char* username, const char* password);
void mqtt_session_set_keepalive(mqttSession_t* session, uint16_t seconds);

// Senders: 1 when the whole packet went out, else -1 (nothing is logged here).
int mqtt_connect(mqttSession_t* session);
int mqtt_publish(mqttSession_t* session, const char* topic, const void* payload, size_t payloadLen, int retain,
                 int qos, uint16_t* messageId);
int mqtt_subscribe(mqttSession_t* session, const char* topic, uint16_t* messageId);
int mqtt_unsubscribe(mqttSession_t* session, const char* topic, uint16_t* messageId);
int mqtt_ping(mqttSession_t* session);
int mqtt_disconnect(mqttSession_t* session);

// Builders behind the senders (message ids are taken from the session as the senders do).
// False when the packet cannot be expressed (a field over 65535 bytes, a remaining length
// over the four-byte limit).
bool mqttBuildConnect(const mqttSession_t* session, std::vector<unsigned char>& out);
bool mqttBuildPublish(const char* topic, const void* payload, size_t payloadLen, int retain, int qos,
                      uint16_t messageId, std::vector<unsigned char>& out);
bool mqttBuildSubscribe(const char* topic, uint16_t messageId, std::vector<unsigned char>& out);
bool mqttBuildUnsubscribe(const char* topic, uint16_t messageId, std::vector<unsigned char>& out);

// Remaining length field: bytes written (1 to 4), 0 above kMqttRemainingMax.
int mqttEncodeRemaining(uint32_t value, unsigned char out[4]);
// Reads the field after the first byte of a packet of `len` bytes: its byte count (1 to 4),
// 0 while more bytes are needed, -1 when a fourth byte still says "more".
int mqttDecodeRemaining(const unsigned char* packet, size_t len, uint32_t* value);

// A received PUBLISH, checked against its bytes: the topic and the payload lie inside them.
struct mqttPublishView_t {
    const unsigned char* topic;
    uint16_t topicLen;
    uint16_t messageId;  // 0 at QoS 0
    const unsigned char* payload;
    size_t payloadLen;
};
// False for a packet that is not a PUBLISH or whose fields do not fit its length.
bool mqttParsePublish(const unsigned char* packet, size_t len, mqttPublishView_t* view);

// Message id of a received packet: 0 outside PUBLISH..UNSUBACK, for a PUBLISH at QoS 0, or
// when the packet is too short to hold one.
uint16_t mqtt_get_msg_id(const unsigned char* packet, size_t len);
// Topic and payload of a PUBLISH: the length, copying into dst (no terminator) or pointing
// into the packet. 0 (and no pointer) when the packet is not a PUBLISH that fits.
uint16_t mqtt_get_publish_topic(const unsigned char* packet, size_t len, unsigned char* dst);
uint16_t mqtt_get_publish_topic_ptr(const unsigned char* packet, size_t len, const unsigned char** topic);
size_t mqtt_get_publish_payload(const unsigned char* packet, size_t len, unsigned char* dst);
size_t mqtt_get_publish_payload_ptr(const unsigned char* packet, size_t len, const unsigned char** payload);

// Resumable reader of one packet from a non-blocking socket. The fields live in the cloud
// connection record; the reader is given them so it can be tested on its own.
// What was read from the socket past the current packet: the next packets, cut from it
// without a read each. The socket's readiness no longer shows them, so the caller asks
// mqttReaderHasAhead before it waits.
struct mqttReadAhead_t {
    uint32_t start, end;  // the bytes not yet taken: data[start, end)
    unsigned char data[16384];
};
struct mqttReaderFields_t {
    int32_t* recvLen;
    int32_t* totalLen;     // 0 while not yet known
    uint32_t* readState;   // TEV_READ_*
    unsigned char* buf;    // TEV_FRAME_INLINE_SIZE bytes
    unsigned char** heapBuf;
    mqttReadAhead_t* ahead = nullptr;  // none: each read takes only what the packet needs
};
// Reads what the socket holds of the current packet; returns the read state: 0/1 (more to
// come), 2 (one packet complete at the start of mqttReaderPacket), 3 (peer closed), 4 (read
// error, a malformed length, a packet over kMqttMaxPacket, or no memory).
// `readFn` (optional) reads in place of recv(): > 0 bytes, 0 closed, -2 nothing yet, -1 error.
using mqttReadFn = long (*)(void* ctx, void* buf, size_t len);
int TevWifiSDKReadMQTTPacket(int fd, const mqttReaderFields_t& r, mqttReadFn readFn = nullptr, void* ctx = nullptr);
// The packet in use (own buffer or heap buffer).
const unsigned char* mqttReaderPacket(const mqttReaderFields_t& r);
// Clears every field, the bytes read ahead included, and frees the heap buffer.
void mqttReaderReset(const mqttReaderFields_t& r);
// Whether bytes read ahead wait to be taken.
bool mqttReaderHasAhead(const mqttReaderFields_t& r);
