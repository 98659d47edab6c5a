// A purifier bound in the cloud and reached only through a real mosquitto broker, and a
// made-up MAC carrying its did announced on the phone's network: a did alone makes no device
// local. The purifier keeps its topics, the user's writes reach it through the broker and its
// answers come back, and the list shows it at the broker's host with the made-up MAC apart at
// its own address. The purifier's own announcement counts as local only once a LAN session
// controls it; a stranger naming it on the LAN takes neither path away.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "coreData/clientNode.h"
#include "coreData/localDevice.h"
#include "coreData/remoteDevice.h"
#include "process/processMergerDeviceList.h"
#include "support/channelClient.h"
#include "support/daemonRunner.h"
#include "support/fake_purifier_client.h"
#include "support/mqttPeers.h"

namespace {

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;
using tevtest::Mosquitto;

constexpr const char* kPk = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";
constexpr const char* kStatus = "49003C05A003500101012C0102";
constexpr const char* kHost = "m2m.tev.test";
constexpr int kPort = 1883;
const std::string kAppID(32, 'c');
const std::string kUid = "uid-claimed-5";
const std::string kToken = "tok-CLAIMED-SECRET-5";
constexpr const char* kMac = "ACCF23CC0005";
constexpr const char* kDid = "claimedDid000000000005";
constexpr const char* kIp = "127.0.0.3";
constexpr const char* kFakeMac = "FE00000C0005";
constexpr const char* kFakeIp = "127.0.0.4";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RemoteClaimedDidTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (daemon_.running()) {
            EXPECT_EQ(daemon_.stop(), 0);
        }
    }

    // The reply with this cmd and sn (pushes and other replies in between are skipped).
    std::optional<json> reply(int cmd, int sn) {
        for (;;) {
            auto r = client_.readCmd(cmd);
            if (!r || r->value("sn", -1) == sn) return r;
        }
    }
    // The device list the client's next 2001 would carry.
    json deviceList() {
        std::string text;
        daemon_.onDaemon([&](TevDaemonState&) {
            clientNode_t* c = TevWifiSDKGetClientNodeByToken(kToken.c_str());
            if (c == nullptr) return;
            mergerDeviceList_t* list = TevWifiSDKMergerLocalAndRemoteDevice(c->cloudServiceInfo.siteDomain, c->token);
            char* t = list ? TevWifiSDKMergerDeviceListToNotifyDeviceListJsonStr(list) : nullptr;
            if (t != nullptr) text = t;
            cJSON_free(t);
            TevWifiSDKFreeMergerDeviceList(list);
        });
        return text.empty() ? json() : json::parse(text);
    }
    static json entryOf(const json& list, const std::string& mac) {
        for (const auto& d : list.value("devices", json::array())) {
            if (d.value("mac", "") == mac) return d;
        }
        return json::object();
    }
    // The cloud record's view of the purifier: its topics subscribed and it controlled.
    bool controlledThroughTheBroker() {
        bool yes = false;
        daemon_.onDaemon([&](TevDaemonState&) {
            auto* d = TevWifiSDKGetRemoteDeviceByTokenAndDid(kToken.c_str(), kDid);
            yes = d != nullptr && d->isMQTTSubscribed == 1 && d->deviceInfo.status == DeviceStatusControlled;
        });
        return yes;
    }
    // A write answered 0 that reaches the purifier through the broker.
    void writeReachesThePurifier(int sn) {
        const int before = fleet_.count(kMac, "business");
        client_.send(json{{"cmd", 1035}, {"sn", sn}, {"mac", kMac}, {"did", kDid}, {"data", {{"Switch", sn % 2 == 0}}}});
        auto r = reply(1036, sn);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->value("errorCode", -1), 0) << r->dump();
        EXPECT_TRUE(tev::test::eventually([&] { return fleet_.count(kMac, "business") == before + 1; }))
            << fleet_.stats(kMac).dump();
    }

    // The daemon started online, the product's file stored, the client signed in as the user.
    void startSignedIn() {
        daemon_.start({"-internetReachable", "true", "-netFree", "true"});
        tevtest::storeProductFile(daemon_, kPk, TEV_SOURCE_DIR "/app/resources/data.json");
        ASSERT_NO_FATAL_FAILURE(tevtest::handshakeAsUser(client_, kUid, kToken, kAppID));
    }
    // G (passcode PC1) on the broker but not answering discovery on the phone's network yet,
    // and a stranger there naming its MAC and did with a passcode of its own.
    void addBrokerPurifierOffTheLanAndStranger() {
        fleet_.cmd({{"op", "add"}, {"ip", kIp}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk}, {"status", kStatus},
                    {"sn", false}, {"passcode", "PC1"}, {"answerDiscovery", false}});
        fleet_.cmd({{"op", "add"}, {"name", "stranger"}, {"ip", kFakeIp}, {"mac", kMac}, {"did", kDid},
                    {"productKey", kPk}, {"status", kStatus}, {"passcode", "XPASS"}, {"stranger", true}});
        ASSERT_TRUE(fleet_.cmd({{"op", "cloud"}, {"mac", kMac}, {"port", kPort}, {"user", "purifier"},
                                {"password", "purifier-pass"}})
                        .value("ok", false));
    }

    tev::test::FakePurifierFleet fleet_{TEV_SOURCE_DIR};
    DaemonRunner daemon_;
    ChannelClient client_;
};

