// Gateways end to end: a fake gateway purifier on the local network, the real daemon and the
// real client. The gateway's list becomes sub-device objects; adding and deleting change it;
// a sub-device's reports and answers reach its own delegate; a sub-device a newer list leaves
// out turns unavailable and comes back as a new object; groups find sub-devices in the cache.
#include <algorithm>
#include <filesystem>
#include <map>

#include "interfaces/TevWifiCentralControlDevice.h"
#include "plugins/TevGroupManager.h"
#include "support/LanE2EFixture.h"
#include "support/SubDeviceText.h"
#include "support/fake_purifier_client.h"

namespace td = tev::dispatch;

namespace {

constexpr const char* kGw = "ACCF230000A1";
// Status records of the purifier's product: switch off, and switch on with fan speed 2.
constexpr const char* kOff = "00000000000350010500000102";
constexpr const char* kOn = "41000000000350010500000102";

class GatewayRecorder : public TevWifiCentralControlDeviceDelegate {
public:
    void didDiscovered(const TevWifiCentralControlDeviceRef&, const TevError& e, const TevWifiSubDeviceList& l) override {
        discovered.push_back(std::to_string(e.code) + " [" + tevSubDeviceLine(l) + "]");
        last = l;
    }
    void legacyDidDiscovered(const TevWifiCentralControlDeviceRef&, const TevWifiSubDeviceList& l, int r) override {
        legacy.push_back(std::to_string(r) + " [" + tevSubDeviceLine(l) + "]");
    }
    void didLogin(const TevWifiDeviceRef&, int r) override { logins.push_back(r); }
    void didReceiveData(const TevWifiDeviceRef&, const TevError& e, const tev::Value& d, std::int64_t sn) override {
        data.push_back({{"code", e.code}, {"sn", sn}, {"data", d}});
    }
    bool saw(const std::string& s) const { return std::find(discovered.begin(), discovered.end(), s) != discovered.end(); }
    std::vector<std::string> discovered, legacy;
    std::vector<int> logins;
    std::vector<tev::Value> data;
    TevWifiSubDeviceList last;
};

class GroupRecorder : public TevWifiGroupDelegate {
public:
    void didGetDevices(const TevWifiGroupRef&, const TevError& e, const tev::Value&) override { codes.push_back(e.code); }
    std::vector<long> codes;
};

bool switchIs(const std::vector<tev::Value>& data, bool on, std::int64_t sn = -1) {
    return std::any_of(data.begin(), data.end(), [&](const tev::Value& c) {
        return c["code"] == 0 && (sn < 0 || c["sn"] == sn) && c["data"]["data"].value("Switch", !on) == on;
    });
}

class GatewayE2ETest : public tev::test::LanE2ETest {};

}  // namespace

