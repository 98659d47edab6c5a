// Device requests through the cloud: a purifier with serial-number support joined to a real
// mosquitto broker (status with "attrStatus", a write answered only after its 0x0094, the
// device's own 0x0093 answered with an empty 0x0094), and the refusals of requests the cloud
// cannot or must not carry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "coreData/remoteDevice.h"
#include "support/channelClient.h"
#include "support/daemonRunner.h"
#include "support/fake_purifier_client.h"
#include "support/mqttPeers.h"

namespace {

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;
using tevtest::Mosquitto;
namespace fs = std::filesystem;

constexpr const char* kPk = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";
constexpr const char* kStatus = "49003C05A003500101012C0102";
constexpr const char* kHost = "m2m.tev.test";
constexpr int kPort = 1883;
const std::string kAppID(32, 'e');
const std::string kUid = "uid-routing-3";
const std::string kToken = "tok-ROUTING-SECRET-3";
constexpr const char* kMac = "ACCF23EE0003";
constexpr const char* kDid = "routingDid000000000003";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitFor(const std::function<bool()>& pred, int ms = 10000) {
    for (int i = 0; i < ms / 20; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// The serial number of a local-network packet with one (0x0093, 0x0094), from its hex.
uint32_t snOf(const std::string& hex) {
    tevtest::Bytes b = tevtest::hexBytes(hex);
    std::size_t pos = 4;
    while (pos < b.size() && (b[pos] & 0x80) != 0) ++pos;  // the length's varint
    pos += 1 + 1 + 2;                                       // its last byte, flag, command
    if (pos + 4 > b.size()) return 0;
    return (uint32_t(b[pos]) << 24) | (uint32_t(b[pos + 1]) << 16) | (uint32_t(b[pos + 2]) << 8) | b[pos + 3];
}

class CloudRoutingTest : public ::testing::Test {
protected:
    void startDaemon() {
        daemon_.start({"-internetReachable", "true", "-netFree", "true"});
        storeProductFile(daemon_, kPk, TEV_SOURCE_DIR "/app/resources/data.json");
        ASSERT_NO_FATAL_FAILURE(handshakeAsUser(client_, kUid, kToken, kAppID));
    }
    void TearDown() override {
        if (daemon_.running()) {
            EXPECT_EQ(daemon_.stop(), 0);
        }
    }
    // The bound list's entry: the broker's host and port for the purifier.
    void bindRemote(const char* mac, const char* did, int type = 0, int status = 1) {
        daemon_.onDaemon([&](TevDaemonState&) {
            deviceInfo_t info{};
            info.status = status;
            info.type = type;
            info.snSupport = -1;
            TEV_COPY_FIELD(info.mac, mac);
            TEV_COPY_FIELD(info.did, did);
            TEV_COPY_FIELD(info.productKey, kPk);
            TevWifiSDKInsertRemoteDevice(&info, 0, kUid.c_str(), kToken.c_str(), kAppID.c_str(), kHost, kPort);
        });
    }
    void subscribe(const char* mac, const char* did, int sn) {
        client_.send(json{{"cmd", 1029}, {"sn", sn}, {"mac", mac}, {"did", did}});
        auto ack = client_.readCmd(1030);
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->value("errorCode", -1), 0);
    }
    bool controlled() {
        for (;;) {
            auto st = client_.readCmd(2003, 20000);
            if (!st) return false;
            if (st->value("mac", "") == kMac && st->value("netStatus", "") == "controlled") return true;
        }
    }
    int snSupport() {
        int v = -2;
        daemon_.onDaemon([&](TevDaemonState&) {
            if (auto* d = TevWifiSDKGetRemoteDeviceByTokenAndDid(kToken.c_str(), kDid)) v = d->deviceInfo.snSupport;
        });
        return v;
    }
    std::string clientID() {
        std::string id;
        daemon_.onDaemon([&](TevDaemonState&) {
            if (auto* r = TevWifiSDKGetRemoteListNode(kToken.c_str(), kHost)) id = r->clientID;
        });
        return id;
    }
    // The reply with this cmd and sn (pushes and other replies in between are skipped).
    std::optional<json> reply(int cmd, int sn, int ms = 10000) {
        for (;;) {
            auto r = client_.readCmd(cmd, ms);
            if (!r || r->value("sn", -1) == sn) return r;
        }
    }

    DaemonRunner daemon_;
    ChannelClient client_;
};

TEST_F(CloudRoutingTest, PurifierWithSerialNumbersThroughTheBroker) {
    Mosquitto broker(kPort, {}, {{"2$" + kAppID + "$" + kUid, kToken}, {"purifier", "purifier-pass"}});
    ASSERT_TRUE(broker.ready());
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.3"}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk},
               {"status", kStatus}, {"tcp", false}, {"sn", true}, {"answerDiscovery", false}});
    ASSERT_TRUE(fleet.cmd({{"op", "cloud"}, {"mac", kMac}, {"port", kPort}, {"user", "purifier"},
                           {"password", "purifier-pass"}})
                    .value("ok", false));
    startDaemon();
    bindRemote(kMac, kDid);
    subscribe(kMac, kDid, 3);
    ASSERT_TRUE(controlled()) << readFile(broker.log());
    // The first poll's 0x0091 makes the daemon probe with 0x0093; the purifier's 0x0094 marks it.
    ASSERT_TRUE(waitFor([&] { return snSupport() == 1; }, 20000)) << fleet.stats(kMac).dump();