TEST_F(RemoteClaimedDidTest, AMadeUpMacWithThePurifiersDidLeavesItsRemoteControl) {
    Mosquitto broker(kPort, {}, {{"2$" + kAppID + "$" + kUid, kToken}, {"purifier", "purifier-pass"}});
    ASSERT_TRUE(broker.ready());
    // The purifier is away from the phone's network: on the broker only.
    fleet_.cmd({{"op", "add"}, {"ip", kIp}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk}, {"status", kStatus},
                {"tcp", false}, {"sn", false}, {"answerDiscovery", false}});
    ASSERT_TRUE(fleet_.cmd({{"op", "cloud"}, {"mac", kMac}, {"port", kPort}, {"user", "purifier"},
                            {"password", "purifier-pass"}})
                    .value("ok", false));
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    tevtest::insertBoundRemote(daemon_, {kMac, kDid, kPk, kUid, kToken, kAppID, kHost, kPort});
    client_.send(json{{"cmd", 1029}, {"sn", 3}, {"mac", kMac}, {"did", kDid}});
    auto ack = reply(1030, 3);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->value("errorCode", -1), 0);
    ASSERT_TRUE(tev::test::eventually([&] { return controlledThroughTheBroker(); })) << readFile(broker.log());

    // The made-up MAC with the purifier's did, announced on the network again and again.
    fleet_.cmd({{"op", "add"}, {"ip", kFakeIp}, {"mac", kFakeMac}, {"did", kDid}, {"productKey", kPk},
                {"status", kStatus}, {"tcp", false}, {"answerDiscovery", false}});
    int sn = 10;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("announcement " + std::to_string(round));
        fleet_.cmd({{"op", "announce"}, {"mac", kFakeMac}});
        ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kFakeMac) != nullptr; }));
        daemon_.waitPasses(3);  // the cloud upkeep has looked at the purifier since
        EXPECT_TRUE(controlledThroughTheBroker()) << "its topics stay subscribed";
        // The list: the purifier at the broker's host, the made-up MAC apart at its own address.
        json list = deviceList();
        json purifier = entryOf(list, kMac);
        json fake = entryOf(list, kFakeMac);
        EXPECT_EQ(purifier.value("ip", ""), kHost) << list.dump();
        EXPECT_EQ(purifier.value("isLocal", true), false);
        EXPECT_EQ(purifier.value("isBind", false), true);
        EXPECT_EQ(purifier.value("netStatus", ""), "controlled");
        EXPECT_EQ(fake.value("ip", ""), kFakeIp) << list.dump();
        EXPECT_EQ(fake.value("isBind", true), false);
        for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(++sn));
        // Its answers come back through its topic.
        auto push = client_.readCmd(2006);
        ASSERT_TRUE(push);
        EXPECT_EQ(push->value("mac", ""), kMac);
    }

    // The purifier's own MAC and did announced on the network, with no session to be had there
    // (anyone may send that announcement): heard there uncontested, it is listed as found on
    // the LAN, but it counts as local only once a LAN session controls it, so its topics stay
    // and the broker serves it.
    fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
    daemon_.waitPasses(3);
    EXPECT_TRUE(controlledThroughTheBroker()) << "its topics stay subscribed";
    json list = deviceList();
    EXPECT_EQ(entryOf(list, kMac).value("ip", ""), kIp) << list.dump();
    EXPECT_EQ(entryOf(list, kMac).value("isLocal", false), true);
    EXPECT_EQ(entryOf(list, kMac).value("netStatus", ""), "controlled") << "the broker's status";
    EXPECT_EQ(entryOf(list, kFakeMac).value("ip", ""), kFakeIp);
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(++sn));
}

