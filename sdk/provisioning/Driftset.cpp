// Run loop order (one pass): choose the destination by the seconds since the start; the
// preamble; every group once in random order; one non-waiting receive on each socket; then
// the stop and time-out checks. A stop is noticed at the end of the pass it lands in.
#include "Driftset.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "DriftsetCode.h"
#include "dispatch/dispatch.h"
#include "plugins/TevSDKClientLog.h"

namespace tev {
namespace {

// Follows every datagram slot of a pass, sent or not, so a pass over 176 groups takes at least 180
// × 1.2 ms = 216 ms.
constexpr auto kPause = std::chrono::microseconds(1200);
// Counts the tries after the first one: an address that keeps failing costs 21 sends and 20 pauses
// of 5 ms, 100 ms in all, before the next address is tried.
constexpr int kSendRetries = 20;
constexpr auto kRetryPause = std::chrono::milliseconds(5);
constexpr int kCycleSeconds = 30;
constexpr int kGroupSeconds = 6;

// A descriptor of -1 marks a family without a socket; the helpers below skip it, so a run can work
// with IPv4 or IPv6 alone.
struct Sockets {
    int fd4 = -1;
    int fd6 = -1;
};

// Returns a socket bound to the local port, which the caller must close, or -1. Once the socket is
// open, each error return goes through `fail`, which closes it first.
int openRunSocket(ProvisioningNetwork& net, int family) {
    int fd = net.openSocket(family, SOCK_DGRAM, 0);
    if (fd < 0) {
        provisioningConsole("[Error]: Error in socket() function\r");
        return -1;
    }
    int on = 1;
    auto fail = [&](const char* line) {
        provisioningConsole("%s\r", line);
        ::close(fd);
        return -1;
    };
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        return fail("[Error]: Error enabling address reuse (setsockopt)");
    // Linux has no SO_NOSIGPIPE: every send passes MSG_NOSIGNAL instead.
    if (family == AF_INET && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0)
        return fail("[Error]: Error enabling broadcast (setsockopt)");
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kDriftsetLocalPort);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
        // Both sockets bind the same port number, so this one is limited to IPv6 and leaves IPv4
        // traffic to the other. The result is not checked.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(kDriftsetLocalPort);
        a.sin6_addr = in6addr_any;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    if (rc != 0) return fail("[Error]: Error in bind() function");
    return fd;
}

// Joins or leaves the multicast groups on whichever sockets are open. The wildcard IPv4 address
// and the zeroed IPv6 interface index let the kernel choose the interface. Failures are ignored,
// so a run goes on without membership.
void groupMembership(const Sockets& s, bool join) {
    if (s.fd4 >= 0) {
        ip_mreq m{};
        inet_pton(AF_INET, kDriftsetGroup, &m.imr_multiaddr);
        m.imr_interface.s_addr = htonl(INADDR_ANY);
        setsockopt(s.fd4, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof(m));
    }
    if (s.fd6 >= 0) {
        ipv6_mreq m{};
        inet_pton(AF_INET6, kDriftsetGroup6, &m.ipv6mr_multiaddr);
        setsockopt(s.fd6, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &m, sizeof(m));
    }
}

// Membership is dropped first because that needs open descriptors. Setting both to -1 makes a
// second call do nothing.
void closeRun(Sockets& s) {
    groupMembership(s, false);
    if (s.fd4 >= 0) ::close(s.fd4);
    if (s.fd6 >= 0) ::close(s.fd6);
    s.fd4 = s.fd6 = -1;
}

// Resolved once per pass: every send of a pass goes to the same destination.
struct Destination {
    addrinfo* list = nullptr;
    ~Destination() {
        if (list != nullptr) freeaddrinfo(list);
    }
};

// Fills `d.list`, which the Destination frees when it goes out of scope; a failure leaves it null.
// An empty text stands for the group address. The port literal must stay equal to kDriftsetPort.
bool resolve(const std::string& text, Destination& d) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    const char* host = text.empty() ? kDriftsetGroup : text.c_str();
    int rc = getaddrinfo(host, "15000", &hints, &d.list);
    if (rc != 0) {
        provisioningConsole("[Error]: %s\r", gai_strerror(rc));
        d.list = nullptr;
        return false;
    }
    return true;
}