    // Status: routed by serial number, answered with the decoded status.
    client_.send(json{{"cmd", 1033}, {"sn", 11}, {"mac", kMac}, {"did", kDid}});
    auto status = reply(1034, 11);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value("errorCode", -1), 0);
    ASSERT_TRUE(status->contains("attrStatus")) << status->dump();
    EXPECT_EQ((*status)["attrStatus"]["data"]["Filter_Life"], 80);

    // A write is answered only once the purifier's 0x0094 has come back.
    fleet.cmd({{"op", "set"}, {"mac", kMac}, {"silent", true}});
    int writes = fleet.count(kMac, "businessSN");
    client_.send(json{{"cmd", 1035}, {"sn", 12}, {"mac", kMac}, {"did", kDid}, {"data", {{"Switch", true}}}});
    ASSERT_TRUE(waitFor([&] { return fleet.count(kMac, "businessSN") == writes + 1; })) << fleet.stats(kMac).dump();
    EXPECT_FALSE(reply(1036, 12, 1500)) << "no answer before the device's";
    // The write's 0x0093 (the daemon asks for the status meanwhile: no report showed the write).
    std::string request;
    uint32_t sn = 0;
    const json packets = fleet.stats(kMac).value("cloudPackets", json::array());
    for (auto it = packets.rbegin(); it != packets.rend() && sn == 0; ++it) {
        request = it->get<std::string>();
        sn = snOf(request);
    }
    ASSERT_NE(sn, 0u) << packets.dump();
    char snHex[9];
    std::snprintf(snHex, sizeof(snHex), "%08x", sn);
    std::string answer = tevtest::toHex(tevtest::lanPacket(0x0094, tevtest::hexBytes(std::string(snHex) + "04" + kStatus)));
    fleet.cmd({{"op", "cloudRaw"}, {"mac", kMac}, {"topic", std::string("dev2app/") + kDid + "/" + clientID()},
               {"hex", answer}});
    auto wrote = reply(1036, 12);
    ASSERT_TRUE(wrote);
    EXPECT_EQ(*wrote, (json{{"cmd", 1036}, {"sn", 12}, {"errorCode", 0}}));
    fleet.cmd({{"op", "set"}, {"mac", kMac}, {"silent", false}});

    // The purifier's own 0x0093 is answered with an empty 0x0094 of its sn, and pushed.
    fleet.cmd({{"op", "cloudReport"}, {"mac", kMac}, {"sn", 0x01020304}});
    ASSERT_TRUE(waitFor([&] { return fleet.count(kMac, "snAcks") == 1; })) << fleet.stats(kMac).dump();
    EXPECT_EQ(fleet.stats(kMac).value("lastSnAck", ""), "01020304");
    auto push = client_.readCmd(2006, 10000);
    ASSERT_TRUE(push);
    EXPECT_EQ(push->value("did", ""), kDid);
}

