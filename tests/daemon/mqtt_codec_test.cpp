// MQTT 3.1 packets checked against literal bytes, and the resumable reader over a real socket
// pair fed piece by piece.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coreData/daemonState.h"
#include "tool/mqttCodec.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in order, so an expected packet can be written as header bytes, text and payload
// side by side.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Records every send of a session.
struct Capture {
    std::vector<Bytes> sent;
    // The packet is recorded in full even when a short count is reported, so a test can make a
    // send fail without changing what was captured.
    int shortBy = 0;  // report this many bytes fewer than given
    static int send(void* h, const void* buf, unsigned int n) {
        auto* c = static_cast<Capture*>(h);
        const auto* p = static_cast<const unsigned char*>(buf);
        c->sent.emplace_back(p, p + n);
        return static_cast<int>(n) - c->shortBy;
    }
};

// The session keeps only a pointer to the capture, so the capture must outlive it. Returning the
// session by value is fine, because that pointer doesn't refer to the session itself.
mqttSession_t sessionFor(Capture& cap, const char* clientid) {
    mqttSession_t s;
    mqtt_session_init(&s, clientid);
    s.socketInfo = &cap;
    s.send = Capture::send;
    return s;
}

TEST(MqttCodecTest, SessionInitDefaults) {
    mqttSession_t s;
    mqtt_session_init(&s, nullptr);
    EXPECT_STREQ(s.clientid, "emqtt");
    EXPECT_EQ(s.alive, 300);
    EXPECT_EQ(s.seq, 1);
    EXPECT_EQ(s.clean_session, 1);
    EXPECT_STREQ(s.username, "");
    EXPECT_STREQ(s.password, "");
    // An empty argument leaves the stored value alone, so the name and the password can be set in
    // separate calls.
    mqtt_session_set_auth(&s, "user", "");
    mqtt_session_set_auth(&s, "", "pw");
    EXPECT_STREQ(s.username, "user");
    EXPECT_STREQ(s.password, "pw");
    // Overlong values are cut, not refused: 80 characters become 69 and 40 become 32.
    mqtt_session_set_auth(&s, std::string(80, 'u').c_str(), std::string(40, 'p').c_str());
    EXPECT_EQ(std::strlen(s.username), 69u);
    EXPECT_EQ(std::strlen(s.password), 32u);
}

TEST(MqttCodecTest, ConnectFlagsAndBytes) {
    Capture cap;
    mqttSession_t s = sessionFor(cap, "abc");
    ASSERT_EQ(mqtt_connect(&s), 1);
    // The remaining length 0x11 is 17: 2 + 6 for the protocol name, 1 for the version, 1 for the
    // flags, 2 for the keepalive and 2 + 3 for the client id. Flags 0x02 mean a clean session
    // alone, and 0x01 0x2C is the default keepalive of 300.
    Bytes want = cat({{0x10, 0x11, 0x00, 0x06}, bytesOf("MQIsdp"), {0x03, 0x02, 0x01, 0x2C, 0x00, 0x03}, bytesOf("abc")});
    EXPECT_EQ(cap.sent.at(0), want);

    mqtt_session_set_auth(&s, "u", "p");
    mqtt_session_set_keepalive(&s, 60);
    ASSERT_EQ(mqtt_connect(&s), 1);
    // Flags 0xC2 add the user name bit 0x80 and the password bit 0x40 to the clean session. The
    // two fields take 3 bytes each, so the length grows from 17 to 23, which is 0x17.
    want = cat({{0x10, 0x17, 0x00, 0x06}, bytesOf("MQIsdp"), {0x03, 0xC2, 0x00, 0x3C, 0x00, 0x03}, bytesOf("abc"),
                {0x00, 0x01}, bytesOf("u"), {0x00, 0x01}, bytesOf("p")});
    EXPECT_EQ(cap.sent.at(1), want);
}

