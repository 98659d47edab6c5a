// Cloud device records: insertion and update rules, mark and sweep of a bound list, token
// renewal, removal of unused records, and their cloud entries in the merged device list.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "coreData/clientNode.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "coreData/remoteDevice.h"
#include "process/processEvent.h"
#include "process/processMergerDeviceList.h"
#include "support/daemonRunner.h"
#include "support/log_test_support.h"
#include "support/pendingFrames.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevSDKLog.h"

namespace {

using nlohmann::ordered_json;

deviceInfo_t dev(const char* mac, const char* did, int status = DeviceStatusOnline, const char* pk = "pkCloud") {
    deviceInfo_t i{};
    i.type = DeviceTypeNormal;
    i.status = status;
    std::snprintf(i.mac, sizeof i.mac, "%s", mac);
    std::snprintf(i.did, sizeof i.did, "%s", did);
    std::snprintf(i.productKey, sizeof i.productKey, "%s", pk);
    std::snprintf(i.passcode, sizeof i.passcode, "%s", "PASS-A");
    std::snprintf(i.alias, sizeof i.alias, "%s", "alias");
    return i;
}

class CloudRecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TevWifiSDKResetDaemonState();
        TevWifiSDKResetLocalDeviceLinks();
        TevWifiSDKSetProductFileSettings(dir_.path().c_str(), "site.tev.test");
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        TevWifiSDKInsertClientNodeByFd(fds_[0]);
        client_ = TevWifiSDKGetClientNodeByFd(fds_[0]);
        client_->isHandShake = 1;
        client_->keyVerified = 1;
        TevWifiSDKUpdateClientRecord(client_, -1, nullptr, nullptr, "app-1", "uid-1", "tok-1");
    }
    void TearDown() override {
        deleteAllClientNode();
        close(fds_[1]);
    }
    int insert(const deviceInfo_t& d, const char* token = "tok-1", const char* host = "m2m.tev.test", int port = 1883,
               const char* uid = "uid-1") {
        return TevWifiSDKInsertRemoteDevice(&d, 0, uid, token, "app-1", host, port);
    }
    // Applies a bound list as the result handler does: mark, insert each, sweep.
    int applyList(const std::vector<deviceInfo_t>& list, const char* token = "tok-1") {
        TevWifiSDKSetAllRemoteDeviceUnbindByToken(token);
        for (const auto& d : list) insert(d, token);
        return TevWifiSDKDeleteAllUnbindRemoteDeviceByToken(token);
    }
    // Frames the client received so far.
    std::vector<ordered_json> received() { return tevtest::pendingFrames(fds_[1]); }
    static int recordCount() {
        int n = 0;
        for (remoteDeviceListNode_t* r = TevWifiSDKGetRemoteDeviceList(); r != nullptr; r = r->next) ++n;
        return n;
    }

    tev::clock::ScopedVirtualClock clock_;
    tevtest::TempDir dir_;
    int fds_[2] = {-1, -1};
    clientNode_t* client_ = nullptr;
};

