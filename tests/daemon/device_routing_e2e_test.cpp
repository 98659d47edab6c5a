// A control request from a channel client to a fake purifier and back, through the real
// daemon loop: subscription, login, the P0 on the wire, replies with and without serial
// numbers, status reports as pushes, refusals, expired routes and hostile device frames.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clock/clock.h"
#include "coreData/localDevice.h"
#include "coreData/productFile.h"
#include "coreData/snRoute.h"
#include "support/channelClient.h"
#include "tool/TevDaemonSettings.h"
#include "tool/TevLogLimit.h"
#include "tool/TevLogLine.h"
#include "support/controlledPurifier.h"
#include "support/daemonRunner.h"
#include "support/fake_purifier_client.h"
#include "support/textFile.h"

namespace {

using tevtest::ChannelClient;
using tevtest::DaemonRunner;
using tevtest::json;
namespace fs = std::filesystem;

constexpr const char* kPk = tevtest::kPurifierPk;  // app/resources/data.json
// Status area of the purifier as the fake reports it (13 bytes after the action byte):
// Switch and LED on, Wind_Velocity 2 | On 60 | Off 1440 | Sensitivity 3 | Filter 80 |
// Air_Quality 1 | Timing_Off 1 | dust 1 | peculiar 44 | alert on | fault: dust sensor.
constexpr const char* kStatus = tevtest::kPurifierStatus;
// {"Switch": true} written: action 0x01, attribute flags 0x0001, then the 7-byte writable area.
constexpr const char* kSwitchOnP0 = "01000101000000000000";

using tev::test::readFile;

// One local-network packet, written here from the wire format (version 3, varint length
// counting flag, command and payload).
std::string packetHex(int cmd, const std::string& payloadHex) {
    size_t len = payloadHex.size() / 2 + 3;
    std::string out = "00000003";
    char b[8];
    do {
        unsigned v = len & 0x7F;
        len >>= 7;
        std::snprintf(b, sizeof(b), "%02X", v | (len ? 0x80 : 0));
        out += b;
    } while (len);
    std::snprintf(b, sizeof(b), "00%04X", cmd);
    return out + b + payloadHex;
}

std::string snHex(uint32_t sn) {
    char b[16];
    std::snprintf(b, sizeof(b), "%08X", sn);
    return b;
}

// The purifier's product file where the daemon keeps downloads of the default site.
void placeProductFile(DaemonRunner& daemon) {
    std::string path;
    daemon.onDaemon([&](TevDaemonState&) { path = TevWifiSDKGetProductFilePath(kPk); });
    ASSERT_FALSE(path.empty());
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << readFile(tevtest::kPurifierProductFile);
}

class DeviceRoutingE2ETest : public ::testing::Test {
protected:
    void startDaemon() {
        daemon_.start();
        placeProductFile(daemon_);
        ASSERT_TRUE(client_.connect());
        ASSERT_EQ(client_.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    }
    void TearDown() override {
        if (daemon_.running()) {
            EXPECT_EQ(daemon_.stop(), 0);
        }
    }

    // A purifier on ip that announces itself at once (no wait for the next broadcast).
    void addPurifier(const std::string& mac, const std::string& ip, json extra = json::object()) {
        json cfg = {{"op", "add"},     {"ip", ip},         {"mac", mac},        {"did", "d-" + mac},
                    {"productKey", kPk}, {"passcode", "PC1"}, {"status", kStatus}};
        cfg.update(extra);
        fleet_.cmd(nlohmann::json::parse(cfg.dump()));
        fleet_.cmd({{"op", "announce"}, {"mac", mac}});
        ASSERT_TRUE(daemon_.waitUntil([&](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(mac.c_str()) != nullptr; }));
    }

    // 1029 answered and, for a module that logs in, push 2003 "controlled".
    void subscribe(const std::string& mac, bool expectControlled = true) {
        client_.send(json{{"cmd", 1029}, {"sn", ++sn_}, {"mac", mac}, {"did", "d-" + mac}});
        auto ack = client_.readCmd(1030);
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->value("errorCode", -1), 0);
        if (!expectControlled) return;
        for (;;) {
            auto st = client_.readCmd(2003, 10000);
            ASSERT_TRUE(st) << "no 2003 controlled for " << mac;
            if (st->value("mac", "") == mac && st->value("netStatus", "") == "controlled") break;
        }
    }