// Tries the resolved addresses in order and stops at the first that takes the whole datagram. Only
// the length carries information, so the payload is zeros. The length must not exceed the
// 1500-byte buffer: the longest message is 66 bytes, or 176 groups, whose last length is at most 7
// + 50 + 8 × 175 = 1457.
bool sendLength(ProvisioningNetwork& net, const Sockets& s, const Destination& d, std::uint16_t length) {
    static const std::uint8_t zeros[1500] = {0};
    for (addrinfo* ai = d.list; ai != nullptr; ai = ai->ai_next) {
        // The socket has to match the address family; an address whose family has no open socket
        // is passed over.
        int fd = ai->ai_family == AF_INET ? s.fd4 : ai->ai_family == AF_INET6 ? s.fd6 : -1;
        if (fd < 0) continue;
        for (int attempt = 0; attempt <= kSendRetries; ++attempt) {
            if (attempt > 0) net.pause(kRetryPause);
            ssize_t n = net.sendTo(fd, zeros, length, ai->ai_addr, ai->ai_addrlen);
            if (n == static_cast<ssize_t>(length)) return true;
        }
        provisioningConsole("[Error]: Send data with datagram socket: %d ... Fail. \r", fd);
    }
    return false;
}

// Whole seconds, rounded down: 5.9 s counts as 5, so the group phase lasts until a full 6 s have
// passed.
int secondsSince(ProvisioningNetwork& net, clock::MonoTime start) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(net.now() - start).count());
}

// One receive on each socket without waiting; true when an answer ended the run.
bool checkAck(ProvisioningNetwork& net, const Sockets& s, DriftsetRunResult& result) {
    for (int fd : {s.fd4, s.fd6}) {
        if (fd < 0) continue;
        std::uint8_t buf[1460];
        sockaddr_storage from{};
        socklen_t fromLen = sizeof(from);
        ssize_t n = ::recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // No datagram waiting, an error and a foreign datagram all mean no answer on this socket.
        // The accepted ones have at least 48 bytes, which keeps the reads up to offset 47 inside
        // the received data.
        if (n <= 0 || !isDriftsetAck(buf, static_cast<std::size_t>(n))) continue;
        // Little-endian: bytes 0x34, 0x12 give 0x1234. The four bytes at 42 are copied unchanged
        // instead, so word42 keeps their order in memory.
        result.word36 = static_cast<std::uint16_t>(buf[36] | (buf[37] << 8));
        std::memcpy(&result.word42, buf + 42, 4);
        result.word46 = static_cast<std::uint16_t>(buf[46] | (buf[47] << 8));
        char text[INET6_ADDRSTRLEN] = {0};
        if (from.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof(text));
        else
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr, text, sizeof(text));
        result.sender = text;
        // The answer is sent back unchanged to its sender, once; whether that succeeds does not
        // affect the result.
        net.sendTo(fd, buf, static_cast<std::size_t>(n), reinterpret_cast<sockaddr*>(&from), fromLen);
        return true;
    }
    return false;
}

}  // namespace

int driftsetRunConfig(DriftsetRunInput& input, DriftsetRunResult& result, int timeoutSeconds,
                      std::atomic<int>& status, ProvisioningNetwork& net) {
    provisioningConsole("[Debug]: Driftset ssid: %s, timeout: %d\r", input.ssid, timeoutSeconds);
    std::vector<std::uint8_t> message = driftsetMessage(input.ssid, input.key);
    const std::vector<std::uint16_t> groups = driftsetGroupLengths(message);
    // The lengths are all the loop needs, so the plain message bytes are overwritten at once.
    provisioningWipe(message.data(), message.size());

    Sockets s;
    s.fd4 = openRunSocket(net, AF_INET);
    s.fd6 = openRunSocket(net, AF_INET6);
    // One open socket is enough to run; only losing both families ends it here.
    if (s.fd4 < 0 && s.fd6 < 0) {
        provisioningConsole("[Error]: Create socket fail\r");
        return -1;
    }
    groupMembership(s, true);

    const clock::MonoTime start = net.now();
    // A stop that came before the sockets were up still counts.
    if (status.load() == kDriftsetStopped) {
        closeRun(s);
        return kDriftsetStopped;
    }
    provisioningConsole("[Debug]: Driftset start...\r");
    // A negative time-out ends the run before anything is sent. Zero means no limit, and then the
    // loop does not look for answers either: only a stop ends it.
    if (timeoutSeconds < 0) {
        provisioningConsole("[Error]: Driftset timeout...\r");
        closeRun(s);
        return kDriftsetRunning;
    }

    const std::string gateway = input.gateway;
    std::vector<bool> sent(groups.size());
    // Updated at the end of each pass, so the first pass goes to the group and a change of
    // destination waits for the next pass. At 31 s, 31 % 30 = 1 selects the group again; at 36 s
    // the gateway takes over.
    int e = 0;
    for (;;) {
        const std::string dest = e % kCycleSeconds < kGroupSeconds ? std::string(kDriftsetGroup) : gateway;
        Destination d;
        bool resolved = resolve(dest, d);
        for (std::uint16_t len : kDriftsetPreamble) {
            // A destination that does not resolve sends nothing, but the pauses still run and keep
            // the loop from spinning.
            if (resolved) sendLength(net, s, d, len);
            net.pause(kPause);
        }
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock::wallNow().time_since_epoch()).count();
        // Seeded anew in each pass from the microseconds of the wall clock, giving 1 to 1000000,
        // so the order of the groups varies between passes.
        std::minstd_rand rng(static_cast<std::uint32_t>(us % 1000000) + 1);
        std::fill(sent.begin(), sent.end(), false);
        std::size_t remaining = groups.size();
        // The number of tries is fixed at the number of groups. A failed send leaves its group in
        // the draw but uses up a try, so the pass may end with groups unsent; the next pass starts
        // over with all of them.
        for (std::size_t attempt = 0; attempt < groups.size(); ++attempt) {
            if (remaining > 0) {
                std::size_t pick = rng() % remaining;
                std::size_t g = 0;
                // Finds the unsent group with `pick` unsent ones before it. With groups 0 and 2
                // sent and pick = 1, group 1 lowers pick to 0 and group 3 is chosen. The search
                // ends because pick is below the number of unsent groups.
                for (;; ++g) {
                    if (sent[g]) continue;
                    if (pick == 0) break;
                    --pick;
                }
                if (resolved && sendLength(net, s, d, groups[g])) {
                    sent[g] = true;
                    --remaining;
                }
            }
            net.pause(kPause);
        }
        // Checked before the stop, so an answer found in the same pass wins and replaces a stopped
        // status.
        if (timeoutSeconds != 0 && checkAck(net, s, result)) {
            status.store(kDriftsetAcknowledged);
            provisioningConsole("[Debug]: Driftset spend %d s\r", secondsSince(net, start));
            provisioningConsole("[Debug]: Driftset success...\r");
            closeRun(s);
            return kDriftsetAcknowledged;
        }
        e = secondsSince(net, start);
        if (status.load() != kDriftsetRunning || (timeoutSeconds != 0 && e >= timeoutSeconds)) break;
    }
    if (timeoutSeconds != 0 && e >= timeoutSeconds) provisioningConsole("[Error]: Driftset timeout...\r");
    closeRun(s);
    // If a stop and the time-out fall in the same pass, the stop decides the return value.
    return status.load() == kDriftsetStopped ? kDriftsetStopped : kDriftsetRunning;
}

