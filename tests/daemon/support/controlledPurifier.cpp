/*
 * Brings one fake purifier from nothing to the state in which a client controls it, and reads back
 * the files the daemon wrote on the way. bringUpControlled chains the other helpers, and its order
 * matters: the broker listens before the daemon starts, the user's handshake precedes the
 * subscription, and the purifier is listed before the client subscribes to it. The helpers keep no
 * state of their own; broker, fleet, daemon and client belong to the caller. A fatal assertion
 * leaves only the function it stands in, so nested calls are wrapped to stop the chain.
 */
#include "support/controlledPurifier.h"

#include <filesystem>
#include <functional>

#include "coreData/localDevice.h"
#include "support/textFile.h"

namespace tevtest {

namespace fs = std::filesystem;

// The product file can only be stored once the daemon runs, because its path is asked for on the
// daemon thread.
void startOnlineDaemon(DaemonRunner& daemon) {
    daemon.start({"-internetReachable", "true", "-netFree", "true"});
    storeProductFile(daemon, kPurifierPk, kPurifierProductFile);
}

std::unique_ptr<Mosquitto> startBroker(int port, const Mosquitto::Tls& tls, const std::string& appID,
                                       const std::string& uid, const std::string& token) {
    // With appID "a1" and uid "u1" the user name becomes "2$a1$u1".
    auto broker = std::make_unique<Mosquitto>(
        port, tls, std::vector<Mosquitto::User>{{"2$" + appID + "$" + uid, token}, {"purifier", "purifier-pass"}});
    EXPECT_TRUE(broker->ready());
    return broker;
}

void joinBroker(tev::test::FakePurifierFleet& fleet, const std::string& mac, int port, const std::string& host) {
    auto joined = fleet.cmd({{"op", "cloud"}, {"mac", mac}, {"host", host}, {"port", port}, {"user", "purifier"},
                             {"password", "purifier-pass"}});
    // A reply without "ok" counts as a refusal.
    ASSERT_TRUE(joined.value("ok", false)) << joined.dump();
}

// Pushes for another mac or status are consumed and not handed back, and each read starts the `ms`
// wait afresh.
std::optional<json> readNetStatus(ChannelClient& client, const std::string& mac, const std::string& status, int ms) {
    for (;;) {
        auto st = client.readCmd(2003, ms);
        if (!st) return std::nullopt;
        if (st->value("mac", "") == mac && st->value("netStatus", "") == status) return st;
    }
}

void subscribeUntilControlled(ChannelClient& client, const std::string& mac, const std::string& did, int sn) {
    client.send(json{{"cmd", 1029}, {"sn", sn}, {"mac", mac}, {"did", did}});
    auto ack = client.readCmd(1030);
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->value("errorCode", -1), 0);
    ASSERT_TRUE(readNetStatus(client, mac, "controlled")) << "the purifier never turned controlled";
}

namespace {

std::string filesText(const DaemonRunner& daemon, const std::function<bool(const std::string&)>& wanted) {
    std::string all;
    for (auto& e : fs::recursive_directory_iterator(daemon.cachePath())) {
        // Directory order is unspecified and the texts are joined without a separator, so the
        // result suits a search for a string, not a check of order between files.
        if (e.is_regular_file() && wanted(e.path().string())) all += tev::test::readFile(e.path().string());
    }
    return all;
}

}  // namespace

std::string daemonLogText(const DaemonRunner& daemon) {
    return filesText(daemon, [](const std::string& path) { return path.find("TevSDKLog") != std::string::npos; });
}

std::string daemonFilesText(const DaemonRunner& daemon) {
    // The whole path is tested, so a folder name containing "productFile" excludes everything
    // below it.
    return filesText(daemon, [](const std::string& path) { return path.find("productFile") == std::string::npos; });
}

void bringUpControlled(const ControlledPurifier& p, std::unique_ptr<Mosquitto>* broker,
                       tev::test::FakePurifierFleet& fleet, DaemonRunner& daemon, ChannelClient& client) {
    constexpr int kBrokerPort = 1883;
    if (p.path == PurifierPath::Broker) {
        *broker = startBroker(kBrokerPort, Mosquitto::Tls{}, p.appID, p.uid, p.token);
        // startBroker only records a failure and still returns the broker; this check ends the
        // set-up.
        ASSERT_TRUE((*broker)->ready());
    }
    startOnlineDaemon(daemon);
    ASSERT_NO_FATAL_FAILURE(handshakeAsUser(client, p.uid, p.token, p.appID));
    json add = {{"op", "add"}, {"ip", p.ip}, {"mac", p.mac}, {"did", p.did}, {"productKey", kPurifierPk},
                {"passcode", p.passcode}, {"status", kPurifierStatus}, {"sn", false}};
    // Merged last, so the caller's fields win: a "status" in p.add replaces kPurifierStatus.
    add.update(p.add);
    if (p.path == PurifierPath::Lan) {
        fleet.cmd(add);
        fleet.cmd({{"op", "announce"}, {"mac", p.mac}});
        const std::string mac = p.mac;
        // The announcement is handled on the daemon's own time, so the subscription waits until
        // the MAC is in the LAN table.
        ASSERT_TRUE(daemon.waitUntil([&](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(mac.c_str()) != nullptr; }));
    } else {
        // Not on the phone's network: no TCP session, never announced; the bound list names
        // the broker.
        add.update({{"tcp", false}, {"answerDiscovery", false}});
        fleet.cmd(add);
        ASSERT_NO_FATAL_FAILURE(joinBroker(fleet, p.mac, kBrokerPort));
        // No passcode is given here, so the bound entry carries an empty one even when p.passcode
        // is set.
        insertBoundRemote(daemon, {p.mac, p.did, kPurifierPk, p.uid, p.token, p.appID, "m2m.tev.test", kBrokerPort});
    }
    ASSERT_NO_FATAL_FAILURE(subscribeUntilControlled(client, p.mac, p.did));
}

}  // namespace tevtest
