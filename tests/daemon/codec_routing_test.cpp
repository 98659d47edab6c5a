// Request routes and the sub-device table: serial numbers, expiry on virtual time,
// replacement of a gateway's sub-devices.
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "coreData/productFile.h"
#include "coreData/snRoute.h"

namespace {

class RoutingTest : public ::testing::Test {
protected:
    // The route, sub-device and product file tables are reached through free functions, not
    // through an object the fixture owns, so entries outlive a test unless they are deleted here.
    void TearDown() override {
        TevWifiSDKDeleteAllSNNodes();
        TevWifiSDKDeleteAllSubDevices();
        TevWifiSDKFreeAllProductFileNodes();
    }
    // As a member, the clock is in place before the test body runs and is destroyed after
    // TearDown. Tests move time with advance instead of sleeping.
    tev::clock::ScopedVirtualClock clock_;
};

TEST_F(RoutingTest, SerialNumbersStartAtOneAndWrap) {
    EXPECT_EQ(TevWifiSDKInsertSNNode(5, 77, 1035), 1u);
    EXPECT_EQ(TevWifiSDKInsertDaemonSNNode(), 2u);
    // The counter holds the last number handed out: from 2147483646 the next insert gets
    // 2147483647, the largest signed 32-bit value, and the one after gets 1, skipping 0.
    TevWifiSDKSetDaemonSNCounter(2147483646u);
    EXPECT_EQ(TevWifiSDKInsertSNNode(5, 78, 1033), 2147483647u);
    EXPECT_EQ(TevWifiSDKInsertSNNode(5, 79, 1033), 1u);
    snNode_t* r = TevWifiSDKGetSNRouteNodeByDaemonSN(2147483647u);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->clientFd, 5);
    EXPECT_EQ(r->clientSn, 78u);
    EXPECT_EQ(r->cmd, 1033u);
    EXPECT_EQ(r->isDaemon, 0);
    EXPECT_EQ(TevWifiSDKGetSNRouteNodeByDaemonSN(2)->isDaemon, 1);
    // Two routes share sn 1 after the wrap: the newer one is found and deleted first.
    EXPECT_EQ(TevWifiSDKGetSNRouteNodeByDaemonSN(1)->clientSn, 79u);
    // One call removes one route, not every route with that number, so the older route with client
    // sn 77 shows up again.
    TevWifiSDKDeleteSNNode(1);
    EXPECT_EQ(TevWifiSDKGetSNRouteNodeByDaemonSN(1)->clientSn, 77u);
    TevWifiSDKDeleteSNNode(1);
    EXPECT_EQ(TevWifiSDKGetSNRouteNodeByDaemonSN(1), nullptr);
}

// The first route is made at second 0 and the second at 60. At 119 both stay, at 120 the first
// goes because the limit is inclusive, and at 180 the second is 120 seconds old too.
TEST_F(RoutingTest, RoutesExpireAfter120Seconds) {
    uint32_t old = TevWifiSDKInsertSNNode(5, 1, 1035);
    clock_->advance(std::chrono::seconds(60));
    uint32_t young = TevWifiSDKInsertSNNode(5, 2, 1035);
    clock_->advance(std::chrono::seconds(59));
    TevWifiSDKDeleteTimeoutSNNodes(120);
    EXPECT_NE(TevWifiSDKGetSNRouteNodeByDaemonSN(old), nullptr);
    clock_->advance(std::chrono::seconds(1));
    TevWifiSDKDeleteTimeoutSNNodes(120);
    EXPECT_EQ(TevWifiSDKGetSNRouteNodeByDaemonSN(old), nullptr);
    EXPECT_NE(TevWifiSDKGetSNRouteNodeByDaemonSN(young), nullptr);
    clock_->advance(std::chrono::seconds(60));
    TevWifiSDKDeleteTimeoutSNNodes(120);
    EXPECT_EQ(TevWifiSDKGetSNNodeList(), nullptr);
}

TEST_F(RoutingTest, SubDeviceListReplacesTheGatewaysRecords) {
    TevWifiSDKUpdateSubDeviceList("GW1", "did1",
                                  R"([{"subdid":"1","subProductKey":"pkA","netStatus":"online"},)"
                                  R"({"subdid":"2","subProductKey":"pkB","netStatus":"offline"}])");
    TevWifiSDKUpdateSubDeviceList("GW2", "did2", R"([{"subdid":"1","subProductKey":"pkC","netStatus":"online"}])");
    EXPECT_STREQ(TevWifiSDKGetSubDeviceProductKey("GW1", 2), "pkB");
    EXPECT_STREQ(TevWifiSDKGetSubDeviceProductKey("GW2", 1), "pkC");
    // Storing a sub-device list also creates a product file node for the product keys in it.
    EXPECT_NE(TevWifiSDKGetProductFileNode("pkA"), nullptr);
    // The new list drops ids 1 and 2 of GW1 but leaves GW2 alone, although GW2 also has an id 1.
    // Id "-1" is stored as 32 unsigned bits, so it is looked up as 4294967295.
    TevWifiSDKUpdateSubDeviceList("GW1", "did1", R"([{"subdid":"-1","subProductKey":"pkD","netStatus":"online"}])");
    EXPECT_EQ(TevWifiSDKGetSubDeviceProductKey("GW1", 1), nullptr);
    EXPECT_STREQ(TevWifiSDKGetSubDeviceProductKey("GW1", 4294967295u), "pkD");
    EXPECT_STREQ(TevWifiSDKGetSubDeviceProductKey("GW2", 1), "pkC");
    int count = 0;
    for (subDeviceNode_t* n = TevWifiSDKGetSubDeviceList(); n; n = n->next) ++count;
    EXPECT_EQ(count, 2);
    TevWifiSDKUpdateSubDeviceList("GW1", "did1", "not json");  // logged, table kept
    EXPECT_STREQ(TevWifiSDKGetSubDeviceProductKey("GW1", 4294967295u), "pkD");
}

}  // namespace