TEST(MqttCodecTest, LargestConnectHasTwoByteLength) {
    Capture cap;
    std::string id = "usr" + std::string(20, 'a');
    std::string user = "2$" + std::string(32, 'b') + "$" + std::string(32, 'c');
    std::string pass(32, 'd');
    ASSERT_EQ(user.size(), 67u);
    mqttSession_t s = sessionFor(cap, id.c_str());
    mqtt_session_set_auth(&s, user.c_str(), pass.c_str());
    mqtt_session_set_keepalive(&s, 60);
    ASSERT_EQ(mqtt_connect(&s), 1);
    const Bytes& got = cap.sent.at(0);
    // The remaining length is 12 + (2 + 23) + (2 + 67) + (2 + 32) = 140, written as 0x8C 0x01
    // because 140 = 12 + 128. With the type byte and two length bytes the packet has 143 bytes.
    ASSERT_EQ(got.size(), 143u);
    Bytes head = cat({{0x10, 0x8C, 0x01, 0x00, 0x06}, bytesOf("MQIsdp"), {0x03, 0xC2, 0x00, 0x3C}});
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(head.size())), head);
    // The password field comes last: two length bytes (0x20 is 32) and 32 characters make 34.
    EXPECT_EQ(Bytes(got.end() - 34, got.end()), cat({{0x00, 0x20}, bytesOf(pass)}));
}

TEST(MqttCodecTest, SubscribeAndUnsubscribeTakeMessageIds) {
    Capture cap;
    mqttSession_t s = sessionFor(cap, "x");
    std::string topic(30, 't');
    uint16_t id = 0;
    ASSERT_EQ(mqtt_subscribe(&s, topic.c_str(), &id), 1);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(s.seq, 2);
    // The length 0x23 is 35: 2 for the id, 2 + 30 for the topic and 1 for the requested QoS. The
    // unsubscribe packet has no QoS byte, so it is one byte shorter.
    EXPECT_EQ(cap.sent.at(0), cat({{0x82, 0x23, 0x00, 0x01, 0x00, 0x1E}, bytesOf(topic), {0x00}}));
    EXPECT_EQ(cap.sent.at(0).size(), 37u);
    ASSERT_EQ(mqtt_unsubscribe(&s, topic.c_str(), &id), 1);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(cap.sent.at(1), cat({{0xA2, 0x22, 0x00, 0x02, 0x00, 0x1E}, bytesOf(topic)}));
    EXPECT_EQ(cap.sent.at(1).size(), 36u);
}

// The id counter has 16 bits, so 65535 is followed by 0, which MQTT doesn't allow as a message id.
// The next id must therefore be 1.
TEST(MqttCodecTest, MessageIdSkipsZeroAfterWrap) {
    Capture cap;
    mqttSession_t s = sessionFor(cap, "x");
    s.seq = 65535;
    uint16_t id = 0;
    ASSERT_EQ(mqtt_subscribe(&s, "a", &id), 1);
    EXPECT_EQ(id, 65535);
    ASSERT_EQ(mqtt_subscribe(&s, "a", &id), 1);
    EXPECT_EQ(id, 1);
}

TEST(MqttCodecTest, LongSubscribeTopicUsesFullLength) {
    // A topic over 122 characters no longer fits one length byte; it is written in full.
    Capture cap;
    mqttSession_t s = sessionFor(cap, "x");
    std::string topic(200, 'q');
    // The id pointer may be null when the caller has no use for the id.
    ASSERT_EQ(mqtt_subscribe(&s, topic.c_str(), nullptr), 1);
    const Bytes& got = cap.sent.at(0);
    EXPECT_EQ(got[0], 0x82);
    EXPECT_EQ(got[1], 0xCD);  // 205 = 0x4D | 0x80, then 0x01
    EXPECT_EQ(got[2], 0x01);
    EXPECT_EQ(got.size(), 3u + 205u);
}

