// The device session reader: the input is what a module sends on its session, cut into the
// pieces the first bytes choose, read over as many passes as it takes. Every frame it hands
// on must be a whole packet; junk must never make it read past its buffers or stall.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "process/processLocalDevice.h"
#include "tool/localPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int bufSize = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof(bufSize));
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof(bufSize));
    size_t piece = 1 + data[0] % 64 * 37;
    data += 1;
    size -= 1;
    auto* node = static_cast<localDeviceNode_t*>(std::calloc(1, sizeof(localDeviceNode_t)));
    node->fd = sv[1];
    size_t sent = 0;
    bool open = true;
    for (int pass = 0; open && pass < 100000; ++pass) {
        if (sent < size) {
            size_t n = size - sent < piece ? size - sent : piece;
            ssize_t w = send(sv[0], data + sent, n, MSG_DONTWAIT);
            if (w > 0) sent += static_cast<size_t>(w);
            if (sent == size) shutdown(sv[0], SHUT_WR);
        }
        int state = TevWifiSDKReadFromNonblockDevice(node);
        if (state == TEV_READ_COMPLETE) {
            const unsigned char* frame = node->heapBuf != nullptr ? node->heapBuf : node->buf;
            lanPacketView_t view;
            if (!TevWifiSDKViewPacket(frame, node->frameLen, &view) ||
                view.payloadLen + static_cast<size_t>(view.head.headLen) != node->frameLen) {
                std::abort();  // a frame that is not one whole packet
            }
        } else if (state >= TEV_READ_CLOSED) {
            open = false;
        } else if (sent == size && state == TEV_READ_NONE) {
            open = false;
        }
    }
    if (open) std::abort();  // the reader stopped making progress
    TevWifiSDKResetDeviceReader(node);
    std::free(node);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
