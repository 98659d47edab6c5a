#pragma once
// The set-up most daemon tests of one purifier share: the purifier of app/resources/data.json,
// a daemon that takes the internet as reachable, a real mosquitto broker holding the user and
// the purifier, the fake purifier on the local network or only on that broker, and the
// client's subscription read on until the purifier is "controlled". Each step fails the test
// (wrap the calls in ASSERT_NO_FATAL_FAILURE).
#include <memory>
#include <optional>
#include <string>

#include "support/channelClient.h"
#include "support/daemonRunner.h"
#include "support/fake_purifier_client.h"
#include "support/mqttPeers.h"
#include "support/wait.h"

namespace tevtest {

// The purifier's product (app/resources/data.json), its product file, and a status report
// of it (CountDown_On_min 60, Filter_Life 80).
inline constexpr const char* kPurifierPk = "6a0f31b2c5d84e7f9a1b2c3d4e5f6a7b";
inline constexpr const char* kPurifierStatus = "49003C05A003500101012C0102";
inline const std::string kPurifierProductFile = std::string(TEV_SOURCE_DIR) + "/app/resources/data.json";

// Starts the daemon with the internet reachable and the network free, and stores the
// purifier's product file.
void startOnlineDaemon(DaemonRunner& daemon);

// The signed-in user of the app `appID` ("2$appID$uid" with the token as password) and the
// purifier ("purifier", "purifier-pass") on a broker listening on `port` (and tls.port).
std::unique_ptr<Mosquitto> startBroker(int port, const Mosquitto::Tls& tls, const std::string& appID,
                                       const std::string& uid, const std::string& token);
// The fake purifier `mac` joins the broker at host:port as the device.
void joinBroker(tev::test::FakePurifierFleet& fleet, const std::string& mac, int port,
                const std::string& host = "127.0.0.1");

// Reads net-status pushes (2003) until one shows `status` for `mac`; nothing once one read
// waits longer than `ms`.
std::optional<json> readNetStatus(ChannelClient& client, const std::string& mac, const std::string& status,
                                  int ms = tev::test::kPatienceMs);
// Subscribes the client to the purifier (1029, answered with errorCode 0) and reads on until
// it is "controlled".
void subscribeUntilControlled(ChannelClient& client, const std::string& mac, const std::string& did, int sn = 3);

// Every byte of the daemon's log files (TevSDKLog*) under its cache folder.
std::string daemonLogText(const DaemonRunner& daemon);
// Every byte of every file under the daemon's cache folder but its product files.
std::string daemonFilesText(const DaemonRunner& daemon);

// A purifier bound to the signed-in user: on its session on the local network (announced,
// in the LAN table), or not on the phone's network and reached only through the broker
// (port 1883, host "m2m.tev.test" in the bound list).
enum class PurifierPath { Lan, Broker };
struct ControlledPurifier {
    PurifierPath path;
    std::string mac, did, passcode, appID, uid, token;
    json add = json::object();  // more fields of the fake's "add" (the status, "type", ...)
    std::string ip = "127.0.0.2";
};
// The broker (for the broker path), the daemon, the user's handshake, the purifier added,
// then subscribeUntilControlled.
void bringUpControlled(const ControlledPurifier& p, std::unique_ptr<Mosquitto>* broker,
                       tev::test::FakePurifierFleet& fleet, DaemonRunner& daemon, ChannelClient& client);

}  // namespace tevtest