    json control(const std::string& mac, int sn, const json& data = json{{"Switch", true}}) {
        return json{{"cmd", 1035}, {"sn", sn}, {"mac", mac}, {"did", "d-" + mac}, {"data", data}};
    }

    int8_t snSupport(const std::string& mac) {
        int8_t v = -2;
        daemon_.onDaemon([&](TevDaemonState&) {
            if (auto* n = TevWifiSDKGetLocalDeviceByMAC(mac.c_str())) v = n->deviceInfo.snSupport;
        });
        return v;
    }

    // The daemon sn of the route waiting for the client's request sn, 0 when none.
    uint32_t routeOf(int clientSn) {
        uint32_t found = 0;
        daemon_.onDaemon([&](TevDaemonState&) {
            for (snNode_t* r = TevWifiSDKGetSNNodeList(); r; r = r->next) {
                if (!r->isDaemon && r->clientSn == static_cast<uint32_t>(clientSn)) found = r->daemonSN;
            }
        });
        return found;
    }

    bool waitFor(const std::function<bool()>& pred, int ms = tev::test::kPatienceMs) {
        for (int i = 0; i < ms / 20; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pred();
    }

    std::string logText() { return tevtest::daemonFilesText(daemon_); }

    tev::test::FakePurifierFleet fleet_{TEV_SOURCE_DIR};
    DaemonRunner daemon_;
    ChannelClient client_;
    int sn_ = 100;
};

TEST_F(DeviceRoutingE2ETest, WithoutSerialNumbersTheWriteIsAnsweredAtOnceAndTheReportPushed) {
    startDaemon();
    const std::string mac = "ACCF23000001";
    addPurifier(mac, "127.0.0.2", {{"sn", false}});
    subscribe(mac);

    client_.send(control(mac, 7));
    auto ack = client_.readCmd(1036);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (json{{"sn", 7}, {"errorCode", 0}, {"cmd", 1036}}));
    EXPECT_TRUE(waitFor([&] { return fleet_.stats(mac).value("lastBusiness", "") == kSwitchOnP0; }))
        << fleet_.stats(mac).dump();
    EXPECT_GE(fleet_.count(mac, "business"), 1) << "sent as 0x0090";

    // The module answers the write with its status (0x0091, action 0x04): push 2006.
    auto push = client_.readCmd(2006, 5000);
    ASSERT_TRUE(push);
    EXPECT_EQ(push->value("mac", ""), mac);
    EXPECT_EQ(push->value("did", ""), "d-" + mac);
    const json& st = (*push)["attrStatus"];
    EXPECT_EQ(st["data"]["Switch"], true);
    EXPECT_EQ(st["data"]["Switch_Plasma"], false);
    EXPECT_EQ(st["data"]["CountDown_On_min"], 60);
    EXPECT_EQ(st["data"]["CountDown_Off_min"], 1440);
    EXPECT_EQ(st["data"]["Filter_Life"], 80);
    EXPECT_EQ(st["data"]["Peculiar_Air_Quality"], 44);
    EXPECT_EQ(st["enumData"]["Wind_Velocity"]["value"], 2);
    EXPECT_EQ(st["faults"]["Fault_Dust_Sensor"]["value"], true);

    // A report the module sends on its own is pushed the same way.
    fleet_.cmd({{"op", "report"}, {"mac", mac}});
    push = client_.readCmd(2006, 5000);
    ASSERT_TRUE(push);
    EXPECT_EQ((*push)["attrStatus"]["data"]["Filter_Life"], 80);

    // Status without serial numbers: 1034 at once without "attrStatus", the status as 2006.
    client_.send(json{{"cmd", 1033}, {"sn", 8}, {"mac", mac}, {"did", "d-" + mac}});
    auto status = client_.readCmd(1034);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (json{{"sn", 8}, {"errorCode", 0}, {"cmd", 1034}}));
    push = client_.readCmd(2006, 5000);
    ASSERT_TRUE(push);
    EXPECT_EQ((*push)["attrStatus"]["data"]["Switch"], true);
}

