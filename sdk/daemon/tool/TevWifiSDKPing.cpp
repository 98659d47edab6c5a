#include "tool/TevWifiSDKPing.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "clock/clock.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiSDKTool.h"

namespace {

std::atomic<int> gPingStarts{0};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

std::uint64_t nowMicros() {
    struct timeval tv = tev::clock::nowTimeval();
    return static_cast<std::uint64_t>(tv.tv_sec) * 1000000u + static_cast<std::uint64_t>(tv.tv_usec);
}

void* pingBaidu(void*) {
    signal(SIGPIPE, SIG_IGN);
    TevIcmpDatagramTransport transport;
    TevPingRun(transport, TevDaemonSettingsGetProbeHost(), TevWifiSDKPingEnv());
    return nullptr;
}

}  // namespace

std::uint16_t TevIcmpChecksum(const unsigned char* data, std::size_t len) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < len; i += 2) {
        std::uint16_t w;
        std::memcpy(&w, data + i, 2);
        sum += w;
    }
    if (i < len) {
        std::uint16_t w = 0;
        std::memcpy(&w, data + i, 1);
        sum += w;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void TevIcmpBuildRequest(unsigned char out[kTevPingRequestSize], std::uint16_t identifier, std::uint16_t seq,
                         std::uint64_t sendMicros) {
    std::memset(out, 0, kTevPingRequestSize);
    out[0] = 8;  // echo request
    out[1] = 0;
    std::memcpy(out + 4, &identifier, 2);
    std::memcpy(out + 6, &seq, 2);
    std::memcpy(out + 8, &sendMicros, 8);
    std::uint16_t sum = TevIcmpChecksum(out, kTevPingRequestSize);
    std::memcpy(out + 2, &sum, 2);
}

int TevIcmpCheckReply(const unsigned char* data, long len, const sockaddr_in& from, const sockaddr_in& dest,
                      std::uint16_t expectedIdentifier, std::uint16_t* seq) {
    const unsigned char* icmp = nullptr;
    if (data != nullptr && len == static_cast<long>(kTevPingRawReplySize) && (data[0] >> 4) == 4 &&
        (data[0] & 0x0F) == 5) {
        icmp = data + 20;  // raw socket form: IPv4 header first
    } else if (data != nullptr && len == static_cast<long>(kTevPingRequestSize)) {
        icmp = data;  // datagram socket form: the ICMP message alone
    } else {
        return TEV_PING_IO_ERROR;
    }
    if (from.sin_addr.s_addr != dest.sin_addr.s_addr) return TEV_PING_FOREIGN_SOURCE;
    if (icmp[0] != 0) return TEV_PING_NOT_ECHO_REPLY;
    if (TevIcmpChecksum(icmp, 16) != 0) return TEV_PING_BAD_CHECKSUM;
    std::uint16_t id;
    std::memcpy(&id, icmp + 4, 2);
    if (id != expectedIdentifier) return TEV_PING_ID_MISMATCH;
    if (seq != nullptr) std::memcpy(seq, icmp + 6, 2);
    return TEV_PING_OK;
}

bool TevIcmpDatagramTransport::open(std::string* error) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (fd_ < 0) {
        if (error != nullptr) *error = format("socket<SOCK_DGRAM, IPPROTO_ICMP> errno %d: %s", errno, strerror(errno));
        return false;
    }
    struct timeval tv{2, 500000};
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        // The probe goes on with the socket as it is.
        if (error != nullptr) *error = format("setsockopt time-out errno %d: %s", errno, strerror(errno));
    }
    return true;
}