// The bound purifier on the phone's network and on the broker, and a stranger at its own
// address naming its MAC and did (answering discovery, accepting any login): the contest holds
// the LAN login back, so the purifier is subscribed through the broker, listed as reached
// through the cloud, and every write reaches it there; nothing reaches the stranger.
TEST_F(RemoteClaimedDidTest, AContestedBoundPurifierIsControlledThroughTheBroker) {
    Mosquitto broker(kPort, {}, {{"2$" + kAppID + "$" + kUid, kToken}, {"purifier", "purifier-pass"}});
    ASSERT_TRUE(broker.ready());
    fleet_.cmd({{"op", "add"}, {"ip", kIp}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk}, {"status", kStatus},
                {"sn", false}, {"passcode", "PC1"}});
    fleet_.cmd({{"op", "add"}, {"name", "stranger"}, {"ip", kFakeIp}, {"mac", kMac}, {"did", kDid},
                {"productKey", kPk}, {"status", kStatus}, {"passcode", "XPASS"}, {"anyPasscode", true}});
    ASSERT_TRUE(fleet_.cmd({{"op", "cloud"}, {"mac", kMac}, {"port", kPort}, {"user", "purifier"},
                            {"password", "purifier-pass"}})
                    .value("ok", false));
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    tevtest::insertBoundRemote(daemon_, {kMac, kDid, kPk, kUid, kToken, kAppID, kHost, kPort});
    fleet_.cmd({{"op", "announce"}, {"name", "stranger"}});
    fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
    client_.send(json{{"cmd", 1029}, {"sn", 3}, {"mac", kMac}, {"did", kDid}});
    auto ack = reply(1030, 3);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->value("errorCode", -1), 0);
    ASSERT_TRUE(tev::test::eventually([&] { return controlledThroughTheBroker(); })) << readFile(broker.log());
    int sn = 10;
    for (int i = 0; i < 6; ++i) {
        fleet_.cmd({{"op", "announce"}, {"name", "stranger"}});
        ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(++sn));
    }
    json list = deviceList();
    EXPECT_EQ(entryOf(list, kMac).value("ip", ""), kHost) << list.dump();
    EXPECT_EQ(entryOf(list, kMac).value("isLocal", true), false);
    auto x = fleet_.stats("stranger");
    EXPECT_EQ(x.value("connections", 0) + x.value("logins", 0) + x.value("passcodeReqs", 0), 0) << x.dump();
    EXPECT_EQ(fleet_.stats(kMac).value("connections", 0), 0) << "no LAN login while the MAC is contested";
}