// Requests the cloud cannot or must not carry are refused with their codes.
TEST_F(CloudRoutingTest, Refusals) {
    Mosquitto broker(kPort, {}, {{"2$" + kAppID + "$" + kUid, kToken}});
    ASSERT_TRUE(broker.ready());
    startDaemon();
    // A device neither on the LAN nor in the token's bound list.
    subscribe("ACCF23EE0099", "unknownDid000000000099", 2);
    // A bound gateway whose M2M port nobody serves: its list has no connection.
    const char* gwMac = "ACCF23EE0077";
    const char* gwDid = "gatewayDid000000000077";
    // A bound purifier the cloud reports offline: subscribed, never controlled.
    const char* offMac = "ACCF23EE0055";
    const char* offDid = "offlineDid000000000055";
    daemon_.onDaemon([&](TevDaemonState&) {
        deviceInfo_t info{};
        info.status = 1;
        info.type = 1;
        info.snSupport = 0;
        TEV_COPY_FIELD(info.mac, gwMac);
        TEV_COPY_FIELD(info.did, gwDid);
        TEV_COPY_FIELD(info.productKey, kPk);
        TevWifiSDKInsertRemoteDevice(&info, 0, kUid.c_str(), kToken.c_str(), kAppID.c_str(), "site.tev.test", 1999);
    });
    bindRemote(offMac, offDid, 0, 0);
    subscribe(gwMac, gwDid, 4);
    subscribe(offMac, offDid, 6);
    // The purifier of the broker: controlled through the cloud.
    bindRemote(kMac, kDid);
    subscribe(kMac, kDid, 5);
    ASSERT_TRUE(controlled()) << readFile(broker.log());

    struct Case {
        const char* name;
        const char* mac;
        const char* did;
        int code;       // of the status request
        int writeCode;  // of the write, which needs the product file first
    };
    auto ask = [&](const Case& c, int sn) {
        SCOPED_TRACE(c.name);
        client_.send(json{{"cmd", 1033}, {"sn", sn}, {"mac", c.mac}, {"did", c.did}});
        auto r = reply(1034, sn);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->value("errorCode", -1), c.code);
        client_.send(json{{"cmd", 1035}, {"sn", sn + 1}, {"mac", c.mac}, {"did", c.did}, {"data", {{"Switch", true}}}});
        r = reply(1036, sn + 1);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->value("errorCode", -1), c.writeCode);
    };
    // Without any record there is no product to encode a write with: 8201 comes first.
    ask({"not in the bound list", "ACCF23EE0099", "unknownDid000000000099", 8024, 8201}, 20);
    ask({"connection down", gwMac, gwDid, 8046, 8046}, 22);
    ask({"offline, not controlled", offMac, offDid, 8031, 8031}, 24);

    // A LAN device that is not logged in is served through the cloud, which reaches it.
    daemon_.onDaemon([](TevDaemonState&) {
        deviceInfo_t info{};
        info.status = 1;
        TEV_COPY_FIELD(info.mac, kMac);
        TEV_COPY_FIELD(info.did, kDid);
        TEV_COPY_FIELD(info.productKey, kPk);
        TevWifiSDKInsertLocalDevice(&info, "127.0.0.9");
    });
    // A LAN record no session controls is no path: the cloud serves the device.
    ask({"on the LAN, not logged in", kMac, kDid, 0, 0}, 28);
}

}  // namespace