TEST(MqttCodecTest, PublishBytes) {
    Capture cap;
    mqttSession_t s = sessionFor(cap, "x");
    // Topic field (2 + 5) + payload 193 = 200.
    Bytes payload(193, 0xAB);
    ASSERT_EQ(mqtt_publish(&s, "app2d", payload.data(), payload.size(), 0, 0, nullptr), 1);
    EXPECT_EQ(cap.sent.at(0), cat({{0x30, 0xC8, 0x01, 0x00, 0x05}, bytesOf("app2d"), payload}));
    EXPECT_EQ(s.seq, 1);  // QoS 0 takes no id

    uint16_t id = 0;
    ASSERT_EQ(mqtt_publish(&s, "t", "hi", 2, 1, 1, &id), 1);
    EXPECT_EQ(id, 1);
    // The first byte 0x33 is 0x30 for publish, 0x02 for QoS 1 and 0x01 for retain. At QoS 1 the id
    // stands between topic and payload, so the length is 2 + 1 + 2 + 2 = 7.
    EXPECT_EQ(cap.sent.at(1), cat({{0x33, 0x07, 0x00, 0x01}, bytesOf("t"), {0x00, 0x01}, bytesOf("hi")}));

    // Beyond 16383 the length takes three bytes instead of being cut.
    Bytes big(20000, 0x11);
    ASSERT_EQ(mqtt_publish(&s, "t", big.data(), big.size(), 0, 0, nullptr), 1);
    const Bytes& got = cap.sent.at(2);
    // Seven bits go into each byte, lowest first: 20003 gives 0x23, then 0x1C, then 1, and the
    // first two carry the 0x80 continuation bit.
    uint32_t rem = 2 + 1 + 20000;  // 20003 = 0x4E23
    EXPECT_EQ(got[1], (rem & 0x7F) | 0x80);
    EXPECT_EQ(got[2], ((rem >> 7) & 0x7F) | 0x80);
    EXPECT_EQ(got[3], rem >> 14);
    EXPECT_EQ(got.size(), 4u + rem);
}

TEST(MqttCodecTest, PingDisconnectAndShortSends) {
    Capture cap;
    mqttSession_t s = sessionFor(cap, "x");
    EXPECT_EQ(mqtt_ping(&s), 1);
    EXPECT_EQ(mqtt_disconnect(&s), 1);
    EXPECT_EQ(cap.sent.at(0), (Bytes{0xC0, 0x00}));
    EXPECT_EQ(cap.sent.at(1), (Bytes{0xE0, 0x00}));
    // From here each send reports one byte too few. A partly sent packet would leave the stream
    // out of step, so each call must return -1.
    cap.shortBy = 1;
    EXPECT_EQ(mqtt_ping(&s), -1);
    EXPECT_EQ(mqtt_connect(&s), -1);
    EXPECT_EQ(mqtt_subscribe(&s, "a", nullptr), -1);
    EXPECT_EQ(mqtt_publish(&s, "a", "b", 1, 0, 0, nullptr), -1);
    // A session without a send function fails in the same way instead of calling through null.
    s.send = nullptr;
    EXPECT_EQ(mqtt_disconnect(&s), -1);
}

