// Worker threads of the local network: device login, passcode fetch, hardware information and
// production-test exit. Each runs on a detached thread on its own connection and touches only
// its job; results go back to the loop through TevWifiSDKThreadHandBack.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clock/clock.h"
#include "process/processLocalDevice.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiErrorCode.h"
#include "tool/TevWifiSDKHelpers.h"
#include "tool/TevWifiSDKTool.h"
#include "tool/localPacket.h"

namespace {

constexpr size_t kOneShotBuf = 4096;
// The whole answer, however it trickles in: each receive waits at most the socket's 5 s
// time-out, this bounds them together so a peer sending a byte now and then cannot hold
// the worker.
constexpr std::int64_t kOneShotDeadlineMs = 10000;
// A module's receive buffer of this size (the system doubles it) rather than the megabytes
// the system grows it to when the module sends faster than the loop reads: its reports then
// wait in the module, which keeps a few, instead of here, seconds of them ahead of the
// answer to a write and of the state after it.
constexpr int kDeviceReceiveBuffer = 64 * 1024;
constexpr std::int64_t kOneShotReadMs = 5000;

void ignoreSigpipe() { signal(SIGPIPE, SIG_IGN); }

std::atomic<const lanWorkerSockets_t*> gSockets{nullptr};

// Waits up to ms for the socket to be readable: true when it is.
bool waitReadable(int fd, int ms) {
    const lanWorkerSockets_t* s = gSockets.load(std::memory_order_acquire);
    if (s != nullptr && s->waitReadable != nullptr) return s->waitReadable(fd, ms) > 0;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) != 0;
}

// Connects to the module's session port: the socket, or -1 with the error code set.
int connectDevice(const char* ip, int* errorCode) {
    const lanWorkerSockets_t* s = gSockets.load(std::memory_order_acquire);
    if (s != nullptr && s->connect != nullptr) return s->connect(ip, errorCode);
    errno = 0;
    int fd = TevWifiSDKConnectByIPPort(ip, DeviceTCPPort, kLocalConnectTimeout, __FILE__, __LINE__, __func__);
    if (fd >= 1) {
        int receiveBuffer = kDeviceReceiveBuffer;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer)) != 0)
            TEV_LOG_ERROR_FROM(ip, "SO_RCVBUF for device fd %d failed, errno %d: %s", fd, errno, strerror(errno));
        return fd;
    }
    int e = errno;
    if (e == ETIMEDOUT || e == EINPROGRESS || e == EAGAIN) {
        *errorCode = TEV_SDK_CONNECTION_TIMEOUT;
    } else if (e == ECONNREFUSED) {
        *errorCode = TEV_SDK_CONNECTION_REFUSED;
    } else {
        *errorCode = TEV_SDK_CONNECTION_ERROR;
    }
    return -1;
}

int writePacket(int fd, uint16_t cmd, const unsigned char* payload, size_t len) {
    std::vector<unsigned char> pkt;
    TevWifiSDKBuildPacket(cmd, payload, len, pkt);
    ssize_t n = send(fd, pkt.data(), pkt.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(pkt.size())) {
        TEV_LOG_ERROR_FROM(fd, "wirte to deviceFd %d failed, expect %d, return %d, errno %d: %s", fd,
                           static_cast<int>(pkt.size()), static_cast<int>(n), errno, strerror(errno));
        return TEV_SDK_CONNECTION_ERROR;
    }
    return 0;
}