std::string Driftset::getCurrentGatewayAddress() {
    auto gw = provisioningNetwork()->defaultGateway();
    return gw ? *gw : std::string(kDriftsetGroup);
}

std::string Driftset::version() const { return std::string("23") + "-" + "20170111153834"; }

void Driftset::start(const std::string& ssid, const std::string& key, int timeoutSeconds) {
    // The queued run owns the status word and `runs_` only watches it, so the entry expires with
    // the run and a later start removes it.
    auto status = std::make_shared<std::atomic<int>>(kDriftsetRunning);
    {
        std::lock_guard<std::mutex> lk(mu_);
        std::erase_if(runs_, [](const auto& w) { return w.expired(); });
        runs_.push_back(status);
    }
    // Raised before queueing, so isRunning() is already true when start returns.
    activeRuns_.fetch_add(1);
    auto input = std::make_shared<DriftsetRunInput>();
    std::snprintf(input->ssid, sizeof(input->ssid), "%.*s", 32, ssid.c_str());
    std::snprintf(input->key, sizeof(input->key), "%.*s", 32, key.c_str());
    auto net = provisioningNetwork();
    auto queue = dispatch::createSerialQueue("DriftsetThread");
    // The block uses `this` when it lowers the count, so the Driftset must outlive its queued
    // runs.
    queue->async([this, input, status, net, timeoutSeconds] {
        auto gw = net->defaultGateway();
        std::snprintf(input->gateway, sizeof(input->gateway), "%s", gw ? gw->c_str() : kDriftsetGroup);
        DriftsetRunResult result;
        driftsetRunConfig(*input, result, timeoutSeconds, *status, *net);
        provisioningWipe(input.get(), sizeof(*input));
        activeRuns_.fetch_sub(1);
    });
}

// The exchange changes only a running status, so an acknowledged run keeps its result. Runs finish
// their pass first, and isRunning() can stay true for a while after this returns.
void Driftset::stop() {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& w : runs_) {
        if (auto s = w.lock()) {
            int running = kDriftsetRunning;
            s->compare_exchange_strong(running, kDriftsetStopped);
        }
    }
    runs_.clear();
    provisioningConsole("[Debug]: Driftset stop...\r");
}

DriftsetManager& DriftsetManager::getSingleInstance() {
    // Never deleted, so a run still active at exit does not lose the object it points to.
    static DriftsetManager* instance = new DriftsetManager;
    return *instance;
}

void DriftsetManager::start(const std::string& ssid, const std::string& key, int timeoutSeconds) {
    TEV_CLIENT_LOG_DEBUG("BL config lib version: %s", driftset_.version().c_str());
    driftset_.start(ssid, key, timeoutSeconds);
}

void DriftsetManager::stop() { driftset_.stop(); }

}  // namespace tev