TEST_F(CloudRecordsTest, InsertionAndUpdateRules) {
    struct Step {
        const char* what;
        deviceInfo_t in;
        int result;
        int status;
        const char* passcode;
        const char* mac;
        const char* alias;
    };
    deviceInfo_t offline = dev("AABBCC000001", "did1", DeviceStatusOffline);
    deviceInfo_t newPass = dev("AABBCC000001", "did1");
    std::snprintf(newPass.passcode, sizeof newPass.passcode, "%s", "PASS-B");
    std::snprintf(newPass.mac, sizeof newPass.mac, "%s", "FFFFFF000001");
    deviceInfo_t renamed = dev("AABBCC000001", "did1");
    std::snprintf(renamed.alias, sizeof renamed.alias, "%s", "kitchen");
    const Step steps[] = {
        {"new device", dev("AABBCC000001", "did1"), 1, DeviceStatusOnline, "PASS-A", "AABBCC000001", "alias"},
        {"same again", dev("AABBCC000001", "did1"), 0, DeviceStatusOnline, "PASS-A", "AABBCC000001", "alias"},
        {"now offline", offline, 1, DeviceStatusOffline, "PASS-A", "AABBCC000001", "alias"},
        {"passcode and MAC only", newPass, 1, DeviceStatusOnline, "PASS-A", "AABBCC000001", "alias"},
        {"passcode and MAC only again", newPass, 0, DeviceStatusOnline, "PASS-A", "AABBCC000001", "alias"},
        {"alias", renamed, 1, DeviceStatusOnline, "PASS-A", "AABBCC000001", "kitchen"},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(insert(s.in), s.result) << s.what;
        remoteDeviceNode_t* d = TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did1");
        ASSERT_NE(d, nullptr) << s.what;
        EXPECT_EQ(d->deviceInfo.status, s.status) << s.what;
        EXPECT_STREQ(d->deviceInfo.passcode, s.passcode) << s.what;
        EXPECT_STREQ(d->deviceInfo.mac, s.mac) << s.what;
        EXPECT_STREQ(d->deviceInfo.alias, s.alias) << s.what;
        EXPECT_EQ(d->deviceInfo.snSupport, -1) << s.what;
    }
    // A device controlled through the cloud is never lowered by a list.
    TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did1")->deviceInfo.status = DeviceStatusControlled;
    deviceInfo_t offlineRenamed = renamed;
    offlineRenamed.status = DeviceStatusOffline;
    EXPECT_EQ(insert(offlineRenamed), 0);
    EXPECT_EQ(TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did1")->deviceInfo.status, DeviceStatusControlled);
    EXPECT_TRUE(TevWifiSDKIsProductKeyOfRemoteDevice("pkCloud"));
    EXPECT_NE(TevWifiSDKGetProductFileNode("pkCloud"), nullptr);
}

TEST_F(CloudRecordsTest, RefusedInsertionsChangeNothing) {
    deviceInfo_t d = dev("AABBCC000001", "did1");
    const struct {
        const char* what;
        const deviceInfo_t* info;
        const char* uid;
        const char* token;
        const char* appID;
        const char* host;
        int port;
    } cases[] = {
        {"no device", nullptr, "u", "t", "a", "h", 1}, {"empty uid", &d, "", "t", "a", "h", 1},
        {"empty token", &d, "u", "", "a", "h", 1},     {"empty appID", &d, "u", "t", "", "h", 1},
        {"no host", &d, "u", "t", "a", nullptr, 1},     {"port 0", &d, "u", "t", "a", "h", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TevWifiSDKInsertRemoteDevice(c.info, 0, c.uid, c.token, c.appID, c.host, c.port), 0) << c.what;
    }
    EXPECT_EQ(TevWifiSDKGetRemoteDeviceList(), nullptr);
}

TEST_F(CloudRecordsTest, TwoHostsGiveTwoRecordsAndEitherIsFoundByTokenAndDid) {
    EXPECT_EQ(insert(dev("AABBCC000001", "did1"), "tok-1", "m2m-a.tev.test"), 1);
    EXPECT_EQ(insert(dev("AABBCC000002", "did2"), "tok-1", "m2m-b.tev.test"), 1);
    EXPECT_EQ(recordCount(), 2);
    EXPECT_NE(TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did1"), nullptr);
    EXPECT_NE(TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did2"), nullptr);
    EXPECT_EQ(TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-2", "did1"), nullptr);
    // The same did under one token stays one device even when a later entry names another host.
    EXPECT_EQ(insert(dev("AABBCC000001", "did1"), "tok-1", "m2m-b.tev.test"), 0);
    EXPECT_EQ(TevWifiSDKGetRemoteListNode("tok-1", "m2m-b.tev.test")->deviceList->next, nullptr);
}

TEST_F(CloudRecordsTest, SweepRemovesUnlistedDevicesTellsSubscribersAndDropsEmptyRecords) {
    // A local device with the same did, holding the bound user's passcode.
    deviceInfo_t local = dev("AABBCC000002", "did2");
    std::snprintf(local.productKey, sizeof local.productKey, "%s", "pkLocal");
    ASSERT_EQ(TevWifiSDKInsertLocalDevice(&local, "192.168.77.9"), 1);
    ASSERT_EQ(applyList({dev("AABBCC000001", "did1"), dev("AABBCC000002", "did2")}), 0);
    ASSERT_EQ(insert(dev("AABBCC000003", "did3"), "tok-1", "m2m-b.tev.test"), 1);
    ASSERT_EQ(TevWifiSDKSubscribeDevice(fds_[0], "AABBCC000002", "did2"), 0);
    EXPECT_EQ(TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did2")->subscriberCount, 1);
    (void)received();

    const struct {
        const char* what;
        std::vector<deviceInfo_t> list;
        int removed;
        bool did1, did2, did3;
        int records;
    } steps[] = {
        {"identical list", {dev("AABBCC000001", "did1"), dev("AABBCC000002", "did2"), dev("AABBCC000003", "did3")},
         0, true, true, true, 2},
        {"did2 gone", {dev("AABBCC000001", "did1"), dev("AABBCC000003", "did3")}, 1, true, false, true, 2},
    };
    for (const auto& s : steps) {
        // did3 lives on another host: re-list it there.
        TevWifiSDKSetAllRemoteDeviceUnbindByToken("tok-1");
        for (const auto& d : s.list) {
            insert(d, "tok-1", std::strcmp(d.did, "did3") == 0 ? "m2m-b.tev.test" : "m2m.tev.test");
        }
        EXPECT_EQ(TevWifiSDKDeleteAllUnbindRemoteDeviceByToken("tok-1"), s.removed) << s.what;
        EXPECT_EQ(TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did1") != nullptr, s.did1) << s.what;
        EXPECT_EQ(TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did2") != nullptr, s.did2) << s.what;
        EXPECT_EQ(TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did3") != nullptr, s.did3) << s.what;
        EXPECT_EQ(recordCount(), s.records) << s.what;
    }
    // The subscriber of did2 was told, lost its subscription, and the local passcode went.
    std::vector<ordered_json> got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dump(), R"({"cmd":2005,"mac":"AABBCC000002","did":"did2","subScribed":false})");
    EXPECT_EQ(client_->subscribeList, nullptr);
    EXPECT_STREQ(TevWifiSDKGetLocalDeviceByDid("did2")->deviceInfo.passcode, "");
    EXPECT_EQ(TevWifiSDKGetLocalDeviceByDid("did2")->subscriberCount, 0u);

    // The last device of a record goes: the record goes with its connection closed.
    int sock[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
    remoteDeviceListNode_t* b = TevWifiSDKGetRemoteListNode("tok-1", "m2m-b.tev.test");
    b->pRemoteFd = static_cast<remoteFd_t*>(std::calloc(1, sizeof(remoteFd_t)));
    b->pRemoteFd->fd = sock[0];
    EXPECT_EQ(applyList({dev("AABBCC000001", "did1")}), 1);
    EXPECT_EQ(recordCount(), 1);
    char byte;
    EXPECT_EQ(recv(sock[1], &byte, 1, 0), 0);  // peer sees the close
    close(sock[1]);
}

TEST_F(CloudRecordsTest, NewDeviceCountsTheClientsSubscribingItsMac) {
    ASSERT_EQ(TevWifiSDKSubscribeDevice(fds_[0], "AABBCC000001", ""), 0);
    // A second record beside the application's (the table allows one per connection).
    auto* other = static_cast<clientNode_t*>(std::calloc(1, sizeof(clientNode_t)));
    auto* sub = static_cast<subscribeInfoNode_t*>(std::calloc(1, sizeof(subscribeInfoNode_t)));
    std::snprintf(sub->mac, sizeof sub->mac, "%s", "AABBCC000001");
    other->subscribeList = sub;
    other->next = client_->next;
    client_->next = other;
    ASSERT_EQ(insert(dev("AABBCC000001", "did1")), 1);
    remoteDeviceNode_t* d = TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did1");
    EXPECT_EQ(d->subscriberCount, 2);
    // Unsubscribing lowers it, never below 0.
    EXPECT_EQ(TevWifiSDKUnSubscribeDevice(fds_[0], "AABBCC000001", "did1"), 0);
    EXPECT_EQ(d->subscriberCount, 1);
    TevWifiSDKChangeSubscriberCounts("tok-1", "AABBCC000001", "did1", -1);
    TevWifiSDKChangeSubscriberCounts("tok-1", "AABBCC000001", "did1", -1);
    EXPECT_EQ(d->subscriberCount, 0);
}

TEST_F(CloudRecordsTest, TokenRenewalUnderTheSameUidMovesTheRecords) {
    ASSERT_EQ(insert(dev("AABBCC000001", "did1")), 1);
    ASSERT_EQ(TevWifiSDKSubscribeDevice(fds_[0], "AABBCC000001", "did1"), 0);
    remoteDeviceListNode_t* r = TevWifiSDKGetRemoteListNode("tok-1", "m2m.tev.test");
    int sock[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
    r->pRemoteFd = static_cast<remoteFd_t*>(std::calloc(1, sizeof(remoteFd_t)));
    r->pRemoteFd->fd = sock[0];
    r->deviceList->deviceInfo.status = DeviceStatusControlled;
    r->deviceList->isMQTTSubscribed = 1;
    (void)received();

    TevWifiSDKUpdateClientRecord(client_, -1, nullptr, nullptr, nullptr, "uid-1", "tok-2");
    EXPECT_EQ(TevWifiSDKGetRemoteListNode("tok-1", "m2m.tev.test"), nullptr);
    ASSERT_EQ(TevWifiSDKGetRemoteListNode("tok-2", "m2m.tev.test"), r);
    EXPECT_EQ(r->pRemoteFd, nullptr);
    EXPECT_EQ(r->deviceList->deviceInfo.status, DeviceStatusOnline);
    EXPECT_EQ(r->deviceList->isMQTTSubscribed, 0);
    bool saw2003 = false;
    for (const auto& f : received()) {
        if (f["cmd"] == 2003) {
            saw2003 = true;
            EXPECT_EQ(f["netStatus"], "online");
        }
    }
    EXPECT_TRUE(saw2003);
    EXPECT_NE(TevWifiSDKGetEventNode("m2m", "m2m.tev.test", 8047), nullptr);
    close(sock[1]);

    // Another user: the old records stay until the pass finds no client with their token.
    TevWifiSDKUpdateClientRecord(client_, -1, nullptr, nullptr, nullptr, "uid-9", "tok-9");
    EXPECT_NE(TevWifiSDKGetRemoteListNode("tok-2", "m2m.tev.test"), nullptr);
    TevWifiSDKDeleteUnusedRemoteDeviceList();
    EXPECT_EQ(TevWifiSDKGetRemoteDeviceList(), nullptr);
}

TEST_F(CloudRecordsTest, DroppingATokenRemovesOnlyItsRecords) {
    ASSERT_EQ(insert(dev("AABBCC000001", "did1"), "tok-1"), 1);
    ASSERT_EQ(insert(dev("AABBCC000001", "did1"), "tok-x", "m2m.tev.test", 1883, "uid-x"), 1);
    EXPECT_EQ(TevWifiSDKDeleteAllRemoteDeviceByToken(""), 0);
    EXPECT_EQ(TevWifiSDKDeleteAllRemoteDeviceByToken("tok-1"), 1);
    EXPECT_EQ(TevWifiSDKDeleteAllRemoteDeviceByToken("tok-1"), 0);
    EXPECT_NE(TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-x", "did1"), nullptr);
}

TEST_F(CloudRecordsTest, MergedListPutsCloudEntriesFirstAndMergesTheLocalOne) {
    std::filesystem::path site = std::filesystem::path(dir_.path()) / "productFile" / "site.tev.test";
    std::filesystem::create_directories(site);
    std::filesystem::copy_file(TEV_SOURCE_DIR "/app/resources/data.json",
                               site / "pkCloud.json");
    deviceInfo_t a = dev("AABBCC000001", "did1");
    std::snprintf(a.remark, sizeof a.remark, "%s", "cloud remark");
    ASSERT_EQ(insert(a), 1);
    ASSERT_EQ(insert(dev("AABBCC000002", "did2")), 1);
    ASSERT_EQ(TevWifiSDKSubscribeDevice(fds_[0], "AABBCC000002", "did2"), 0);
    TevWifiSDKGetRemoteListNode("tok-1", "m2m.tev.test")->pRemoteFd =
        static_cast<remoteFd_t*>(std::calloc(1, sizeof(remoteFd_t)));
    deviceInfo_t local = dev("aabbcc000001", "did1", DeviceStatusControlled);
    std::snprintf(local.alias, sizeof local.alias, "%s", "local alias");
    ASSERT_EQ(TevWifiSDKInsertLocalDevice(&local, "192.168.77.9"), 1);
    auto listed = [] {
        mergerDeviceList_t* l = TevWifiSDKMergerLocalAndRemoteDevice("site.tev.test", "tok-1");
        char* t = TevWifiSDKMergerDeviceListToNotifyDeviceListJsonStr(l);
        TevWifiSDKFreeMergerDeviceList(l);
        ordered_json parsed = ordered_json::parse(t);
        cJSON_free(t);
        return parsed;
    };
    // Announced only, from one address: the cloud entry, listed as found on the LAN, with the
    // cloud's status (its writes go through the cloud until a session is up).
    ordered_json announced = listed();
    ASSERT_EQ(announced["devices"].size(), 2u);
    EXPECT_EQ(announced["devices"][0]["ip"], "192.168.77.9");
    EXPECT_EQ(announced["devices"][0]["isLocal"], true);
    EXPECT_NE(announced["devices"][0]["netStatus"], "controlled");
    // Its LAN session controls it: the local entry.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    localDeviceNode_t* node = TevWifiSDKGetLocalDeviceByMAC("aabbcc000001");
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(TevWifiSDKSetLocalDeviceSession(node, pair[0]), 0);
    node->deviceInfo.status = DeviceStatusControlled;

    mergerDeviceList_t* list = TevWifiSDKMergerLocalAndRemoteDevice("site.tev.test", "tok-1");
    char* text = TevWifiSDKMergerDeviceListToNotifyDeviceListJsonStr(list);
    TevWifiSDKFreeMergerDeviceList(list);
    ordered_json j = ordered_json::parse(text);
    cJSON_free(text);
    ASSERT_EQ(j["devices"].size(), 2u);
    const ordered_json& first = j["devices"][0];  // the last device of the record
    EXPECT_EQ(first["did"], "did1");
    EXPECT_EQ(first["mac"], "AABBCC000001");      // the cloud's MAC
    EXPECT_EQ(first["ip"], "192.168.77.9");
    EXPECT_EQ(first["netStatus"], "controlled");  // local status
    EXPECT_EQ(first["isLocal"], true);
    EXPECT_EQ(first["isBind"], true);
    EXPECT_EQ(first["alias"], "alias");           // the cloud's alias and remark
    EXPECT_EQ(first["remark"], "cloud remark");
    EXPECT_EQ(first["netStatusDetail"].get<int>() & 0x0C, 0x0C);
    const ordered_json& second = j["devices"][1];
    EXPECT_EQ(second["did"], "did2");
    EXPECT_EQ(second["ip"], "m2m.tev.test");
    EXPECT_EQ(second["isLocal"], false);
    EXPECT_EQ(second["netStatusDetail"], 120);  // cloud, subscribed, connected, online
    // Without a token only the local device is listed.
    list = TevWifiSDKMergerLocalAndRemoteDevice("site.tev.test", nullptr);
    ASSERT_NE(list->head, nullptr);
    EXPECT_EQ(list->head->next, nullptr);
    EXPECT_EQ(list->head->isBind, 0);
    TevWifiSDKFreeMergerDeviceList(list);
    ::close(pair[1]);
}

// 1,000 purifiers on the LAN and two bound ones: the push and the immediate reply hold as many
// devices as fit one frame, in the list's own order, the bound, the subscribed and the logged-in
// ones among them wherever they stand in the list.
TEST_F(CloudRecordsTest, AListLongerThanAFrameKeepsTheBoundAndUsedDevicesAndFillsTheRest) {
    std::filesystem::path site = std::filesystem::path(dir_.path()) / "productFile" / "site.tev.test";
    std::filesystem::create_directories(site);
    std::filesystem::copy_file(TEV_SOURCE_DIR "/app/resources/data.json", site / "pkCloud.json");
    ASSERT_EQ(insert(dev("AABBCC000001", "did1")), 1);
    ASSERT_EQ(insert(dev("AABBCC000002", "did2")), 1);
    for (int i = 0; i < 1000; ++i) {
        char mac[13], did[16];
        std::snprintf(mac, sizeof mac, "AABBCD%06d", i);
        std::snprintf(did, sizeof did, "lan-%d", i);
        deviceInfo_t d = dev(mac, did);
        ASSERT_EQ(TevWifiSDKInsertLocalDevice(&d, "192.168.77.9"), 1);
    }
    deviceInfo_t boundOnLan = dev("AABBCC000001", "did1");
    ASSERT_EQ(TevWifiSDKInsertLocalDevice(&boundOnLan, "192.168.77.8"), 1);
    ASSERT_EQ(TevWifiSDKSubscribeDevice(fds_[0], "AABBCD000900", "lan-900"), 0);
    std::snprintf(TevWifiSDKGetLocalDeviceByMAC("AABBCD000950")->deviceInfo.passcode, 33, "%s", "LEARNT");
    TEV_COPY_FIELD(client_->cloudServiceInfo.siteDomain, "site.tev.test");
    received();

    // Every device in list order, as it would read without a frame limit.
    auto unlimited = [](const char* token) {
        mergerDeviceList_t* list = TevWifiSDKMergerLocalAndRemoteDevice("site.tev.test", token);
        cJSON* array = cJSON_CreateArray();
        mergerDeviceListToJsonArray(list, array);
        TevWifiSDKFreeMergerDeviceList(list);
        char* text = cJSON_PrintUnformatted(array);
        ordered_json all = ordered_json::parse(text);
        cJSON_free(text);
        cJSON_Delete(array);
        return all;
    };
    const struct {
        const char* what;
        const char* token;
        std::function<void()> send;
        std::vector<std::string> mustHold;
    } cases[] = {
        {"push", "tok-1", [] { TevWifiSDKPushDeviceListChangedToClient("tok-1"); },
         {"did1", "did2", "lan-900", "lan-950"}},
        {"immediate reply", nullptr,
         [this] { TevWifiSDKGetLocalAndRemoteDeviceListsToClient(client_, 7, 1016, 0, nullptr); },
         {"lan-900", "lan-950"}},
    };
    for (const auto& c : cases) {
        const ordered_json all = unlimited(c.token);
        ASSERT_EQ(all.size(), c.token ? 1002u : 1001u) << c.what;
        c.send();
        auto frames = received();
        ASSERT_EQ(frames.size(), 1u) << c.what;
        const ordered_json& devices = frames[0]["devices"];
        const std::size_t length = frames[0].dump().size();
        EXPECT_LE(length, 65534u) << c.what;
        std::vector<std::string> dids;
        for (const auto& d : devices) dids.push_back(d["did"]);
        for (const auto& did : c.mustHold) {
            EXPECT_NE(std::find(dids.begin(), dids.end(), did), dids.end()) << c.what << ": " << did;
        }
        // In list order, and no device left out that would still have fitted.
        std::size_t at = 0;
        std::size_t smallestLeftOut = 65535;
        for (const auto& d : all) {
            if (at < dids.size() && d["did"] == dids[at]) {
                ++at;
            } else {
                smallestLeftOut = std::min(smallestLeftOut, d.dump().size());
            }
        }
        EXPECT_EQ(at, dids.size()) << c.what << ": the list's order kept";
        EXPECT_GT(dids.size(), 150u) << c.what;
        EXPECT_GT(length + 1 + smallestLeftOut, 65534u) << c.what << ": filled";
    }
}

// Two client records of two product sites: only the first one's list is too long for a frame.
// Pushed again and again, the line about it is written once, not on every push: each record
// remembers its own line until its own list fits again.
TEST_F(CloudRecordsTest, AListLineIsWrittenOncePerClientRecord) {
    tevtest::TempDir logDir;
    ASSERT_EQ(TevSDKLogInit("openapi.tev.test", 80, "", "phone", "model", "Linux", "6.1", "1.0.0",
                            logDir.path().c_str(), 0),
              0);
    std::filesystem::path site = std::filesystem::path(dir_.path()) / "productFile" / "site.tev.test";
    std::filesystem::create_directories(site);
    std::filesystem::copy_file(TEV_SOURCE_DIR "/app/resources/data.json", site / "pkCloud.json");
    TEV_COPY_FIELD(client_->cloudServiceInfo.siteDomain, "site.tev.test");
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    auto* second = static_cast<clientNode_t*>(std::calloc(1, sizeof(clientNode_t)));
    second->fd = other[0];
    second->isHandShake = second->keyVerified = 1;
    TEV_COPY_FIELD(second->token, "tok-2");
    TEV_COPY_FIELD(second->cloudServiceInfo.siteDomain, "other.tev.test");
    client_->next = second;  // freed with the client table

    const struct {
        const char* what;
        std::function<void(int)> addDevice;
        const char* line;
    } cases[] = {
        {"unbound devices left out",
         [](int i) {
             char mac[13], did[16];
             std::snprintf(mac, sizeof mac, "AABBCD%06d", i);
             std::snprintf(did, sizeof did, "lan-%d", i);
             deviceInfo_t d = dev(mac, did);
             TevWifiSDKInsertLocalDevice(&d, "192.168.77.9");
         },
         "unbound devices found on the local network left out"},
        {"bound devices alone too long",
         [this](int i) {
             char mac[13], did[16];
             std::snprintf(mac, sizeof mac, "AABBCE%06d", i);
             std::snprintf(did, sizeof did, "bound-%d", i);
             insert(dev(mac, did));
         },
         "is longer than 65534, not sent"},
    };
    for (const auto& c : cases) {
        deleteAllLocalDeviceNode();
        TevWifiSDKDeleteAllRemoteDeviceByToken("tok-1");
        for (int i = 0; i < 1000; ++i) c.addDevice(i);
        auto count = [&] {
            const std::string log = tev::test::allFileText(logDir.path());
            int n = 0;
            for (std::size_t at = log.find(c.line); at != std::string::npos; at = log.find(c.line, at + 1)) ++n;
            return n;
        };
        const int before = count();
        for (int i = 0; i < 3; ++i) {
            TevWifiSDKPushDeviceListChangedToAllClients();
            received();
            tevtest::pendingFrames(other[1]);
        }
        EXPECT_EQ(count() - before, 1) << c.what;
    }
    close(other[1]);
}

// A record is bound only when its MAC and did both match the bound record: made-up MACs
// carrying the bound did (anyone reads it from the module's announcements) are kept no more
// than any made-up device, heard once or again, and the bound module gets its place among them.
TEST_F(CloudRecordsTest, ARecordIsBoundOnlyWhenItsMacAndDidBothMatchTheBoundRecord) {
    struct Restore {
        ~Restore() { TevDaemonSettingsReload(); }
    } restore;
    constexpr int kCap = 6;
    TevDaemonSettingsSetLocalDeviceMax(kCap);
    ASSERT_EQ(insert(dev("aabbcc0000b1", "did-b")), 1);  // the cloud writes MACs in lower case
    auto onTheLan = [](const std::string& mac) {
        deviceInfo_t d = dev(mac.c_str(), "did-b");
        return TevWifiSDKInsertLocalDevice(&d, "127.0.0.2");
    };
    auto madeUp = [](int i) {
        char mac[13];
        std::snprintf(mac, sizeof mac, "FE%010d", i);
        return std::string(mac);
    };
    auto present = [](const std::string& mac) { return TevWifiSDKGetLocalDeviceByMAC(mac.c_str()) != nullptr; };

    // Heard once: made-up MACs with the bound did push their own kind out, never the module.
    ASSERT_EQ(onTheLan("AABBCC0000B1"), 1);
    for (int i = 0; i < 3 * kCap; ++i) EXPECT_EQ(onTheLan(madeUp(i)), 1) << i;
    EXPECT_TRUE(present("AABBCC0000B1"));
    EXPECT_FALSE(present(madeUp(0))) << "a made-up MAC with the bound did is not bound";
    EXPECT_EQ(TevWifiSDKCountLocalDevices(), static_cast<size_t>(kCap));

    // Heard twice and filling the table: the module still gets in, in place of one of them;
    // another made-up MAC with the did finds no room.
    deleteAllLocalDeviceNode();
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kCap; ++i) onTheLan(madeUp(100 + i));
    }
    ASSERT_EQ(TevWifiSDKCountLocalDevices(), static_cast<size_t>(kCap));
    EXPECT_EQ(onTheLan("AABBCC0000B1"), 1);
    EXPECT_TRUE(present("AABBCC0000B1")) << "the bound module among made-up MACs carrying its did";
    EXPECT_EQ(onTheLan(madeUp(200)), 0);
    EXPECT_FALSE(present(madeUp(200)));
    EXPECT_EQ(TevWifiSDKCountLocalDevices(), static_cast<size_t>(kCap));
}

// A subscription the client holds counts on the record of its MAC and did whatever the
// record went through: a did that changed and came back, and a subscribe repeated.
TEST_F(CloudRecordsTest, AHeldSubscriptionCountsOnTheRecordWhateverItsDidWentThrough) {
    auto announce = [](const char* did) {
        deviceInfo_t d = dev("AABBCC000001", did);
        return TevWifiSDKInsertLocalDevice(&d, "127.0.0.2");
    };
    auto count = [] { return TevWifiSDKGetLocalDeviceByMAC("AABBCC000001")->subscriberCount; };
    ASSERT_EQ(announce("did1"), 1);
    ASSERT_EQ(TevWifiSDKSubscribeDevice(fds_[0], "AABBCC000001", "did1"), 0);
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(announce("other"), 1);
    EXPECT_EQ(count(), 0u) << "the subscription names another did";
    EXPECT_EQ(announce("did1"), 1);
    EXPECT_EQ(count(), 1u) << "the module back at the subscribed did";
    TevWifiSDKGetLocalDeviceByMAC("AABBCC000001")->subscriberCount = 0;
    EXPECT_EQ(TevWifiSDKSubscribeDevice(fds_[0], "AABBCC000001", "did1"), 0);
    EXPECT_EQ(count(), 1u) << "a subscribe answered 0 counts";
    EXPECT_EQ(TevWifiSDKSubscribeDevice(fds_[0], "AABBCC000001", "did1"), 0);
    EXPECT_EQ(count(), 1u) << "and only once";
}

// A client holding the MAC with its did and without one counts twice on a device listed after
// it subscribed, as subscribing counted it: one unsubscribe leaves the other counted, so the
// device's topics stay while the client still subscribes.
TEST_F(CloudRecordsTest, ADeviceCountsEachSubscriptionSoOneUnsubscribeLeavesTheOther) {
    ASSERT_EQ(TevWifiSDKSubscribeDevice(fds_[0], "AABBCC000001", "did1"), 0);
    ASSERT_EQ(TevWifiSDKSubscribeDevice(fds_[0], "AABBCC000001", ""), 0);
    ASSERT_EQ(insert(dev("AABBCC000001", "did1")), 1);
    remoteDeviceNode_t* d = TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did1");
    EXPECT_EQ(d->subscriberCount, 2);
    EXPECT_EQ(TevWifiSDKUnSubscribeDevice(fds_[0], "AABBCC000001", "did1"), 0);
    ASSERT_NE(client_->subscribeList, nullptr);
    EXPECT_EQ(d->subscriberCount, 1) << "the client still subscribes";
    EXPECT_EQ(TevWifiSDKUnSubscribeDevice(fds_[0], "AABBCC000001", "did1"), 0);
    EXPECT_EQ(client_->subscribeList, nullptr);
    EXPECT_EQ(d->subscriberCount, 0);
}

// A wildcard subscription dropped with an unbound cloud device comes off every count it was on:
// the local record of its MAC under another did, and the token's other device of that MAC.
TEST_F(CloudRecordsTest, AWildcardDroppedWithAnUnboundDeviceComesOffEveryCountItWasOn) {
    deviceInfo_t local = dev("AABBCC000001", "lan-did");
    ASSERT_EQ(TevWifiSDKInsertLocalDevice(&local, "127.0.0.2"), 1);
    ASSERT_EQ(applyList({dev("AABBCC000001", "did1"), dev("AABBCC000001", "did2")}), 0);
    ASSERT_EQ(TevWifiSDKSubscribeDevice(fds_[0], "AABBCC000001", ""), 0);
    localDeviceNode_t* l = TevWifiSDKGetLocalDeviceByMAC("AABBCC000001");
    remoteDeviceNode_t* other = TevWifiSDKGetRemoteDeviceByTokenAndDid("tok-1", "did2");
    ASSERT_EQ(l->subscriberCount, 1u);
    ASSERT_EQ(other->subscriberCount, 1);

    EXPECT_EQ(applyList({dev("AABBCC000001", "did2")}), 1);
    EXPECT_EQ(client_->subscribeList, nullptr);
    EXPECT_EQ(l->subscriberCount, 0u) << "nobody subscribes the purifier any more";
    EXPECT_EQ(other->subscriberCount, 0);
}

}  // namespace
