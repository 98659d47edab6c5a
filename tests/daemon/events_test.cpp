// Daemon events (push 2008): cadence of a daemon event, and delivery only to the clients an
// event concerns.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "clock/clock.h"
#include "process/processEvent.h"
#include "support/channelClient.h"
#include "support/daemonRunner.h"

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;

namespace {

// Stands in for the local device list, which knows two devices by mac+did. False means the source
// is on no list, as for the d9 event below.
bool fakeFindDevice(const char* source, char* mac, char* did) {
    if (std::strcmp(source, "AABBCCDDEEFF+d1") == 0) {
        std::strcpy(mac, "AABBCCDDEEFF");
        std::strcpy(did, "d1");
        return true;
    }
    if (std::strcmp(source, "001122334455+d2") == 0) {
        std::strcpy(mac, "001122334455");
        std::strcpy(did, "d2");
        return true;
    }
    return false;
}

// Calls fn with the token of a matching cloud list; a source that matches neither gives no call,
// so its event concerns no client.
void fakeM2MLists(const char* source, void (*fn)(const char*, void*), void* arg) {
    if (std::strstr(source, "m2m.tev.test") != nullptr) fn("tok-1", arg);
    if (std::strstr(source, "other.tev.test") != nullptr) fn("tok-2", arg);
}

}  // namespace

TEST(EventsTest, PortHeldGivesEvent8004AtOnceAndEverySixtySecondsUntilReleased) {
    tev::clock::ScopedVirtualClock clock;
    // The UDP port is taken on all addresses before the daemon starts, so the daemon's own bind
    // fails and raises 8004.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(2415);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    DaemonRunner daemon;
    daemon.start();
    ChannelClient c;
    ASSERT_TRUE(c.connect());
    ASSERT_EQ(c.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    const std::string expected = R"({"cmd":2008,"eventType":"daemon","eventSource":"","eventID":8004})";
    // Reported at its insertion (before this client had handshaken), then every 60 s.
    EXPECT_FALSE(c.readCmd(2008, 300));
    clock->advance(std::chrono::seconds(60));
    auto e = c.readCmd(2008);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->dump(), expected);
    // Half a period brings nothing; the second half completes 60 s since the last report, so the
    // cadence counts from that report.
    clock->advance(std::chrono::seconds(30));
    EXPECT_FALSE(c.readCmd(2008, 300));
    clock->advance(std::chrono::seconds(30));
    e = c.readCmd(2008);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->dump(), expected);
    // The port is freed first and the loop given three passes to bind it before the clock moves
    // past the next report time; otherwise one more 8004 could still fall due.
    close(holder);
    daemon.waitPasses(3);
    clock->advance(std::chrono::seconds(61));
    EXPECT_FALSE(c.readCmd(2008, 700)) << "the listener is bound: no more events";
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(EventsTest, NewEventPushedAtOnceToANewClient) {
    tev::clock::ScopedVirtualClock clock;
    DaemonRunner daemon;
    daemon.start();
    ChannelClient c;
    ASSERT_TRUE(c.connect());
    ASSERT_EQ(c.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    // Insertion and report run in one callback and the clock is not advanced, so the push cannot
    // come from the 60 s cadence.
    daemon.onDaemon([](TevDaemonState&) {
        TevWifiSDKInsertEventOfDaemon(8005);
        TevWifiSDKAutoReportEvent();
    });
    auto e = c.readCmd(2008);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->dump(), R"({"cmd":2008,"eventType":"daemon","eventSource":"","eventID":8005})");
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(EventsTest, DeviceAndM2MEventsReachOnlyTheClientsTheyConcern) {
    DaemonRunner daemon;
    daemon.start();
    // The event links are process-wide, so the fakes stay in force until the reset at the end of
    // the test.
    daemon.onDaemon([](TevDaemonState&) {
        TevWifiSDKEventLinks() = TevEventLinks{fakeFindDevice, fakeM2MLists};
    });
    ChannelClient c;
    ASSERT_TRUE(c.connect());
    ASSERT_EQ(c.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    // The token makes this client the one m2m.tev.test concerns, and the subscription does the
    // same for d1. Reading the 1030 first makes sure the subscription stands before events are
    // inserted.
    c.send({{"cmd", 1015}, {"sn", 1}, {"uid", "uid-1"}, {"token", "tok-1"}});
    c.send({{"cmd", 1029}, {"sn", 2}, {"mac", "AABBCCDDEEFF"}, {"did", "d1"}});
    ASSERT_TRUE(c.readCmd(1030));
    struct Case {
        const char* type;
        const char* source;
        bool reaches;
    };
    const Case cases[] = {
        {"device", "AABBCCDDEEFF+d1", true},    // subscribed, on the local list
        {"device", "001122334455+d2", false},   // on the list, not subscribed
        {"device", "FFEEDDCCBBAA+d9", false},   // no longer on the local list
        {"m2m", "m2m.tev.test", true},          // a cloud list of this client's token
        {"m2m", "other.tev.test", false},       // a cloud list of another token
        {"m2m", "unknown.tev.test", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.source);
        daemon.onDaemon([&](TevDaemonState&) {
            if (std::strcmp(k.type, "device") == 0) {
                TevWifiSDKInsertEventOfDevice(k.source, 8047);
            } else {
                TevWifiSDKInsertEventOfM2M(k.source, 8047);
            }
            TevWifiSDKAutoReportEvent();
        });
        // An expected push gets a long wait that ends as soon as it arrives; an unexpected one
        // costs the whole short wait.
        auto e = c.readCmd(2008, k.reaches ? 3000 : 300);
        if (k.reaches) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->dump(), json({{"cmd", 2008}, {"eventType", k.type}, {"eventSource", k.source}, {"eventID", 8047}})
                                     .dump());
        } else {
            EXPECT_FALSE(e);
        }
    }
    // Each occurrence is reported once and then expires.
    daemon.waitPasses(2);
    EXPECT_FALSE(c.readCmd(2008, 700));
    // Later tests in the process would otherwise look devices up in the fakes.
    daemon.onDaemon([](TevDaemonState&) { TevWifiSDKResetEventLinks(); });
    EXPECT_EQ(daemon.stop(), 0);
}