// A bound purifier whose passcode the cloud gives, not on the phone's network yet, and a
// stranger there naming its MAC and did: the stranger is asked for its passcode, gives its own,
// and gets neither a login nor the cloud's passcode; the broker serves every write. Once the
// purifier is on the LAN it gives the passcode and is logged in there.
TEST_F(RemoteClaimedDidTest, ABoundPurifierNotYetOnTheLanGivesTheStrangerNothingAndIsLoggedInOnceThere) {
    Mosquitto broker(kPort, {}, {{"2$" + kAppID + "$" + kUid, kToken}, {"purifier", "purifier-pass"}});
    ASSERT_TRUE(broker.ready());
    ASSERT_NO_FATAL_FAILURE(addBrokerPurifierOffTheLanAndStranger());
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    tevtest::insertBoundRemote(daemon_, {kMac, kDid, kPk, kUid, kToken, kAppID, kHost, kPort, 1, "PC1"});
    fleet_.cmd({{"op", "announce"}, {"name", "stranger"}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
    client_.send(json{{"cmd", 1029}, {"sn", 3}, {"mac", kMac}, {"did", kDid}});
    auto ack = reply(1030, 3);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->value("errorCode", -1), 0);
    ASSERT_TRUE(tev::test::eventually([&] { return controlledThroughTheBroker(); })) << readFile(broker.log());
    int sn = 10;
    for (int i = 0; i < 6; ++i) {
        fleet_.cmd({{"op", "announce"}, {"name", "stranger"}});
        ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(++sn));
    }
    EXPECT_TRUE(tev::test::eventually([&] { return fleet_.stats("stranger").value("passcodeReqs", 0) > 0; }))
        << "the stranger is asked";
    auto x = fleet_.stats("stranger");
    EXPECT_EQ(x.value("logins", 0), 0) << x.dump();
    EXPECT_TRUE(x.value("loginPasscodes", json::array()).empty()) << x.dump();
    // The purifier joins the phone's network.
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"answerDiscovery", true}});
    fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && n->fd > 0 && n->deviceInfo.status == DeviceStatusControlled && std::string(n->ip) == kIp;
    })) << "the purifier is logged in on the LAN";
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(++sn));
    x = fleet_.stats("stranger");
    EXPECT_EQ(x.value("logins", 0), 0) << x.dump();
    EXPECT_TRUE(x.value("loginPasscodes", json::array()).empty()) << x.dump();
}

// A first contact made before the cloud's passcode is known: the stranger, heard alone, is
// logged in with its own passcode (there is nothing to prove yet). Once the binding gives the
// purifier's passcode, that session's peer did not give it: the session ends, and the login
// goes to the purifier, which does. The cloud's passcode never reaches the stranger.
TEST_F(RemoteClaimedDidTest, AFirstContactBeforeTheCloudsPasscodeEndsOnceItIsKnownAndThePurifierIsLoggedIn) {
    Mosquitto broker(kPort, {}, {{"2$" + kAppID + "$" + kUid, kToken}, {"purifier", "purifier-pass"}});
    ASSERT_TRUE(broker.ready());
    ASSERT_NO_FATAL_FAILURE(addBrokerPurifierOffTheLanAndStranger());
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    fleet_.cmd({{"op", "announce"}, {"name", "stranger"}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
    client_.send(json{{"cmd", 1029}, {"sn", 3}, {"mac", kMac}, {"did", kDid}});
    auto ack = reply(1030, 3);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->value("errorCode", -1), 0);
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && n->fd > 0 && std::string(n->ip) == kFakeIp;
    })) << "no passcode held: the address rule logs the stranger in";
    EXPECT_EQ(fleet_.stats("stranger").value("loginPasscodes", json::array()), json::array({"XPASS"}));
    tevtest::insertBoundRemote(daemon_, {kMac, kDid, kPk, kUid, kToken, kAppID, kHost, kPort, 1, "PC1"});
    fleet_.cmd({{"op", "set"}, {"mac", kMac}, {"answerDiscovery", true}});
    fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        return n != nullptr && n->fd > 0 && n->deviceInfo.status == DeviceStatusControlled && std::string(n->ip) == kIp;
    })) << "the purifier's session";
    int sn = 10;
    for (int i = 0; i < 3; ++i) {
        fleet_.cmd({{"op", "announce"}, {"name", "stranger"}});
        ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(++sn));
    }
    EXPECT_EQ(fleet_.stats("stranger").value("loginPasscodes", json::array()), json::array({"XPASS"}))
        << "the cloud's passcode never reached the stranger";
    EXPECT_EQ(fleet_.stats("stranger").value("business", 0), 0);
}