long TevIcmpDatagramTransport::send(const unsigned char* msg, std::size_t len, const sockaddr_in& to) {
    return ::sendto(fd_, msg, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

long TevIcmpDatagramTransport::recv(unsigned char* buf, std::size_t len, sockaddr_in* from) {
    socklen_t fromLen = sizeof(*from);
    long n;
    do {
        n = ::recvfrom(fd_, buf, len, 0, reinterpret_cast<sockaddr*>(from), &fromLen);
    } while (n < 0 && errno == EINTR);
    return n;
}

std::uint16_t TevIcmpDatagramTransport::replyIdentifier(std::uint16_t sent) {
    // The kernel replaces the identifier by the socket's own ("port"), known after the first send.
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (fd_ >= 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_port != 0) {
        return local.sin_port;
    }
    return sent;
}

void TevIcmpDatagramTransport::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

TevPingResult TevPingRun(TevIcmpTransport& transport, const std::string& host, const TevPingEnv& env) {
    TevPingResult result;
    auto debug = [&](const std::string& s) { if (env.debug) env.debug(s); };
    auto error = [&](const std::string& s) { if (env.error) env.error(s); };

    std::string why;
    if (!transport.open(&why)) {
        error("newICMPSocket failed: " + why);
        result.code = TEV_PING_IO_ERROR;
        return result;
    }
    if (!why.empty()) error(why);

    char ip[129] = {};
    if (env.resolve) env.resolve(host.c_str(), ip);
    if (ip[0] == '\0') {
        transport.close();
        error(format("ping %s failed: the host name could not be resolved", host.c_str()));
        result.code = TEV_PING_IO_ERROR;
        return result;
    }
    result.ip = ip;
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = 0;
    if (inet_pton(AF_INET, ip, &dest.sin_addr) != 1) {
        transport.close();
        error(format("ping %s failed: %s is not an IPv4 address", host.c_str(), ip));
        result.code = TEV_PING_IO_ERROR;
        return result;
    }
    const auto identifier = static_cast<std::uint16_t>(static_cast<std::uintptr_t>(pthread_self()) & 0xFFFF);
    result.identifier = identifier;
    debug(format("ping host %s, ip %s, id %d", host.c_str(), ip, identifier));

    double totalMs = 0;
    int code = 0;
    for (std::uint16_t seq = 0; seq < 4; ++seq) {
        unsigned char req[kTevPingRequestSize];
        const std::uint64_t sent = nowMicros();
        TevIcmpBuildRequest(req, identifier, seq, sent);
        long n = transport.send(req, sizeof(req), dest);
        if (n != static_cast<long>(sizeof(req))) {
            int e = errno;
            code = (n < 0 && (e == EAGAIN || e == ETIMEDOUT)) ? TEV_PING_TIMEOUT : TEV_PING_IO_ERROR;
            error(format("sendICMPReq sent %ld bytes errno %d: %s", n, e, strerror(e)));
            break;
        }
        unsigned char reply[kTevPingRawReplySize];
        sockaddr_in from{};
        n = transport.recv(reply, sizeof(reply), &from);
        const std::uint64_t received = nowMicros();
        if (n < 0) {
            int e = errno;
            code = (e == EAGAIN || e == ETIMEDOUT) ? TEV_PING_TIMEOUT : TEV_PING_IO_ERROR;
            error(format("recvICMPResp failed errno %d: %s", e, strerror(e)));
            break;
        }
        std::uint16_t replySeq = 0;
        code = TevIcmpCheckReply(reply, n, from, dest, transport.replyIdentifier(identifier), &replySeq);
        if (code == TEV_PING_FOREIGN_SOURCE) {
            char fromText[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof(fromText));
            error(format("reply from %s, not %s", fromText, ip));
            continue;
        }
        if (code != TEV_PING_OK) {
            error(format("recvICMPResp bad reply of %ld bytes, iRet %d", n, code));
            break;
        }
        if (replySeq != seq) debug("seq not match, continue...");
        double ms = static_cast<double>(received - sent) / 1000.0;
        debug(format("ping %s, id: %i, seq: %i, elapsed: %.3lfms", ip, identifier, seq, ms));
        totalMs += ms;
        ++result.replies;
    }
    transport.close();
    result.code = code;
    result.averageMs = result.replies > 0 ? totalMs / result.replies : std::nan("");
    error(format("ping %s, id %d, iRet %i, average %.3lfms", ip, identifier, code, result.averageMs));
    return result;
}

TevPingEnv TevWifiSDKPingEnv(void) {
    TevPingEnv env;
    env.debug = [](const std::string& s) { TEV_LOG_DEBUG("%s", s.c_str()); };
    env.error = [](const std::string& s) { TEV_LOG_ERROR("%s", s.c_str()); };
    env.resolve = [](const char* host, char* ip) { TevWifiSDKGetIPByDomain(host, ip); };
    return env;
}

void TevWifiSDKPingBaiduAsync(void) {
    gPingStarts.fetch_add(1);
    if (TevWifiSDKCreateThread(pingBaidu, nullptr) != 0) {
        TEV_LOG_ERROR("TevWifiSDKCreateThread pingBaidu failed errno %d: %s", errno, strerror(errno));
    }
}

int TevWifiSDKPingStartCount(void) { return gPingStarts.load(); }
