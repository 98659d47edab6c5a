// The MQTT reader: the broker's bytes, cut into the pieces the first byte chooses, read by
// the resumable packet reader with and without its read-ahead buffer (the same packets must
// come out); each complete packet goes through the PUBLISH parsers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "coreData/daemonState.h"
#include "tool/mqttCodec.h"

namespace {
struct Feed {
    const uint8_t* data;
    size_t size;
    size_t pos;
    size_t piece;
};

long readFeed(void* ctx, void* buf, size_t len) {
    auto* f = static_cast<Feed*>(ctx);
    if (f->pos >= f->size) return 0;
    size_t n = f->size - f->pos;
    if (n > f->piece) n = f->piece;
    if (n > len) n = len;
    std::memcpy(buf, f->data + f->pos, n);
    f->pos += n;
    return static_cast<long>(n);
}

void parse(const unsigned char* p, size_t len) {
    mqttPublishView_t view;
    if (mqttParsePublish(p, len, &view)) {
        if (view.topicLen > 0) {
            volatile unsigned char t = view.topic[view.topicLen - 1];
            (void)t;
        }
        if (view.payloadLen > 0) {
            volatile unsigned char b = view.payload[view.payloadLen - 1];
            (void)b;
        }
    }
    mqtt_get_msg_id(p, len);
    std::vector<unsigned char> dst(len + 1);
    mqtt_get_publish_topic(p, len, dst.data());
    mqtt_get_publish_payload(p, len, dst.data());
    uint32_t value = 0;
    mqttDecodeRemaining(p, len, &value);
}

// The packets the reader cuts from the feed, with or without its read-ahead buffer.
std::vector<std::vector<unsigned char>> readAll(const uint8_t* data, size_t size, size_t piece, bool ahead) {
    Feed feed{data, size, 0, piece};
    int32_t recvLen = 0;
    int32_t totalLen = 0;
    uint32_t readState = 0;
    std::vector<unsigned char> buf(TEV_FRAME_INLINE_SIZE);
    unsigned char* heapBuf = nullptr;
    mqttReadAhead_t readAhead{};
    mqttReaderFields_t r{&recvLen, &totalLen, &readState, buf.data(), &heapBuf, ahead ? &readAhead : nullptr};
    std::vector<std::vector<unsigned char>> packets;
    for (int pass = 0; pass < 100000; ++pass) {
        int state = TevWifiSDKReadMQTTPacket(-1, r, readFeed, &feed);
        if (state == TEV_READ_COMPLETE) {
            const unsigned char* p = mqttReaderPacket(r);
            parse(p, static_cast<size_t>(totalLen));
            packets.emplace_back(p, p + totalLen);
            // Without the buffer the caller may start each packet afresh; with it, the reader
            // starts the next one itself (a reset would drop what it read ahead).
            if (!ahead) mqttReaderReset(r);
            continue;
        }
        if (state >= TEV_READ_CLOSED) break;
        if (pass == 99999) std::abort();  // the reader stopped making progress
    }
    mqttReaderReset(r);
    return packets;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = static_cast<size_t>(1 + data[0] % 64 * 37);
    parse(data + 1, size - 1);
    // Reading ahead changes how often the socket is read, never what comes out.
    if (readAll(data + 1, size - 1, piece, false) != readAll(data + 1, size - 1, piece, true)) std::abort();
    return 0;
}