TEST_F(DeviceRoutingE2ETest, WithSerialNumbersTheReplyWaitsForTheMatchingAnswer) {
    startDaemon();
    const std::string mac = "ACCF23000002";
    addPurifier(mac, "127.0.0.3");
    subscribe(mac);
    // The daemon probes serial numbers with its first keep-alive.
    ASSERT_TRUE(waitFor([&] { return snSupport(mac) == 1; }, 10000));
    fleet_.cmd({{"op", "set"}, {"mac", mac}, {"noAnswer", nlohmann::json::array({0x93})}});

    client_.send(control(mac, 21));
    uint32_t route = 0;
    ASSERT_TRUE(waitFor([&] { return (route = routeOf(21)) != 0; }));
    EXPECT_TRUE(waitFor([&] { return fleet_.stats(mac).value("lastBusiness", "") == kSwitchOnP0; }));
    EXPECT_GE(fleet_.count(mac, "businessSN"), 1) << "sent as 0x0093";
    EXPECT_FALSE(client_.readCmd(1036, 500)) << "no reply before the module answers";

    // An answer with another serial number changes nothing.
    const uint32_t wrong = route + 1000;
    fleet_.cmd({{"op", "sessionRaw"}, {"mac", mac}, {"hex", packetHex(0x94, snHex(wrong))}});
    EXPECT_FALSE(client_.readCmd(1036, 500));
    fleet_.cmd({{"op", "sessionRaw"}, {"mac", mac}, {"hex", packetHex(0x94, snHex(route))}});
    auto ack = client_.readCmd(1036, 3000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (json{{"cmd", 1036}, {"sn", 21}, {"errorCode", 0}}));
    EXPECT_EQ(routeOf(21), 0u) << "the route is gone after its answer";

    // Status with serial numbers: 1034 carries the decoded status.
    client_.send(json{{"cmd", 1033}, {"sn", 22}, {"mac", mac}, {"did", "d-" + mac}});
    ASSERT_TRUE(waitFor([&] { return (route = routeOf(22)) != 0; }));
    fleet_.cmd({{"op", "sessionRaw"}, {"mac", mac}, {"hex", packetHex(0x94, snHex(route) + "03" + kStatus)}});
    auto status = client_.readCmd(1034, 3000);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value("errorCode", -1), 0);
    EXPECT_EQ(status->value("sn", -1), 22);
    EXPECT_EQ((*status)["attrStatus"]["data"]["Switch"], true);
    EXPECT_EQ((*status)["attrStatus"]["data"]["CountDown_Off_min"], 1440);
    EXPECT_NE(logText().find("TevWifiSDKGetSNRouteNodeByDaemonSN failed, daemonSN " + std::to_string(wrong)),
              std::string::npos);
}

TEST_F(DeviceRoutingE2ETest, RefusalsNotSubscribedNotReadyAndNoProductFile) {
    startDaemon();
    const std::string ready = "ACCF23000003", locked = "ACCF23000004", noFile = "ACCF23000005";
    addPurifier(ready, "127.0.0.4", {{"sn", false}});
    addPurifier(locked, "127.0.0.5", {{"loginResult", 1}});
    addPurifier(noFile, "127.0.0.6", {{"sn", false}, {"productKey", "pkWithoutFile"}});
    subscribe(noFile);
    subscribe(locked, false);

    const struct {
        std::string mac;
        int code;
    } cases[] = {
        {ready, 8029},   // on the network, logged out, not subscribed by this client
        {locked, 8031},  // subscribed, but its login fails: never controlled
        {noFile, 8201},  // controlled, but its product file was never downloaded
    };
    int sn = 30;
    for (const auto& c : cases) {
        client_.send(control(c.mac, ++sn));
        auto r = client_.readCmd(1036);
        ASSERT_TRUE(r) << c.mac;
        EXPECT_EQ(*r, (json{{"cmd", 1036}, {"sn", sn}, {"errorCode", c.code}})) << c.mac;
    }
    EXPECT_EQ(fleet_.count(noFile, "business"), 0);
    // Key refusals come from the dispatcher before any routing.
    client_.send(json{{"cmd", 1035}, {"sn", 40}, {"mac", ready}, {"data", json::object()}});
    auto r = client_.readCmd(1036);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value("errorCode", -1), 8006);
}

