#pragma once
// What the engines send, seen two ways: the seam's record (destination, length and the
// virtual time of each send) and the wire itself (every UDP datagram that leaves en0,
// captured on its veth peer cap0 with a packet socket and parsed here, not by product code).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <linux/if_ether.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstring>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "provisioningNetwork.h"

namespace tevtest {

struct Sent {
    std::chrono::microseconds at;  // virtual time since the clock's start
    std::string dst;
    int port;
    std::size_t length;
    unsigned char first;  // first payload byte (0 when empty)
};

inline std::string addrText(const sockaddr* sa, int* port) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (sa->sa_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
        *port = ntohs(a->sin_port);
    } else {
        auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
        *port = ntohs(a->sin6_port);
    }
    return text;
}

class RecordingNetwork final : public tev::ProvisioningNetwork {
public:
    explicit RecordingNetwork(tev::clock::MonoTime origin) : origin_(origin) {}
    ssize_t sendTo(int fd, const void* buf, std::size_t len, const sockaddr* to, socklen_t toLen) override {
        ssize_t n = tev::ProvisioningNetwork::sendTo(fd, buf, len, to, toLen);
        int port = 0;
        std::string dst = addrText(to, &port);
        auto at = std::chrono::duration_cast<std::chrono::microseconds>(tev::clock::monoNow() - origin_);
        std::lock_guard<std::mutex> lk(mu_);
        sent_.push_back({at, dst, port, len, len > 0 ? static_cast<const unsigned char*>(buf)[0] : (unsigned char)0});
        return n;
    }
    // Pretends there is no default route.
    void setNoGateway() { noGateway_ = true; }
    std::optional<std::string> defaultGateway() override {
        if (noGateway_) return std::nullopt;
        return tev::ProvisioningNetwork::defaultGateway();
    }
    // Pretends the Wi-Fi interface has no IPv4 address.
    void setNoWifiAddress() { noWifiAddress_ = true; }
    std::optional<tev::net::InterfaceIPv4> interfaceIPv4(const std::string& name) override {
        if (noWifiAddress_) return std::nullopt;
        return tev::ProvisioningNetwork::interfaceIPv4(name);
    }
    std::vector<Sent> sent() const {
        std::lock_guard<std::mutex> lk(mu_);
        return sent_;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lk(mu_);
        return sent_.size();
    }

private:
    tev::clock::MonoTime origin_;
    std::atomic<bool> noGateway_{false};
    std::atomic<bool> noWifiAddress_{false};
    mutable std::mutex mu_;
    std::vector<Sent> sent_;
};

struct WirePacket {
    std::string dst;
    int port;
    std::size_t length;
};

class WireCapture {
public:
    explicit WireCapture(const char* ifname = "cap0") {
        fd_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
        int big = 64 * 1024 * 1024;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
        sockaddr_ll ll{};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_ALL);
        ll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
        ok_ = fd_ >= 0 && ll.sll_ifindex > 0 && bind(fd_, reinterpret_cast<sockaddr*>(&ll), sizeof(ll)) == 0;
    }
    ~WireCapture() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }
    // Every UDP datagram received so far (IPv4 and IPv6 without extension headers).
    std::vector<WirePacket> drain() {
        std::vector<WirePacket> out;
        unsigned char buf[2048];
        for (;;) {
            sockaddr_ll from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(fd_, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) break;
            char text[INET6_ADDRSTRLEN] = {0};
            if (ntohs(from.sll_protocol) == ETH_P_IP && n >= 28 && (buf[0] >> 4) == 4 && buf[9] == 17) {
                std::size_t ihl = (buf[0] & 0x0F) * 4u;
                if (n < static_cast<ssize_t>(ihl + 8)) continue;
                inet_ntop(AF_INET, buf + 16, text, sizeof(text));
                int port = (buf[ihl + 2] << 8) | buf[ihl + 3];
                std::size_t udpLen = (buf[ihl + 4] << 8) | buf[ihl + 5];
                out.push_back({text, port, udpLen - 8});
            } else if (ntohs(from.sll_protocol) == ETH_P_IPV6 && n >= 48 && buf[6] == 17) {
                inet_ntop(AF_INET6, buf + 24, text, sizeof(text));
                int port = (buf[42] << 8) | buf[43];
                std::size_t udpLen = (buf[44] << 8) | buf[45];
                out.push_back({text, port, udpLen - 8});
            }
        }
        return out;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Whether what the capture saw is the sent sequence with some datagrams left out, in order.
// A packet socket may drop datagrams when its reader falls behind (a loaded machine, a
// long run), so the wire is held to agree with the seam, not to be complete.
inline bool wireIsSubsequenceOf(const std::vector<WirePacket>& onWire, const std::vector<Sent>& sent,
                                std::string* mismatch) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < onWire.size(); ++i) {
        const WirePacket& w = onWire[i];
        while (j < sent.size() && !(sent[j].dst == w.dst && sent[j].port == w.port && sent[j].length == w.length)) ++j;
        if (j == sent.size()) {
            if (mismatch)
                *mismatch = "wire datagram " + std::to_string(i) + " (" + w.dst + ":" + std::to_string(w.port) +
                            ", " + std::to_string(w.length) + " bytes) matches no later send";
            return false;
        }
        ++j;
    }
    return true;
}

// Waits (real time, bounded) for a condition another thread makes true.
template <class F>
bool waitFor(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A loopback datagram, as a module's answer.
inline void sendUdp(const std::string& host, int port, const void* data, std::size_t len) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    close(fd);
}

}  // namespace tevtest
