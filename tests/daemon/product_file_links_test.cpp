// The product-file refresh as the daemon installs it: records whose product key no local
// device and no sub-device uses any more are dropped; the others stay.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "coreData/clientNode.h"
#include "coreData/daemonState.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "coreData/remoteDevice.h"
#include "coreData/snRoute.h"
#include "process/productFileLinks.h"
#include "support/daemonRunner.h"

namespace {

class ProductFileLinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        TevWifiSDKResetDaemonState();
        TevWifiSDKResetLocalDeviceLinks();
        TevWifiSDKSetProductFileSettings(dir_.path().c_str(), "site.tev.test");
        TevWifiSDKInstallProductFileHooks();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        TevWifiSDKInsertClientNodeByFd(fds_[0]);
        // No known site: the pass starts no download, it only prunes.
        TevWifiSDKGetClientNodeByFd(fds_[0])->cloudServiceInfo.siteDomain[0] = '\0';
        systemInfo_t* info = TevWifiSDKGetSystemInfo();
        info->netDisable = 0;
        info->internetReachable = 1;
    }
    void TearDown() override {
        deleteAllClientNode();
        close(fds_[0]);
        close(fds_[1]);
        // Later tests in this process follow the daemon's own cache folder again.
        TevWifiSDKSetProductFileSettings(nullptr, nullptr);
    }
    void addLocal(const char* mac, const char* productKey) {
        deviceInfo_t d{};
        d.status = DeviceStatusOnline;
        std::snprintf(d.mac, sizeof(d.mac), "%s", mac);
        std::snprintf(d.productKey, sizeof(d.productKey), "%s", productKey);
        ASSERT_EQ(TevWifiSDKInsertLocalDevice(&d, "127.0.0.2"), 1);
    }
    tevtest::TempDir dir_;
    int fds_[2] = {-1, -1};
};

TEST_F(ProductFileLinksTest, RefreshDropsOnlyProductsNothingUses) {
    addLocal("ACCF23AA0001", "pkLocal");
    TevWifiSDKUpdateSubDeviceList("ACCF23AA0001", "gw", R"([{"subdid":"1","subProductKey":"pkSub"}])");
    TevWifiSDKInsertProductFileNode("pkGone");
    const struct {
        const char* productKey;
        bool inUse;
    } cases[] = {{"pkLocal", true}, {"pkSub", true}, {"pkGone", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(TevWifiSDKIsProductKeyInUse(c.productKey), c.inUse) << c.productKey;

    TevWifiSDKAutoUpdateProductFile();
    EXPECT_NE(TevWifiSDKGetProductFileNode("pkLocal"), nullptr);
    EXPECT_NE(TevWifiSDKGetProductFileNode("pkSub"), nullptr);
    EXPECT_EQ(TevWifiSDKGetProductFileNode("pkGone"), nullptr);

    // Once the device leaves the table its product goes with the next pass.
    deleteAllLocalDeviceNode();
    TevWifiSDKDeleteAllSubDevices();
    TevWifiSDKAutoUpdateProductFile();
    EXPECT_EQ(TevWifiSDKGetProductFileList(), nullptr);
}

TEST_F(ProductFileLinksTest, NoPruningWhileTheInternetIsOut) {
    TevWifiSDKInsertProductFileNode("pkGone");
    TevWifiSDKGetSystemInfo()->internetReachable = 0;
    TevWifiSDKAutoUpdateProductFile();
    EXPECT_NE(TevWifiSDKGetProductFileNode("pkGone"), nullptr);
}

// Whose work a product's download is: the pool's only when no record the user holds, no
// sub-device and no cloud device uses the key; whether the user holds a device of it.
TEST_F(ProductFileLinksTest, KeysOnlyStrangersRecordsUse) {
    addLocal("5E0000000001", "pkStranger");
    addLocal("5E0000000002", "pkSubscribed");
    TevWifiSDKGetLocalDeviceByMAC("5E0000000002")->subscriberCount = 1;
    addLocal("5E0000000003", "pkLoggedIn");
    std::snprintf(TevWifiSDKGetLocalDeviceByMAC("5E0000000003")->deviceInfo.passcode, 33, "%s", "PC");
    addLocal("5E0000000004", "pkBoth");
    addLocal("5E0000000005", "pkBoth");
    TevWifiSDKGetLocalDeviceByMAC("5E0000000005")->subscriberCount = 1;
    addLocal("5E0000000006", "pkSub");
    TevWifiSDKUpdateSubDeviceList("5E0000000006", "gw", R"([{"subdid":"1","subProductKey":"pkSub"}])");
    addLocal("5E0000000007", "pkCloud");
    deviceInfo_t cloud{};
    cloud.status = DeviceStatusOnline;
    std::snprintf(cloud.mac, sizeof(cloud.mac), "%s", "ACCF23000007");
    std::snprintf(cloud.did, sizeof(cloud.did), "%s", "didCloud");
    std::snprintf(cloud.productKey, sizeof(cloud.productKey), "%s", "pkCloud");
    TevWifiSDKInsertRemoteDevice(&cloud, 0, "uid", "token", "appid", "m2m.tev.test", 1883);
    // Held: a device the user holds uses the key (its first download does not wait).
    const struct {
        const char* productKey;
        bool strangers;
        bool held;
    } cases[] = {{"pkStranger", true, false}, {"pkSubscribed", false, true}, {"pkLoggedIn", false, true},
                 {"pkBoth", false, true},     {"pkSub", false, false},       {"pkCloud", false, true},
                 {"pkNobody", false, false},  {"", false, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(TevWifiSDKIsProductKeyOfStrangers(c.productKey), c.strangers) << c.productKey;
        EXPECT_EQ(TevWifiSDKIsProductKeyHeld(c.productKey), c.held) << c.productKey;
    }
    deleteAllLocalDeviceNode();
    TevWifiSDKDeleteAllSubDevices();
    TevWifiSDKDeleteAllRemoteDeviceLists();
}

}  // namespace
