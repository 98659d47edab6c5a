// The frame reader of a device session. Frames are "00 00 00 03", a len field of one to four
// bytes, then len bytes. The reader never takes more than 8 bytes before it knows the frame's
// length (the smallest frame is 8 bytes), so it never holds bytes of the next frame; stray
// bytes before a version field are found by peeking and dropped in one receive.
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "process/processLocalDevice.h"
#include "tool/TevSDKLog.h"
#include "tool/localPacket.h"

namespace {

const unsigned char kVersion[4] = {0x00, 0x00, 0x00, 0x03};
constexpr uint32_t kHeadMax = 8;
// Receives a call may make: a device with a full socket buffer gets a share of the pass.
constexpr int kRoundsPerCall = 4;

// First offset where a version field starts, or where a part of one runs to the end.
size_t versionOffset(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        size_t m = n - i < 4 ? n - i : 4;
        if (std::memcmp(p + i, kVersion, m) == 0) return i;
    }
    return n;
}

// Stray bytes dropped during one call: counted, the first few kept for the log line.
struct dropped_t {
    uint32_t count = 0;
    unsigned char first[16];
    void add(const unsigned char* p, size_t n) {
        for (size_t i = 0; i < n && count + i < sizeof(first); ++i) first[count + i] = p[i];
        count += static_cast<uint32_t>(n);
    }
};

// True when the session has now sent more junk than its window allows.
bool overJunkLimit(localDeviceNode_t* node, uint32_t count) {
    time_t now = TevWifiSDKLocalNow();
    if (node->junkWindowStart == 0 || now - node->junkWindowStart >= kLocalDeviceJunkWindow) {
        node->junkWindowStart = now;
        node->junkBytes = 0;
    }
    uint64_t total = static_cast<uint64_t>(node->junkBytes) + count;
    node->junkBytes = total > kLocalDeviceJunkLimit ? kLocalDeviceJunkLimit + 1 : static_cast<uint32_t>(total);
    return node->junkBytes > kLocalDeviceJunkLimit;
}

int finish(localDeviceNode_t* node, const dropped_t& d, int state) {
    if (d.count > 0) {
        int shown = d.count < sizeof(d.first) ? static_cast<int>(d.count) : static_cast<int>(sizeof(d.first));
        TEV_LOG_DATA_FROM(node->ip, d.first, shown, "throw away %u byte(s) of unexpect package version data from fd %d",
                          d.count, node->fd);
        if (state < TEV_READ_CLOSED && overJunkLimit(node, d.count)) {
            TEV_LOG_ERROR_FROM(node->ip, "device fd %d sent more than %u stray bytes within %ds, so close it", node->fd,
                               kLocalDeviceJunkLimit, static_cast<int>(kLocalDeviceJunkWindow));
            state = TEV_READ_ERROR;
        }
    }
    node->readState = static_cast<uint32_t>(state);
    return state;
}

// recv with the reader's outcome: > 0 bytes, 0 nothing now, or a final state as -state.
long receive(localDeviceNode_t* node, void* dst, size_t want, int flags) {
    ssize_t n = recv(node->fd, dst, want, flags | MSG_DONTWAIT);
    if (n > 0) return n;
    if (n == 0) {
        TEV_LOG_DEBUG_FROM(node->ip, "read from device fd %d return 0, as the device close the connection with daemon",
                           node->fd);
        return -TEV_READ_CLOSED;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    TEV_LOG_ERROR_FROM(node->ip, "read from device fd %d failed, errno %d: %s", node->fd, errno, strerror(errno));
    return -TEV_READ_ERROR;
}

// Drops what comes before the next version field (held bytes first, then the socket's).
// Returns 0, or a final state as -state.
long skipToVersion(localDeviceNode_t* node, dropped_t* d) {
    unsigned char view[kHeadMax + kLocalDeviceInlineBuf];
    std::memcpy(view, node->buf, node->readLen);
    long got = receive(node, view + node->readLen, kLocalDeviceInlineBuf, MSG_PEEK);
    if (got < 0) return got;
    size_t n = node->readLen + static_cast<size_t>(got);
    size_t skip = versionOffset(view, n);
    if (skip == 0) return 0;
    d->add(view, skip);
    if (skip <= node->readLen) {
        std::memmove(node->buf, node->buf + skip, node->readLen - skip);
        node->readLen -= static_cast<uint32_t>(skip);
        return 0;
    }
    size_t fromSocket = skip - node->readLen;
    node->readLen = 0;
    // The bytes were peeked, so they are there: this takes exactly them.
    long taken = receive(node, view, fromSocket, 0);
    return taken < 0 ? taken : 0;
}

// With the header's bytes held: learns the frame length. 0, or a final state as -state.
long learnLength(localDeviceNode_t* node) {
    if (node->readLen < 5) return 0;
    int fieldBytes = TevWifiSDKGetVarLenBytesBounded(node->buf + 4, node->readLen - 4);
    if (fieldBytes == 0) return 0;
    if (fieldBytes > 4) {
        TEV_LOG_ERROR_FROM(node->ip, "device fd %d sent a len field of five or more bytes, so close it", node->fd);
        return -TEV_READ_ERROR;
    }
    uint32_t len = TevWifiSDKDecodeVarLen(node->buf + 4);
    uint64_t frameLen = 4ull + static_cast<uint64_t>(fieldBytes) + len;
    if (len < 3 || frameLen > kLocalDeviceMaxFrame) {
        TEV_LOG_ERROR_FROM(node->ip, "device fd %d announces a frame of %llu bytes (len %u), so close it", node->fd,
                           static_cast<unsigned long long>(frameLen), len);
        return -TEV_READ_ERROR;
    }
    node->frameLen = static_cast<uint32_t>(frameLen);
    if (node->frameLen >= kLocalDeviceInlineBuf) {
        node->heapBuf = static_cast<unsigned char*>(std::calloc(node->frameLen + 1, 1));
        if (node->heapBuf == nullptr) {
            TEV_LOG_ERROR_FROM(node->ip, "malloc %d byte(s) from fd %d failed, errno %d:%s",
                               static_cast<int>(node->frameLen + 1), node->fd, errno, strerror(errno));
            return -TEV_READ_ERROR;
        }
        std::memcpy(node->heapBuf, node->buf, node->readLen);
    }
    return 0;
}

}  // namespace

