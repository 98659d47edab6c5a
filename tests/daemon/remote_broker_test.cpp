// A purifier outside the phone's network, controlled through a real mosquitto broker (password
// file, anonymous off) started in the test's namespace, once over plain MQTT and once over
// verified TLS: the fake purifier joins the broker as the device with its own MQTT encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "coreData/clientNode.h"
#include "coreData/productFile.h"
#include "coreData/remoteDevice.h"
#include "process/processRemote.h"
#include "support/controlledPurifier.h"
#include "support/fake_cloud.h"
#include "support/textFile.h"
#include "tool/TevDaemonSettings.h"

namespace {

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;
using tevtest::Mosquitto;
namespace fs = std::filesystem;

constexpr const char* kPk = tevtest::kPurifierPk;
constexpr const char* kStatus = tevtest::kPurifierStatus;
constexpr const char* kSwitchOnP0 = "01000101000000000000";
// Both the host given in the bound entry and, with the token, the key under which the daemon's
// remote record is looked up.
constexpr const char* kHost = "m2m.tev.test";
constexpr int kPlainPort = 1883;
constexpr int kTlsPort = 8883;
const std::string kAppID(32, 'b');
const std::string kUid = "uid-broker-7";
const std::string kToken = "tok-BROKER-SECRET-91";
constexpr const char* kMac = "ACCF23BB0002";
constexpr const char* kDid = "brokerDid0000000000002";

using tev::test::readFile;

// The parameter chooses the transport between daemon and broker: false is plain MQTT, true is TLS.
// SetUp builds the whole chain except the binding, which the test adds itself through bindRemote.
class RemoteBrokerTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        const auto& pki = tev::test::testPki();
        Mosquitto::Tls tls;
        // In the plain run tls keeps its default value, and the broker is started with the plain
        // port as its main one.
        if (GetParam()) tls = {kTlsPort, pki.caFile, pki.certFile, pki.keyFile};
        // The user's account is handed to the broker at its start, with the same app ID, uid and
        // token that the client's handshake uses below.
        broker_ = tevtest::startBroker(kPlainPort, tls, kAppID, kUid, kToken);
        ASSERT_TRUE(broker_->ready());
        // The TLS switch and the CA file are set before the daemon starts, so its first connection
        // to the broker already uses them.
        TevWifiSDKSetRemoteUsesTLS(GetParam());
        TevDaemonSettingsSetCAFile(GetParam() ? pki.caFile : "");
        tevtest::startOnlineDaemon(daemon_);
        ASSERT_NO_FATAL_FAILURE(handshakeAsUser(client_, kUid, kToken, kAppID));

        // The purifier is not on the phone's network: no TCP session, never announced.
        fleet_.cmd({{"op", "add"}, {"ip", "127.0.0.3"}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk},
                    {"status", kStatus}, {"tcp", false}, {"sn", false}, {"answerDiscovery", false}});
        // The purifier joins on the plain port in both runs; in the TLS run only the daemon's side
        // of the broker is encrypted.
        ASSERT_NO_FATAL_FAILURE(tevtest::joinBroker(fleet_, kMac, kPlainPort));
    }
    // The daemon is stopped before the TLS switch and the CA file are put back, so they do not
    // change under a running daemon and the next test starts from the plain state. The check on
    // running() covers a SetUp that failed before the daemon was started.
    void TearDown() override {
        if (daemon_.running()) {
            EXPECT_EQ(daemon_.stop(), 0);
        }
        TevWifiSDKSetRemoteUsesTLS(false);
        TevDaemonSettingsSetCAFile("");
    }

    // The bound list names the broker for the purifier (host and port of its entry).
    void bindRemote() {
        // The port follows the parameter, 8883 for TLS and 1883 for plain, and has to agree with
        // the TLS switch set in SetUp.
        tevtest::insertBoundRemote(daemon_, {kMac, kDid, kPk, kUid, kToken, kAppID, kHost,
                                             GetParam() ? kTlsPort : kPlainPort});
    }

    std::optional<json> readStatus(const std::string& status, int ms = 20000) {
        return tevtest::readNetStatus(client_, kMac, status, ms);
    }

    // Polls every 20 ms, so the default of 10000 gives 500 tries; time spent inside pred comes on
    // top.
    bool waitFor(const std::function<bool()>& pred, int ms = 10000) {
        for (int i = 0; i < ms / 20; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One last look after the final sleep; with ms below 20 it is the only one.
        return pred();
    }

    // Looks for the complete packet as hex text, so header and payload must both match. A purifier
    // without recorded packets yields an empty array and false.
    bool cloudPacketSeen(const std::string& hex) {
        auto pk = fleet_.stats(kMac).value("cloudPackets", json::array());
        return std::find(pk.begin(), pk.end(), hex) != pk.end();
    }

    // Members are destroyed in reverse order: the client goes first, then the daemon, the fleet
    // and last the broker, so the broker outlives those that connect to it.
    std::unique_ptr<Mosquitto> broker_;
    tev::test::FakePurifierFleet fleet_{TEV_SOURCE_DIR};
    DaemonRunner daemon_;
    ChannelClient client_;
};