TEST_F(GatewayE2ETest, SubDevicesThroughTheRealDaemon) {
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.4"}, {"mac", kGw}, {"did", "gwdid"}, {"productKey", "pk1"},
               {"passcode", "PASSGW01"}, {"type", 1}, {"status", kOff},
               {"subDevices", {{{"subdid", 11}, {"productKey", "pk2"}, {"online", true}, {"status", kOn}},
                               {{"subdid", 12}, {"productKey", "pk2"}, {"online", false}, {"status", kOff}}}},
               {"joining", {{{"subdid", 13}, {"productKey", "pk2"}, {"online", true}}}}});
    TevTCP::initWithNetStatus(2, kAppId, [](bool) {});
    ASSERT_TRUE(pumpUntil([] { return TevTCP::isInited(); }));
    ASSERT_TRUE(pumpUntil([] { return device(kGw) && device(kGw)->netStatus() == TevDeviceOnline; }));
    auto gw = std::dynamic_pointer_cast<TevWifiCentralControlDevice>(device(kGw));
    ASSERT_TRUE(gw) << "a centralControl entry makes a gateway object";
    EXPECT_EQ(gw->productType(), TevDeviceCenterControl);
    EXPECT_TRUE(gw->subDeviceList().empty());

    auto rec = std::make_shared<GatewayRecorder>();
    gw->setDelegate(rec);
    gw->login("uid", "token");
    ASSERT_TRUE(loginAnswered([&] { return !rec->logins.empty(); }));
    ASSERT_EQ(rec->logins, std::vector<int>{0});

    // The list: an answer with its code, then the push with the sub-devices.
    gw->getSubDevices();
    ASSERT_TRUE(pumpUntil([&] { return rec->saw("0 [11:pk2:1 12:pk2:0]"); }, 30)) << ::testing::PrintToString(rec->discovered);
    EXPECT_NE(std::find(rec->legacy.begin(), rec->legacy.end(), "0 [11:pk2:1 12:pk2:0]"), rec->legacy.end());
    auto subs = gw->subDeviceList();
    ASSERT_EQ(subs.size(), 2u);
    auto sub11 = subs[0], sub12 = subs[1];
    EXPECT_EQ(sub11->macAddress(), kGw);
    EXPECT_EQ(sub11->did(), "gwdid");
    EXPECT_EQ(sub11->subProductName(), "Oribel空气净化器");
    EXPECT_EQ(sub11->productKey(), "");
    EXPECT_EQ(sub11->productType(), TevDeviceNormal);
    EXPECT_EQ(fleet.count(kGw, "subListReqs"), 1);

    // A sub-device's own report reaches its delegate, not the gateway's.
    auto rec11 = std::make_shared<GatewayRecorder>();
    auto rec12 = std::make_shared<GatewayRecorder>();
    sub11->setDelegate(rec11);
    sub12->setDelegate(rec12);
    fleet.cmd({{"op", "subReport"}, {"mac", kGw}, {"subdid", 11}});
    ASSERT_TRUE(pumpUntil([&] { return switchIs(rec11->data, true); }, 30)) << tev::Value(rec11->data).dump();
    EXPECT_FALSE(switchIs(rec->data, true)) << "the gateway's own status has the switch off";
    EXPECT_TRUE(rec12->data.empty());

    // A status query and a write of a sub-device carry its id; the answers come back to it.
    sub12->getDeviceStatus();
    ASSERT_TRUE(pumpUntil([&] { return switchIs(rec12->data, false); }, 30)) << tev::Value(rec12->data).dump();
    EXPECT_EQ(fleet.count(kGw, "subStatusReqs"), 1);
    rec11->data.clear();
    sub11->write(tev::Value{{"Switch", true}}, 7);
    ASSERT_TRUE(pumpUntil([&] { return !rec11->data.empty(); }, 30));
    EXPECT_EQ(rec11->data[0]["sn"], 7);
    EXPECT_EQ(fleet.stats(kGw).value("lastSubBusiness", "").substr(0, 10), "070000000b");

    // Deleting needs an id; with none nothing is sent.
    rec->discovered.clear();
    gw->deleteSubDevice(std::nullopt);
    gw->deleteSubDevice(std::string());
    ASSERT_TRUE(pumpUntil([&] { return rec->discovered.size() == 2; }, 30));
    EXPECT_EQ(rec->discovered, (std::vector<std::string>{"8006 [11:pk2:1 12:pk2:0]", "8006 [11:pk2:1 12:pk2:0]"}));

    // Adding: the gateway's new list arrives by push.
    gw->addSubDevice();
    ASSERT_TRUE(pumpUntil([&] { return rec->saw("0 [11:pk2:1 12:pk2:0 13:pk2:1]"); }, 30))
        << ::testing::PrintToString(rec->discovered);
    EXPECT_EQ(fleet.count(kGw, "addModes"), 1);
    EXPECT_EQ(gw->subDeviceList()[0], sub11) << "listed sub-devices keep their objects";

    // Deleting one: it leaves the list and the object still held is unavailable.
    gw->deleteSubDevice(std::string("12"));
    ASSERT_TRUE(pumpUntil([&] { return rec->saw("0 [11:pk2:1 13:pk2:1]"); }, 30)) << ::testing::PrintToString(rec->discovered);
    EXPECT_EQ(fleet.stats(kGw).value("lastSubDelete", 0), 12);
    EXPECT_EQ(sub12->netStatus(), TevDeviceUnavailable);

    // Groups look sub-devices up in the device cache.
    auto groups = TevGroupManager::create(std::filesystem::path(dir()) / "groups");
    groups->buildGroupCacheSync();
    const std::string uid(32, 'u');
    ASSERT_EQ(groups->add(uid, "pk2", {{"groupName", "hall"}}), 0);
    auto group = groups->groups(uid, std::nullopt).at(0);
    auto grec = std::make_shared<GroupRecorder>();
    group->setDelegate(grec);
    group->addDevice("gwdid", "11");
    group->addDevice("gwdid", "12");  // deleted from the gateway
    group->addDevice("otherdid", "11");
    ASSERT_TRUE(pumpUntil([&] { return grec->codes.size() == 3; }, 30));
    EXPECT_EQ(grec->codes, (std::vector<long>{0, 8156, 8156}));
    EXPECT_EQ(group->members().dump(), R"([{"did":"gwdid","sdid":"11"}])");

    // A newer list without 11: it leaves; the list that names it again makes a new object.
    fleet.cmd({{"op", "set"}, {"mac", kGw}, {"subDevices", {{{"subdid", 13}, {"productKey", "pk2"}}}}});
    fleet.cmd({{"op", "subList"}, {"mac", kGw}});
    ASSERT_TRUE(pumpUntil([&] { return rec->saw("0 [13:pk2:1]"); }, 30)) << ::testing::PrintToString(rec->discovered);
    EXPECT_EQ(sub11->netStatus(), TevDeviceUnavailable);
    EXPECT_EQ(TevDeviceCache::getSubDeviceWithSubDid("11", "gwdid"), nullptr);
    fleet.cmd({{"op", "set"}, {"mac", kGw},
               {"subDevices", {{{"subdid", 13}, {"productKey", "pk2"}}, {{"subdid", 11}, {"productKey", "pk2"}}}}});
    fleet.cmd({{"op", "subList"}, {"mac", kGw}});
    ASSERT_TRUE(pumpUntil([&] { return rec->saw("0 [13:pk2:1 11:pk2:1]"); }, 30)) << ::testing::PrintToString(rec->discovered);
    auto again = gw->subDeviceList().at(1);
    EXPECT_NE(again, sub11);
    EXPECT_EQ(again->subDid(), "11");
    EXPECT_EQ(sub11->netStatus(), TevDeviceUnavailable);
    EXPECT_EQ(TevDeviceCache::getSubDeviceWithSubDid("11", "gwdid"), again);
}
