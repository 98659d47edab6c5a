// The MQTT reader: the broker's bytes, cut into the pieces the first byte chooses, read by
// the resumable packet reader; each complete packet goes through the PUBLISH parsers.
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
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Feed feed{data + 1, size - 1, 0, static_cast<size_t>(1 + data[0] % 64 * 37)};
    parse(feed.data, feed.size);
    int32_t recvLen = 0;
    int32_t totalLen = 0;
    uint32_t readState = 0;
    std::vector<unsigned char> buf(TEV_FRAME_INLINE_SIZE);
    unsigned char* heapBuf = nullptr;
    mqttReaderFields_t r{&recvLen, &totalLen, &readState, buf.data(), &heapBuf};
    for (int pass = 0; pass < 100000; ++pass) {
        int state = TevWifiSDKReadMQTTPacket(-1, r, readFeed, &feed);
        if (state == TEV_READ_COMPLETE) {
            parse(mqttReaderPacket(r), static_cast<size_t>(totalLen));
            mqttReaderReset(r);
            continue;
        }
        if (state >= TEV_READ_CLOSED) break;
        if (pass == 99999) std::abort();  // the reader stopped making progress
    }
    mqttReaderReset(r);
    return 0;
}