TEST_P(RemoteBrokerTest, WriteReachesThePurifierThroughTheBrokerAndItsReportComesBack) {
    bindRemote();
    std::string host;
    // The node belongs to the daemon, so the host is copied out inside the callback and no pointer
    // is kept. Without a record host stays empty and the comparison below fails.
    daemon_.onDaemon([&](TevDaemonState&) {
        if (auto* r = TevWifiSDKGetRemoteListNode(kToken.c_str(), kHost)) host = r->m2mDomain;
    });
    EXPECT_EQ(host, kHost);

    client_.send(json{{"cmd", 1029}, {"sn", 3}, {"mac", kMac}, {"did", kDid}});
    auto ack = client_.readCmd(1030);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->value("errorCode", -1), 0);
    // The 1030 reply only acknowledges the request; the write must wait for the controlled status.
    // On failure the broker's own log is printed.
    ASSERT_TRUE(readStatus("controlled")) << readFile(broker_->log());

    std::string clientID;
    // Kept for the topic check at the end, where the client ID is the last part of
    // app2dev/did/clientID.
    daemon_.onDaemon([&](TevDaemonState&) { clientID = TevWifiSDKGetRemoteListNode(kToken.c_str(), kHost)->clientID; });

    client_.send(json{{"cmd", 1035}, {"sn", 9}, {"mac", kMac}, {"did", kDid}, {"data", {{"Switch", true}}}});
    auto wrote = client_.readCmd(1036, 10000);
    ASSERT_TRUE(wrote);
    // Compares the whole reply, so an extra member would fail too.
    EXPECT_EQ(*wrote, (json{{"sn", 9}, {"errorCode", 0}, {"cmd", 1036}}));
    // The expected packet is built with the LAN packet helper: the broker path carries the same
    // framing as a local session.
    std::string want = tevtest::toHex(tevtest::lanPacket(0x0090, tevtest::hexBytes(kSwitchOnP0)));
    // Polled, because the fleet may record the packet later than the client gets its 1036.
    ASSERT_TRUE(waitFor([&] { return cloudPacketSeen(want); })) << fleet_.stats(kMac).dump();
    EXPECT_EQ(fleet_.stats(kMac).value("lastBusiness", ""), kSwitchOnP0);

    // The purifier's answers come back as 2006 (the first status poll's and the write's).
    auto push = client_.readCmd(2006, 10000);
    ASSERT_TRUE(push);
    EXPECT_EQ(push->value("mac", ""), kMac);
    EXPECT_EQ((*push)["attrStatus"]["data"]["Filter_Life"], 80);

    // Its first report without a serial number made the daemon probe once (0x0093); it does
    // not answer, so no second probe follows later reports.
    ASSERT_TRUE(waitFor([&] { return fleet_.count(kMac, "statusQueriesSN") == 1; })) << fleet_.stats(kMac).dump();
    // Two more reports follow, and the probe count must still be 1 after them.
    fleet_.cmd({{"op", "cloudReport"}, {"mac", kMac}});
    push = client_.readCmd(2006, 10000);
    ASSERT_TRUE(push);
    fleet_.cmd({{"op", "cloudReport"}, {"mac", kMac}});
    ASSERT_TRUE(client_.readCmd(2006, 10000));
    EXPECT_EQ(fleet_.count(kMac, "statusQueriesSN"), 1);
    EXPECT_EQ(fleet_.stats(kMac).value("lastCloudTopic", ""), std::string("app2dev/") + kDid + "/" + clientID);

    // The token is the broker password and never reaches the daemon's log.
    std::string log;
    // Reads every regular file under the cache path, not just the logs, so the token may not turn
    // up in any of them.
    for (auto& e : fs::recursive_directory_iterator(daemon_.cachePath())) {
        if (e.is_regular_file()) log += readFile(e.path().string());
    }
    EXPECT_EQ(log.find(kToken), std::string::npos);
}

