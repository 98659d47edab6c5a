// Foreground and background, the record taken over by a new connection, and the daemon event
// of a device port held by another socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "entry/mainEntry.h"
#include "process/processEvent.h"
#include "support/channelClient.h"
#include "support/daemonRunner.h"

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;

// The tests run the daemon through DaemonRunner, drive it with ChannelClient connections or direct
// calls such as TevWifiSDKUpdateBackgroundToDaemon, and inspect its records through lambdas that
// receive TevDaemonState. A change is awaited by arming whenTrue first, triggering it second and
// waiting on the returned future last; with the order reversed, a brief state could pass unseen.
// Client-visible effects are checked as reply codes or exact JSON text. Each test ends by
// expecting stop() to return 0, so a daemon that fails on shutdown fails the test too.
TEST(BackgroundTest, AllClientsInBackgroundCloseTheListenerAndForegroundReopensItWithinOnePass) {
    DaemonRunner daemon;
    daemon.start();
    ChannelClient c;
    ASSERT_TRUE(c.connect());
    ASSERT_EQ(c.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);

    const auto patience = std::chrono::milliseconds(tev::test::kPatienceMs);
    // A descriptor of 0 means closed here, so both the client listener and the device UDP socket
    // must be gone before the future is ready.
    auto closed = daemon.whenTrue([](TevDaemonState& s) { return s.clientListenFd == 0 && s.deviceUDPListenFd == 0; });
    TevWifiSDKUpdateBackgroundToDaemon(1);
    ASSERT_EQ(closed.wait_for(patience), std::future_status::ready);
    ChannelClient refused;
    EXPECT_FALSE(refused.connect());
    // ECONNREFUSED shows that nothing listens on the port; a connection failing for another
    // reason, such as a timeout, would not pass.
    EXPECT_EQ(refused.lastErrno(), ECONNREFUSED);
    // The open connection stays and is still served.
    c.sendBody(R"({"cmd":1029,"sn":2,"mac":"AABBCCDDEEFF"})");
    EXPECT_EQ(c.readBody().value_or(""), R"({"cmd":1030,"sn":2,"errorCode":0})");

    // The mark is applied at the start of a pass, and that same pass reopens the listener:
    // at the end of the first pass that finds the client in the foreground, it listens again.
    auto listeningWhenForeground = std::make_shared<std::atomic<int>>(-1);
    // The lambda holds its own shared_ptr copy because a failed wait returns from the test early,
    // destroying the locals before the daemon, which may still hold the predicate.
    auto foreground = daemon.whenTrue([listeningWhenForeground](TevDaemonState& s) {
        if (s.clientList == nullptr || s.clientList->isBackground != 0) return false;
        // The result is stored once and the wait ends whatever it is: 1 when both sockets are
        // open, 0 when either is still closed. Waiting for the sockets here instead would hide a
        // reopening that came a pass late. The initial -1 means no foreground pass was seen.
        listeningWhenForeground->store(s.clientListenFd >= 1 && s.deviceUDPListenFd >= 1 ? 1 : 0);
        return true;
    });
    TevWifiSDKUpdateBackgroundToDaemon(0);
    ASSERT_EQ(foreground.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(listeningWhenForeground->load(), 1);
    ChannelClient again;
    EXPECT_TRUE(again.connect());
    EXPECT_EQ(again.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(BackgroundTest, ForegroundMarkReachesARecordWhoseConnectionIsClosed) {
    DaemonRunner daemon;
    daemon.start();
    {
        // The inner scope ends this client's life while its record is marked as background,
        // leaving no connection for the later foreground mark to rely on.
        ChannelClient c;
        ASSERT_TRUE(c.connect());
        ASSERT_EQ(c.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
        auto bg = daemon.whenTrue([](TevDaemonState& s) { return s.clientListenFd == 0; });
        TevWifiSDKUpdateBackgroundToDaemon(1);
        ASSERT_EQ(bg.wait_for(std::chrono::milliseconds(tev::test::kPatienceMs)), std::future_status::ready);
    }
    // The record must still be in the list with fd 0; an empty list would not satisfy this.
    ASSERT_TRUE(daemon.waitUntil([](TevDaemonState& s) { return s.clientList && s.clientList->fd == 0; }));
    auto fg = daemon.whenTrue([](TevDaemonState& s) { return s.clientListenFd >= 1; });
    TevWifiSDKUpdateBackgroundToDaemon(0);
    ASSERT_EQ(fg.wait_for(std::chrono::milliseconds(tev::test::kPatienceMs)), std::future_status::ready);
    ChannelClient c;
    EXPECT_TRUE(c.connect());
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(BackgroundTest, SecondConnectionTakesOverTheRecord) {
    DaemonRunner daemon;
    daemon.start();
    ChannelClient first;
    ASSERT_TRUE(first.connect());
    json hs = ChannelClient::handshakeRequest(DaemonRunner::kKey);
    hs["uid"] = "user-1";
    hs["token"] = "token-1";
    // Four entry shapes: a full pair, an empty did, a missing did and a bare number. The handshake
    // must still succeed, and the checks after the takeover show what became of the first three.
    hs["devices"] = json::array({{{"mac", "MAC1"}, {"did", "did1"}}, {{"mac", "MAC2"}, {"did", ""}}, {{"mac", "MAC4"}}, 5});
    first.send(hs);
    ASSERT_EQ(first.readCmd(1002).value_or(json()).value("errorCode", -1), 0);
    // MAC3 is subscribed by request rather than in the handshake, so the takeover is tested with
    // subscriptions from both routes.
    first.sendBody(R"({"cmd":1029,"sn":2,"mac":"MAC3","did":"did3"})");
    ASSERT_EQ(first.readCmd(1030).value_or(json()).value("errorCode", -1), 0);
    // The generation is copied out now because the takeover gives the record another one.
    std::uint64_t firstGen = 0;
    daemon.onDaemon([&](TevDaemonState& s) { firstGen = s.clientList->connGen; });

    // The new connection takes the record over once its handshake shows the key.
    ChannelClient second;
    ASSERT_TRUE(second.connect());
    json hs2 = ChannelClient::handshakeRequest(DaemonRunner::kKey);
    // The second handshake names a different user and no devices, so the user-1 values and
    // subscriptions found later can only come from the first connection.
    hs2["uid"] = "user-2";
    hs2["token"] = "token-2";
    ASSERT_EQ(second.send(hs2), true);
    ASSERT_EQ(second.readCmd(1002).value_or(json()).value("errorCode", -1), 0);
    EXPECT_TRUE(first.waitClosed());

    daemon.onDaemon([&](TevDaemonState& s) {
        ASSERT_NE(s.clientList, nullptr);
        // A single record means the takeover reused the existing one instead of adding a second.
        EXPECT_EQ(s.clientList->next, nullptr);
        EXPECT_STREQ(s.clientList->uid, "user-1");
        EXPECT_STREQ(s.clientList->token, "token-1");
        // A lookup with the first connection's generation must find nothing, even though the
        // record itself lives on.
        EXPECT_EQ(TevWifiSDKGetClientNodeByConnGen(firstGen), nullptr);
        EXPECT_EQ(TevWifiSDKGetClientNodeByConnGen(s.clientList->connGen), s.clientList);
        int fd = s.clientList->fd;
        EXPECT_TRUE(TevWifiSDKIsClientSubscribedDevice(fd, "MAC1", "did1"));
        EXPECT_TRUE(TevWifiSDKIsClientSubscribedDevice(fd, "MAC3", "did3"));
        EXPECT_TRUE(TevWifiSDKIsClientSubscribedDevice(fd, "MAC2", "anything"));  // empty did matches any
        EXPECT_FALSE(TevWifiSDKIsClientSubscribedDevice(fd, "MAC1", "other"));
        EXPECT_FALSE(TevWifiSDKIsClientSubscribedDevice(fd, "MAC4", ""));  // entry without did skipped
    });
    second.sendBody(R"({"cmd":1031,"sn":3,"mac":"MAC3","did":"did3"})");
    EXPECT_EQ(second.readCmd(1032).value_or(json()).dump(), R"({"cmd":1032,"sn":3,"errorCode":0})");
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(BackgroundTest, NewUidDropsEverySubscriptionWithAPush2005) {
    DaemonRunner daemon;
    daemon.start();
    ChannelClient c;
    ASSERT_TRUE(c.connect());
    json hs = ChannelClient::handshakeRequest(DaemonRunner::kKey);
    hs["uid"] = "user-1";
    hs["devices"] = json::array({{{"mac", "MAC1"}, {"did", "did1"}}});
    c.send(hs);  // uid without token: the record takes nothing
    ASSERT_EQ(c.readCmd(1002).value_or(json()).value("errorCode", -1), 0);
    daemon.onDaemon([](TevDaemonState& s) {
        // The handshake left the uid unset, so this call fills it in and the next one changes it
        // from user-1 to user-2.
        TevWifiSDKUpdateClientNode(s.clientList->fd, -1, nullptr, nullptr, nullptr, "user-1", nullptr);
        TevWifiSDKUpdateClientNode(s.clientList->fd, -1, nullptr, nullptr, nullptr, "user-2", nullptr);
    });
    EXPECT_EQ(c.readCmd(2005).value_or(json()).dump(), R"({"cmd":2005,"mac":"MAC1","did":"did1","subScribed":false})");
    daemon.onDaemon([](TevDaemonState& s) { EXPECT_EQ(s.clientList->subscribeList, nullptr); });
    EXPECT_EQ(daemon.stop(), 0);
}

namespace {
// Returns a bound socket that the caller must close, or -1 if the port is taken. No address-reuse
// option is set, so on Linux another bind to this port fails while the socket is open.
int bindUdp2415() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(2415);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

TEST(DaemonEventTest, Port2415HeldKeepsEvent8004PendingUntilThePortIsFree) {
    // Declared before the daemon so that the virtual clock is in place when it starts and outlives
    // it.
    tev::clock::ScopedVirtualClock clock;
    // The port must be taken before the daemon starts, or the daemon would bind it first.
    int holder = bindUdp2415();
    ASSERT_GE(holder, 0);
    DaemonRunner daemon;
    daemon.start();
    ChannelClient c;
    ASSERT_TRUE(c.connect());
    ASSERT_EQ(c.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    daemon.onDaemon([](TevDaemonState& s) {
        EXPECT_LT(s.deviceUDPListenFd, 1);
        EXPECT_NE(TevWifiSDKGetEventNode("daemon", "", 8004), nullptr);
    });

    // Reported every 60 s while the port stays taken.
    const std::string event = R"({"cmd":2008,"eventType":"daemon","eventSource":"","eventID":8004})";
    // Two rounds show that the event repeats: one push at 60 virtual seconds and another at 120.
    for (int round = 0; round < 2; ++round) {
        clock->advance(std::chrono::seconds(60));
        EXPECT_EQ(c.readCmd(2008).value_or(json()).dump(), event);
    }

    auto freed = daemon.whenTrue([](TevDaemonState& s) {
        return s.deviceUDPListenFd >= 1 && TevWifiSDKGetEventNode("daemon", "", 8004) == nullptr;
    });
    close(holder);
    ASSERT_EQ(freed.wait_for(std::chrono::milliseconds(tev::test::kPatienceMs)), std::future_status::ready);
    // 61 s exceeds the 60 s reporting period, so an event still pending would fall due, and the
    // two passes give the daemon time to push it ahead of the reply read below.
    clock->advance(std::chrono::seconds(61));
    daemon.waitPasses(2);
    c.sendBody(R"({"cmd":1029,"sn":9,"mac":"M"})");
    EXPECT_EQ(c.readBody().value_or(""), R"({"cmd":1030,"sn":9,"errorCode":0})");  // no 2008 before it
    EXPECT_EQ(daemon.stop(), 0);
}