void TevWifiSDKResetDeviceReader(localDeviceNode_t* node) {
    std::free(node->heapBuf);
    node->heapBuf = nullptr;
    node->readLen = 0;
    node->frameLen = 0;
    node->readState = TEV_READ_NONE;
}

int TevWifiSDKReadFromNonblockDevice(localDeviceNode_t* node) {
    if (node == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, deviceNode %p", static_cast<void*>(node));
        return TEV_READ_BAD_ARGUMENT;
    }
    if (node->fd < 1) {
        TEV_LOG_ERROR("Invalid parameter, deviceFd %d", node->fd);
        return TEV_READ_BAD_ARGUMENT;
    }
    // The frame buffer comes with the session; a record without one has nothing to read into.
    if (node->buf == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, device fd %d has no frame buffer", node->fd);
        return TEV_READ_BAD_ARGUMENT;
    }
    if (node->readState == TEV_READ_NONE || node->readState == TEV_READ_COMPLETE) TevWifiSDKResetDeviceReader(node);
    // No poll first: the caller reads a session its select found readable, and a socket with
    // nothing to give answers the first receive with EAGAIN. A receive that gets less than it
    // asked for has emptied the socket, which ends the call without asking again.
    dropped_t dropped;
    bool gotAny = false;
    for (int round = 0; round < kRoundsPerCall; ++round) {
        long n;
        size_t want;
        if (node->frameLen == 0) {
            uint32_t heldBefore = node->readLen;
            if ((n = skipToVersion(node, &dropped)) < 0) return finish(node, dropped, static_cast<int>(-n));
            want = kHeadMax - node->readLen;
            n = receive(node, node->buf + node->readLen, want, 0);
            if (n < 0) return finish(node, dropped, static_cast<int>(-n));
            if (n > 0 || dropped.count > 0 || node->readLen != heldBefore) gotAny = true;
            node->readLen += static_cast<uint32_t>(n);
            // Bytes that arrived after the peek may break a version field that was still
            // partial; the next round drops them.
            if (versionOffset(node->buf, node->readLen) != 0) continue;
            long learnt = learnLength(node);
            if (learnt < 0) return finish(node, dropped, static_cast<int>(-learnt));
        } else {
            unsigned char* dst = node->heapBuf != nullptr ? node->heapBuf : node->buf;
            want = node->frameLen - node->readLen;
            n = receive(node, dst + node->readLen, want, 0);
            if (n < 0) return finish(node, dropped, static_cast<int>(-n));
            if (n > 0) gotAny = true;
            node->readLen += static_cast<uint32_t>(n);
        }
        if (node->frameLen != 0 && node->readLen == node->frameLen) return finish(node, dropped, TEV_READ_COMPLETE);
        if (static_cast<size_t>(n) < want) break;
    }
    // Nothing was there: the state stays as it was.
    if (!gotAny) return static_cast<int>(node->readState);
    return finish(node, dropped, TEV_READ_READING);
}