// The values sit on both sides of the points where another byte is needed, such as 127 and 128.
// Each is encoded, then decoded from behind a type byte. The decoder returns how many length bytes
// it used, 0 when more bytes are needed and -1 when the length can't be valid.
TEST(MqttCodecTest, RemainingLengthTable) {
    const struct { uint32_t value; Bytes bytes; } cases[] = {
        {0, {0x00}}, {127, {0x7F}}, {128, {0x80, 0x01}}, {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}}, {2097152, {0x80, 0x80, 0x80, 0x01}}, {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto& c : cases) {
        unsigned char out[4];
        int n = mqttEncodeRemaining(c.value, out);
        EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.value;
        Bytes pkt = cat({{0x30}, c.bytes});
        uint32_t v = 0;
        EXPECT_EQ(mqttDecodeRemaining(pkt.data(), pkt.size(), &v), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(v, c.value);
        // With the last length byte missing, the answer is "wait for more" and not an error. The
        // reader depends on that difference when a header arrives in pieces.
        EXPECT_EQ(mqttDecodeRemaining(pkt.data(), pkt.size() - 1, &v), 0) << "incomplete";
    }
    unsigned char out[4];
    // 268435456 is 128 to the fourth power, one more than four bytes of seven bits can hold, so
    // nothing is encoded.
    EXPECT_EQ(mqttEncodeRemaining(268435456u, out), 0);
    // The fourth length byte still has its continuation bit set, so this can never become valid,
    // however many bytes follow.
    Bytes five = {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    uint32_t v = 0;
    EXPECT_EQ(mqttDecodeRemaining(five.data(), five.size(), &v), -1);
}

TEST(MqttCodecTest, ParsePublishAndMessageIds) {
    Bytes qos0 = cat({{0x30, 0x0C, 0x00, 0x08}, bytesOf("dev2app/"), {0x01, 0x02}});
    unsigned char topic[64] = {};
    // The returned length, not a terminator, tells where the topic ends.
    EXPECT_EQ(mqtt_get_publish_topic(qos0.data(), qos0.size(), topic), 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(topic), 8), "dev2app/");
    unsigned char payload[8] = {};
    EXPECT_EQ(mqtt_get_publish_payload(qos0.data(), qos0.size(), payload), 2u);
    EXPECT_EQ(payload[0], 0x01);
    EXPECT_EQ(mqtt_get_msg_id(qos0.data(), qos0.size()), 0);

    Bytes qos1 = cat({{0x32, 0x07, 0x00, 0x01}, bytesOf("t"), {0x12, 0x34}, bytesOf("hi")});
    const unsigned char* p = nullptr;
    EXPECT_EQ(mqtt_get_publish_payload_ptr(qos1.data(), qos1.size(), &p), 2u);
    // The pointer goes into the packet itself: 2 header bytes, 2 + 1 for the topic and 2 for the
    // id put the payload at offset 7. It is good only as long as the packet's bytes are.
    EXPECT_EQ(p, qos1.data() + 7);
    EXPECT_EQ(mqtt_get_msg_id(qos1.data(), qos1.size()), 0x1234);

    Bytes suback = {0x90, 0x03, 0x00, 0x07, 0x00};
    EXPECT_EQ(mqtt_get_msg_id(suback.data(), suback.size()), 7);
    Bytes unsuback = {0xB0, 0x02, 0xAB, 0xCD};
    EXPECT_EQ(mqtt_get_msg_id(unsuback.data(), unsuback.size()), 0xABCD);
    // A packet type that carries no id gives 0, just as a QoS 0 publish does. This works as a
    // marker because 0 is not a usable id.
    Bytes pingresp = {0xD0, 0x00};
    EXPECT_EQ(mqtt_get_msg_id(pingresp.data(), pingresp.size()), 0);
    EXPECT_EQ(mqtt_get_publish_topic_ptr(suback.data(), suback.size(), &p), 0);

    // A topic with more than 255 bytes keeps its payload where it is (no 8-bit offset).
    std::string longTopic(300, 'L');
    // The length 0xB1 0x02 is 49 + 2 * 128 = 305, which is 2 + 300 + 3. The topic length 0x01 0x2C
    // is 300.
    Bytes wide = cat({{0x30, 0xB1, 0x02, 0x01, 0x2C}, bytesOf(longTopic), bytesOf("xyz")});
    ASSERT_EQ(wide.size(), 3u + 2u + 300u + 3u);
    EXPECT_EQ(mqtt_get_publish_payload_ptr(wide.data(), wide.size(), &p), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 3), "xyz");
}

TEST(MqttCodecTest, MalformedPublishIsRefused) {
    const Bytes cases[] = {
        {0x30, 0x05, 0x00, 0x09, 'a', 'b', 'c'},  // topic longer than the packet
        {0x30, 0x10, 0x00, 0x01, 'a'},            // remaining length beyond the bytes
        {0x32, 0x03, 0x00, 0x01, 'a'},            // QoS 1 without room for the id
        {0x30, 0x01, 0x00},                       // no room for the topic length
        {0x30},                                   // no length at all
    };
    for (const auto& c : cases) {
        mqttPublishView_t v{};
        EXPECT_FALSE(mqttParsePublish(c.data(), c.size(), &v)) << c.size();
        // The copying getter must report an empty payload for these packets too. No buffer is
        // given, so it has nowhere to write.
        EXPECT_EQ(mqtt_get_publish_payload(c.data(), c.size(), nullptr), 0u);
    }
}

// ---- reader ----

