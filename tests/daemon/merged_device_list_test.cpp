// The merged device list and its 2001 text: members and their order, the status-detail
// bits, the product-site filter, on virtual time.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "process/processMergerDeviceList.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Builds a zeroed record whose strings are cut to their fields by snprintf. Each record carries
// the same passcode and alias on purpose: the list test checks that neither value reaches the list
// text, while the software version does.
deviceInfo_t info(const char* mac, const char* did, const char* pk, int type, int status) {
    deviceInfo_t i{};
    i.type = type;
    i.status = status;
    std::snprintf(i.mac, sizeof i.mac, "%s", mac);
    std::snprintf(i.did, sizeof i.did, "%s", did);
    std::snprintf(i.productKey, sizeof i.productKey, "%s", pk);
    std::snprintf(i.passcode, sizeof i.passcode, "%s", "SECRETPASS");
    std::snprintf(i.alias, sizeof i.alias, "%s", "local alias");
    std::snprintf(i.wifiSoftwareVersion, sizeof i.wifiSoftwareVersion, "%s", "04020013");
    return i;
}

class MergedDeviceListTest : public ::testing::Test {
protected:
    // The process id in the directory name keeps test processes running at the same time apart.
    // The data file is put in place and the site is set before the product nodes are inserted.
    // Only pk1 gets a file; pkUnknown is inserted without one, so it belongs to no site.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("tev-merge-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "productFile" / "site.tev.test");
        std::filesystem::copy_file(TEV_SOURCE_DIR "/app/resources/data.json",
                                   dir_ / "productFile" / "site.tev.test" / "pk1.json",
                                   std::filesystem::copy_options::overwrite_existing);
        TevWifiSDKSetProductFileSettings(dir_.c_str(), "site.tev.test");
        // The link state is shared by the whole process, so it is zeroed here to keep one test's
        // links out of the next.
        TevWifiSDKLocalDeviceLinks() = localDeviceLinks_t{};
        TevWifiSDKInsertProductFileNode("pk1");
        TevWifiSDKInsertProductFileNode("pkUnknown");
    }
    // Devices are removed in two steps: they are first deleted from the table, then the deleted
    // ones are released. The files go last, after the product nodes and the settings that point at
    // them.
    void TearDown() override {
        deleteAllLocalDeviceNode();
        TevWifiSDKReleaseDeletedLocalDevices();
        TevWifiSDKFreeAllProductFileNodes();
        TevWifiSDKSetProductFileSettings(nullptr, nullptr);
        std::filesystem::remove_all(dir_);
    }
    // Takes the same path as a request: merge, turn into text, parse. The caller owns both
    // results, so the list is freed once the text exists and the text once it is parsed. An
    // ordered_json is returned because a plain json object would sort its members and hide their
    // order.
    static ordered_json listFor(const char* site) {
        mergerDeviceList_t* list = TevWifiSDKMergerLocalAndRemoteDevice(site, nullptr);
        EXPECT_NE(list, nullptr);
        char* text = TevWifiSDKMergerDeviceListToNotifyDeviceListJsonStr(list);
        TevWifiSDKFreeMergerDeviceList(list);
        ordered_json j = ordered_json::parse(text);
        cJSON_free(text);
        return j;
    }

    // Read from the same resource that SetUp copies, so the expected name follows the data file
    // when that changes.
    static std::string productName() {
        std::ifstream f(TEV_SOURCE_DIR "/app/resources/data.json");
        return ordered_json::parse(f)["name"].get<std::string>();
    }

    // As a fixture member it is in force before SetUp runs and until after TearDown, so time moves
    // only when a test advances it.
    tev::clock::ScopedVirtualClock clock_;
    std::filesystem::path dir_;
};

}  // namespace

