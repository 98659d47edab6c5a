// The local network through the real daemon loop and command channel: a fake purifier is
// discovered, a subscribing client sees it become controlled, and unsubscribing hands it back.
#include <cstdio>

#include <gtest/gtest.h>

#include "coreData/localDevice.h"
#include "support/channelClient.h"
#include "support/daemonRunner.h"
#include "support/fake_purifier_client.h"

namespace {

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;

constexpr const char* kMac = "ACCF23010203";

TEST(LanDaemonTest, SubscribedDeviceBecomesControlledAndIsHandedBackOnUnsubscribe) {
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.2"}, {"mac", kMac}, {"did", "d1"}, {"passcode", "PASS1234"}});
    DaemonRunner daemon;
    daemon.start();
    ChannelClient c;
    ASSERT_TRUE(c.connect());
    ASSERT_EQ(c.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    ASSERT_TRUE(daemon.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));

    c.send(json{{"cmd", 1029}, {"sn", 2}, {"mac", kMac}, {"did", "d1"}});
    auto controlled = c.readCmd(2003, 10000);
    ASSERT_TRUE(controlled.has_value());
    EXPECT_EQ(*controlled, (json{{"cmd", 2003}, {"mac", kMac}, {"did", "d1"}, {"netStatus", "controlled"}}));
    EXPECT_EQ(fleet.count(kMac, "logins"), 1);
    EXPECT_GE(fleet.count(kMac, "discovers"), 1);
    EXPECT_TRUE(daemon.waitUntil([](TevDaemonState&) {
        localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && n->fd > 0 && n->subscriberCount == 1;
    }));

    // Unsubscribed, the session closes on the next pass; the client no longer subscribes, so
    // it only sees the device list change.
    c.send(json{{"cmd", 1031}, {"sn", 3}, {"mac", kMac}, {"did", "d1"}});
    EXPECT_TRUE(daemon.waitUntil([](TevDaemonState&) {
        localDeviceNode_t* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && n->fd == 0 && n->deviceInfo.status == 1;
    }));
    EXPECT_TRUE(daemon.waitUntil([&](TevDaemonState&) { return fleet.stats(kMac).value("openSessions", -1) == 0; }));
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(LanDaemonTest, DeviceListChangesOfOnePassShareOnePush) {
    DaemonRunner daemon;
    daemon.start();
    ChannelClient c;
    ASSERT_TRUE(c.connect());
    ASSERT_EQ(c.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    // Forty modules found between two selects, each change asking for the list to be pushed,
    // as a pass that reads many answers does.
    daemon.onDaemon([](TevDaemonState&) {
        for (int i = 0; i < 40; ++i) {
            deviceInfo_t d{};
            d.status = 1;
            snprintf(d.mac, sizeof(d.mac), "ACCF2399%04X", i);
            snprintf(d.did, sizeof(d.did), "burst%d", i);
            if (TevWifiSDKInsertLocalDevice(&d, "127.0.0.2") == 1) TevWifiSDKLocalDeviceLinks().pushDeviceList(nullptr);
        }
    });
    ASSERT_TRUE(c.readCmd(2001, 10000).has_value());
    // The passes that follow have nothing new to tell.
    daemon.waitPasses(3);
    EXPECT_FALSE(c.readCmd(2001, 200).has_value()) << "one push for the pass, not one per change";
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
