// TevWifiSDKConnectByIPPort and the socket helpers, on real sockets in the test namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/fake_cloud.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevSDKLog.h"
#include "tool/TevWifiSDKPing.h"
#include "tool/TevWifiSDKTool.h"

namespace {

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
    int fd = -1;
    int port = 0;
    // Binds with port 0 left in the address, so the kernel picks a free port and parallel runs
    // don't collide.
    explicit Listener(int backlog = 8) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(fd, backlog);
        socklen_t len = sizeof(a);
        // Reads back the port that the kernel chose. The length goes in as the buffer size and
        // must be set before the call.
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
};

int closedPort() {
    // The listener shows that the port was free, and its destructor then closes it, so a later
    // connect to it is refused.
    Listener l;
    int port = l.port;
    return port;  // closed when `l` goes
}

class ConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be set before a connect times out, since that starts a ping to this host.
        TevDaemonSettingsSetProbeHost("probe.tev.test");
        dir_ = tev::test::makeTempDir("connect");
        ASSERT_EQ(TevSDKLogInit("openapi.tev.test", 80, "", "p", "m", "Linux", "6", "1", dir_.c_str(), 0), 0);
    }
    // Reads the file again on each call, so a polling caller sees lines that were written in the
    // meantime.
    std::string sysText() { return tev::test::readFile(dir_ + "/TevSDKLog/Daemon/TevSDKLogFile.sys"); }
    std::string dir_;
};

}  // namespace

TEST_F(ConnectTest, BadArgumentsFailWithoutASystemCall) {
    const struct {
        const char* host;
        int port;
    } cases[] = {{nullptr, 80}, {"", 80}, {"127.0.0.1", 0}, {"127.0.0.1", -3}};
    for (const auto& c : cases) {
        EXPECT_EQ(TevWifiSDKConnectByIPPort(c.host, c.port, 1, __FILE__, __LINE__, __func__), -1);
    }
}

TEST_F(ConnectTest, SuccessByAddressAndByName) {
    Listener l;
    for (const char* host : {"127.0.0.1", "openapi.tev.test"}) {
        int fd = TevWifiSDKConnectByIPPort(host, l.port, 5, __FILE__, __LINE__, __func__);
        ASSERT_GT(fd, 0) << host;
        int flags = fcntl(fd, F_GETFL);
        // The caller gets a blocking socket, so a non-blocking mode used while connecting has to
        // be undone before the return.
        EXPECT_EQ(flags & O_NONBLOCK, 0) << "returned blocking";
        struct timeval tv{};
        socklen_t len = sizeof(tv);
        getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
        // The timeout argument isn't just for connecting: it stays on the socket as its receive
        // timeout.
        EXPECT_EQ(tv.tv_sec, 5);
        TEV_CLOSE(fd);
    }
    // The log names the host as the caller gave it, not the address it resolved to.
    EXPECT_NE(sysText().find("connect to openapi.tev.test port " + std::to_string(l.port) + " success, fd "),
              std::string::npos);
}

// The result tells the stages apart: -1 means that no connection was tried because the name did
// not resolve, -6 that connecting failed, with the cause in errno.
TEST_F(ConnectTest, RefusedTimedOutAndUnresolvable) {
    const int refusedPort = closedPort();
    struct Case {
        const char* name;
        const char* host;
        int port;
        int result;
        // 0 means that errno isn't compared for this case.
        int err;
        int probes;
    } cases[] = {
        {"refused", "127.0.0.1", refusedPort, -6, ECONNREFUSED, 0},
        // Nothing answers behind the namespace's default route: the SYN goes unanswered.
        {"time-out", "192.168.77.1", 80, -6, ETIMEDOUT, 1},
        {"name not resolved (refused by the resolver without a query)", "bad!host", 80, -1, 0, 0},
    };
    for (const auto& c : cases) {
        // The count keeps rising across cases, so each case is judged by the difference.
        const int before = TevWifiSDKPingStartCount();
        errno = 0;
        int fd = TevWifiSDKConnectByIPPort(c.host, c.port, 1, __FILE__, __LINE__, __func__);
        // Saved at once, because the checks and log calls that follow may change errno.
        int e = errno;
        EXPECT_EQ(fd, c.result) << c.name;
        if (c.err != 0) {
            EXPECT_EQ(e, c.err) << c.name;
        }
        EXPECT_EQ(TevWifiSDKPingStartCount() - before, c.probes) << c.name;
    }
    EXPECT_NE(sysText().find("connect to 192.168.77.1 port 80 failed errno " + std::to_string(ETIMEDOUT)),
              std::string::npos);
    // The probe started by the time-out pings the probe host (loopback here) and logs its outcome.
    EXPECT_TRUE(tev::test::waitUntil([&] { return sysText().find("ping 127.0.0.1, id ") != std::string::npos; }));
}

TEST_F(ConnectTest, SocketHelpers) {
    // The helpers treat descriptor 0 as invalid, like negative ones, which fits the check for fd >
    // 0 above.
    EXPECT_EQ(TevWifiSDKSetSockTime(0, 1, 1), -1);
    EXPECT_EQ(TevWifiSDKSetNonblock(0), -1);
    EXPECT_EQ(TevWifiSDKSetTCPNoDelay(-1), -1);
    EXPECT_FALSE(TevWifiSDKIsFdReadable(0));

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // A negative time is set as 0, which for a socket means no timeout at all, so reads may wait
    // for ever. The send timeout is set separately to 3.
    ASSERT_EQ(TevWifiSDKSetSockTime(fd, -5, 3), 0);
    struct timeval tv{};
    socklen_t len = sizeof(tv);
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 0);
    getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 3);
    EXPECT_EQ(TevWifiSDKSetNonblock(fd), 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // An open connection without waiting data isn't readable, and the call must return instead of
    // waiting. One byte from the other end changes the answer.
    EXPECT_FALSE(TevWifiSDKIsFdReadable(pair[0]));
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    EXPECT_TRUE(TevWifiSDKIsFdReadable(pair[0]));
    close(pair[0]);
    close(pair[1]);

    // The microseconds go down from 900000 to 100000, so the difference must borrow from the
    // seconds: 2 - 0.8 = 1.2.
    EXPECT_DOUBLE_EQ(TevWifiSDKElapsedSeconds(10, 900000, 12, 100000), 1.2);
}
