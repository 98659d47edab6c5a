/*
 * Sends lists of datagrams at a fixed pace, receives short answers and looks up the device's own
 * addresses. The sender and the receiver each need an IPv4 and an IPv6 socket, and their create
 * functions return null if either cannot be set up. The sender picks the socket by the form of the
 * host and looks at its stop flag before each datagram. The receiver's close only raises a wake
 * signal that its receive calls wait on, and its destructor closes the descriptors.
 */
#include "ESPUDPSocketClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "ESP_NetUtil.h"

namespace tev {

// ------------------------------------------------------------------------- sender

std::shared_ptr<ESPUDPSocketClient> ESPUDPSocketClient::create(std::shared_ptr<ProvisioningNetwork> net) {
    // The shared pointer owns the client from the start, so an early return runs the destructor,
    // which closes the IPv4 socket if the IPv6 one fails.
    std::shared_ptr<ESPUDPSocketClient> c(new ESPUDPSocketClient(std::move(net)));
    c->sckFd4_ = c->net_->openSocket(AF_INET, SOCK_DGRAM, 0);
    provisioningConsole("##########################client init() _sck_fd4=%d", c->sckFd4_);
    if (c->sckFd4_ < 0) {
        provisioningConsole("client: init() _skd_fd4 init fail: %s", std::strerror(errno));
        return nullptr;
    }
    c->sckFd6_ = c->net_->openSocket(AF_INET6, SOCK_DGRAM, 0);
    provisioningConsole("##########################client init() _sck_fd6=%d", c->sckFd6_);
    if (c->sckFd6_ < 0) {
        provisioningConsole("client: init() _skd_fd6 init fail: %s", std::strerror(errno));
        return nullptr;
    }
    return c;
}

ESPUDPSocketClient::~ESPUDPSocketClient() {
    provisioningConsole("###################client dealloc()");
    close();
}

// Runs its work once; later calls, such as the destructor's after a stop, return at the flag.
// Nothing here reopens the sockets, so a closed client stays closed.
void ESPUDPSocketClient::close() {
    if (isClosed_) return;
    if (sckFd4_ >= 0) {
        provisioningConsole("###################client close() fd4=%d", sckFd4_);
        ::close(sckFd4_);
        sckFd4_ = -1;
    }
    if (sckFd6_ >= 0) {
        provisioningConsole("###################client close() fd6=%d", sckFd6_);
        ::close(sckFd6_);
        sckFd6_ = -1;
    }
    isClosed_ = true;
}

void ESPUDPSocketClient::sendDataWithBytesArray2(const std::vector<Bytes>& bytesArray, const std::string& host,
                                                 int port, long long intervalMs) {
    sendDataWithBytesArray2(bytesArray, 0, bytesArray.size(), host, port, intervalMs);
}

void ESPUDPSocketClient::sendDataWithBytesArray2(const std::vector<Bytes>& bytesArray, std::size_t offset,
                                                 std::size_t count, const std::string& host, int port,
                                                 long long intervalMs) {
    // An empty list does more than send nothing: it closes the client for good.
    if (bytesArray.empty()) {
        provisioningConsole("client: data is null or data's length equals 0, so sendData fail");
        close();
        return;
    }
    // Written as a subtraction because offset + count could wrap around. With 5 entries, offset 3
    // and count 3, 3 > 2 and nothing is sent.
    if (offset > bytesArray.size() || count > bytesArray.size() - offset) return;
    sockaddr_storage to{};
    socklen_t toLen = 0;
    int fd;
    if (ESP_NetUtil::isIPv4Addr(host)) {
        auto* a = reinterpret_cast<sockaddr_in*>(&to);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        toLen = sizeof(sockaddr_in);
        fd = sckFd4_;
        // The kernel refuses sends to the broadcast address on a socket without this option.
        if (host == "255.255.255.255") {
            int on = 1;
            if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0)
                provisioningConsole("client: setsockopt SO_BROADCAST fail, but just ignore it");
        }
    } else {
        addrinfo hints{};
        // Whatever is not an IPv4 address is resolved as IPv6 only, so the result fits the IPv6
        // socket.
        hints.ai_family = AF_INET6;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        std::string service = std::to_string(static_cast<unsigned short>(port));
        if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
            provisioningConsole("client: gai_error, stop");
            // Keep the pace the bodies would have taken: a caller looping on the send
            // would otherwise spin without pause for the whole sending time.
            net_->pause(std::chrono::milliseconds(intervalMs * static_cast<long long>(count)));
            return;
        }
        // Only the first result is used, and it is copied because the list is freed before sending
        // starts.
        std::memcpy(&to, res->ai_addr, res->ai_addrlen);
        toLen = res->ai_addrlen;
        freeaddrinfo(res);
        fd = sckFd6_;
    }
    // The flag is read before each datagram, so a stop takes effect after the current send and its
    // pause. Empty entries are skipped without a pause.
    for (std::size_t i = offset; !isStop_.load() && i < offset + count; ++i) {
        const Bytes& body = bytesArray[i];
        if (body.empty()) continue;
        // A lost datagram does not end the series; the pause still follows, so the pace holds.
        if (net_->sendTo(fd, body.data(), body.size(), reinterpret_cast<sockaddr*>(&to), toLen) < 0)
            provisioningConsole("client: sendto fail, but just ignore it");
        net_->pause(std::chrono::milliseconds(intervalMs));
    }
    // The sockets are closed after the loop has ended, so this call does not send on a descriptor
    // it has closed.
    if (isStop_.load()) close();
}

