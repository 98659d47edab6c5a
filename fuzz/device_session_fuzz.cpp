// The device session reader: the input is what a module sends on its session, cut into the
// pieces the first bytes choose, read over as many passes as it takes. Every frame it hands
// on must be a whole packet; junk must never make it read past its buffers or stall.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "process/processLocalDevice.h"
#include "socketFeed.h"
#include "tool/localPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* node = static_cast<localDeviceNode_t*>(std::calloc(1, sizeof(localDeviceNode_t)));
    // As an open session has: the frame buffer comes with the session.
    node->buf = static_cast<unsigned char*>(std::calloc(1, kLocalDeviceInlineBuf));
    feedThroughSocketPair(data, size, [node](int fd) {
        node->fd = fd;
        int state = TevWifiSDKReadFromNonblockDevice(node);
        if (state == TEV_READ_COMPLETE) {
            const unsigned char* frame = node->heapBuf != nullptr ? node->heapBuf : node->buf;
            lanPacketView_t view;
            if (!TevWifiSDKViewPacket(frame, node->frameLen, &view) ||
                view.payloadLen + static_cast<size_t>(view.head.headLen) != node->frameLen) {
                std::abort();  // a frame that is not one whole packet
            }
        }
        return state < TEV_READ_CLOSED;
    });
    TevWifiSDKResetDeviceReader(node);
    std::free(node->buf);
    std::free(node);
    return 0;
}