// Each case runs with and without a read-ahead buffer: the packets that come out are the same.
struct ReaderFixture : ::testing::TestWithParam<bool> {
    int fds[2] = {-1, -1};
    int32_t recvLen = 0;
    int32_t totalLen = 0;
    // These fields hold the reader's progress between calls. A packet may arrive over several
    // reads, so they must stay untouched until it is complete or the reader is reset.
    uint32_t readState = 0;
    unsigned char buf[TEV_FRAME_INLINE_SIZE] = {};
    // Used for packets too long for the inline buffer; otherwise null.
    unsigned char* heapBuf = nullptr;
    mqttReadAhead_t ahead{};
    // The reader's state is made of pointers to the fixture's fields, so tests can look at them
    // directly. A null last pointer turns read-ahead off.
    mqttReaderFields_t r{&recvLen, &totalLen, &readState, buf, &heapBuf, GetParam() ? &ahead : nullptr};

    // The reader uses fds[0]; the tests play the peer by writing to fds[1].
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    void TearDown() override {
        mqttReaderReset(r);
        // A test that closes an end itself sets it to -1, so that it isn't closed twice, when the
        // number might already belong to another descriptor.
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    void put(const Bytes& b, size_t from, size_t n) {
        ASSERT_EQ(write(fds[1], b.data() + from, n), static_cast<ssize_t>(n));
    }
    // Returns a copy, because the next read may reuse or free the buffer that holds the packet.
    Bytes packet() const {
        const unsigned char* p = mqttReaderPacket(r);
        return Bytes(p, p + totalLen);
    }
};
INSTANTIATE_TEST_SUITE_P(ReadAhead, ReaderFixture, ::testing::Bool());

TEST_P(ReaderFixture, PingRespIsOneCompletePacket) {
    put({0xD0, 0x00}, 0, 2);
    EXPECT_EQ(TevWifiSDKReadMQTTPacket(fds[0], r), TEV_READ_COMPLETE);
    EXPECT_EQ(packet(), (Bytes{0xD0, 0x00}));
    // Between packets an empty socket gives NONE; within a packet it gives READING. Callers can
    // thus tell an idle connection from a half-received packet.
    EXPECT_EQ(TevWifiSDKReadMQTTPacket(fds[0], r), TEV_READ_NONE);  // nothing more
}

TEST_P(ReaderFixture, PacketSplitOverManyReads) {
    Bytes pkt = cat({{0x30, 0x0E, 0x00, 0x09}, bytesOf("dev2app/x"), {1, 2, 3}});
    // The first 15 of the 16 bytes go in singly, so the reader has to resume at every possible
    // place: after the type byte, after the length and within the topic and payload.
    for (size_t i = 0; i + 1 < pkt.size(); ++i) {
        put(pkt, i, 1);
        EXPECT_EQ(TevWifiSDKReadMQTTPacket(fds[0], r), TEV_READ_READING) << i;
    }
    put(pkt, pkt.size() - 1, 1);
    EXPECT_EQ(TevWifiSDKReadMQTTPacket(fds[0], r), TEV_READ_COMPLETE);
    EXPECT_EQ(packet(), pkt);
    // A packet this short must fit the inline buffer without an allocation.
    EXPECT_EQ(heapBuf, nullptr);
}

TEST_P(ReaderFixture, LongPacketGetsItsOwnBufferAndTwoPacketsStayApart) {
    Bytes payload(5000 - 5 - 2 - 1, 0x5A);
    // The empty part only marks where the length goes. It can't be encoded until the rest is
    // known: 3 topic bytes and 4992 of payload give 4995, which takes two bytes, so the whole
    // packet has 4998.
    Bytes pkt = cat({{0x30}, {}, {0x00, 0x01}, bytesOf("t"), payload});
    unsigned char rem[4];
    int n = mqttEncodeRemaining(static_cast<uint32_t>(pkt.size() - 1), rem);
    pkt.insert(pkt.begin() + 1, rem, rem + n);
    ASSERT_EQ(n, 2);
    Bytes next = {0x90, 0x03, 0x00, 0x05, 0x00};
    put(pkt, 0, 1000);
    EXPECT_EQ(TevWifiSDKReadMQTTPacket(fds[0], r), TEV_READ_READING);
    // The length is known from the header, so the larger buffer is already there after the first
    // 1000 bytes.
    EXPECT_NE(heapBuf, nullptr);
    put(pkt, 1000, 3000);
    EXPECT_EQ(TevWifiSDKReadMQTTPacket(fds[0], r), TEV_READ_READING);
    put(pkt, 4000, pkt.size() - 4000);
    // The second packet is queued before the first is finished. The reader must stop at the first
    // one's end and keep the rest for the next call.
    put(next, 0, next.size());
    EXPECT_EQ(TevWifiSDKReadMQTTPacket(fds[0], r), TEV_READ_COMPLETE);
    EXPECT_EQ(packet(), pkt);
    EXPECT_EQ(TevWifiSDKReadMQTTPacket(fds[0], r), TEV_READ_COMPLETE);
    // Starting the next packet lets go of the long one's buffer, which is why each packet is
    // copied before reading on.
    EXPECT_EQ(heapBuf, nullptr);
    EXPECT_EQ(packet(), next);
}

TEST_P(ReaderFixture, PeerCloseMidPacket) {
    put({0x30, 0x10, 0x00}, 0, 3);
    EXPECT_EQ(TevWifiSDKReadMQTTPacket(fds[0], r), TEV_READ_READING);
    close(fds[1]);
    fds[1] = -1;
    // Only 3 of the 18 announced bytes came, so the partial packet is dropped and the close is
    // reported.
    EXPECT_EQ(TevWifiSDKReadMQTTPacket(fds[0], r), TEV_READ_CLOSED);
}

TEST_P(ReaderFixture, OverCapAndOverlongLengthClose) {
    unsigned char rem[4];
    // The length alone equals the cap, so with its header the packet exceeds it. No body is sent:
    // the refusal must come from the header, before a buffer of that size is filled.
    int n = mqttEncodeRemaining(kMqttMaxPacket, rem);
    Bytes big = {0x30};
    big.insert(big.end(), rem, rem + n);
    put(big, 0, big.size());
    EXPECT_EQ(TevWifiSDKReadMQTTPacket(fds[0], r), TEV_READ_ERROR);

    // An error leaves the reader in the middle of a packet, so it is reset before new bytes are
    // fed to it.
    mqttReaderReset(r);
    put({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, 6);
    EXPECT_EQ(TevWifiSDKReadMQTTPacket(fds[0], r), TEV_READ_ERROR);
}

// A publish of `payload` bytes on a short topic, its remaining length encoded.
Bytes publishOf(size_t payload, unsigned char fill) {
    Bytes body = cat({{0x00, 0x07}, bytesOf("dev2app"), Bytes(payload, fill)});
    unsigned char rem[4];
    int n = mqttEncodeRemaining(static_cast<uint32_t>(body.size()), rem);
    return cat({{0x30}, Bytes(rem, rem + n), body});
}

// Counts the reads the reader makes of the socket.
struct CountedReads {
    int fd;
    int calls = 0;
    // Stands in for the reader's own socket read and keeps its results apart: a count for data, 0
    // for a close, -2 for nothing there yet and -1 for a failure. Empty attempts are counted too.
    static long read(void* ctx, void* buf, size_t len) {
        auto* c = static_cast<CountedReads*>(ctx);
        ++c->calls;
        ssize_t n = recv(c->fd, buf, len, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -2;
        return n < 0 ? -1 : n;
    }
};

// A flood of packets (one straddling the buffer's end, one longer than the buffer) comes out
// whole and in order; with the buffer a read brings many packets, without it each packet
// costs reads of its own; the buffer tells when bytes wait in it that the socket no longer
// shows.
TEST_P(ReaderFixture, FloodOfPacketsInOrderWithFewReads) {
    std::vector<Bytes> sent;
    // Both length and fill vary, so a lost, doubled or swapped packet shows up in the comparison.
    // The fill repeats after 256 packets, but the length then differs, as 256 is not a multiple of
    // 5.
    for (int i = 0; i < 400; ++i) sent.push_back(publishOf(37 + i % 5, static_cast<unsigned char>(i)));
    sent.insert(sent.begin() + 300, publishOf(20000, 0xEE));
    Bytes all;
    for (const Bytes& b : sent) all.insert(all.end(), b.begin(), b.end());
    // Makes sure the stream is longer than two fills of the buffer, so a packet can straddle its
    // end. If the buffer grows, this fails instead of quietly testing less.
    ASSERT_GT(all.size(), 2 * sizeof(ahead.data));
    CountedReads reads{fds[0]};
    size_t at = 0;
    std::vector<Bytes> got;
    // Writing and draining take turns in one thread, at most 4096 bytes at a time, so a write
    // never waits on a full socket. The limit on rounds turns a stuck reader into a failed count
    // instead of an endless loop.
    for (int rounds = 0; rounds < 10000 && got.size() < sent.size(); ++rounds) {
        if (at < all.size()) {
            const size_t n = std::min<size_t>(4096, all.size() - at);
            put(all, at, n);
            at += n;
        }
        for (;;) {
            int st = TevWifiSDKReadMQTTPacket(fds[0], r, CountedReads::read, &reads);
            if (st != TEV_READ_COMPLETE) {
                ASSERT_TRUE(st == TEV_READ_NONE || st == TEV_READ_READING) << st;
                // When the reader asks for more, its buffer must be empty. Otherwise a caller
                // waiting for the socket to become readable could sleep on bytes it already has.
                EXPECT_FALSE(mqttReaderHasAhead(r));
                break;
            }
            got.push_back(packet());
            if (GetParam() && got.size() == 1) {
                // The first packet has 48 bytes of the 4096 written, so the same read must have
                // left others waiting.
                EXPECT_TRUE(mqttReaderHasAhead(r));
            }
        }
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << i;
    if (GetParam()) {
        // About 40000 bytes arrive in ten writes, so a few reads for each are enough. Without the
        // buffer each packet takes more than three reads on average, over 1203 for the 401
        // packets.
        EXPECT_LT(reads.calls, 100);
    } else {
        EXPECT_GT(reads.calls, static_cast<int>(3 * sent.size()));
    }
}

// What was read before the peer closed is handed out before the close; a reset forgets
// what was read ahead.
TEST_P(ReaderFixture, PacketsReadAheadComeBeforeTheCloseAndResetForgetsThem) {
    Bytes three = cat({publishOf(10, 1), publishOf(11, 2), publishOf(12, 3)});
    put(three, 0, three.size());
    // Bytes already written stay readable after the peer closes, so the three packets must come
    // out before the close is reported.
    close(fds[1]);
    fds[1] = -1;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(TevWifiSDKReadMQTTPacket(fds[0], r), TEV_READ_COMPLETE) << i;
        EXPECT_EQ(packet(), publishOf(10 + i, static_cast<unsigned char>(1 + i)));
    }
    EXPECT_EQ(TevWifiSDKReadMQTTPacket(fds[0], r), TEV_READ_CLOSED);

    int again[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, again), 0);
    close(fds[0]);
    fds[0] = again[0];
    fds[1] = again[1];
    put(three, 0, three.size());
    ASSERT_EQ(TevWifiSDKReadMQTTPacket(fds[0], r), TEV_READ_COMPLETE);
    // With read-ahead, the first read also took in the second and third packets. The reset must
    // drop them, or they would be taken for data of the next connection.
    mqttReaderReset(r);
    EXPECT_FALSE(mqttReaderHasAhead(r));
    // A new connection starts at its own first byte.
    Bytes ping = {0xD0, 0x00};
    int fresh[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fresh), 0);
    close(fds[0]);
    close(fds[1]);
    fds[0] = fresh[0];
    fds[1] = fresh[1];
    put(ping, 0, ping.size());
    ASSERT_EQ(TevWifiSDKReadMQTTPacket(fds[0], r), TEV_READ_COMPLETE);
    // Getting the ping, and not the second publish, shows that nothing of the old connection was
    // left.
    EXPECT_EQ(packet(), ping);
}

}  // namespace