TEST_F(DeviceRoutingE2ETest, HostileFramesAreLoggedAndTheSessionKeepsServing) {
    startDaemon();
    const std::string mac = "ACCF23000006";
    addPurifier(mac, "127.0.0.7", {{"sn", false}});
    subscribe(mac);
    const std::string hostile[] = {
        packetHex(0x91, ""),                              // empty P0: the module's acknowledgement
        packetHex(0x91, "04"),                            // report without its status area
        packetHex(0x91, "0449"),                          // report cut short
        packetHex(0x91, "77DEADBEEF"),                    // unknown action
        packetHex(0x94, "0001"),                          // serial number cut short
        packetHex(0x94, "7FFFFFF0" "03"),                 // no route for that serial number
        packetHex(0x93, "00000005"),                      // device request without a P0
        packetHex(0x93, "00000000" "0A" "FFFFFFFF" "FF"), // sub-device action with a bad length
        packetHex(0x91, "0E" "FFFF"),                     // sub-device list claiming more than it has
    };
    for (const auto& h : hostile) fleet_.cmd({{"op", "sessionRaw"}, {"mac", mac}, {"hex", h}});
    const char* expectedLines[] = {
        "TevWifiSDKGetSNRouteNodeByDaemonSN failed, daemonSN 2147483632",
        "Invalid P0 data len 0",
        "Invalid parameter, isLocal 1",
    };
    EXPECT_TRUE(waitFor([&] {
        std::string log = logText();
        for (const char* l : expectedLines) {
            if (log.find(l) == std::string::npos) return false;
        }
        return true;
    })) << "each hostile frame is logged";
    // Still controlled and serving. Its 0x0093 frames taught the daemon that it speaks serial
    // numbers, so the write goes out as 0x0093 and the module now answers it.
    fleet_.cmd({{"op", "set"}, {"mac", mac}, {"sn", true}});
    client_.send(control(mac, 50));
    auto ack = client_.readCmd(1036, 5000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->value("errorCode", -1), 0);
    EXPECT_TRUE(waitFor([&] { return fleet_.count(mac, "businessSN") >= 1; }));
    bool stillControlled = false;
    daemon_.onDaemon([&](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(mac.c_str());
        stillControlled = n && n->fd > 0 && n->deviceInfo.status == 2;
    });
    EXPECT_TRUE(stillControlled);
}

// Three hostile modules at once (one streams junk, one trickles a frame a byte at a time, one
// announces a frame far beyond any size) while a well-behaved module and the client go on:
// the client's request is answered, the good module's reports arrive, and the log grows by
// a bounded amount however much junk arrives.
TEST_F(DeviceRoutingE2ETest, HostileSessionsStarveNoOneAndCannotFloodTheLog) {
    startDaemon();
    const std::string good = "ACCF23000010", junk = "ACCF23000011", trickle = "ACCF23000012", huge = "ACCF23000013";
    addPurifier(good, "127.0.0.10", {{"sn", false}});
    addPurifier(junk, "127.0.0.11", {{"sn", false}});
    addPurifier(trickle, "127.0.0.12", {{"sn", false}});
    addPurifier(huge, "127.0.0.13", {{"sn", false}});
    for (const auto& m : {good, junk, trickle, huge}) subscribe(m);
    while (client_.read(500)) {
    }
    size_t logBefore = logText().size();

    // 64 KiB of bytes that never form a version field, eight times over.
    std::string junkHex;
    for (int i = 0; i < 65536; ++i) junkHex += "A5";
    // A frame of 3000 bytes announced, then its body one byte at a time.
    fleet_.cmd({{"op", "sessionRaw"}, {"mac", trickle}, {"hex", "00000003BB170000910400"}});
    // 2^28 - 1 bytes announced.
    fleet_.cmd({{"op", "sessionRaw"}, {"mac", huge}, {"hex", "00000003FFFFFF7F000091"}});
    size_t junkSent = 0;
    for (int round = 0; round < 8; ++round) {
        junkSent += fleet_.cmd({{"op", "sessionRaw"}, {"mac", junk}, {"hex", junkHex}}).value("sessions", 0) * 65536;
        fleet_.cmd({{"op", "sessionRaw"}, {"mac", trickle}, {"hex", "AA"}});
    }
    ASSERT_GE(junkSent, 65536u);

    // The client is served and the good module's reports reach it.
    client_.send(json{{"cmd", 1033}, {"sn", 77}, {"mac", good}, {"did", "d-" + good}});
    auto status = client_.readCmd(1034);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value("errorCode", -1), 0);
    fleet_.cmd({{"op", "report"}, {"mac", good}});
    bool reported = false;
    while (auto push = client_.readCmd(2006, 5000)) {
        if (push->value("mac", "") == good) {
            reported = true;
            break;
        }
    }
    EXPECT_TRUE(reported);

    // The junk and the giant frame each ended their session; the trickler is still waiting.
    EXPECT_TRUE(waitFor([&] {
        std::string log = logText();
        return log.find("stray bytes within") != std::string::npos &&
               log.find("announces a frame of 268435463 bytes") != std::string::npos;
    }));
    bool goodControlled = false;
    daemon_.onDaemon([&](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(good.c_str());
        goodControlled = n && n->fd > 0 && n->deviceInfo.status == 2;
    });
    EXPECT_TRUE(goodControlled);
    // Each resynchronisation is one line with its count, never a line per byte.
    size_t growth = logText().size() - logBefore;
    EXPECT_LT(growth, 256u * 1024u) << "junk sent: " << junkSent;
    EXPECT_EQ(logText().find("throw away the unexpect package version data"), std::string::npos);
}

