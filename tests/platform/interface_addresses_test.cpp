// Interface addresses and the default gateway in the test's namespace (en0 192.168.77.2/24,
// default route via 192.168.77.1), the gateway rule over routing tables, and a receive that
// a stop wakes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "net/interfaceAddresses.h"
#include "net/wakeableReceive.h"

namespace {
// Title row put before each case's rows; with no rows after it, the result must be no gateway.
const char* kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
}

TEST(InterfaceAddresses, EnZeroOfTheNamespace) {
    auto v4 = tev::net::interfaceIPv4("en0");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->addressText(), "192.168.77.2");
    // A /24 leaves the last byte for hosts, and all ones there gives 255.
    EXPECT_EQ(v4->broadcastText(), "192.168.77.255");
    EXPECT_FALSE(tev::net::interfaceIPv4("no-such-if"));
    auto texts = tev::net::interfaceAddressTexts();
    EXPECT_EQ(texts["en0/ipv4"], "192.168.77.2");
    EXPECT_EQ(texts["lo/ipv4"], "127.0.0.1");
    EXPECT_EQ(tev::net::defaultGatewayIPv4(), std::optional<std::string>("192.168.77.1"));
}

TEST(InterfaceAddresses, GatewayRuleOverRoutingTables) {
    struct Case {
        std::string rows;
        std::optional<std::string> gateway;
    };
    // Addresses are hex with the lowest byte first: 014DA8C0 reads back as C0 A8 4D 01, or
    // 192.168.77.1. In Flags, 1 means the route is up and 2 that it uses a gateway, so 0003 is
    // both. A table needs a default route and a gateway route to give an answer, but the address
    // may come from a row that is not the default.
    const std::vector<Case> cases = {
        {"en0\t00000000\t014DA8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "192.168.77.1"},
        {"en0\t004DA8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},  // no gateway route
        {"en0\t000A0A0A\t014DA8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},  // gateway, no default
        // A default route and a later gateway route: the last one walked gives the address.
        {"en0\t00000000\t014DA8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
         "wl0\t000A0A0A\t0101A8C0\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         "192.168.1.1"},
        {"garbage\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(tev::net::defaultGatewayFromRouteTable(kHeader + c.rows), c.gateway) << c.rows;
}

TEST(WakeableReceive, ADatagramOrTheWakeUpEndsTheWait) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    // Binding with port 0 lets the kernel choose one; reading it back gives the address at which
    // the socket can send to itself.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    tev::net::WakeFd wake;

    sendto(fd, "hi", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    char buf[16];
    EXPECT_EQ(tev::net::receiveOrWake(fd, buf, sizeof(buf), nullptr, nullptr, wake), 2);

    std::atomic<ssize_t> got{99};
    std::thread t([&] { got = tev::net::receiveOrWake(fd, buf, sizeof(buf), nullptr, nullptr, wake); });
    // May run before the thread starts waiting; the signal stays set, so the wait ends in either
    // case.
    wake.signal();
    t.join();
    EXPECT_EQ(got.load(), -1);
    EXPECT_TRUE(wake.signalled());
    // Nothing is queued on the socket, so a wake-up cleared by the earlier receive would leave
    // this call blocked.
    EXPECT_EQ(tev::net::receiveOrWake(fd, buf, sizeof(buf), nullptr, nullptr, wake), -1) << "stays signalled";
    close(fd);
}