// A bound purifier whose passcode the cloud gives, and a relay at its own address naming it and
// answering the passcode question with the purifier's own: both heard at the start, both give
// the passcode, and on loopback the neighbour table names neither. Nobody gets the LAN session:
// the broker serves every write, none reaches the relay, in either order of their answers.
TEST_F(RemoteClaimedDidTest, ARelayGivingThePurifiersPasscodeOnLoopbackLeavesItToTheBroker) {
    Mosquitto broker(kPort, {}, {{"2$" + kAppID + "$" + kUid, kToken}, {"purifier", "purifier-pass"}});
    ASSERT_TRUE(broker.ready());
    fleet_.cmd({{"op", "add"}, {"ip", kIp}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk}, {"status", kStatus},
                {"sn", false}, {"passcode", "PC1"}});
    fleet_.cmd({{"op", "add"}, {"name", "relay"}, {"ip", kFakeIp}, {"mac", kMac}, {"did", kDid},
                {"productKey", kPk}, {"status", kStatus}, {"passcode", "PC1"}, {"stranger", true}});
    ASSERT_TRUE(fleet_.cmd({{"op", "cloud"}, {"mac", kMac}, {"port", kPort}, {"user", "purifier"},
                            {"password", "purifier-pass"}})
                    .value("ok", false));
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    tevtest::insertBoundRemote(daemon_, {kMac, kDid, kPk, kUid, kToken, kAppID, kHost, kPort, 1, "PC1"});
    fleet_.cmd({{"op", "announce"}, {"name", "relay"}});
    fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
    client_.send(json{{"cmd", 1029}, {"sn", 3}, {"mac", kMac}, {"did", kDid}});
    auto ack = reply(1030, 3);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->value("errorCode", -1), 0);
    ASSERT_TRUE(tev::test::eventually([&] { return controlledThroughTheBroker(); })) << readFile(broker.log());
    // Both asked (the relay answers first) before any login could go.
    EXPECT_TRUE(tev::test::eventually([&] {
        fleet_.cmd({{"op", "announce"}, {"name", "relay"}});
        return fleet_.stats("relay").value("passcodeReqs", 0) > 0 && fleet_.stats(kMac).value("passcodeReqs", 0) > 0;
    })) << "both addresses asked";
    int sn = 10;
    for (int i = 0; i < 6; ++i) {
        fleet_.cmd({{"op", "announce"}, {"name", "relay"}});
        fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
        ASSERT_NO_FATAL_FAILURE(writeReachesThePurifier(++sn));
    }
    daemon_.onDaemon([](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(kMac);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->fd, 0) << "no LAN session while the contest lasts";
    });
    auto x = fleet_.stats("relay");
    EXPECT_EQ(x.value("logins", 0), 0) << x.dump();
    EXPECT_EQ(x.value("business", 0), 0) << "no write reached the relay";
}

// A bound purifier whose broker is down (none listens) and whose LAN login a contest holds back
// (no passcode held: the binding gives none, and no session of this run gave one): reached
// neither way, so its subscription hears a failed login (a "device" event 8031), as an unbound
// one does.
TEST_F(RemoteClaimedDidTest, ABoundPurifierReachedNeitherWayGetsTheFailedLoginEvent) {
    fleet_.cmd({{"op", "add"}, {"ip", kIp}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk}, {"status", kStatus},
                {"sn", false}, {"passcode", "PC1"}});
    fleet_.cmd({{"op", "add"}, {"name", "stranger"}, {"ip", kFakeIp}, {"mac", kMac}, {"did", kDid},
                {"productKey", kPk}, {"status", kStatus}, {"passcode", "XPASS"}, {"stranger", true}});
    ASSERT_NO_FATAL_FAILURE(startSignedIn());
    tevtest::insertBoundRemote(daemon_, {kMac, kDid, kPk, kUid, kToken, kAppID, kHost, kPort});
    fleet_.cmd({{"op", "announce"}, {"name", "stranger"}});
    fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
    ASSERT_TRUE(daemon_.waitUntil([](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(kMac) != nullptr; }));
    client_.send(json{{"cmd", 1029}, {"sn", 3}, {"mac", kMac}, {"did", kDid}});
    auto ack = reply(1030, 3);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->value("errorCode", -1), 0);
    bool told = false;
    for (int i = 0; i < 20 && !told; ++i) {
        fleet_.cmd({{"op", "announce"}, {"name", "stranger"}});
        fleet_.cmd({{"op", "announce"}, {"mac", kMac}});
        while (auto event = client_.readCmd(2008, 500)) {
            if (event->value("eventID", 0) == 8031 && event->value("eventSource", "") == std::string(kMac) + "+" + kDid) {
                told = true;
                break;
            }
        }
    }
    EXPECT_TRUE(told) << "no failed-login event for a purifier reached neither way";
    EXPECT_EQ(fleet_.stats("stranger").value("logins", 0), 0);
}

}  // namespace