// One module floods reports: its own lines are cut to its budget, but the other module's
// report and the replies to the client's requests all reach the log (they used to share the
// flooded sites' budgets, being written from sites of equal text or of the same place).
TEST_F(DeviceRoutingE2ETest, AReportFloodSilencesNeitherAnotherModuleNorTheRepliesToTheClient) {
    startDaemon();
    const std::string loud = "ACCF23000030", quiet = "ACCF23000031";
    addPurifier(loud, "127.0.0.30", {{"sn", false}});
    addPurifier(quiet, "127.0.0.31", {{"sn", false}});
    subscribe(loud);
    subscribe(quiet);
    while (client_.read(500)) {
    }
    // Far more reports than a budget holds, the last one with Filter_Life 0x4F.
    std::string flood;
    const std::string report = packetHex(0x0091, std::string("04") + kStatus);
    for (int i = 0; i < 5000; ++i) flood += report;
    std::string last = std::string("04") + kStatus;
    last.replace(2 + 12, 2, "4F");  // the Filter_Life byte
    flood += packetHex(0x0091, last);
    const std::size_t logBefore = logText().size();
    const auto floodStart = std::chrono::steady_clock::now();
    ASSERT_EQ(fleet_.cmd({{"op", "sessionRaw"}, {"mac", loud}, {"hex", flood}}).value("sessions", 0), 1);
    bool drained = false;
    while (auto push = client_.readCmd(2006, 30000)) {
        if (push->value("mac", "") == loud && (*push)["attrStatus"]["data"]["Filter_Life"] == 0x4F) {
            drained = true;
            break;
        }
    }
    ASSERT_TRUE(drained) << "the flood's last report reached the client";
    const auto floodSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - floodStart).count();
    // The loud module's lines, wherever they were written: its own budget in each window the
    // flood lasted (and one line past it), where 5,000 reports and their pushes wrote megabytes.
    std::size_t loudBytes = 0;
    {
        const std::string log = logText().substr(logBefore);
        std::size_t at = 0;
        while (at < log.size()) {
            std::size_t next = log.find("\n[SYS]", at);
            next = next == std::string::npos ? log.size() : next + 1;
            const std::string record = log.substr(at, next - at);
            if (record.find(loud) != std::string::npos || record.find("127.0.0.30") != std::string::npos) {
                loudBytes += record.size();
            }
            at = next;
        }
    }
    const std::size_t windows = static_cast<std::size_t>(floodSeconds) * 1000 / tev::log::kLimitWindowMs + 2;
    EXPECT_LE(loudBytes, windows * (tev::log::kLimitDeviceBytes + tev::log::kDataLineMax)) << floodSeconds << " s";

    fleet_.cmd({{"op", "report"}, {"mac", quiet}});
    constexpr int kRequests = 13;
    for (int i = 0; i < kRequests; ++i) {
        client_.send(json{{"cmd", 1033}, {"sn", 500 + i}, {"mac", quiet}, {"did", "d-" + quiet}});
        ASSERT_TRUE(client_.readCmd(1034));
    }
    auto lines = [&](const std::string& what) {
        std::string log = logText();
        int n = 0;
        for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_TRUE(waitFor([&] { return lines("jsonStr: {\"cmd\":2006,\"mac\":\"" + quiet) >= 1; }))
        << "the quiet module's report push is logged";
    EXPECT_TRUE(waitFor([&] { return lines("\"errorCode\":0,\"cmd\":1034}") >= kRequests; }))
        << "every reply to the client is logged";
}

