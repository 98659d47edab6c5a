// The test namespace itself: broadcast stays inside and test cloud names are loopback.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(NetnsTest, BroadcastToDiscoveryPortReachesListenerInNamespace) {
    ASSERT_STREQ(getenv("TEV_NETNS"), "1") << "tests must run under tests/support/netns-run";
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    int on = 1;
    setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(12414);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << strerror(errno);

    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(tx, 0);
    ASSERT_EQ(setsockopt(tx, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(12414);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const char msg[] = "discover";
    ASSERT_EQ(sendto(tx, msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(sizeof(msg)))
        << strerror(errno);

    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buf[64] = {};
    ASSERT_EQ(recv(rx, buf, sizeof(buf), 0), static_cast<ssize_t>(sizeof(msg)));
    EXPECT_STREQ(buf, msg);
    close(rx);
    close(tx);
}

TEST(NetnsTest, TestCloudNamesResolveToLoopback) {
    for (const char* name : {"openapi.tev.test", "site.tev.test", "m2m.tev.test"}) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        ASSERT_EQ(getaddrinfo(name, nullptr, &hints, &res), 0) << name;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof(text));
        EXPECT_STREQ(text, "127.0.0.1") << name;
        freeaddrinfo(res);
    }
}

}  // namespace