// ------------------------------------------------------------------------- receiver

std::shared_ptr<ESPUDPSocketServer> ESPUDPSocketServer::create(std::shared_ptr<ProvisioningNetwork> net, int port,
                                                               int socketTimeoutMs) {
    // As with the sender, each early return drops the only pointer, and the destructor closes what
    // was opened. The fail lambdas therefore only log.
    std::shared_ptr<ESPUDPSocketServer> s(new ESPUDPSocketServer());
    int on = 1;
    s->sckFd4_ = net->openSocket(AF_INET, SOCK_DGRAM, 0);
    provisioningConsole("##########################server init(): _sck_fd4=%d", s->sckFd4_);
    auto fail4 = [&](const char* line) -> std::shared_ptr<ESPUDPSocketServer> {
        provisioningConsole("%s: %s", line, std::strerror(errno));
        provisioningConsole("fail to init socket for ipv4");
        return nullptr;
    };
    if (s->sckFd4_ < 0) return fail4("server: _skd_fd4 init() fail");
    if (setsockopt(s->sckFd4_, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0)
        return fail4("server init() sck4: setsockopt SO_BROADCAST fail");
    if (!s->setSocketTimeout(socketTimeoutMs, s->sckFd4_)) return fail4("server: sck4: setsockopt SO_RCVTIMEO fail");
    if (setsockopt(s->sckFd4_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        return fail4("server init() sck4: setsockopt SO_REUSEADDR fail");
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<std::uint16_t>(port));
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s->sckFd4_, reinterpret_cast<sockaddr*>(&a4), sizeof(a4)) != 0)
        return fail4("server init() sck4: bind fail");
    // Port 0 lets the kernel choose. The chosen number is read back so that the IPv6 socket below
    // binds the same one and `port_` holds the real port.
    if (port == 0) {
        socklen_t len = sizeof(a4);
        if (getsockname(s->sckFd4_, reinterpret_cast<sockaddr*>(&a4), &len) != 0) {
            provisioningConsole("fail to get socket port for ipv4");
            return nullptr;
        }
        port = ntohs(a4.sin_port);
    }
    s->port_ = port;

    auto fail6 = [&](const char* line) -> std::shared_ptr<ESPUDPSocketServer> {
        provisioningConsole("%s: %s", line, std::strerror(errno));
        provisioningConsole("fail to init socket for ipv6");
        return nullptr;
    };
    s->sckFd6_ = net->openSocket(AF_INET6, SOCK_DGRAM, 0);
    provisioningConsole("##########################server init(): _sck_fd6=%d", s->sckFd6_);
    if (s->sckFd6_ < 0) return fail6("server: _skd_fd6 init() fail");
    if (!s->setSocketTimeout(socketTimeoutMs, s->sckFd6_)) return fail6("server: setsockopt SO_RCVTIMEO fail");
    if (setsockopt(s->sckFd6_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        return fail6("server init() sck6: setsockopt SO_REUSEADDR fail");
    // The IPv4 socket holds the port for IPv4; this one takes only IPv6.
    setsockopt(s->sckFd6_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<std::uint16_t>(port));
    a6.sin6_addr = in6addr_any;
    if (::bind(s->sckFd6_, reinterpret_cast<sockaddr*>(&a6), sizeof(a6)) != 0)
        return fail6("server init() sck6: bind fail");
    return s;
}

ESPUDPSocketServer::~ESPUDPSocketServer() {
    provisioningConsole("###################server dealloc()");
    close();
    // The descriptors are closed here and not in close(): by now no caller should still be inside
    // a receive.
    if (sckFd4_ >= 0) ::close(sckFd4_);
    if (sckFd6_ >= 0) ::close(sckFd6_);
}

// Wakes a waiting receive and makes later receiveSpecLen calls return at once. The descriptors
// stay open, so their numbers cannot be reused by another socket while a receive still holds them.
// The lock and the check let only the first call log and signal.
void ESPUDPSocketServer::close() {
    std::lock_guard<std::mutex> lk(lock_);
    if (wake_.signalled()) return;
    provisioningConsole("###################server close() fd4=%d", sckFd4_);
    provisioningConsole("###################server close() fd6=%d", sckFd6_);
    wake_.signal();
}

bool ESPUDPSocketServer::setSocketTimeout(int ms, int fd) {
    timeval tv{};
    // Splits into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs. For this option
    // zero means no time-out, which receiveTimeoutMs reports as -1.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        provisioningConsole("server: setsockopt SO_RCVTIMEO fail");
        return false;
    }
    return true;
}

void ESPUDPSocketServer::setSocketTimeout(int ms) {
    if (sckFd4_ >= 0) setSocketTimeout(ms, sckFd4_);
    if (sckFd6_ >= 0) setSocketTimeout(ms, sckFd6_);
}

// The socket's receive time-out (SO_RCVTIMEO) in milliseconds, -1 for none. The receive
// polls, and poll does not read the option, so every receive passes it on.
int ESPUDPSocketServer::receiveTimeoutMs(int fd) {
    timeval tv{};
    socklen_t len = sizeof(tv);
    if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return -1;
    // Rounds up, so that a time-out below one millisecond becomes 1 and is not mistaken for zero,
    // which means none.
    const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
    if (ms <= 0) return -1;
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Takes one datagram and returns it only if it has exactly `len` bytes. One of another length is
// used up and gives nullopt, just as a time-out or a close does, so callers cannot tell these
// apart. `len` has to be 1 to 64, the size of the buffer.
std::optional<Bytes> ESPUDPSocketServer::receiveSpecLen(int fd, std::size_t len, const char* what) {
    if (fd < 0 || wake_.signalled()) return std::nullopt;
    std::uint8_t buf[64];
    ssize_t n = net::receiveOrWake(fd, buf, sizeof(buf), nullptr, nullptr, wake_, receiveTimeoutMs(fd));
    if (n < 0) {
        // A wake through close() is an expected end and is not logged as a failure.
        if (!wake_.signalled()) provisioningConsole("server: %s fail", what);
        return std::nullopt;
    }
    if (n == 0) {
        provisioningConsole("server: %s socket is closed by the other", what);
        return std::nullopt;
    }
    if (static_cast<std::size_t>(n) != len) return std::nullopt;
    return Bytes(buf, buf + n);
}

std::optional<Bytes> ESPUDPSocketServer::receiveSpecLenBytes4(std::size_t len) {
    return receiveSpecLen(sckFd4_, len, "receiveOneByte4");
}
std::optional<Bytes> ESPUDPSocketServer::receiveSpecLenBytes6(std::size_t len) {
    return receiveSpecLen(sckFd6_, len, "receiveOneByte6");
}

// Returns the first byte of a datagram of any length that arrives. 255 also stands for a missing
// socket, a time-out, an error or an empty datagram, so a real first byte of 255 looks the same.
int ESPUDPSocketServer::receiveOneByte4() {
    std::uint8_t buf[64];
    ssize_t n = sckFd4_ < 0 ? -1
                            : net::receiveOrWake(sckFd4_, buf, sizeof(buf), nullptr, nullptr, wake_,
                                                 receiveTimeoutMs(sckFd4_));
    return n > 0 ? buf[0] : 255;
}
int ESPUDPSocketServer::receiveOneByte6() {
    std::uint8_t buf[64];
    ssize_t n = sckFd6_ < 0 ? -1
                            : net::receiveOrWake(sckFd6_, buf, sizeof(buf), nullptr, nullptr, wake_,
                                                 receiveTimeoutMs(sckFd6_));
    return n > 0 ? buf[0] : 255;
}

// ------------------------------------------------------------------------- addresses

std::optional<std::map<std::string, std::string>> ESP_WifiUtil::getIPAddresses() {
    auto map = provisioningNetwork()->interfaceAddresses();
    // Callers get nullopt and never an empty map.
    if (map.empty()) return std::nullopt;
    return map;
}

std::optional<std::string> ESP_WifiUtil::getIPAddress4() {
    auto net = provisioningNetwork();
    if (auto v4 = net->interfaceIPv4(net->wifiInterface())) return v4->addressText();
    return std::nullopt;
}

std::optional<std::string> ESP_WifiUtil::getIpAddress6() {
    auto net = provisioningNetwork();
    auto map = net->interfaceAddresses();
    // The map's keys are the interface name followed by the family, for example "wlan0/ipv6".
    auto it = map.find(net->wifiInterface() + "/ipv6");
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::string ESP_WifiUtil::getIPAddress(bool preferIPv4) {
    auto map = getIPAddresses();
    if (!map) return "0.0.0.0";
    const std::string wifi = provisioningNetwork()->wifiInterface();
    for (const std::string& ifname : {std::string("utun0"), wifi, std::string("pdp_ip0")}) {
        const char* order[2] = {preferIPv4 ? "/ipv4" : "/ipv6", preferIPv4 ? "/ipv6" : "/ipv4"};
        for (const char* fam : order) {
            auto it = map->find(ifname + fam);
            if (it != map->end()) return it->second;
        }
    }
    return "0.0.0.0";
}

}  // namespace tev