// A flood of announcements from made-up MACs fills the table up to its cap and no further;
// a module heard again stays, the newcomers are counted in one line an interval.
TEST_F(DeviceRoutingE2ETest, MacFloodStopsAtTheTableCap) {
    struct Restore {
        ~Restore() { TevDaemonSettingsReload(); }
    } restore;
    TevDaemonSettingsSetLocalDeviceMax(40);
    startDaemon();
    const std::string known = "ACCF23000020";
    addPurifier(known, "127.0.0.20", {{"sn", false}});
    fleet_.cmd({{"op", "announce"}, {"mac", known}});
    ASSERT_TRUE(daemon_.waitUntil([&](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(known.c_str())->heardAgain; }));
    std::string hexMac;
    for (int i = 0; i < 300; ++i) {
        char mac[13];
        std::snprintf(mac, sizeof(mac), "FF%010X", i);
        std::string macHex;
        for (char c : std::string(mac)) {
            char b[3];
            std::snprintf(b, sizeof(b), "%02X", static_cast<unsigned char>(c));
            macHex += b;
        }
        // did "", MAC (12 text bytes), firmware "V2.0", productKey "pk", 8 attribute bytes.
        std::string record = "0000" "000C" + macHex + "0004" "56322E30" "0002" "706B" "0000000000000000";
        fleet_.cmd({{"op", "udpRaw"}, {"mac", known}, {"hex", packetHex(0x0005, record)}});
    }
    EXPECT_TRUE(waitFor([&] { return logText().find("local device table is full (40 devices)") != std::string::npos; }));
    size_t count = 0;
    bool knownStays = false;
    daemon_.onDaemon([&](TevDaemonState&) {
        count = TevWifiSDKCountLocalDevices();
        knownStays = TevWifiSDKGetLocalDeviceByMAC(known.c_str()) != nullptr;
    });
    EXPECT_EQ(count, 40u);
    EXPECT_TRUE(knownStays);
}

// Frames until one with `cmd` arrives (included), or the time-out.
std::vector<json> readUntil(ChannelClient& c, int cmd, int timeoutMs = 5000) {
    std::vector<json> seen;
    while (auto m = c.read(timeoutMs)) {
        seen.push_back(*m);
        if (m->value("cmd", 0) == cmd) break;
    }
    return seen;
}

int indexOf(const std::vector<json>& frames, const json& wanted) {
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i] == wanted) return static_cast<int>(i);
    }
    return -1;
}

TEST_F(DeviceRoutingE2ETest, ForbiddingTheLocalNetworkEndsSessionsWithEvent8047AndOffline) {
    startDaemon();
    const std::string mac = "ACCF23000008";
    addPurifier(mac, "127.0.0.9", {{"sn", false}});
    subscribe(mac);
    client_.send(json{{"cmd", 1007}, {"sn", 60}, {"disableLan", true}});
    auto frames = readUntil(client_, 1008);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), (json{{"cmd", 1008}, {"sn", 60}, {"errorCode", 0}}));
    const std::string source = mac + "+d-" + mac;
    int event = indexOf(frames, json{{"cmd", 2008}, {"eventType", "device"}, {"eventSource", source}, {"eventID", 8047}});
    int offline = indexOf(frames, json{{"cmd", 2003}, {"mac", mac}, {"did", "d-" + mac}, {"netStatus", "offline"}});
    EXPECT_GE(event, 0) << "the closed session is reported to its subscriber";
    EXPECT_GT(offline, event) << "then the device goes offline";
    bool listPushed = false;
    for (int i = offline + 1; i < static_cast<int>(frames.size()); ++i) listPushed |= frames[i].value("cmd", 0) == 2001;
    EXPECT_TRUE(listPushed);
    size_t left = 99;
    daemon_.onDaemon([&](TevDaemonState&) { left = TevWifiSDKCountLocalDevices(); });
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(waitFor([&] { return fleet_.stats(mac).value("openSessions", -1) == 0; }));
}

