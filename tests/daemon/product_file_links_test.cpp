// The product-file refresh as the daemon installs it: records whose product key no local
// device and no sub-device uses any more are dropped; the others stay.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "coreData/daemonState.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "coreData/remoteDevice.h"
#include "coreData/snRoute.h"
#include "process/productFileLinks.h"
#include "support/daemonRunner.h"
#include "tool/TevDaemonSettings.h"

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
    TevWifiSDKChangeLocalSubscriberCount("5E0000000002", "", 1);
    addLocal("5E0000000003", "pkLoggedIn");
    std::snprintf(TevWifiSDKGetLocalDeviceByMAC("5E0000000003")->deviceInfo.passcode, 33, "%s", "PC");
    TevWifiSDKMarkLocalDeviceUpkeep(TevWifiSDKGetLocalDeviceByMAC("5E0000000003"));
    addLocal("5E0000000004", "pkBoth");
    addLocal("5E0000000005", "pkBoth");
    TevWifiSDKChangeLocalSubscriberCount("5E0000000005", "", 1);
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

// 2,048 strangers' records, each naming a made-up product key, beside the user's devices: the
// held decision of each key is right at that scale, the table's refresh (told by the device
// tables where a record gains or loses what makes it held) fetches at once only the held keys
// without a file, follows a key that becomes held or no longer is, and frees the keys whose
// records go.
TEST_F(ProductFileLinksTest, HeldDecisionsAmongTwoThousandStrangersKeys) {
    constexpr int kStrangers = 2048;
    tev::clock::ScopedVirtualClock clock;
    TevDaemonSettingsSetLocalDeviceMax(kStrangers + 16);
    auto mac = [](int n) {
        char m[16];
        std::snprintf(m, sizeof m, "5E%010X", n);
        return std::string(m);
    };
    auto key = [](int n) {
        char pk[40];
        std::snprintf(pk, sizeof pk, "s%031d", n);
        return std::string(pk);
    };
    for (int n = 0; n < kStrangers; ++n) addLocal(mac(n).c_str(), key(n).c_str());
    // The user's: a subscribed purifier, one in session, one logged in to before, a cloud
    // device, each of a key of its own; and a stranger naming the subscribed one's key.
    addLocal("ACCF23000001", "pkSubscribed");
    TevWifiSDKChangeLocalSubscriberCount("ACCF23000001", "", 1);
    addLocal("ACCF23000002", "pkSession");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(TevWifiSDKSetLocalDeviceSession(TevWifiSDKGetLocalDeviceByMAC("ACCF23000002"), pair[0]), 0);
    addLocal("ACCF23000003", "pkLoggedIn");
    localDeviceNode_t* loggedIn = TevWifiSDKGetLocalDeviceByMAC("ACCF23000003");
    std::snprintf(loggedIn->deviceInfo.passcode, sizeof(loggedIn->deviceInfo.passcode), "%s", "PC");
    TevWifiSDKMarkLocalDeviceUpkeep(loggedIn);
    addLocal("5EFFFFFF0001", "pkSubscribed");
    deviceInfo_t cloud{};
    cloud.status = DeviceStatusOnline;
    std::snprintf(cloud.mac, sizeof(cloud.mac), "%s", "ACCF23000004");
    std::snprintf(cloud.did, sizeof(cloud.did), "%s", "didCloud");
    std::snprintf(cloud.productKey, sizeof(cloud.productKey), "%s", "pkCloud");
    ASSERT_EQ(TevWifiSDKInsertRemoteDevice(&cloud, 0, "uid", "token", "appid", "m2m.tev.test", 1883), 1);

    std::set<std::string> held = {"pkSubscribed", "pkSession", "pkLoggedIn", "pkCloud"};
    auto checkAll = [&](const char* when) {
        SCOPED_TRACE(when);
        int wrong = 0;
        for (int n = 0; n < kStrangers; ++n) {
            const std::string k = key(n);
            const bool h = held.count(k) != 0;
            wrong += TevWifiSDKIsProductKeyHeld(k.c_str()) != h;
            wrong += TevWifiSDKIsProductKeyOfStrangers(k.c_str()) == h;
            wrong += !TevWifiSDKIsProductKeyInUse(k.c_str());
        }
        EXPECT_EQ(wrong, 0);
        for (const char* k : {"pkSubscribed", "pkSession", "pkLoggedIn", "pkCloud"}) {
            EXPECT_EQ(TevWifiSDKIsProductKeyHeld(k), held.count(k) != 0) << k;
            EXPECT_TRUE(TevWifiSDKIsProductKeyInUse(k)) << k;
            EXPECT_EQ(TevWifiSDKIsProductKeyOfStrangers(k), held.count(k) == 0) << k;
        }
    };
    checkAll("at first");

    // The table's refresh on these decisions, with a download starter that only counts.
    std::map<std::string, int> asked;
    productFileHooks_t h;
    h.canRefresh = [] { return true; };
    h.isFreeWifi = [] { return true; };
    h.isProductKeyInUse = TevWifiSDKIsProductKeyInUse;
    h.isProductKeyHeld = TevWifiSDKIsProductKeyHeld;
    h.isProductKeyOfStrangers = TevWifiSDKIsProductKeyOfStrangers;
    h.cloudSiteList = [] { return std::vector<productFileSite_t>{{"site.tev.test", 80}}; };
    h.startDownload = [&](const char*, int, const char* pk, const char*) {
        ++asked[pk];
        return true;
    };
    TevWifiSDKSetProductFileHooks(h);
    TevWifiSDKAutoUpdateProductFile();
    EXPECT_EQ(asked, (std::map<std::string, int>{{"pkCloud", 1}, {"pkLoggedIn", 1}, {"pkSession", 1}, {"pkSubscribed", 1}}));

    // A stranger's key becomes held when its record is subscribed (a user opening it), and
    // is fetched at the next pass; the session's key is no longer held once it ends and the
    // record was never logged in to.
    asked.clear();
    TevWifiSDKChangeLocalSubscriberCount(mac(1000).c_str(), "", 1);
    ASSERT_EQ(TevWifiSDKSetLocalDeviceSession(TevWifiSDKGetLocalDeviceByMAC("ACCF23000002"), 0), 0);
    close(pair[0]);
    close(pair[1]);
    held.insert(key(1000));
    held.erase("pkSession");
    TevWifiSDKAutoUpdateProductFile();
    EXPECT_EQ(asked, (std::map<std::string, int>{{key(1000), 1}}));
    checkAll("after a subscription and a session's end");

    // The cloud device goes: its key is no longer used and its record is freed; so are the
    // strangers' once their records leave the table, at the next pass.
    TevWifiSDKDeleteAllRemoteDeviceLists();
    TevWifiSDKAutoUpdateProductFile();
    EXPECT_EQ(TevWifiSDKGetProductFileNode("pkCloud"), nullptr);
    for (int n = 0; n < kStrangers; n += 2) {
        TevWifiSDKDeleteLocalDevice(TevWifiSDKGetLocalDeviceByMAC(mac(n).c_str()));
    }
    TevWifiSDKReleaseDeletedLocalDevices();
    TevWifiSDKAutoUpdateProductFile();
    int left = 0;
    for (int n = 0; n < kStrangers; ++n) left += TevWifiSDKGetProductFileNode(key(n).c_str()) != nullptr;
    EXPECT_EQ(left, kStrangers / 2);
    EXPECT_EQ(TevWifiSDKGetProductFileNode(key(2).c_str()), nullptr);
    EXPECT_NE(TevWifiSDKGetProductFileNode(key(3).c_str()), nullptr);
    EXPECT_FALSE(TevWifiSDKIsProductKeyInUse(key(2).c_str()));
    EXPECT_NE(TevWifiSDKGetProductFileNode("pkSubscribed"), nullptr);

    deleteAllLocalDeviceNode();
    TevWifiSDKAutoUpdateProductFile();
    EXPECT_EQ(TevWifiSDKGetProductFileList(), nullptr);
    TevDaemonSettingsSetLocalDeviceMax(2048);
}

}  // namespace