// From the sign-in on: the fake cloud's bound list names the broker, the record takes its host
// and port, and the purifier is controlled through it with the signed-in user's token.
TEST(RemoteBrokerSignInTest, BoundListNamesTheBroker) {
    // Here nothing is inserted into the daemon by hand: the fake cloud is seeded with user, device
    // and binding, and the record has to come from the sign-in.
    const std::string phone = "13900000009", password = "Pw-broker-1";
    // The cloud writes the MAC in lower case while the client's commands use kMac in upper case;
    // both have to lead to the same device.
    json purifier = {{"did", kDid}, {"mac", "accf23bb0002"}, {"product_key", kPk}, {"passcode", "PCB"},
                     {"host", kHost}, {"port", kPlainPort}, {"is_online", true}, {"type", "normal"}};
    json seed = {{"users", json::array({{{"phone", phone}, {"password", password}}})},
                 {"devices", json::array({purifier})},
                 {"bindings", {{phone, json::array({kDid})}}},
                 {"products", {{kPk, {{"body", json::parse(readFile(tevtest::kPurifierProductFile))},
                                      {"etag", "etag-1"}}}}},
                 {"product_secrets", {{kPk, "product-secret-1"}}}};
    tev::test::FakeCloud cloud(true, seed.dump());
    // Only the purifier has an account at first, as the user's uid and token do not exist before
    // the login.
    Mosquitto broker(kPlainPort, {}, {{"purifier", "purifier-pass"}});
    ASSERT_TRUE(broker.ready());
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.3"}, {"mac", kMac}, {"did", kDid}, {"productKey", kPk},
               {"status", kStatus}, {"tcp", false}, {"sn", false}, {"answerDiscovery", false}});
    ASSERT_NO_FATAL_FAILURE(tevtest::joinBroker(fleet, kMac, kPlainPort));

    setenv("TEV_OPENAPI_DOMAIN", "openapi.tev.test", 1);
    setenv("TEV_SITE_DOMAIN", "site.tev.test", 1);
    setenv("TEV_PUSH_DOMAIN", "push.tev.test", 1);
    TevDaemonSettingsSetCAFile(tev::test::testPki().caFile);
    // One fake cloud plays both the open API and the push service, hence the same TLS port for
    // both.
    TevDaemonSettingsSetOpenAPITLSPort(cloud.httpsPort());
    TevDaemonSettingsSetPushTLSPort(cloud.httpsPort());
    DaemonRunner daemon;
    daemon.start({"-internetReachable", "true", "-netFree", "true"});
    ChannelClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_EQ(client.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    int http = cloud.httpPort(), https = cloud.httpsPort();
    // The service ports are held per client, so they can be set only once the handshake has made
    // the client's node, and must be set before the 1051 login uses them.
    daemon.onDaemon([&](TevDaemonState&) {
        for (clientNode_t* c = TevWifiSDKGetClientList(); c != nullptr; c = c->next) {
            c->cloudServiceInfo.openAPISSLPort = static_cast<uint32_t>(https);
            c->cloudServiceInfo.openAPIPort = static_cast<uint32_t>(http);
            c->cloudServiceInfo.sitePort = static_cast<uint32_t>(http);
            c->cloudServiceInfo.pushPort = static_cast<uint32_t>(http);
        }
    });
    std::string path;
    daemon.onDaemon([&](TevDaemonState&) { path = TevWifiSDKGetProductFilePath(kPk); });
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the product file is complete
    // on disk before the login is sent.
    std::ofstream(path) << readFile(tevtest::kPurifierProductFile);

    client.send(json{{"cmd", 1051}, {"sn", 2}, {"lang", "en"}, {"userType", "username"}, {"username", phone},
                     {"password", password}});
    auto login = client.readCmd(1052, 30000);
    ASSERT_TRUE(login);
    ASSERT_EQ(login->value("errorCode", -1), 0);
    const std::string uid = login->value("uid", ""), token = login->value("token", "");
    // The broker learns the user once the cloud has issued the token; attempts before that are
    // refused (8151) and retried after the back-off.
    broker.addUser({"2$" + std::string(32, 'a') + "$" + uid, token});

    // The bound list arrives some time after the login reply, so the record is polled for, and
    // host and port are copied out on the pass that finds it.
    std::string host;
    int port = 0;
    ASSERT_TRUE(daemon.waitUntil([&](TevDaemonState&) {
        auto* r = TevWifiSDKGetRemoteListNode(token.c_str(), kHost);
        if (r != nullptr) {
            host = r->m2mDomain;
            port = r->m2mPort;
        }
        return r != nullptr;
    }, 30000));
    EXPECT_EQ(host, kHost);
    EXPECT_EQ(port, kPlainPort);

    client.send(json{{"cmd", 1029}, {"sn", 3}, {"mac", kMac}, {"did", kDid}});
    // Allows 30 s rather than the fixture's 20 s, which leaves room for a refused attempt and its
    // back-off.
    ASSERT_TRUE(tevtest::readNetStatus(client, kMac, "controlled", 30000)) << readFile(broker.log());
    client.send(json{{"cmd", 1035}, {"sn", 4}, {"mac", kMac}, {"did", kDid}, {"data", {{"Switch", true}}}});
    ASSERT_TRUE(client.readCmd(1036, 10000));
    auto push = client.readCmd(2006, 10000);
    ASSERT_TRUE(push);
    EXPECT_EQ(push->value("did", ""), kDid);
    // There is no fixture here, so the test stops the daemon itself, and only then clears the CA
    // file.
    EXPECT_EQ(daemon.stop(), 0);
    TevDaemonSettingsSetCAFile("");
}

// Runs the fixture's test once for each transport; the function turns the parameter into the name
// suffix Plain or Tls.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, RemoteBrokerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Tls") : std::string("Plain"); });

}  // namespace