TEST_F(DeviceRoutingE2ETest, OnboardingSuccessReachesTheClientAsPush2010) {
    startDaemon();
    client_.send(json{{"cmd", 1011}, {"sn", 70}, {"configMode", "smartlink"}, {"timeout", 60}});
    auto ack = client_.readCmd(1012);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->value("errorCode", -1), 0);
    client_.send(json{{"cmd", 1011}, {"sn", 71}, {"configMode", "smartlink"}});
    ack = client_.readCmd(1012);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->value("errorCode", -1), 8022) << "the window is open";

    const std::string mac = "ACCF23000009";
    fleet_.cmd({{"op", "add"}, {"ip", "127.0.0.10"}, {"mac", mac}, {"did", "d9"}, {"productKey", kPk}, {"tcp", false}});
    fleet_.cmd({{"op", "configSuccess"}, {"mac", mac}});
    auto done = client_.readCmd(2010, 5000);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (json{{"cmd", 2010}, {"mac", mac}, {"productKey", kPk}, {"did", "d9"}}));
    // The success closed the window: a new onboarding may start at once.
    client_.send(json{{"cmd", 1011}, {"sn", 72}, {"configMode", "smartlink"}});
    ack = client_.readCmd(1012);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->value("errorCode", -1), 0);
}

// Virtual time: the session is kept alive with keep-alives while the route ages.
TEST(DeviceRoutingExpiryTest, AnAnswerAfterTheRouteExpiredGetsNoReply) {
    tev::clock::ScopedVirtualClock clock;
    tev::test::FakePurifierFleet fleet(TEV_SOURCE_DIR);
    DaemonRunner daemon;
    daemon.start();
    placeProductFile(daemon);
    ChannelClient c;
    ASSERT_TRUE(c.connect());
    ASSERT_EQ(c.handshake(DaemonRunner::kKey).value("errorCode", -1), 0);
    const std::string mac = "ACCF23000007";
    fleet.cmd({{"op", "add"}, {"ip", "127.0.0.8"}, {"mac", mac}, {"did", "d7"}, {"productKey", kPk}});
    fleet.cmd({{"op", "announce"}, {"mac", mac}});
    ASSERT_TRUE(daemon.waitUntil([&](TevDaemonState&) { return TevWifiSDKGetLocalDeviceByMAC(mac.c_str()) != nullptr; }));
    c.send(json{{"cmd", 1029}, {"sn", 2}, {"mac", mac}, {"did", "d7"}});
    clock->advance(std::chrono::seconds(kLanFirstLoginWait));  // a MAC first heard waits for a rival
    ASSERT_TRUE(daemon.waitUntil([&](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(mac.c_str());
        return n && n->deviceInfo.status == 2;
    }, 10000));
    auto stepKeepingSession = [&](int seconds) {
        clock->advance(std::chrono::seconds(seconds));
        return daemon.waitUntil([&](TevDaemonState&) {
            auto* n = TevWifiSDKGetLocalDeviceByMAC(mac.c_str());
            return n && n->fd > 0 && n->lastRecvTime >= TevWifiSDKLocalNow();
        });
    };
    ASSERT_TRUE(stepKeepingSession(5));  // first keep-alive, and the serial-number probe
    ASSERT_TRUE(daemon.waitUntil([&](TevDaemonState&) {
        auto* n = TevWifiSDKGetLocalDeviceByMAC(mac.c_str());
        return n && n->deviceInfo.snSupport == 1;
    }));
    fleet.cmd({{"op", "set"}, {"mac", mac}, {"noAnswer", nlohmann::json::array({0x93})}});
    c.send(json{{"cmd", 1035}, {"sn", 9}, {"mac", mac}, {"did", "d7"}, {"data", {{"Switch", true}}}});
    uint32_t route = 0;
    ASSERT_TRUE(daemon.waitUntil([&](TevDaemonState&) {
        for (snNode_t* r = TevWifiSDKGetSNNodeList(); r; r = r->next) {
            if (r->clientSn == 9) route = r->daemonSN;
        }
        return route != 0;
    }));
    for (int aged = 0; aged <= 120; aged += 10) ASSERT_TRUE(stepKeepingSession(10)) << aged;
    ASSERT_TRUE(daemon.waitUntil([&](TevDaemonState&) { return TevWifiSDKGetSNRouteNodeByDaemonSN(route) == nullptr; }));
    fleet.cmd({{"op", "sessionRaw"}, {"mac", mac}, {"hex", packetHex(0x94, snHex(route))}});
    EXPECT_FALSE(c.readCmd(1036, 700)) << "the expired route answers nobody";
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