// Reads one answer packet on a blocking socket with its receive time-out. Bytes before a
// version field are skipped; a packet arriving in pieces is collected until its header's
// length is reached. Nothing is written past `buf`: an answer that does not fit is 8030.
int readOneShotAnswer(int fd, unsigned char* buf, size_t cap, lanPacketView_t* view,
                      std::int64_t deadlineMs = kOneShotDeadlineMs) {
    size_t have = 0;
    const std::int64_t deadline = tev::clock::monoMillis() + deadlineMs;
    for (;;) {
        if (have == cap) {
            TEV_LOG_ERROR_FROM(fd, "answer from deviceFd %d does not fit %d bytes", fd, static_cast<int>(cap));
            return TEV_SDK_DEVICE_NO_RESPONSE;
        }
        std::int64_t left = deadline - tev::clock::monoMillis();
        int wait = static_cast<int>(left < kOneShotReadMs ? left : kOneShotReadMs);
        if (left <= 0 || !waitReadable(fd, wait)) {
            TEV_LOG_ERROR_FROM(fd, "no answer from deviceFd %d in time, %d byte(s) held", fd, static_cast<int>(have));
            return TEV_SDK_DEVICE_NO_RESPONSE;
        }
        ssize_t n = recv(fd, buf + have, cap - have, 0);
        if (n < 1) {
            int e = errno;
            TEV_LOG_ERROR_FROM(fd, "read from deviceFd %d failed, errno %d: %s", fd, n == 0 ? 0 : e,
                               n == 0 ? "closed" : strerror(e));
            if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) return TEV_SDK_DEVICE_NO_RESPONSE;
            return TEV_SDK_CONNECTION_ERROR;
        }
        have += static_cast<size_t>(n);
        // Slide over stray bytes until a version field starts the buffer.
        size_t skip = 0;
        while (have - skip >= 4 && std::memcmp(buf + skip, "\x00\x00\x00\x03", 4) != 0) ++skip;
        if (skip > 0) {
            std::memmove(buf, buf + skip, have - skip);
            have -= skip;
        }
        packetHead_t head = TevWifiSDKParseHead(buf, have);
        if (have >= 8 && TevWifiSDKGetVarLenBytesBounded(buf + 4, have - 4) == 5) return TEV_SDK_DEVICE_NO_RESPONSE;
        if (head.headLen < 0) continue;
        if (TevWifiSDKViewPacket(buf, have, view)) return 0;
        if (head.len < 3) return TEV_SDK_DEVICE_NO_RESPONSE;
    }
}

int getPasscodeFromLocalDevice(int fd, char passcode[33]) {
    passcode[0] = '\0';
    int code = writePacket(fd, LanCmdGetPasscodeReq, nullptr, 0);
    if (code != 0) return code;
    unsigned char buf[kOneShotBuf];
    lanPacketView_t view;
    if ((code = readOneShotAnswer(fd, buf, sizeof(buf), &view)) != 0) return code;
    if (view.head.cmd != LanCmdGetPasscodeResp) return TEV_SDK_DEVICE_NO_RESPONSE;
    return TevWifiSDKParsePasscodeResp(view.payload, view.payloadLen, passcode);
}

int verifyPasscodeWithLocalDevice(int fd, const char* passcode) {
    std::vector<unsigned char> pkt;
    TevWifiSDKBuildLoginReq(passcode, pkt);
    ssize_t n = send(fd, pkt.data(), pkt.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(pkt.size())) {
        TEV_LOG_ERROR_FROM(fd, "wirte to deviceFd %d failed, expect %d, return %d, errno %d: %s", fd,
                           static_cast<int>(pkt.size()), static_cast<int>(n), errno, strerror(errno));
        return TEV_SDK_CONNECTION_ERROR;
    }
    unsigned char buf[kOneShotBuf];
    lanPacketView_t view;
    int code = readOneShotAnswer(fd, buf, sizeof(buf), &view);
    if (code != 0) return code;
    if (view.head.cmd != LanCmdLoginResp) return TEV_SDK_DEVICE_NO_RESPONSE;
    return (view.payloadLen >= 1 && view.payload[0] == 0) ? 0 : TEV_SDK_DEVICE_LOGIN_VERIFY_FAILED;
}

// The hardware information of the module at ip on a connection of its own: 0 and hw filled,
// else an error code. deadlineMs bounds the answer.
int askHardwareInfo(const char* ip, lanHardwareInfo_t* hw, std::int64_t deadlineMs) {
    int code = 0;
    int fd = connectDevice(ip, &code);
    if (fd < 1) return code;
    code = writePacket(fd, LanCmdGetHardwareInfoReq, nullptr, 0);
    unsigned char answer[kOneShotBuf];
    lanPacketView_t view;
    if (code == 0) code = readOneShotAnswer(fd, answer, sizeof(answer), &view, deadlineMs);
    if (code == 0 && (view.head.cmd != LanCmdGetHardwareInfoResp ||
                      !TevWifiSDKParseHardwareInfo(view.payload, view.payloadLen, hw))) {
        code = TEV_SDK_DEVICE_NO_RESPONSE;
    }
    TEV_CLOSE(fd);
    return code;
}

// A session's product is the one the module itself gives, not what a datagram named: anyone
// may send those. A module that does not answer soon keeps the key it was discovered with.
constexpr std::int64_t kLoginHardwareDeadlineMs = 1500;

double elapsedSince(const struct timeval& start) {
    struct timeval now;
    TevWifiSDKGetTimeOfDay(&now);
    return TevWifiSDKElapsedSeconds(start.tv_sec, start.tv_usec, now.tv_sec, now.tv_usec);
}

}  // namespace

