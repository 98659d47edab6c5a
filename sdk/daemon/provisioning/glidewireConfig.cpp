// The daemon's multicast-address sender for MXCHIP modules: the GlidewireV2 cycle with an
// empty info block, one datagram every 500 microseconds, whole cycles within 16000
// datagrams. Nothing tells it whether a module listened; success is the module's
// announcement on the home network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "GlidewireV2Code.h"
#include "clock/clock.h"
#include "provisioning/provisioningWorkers.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiSDKTool.h"
#include "tool/TevWorkerStop.h"

namespace {

// Its log names the socket step "scoket".
int createConfigUDPFd() { return TevWifiSDKCreateBroadcastUDP("scoket"); }

// One datagram; false when the send failed.
bool glidewireSendDataPacket(int fd, const tev::GlidewireV2Datagram& d, const unsigned char* zeros) {
    struct sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(tev::kGlidewireV2Port);
    std::memcpy(&to.sin_addr.s_addr, d.octets, 4);
    ssize_t n = sendto(fd, zeros, d.length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (n < 1) {
        TEV_LOG_ERROR("sendto errno %d: %s", errno, strerror(errno));
        return false;
    }
    return true;
}

int processGlidewire(const configDeviceIn_t* in) {
    // The request handler refuses longer values; the bound keeps the code's fields whole.
    std::string_view ssid(in->ssid, strnlen(in->ssid, kSkyjoinFieldMax));
    std::string_view key(in->key, strnlen(in->key, kSkyjoinFieldMax));
    const std::size_t n = tev::glidewireV2CycleLength(ssid.size(), key.size(), 0);
    const std::size_t total = n * (kSkyjoinDatagramBudget / n);
    int fd = createConfigUDPFd();
    if (fd < 0) {
        TEV_LOG_ERROR("createConfigUDPFd failed");
        TEV_LOG_ERROR("processGlidewire failed, ssid %s", in->ssid);
        return -1;
    }
    static const unsigned char kZeros[256] = {};
    TEV_LOG_DEBUG("smartlink device config data send start, ssid %s", in->ssid);
    int failures = 0;
    std::size_t position = 0;
    for (std::size_t i = 0; i < total; ++i) {
        if (tev::worker::givenUp()) break;
        if (failures >= kSkyjoinMaxFailures) {
            TEV_LOG_ERROR("smartlink device config data send %d times failed", failures);
            break;
        }
        tev::GlidewireV2Datagram d{};
        tev::glidewireV2At(ssid, key, {}, position, d);
        position = (position + 1) % n;
        tev::clock::sleepFor(std::chrono::microseconds(500));
        if (!glidewireSendDataPacket(fd, d, kZeros)) ++failures;
    }
    TEV_LOG_DEBUG("smartlink device config data send over, ssid %s", in->ssid);
    TEV_CLOSE(fd);
    return 0;
}

}  // namespace

int TevWifiSDKSetSkyjoinMode(threadShareBuf_t* threadShareBuf) {
    if (threadShareBuf == nullptr || threadShareBuf->inBuf == nullptr) {
        TEV_LOG_ERROR("Invalid parameter, threadShareBuf: %p", static_cast<void*>(threadShareBuf));
        return -1;
    }
    auto* in = static_cast<configDeviceIn_t*>(threadShareBuf->inBuf);
    auto* out = static_cast<configDeviceOut_t*>(std::calloc(1, sizeof(configDeviceOut_t)));
    if (out == nullptr) {
        TEV_LOG_ERROR("malloc configDeviceOut_t failed erron %d: %s", errno, strerror(errno));
        TEV_LOG_ERROR("processGlidewire failed, ssid %s", in->ssid);
        return -1;
    }
    out->daemonSN = in->daemonSN;
    threadShareBuf->outBuf = out;
    if (processGlidewire(in) != 0) return -1;
    TEV_LOG_DEBUG("processGlidewire success, ssid %s", in->ssid);
    return 0;
}