TEST_F(MergedDeviceListTest, LocalDevicesOfTheClientsSiteInMemberOrder) {
    deviceInfo_t a = info("AABBCCDDEE01", "did1", "pk1", 0, 1);
    deviceInfo_t b = info("AABBCCDDEE02", "did2", "pk1", 1, 2);
    // Type 7 and status 9 have no text. The device must still be listed, with those two members
    // left out.
    deviceInfo_t odd = info("AABBCCDDEE03", "did3", "pk1", 7, 9);
    deviceInfo_t other = info("AABBCCDDEE04", "did4", "pkUnknown", 0, 1);
    ASSERT_EQ(TevWifiSDKInsertLocalDevice(&a, "192.168.77.10"), 1);
    ASSERT_EQ(TevWifiSDKInsertLocalDevice(&b, "192.168.77.11"), 1);
    ASSERT_EQ(TevWifiSDKInsertLocalDevice(&odd, "192.168.77.12"), 1);
    ASSERT_EQ(TevWifiSDKInsertLocalDevice(&other, "192.168.77.13"), 1);
    TevWifiSDKGetLocalDeviceByMAC("AABBCCDDEE02")->subscriberCount = 1;
    // Fresh receive times keep the no-data bit out of the first check, which leaves a plain 4 for
    // a local device.
    TevWifiSDKGetLocalDeviceByMAC("AABBCCDDEE02")->lastRecvTime = TevWifiSDKLocalNow();
    TevWifiSDKGetLocalDeviceByMAC("AABBCCDDEE01")->lastRecvTime = TevWifiSDKLocalNow();
    TevWifiSDKGetLocalDeviceByMAC("AABBCCDDEE03")->lastRecvTime = TevWifiSDKLocalNow();

    ordered_json j = listFor("site.tev.test");
    ASSERT_EQ(j["cmd"], 2001);
    EXPECT_FALSE(j.contains("sn"));
    ASSERT_EQ(j["devices"].size(), 3u) << j.dump() << " (a product of no known site is left out)";
    ordered_json first = j["devices"][0];
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"did", "productKey", "productName", "mac", "ip", "type", "netStatus",
                                              "netStatusDetail", "isLocal", "isBind", "isDisabled", "isProductDefined",
                                              "remark", "alias", "wifiSoftwareVersion"}));
    ordered_json expected = ordered_json::parse(R"({"did": "did1", "productKey": "pk1", "productName": "",
        "mac": "AABBCCDDEE01", "ip": "192.168.77.10", "type": "normal", "netStatus": "online", "netStatusDetail": 4,
        "isLocal": true, "isBind": false, "isDisabled": false, "isProductDefined": true, "remark": "", "alias": "",
        "wifiSoftwareVersion": "04020013"})");
    expected["productName"] = productName();
    EXPECT_EQ(first, expected) << first.dump();
    EXPECT_EQ(j["devices"][1]["type"], "centralControl");
    EXPECT_EQ(j["devices"][1]["netStatus"], "controlled");
    // Bit 16 stands for a subscriber: 4 + 16 = 20. The first device, without one, stays at 4.
    EXPECT_EQ(j["devices"][1]["netStatusDetail"], 4 | 16) << "its own subscriber only";
    EXPECT_FALSE(j["devices"][2].contains("type"));
    EXPECT_FALSE(j["devices"][2].contains("netStatus"));
    EXPECT_EQ(j.dump().find("SECRETPASS"), std::string::npos);

    EXPECT_EQ(listFor("other.tev.test")["devices"].size(), 0u);

    // No data for 14 s, then nothing on UDP for 60 s, while the devices stay in the table.
    clock_->advance(14s);
    EXPECT_EQ(listFor("site.tev.test")["devices"][0]["netStatusDetail"], 4 | 2);
    // 14 s + 46 s = 60 s since the start, so the UDP bit joins the data bit: 4 + 2 + 1 = 7.
    clock_->advance(46s);
    ordered_json late = listFor("site.tev.test");
    ASSERT_EQ(late["devices"].size(), 3u);
    EXPECT_EQ(late["devices"][0]["netStatusDetail"], 4 | 2 | 1);
}

// Each row sets some marks and expects the sum of their bits. The first is 8 + 16 + 32 + 64 = 120
// and the second 4 + 8 = 12. The last row holds marks that have JSON members of their own and must
// add nothing to the detail.
TEST(MergedDeviceStatusDetailTest, BitsComeFromTheEntrysOwnMarks) {
    struct Case {
        // Pointers to members let a row name the fields to set, so one loop serves all rows.
        std::vector<uint8_t mergerDeviceNode_t::*> marks;
        int detail;
    } cases[] = {
        {{&mergerDeviceNode_t::isCloud, &mergerDeviceNode_t::isSubscribed, &mergerDeviceNode_t::cloudOnline,
          &mergerDeviceNode_t::cloudConnected},
         120},
        {{&mergerDeviceNode_t::isLocal, &mergerDeviceNode_t::isCloud}, 12},
        {{&mergerDeviceNode_t::noUDP, &mergerDeviceNode_t::noData}, 3},
        {{&mergerDeviceNode_t::cloudControlled}, 128},
        {{&mergerDeviceNode_t::isBind, &mergerDeviceNode_t::isDisabled, &mergerDeviceNode_t::isProductDefined}, 0},
    };
    for (const auto& c : cases) {
        mergerDeviceNode_t n{};
        for (auto m : c.marks) n.*m = 1;
        EXPECT_EQ(TevWifiSDKMergerStatusDetail(&n), c.detail);
    }
}