int TevWifiSDKLinkAddressOf(const char* ip, char mac[32 + 1]) {
    mac[0] = '\0';
    FILE* f = std::fopen("/proc/net/arp", "r");
    if (f == nullptr) return 0;
    char line[256];
    int found = 0;
    // "IP address  HW type  Flags  HW address  Mask  Device"; only complete entries (0x2).
    while (found == 0 && std::fgets(line, sizeof(line), f) != nullptr) {
        char addr[64], hw[64];
        unsigned type = 0, flags = 0;
        if (std::sscanf(line, "%63s 0x%x 0x%x %63s", addr, &type, &flags, hw) != 4) continue;
        if (std::strcmp(addr, ip) != 0 || (flags & 0x2) == 0) continue;
        std::size_t n = 0;
        for (const char* c = hw; *c != '\0' && n < 32; ++c) {
            if (*c == ':') continue;
            mac[n++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        }
        mac[n] = '\0';
        found = n == 12 && std::strcmp(mac, "000000000000") != 0 ? 1 : 0;
        if (found == 0) mac[0] = '\0';
    }
    std::fclose(f);
    return found;
}

void TevWifiSDKSetLanWorkerSockets(const lanWorkerSockets_t* sockets) {
    gSockets.store(sockets, std::memory_order_release);
}

int TevWifiSDKLoginWithProof(const char* held, const std::function<int(char answer[33])>& ask,
                             const std::function<int(const char* passcode)>& login, char used[33], bool* refused) {
    used[0] = '\0';
    *refused = false;
    char answer[33] = {};
    int code = ask(answer);
    const bool holding = held != nullptr && held[0] != '\0';
    // A connection that failed is tried again; only an answer with another passcode refuses it.
    if (holding && code != 0) return code;
    if (holding && std::strncmp(answer, held, sizeof(answer)) != 0) {
        // Whoever answers otherwise is not the module the passcode belongs to: it gets nothing.
        *refused = true;
        return TEV_SDK_DEVICE_PASSCODE_INVALID;
    }
    if (answer[0] == '\0') return code != 0 ? code : TEV_SDK_DEVICE_PASSCODE_INVALID;
    std::snprintf(used, 33, "%s", answer);
    return login(used);
}

int TevWifiSDKGetPasscodeFromLocalDevice(const char* ip, char* passcode, int* errorCode) {
    if (ip == nullptr || ip[0] == '\0' || passcode == nullptr || errorCode == nullptr) {
        // The passcode buffer is never printed: only whether one was given.
        TEV_LOG_ERROR("Invalid parameter, ip %s, passcoed %s, errorCode %p", ip ? ip : "null",
                      passcode ? "******" : "null", static_cast<void*>(errorCode));
        if (errorCode != nullptr) *errorCode = TEV_SDK_PARAM_INVALID;
        return TEV_SDK_PARAM_INVALID;
    }
    ignoreSigpipe();
    int code = 0;
    int fd = connectDevice(ip, &code);
    if (fd < 1) {
        *errorCode = code;
        return code;
    }
    code = getPasscodeFromLocalDevice(fd, passcode);
    TEV_CLOSE(fd);
    *errorCode = code;
    return code;
}

void* threadProcessLoginLocalDevice(void* arg) {
    ignoreSigpipe();
    auto* buf = static_cast<threadShareBuf_t*>(arg);
    auto* in = static_cast<threadLoginDeviceIn_t*>(buf->inBuf);
    auto* out = static_cast<threadLoginDeviceOut_t*>(std::calloc(1, sizeof(threadLoginDeviceOut_t)));
    if (out == nullptr) {
        TEV_LOG_ERROR("malloc %d bytes space failed errno %d: %s", static_cast<int>(sizeof(threadLoginDeviceOut_t)),
                      errno, strerror(errno));
        TevWifiSDKThreadHandBack(buf);
        return nullptr;
    }
    int code = 0;
    int fd = connectDevice(in->ip, &code);
    char passcode[33] = {};
    if (fd >= 1) {
        // Behind the address now that our own connection resolved it.
        const lanWorkerSockets_t* s = gSockets.load(std::memory_order_acquire);
        const int known = s != nullptr && s->linkAddress != nullptr ? s->linkAddress(in->ip, out->linkAddress)
                                                                     : TevWifiSDKLinkAddressOf(in->ip, out->linkAddress);
        if (known != 1) out->linkAddress[0] = '\0';
    }
    if (fd >= 1 && in->askOnly) {
        char answer[33] = {};
        code = getPasscodeFromLocalDevice(fd, answer);
        if (code == 0 && std::strncmp(answer, in->passcode, sizeof(answer)) == 0) {
            out->gave = 1;
        } else if (code == 0) {
            out->refused = 1;
            code = TEV_SDK_DEVICE_PASSCODE_INVALID;
        }
        TEV_LOG_DEBUG_FROM(in->ip, "device<MAC:%s,IP:%s,did:%s> asked for its passcode: %s", in->mac, in->ip, in->did,
                           out->gave ? "the one held" : out->refused ? "another one" : "no answer");
        TEV_CLOSE(fd);
        fd = -1;
        out->errorCode = static_cast<uint32_t>(code);
    } else if (fd >= 1) {
        bool refused = false;
        code = TevWifiSDKLoginWithProof(
            in->passcode, [fd](char answer[33]) { return getPasscodeFromLocalDevice(fd, answer); },
            [fd](const char* pc) { return verifyPasscodeWithLocalDevice(fd, pc); }, passcode, &refused);
        if (refused) {
            out->refused = 1;
            TEV_LOG_ERROR_FROM(in->ip, "device<MAC:%s,IP:%s,did:%s> did not give the passcode held for it, so no "
                               "login there", in->mac, in->ip, in->did);
        } else if (passcode[0] == '\0') {
            TEV_LOG_ERROR_FROM(in->ip, "get passcode from device<MAC:%s,IP:%s,did:%s> failed", in->mac, in->ip,
                               in->did);
        }
        if (code == 0 && TevWifiSDKSetNonblock(fd) != 0) {
            TEV_LOG_ERROR_FROM(in->ip, "set nonblock for fd %d of device<MAC:%s,IP:%s,did:%s> failed", fd, in->mac,
                               in->ip, in->did);
            code = TEV_SDK_SET_SOCKET_NON_BLOCK_FAILED;
        }
    }
    if (in->askOnly) {
        buf->outBuf = out;
        if (buf->isRunning.exchange(0, std::memory_order_acq_rel) == 0) TevWifiSDKFreeThreadShareBuf(buf);
        return nullptr;
    }
    char codeText[64] = {};
    TevWifiSDKTransErrorCodeToErrorStr(code, codeText);
    TEV_LOG_DEBUG_FROM(in->ip, "login device<MAC:%s,IP:%s,did:%s> result %d: %s, elapsed %.6fs", in->mac, in->ip,
                       in->did, code, codeText, elapsedSince(buf->startTime));
    if (code == 0) {
        lanHardwareInfo_t hw{};
        if (askHardwareInfo(in->ip, &hw, kLoginHardwareDeadlineMs) == 0 && hw.productKey[0] != '\0') {
            std::snprintf(out->productKey, sizeof(out->productKey), "%s", hw.productKey);
            if (std::strncmp(out->productKey, in->productKey, sizeof(out->productKey)) != 0) {
                TEV_LOG_ERROR_FROM(in->ip, "device<MAC:%s,IP:%s,did:%s> gives productKey %s, not %s as discovered",
                                   in->mac, in->ip, in->did, out->productKey, in->productKey);
            }
        } else {
            TEV_LOG_DEBUG_FROM(in->ip, "device<MAC:%s,IP:%s,did:%s> gave no hardware information, productKey %s kept",
                               in->mac, in->ip, in->did, in->productKey);
        }
    }
    out->errorCode = static_cast<uint32_t>(code);
    if (code == 0) {
        out->fd = fd;
        std::snprintf(out->passcode, sizeof(out->passcode), "%s", passcode);
    } else {
        if (fd >= 1) TEV_CLOSE(fd);
        TevWifiSDKSleep(1, 0);  // spaces failed attempts
    }
    buf->outBuf = out;
    if (!TevWifiSDKThreadGiveBack(buf)) {
        // Abandoned at daemon stop: the job is ours to free, and its socket with it.
        if (out->fd >= 1) TEV_CLOSE(out->fd);
        TevWifiSDKFreeThreadShareBuf(buf);
    }
    return nullptr;
}

void* threadProcessGetHardwareFromLocalDevice(void* arg) {
    ignoreSigpipe();
    auto* buf = static_cast<threadShareBuf_t*>(arg);
    auto* in = static_cast<threadGetDeviceHardwareInfoIn_t*>(buf->inBuf);
    auto* out = static_cast<threadGetDeviceHardwareInfoOut_t*>(std::calloc(1, sizeof(threadGetDeviceHardwareInfoOut_t)));
    if (out == nullptr) {
        TEV_LOG_ERROR("malloc %d bytes space failed errno %d: %s",
                      static_cast<int>(sizeof(threadGetDeviceHardwareInfoOut_t)), errno, strerror(errno));
        TevWifiSDKThreadHandBack(buf);
        return nullptr;
    }
    int code = 0;
    int fd = connectDevice(in->ip, &code);
    if (fd >= 1) {
        // getHardwareFromLocalDevice
        code = writePacket(fd, LanCmdGetHardwareInfoReq, nullptr, 0);
        unsigned char answer[kOneShotBuf];
        lanPacketView_t view;
        if (code == 0) code = readOneShotAnswer(fd, answer, sizeof(answer), &view);
        if (code == 0) {
            lanHardwareInfo_t hw;
            if (view.head.cmd != LanCmdGetHardwareInfoResp || !TevWifiSDKParseHardwareInfo(view.payload, view.payloadLen, &hw)) {
                code = TEV_SDK_DEVICE_NO_RESPONSE;
            } else {
                std::memcpy(out->wifiHardVersion, hw.wifiHardVersion, sizeof(out->wifiHardVersion));
                std::memcpy(out->wifiSoftVersion, hw.wifiSoftVersion, sizeof(out->wifiSoftVersion));
                std::memcpy(out->mcuHardVersion, hw.mcuHardVersion, sizeof(out->mcuHardVersion));
                std::memcpy(out->mcuSoftVersion, hw.mcuSoftVersion, sizeof(out->mcuSoftVersion));
                std::memcpy(out->businessProtocolVersion, hw.businessProtocolVersion, sizeof(out->businessProtocolVersion));
                std::memcpy(out->wifiFirmwareId, hw.wifiFirmwareId, sizeof(out->wifiFirmwareId));
                std::memcpy(out->wifiFirmwareVer, hw.wifiFirmwareVer, sizeof(out->wifiFirmwareVer));
                std::memcpy(out->productKey, hw.productKey, sizeof(out->productKey));
            }
        }
        TEV_CLOSE(fd);
    }
    out->errorCode = static_cast<uint32_t>(code);
    if (code == 0 && out->productKey[0] != '\0') {
        TEV_LOG_DEBUG_FROM(
            in->ip,
            "get device info from device<MAC:%s,IP:%s> success, wifiHardwareVersion:%s, wifiSoftwareVersion:%s "
            "mcuHardwareVersion:%s, mcuSoftwareVersion:%s, businessProtocolVersion:%s, wifiFirmwareID:%s, "
            "wifiFirmwareVersion:%s, productKey:%s",
            in->mac, in->ip, out->wifiHardVersion, out->wifiSoftVersion, out->mcuHardVersion, out->mcuSoftVersion,
            out->businessProtocolVersion, out->wifiFirmwareId, out->wifiFirmwareVer, out->productKey);
    } else {
        TEV_LOG_DEBUG_FROM(in->ip, "get device info from device<MAC:%s,IP:%s> failed", in->mac, in->ip);
    }
    buf->outBuf = out;
    TevWifiSDKThreadHandBack(buf);
    return nullptr;
}

void* threadProcessExitProductTestMode(void* arg) {
    ignoreSigpipe();
    auto* buf = static_cast<threadShareBuf_t*>(arg);
    auto* in = static_cast<threadExitProductTestModeIn_t*>(buf->inBuf);
    auto* out = static_cast<threadExitProductTestModeOut_t*>(std::calloc(1, sizeof(threadExitProductTestModeOut_t)));
    if (out == nullptr) {
        TEV_LOG_ERROR("malloc %d bytes space failed errno %d: %s",
                      static_cast<int>(sizeof(threadExitProductTestModeOut_t)), errno, strerror(errno));
        TevWifiSDKThreadHandBack(buf);
        return nullptr;
    }
    out->errorCode = TEV_SDK_OTHERWISE;
    int code = 0;
    int fd = connectDevice(in->ip, &code);
    if (fd >= 1) {
        // exitProductTestMode
        code = writePacket(fd, LanCmdExitProductTestModeReq, nullptr, 0);
        unsigned char answer[kOneShotBuf];
        lanPacketView_t view;
        if (code == 0) code = readOneShotAnswer(fd, answer, sizeof(answer), &view);
        if (code == 0 && view.head.cmd != LanCmdExitProductTestModeResp) code = TEV_SDK_DEVICE_NO_RESPONSE;
        TEV_CLOSE(fd);
    }
    out->errorCode = static_cast<uint32_t>(code);
    if (code == 0) {
        TEV_LOG_DEBUG_FROM(in->ip, "device<MAC:%s,IP:%s> exit product test mode success", in->mac, in->ip);
    } else {
        TEV_LOG_DEBUG_FROM(in->ip, "device<MAC:%s,IP:%s> exit product test mode failed", in->mac, in->ip);
    }
    buf->outBuf = out;
    TevWifiSDKThreadHandBack(buf);
    return nullptr;
}
